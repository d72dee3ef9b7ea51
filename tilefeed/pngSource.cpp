#include "tilefeed/pngSource.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/report.h"
#include "tilefeed/bandReader.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/pngInflate.h"

namespace maptree {
namespace {

// Rows per band: the band buffer holds at most this many source rows.
constexpr int64_t kBandRows = 256;

// What libpng's error handler leaves behind for the band source to report.
struct PngErrorState {
  std::string message;
};

// libpng's error handler: keeps the message (libpng's default handler would
// print it without naming the file) and returns to the error point that the
// guarded call in progress set. Warnings keep libpng's default handler.
void onPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  if (state != nullptr) {
    state->message = message != nullptr ? message : "libpng error";
  }
  png_longjmp(png, 1);
}

// A decoder that reads the file again (restartDecoder) meets the warnings
// the first one printed already: they are not printed again.
void ignorePngWarning(png_structp, png_const_charp) {}

// Owns libpng's read and info structures and the reader that feeds them
// the file (pngInflate.h), which outlives them.
class PngReadStructs {
 public:
  // inflateAhead: see PngInflatingReader.
  PngReadStructs(PngErrorState* errors, FILE* file, bool inflateAhead) : reader(file, inflateAhead) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, errors, onPngError, nullptr);
    if (png != nullptr) {
      info = png_create_info_struct(png);
    }
  }
  ~PngReadStructs() {
    if (png != nullptr) {
      png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
  }
  PngReadStructs(const PngReadStructs&) = delete;
  PngReadStructs& operator=(const PngReadStructs&) = delete;

  bool valid() const { return png != nullptr && info != nullptr; }

  PngInflatingReader reader;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = PNG_INTERLACE_NONE;
  bool hasTransparency = false;
};

// The guarded calls below each set libpng's error return point and make the
// libpng calls of one step. Their locals are plain values, so the long jump
// of an error skips no destructor; each returns false when libpng reported
// an error (its message is in the PngErrorState).

// announce: where the progress lines of the header go (the first read of
// the file); null for the decoders of later column stripes, which read it
// again silently.
bool readHeaderGuarded(png_structp png, png_infop info, PngInflatingReader& reader, Logger* announce,
                       PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  if (announce) {
    announce->write("init IO\n");
  }
  reader.attach(png);
  // sniffPNG has consumed (up to) the first four bytes of the signature.
  png_set_sig_bytes(png, 4);
  if (announce) {
    announce->write("reading PNG info\n");
  }
  png_read_info(png, info);
  reader.prepareRows(png);
  if (announce) {
    announce->write("and header\n");
  }
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colourType,
               &header->interlace, nullptr, nullptr);
  header->hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

// Requests the conversions to 8-bit R, G, B (, A) rows and returns the
// decoded row length that libpng will deliver.
bool setUpTransformsGuarded(png_structp png, png_infop info, const PngHeader& header, size_t* rowBytes) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  // Expansion turns a transparency chunk of an RGB image into an alpha
  // channel; 16-bit samples are scaled to 8 bits (rounded: v × 255 / 65535).
  png_set_expand(png);
  if (header.bitDepth == 16) {
    png_set_scale_16(png);
  }
  if (header.interlace != PNG_INTERLACE_NONE) {
    png_set_interlace_handling(png);
  }
  png_read_update_info(png, info);
  *rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readRowsGuarded(png_structp png, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_read_rows(png, rows, nullptr, count);
  return true;
}

// Reads the next count rows, each whole into row, and keeps columnBytes
// bytes of each from byte firstByte on, one after another from out on.
bool readStripeRowsGuarded(png_structp png, png_bytep row, int64_t count, uint8_t* out, size_t firstByte,
                           size_t columnBytes) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    png_read_row(png, row, nullptr);
    std::memcpy(out + static_cast<size_t>(i) * columnBytes, row + firstByte, columnBytes);
  }
  return true;
}

bool readImageGuarded(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_read_image(png, rows);
  return true;
}

bool readEndGuarded(png_structp png) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_read_end(png, nullptr);
  return true;
}

// A decoder of file from its first row again, for a column stripe after the
// first: new structures (libpng cannot go back), the file read again from
// behind the four bytes that sniffPNG took, the same conversions, libpng's
// warnings kept quiet (the first decoder printed them). Returns
// null, with the reason in *errors, when libpng fails or the header is not
// the one read first (the file changed under the import).
std::unique_ptr<PngReadStructs> restartDecoder(FILE* file, const PngHeader& first, size_t rowBytes,
                                               PngErrorState* errors, bool inflateAhead) {
  auto structs = std::make_unique<PngReadStructs>(errors, file, inflateAhead);
  if (!structs->valid()) {
    errors->message = "libpng cannot create its read structures";
    return nullptr;
  }
  png_set_error_fn(structs->png, errors, onPngError, ignorePngWarning);
  if (std::fseek(file, 4, SEEK_SET) != 0) {
    errors->message = std::string("cannot read it again for the next column stripe: ") + std::strerror(errno);
    return nullptr;
  }
  PngHeader header;
  size_t again = 0;
  if (!readHeaderGuarded(structs->png, structs->info, structs->reader, nullptr, &header) ||
      !setUpTransformsGuarded(structs->png, structs->info, header, &again)) {
    return nullptr;
  }
  if (header.width != first.width || header.height != first.height || header.bitDepth != first.bitDepth ||
      header.colourType != first.colourType || header.interlace != first.interlace ||
      header.hasTransparency != first.hasTransparency || again != rowBytes) {
    errors->message = "its header changed while it was read";
    return nullptr;
  }
  return structs;
}

ImportResult failWithLibpngError(const std::string& path, const PngErrorState& errors) {
  reportError("Cannot read PNG image", path, errors.message.empty() ? "libpng error" : errors.message);
  return ImportResult::kFailed;
}

// The band message of rows firstRow .. firstRow + rows - 1, which cover
// band.
std::string bandLine(const WorldRect& band, int64_t firstRow, int64_t rows, int64_t width, int64_t height,
                     int32_t sourceDepth) {
  const bool full = firstRow + kBandRows <= height;
  char line[512];
  std::snprintf(line, sizeof line,
                full ? "insert block at x=%f y=%f w=%f h=%f w=%i h=%i sourcedepth=%i\n"
                     : "insert last block at x=%f y=%f w=%f h=%f w=%i h=%i sourcedepth=%i\n",
                band.x, band.y, band.w, band.h, static_cast<int>(width), static_cast<int>(rows), sourceDepth);
  return line;
}

// The world rectangle of the span's columns of rows firstRow .. firstRow +
// rows - 1: the rows' own for an image read in one pass.
WorldRect spanRect(const WorldRect& rect, const ColumnStripes& stripes, const StripeSpan& span, int64_t firstRow,
                   int64_t rows, int64_t height) {
  const WorldRect band = bandRect(rect, firstRow, rows, height);
  return stripes.count == 1 ? band : stripeRect(band, span.first, span.count, stripes.columns);
}

// Prints the band message and inserts the span's columns of rows firstRow ..
// firstRow + rows - 1, which start at pixels, rows of span.count pixels.
// False when the sink could not store it all.
bool insertBand(BandSink& sink, const WorldRect& rect, const ColumnStripes& stripes, const StripeSpan& span,
                int64_t firstRow, int64_t rows, int64_t height, int32_t sourceDepth, const uint8_t* pixels) {
  const WorldRect band = spanRect(rect, stripes, span, firstRow, rows, height);
  sink.printBefore(bandLine(band, firstRow, rows, span.count, height, sourceDepth));
  return sink.insert(band, PixelSize{static_cast<int32_t>(span.count), static_cast<int32_t>(rows)}, pixels,
                     sourceDepth);
}

// What the import knows of the image once libpng's conversions are set.
// libpng keeps width and height within 1 .. 2^31 - 1 (its user limits
// lower them further), so the products below are far from overflowing.
struct PngLayout {
  PngHeader header;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerPixel = 0;   // 3 (RGB) or 4 (RGBA, or RGB with tRNS)
  int32_t sourceDepth = 0;     // 8 x bytesPerPixel
  size_t rowBytes = 0;         // a decoded row, as libpng delivers it
  uint64_t rowLength = 0;      // the same, width x bytesPerPixel
  ColumnStripes stripes{};     // one for an image read in one pass
  bool striped = false;
  uint64_t bandRowLength = 0;  // a band's row: the widest stripe's
  bool interlaced = false;
  int64_t bandRows = 0;        // up to kBandRows
  uint64_t bandBytes = 0;
};

// The pixels of the colour types the map takes, or 0 for the others.
int64_t pngBytesPerPixel(const PngHeader& header) {
  if (header.colourType == PNG_COLOR_TYPE_RGB) {
    return header.hasTransparency ? 4 : 3;
  }
  return header.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 0;
}

// Reads the header, prints its lines, refuses what the map cannot take and
// sets up libpng's conversions. kImported when the import goes on with
// *layout; otherwise what the import returns, reported.
ImportResult readPngLayout(PngReadStructs& structs, const PngErrorState& errors, FILE* file,
                           const std::string& path, Logger& log, SizeLimit limit, int64_t stripeColumns,
                           PngLayout* layout) {
  PngHeader& header = layout->header;
  if (!readHeaderGuarded(structs.png, structs.info, structs.reader, &log, &header)) {
    return failWithLibpngError(path, errors);
  }
  logf(log, "Image parameters: width=%i height=%i depth=%i color_type=%i\n", static_cast<int>(header.width),
       static_cast<int>(header.height), header.bitDepth, header.colourType);
  layout->bytesPerPixel = pngBytesPerPixel(header);
  if (layout->bytesPerPixel == 0) {
    log.write("Only RGB and RGBA PNGs are supported!");
    return ImportResult::kColourTypeRefused;
  }
  layout->sourceDepth = static_cast<int32_t>(8 * layout->bytesPerPixel);

  // libpng streams the rows, so a header that claims more than the file
  // holds would end in a read error; the bound refuses it before the rows
  // are read and stored in vain.
  struct stat status;
  if (::fstat(::fileno(file), &status) == 0 &&
      !declaredSizeCredible(header.width, header.height, static_cast<uint64_t>(status.st_size), limit)) {
    reportIncredibleSize("Cannot read PNG image", path, header.width, header.height,
                         static_cast<uint64_t>(status.st_size));
    return ImportResult::kFailed;
  }

  if (!setUpTransformsGuarded(structs.png, structs.info, header, &layout->rowBytes)) {
    return failWithLibpngError(path, errors);
  }
  layout->width = header.width;
  layout->height = header.height;
  layout->rowLength = static_cast<uint64_t>(layout->width * layout->bytesPerPixel);
  MAPTREE_CHECK(layout->rowBytes == layout->rowLength, "png_get_rowbytes==width*bytesPerPixel");
  logf(log, "Using %i bpp\n", static_cast<int>(layout->sourceDepth));

  // An image wider than stripeColumns is inserted in column stripes, one
  // pass each (columnStripes.h), its bands as wide as a stripe.
  layout->stripes = columnStripes(0, layout->width, stripeColumns);
  layout->striped = layout->stripes.count > 1;
  layout->bandRowLength = static_cast<uint64_t>(widestStripe(layout->stripes) * layout->bytesPerPixel);
  layout->interlaced = header.interlace != PNG_INTERLACE_NONE;
  layout->bandRows = std::min(kBandRows, layout->height);
  layout->bandBytes = static_cast<uint64_t>(layout->bandRows) * layout->bandRowLength;
  return ImportResult::kImported;
}

// The buffers of the band loop, obtained before the sink opens.
struct PngBuffers {
  std::vector<uint8_t> pixels;       // interlaced: the whole image
  std::vector<png_bytep> rows;       // the rows libpng fills at once
  std::vector<uint8_t> row;          // striped, not interlaced: one whole row
  std::vector<uint8_t> stripeBand;   // striped and interlaced: a stripe's band
};

// Rows of a non-interlaced image are streamed through a band buffer of up
// to 256 rows (of a stripe's columns when striped: each pass decodes every
// row again, whole, into one row buffer and keeps the stripe's columns).
// An interlaced image delivers its rows pass by pass, so it is read whole
// first (before the store is touched) and cut into bands after; its memory
// is the whole image whatever the stripes, held to the buffer limit like
// every other buffer (see pngSource.h). False after a report when a buffer
// is refused. The band buffers themselves come with the bands.
bool obtainPngBuffers(const PngLayout& layout, const std::string& path, PngBuffers* buffers) {
  const int64_t bufferRows = layout.interlaced ? layout.height : layout.bandRows;
  uint64_t bufferBytes = 0;
  if (!bufferBytesWithinLimit(static_cast<uint64_t>(bufferRows),
                              layout.interlaced ? layout.rowLength : layout.bandRowLength, &bufferBytes)) {
    if (layout.interlaced) {
      // The limit is all that bounds an interlaced image (see pngSource.h),
      // so the report says how the image can be read instead.
      reportError("Cannot allocate PNG image buffer", path,
                  std::to_string(bufferRows) + " x " + std::to_string(layout.rowLength) +
                      " bytes exceeds the limit of " + std::to_string(kMaxSourceBufferBytes) +
                      " bytes: an interlaced PNG is decoded whole; written without interlacing it is read in bands");
    } else {
      reportBufferRefused("PNG band buffer", path, static_cast<uint64_t>(bufferRows), layout.bandRowLength, false);
    }
    return false;
  }
  if (layout.interlaced) {
    if (!obtainBuffer(buffers->pixels, bufferBytes, "PNG image buffer", path) ||
        !obtainBuffer(buffers->rows, static_cast<uint64_t>(bufferRows), "PNG row table", path) ||
        (layout.striped && !obtainBuffer(buffers->stripeBand, layout.bandBytes, "PNG band buffer", path))) {
      return false;
    }
    for (int64_t i = 0; i < bufferRows; ++i) {
      buffers->rows[static_cast<size_t>(i)] = buffers->pixels.data() + static_cast<uint64_t>(i) * layout.rowLength;
    }
    return true;
  }
  return layout.striped ? obtainBuffer(buffers->row, layout.rowLength, "PNG row buffer", path)
                        : obtainBuffer(buffers->rows, static_cast<uint64_t>(bufferRows), "PNG row table", path);
}

// Inserts the interlaced image that pixels holds whole, stripe by stripe,
// each from the top down in bands of up to 256 rows. False when the sink
// could not store it all.
bool insertDecodedImage(BandSink& sink, const WorldRect& rect, const PngLayout& layout, PngBuffers& buffers) {
  bool stored = true;
  const ColumnStripes& stripes = layout.stripes;
  for (int64_t s = 0; s < stripes.count; ++s) {
    const StripeSpan span = stripeSpan(stripes, s);
    const size_t spanBytes = static_cast<size_t>(span.count * layout.bytesPerPixel);
    for (int64_t r = 0; r < layout.height;) {
      const int64_t n = std::min(kBandRows, layout.height - r);
      const uint8_t* band = buffers.pixels.data() + static_cast<uint64_t>(r) * layout.rowLength;
      if (layout.striped) {
        for (int64_t i = 0; i < n; ++i) {
          std::memcpy(buffers.stripeBand.data() + static_cast<size_t>(i) * spanBytes,
                      band + static_cast<uint64_t>(i) * layout.rowLength +
                          static_cast<uint64_t>(span.first * layout.bytesPerPixel),
                      spanBytes);
        }
        band = buffers.stripeBand.data();
      }
      stored = insertBand(sink, rect, stripes, span, r, n, layout.height, layout.sourceDepth, band) && stored;
      r += n;
    }
    if (s + 1 < stripes.count) {
      stored = sink.finishImage() && stored;
    }
  }
  return stored;
}

// The bands of a non-interlaced image as a BandReader's producer: streamed
// through bands of up to 256 rows, stripe by stripe, each stripe after the
// first from a decoder of its own (restartDecoder). Only the producer
// touches libpng once the band loop runs, until the reader has ended.
class StreamedBands {
 public:
  // All borrowed; they must outlive the producer. first: the decoder that
  // read the header; errors: the one the decoders report into.
  StreamedBands(PngReadStructs& first, FILE* file, const PngLayout& layout, PngBuffers& buffers,
                PngErrorState& errors, const WorldRect& rect, const std::string& path, bool ahead)
      : first(first), file(file), layout(layout), buffers(buffers), errors(errors), rect(rect), path(path),
        ahead(ahead), png(first.png) {}

  // Fills band with the next one; false at the end or on a failure (see
  // readFailed and buffersRefused).
  bool next(ReadBand& band) {
    if (nextRow >= layout.height) {
      if (stripe + 1 >= layout.stripes.count || !restart()) {
        return false;
      }
    }
    if (band.pixels.size() != layout.bandBytes &&
        !obtainBuffer(band.pixels, layout.bandBytes, "PNG band buffer", path)) {
      buffersRefused = true;
      return false;
    }
    const StripeSpan span = stripeSpan(layout.stripes, stripe);
    const int64_t n = std::min(kBandRows, layout.height - nextRow);
    if (!readRows(band, span, n)) {
      readFailed = true;
      return false;
    }
    band.rect = spanRect(rect, layout.stripes, span, nextRow, n, layout.height);
    band.size = PixelSize{static_cast<int32_t>(span.count), static_cast<int32_t>(n)};
    band.depth = layout.sourceDepth;
    band.text = bandLine(band.rect, nextRow, n, span.count, layout.height, layout.sourceDepth);
    nextRow += n;
    band.endsStripe = nextRow >= layout.height && stripe + 1 < layout.stripes.count;
    return true;
  }

  // The decoder that read the last rows, which png_read_end finishes.
  png_structp lastDecoder() const { return png; }

  bool readFailed = false;      // libpng failed: the reason is in errors
  bool buffersRefused = false;  // reported

 private:
  // The next stripe reads the file again from its first row, once the
  // decoder before has let go of it.
  bool restart() {
    (restarted ? restarted->reader : first.reader).stop();
    restarted = restartDecoder(file, layout.header, layout.rowBytes, &errors, ahead);
    if (!restarted) {
      readFailed = true;
      return false;
    }
    png = restarted->png;
    ++stripe;
    nextRow = 0;
    return true;
  }

  // Reads the n rows from nextRow on into band: whole rows, or the span's
  // columns of them when striped.
  bool readRows(ReadBand& band, const StripeSpan& span, int64_t n) {
    if (layout.striped) {
      return readStripeRowsGuarded(png, buffers.row.data(), n, band.pixels.data(),
                                   static_cast<size_t>(span.first * layout.bytesPerPixel),
                                   static_cast<size_t>(span.count * layout.bytesPerPixel));
    }
    for (int64_t i = 0; i < n; ++i) {
      buffers.rows[static_cast<size_t>(i)] = band.pixels.data() + static_cast<uint64_t>(i) * layout.rowLength;
    }
    return readRowsGuarded(png, buffers.rows.data(), static_cast<png_uint_32>(n));
  }

  PngReadStructs& first;
  FILE* const file;
  const PngLayout& layout;
  PngBuffers& buffers;
  PngErrorState& errors;
  const WorldRect& rect;
  const std::string& path;
  const bool ahead;
  png_structp png;
  std::unique_ptr<PngReadStructs> restarted;
  int64_t nextRow = 0;
  int64_t stripe = 0;
};

}  // namespace

SourceKind sniffPNG(const std::string& path, SourceFile* file) {
  file->reset(std::fopen(path.c_str(), "rb"));
  if (!*file) {
    reportSystemError("Cannot open image", path);
    return SourceKind::Unreadable;
  }
  png_byte signature[4] = {0, 0, 0, 0};
  const size_t got = std::fread(signature, 1, sizeof signature, file->get());
  if (got < sizeof signature) {
    return SourceKind::Png;
  }
  return png_sig_cmp(signature, 0, sizeof signature) == 0 ? SourceKind::Png : SourceKind::NotPng;
}

ImportResult importPNG(SourceFile file, const std::string& path, const WorldRect& rect, BandSink& sink,
                       SizeLimit limit, int64_t stripeColumns) {
  sink.log().write("loading image as png\n");
  PngErrorState errors;
  // More than one thread: the image data is inflated ahead of libpng on a
  // thread of its own.
  const bool ahead = sink.threads() > 1;
  PngReadStructs structs(&errors, file.get(), ahead);
  if (!structs.valid()) {
    reportError("Cannot read PNG image", path, "libpng cannot create its read structures");
    return ImportResult::kFailed;
  }
  PngLayout layout;
  const ImportResult accepted =
      readPngLayout(structs, errors, file.get(), path, sink.log(), limit, stripeColumns, &layout);
  if (accepted != ImportResult::kImported) {
    return accepted;
  }
  PngBuffers buffers;
  if (!obtainPngBuffers(layout, path, &buffers)) {
    return ImportResult::kFailed;
  }
  if (layout.interlaced && !readImageGuarded(structs.png, buffers.rows.data())) {
    return failWithLibpngError(path, errors);
  }

  sink.log().write("Initializing mapserver, creating data directory if necessary.");
  if (!sink.open()) {
    return ImportResult::kFailed;
  }

  bool stored = true;
  png_structp last = structs.png;
  // Outlives the reader whose thread it feeds, and holds the decoder of the
  // last stripe, which png_read_end finishes below.
  StreamedBands streamed(structs, file.get(), layout, buffers, errors, rect, path, ahead);
  if (layout.interlaced) {
    stored = insertDecodedImage(sink, rect, layout, buffers);
  } else {
    // Each band read (on a thread of its own when the sink may use more
    // than one) while the band before is stored.
    stored = insertBands([&streamed](ReadBand& band) { return streamed.next(band); }, sink);
    if (streamed.buffersRefused) {
      return ImportResult::kFailed;
    }
    if (streamed.readFailed) {
      // The rows of this band are incomplete: it is not inserted.
      sink.finishImage();
      return failWithLibpngError(path, errors);
    }
    last = streamed.lastDecoder();
  }
  stored = sink.finishImage() && stored;

  sink.log().write("finished, closing\n");
  if (!readEndGuarded(last)) {
    return failWithLibpngError(path, errors);
  }
  sink.log().write("finished import\n");
  return stored ? ImportResult::kImported : ImportResult::kFailed;
}

}  // namespace maptree

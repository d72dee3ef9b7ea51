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
  PngHeader header;
  if (!readHeaderGuarded(structs.png, structs.info, structs.reader, &sink.log(), &header)) {
    return failWithLibpngError(path, errors);
  }
  logf(sink.log(), "Image parameters: width=%i height=%i depth=%i color_type=%i\n", static_cast<int>(header.width),
              static_cast<int>(header.height), header.bitDepth, header.colourType);

  int64_t bytesPerPixel = 0;
  if (header.colourType == PNG_COLOR_TYPE_RGB) {
    bytesPerPixel = header.hasTransparency ? 4 : 3;
  } else if (header.colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
    bytesPerPixel = 4;
  } else {
    sink.log().write("Only RGB and RGBA PNGs are supported!");
    return ImportResult::kColourTypeRefused;
  }
  const int32_t sourceDepth = static_cast<int32_t>(8 * bytesPerPixel);

  // libpng streams the rows, so a header that claims more than the file
  // holds would end in a read error; the bound refuses it before the rows
  // are read and stored in vain.
  struct stat status;
  if (::fstat(::fileno(file.get()), &status) == 0 &&
      !declaredSizeCredible(header.width, header.height, static_cast<uint64_t>(status.st_size), limit)) {
    reportIncredibleSize("Cannot read PNG image", path, header.width, header.height,
                         static_cast<uint64_t>(status.st_size));
    return ImportResult::kFailed;
  }

  size_t rowBytes = 0;
  if (!setUpTransformsGuarded(structs.png, structs.info, header, &rowBytes)) {
    return failWithLibpngError(path, errors);
  }
  // libpng keeps width and height within 1 .. 2^31 - 1 (its user limits
  // lower them further), so these products are far from overflowing.
  const int64_t width = header.width;
  const int64_t height = header.height;
  const uint64_t rowLength = static_cast<uint64_t>(width * bytesPerPixel);
  MAPTREE_CHECK(rowBytes == rowLength, "png_get_rowbytes==width*bytesPerPixel");
  logf(sink.log(), "Using %i bpp\n", static_cast<int>(sourceDepth));

  // An image wider than stripeColumns is inserted in column stripes, one
  // pass each (columnStripes.h), its bands as wide as a stripe.
  const ColumnStripes stripes = columnStripes(0, width, stripeColumns);
  const bool striped = stripes.count > 1;
  const uint64_t bandRowLength = static_cast<uint64_t>(widestStripe(stripes) * bytesPerPixel);

  // Rows of a non-interlaced image are streamed through a band buffer of up
  // to 256 rows (of a stripe's columns when striped: each pass decodes every
  // row again, whole, into one row buffer and keeps the stripe's columns).
  // An interlaced image delivers its rows pass by pass, so it is read whole
  // first (before the store is touched) and cut into bands after; its
  // memory is the whole image whatever the stripes, held to the buffer
  // limit like every other buffer (see pngSource.h).
  const bool interlaced = header.interlace != PNG_INTERLACE_NONE;
  const int64_t bandRows = std::min(kBandRows, height);
  const int64_t bufferRows = interlaced ? height : bandRows;
  uint64_t bufferBytes = 0;
  if (!bufferBytesWithinLimit(static_cast<uint64_t>(bufferRows), interlaced ? rowLength : bandRowLength,
                              &bufferBytes)) {
    if (interlaced) {
      // The limit is all that bounds an interlaced image (see pngSource.h),
      // so the report says how the image can be read instead.
      reportError("Cannot allocate PNG image buffer", path,
                  std::to_string(bufferRows) + " x " + std::to_string(rowLength) + " bytes exceeds the limit of " +
                      std::to_string(kMaxSourceBufferBytes) +
                      " bytes: an interlaced PNG is decoded whole; written without interlacing it is read in bands");
    } else {
      reportBufferRefused("PNG band buffer", path, static_cast<uint64_t>(bufferRows), bandRowLength, false);
    }
    return ImportResult::kFailed;
  }
  const uint64_t bandBytes = static_cast<uint64_t>(bandRows) * bandRowLength;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> row;
  std::vector<uint8_t> stripeBand;
  if (interlaced) {
    if (!obtainBuffer(pixels, bufferBytes, "PNG image buffer", path) ||
        !obtainBuffer(rows, static_cast<uint64_t>(bufferRows), "PNG row table", path) ||
        (striped && !obtainBuffer(stripeBand, bandBytes, "PNG band buffer", path))) {
      return ImportResult::kFailed;
    }
    for (int64_t i = 0; i < bufferRows; ++i) {
      rows[static_cast<size_t>(i)] = pixels.data() + static_cast<uint64_t>(i) * rowLength;
    }
    if (!readImageGuarded(structs.png, rows.data())) {
      return failWithLibpngError(path, errors);
    }
  } else if (striped ? !obtainBuffer(row, rowLength, "PNG row buffer", path)
                     : !obtainBuffer(rows, static_cast<uint64_t>(bufferRows), "PNG row table", path)) {
    return ImportResult::kFailed;
  }

  sink.log().write("Initializing mapserver, creating data directory if necessary.");
  if (!sink.open()) {
    return ImportResult::kFailed;
  }

  bool stored = true;
  // The decoder that reads the last rows, which png_read_end finishes: a
  // later stripe's (see restartDecoder) when striped.
  std::unique_ptr<PngReadStructs> restarted;
  if (interlaced) {
    for (int64_t s = 0; s < stripes.count; ++s) {
      const StripeSpan span = stripeSpan(stripes, s);
      for (int64_t r = 0; r < height;) {
        const int64_t n = std::min(kBandRows, height - r);
        const uint8_t* band = pixels.data() + static_cast<uint64_t>(r) * rowLength;
        if (striped) {
          const size_t spanBytes = static_cast<size_t>(span.count * bytesPerPixel);
          for (int64_t i = 0; i < n; ++i) {
            std::memcpy(stripeBand.data() + static_cast<size_t>(i) * spanBytes,
                        band + static_cast<uint64_t>(i) * rowLength + static_cast<uint64_t>(span.first * bytesPerPixel),
                        spanBytes);
          }
          band = stripeBand.data();
        }
        stored = insertBand(sink, rect, stripes, span, r, n, height, sourceDepth, band) && stored;
        r += n;
      }
      if (s + 1 < stripes.count) {
        stored = sink.finishImage() && stored;
      }
    }
  } else {
    // Rows are streamed through bands of up to 256 rows, read (on a thread
    // of their own when the sink may use more than one) while the band
    // before is stored. Only the reader touches libpng from here on, until
    // it has ended.
    int64_t next = 0;
    int64_t stripe = 0;
    png_structp png = structs.png;
    bool readFailed = false;
    bool buffersRefused = false;
    BandReader reader(
        [&](ReadBand& band) {
          if (next >= height) {
            if (stripe + 1 >= stripes.count) {
              return false;
            }
            // The next stripe reads the file again from its first row,
            // once the decoder before has let go of it.
            (restarted ? restarted->reader : structs.reader).stop();
            restarted = restartDecoder(file.get(), header, rowBytes, &errors, ahead);
            if (!restarted) {
              readFailed = true;
              return false;
            }
            png = restarted->png;
            ++stripe;
            next = 0;
          }
          if (band.pixels.size() != bandBytes && !obtainBuffer(band.pixels, bandBytes, "PNG band buffer", path)) {
            buffersRefused = true;
            return false;
          }
          const StripeSpan span = stripeSpan(stripes, stripe);
          const int64_t n = std::min(kBandRows, height - next);
          bool read = false;
          if (striped) {
            read = readStripeRowsGuarded(png, row.data(), n, band.pixels.data(),
                                         static_cast<size_t>(span.first * bytesPerPixel),
                                         static_cast<size_t>(span.count * bytesPerPixel));
          } else {
            for (int64_t i = 0; i < n; ++i) {
              rows[static_cast<size_t>(i)] = band.pixels.data() + static_cast<uint64_t>(i) * rowLength;
            }
            read = readRowsGuarded(png, rows.data(), static_cast<png_uint_32>(n));
          }
          if (!read) {
            readFailed = true;
            return false;
          }
          band.rect = spanRect(rect, stripes, span, next, n, height);
          band.size = PixelSize{static_cast<int32_t>(span.count), static_cast<int32_t>(n)};
          band.depth = sourceDepth;
          band.text = bandLine(band.rect, next, n, span.count, height, sourceDepth);
          next += n;
          band.endsStripe = next >= height && stripe + 1 < stripes.count;
          return true;
        },
        sink.threads() > 1);
    while (ReadBand* band = reader.next()) {
      sink.printBefore(band->text);
      stored = sink.insert(band->rect, band->size, band->pixels.data(), band->depth) && stored;
      if (band->endsStripe) {
        // The stripe's open tiles are stored before the next stripe opens
        // its own: only one stripe's row of tiles is ever in memory.
        stored = sink.finishImage() && stored;
      }
    }
    if (buffersRefused) {
      return ImportResult::kFailed;
    }
    if (readFailed) {
      // The rows of this band are incomplete: it is not inserted.
      sink.finishImage();
      return failWithLibpngError(path, errors);
    }
  }
  stored = sink.finishImage() && stored;

  sink.log().write("finished, closing\n");
  if (!readEndGuarded(restarted ? restarted->png : structs.png)) {
    return failWithLibpngError(path, errors);
  }
  sink.log().write("finished import\n");
  return stored ? ImportResult::kImported : ImportResult::kFailed;
}

}  // namespace maptree

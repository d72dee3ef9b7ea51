#include "tilefeed/tiffSource.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "tilefeed/bandReader.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/tiffLayout.h"

namespace maptree {
namespace {

// Bands hold at least this many rows, in whole strips.
constexpr int64_t kMinBandRows = 256;

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

ImportResult fail(const std::string& path, const std::string& detail) {
  reportError("Cannot read TIFF image", path, detail);
  return ImportResult::kFailed;
}

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// A header's claims cost nothing to make: a few hundred bytes can announce
// five hundred million pixels across. The buffers an image needs grow with
// its width; those of a real file stay within this many times its length
// (even Deflate packs no more than about 1,000 to 1) or below the floor.
constexpr uint64_t kMaxBufferPerFileByte = 8192;
constexpr uint64_t kBufferFloor = uint64_t{64} << 20;

// The alpha the file's extra samples declare, or 0 for none.
uint16_t declaredAlpha(TIFF* tif) {
  uint16_t count = 0;
  const uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || kinds == nullptr) {
    return 0;
  }
  return kinds[0];
}

// Colour that the file holds multiplied by alpha, brought back to what it
// is: c x 255 / a, rounded, for 0 < a < 255.
uint8_t unpremultiplied(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>(std::min<unsigned>(255, (unsigned{c} * 255 + a / 2u) / a));
}

// libtiff's warnings while strips are decoded. A codec warns where data is
// missing or damaged and goes on (libjpeg fills the rest of a short strip
// with grey): while `decoding` is set the first such warning is kept, so the
// strip counts as unreadable. The warning is printed by libtiff's default
// handler all the same.
struct DecodeWarnings {
  bool decoding = false;
  std::string first;
};

int keepDecodeWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* warnings = static_cast<DecodeWarnings*>(user);
  if (warnings != nullptr && warnings->decoding && warnings->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    warnings->first = module != nullptr ? std::string(module) + ": " + text : std::string(text);
  }
  return 0;  // and libtiff's default handler prints it
}

// An open TIFF with the warnings its strips give while decoded. "m":
// read through read(2) instead of mapping the whole file, so that the
// memory the import holds stays the strip raster and the band (a mapped
// file counts its pages read so far as resident, growing with the image).
// libtiff's own allocations are held to the limit of ours; a damaged
// directory that asks it for more fails instead of taking the memory.
struct TiffFile {
  explicit TiffFile(const std::string& path) : options(TIFFOpenOptionsAlloc()) {
    if (options) {
      TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxSourceBufferBytes));
      TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keepDecodeWarning, &warnings);
    }
    tif.reset(TIFFOpenExt(path.c_str(), "rm", options.get()));
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  DecodeWarnings warnings;  // before the handle that reports into it
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options;
  std::unique_ptr<TIFF, TiffCloser> tif;
};

// The geometry of the bands, from the header: W x H pixels in strips of R
// rows (a strip taller than the image counts as the image's height), bands
// of B rows, each of the stripe's columns at bandBpp bytes a pixel.
struct TiffBands {
  int64_t W = 0;
  int64_t H = 0;
  int64_t R = 0;
  int64_t B = 0;
  ColumnStripes stripes{};
  bool opaque = false;         // 24-bit bands: the file has no alpha
  bool premultiplied = false;  // colour multiplied by alpha in the file
  int64_t bandBpp = 4;
  uint64_t bandBytes = 0;
};

// Refuses a header that is not a strip image of a size the band arithmetic
// can take, after the report; else sets W, H and R.
bool readStripGeometry(TIFF* tif, const std::string& path, TiffBands* bands) {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  if (TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip)) {
    TIFFError(TIFFFileName(tif), "Source image not in strips");
    fail(path, "the image is not organised in strips");
    return false;
  }
  if (width == 0 || height == 0) {
    fail(path, "the image has no pixels (width " + std::to_string(width) + ", height " + std::to_string(height) +
                   ")");
    return false;
  }
  if (width > INT32_MAX || height > INT32_MAX) {
    fail(path, "the image is larger than 2147483647 pixels across or down");
    return false;
  }
  if (rowsPerStrip == 0) {
    fail(path, "the image declares 0 rows per strip");
    return false;
  }
  // A strip taller than the image (4294967295 stands for one strip holding
  // every row) holds the whole image; beyond that the value must not reach
  // the band arithmetic.
  bands->W = width;
  bands->H = height;
  bands->R = std::min<int64_t>(rowsPerStrip, bands->H);
  return true;
}

// Refuses, after the report, a header that claims more than the file can
// hold: more pixels (declaredSizeCredible, unless limit is kNone), or
// buffers past what a real file of its length needs. An image wider than
// stripeColumns is read once per column stripe; each pass converts whole
// strips and keeps the stripe's columns of them.
bool claimsCredible(const std::string& path, SizeLimit limit, int64_t stripeColumns, TiffBands* bands) {
  const int64_t W = bands->W;
  const int64_t H = bands->H;
  const int64_t R = bands->R;
  const int64_t fileBytes = fileLength(path);
  if (fileBytes >= 0 &&
      !declaredSizeCredible(static_cast<uint64_t>(W), static_cast<uint64_t>(H), static_cast<uint64_t>(fileBytes),
                            limit)) {
    reportIncredibleSize("Cannot read TIFF image", path, static_cast<uint64_t>(W), static_cast<uint64_t>(H),
                         static_cast<uint64_t>(fileBytes));
    return false;
  }
  bands->stripes = columnStripes(0, W, stripeColumns);
  // The strip raster, a band and a row of the whole width, against what
  // the file can hold: a wide image's band is only a stripe's, but a header
  // is refused where it always was. R and W are below 2^31, so none of
  // these products overflows 64 bits.
  const uint64_t buffers = (static_cast<uint64_t>(R) + static_cast<uint64_t>(std::min(tiffBandRows(R), H)) + 1) *
                           static_cast<uint64_t>(W) * 4;
  if (fileBytes >= 0 && buffers > std::max(kBufferFloor, static_cast<uint64_t>(fileBytes) * kMaxBufferPerFileByte)) {
    fail(path, "its header claims " + std::to_string(W) + " x " + std::to_string(H) + " pixels, which would need " +
                   std::to_string(buffers) + " bytes of buffers for a file of " + std::to_string(fileBytes) +
                   " bytes");
    return false;
  }
  return true;
}

// The RGBA reader multiplies colour by alpha for a file whose alpha is
// unassociated (the PNG kind), which the blit cannot undo exactly. Told
// that the alpha is associated, it passes the samples through unchanged;
// the file itself is not written. True for a file whose colour is
// premultiplied, which is divided by alpha after reading.
bool passAlphaThrough(TIFF* tif) {
  const uint16_t alpha = declaredAlpha(tif);
  if (alpha == EXTRASAMPLE_UNASSALPHA) {
    uint16_t count = 0;
    const uint16_t* kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds);
    std::vector<uint16_t> passed(kinds, kinds + count);
    passed[0] = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, passed.data());
  }
  return alpha == EXTRASAMPLE_ASSOCALPHA;
}

// Reads and checks the header, prints its line and obtains the strip
// raster: everything before the sink opens. False after the report.
bool readTiffHeader(TIFF* tif, const std::string& path, const BandSink& sink, Logger& log, SizeLimit limit,
                    int64_t stripeColumns, std::vector<uint32_t>* raster, TiffBands* bands) {
  if (!readStripGeometry(tif, path, bands) || !claimsCredible(path, limit, stripeColumns, bands)) {
    return false;
  }
  const int64_t W = bands->W;
  const int64_t R = bands->R;
  // obtainBuffer refuses each buffer past the limit.
  if (!obtainBuffer(*raster, static_cast<uint64_t>(R) * static_cast<uint64_t>(W), "TIFF strip raster", path)) {
    return false;
  }
  uint16_t samplesPerPixel = 0, bitsPerSample = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  // Samples the RGBA reader would turn into a wrong picture (16-bit, float,
  // a 6-band scene) are refused before anything is printed or stored.
  if (tiffNeedsBandRule(tif)) {
    fail(path, refusedLayoutDetail(tiffBandLayout(tif)));
    return false;
  }
  logf(log, "size=%i samples/pixel=%i bits/sample=%i rowsperstrip=%i\n", static_cast<int>(TIFFScanlineSize(tif)),
       static_cast<int>(samplesPerPixel), static_cast<int>(bitsPerSample), static_cast<int>(R));
  bands->premultiplied = passAlphaThrough(tif);

  // Refuse, before the store is touched, a layout that the RGBA reader
  // cannot convert.
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tif, why)) {
    fail(path, std::string("libtiff cannot convert it to RGBA: ") + why);
    return false;
  }

  bands->B = tiffBandRows(R);
  // Without alpha the RGBA reader gives alpha 255 everywhere; a sink that
  // takes them then gets 24-bit bands of the same R, G, B.
  uint16_t extraSamples = 0;
  uint16_t* extraTypes = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraSamples, &extraTypes);
  bands->opaque = extraSamples == 0 && sink.takesOpaqueBands();
  bands->bandBpp = bands->opaque ? 3 : 4;
  // Image row q lands in band row q mod B; an image shorter than B needs
  // only its own rows.
  const int64_t bandRows = std::min(bands->B, bands->H);
  const uint64_t rowBytes = static_cast<uint64_t>(widestStripe(bands->stripes)) * bands->bandBpp;
  if (!bufferBytesWithinLimit(static_cast<uint64_t>(bandRows), rowBytes, &bands->bandBytes)) {
    reportBufferRefused("TIFF band buffer", path, static_cast<uint64_t>(bandRows), rowBytes, false);
    return false;
  }
  return true;
}

// Copies the n rows of a strip that the RGBA reader filled into raster
// (bottom-up: image row g + i is raster row n - 1 - i), the span's columns
// of each, to band rows (g + i) mod B. Red in bits 0-7, green 8-15, blue
// 16-23, alpha 24-31: taking the bytes by shifting keeps the band's byte
// order independent of the machine's.
void copyStripRows(const std::vector<uint32_t>& raster, const TiffBands& bands, const StripeSpan& span, int64_t g,
                   int64_t n, std::vector<uint8_t>& pixels) {
  const size_t rasterRow = static_cast<size_t>(bands.W);
  const size_t bandRow = static_cast<size_t>(span.count);
  const int64_t bpp = bands.bandBpp;
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t* src = raster.data() + static_cast<size_t>(n - 1 - i) * rasterRow + static_cast<size_t>(span.first);
    uint8_t* dst = pixels.data() + static_cast<size_t>((g + i) % bands.B) * bandRow * bpp;
    if (bands.opaque) {
      for (size_t c = 0; c < bandRow; ++c) {
        const uint32_t p = src[c];
        dst[3 * c] = static_cast<uint8_t>(p & 255);
        dst[3 * c + 1] = static_cast<uint8_t>((p >> 8) & 255);
        dst[3 * c + 2] = static_cast<uint8_t>((p >> 16) & 255);
      }
      continue;
    }
    for (size_t c = 0; c < bandRow; ++c) {
      const uint32_t p = src[c];
      dst[4 * c] = static_cast<uint8_t>(p & 255);
      dst[4 * c + 1] = static_cast<uint8_t>((p >> 8) & 255);
      dst[4 * c + 2] = static_cast<uint8_t>((p >> 16) & 255);
      dst[4 * c + 3] = static_cast<uint8_t>(p >> 24);
      const uint8_t a = dst[4 * c + 3];
      if (bands.premultiplied && a > 0 && a < 255) {
        for (int k = 0; k < 3; ++k) {
          dst[4 * c + k] = unpremultiplied(dst[4 * c + k], a);
        }
      }
    }
  }
}

// The bands of the image as a BandReader's producer: whole strips, at least
// 256 rows a band, stripe by stripe from the top row down. Each band
// carries the "read row" lines of its strips, printed before it is
// inserted, so the output is the same whether or not the bands are read
// ahead. A stripe after the first starts its lines on a line of their own.
class StripBands {
 public:
  // All borrowed; they must outlive the producer.
  StripBands(TiffFile& file, const TiffBands& bands, std::vector<uint32_t>& raster, const WorldRect& rect,
             const std::string& path)
      : file(file), bands(bands), raster(raster), rect(rect), path(path) {}

  // Fills out with the next band; false at the end or on a failure (see
  // failure and buffersRefused).
  bool next(ReadBand& out) {
    out.text.clear();
    if (g >= bands.H) {
      if (!failure.empty() || stripe + 1 >= bands.stripes.count) {
        return false;
      }
      ++stripe;
      g = 0;
      out.text = "\n";
    }
    if (out.pixels.size() != bands.bandBytes && !obtainBuffer(out.pixels, bands.bandBytes, "TIFF band buffer", path)) {
      buffersRefused = true;
      return false;
    }
    const StripeSpan span = stripeSpan(bands.stripes, stripe);
    const int64_t first = g;
    for (; g < bands.H && (g == first || g % bands.B != 0); g += bands.R) {
      if (!readStrip(out, span)) {
        return false;
      }
    }
    // Rows first .. g - 1 (or the image's last) make the band.
    const int64_t m = std::min(g, bands.H) - first;
    const WorldRect rows = bandRect(rect, first, m, bands.H);
    out.rect = bands.stripes.count == 1 ? rows : stripeRect(rows, span.first, span.count, bands.W);
    out.size = PixelSize{static_cast<int32_t>(span.count), static_cast<int32_t>(m)};
    out.depth = static_cast<int32_t>(bands.bandBpp * 8);
    out.endsStripe = g >= bands.H && stripe + 1 < bands.stripes.count;
    return true;
  }

  std::string failure;     // why the strip at the failed row could not be read
  std::string failedText;  // the lines of the band that failure cut short
  bool buffersRefused = false;

 private:
  // Converts the strip at row g into out. It stops at the first error, so
  // that a strip whose data cannot be decoded never leaves half-converted
  // pixels in the raster.
  bool readStrip(ReadBand& out, const StripeSpan& span) {
    file.warnings.decoding = true;
    const bool decoded = TIFFReadRGBAStripExt(file.tif.get(), static_cast<uint32_t>(g), raster.data(), 1) != 0;
    file.warnings.decoding = false;
    if (!decoded || !file.warnings.first.empty()) {
      failure = "cannot read or convert the strip at row " + std::to_string(g);
      if (decoded) {
        failure += ": " + file.warnings.first;
      }
      failedText = out.text;
      g = bands.H;
      return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "read row %i\r", static_cast<int>(g));
    out.text += line;
    copyStripRows(raster, bands, span, g, std::min(bands.R, bands.H - g), out.pixels);
    return true;
  }

  TiffFile& file;
  const TiffBands& bands;
  std::vector<uint32_t>& raster;
  const WorldRect& rect;
  const std::string& path;
  int64_t g = 0;  // the next strip's first row
  int64_t stripe = 0;
};

}  // namespace

int64_t tiffBandRows(int64_t rowsPerStrip) {
  // Round 256 up to a multiple of the strip height (integer division
  // rounding down, hence the rowsPerStrip - 1).
  return (kMinBandRows + rowsPerStrip - 1) / rowsPerStrip * rowsPerStrip;
}

ImportResult importTIFF(const std::string& path, const WorldRect& rect, BandSink& sink, SizeLimit limit,
                        int64_t stripeColumns) {
  TiffFile file(path);
  if (!file.tif) {
    // libtiff's handler has printed why.
    return fail(path, "libtiff cannot open it as a TIFF image");
  }
  TiffBands bands;
  std::vector<uint32_t> raster;
  if (!readTiffHeader(file.tif.get(), path, sink, sink.log(), limit, stripeColumns, &raster, &bands)) {
    return ImportResult::kFailed;
  }
  if (!sink.open()) {
    return ImportResult::kFailed;
  }

  StripBands strips(file, bands, raster, rect, path);
  // The bands are collected (on a thread of their own when the sink may
  // use more than one) while the band before is stored.
  bool stored = insertBands([&strips](ReadBand& out) { return strips.next(out); }, sink);
  if (strips.buffersRefused) {
    return ImportResult::kFailed;
  }
  if (!strips.failure.empty()) {
    sink.printBefore(strips.failedText);
    sink.finishImage();
    return fail(path, strips.failure);
  }
  stored = sink.finishImage() && stored;
  sink.log().write("\n");
  return stored ? ImportResult::kImported : ImportResult::kFailed;
}

}  // namespace maptree

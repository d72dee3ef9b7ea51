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

}  // namespace

int64_t tiffBandRows(int64_t rowsPerStrip) {
  // Round 256 up to a multiple of the strip height (integer division
  // rounding down, hence the rowsPerStrip - 1).
  return (kMinBandRows + rowsPerStrip - 1) / rowsPerStrip * rowsPerStrip;
}

ImportResult importTIFF(const std::string& path, const WorldRect& rect, BandSink& sink, SizeLimit limit,
                        int64_t stripeColumns) {
  // "m": read through read(2) instead of mapping the whole file, so that the
  // memory the import holds stays the strip raster and the band (a mapped
  // file counts its pages read so far as resident, growing with the image).
  // libtiff's own allocations are held to the limit of ours; a damaged
  // directory that asks it for more fails instead of taking the memory.
  DecodeWarnings warnings;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (options) {
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxSourceBufferBytes));
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keepDecodeWarning, &warnings);
  }
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
  if (!tif) {
    // libtiff's handler has printed why.
    return fail(path, "libtiff cannot open it as a TIFF image");
  }
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  if (TIFFIsTiled(tif.get()) || !TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip)) {
    TIFFError(TIFFFileName(tif.get()), "Source image not in strips");
    return fail(path, "the image is not organised in strips");
  }
  if (width == 0 || height == 0) {
    return fail(path, "the image has no pixels (width " + std::to_string(width) + ", height " +
                          std::to_string(height) + ")");
  }
  if (width > INT32_MAX || height > INT32_MAX) {
    return fail(path, "the image is larger than 2147483647 pixels across or down");
  }
  if (rowsPerStrip == 0) {
    return fail(path, "the image declares 0 rows per strip");
  }
  // A strip taller than the image (4294967295 stands for one strip holding
  // every row) holds the whole image; beyond that the value must not reach
  // the band arithmetic.
  const int64_t W = width;
  const int64_t H = height;
  const int64_t R = std::min<int64_t>(rowsPerStrip, H);

  const int64_t fileBytes = fileLength(path);
  if (fileBytes >= 0 &&
      !declaredSizeCredible(static_cast<uint64_t>(W), static_cast<uint64_t>(H), static_cast<uint64_t>(fileBytes),
                            limit)) {
    reportIncredibleSize("Cannot read TIFF image", path, static_cast<uint64_t>(W), static_cast<uint64_t>(H),
                         static_cast<uint64_t>(fileBytes));
    return ImportResult::kFailed;
  }
  // An image wider than stripeColumns is read once per column stripe; each
  // pass converts whole strips and keeps the stripe's columns of them.
  const ColumnStripes stripes = columnStripes(0, W, stripeColumns);
  const int64_t bandColumns = widestStripe(stripes);
  // The strip raster, a band and a row of the whole width, against what
  // the file can hold: a wide image's band is only a stripe's, but a header
  // is refused where it always was. R and W are below 2^31, so none of
  // these products overflows 64 bits.
  const uint64_t buffers = (static_cast<uint64_t>(R) + static_cast<uint64_t>(std::min(tiffBandRows(R), H)) + 1) *
                           static_cast<uint64_t>(W) * 4;
  if (fileBytes >= 0 && buffers > std::max(kBufferFloor, static_cast<uint64_t>(fileBytes) * kMaxBufferPerFileByte)) {
    return fail(path, "its header claims " + std::to_string(W) + " x " + std::to_string(H) +
                          " pixels, which would need " + std::to_string(buffers) + " bytes of buffers for a file of " +
                          std::to_string(fileBytes) + " bytes");
  }
  // obtainBuffer refuses each buffer past the limit.
  std::vector<uint32_t> raster;
  if (!obtainBuffer(raster, static_cast<uint64_t>(R) * static_cast<uint64_t>(W), "TIFF strip raster", path)) {
    return ImportResult::kFailed;
  }
  uint16_t samplesPerPixel = 0, bitsPerSample = 0;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  // Samples the RGBA reader would turn into a wrong picture (16-bit, float,
  // a 6-band scene) are refused before anything is printed or stored.
  if (tiffNeedsBandRule(tif.get())) {
    return fail(path, refusedLayoutDetail(tiffBandLayout(tif.get())));
  }
  logf(sink.log(), "size=%i samples/pixel=%i bits/sample=%i rowsperstrip=%i\n",
              static_cast<int>(TIFFScanlineSize(tif.get())), static_cast<int>(samplesPerPixel),
              static_cast<int>(bitsPerSample), static_cast<int>(R));

  // The RGBA reader multiplies colour by alpha for a file whose alpha is
  // unassociated (the PNG kind), which the blit cannot undo exactly. Told
  // that the alpha is associated, it passes the samples through unchanged;
  // the file itself is not written. A file whose colour is premultiplied
  // is divided by alpha after reading.
  const uint16_t alpha = declaredAlpha(tif.get());
  if (alpha == EXTRASAMPLE_UNASSALPHA) {
    uint16_t count = 0;
    const uint16_t* kinds = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &count, &kinds);
    std::vector<uint16_t> passed(kinds, kinds + count);
    passed[0] = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, count, passed.data());
  }
  const bool premultiplied = alpha == EXTRASAMPLE_ASSOCALPHA;

  // Refuse, before the store is touched, a layout that the RGBA reader
  // cannot convert.
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tif.get(), why)) {
    return fail(path, std::string("libtiff cannot convert it to RGBA: ") + why);
  }

  const int64_t B = tiffBandRows(R);
  // Without alpha the RGBA reader gives alpha 255 everywhere; a sink that
  // takes them then gets 24-bit bands of the same R, G, B.
  uint16_t extraSamples = 0;
  uint16_t* extraTypes = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraSamples, &extraTypes);
  const bool opaque = extraSamples == 0 && sink.takesOpaqueBands();
  const int64_t bandBpp = opaque ? 3 : 4;
  // Image row q lands in band row q mod B; an image shorter than B needs
  // only its own rows.
  const int64_t bandRows = std::min(B, H);
  uint64_t bandBytes = 0;
  if (!bufferBytesWithinLimit(static_cast<uint64_t>(bandRows), static_cast<uint64_t>(bandColumns) * bandBpp,
                              &bandBytes)) {
    reportBufferRefused("TIFF band buffer", path, static_cast<uint64_t>(bandRows),
                        static_cast<uint64_t>(bandColumns) * bandBpp, false);
    return ImportResult::kFailed;
  }
  if (!sink.open()) {
    return ImportResult::kFailed;
  }

  const size_t rasterRow = static_cast<size_t>(W);
  // The bands are collected (on a thread of their own when the sink may use
  // more than one) while the band before is stored. Each band carries the
  // "read row" lines of its strips, printed before it is inserted, so the
  // output is the same either way. A stripe after the first starts its
  // lines on a line of their own.
  int64_t g = 0;
  int64_t stripe = 0;
  std::string failure;      // why the strip at failedRow could not be read
  std::string failedText;   // the lines of the band that failure cut short
  bool buffersRefused = false;
  BandReader reader(
      [&](ReadBand& out) {
        out.text.clear();
        if (g >= H) {
          if (!failure.empty() || stripe + 1 >= stripes.count) {
            return false;
          }
          ++stripe;
          g = 0;
          out.text = "\n";
        }
        if (out.pixels.size() != bandBytes && !obtainBuffer(out.pixels, bandBytes, "TIFF band buffer", path)) {
          buffersRefused = true;
          return false;
        }
        const StripeSpan span = stripeSpan(stripes, stripe);
        const size_t bandRow = static_cast<size_t>(span.count);
        const int64_t first = g;
        for (; g < H && (g == first || g % B != 0); g += R) {
          // Stop at the first error, so that a strip whose data cannot be
          // decoded never leaves half-converted pixels in the raster.
          warnings.decoding = true;
          const bool decoded = TIFFReadRGBAStripExt(tif.get(), static_cast<uint32_t>(g), raster.data(), 1) != 0;
          warnings.decoding = false;
          if (!decoded || !warnings.first.empty()) {
            failure = "cannot read or convert the strip at row " + std::to_string(g);
            if (decoded) {
              failure += ": " + warnings.first;
            }
            failedText = out.text;
            g = H;
            return false;
          }
          const int64_t n = std::min(R, H - g);
          char line[64];
          std::snprintf(line, sizeof line, "read row %i\r", static_cast<int>(g));
          out.text += line;
          // The reader fills the strip bottom-up: image row g + i is raster
          // row n - 1 - i, of which the stripe's columns are taken. Red in
          // bits 0-7, green 8-15, blue 16-23, alpha 24-31: taking the bytes
          // by shifting keeps the band's byte order independent of the
          // machine's.
          for (int64_t i = 0; i < n; ++i) {
            const uint32_t* src =
                raster.data() + static_cast<size_t>(n - 1 - i) * rasterRow + static_cast<size_t>(span.first);
            uint8_t* dst = out.pixels.data() + static_cast<size_t>((g + i) % B) * bandRow * bandBpp;
            if (opaque) {
              for (size_t c = 0; c < bandRow; ++c) {
                const uint32_t p = src[c];
                dst[3 * c] = static_cast<uint8_t>(p & 255);
                dst[3 * c + 1] = static_cast<uint8_t>((p >> 8) & 255);
                dst[3 * c + 2] = static_cast<uint8_t>((p >> 16) & 255);
              }
            } else {
              for (size_t c = 0; c < bandRow; ++c) {
                const uint32_t p = src[c];
                dst[4 * c] = static_cast<uint8_t>(p & 255);
                dst[4 * c + 1] = static_cast<uint8_t>((p >> 8) & 255);
                dst[4 * c + 2] = static_cast<uint8_t>((p >> 16) & 255);
                dst[4 * c + 3] = static_cast<uint8_t>(p >> 24);
                const uint8_t a = dst[4 * c + 3];
                if (premultiplied && a > 0 && a < 255) {
                  for (int k = 0; k < 3; ++k) {
                    dst[4 * c + k] = unpremultiplied(dst[4 * c + k], a);
                  }
                }
              }
            }
          }
        }
        // Rows first .. g - 1 (or the image's last) make the band.
        const int64_t m = std::min(g, H) - first;
        const WorldRect rows = bandRect(rect, first, m, H);
        out.rect = stripes.count == 1 ? rows : stripeRect(rows, span.first, span.count, W);
        out.size = PixelSize{static_cast<int32_t>(span.count), static_cast<int32_t>(m)};
        out.depth = static_cast<int32_t>(bandBpp * 8);
        out.endsStripe = g >= H && stripe + 1 < stripes.count;
        return true;
      },
      sink.threads() > 1);
  bool stored = true;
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
  if (!failure.empty()) {
    sink.printBefore(failedText);
    sink.finishImage();
    return fail(path, failure);
  }
  stored = sink.finishImage() && stored;
  sink.log().write("\n");
  return stored ? ImportResult::kImported : ImportResult::kFailed;
}

}  // namespace maptree

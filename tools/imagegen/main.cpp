// imagegen: writes procedurally generated PNG and TIFF images for the tests,
// the sample run and the benchmarks. See usage() for the kinds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/imagegen/imageGen.h"

namespace {

using maptree::imagegen::PngKind;
using maptree::imagegen::PngOptions;
using maptree::imagegen::TiffOptions;

// Returns the exit status for a bad command line, so callers can write return usage(). A failed
// write exits with 1 instead.
int usage() {
  std::printf(
      "USAGE: imagegen KIND W H [ROWS|TILE] OUT [--seed N]\n"
      "  PNG kinds (W H OUT): png-rgb png-rgba png-rgb16 png-rgba16 png-trns\n"
      "    png-interlaced png-grey png-grey-alpha png-palette\n"
      "  TIFF kinds: tiff W H ROWS OUT   strips of ROWS rows (\"whole\" = H,\n"
      "              \"max\" = 4294967295); tiff-rgba W H ROWS OUT;\n"
      "              tiff-deflate W H ROWS OUT   Deflate-compressed strips;\n"
      "              tiff-tiled W H TILE OUT   tiles of TILE x TILE pixels\n"
      "  png-rgba and tiff-rgba make the sea transparent; png-trns paints the\n"
      "  sea in one colour that its tRNS chunk marks transparent.\n");
  return 2;
}

// Parses a positive decimal count below 2^31; false for anything else.
bool parseCount(const char* text, int32_t* value) {
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // end == text catches input without digits, and *end catches a tail as in "12x". On failure
  // *value is left untouched.
  if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Every usage error is found before a writer is called, so a bad command line creates no file.
int main(int argc, char** argv) {
  int args = argc;
  uint32_t seed = 1;
  // The seed is recognised only as the last two arguments. Taking them off args lets the counts
  // below ignore it. parseCount refuses 0, so seeds start at 1.
  if (args >= 3 && std::strcmp(argv[args - 2], "--seed") == 0) {
    int32_t s = 0;
    if (!parseCount(argv[args - 1], &s)) return usage();
    seed = static_cast<uint32_t>(s);
    args -= 2;
  }
  // Five covers the program name, KIND, W, H and OUT; the TIFF kinds need a sixth, which is
  // checked in their branch.
  if (args < 5) return usage();
  const std::string kind = argv[1];
  int32_t width = 0, height = 0;
  if (!parseCount(argv[2], &width) || !parseCount(argv[3], &height)) return usage();

  std::string error;
  bool ok = false;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (kind.rfind("png-", 0) == 0) {
    if (args != 5) return usage();
    const std::string out = argv[4];
    PngOptions options;
    bool clearSea = false;
    // Nothing to set: the defaults already describe 8-bit RGB without interlacing.
    if (kind == "png-rgb") {
    } else if (kind == "png-rgba") {
      options.kind = PngKind::Rgba;
      clearSea = true;
    } else if (kind == "png-rgb16") {
      options.bitDepth = 16;
    } else if (kind == "png-rgba16") {
      options.kind = PngKind::Rgba;
      options.bitDepth = 16;
      clearSea = true;
    } else if (kind == "png-trns") {
      // The sea is painted in one colour, which the tRNS chunk names.
      options.transparentColour = true;
      // The same values as the deepest sea stop in colourOf.
      options.trnsRed = 5;
      options.trnsGreen = 20;
      options.trnsBlue = 80;
      // The alpha of 0 serves as a marker: the painter below uses it to find the sea pixels, and
      // the file itself stores no alpha.
      clearSea = true;
    } else if (kind == "png-interlaced") {
      options.interlaced = true;
    } else if (kind == "png-grey") {
      options.kind = PngKind::Grey;
    } else if (kind == "png-grey-alpha") {
      options.kind = PngKind::GreyAlpha;
    } else if (kind == "png-palette") {
      options.kind = PngKind::Palette;
    } else {
      return usage();
    }
    auto picture = clearSea ? maptree::imagegen::landscapeWithClearSea(width, height, seed)
                            : maptree::imagegen::landscape(width, height, seed);
    if (options.transparentColour) {
      // The old painter is copied first because picture.paint is about to be replaced by a
      // function that calls it.
      const maptree::imagegen::RowPainter clear = picture.paint;
      // options is captured by reference, so this painter must not be used outside the enclosing
      // block.
      picture.paint = [clear, width, &options](int32_t y, uint8_t* rgba) {
        clear(y, rgba);
        for (int32_t x = 0; x < width; ++x) {
          uint8_t* p = rgba + static_cast<size_t>(x) * 4;
          // Grid lines and dots over the sea have alpha 0 as well, so they are repainted and the
          // sea becomes one flat colour, as tRNS needs.
          if (p[3] == 0) {
            p[0] = options.trnsRed;
            p[1] = options.trnsGreen;
            p[2] = options.trnsBlue;
          }
          p[3] = 255;
        }
      };
    }
    ok = maptree::imagegen::writePNG(out, picture, options, &error);
  } else if (kind == "tiff" || kind == "tiff-rgba" || kind == "tiff-deflate" || kind == "tiff-tiled") {
    if (args != 6) return usage();
    TiffOptions options;
    const std::string rows = argv[4];
    if (kind == "tiff-tiled") {
      int32_t tile = 0;
      // Checks just that the size is a positive count; writeTIFF rejects one that is not a
      // multiple of 16, which ends in exit status 1.
      if (!parseCount(argv[4], &tile)) return usage();
      options.tiled = true;
      options.tileSize = static_cast<uint32_t>(tile);
    } else if (rows == "whole") {
      options.rowsPerStrip = static_cast<uint32_t>(height);
    } else if (rows == "max") {
      // Needs its own word because parseCount accepts nothing above 2147483647.
      options.rowsPerStrip = UINT32_MAX;
    } else {
      int32_t r = 0;
      if (!parseCount(argv[4], &r)) return usage();
      options.rowsPerStrip = static_cast<uint32_t>(r);
    }
    options.withAlpha = kind == "tiff-rgba";
    options.deflate = kind == "tiff-deflate";
    // The clear sea goes with the alpha channel; in an RGB file its transparency would be lost.
    const auto picture = options.withAlpha ? maptree::imagegen::landscapeWithClearSea(width, height, seed)
                                           : maptree::imagegen::landscape(width, height, seed);
    ok = maptree::imagegen::writeTIFF(argv[5], picture, options, &error);
  } else {
    return usage();
  }
  if (!ok) {
    // Both writers set error on each path that returns false, so there is a text to print.
    std::fprintf(stderr, "imagegen: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

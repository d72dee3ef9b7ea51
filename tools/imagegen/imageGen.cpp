/*
 * Builds pictures as row-painting callbacks and encodes them through libpng and libtiff. A
 * landscape row starts as summed value noise, is coloured from a table of elevation stops, and
 * then gets its grid and alpha. A row of these pictures depends on nothing but the picture's
 * arguments and the row number, so a writer can ask for rows in any order. Both writers check the
 * geometry and options, open the output, pull RGBA rows from the callback and repack them into the
 * file's sample layout. Failures come back as false, with a text in the optional error string.
 */
#include "tools/imagegen/imageGen.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace maptree {
namespace imagegen {
namespace {

// ---- Landscape ----------------------------------------------------------

// A 32-bit integer hash (the finaliser of MurmurHash3) of a lattice point.
uint32_t hashPoint(int32_t x, int32_t y, uint32_t seed) {
  // The casts to unsigned make the products wrap, where signed overflow would be undefined.
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
               seed * 0xcb1ab31fu;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

float lattice(int32_t x, int32_t y, uint32_t seed) {
  // Keeps the top 24 bits and scales them by 2^-24. A float holds 24 bits exactly, so the result
  // lies in [0, 1) and never rounds up to 1.
  return static_cast<float>(hashPoint(x, y, seed) >> 8) * (1.0f / 16777216.0f);
}

// The slope is 0 at both ends, so neighbouring noise cells meet without a visible crease. For
// example, 0.25 becomes 0.15625 and 0.5 stays 0.5.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Stretches the distance from the mean: a normalised sum of 0.7 becomes 0.54 + 0.2 * 2.2 = 0.98.
constexpr float kContrast = 2.2f;
// Where the middle of the noise lies: a little above sea level, so that
// land and sea take about equal parts.
constexpr float kMiddle = 0.54f;
constexpr float kPersistence = 0.6f;

// Elevation of every pixel of one row, roughly within [0, 1]: a sum of value
// noise octaves whose lattice period halves from a quarter of the larger image side
// down to 2 pixels, each octave's weight kPersistence of the one before.
void elevationRow(int32_t width, int32_t height, int32_t y, uint32_t seed, std::vector<float>& out) {
  out.assign(static_cast<size_t>(width), 0.0f);
  // The larger side sets the period for both axes, which keeps the cells square. A side of 1024
  // gives periods 256, 128 and so on down to 2, eight octaves; the lower bound of 2 gives tiny
  // pictures one octave.
  int32_t period = std::max<int32_t>(2, std::max(width, height) / 4);
  float amplitude = 0.5f;
  float total = 0.0f;
  for (uint32_t octave = 0; period >= 2; ++octave, period /= 2, amplitude *= kPersistence) {
    // Gives each octave its own lattice. The factor 131 exceeds the possible number of octaves, so
    // neighbouring seeds such as 1 and 2 do not share one.
    const uint32_t octaveSeed = seed * 131u + octave;
    const int32_t yi = y / period;
    const float fy = smooth(static_cast<float>(y % period) / static_cast<float>(period));
    const float inv = 1.0f / static_cast<float>(period);
    // Walks cell by cell, so the four corners are hashed and blended vertically once per cell,
    // leaving one horizontal blend per pixel.
    for (int32_t cell = 0; cell * period < width; ++cell) {
      const float a = lattice(cell, yi, octaveSeed), b = lattice(cell + 1, yi, octaveSeed);
      // Corners to the right of or below the picture need no special case, since the hash is
      // defined for any point.
      const float c = lattice(cell, yi + 1, octaveSeed), d = lattice(cell + 1, yi + 1, octaveSeed);
      const float top0 = a + (c - a) * fy;
      const float top1 = b + (d - b) * fy;
      // The last cell is cut off at the picture's width.
      const int32_t end = std::min(width, (cell + 1) * period);
      for (int32_t x = cell * period; x < end; ++x) {
        const float fx = smooth(static_cast<float>(x - cell * period) * inv);
        out[static_cast<size_t>(x)] += amplitude * (top0 + (top1 - top0) * fx);
      }
    }
    total += amplitude;
  }
  // Sums of many octaves gather near the middle; stretch them so that deep
  // sea, lowland, mountains and snow all occur.
  for (float& e : out) e = kMiddle + (e / total - 0.5f) * kContrast;
}

// Must agree with the 0.50 stop in colourOf, the last blue one; otherwise the transparent area
// would no longer match the painted sea.
constexpr float kSeaLevel = 0.5f;

void colourOf(float e, uint8_t* rgb) {
  struct Stop {
    float at;
    float r, g, b;
  };
  // The positions must rise strictly, because the search walks them in order and the blend divides
  // by their difference. The narrow gap from 0.50 to 0.505 makes the coast a sharp edge.
  static const Stop stops[] = {
      {0.00f, 5, 20, 80},    {0.44f, 20, 70, 160},  {0.50f, 70, 150, 210}, {0.505f, 230, 215, 160},
      {0.52f, 90, 170, 70},  {0.60f, 40, 120, 40},  {0.68f, 130, 110, 70}, {0.76f, 110, 90, 80},
      {0.80f, 240, 240, 245}, {1.00f, 255, 255, 255},
  };
  const size_t n = sizeof(stops) / sizeof(stops[0]);
  e = std::min(1.0f, std::max(0.0f, e));
  // Starting at 1 and stopping at n - 1 guarantees a stop on both sides of e.
  size_t i = 1;
  while (i < n - 1 && e > stops[i].at) ++i;
  const Stop& lo = stops[i - 1];
  const Stop& hi = stops[i];
  // For e = 0.48 the stops are 0.44 and 0.50, so t is about 0.67 and red becomes 20 + 50 * 0.67,
  // stored as 53.
  const float t = std::min(1.0f, std::max(0.0f, (e - lo.at) / (hi.at - lo.at)));
  // Depth and height contours every 1/64 of the range: slightly darker
  // bands that keep flat sea and plains from looking empty when enlarged.
  const float contour = (e * 64.0f - static_cast<float>(static_cast<int>(e * 64.0f))) < 0.12f ? 0.85f : 1.0f;
  // Adding 0.5 rounds to nearest; the largest case, 255.5, still truncates to 255.
  rgb[0] = static_cast<uint8_t>((lo.r + (hi.r - lo.r) * t) * contour + 0.5f);
  rgb[1] = static_cast<uint8_t>((lo.g + (hi.g - lo.g) * t) * contour + 0.5f);
  rgb[2] = static_cast<uint8_t>((lo.b + (hi.b - lo.b) * t) * contour + 0.5f);
}

// The grid: a half-white line every 256 pixels, a dark dot every 16.
void overlayGrid(int32_t x, int32_t y, uint8_t* rgb) {
  // Lines are tested first because every multiple of 256 is also a multiple of 16: pixel (256, 32)
  // gets the line and no dot. A channel of 20 becomes 137 on a line and 5 in a dot.
  if (x % 256 == 0 || y % 256 == 0) {
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>((rgb[k] + 255) / 2);
  } else if (x % 16 == 0 && y % 16 == 0) {
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(rgb[k] / 4);
  }
}

Picture landscapePicture(int32_t width, int32_t height, uint32_t seed, bool clearSea) {
  Picture p;
  p.width = width;
  p.height = height;
  // Everything is captured by value, so the painter outlives this function, and each call has its
  // own elevation buffer.
  p.paint = [width, height, seed, clearSea](int32_t y, uint8_t* rgba) {
    std::vector<float> elevation;
    elevationRow(width, height, y, seed, elevation);
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* px = rgba + static_cast<size_t>(x) * 4;
      const float e = elevation[static_cast<size_t>(x)];
      colourOf(e, px);
      overlayGrid(x, y, px);
      // The test uses the raw elevation, so grid lines over the sea turn transparent too. Such
      // pixels keep their colour bytes under alpha 0.
      px[3] = (clearSea && e < kSeaLevel) ? 0 : 255;
    }
  };
  return p;
}

// ---- PNG ------------------------------------------------------------------

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
};

// Runs the libpng calls of one write under libpng's error return point. Its
// locals are plain values, so the long jump skips no destructor. Returns
// false when libpng reported an error.
bool pngWriteGuarded(PngWriteState& s, const Picture& picture, const PngOptions& options,
                     std::vector<uint8_t>& rgba, std::vector<uint8_t>& packed,
                     std::vector<std::vector<uint8_t>>* wholeImage) {
  // An error in a libpng call below jumps back here, and setjmp then returns nonzero. This must be
  // in place before the first call that can fail.
  if (setjmp(png_jmpbuf(s.png))) {
    return false;
  }
  png_init_io(s.png, s.file);
  int colourType = PNG_COLOR_TYPE_RGB;
  int channels = 3;
  switch (options.kind) {
    case PngKind::Rgb: colourType = PNG_COLOR_TYPE_RGB; channels = 3; break;
    case PngKind::Rgba: colourType = PNG_COLOR_TYPE_RGB_ALPHA; channels = 4; break;
    case PngKind::Grey: colourType = PNG_COLOR_TYPE_GRAY; channels = 1; break;
    case PngKind::GreyAlpha: colourType = PNG_COLOR_TYPE_GRAY_ALPHA; channels = 2; break;
    case PngKind::Palette: colourType = PNG_COLOR_TYPE_PALETTE; channels = 1; break;
  }
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
               options.bitDepth, colourType, options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.kind == PngKind::Palette) {
    // A 3-3-2 colour cube: index = rrrgggbb.
    png_color palette[256];
    for (int i = 0; i < 256; ++i) {
      // Spreads a 3-bit level over 0 to 255, and the 2-bit blue likewise. Index 0xe3 gives red
      // 255, green 0, blue 255.
      palette[i].red = static_cast<png_byte>(((i >> 5) & 7) * 255 / 7);
      palette[i].green = static_cast<png_byte>(((i >> 2) & 7) * 255 / 7);
      palette[i].blue = static_cast<png_byte>((i & 3) * 255 / 3);
    }
    png_set_PLTE(s.png, s.info, palette, 256);
  }
  if (options.transparentColour && options.kind == PngKind::Rgb) {
    png_color_16 colour{};
    // Has to match how 16-bit samples are packed below, since tRNS works by exact equality: 80
    // becomes 80 * 257 = 20560, the bytes 0x50 0x50.
    const int scale = options.bitDepth == 16 ? 257 : 1;
    colour.red = static_cast<png_uint_16>(options.trnsRed * scale);
    colour.green = static_cast<png_uint_16>(options.trnsGreen * scale);
    colour.blue = static_cast<png_uint_16>(options.trnsBlue * scale);
    png_set_tRNS(s.png, s.info, nullptr, 0, &colour);
  }
  // Writes the header chunks that precede the image data, so palette and tRNS must be set by now.
  png_write_info(s.png, s.info);

  const int bytesPerSample = options.bitDepth / 8;
  // Adam7 takes seven passes. libpng picks each pass's pixels itself, so every pass is given all
  // rows at full width.
  const int passes = options.interlaced ? png_set_interlace_handling(s.png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < picture.height; ++y) {
      uint8_t* out = nullptr;
      // Later passes reuse the rows packed during pass 0, which saves painting the picture seven
      // times.
      if (wholeImage != nullptr && pass > 0) {
        out = (*wholeImage)[static_cast<size_t>(y)].data();
      } else {
        picture.paint(y, rgba.data());
        for (int32_t x = 0; x < picture.width; ++x) {
          const uint8_t* in = rgba.data() + static_cast<size_t>(x) * 4;
          uint8_t samples[4];
          switch (options.kind) {
            case PngKind::Rgb: samples[0] = in[0]; samples[1] = in[1]; samples[2] = in[2]; break;
            case PngKind::Rgba:
              samples[0] = in[0]; samples[1] = in[1]; samples[2] = in[2]; samples[3] = in[3];
              break;
            case PngKind::Grey:
            case PngKind::GreyAlpha:
              // The weights add up to 256, so white stays 255 after the shift. Grey has one
              // channel, so the alpha set next is not copied for it.
              samples[0] = static_cast<uint8_t>((in[0] * 77 + in[1] * 150 + in[2] * 29) >> 8);
              samples[1] = in[3];
              break;
            case PngKind::Palette:
              // Must follow the bit layout of the palette above. The colour (230, 215, 160) gives
              // 0xe0 | 0x18 | 0x02 = 0xfa.
              samples[0] = static_cast<uint8_t>((in[0] & 0xe0) | ((in[1] >> 3) & 0x1c) | (in[2] >> 6));
              break;
          }
          uint8_t* dst = packed.data() + static_cast<size_t>(x) * static_cast<size_t>(channels * bytesPerSample);
          for (int c = 0; c < channels; ++c) {
            if (bytesPerSample == 2) {
              // v × 257 keeps the 8-bit value in both bytes, so any exact
              // 16-to-8 reduction gives v back.
              dst[2 * c] = samples[c];
              dst[2 * c + 1] = samples[c];
            } else {
              dst[c] = samples[c];
            }
          }
        }
        if (wholeImage != nullptr) {
          (*wholeImage)[static_cast<size_t>(y)] = packed;
          // Points at the stored copy, which is as large as packed; libpng reads just the bytes
          // that the row's format needs.
          out = (*wholeImage)[static_cast<size_t>(y)].data();
        } else {
          out = packed.data();
        }
      }
      png_write_row(s.png, out);
    }
  }
  png_write_end(s.png, s.info);
  return true;
}

// ---- TIFF -----------------------------------------------------------------

struct TiffCloser {
  // Lets unique_ptr close the file on the early returns of writeTIFF.
  void operator()(TIFF* t) const { TIFFClose(t); }
};

void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

Picture landscape(int32_t width, int32_t height, uint32_t seed) {
  return landscapePicture(width, height, seed, false);
}

Picture landscapeWithClearSea(int32_t width, int32_t height, uint32_t seed) {
  return landscapePicture(width, height, seed, true);
}

Picture solid(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  Picture p;
  p.width = width;
  p.height = height;
  p.paint = [width, r, g, b](int32_t, uint8_t* rgba) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* px = rgba + static_cast<size_t>(x) * 4;
      px[0] = r;
      px[1] = g;
      px[2] = b;
      px[3] = 255;
    }
  };
  return p;
}

// Owns the file, the libpng structs and the row buffers, so they are released here whether
// pngWriteGuarded finishes or is left by a jump. A failure after the file is opened leaves
// whatever was written at path.
bool writePNG(const std::string& path, const Picture& picture, const PngOptions& options, std::string* error) {
  if (picture.width <= 0 || picture.height <= 0) {
    setError(error, "PNG images need a positive width and height");
    return false;
  }
  if (options.bitDepth != 8 && !(options.bitDepth == 16 && options.kind != PngKind::Palette)) {
    setError(error, "unsupported bit depth for this PNG kind");
    return false;
  }
  PngWriteState s;
  s.file = std::fopen(path.c_str(), "wb");
  if (s.file == nullptr) {
    setError(error, "cannot create " + path);
    return false;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // info stays null if either creation fails, so the one test below covers both.
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  if (s.info != nullptr) {
    const size_t width = static_cast<size_t>(picture.width);
    std::vector<uint8_t> rgba(width * 4);
    // Sized for the widest layout, four channels of two bytes each.
    std::vector<uint8_t> packed(width * 4 * 2);
    std::vector<std::vector<uint8_t>> whole;
    if (options.interlaced) whole.resize(static_cast<size_t>(picture.height));
    ok = pngWriteGuarded(s, picture, options, rgba, packed, options.interlaced ? &whole : nullptr);
  }
  png_destroy_write_struct(&s.png, &s.info);
  // Closing flushes buffered output, so a full disk may show up only here.
  if (std::fclose(s.file) != 0) ok = false;
  if (!ok) setError(error, "cannot write PNG " + path);
  return ok;
}

bool writeTIFF(const std::string& path, const Picture& picture, const TiffOptions& options, std::string* error) {
  // A tile size of 0 needs its own test because 0 % 16 is 0. TIFF requires tile sides to be
  // multiples of 16.
  if (picture.width <= 0 || picture.height <= 0 || options.rowsPerStrip == 0 ||
      (options.tiled && (options.tileSize == 0 || options.tileSize % 16 != 0))) {
    setError(error, "bad TIFF geometry");
    return false;
  }
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "w"));
  if (!tif) {
    setError(error, "cannot create " + path);
    return false;
  }
  const uint16_t samples = options.withAlpha ? 4 : 3;
  const uint32_t width = static_cast<uint32_t>(picture.width);
  const uint32_t height = static_cast<uint32_t>(picture.height);
  // The layout tags must be set before the first row or tile is written, since libtiff derives its
  // buffer sizes from them.
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, options.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
  if (options.withAlpha) {
    // Declares the fourth sample as alpha that is not multiplied into the colours, which is how
    // the painters deliver it.
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const size_t rowBytes = static_cast<size_t>(width) * samples;
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * 4);
  // Reuses one RGBA buffer for all rows and copies the first samples bytes of each pixel, which
  // drops alpha for RGB.
  auto paintRow = [&](uint32_t y, uint8_t* dst) {
    picture.paint(static_cast<int32_t>(y), rgba.data());
    for (uint32_t x = 0; x < width; ++x) {
      for (uint16_t c = 0; c < samples; ++c) dst[x * samples + c] = rgba[x * 4 + c];
    }
  };

  if (!options.tiled) {
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, options.rowsPerStrip);
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < height; ++y) {
      paintRow(y, row.data());
      // Rows go out from top to bottom, the order that compressed strips need.
      if (TIFFWriteScanline(tif.get(), row.data(), y, 0) < 0) {
        setError(error, "cannot write TIFF " + path);
        return false;
      }
    }
  } else {
    const uint32_t t = options.tileSize;
    TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, t);
    TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, t);
    // Holds one full row of tiles, so each picture row is painted once however many tiles it
    // crosses. A width of 1000 in RGB with 256-pixel tiles takes 768000 bytes.
    std::vector<uint8_t> rows(rowBytes * t);
    std::vector<uint8_t> tile(static_cast<size_t>(t) * t * samples);
    for (uint32_t ty = 0; ty < height; ty += t) {
      std::fill(rows.begin(), rows.end(), 0);
      for (uint32_t y = ty; y < std::min(height, ty + t); ++y) paintRow(y, rows.data() + (y - ty) * rowBytes);
      for (uint32_t tx = 0; tx < width; tx += t) {
        // Edge tiles are written at full size, so their padding must not keep pixels of the tile
        // before. At width 600 and tile size 256, the third tile has 88 picture columns and 168 of
        // zeros.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t r = 0; r < t && ty + r < height; ++r) {
          const uint32_t n = std::min(t, width - tx);
          // The source advances by a picture row and the target by a tile row.
          std::copy_n(rows.data() + r * rowBytes + static_cast<size_t>(tx) * samples, static_cast<size_t>(n) * samples,
                      tile.data() + static_cast<size_t>(r) * t * samples);
        }
        if (TIFFWriteTile(tif.get(), tile.data(), tx, ty, 0, 0) < 0) {
          setError(error, "cannot write TIFF " + path);
          return false;
        }
      }
    }
  }
  // Taken out of the unique_ptr so that the flush can be checked before closing, as TIFFClose
  // returns no status. From here on each path must close raw exactly once.
  TIFF* raw = tif.release();
  if (!TIFFFlush(raw)) {
    TIFFClose(raw);
    setError(error, "cannot write TIFF " + path);
    return false;
  }
  TIFFClose(raw);
  return true;
}

}  // namespace imagegen
}  // namespace maptree

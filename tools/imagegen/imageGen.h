// Procedurally generated test pictures and the writers that store them as
// PNG and TIFF files of every kind the ingest program meets. Used by the
// whole-program tests, the bundled sample, the benchmarks and the fuzz seeds;
// nothing here is part of the tile tools themselves.
//
// A Picture is painted one row at a time, so images far larger than memory
// can be written: the writers hold at most one row (PNG), one strip or one
// row of tiles (TIFF), or, for an interlaced PNG, the whole image.
#ifndef MAPTREE_TOOLS_IMAGEGEN_IMAGEGEN_H
#define MAPTREE_TOOLS_IMAGEGEN_IMAGEGEN_H

#include <cstdint>
#include <functional>
#include <string>

namespace maptree {
namespace imagegen {

// Fills rgba with the width × 4 bytes R, G, B, A (8 bits each, alpha 0 =
// transparent) of row y, counted from the top.
using RowPainter = std::function<void(int32_t y, uint8_t* rgba)>;

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  RowPainter paint;
};

// A colour map of a fractal landscape (sea, coast, lowland, hills, snow) with
// features from a quarter of the image size down to two pixels, overlaid with a grid
// of fine lines every 256 pixels and dots every 16, so that every level of a
// tile pyramid built from it shows structure. Opaque. The same arguments
// always give the same pixels.
Picture landscape(int32_t width, int32_t height, uint32_t seed = 1);

// The landscape with its sea fully transparent (alpha 0) and its land opaque.
Picture landscapeWithClearSea(int32_t width, int32_t height, uint32_t seed = 1);

// One opaque colour everywhere.
Picture solid(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b);

// Sample layouts of a written PNG. Grey, GreyAlpha and Palette are kinds the
// ingest program refuses; they derive their samples from the picture's colours.
enum class PngKind { Rgb, Rgba, Grey, GreyAlpha, Palette };

struct PngOptions {
  PngKind kind = PngKind::Rgb;
  int bitDepth = 8;           // 8 or 16 (Palette: 8 only)
  bool interlaced = false;    // Adam7
  bool transparentColour = false;  // Rgb only: a tRNS chunk naming one colour
  uint8_t trnsRed = 0, trnsGreen = 0, trnsBlue = 0;  // that colour (8-bit values)
};

// Writes the picture as a PNG file. Returns false and sets *error (when given)
// if the file cannot be written or the options are inconsistent.
bool writePNG(const std::string& path, const Picture& picture, const PngOptions& options,
              std::string* error = nullptr);

struct TiffOptions {
  // Rows per strip written into the file; values above the height (including
  // 4294967295, "one strip for the whole image") are stored as given.
  uint32_t rowsPerStrip = 16;
  bool tiled = false;         // tiles of tileSize × tileSize instead of strips
  uint32_t tileSize = 256;    // multiple of 16
  bool withAlpha = false;     // RGBA (unassociated alpha) instead of RGB
  bool deflate = false;       // Deflate compression instead of none
};

// Writes the picture as an 8-bit RGB (or RGBA) TIFF file.
bool writeTIFF(const std::string& path, const Picture& picture, const TiffOptions& options,
               std::string* error = nullptr);

}  // namespace imagegen
}  // namespace maptree

#endif

// The pixel arithmetic that turns our tiles into tiles of the OGC
// WorldCRS84Quad tile matrix set, on plain pixel areas (no I/O, no state).
//
// A tile of our level z covers 360/2^z x 180/2^z degrees in 256 x 256
// pixels: its pixels are 360/2^z/256 degrees wide and half that tall. A tile
// of WorldCRS84Quad level k covers 180/2^k x 180/2^k degrees in 256 x 256
// square pixels. So our level k + 1 has WorldCRS84Quad level k's pixel width,
// and twice its rows: one WorldCRS84Quad tile (column c, row r, rows counted
// from the north) is our two level-(k + 1) tiles (c, 2r) above (c, 2r + 1),
// each halved in height. Both have the parent (c / 2, r): the pair is always
// a left or a right column of one node's children.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_QUADHALVING_H
#define MAPTREE_TILEPUBLISH_FORMATS_QUADHALVING_H

#include <cstdint>

#include "map/pixelSize.h"

namespace maptree {

// The side of every exported tile, in pixels.
constexpr int32_t kExportTileSize = 256;

// Nearest-neighbour expansion of a w x h RGB area that covers a whole tile
// (a store's deepest tiles may be smaller than 256 x 256) into a 256 x 256
// RGB area: output pixel (x, y) takes the source pixel under its centre,
// (trunc((2x + 1) w / 512), trunc((2y + 1) h / 512)). A 256 x 256 source is
// copied. REQUIRES: 1 <= w, h <= 256 (w x h <= 65536); dst holds 256 x 256 x 3
// bytes.
void expandToTile(const uint8_t* src, const PixelSize& size, uint8_t* dst);

// Makes one 256 x 256 RGBA WorldCRS84Quad tile from the two 256 x 256 RGB
// tiles above each other (top from the north); either may be null, an empty
// area: its half of the output is transparent black (0, 0, 0, 0). Every
// present pixel gets alpha 255. REQUIRES: out holds 256 x 256 x 4 bytes.
void halveColumn(const uint8_t* top, const uint8_t* bottom, uint8_t* out);

// The RGB of an RGBA area of count pixels (for a tile without transparent
// pixels, which is encoded as JPEG).
void dropAlpha(const uint8_t* rgba, int64_t count, uint8_t* rgb);

}  // namespace maptree

#endif

// The arithmetic of Cesium heightmap-1.0 terrain tiles from a height-field
// store, on plain sample areas (no I/O, no state).
//
// Cesium's geographic tiling has 2 x 1 tiles at level 0; a level-L tile
// spans 180 / 2^L degrees each way in 65 x 65 samples on its edges and
// 64 intervals between, 180 / 2^L / 64 degrees apart. Our level-z height
// tile spans 360 / 2^z x 180 / 2^z degrees in 32 x 32 samples, so our level
// L + 2 has exactly Cesium level L's spacing in longitude and half of it in
// latitude: a Cesium tile of level L reads our level L + 2.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_TERRAINSAMPLING_H
#define MAPTREE_TILEPUBLISH_FORMATS_TERRAINSAMPLING_H

#include <cstdint>
#include <vector>

#include "map/pixelSize.h"

namespace maptree {

constexpr int32_t kHeightTileSize = 32;  // our height tiles' side
constexpr int32_t kTerrainSamples = 65;  // a Cesium tile's side in samples

// Our height tiles of one level around a Cesium tile: columns firstColumn..
// and rows firstRow.. (from the north), columns x rows of them, each 32 x 32
// samples in metres, or empty where the store has none.
struct HeightPatch {
  int32_t level = 0;  // our level
  int64_t firstColumn = 0, firstRow = 0;
  int64_t columns = 0, rows = 0;
  std::vector<std::vector<uint16_t>> tiles;  // row-major, columns x rows
};

// Nearest-neighbour expansion of a w x h area of height samples (the
// stored bytes, two a sample, most significant first) to 32 x 32 samples,
// the sample under each output sample's centre. REQUIRES: 1 <= w, h <= 32.
std::vector<uint16_t> expandHeights(const uint8_t* samples, const PixelSize& size);

// The 65 x 65 samples of the Cesium tile (level, x, y from the north) in
// metres: each the bilinear interpolation of our four samples around its
// longitude and latitude (a sample sits at its cell's centre), leaving out
// those in absent tiles, and 0 m where all four are absent.
std::vector<double> sampleTerrain(const HeightPatch& patch, int32_t level, int64_t x, int64_t y);

// The heightmap-1.0 bytes of a tile: 65 x 65 little-endian 16-bit values,
// rows from the north, value = (height + 1000) x 5 rounded to the nearest
// and clamped to 0..65535; then the child byte (1 south-west, 2 south-east,
// 4 north-west, 8 north-east child present) and the water mask byte 0 (all
// land).
std::vector<uint8_t> encodeHeightmap(const std::vector<double>& heights, uint8_t children);

}  // namespace maptree

#endif

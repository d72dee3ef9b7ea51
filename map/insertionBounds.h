// How much work an insertion asks for, known before anything is written:
// the tree level where it stops descending and the tiles of that level its
// rectangle reaches. MapServer refuses insertions out of proportion to
// their pixels (a one-row image stretched over the world would descend to
// level 12 and touch sixteen million tiles), and ones deeper than double
// precision can place. Pure arithmetic, no I/O.
#ifndef MAPTREE_MAP_INSERTIONBOUNDS_H
#define MAPTREE_MAP_INSERTIONBOUNDS_H

#include <cstdint>
#include <string>

#include "map/imageBand.h"

namespace maptree {

// The deepest level an insertion may reach. A level-L tile is 2^-L wide, so
// a pixel of a 256-pixel tile there is 2^-(L+8): at level 40 that leaves
// five bits of a double's 53 to tell neighbouring pixels apart, and on the
// Earth it is 0.14 µm. No imagery comes near it.
constexpr int kMaxInsertionLevel = 40;

// A band may reach at most this many times the tiles its pixels would fill
// at the density they land at (plus the tiles its edges straddle). Honest
// images stay near 1; pixels 64 times wider than tall (or the reverse) are
// still taken.
constexpr double kMaxWorkFactor = 64.0;

struct InsertionExtent {
  int level;          // where the descent stops, kMaxInsertionLevel + 1 past the limit
  double leafTiles;   // tiles of that level the band's rectangle reaches within the unit square
};

// The descent stops at the first level L where, along each axis, the band
// has at most one source pixel per world unit more than a full tile
// (tileW x 2^L pixels per unit); see ImageInsertion::visit. REQUIRES: the
// band passed ImageInsertion::insert's checks (positive finite rectangle and
// pixel counts).
InsertionExtent insertionExtent(const ImageBand& band, int32_t tileWidth, int32_t tileHeight);

// Why the band must not be inserted, or empty: a descent past
// kMaxInsertionLevel, or more leaf tiles than kMaxWorkFactor x (2 w /
// tileWidth + 2) x (2 h / tileHeight + 2).
std::string insertionProblem(const ImageBand& band, int32_t tileWidth, int32_t tileHeight);

// Why a map of depth bits and tileWidth x tileHeight tiles refuses the
// band, or empty when it takes it: a negative size, no pixels, fewer bits
// per pixel than the map, an empty or non-finite rectangle, or work out of
// proportion (insertionProblem). A band of zero width or height is taken
// (and inserts nothing). mapArrayDepth 0 must have been replaced already.
std::string bandProblem(const ImageBand& band, int32_t depth, int32_t tileWidth, int32_t tileHeight);

}  // namespace maptree

#endif

// Which child of a node covers which part of its tile. A node's link i
// names the same quadrant in every store ever written, so this is part of
// the on-disk format: the map, tilecheck and the exports take the slots and
// the quadrants from here and nowhere else. Pure arithmetic, no state.
#ifndef MAPTREE_FORMAT_CHILDGEOMETRY_H
#define MAPTREE_FORMAT_CHILDGEOMETRY_H

#include <cstdint>

namespace maptree {

// A map node has four children, one per quadrant of its tile.
constexpr int kChildCount = 4;

// The slots by quadrant: x grows to the right with the tile's columns, y
// downwards with its rows ("up" is the half of the smaller y).
constexpr int kSlotRightUp = 0;
constexpr int kSlotRightDown = 1;
constexpr int kSlotLeftUp = 2;
constexpr int kSlotLeftDown = 3;

// Child slot covers the right half of its parent when slot < 2, the lower
// half when slot is odd.
constexpr bool childInRightHalf(int slot) { return slot < 2; }
constexpr bool childInLowerHalf(int slot) { return slot % 2 == 1; }

// The pixel width (height) of a new child whose header scale along that
// axis is scale (format/tileNodeHeader.h), in a map whose tiles are extent
// pixels wide (high): a child covers half of its parent, so the full scale
// 2.0 gives extent. Truncated toward zero, as (extent x scale) x 0.5.
constexpr int32_t childPixelExtent(int32_t extent, double scale) {
  return static_cast<int32_t>(extent * scale * 0.5);
}

// The pixels of a parent tile that one child is folded into (and seeded
// from): x, y its first column and row, w x h its extent.
struct PixelQuadrant {
  int64_t x, y, w, h;
};

// The quadrant of a parent of w x h pixels that child slot covers: integer
// halves, w / 2 and h / 2 rounded down, so with an odd size the last column
// (row) belongs to no quadrant.
constexpr PixelQuadrant childQuadrant(int64_t w, int64_t h, int slot) {
  return PixelQuadrant{childInRightHalf(slot) ? w / 2 : 0, childInLowerHalf(slot) ? h / 2 : 0, w / 2, h / 2};
}

}  // namespace maptree

#endif

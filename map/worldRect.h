// A rectangle of the world, the unit square that the root tile covers.
#ifndef MAPTREE_MAP_WORLDRECT_H
#define MAPTREE_MAP_WORLDRECT_H

#include "format/childGeometry.h"

namespace maptree {

// x grows with a tile's pixel columns and y with its pixel rows; (x, y) is
// the corner with the smaller coordinates, w and h the extent, in world units.
struct WorldRect {
  double x, y, w, h;
};

// The rectangle of child slot of a tile covering parent: the half of its
// width and of its height that format/childGeometry.h gives the slot.
inline WorldRect childRect(const WorldRect& parent, int slot) {
  const double halfW = parent.w * 0.5;
  const double halfH = parent.h * 0.5;
  return WorldRect{childInRightHalf(slot) ? parent.x + halfW : parent.x,
                   childInLowerHalf(slot) ? parent.y + halfH : parent.y, halfW, halfH};
}

}  // namespace maptree

#endif

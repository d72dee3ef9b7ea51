// A rectangle of the world, the unit square that the root tile covers.
#ifndef MAPTREE_MAP_WORLDRECT_H
#define MAPTREE_MAP_WORLDRECT_H

namespace maptree {

// x grows with a tile's pixel columns and y with its pixel rows; (x, y) is
// the corner with the smaller coordinates, w and h the extent, in world units.
struct WorldRect {
  double x, y, w, h;
};

}  // namespace maptree

#endif

// A width and a height in pixels.
#ifndef MAPTREE_MAP_PIXELSIZE_H
#define MAPTREE_MAP_PIXELSIZE_H

#include <cstdint>

namespace maptree {

struct PixelSize {
  int32_t w, h;
};

}  // namespace maptree

#endif

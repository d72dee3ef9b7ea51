// Merges four child pixels into one parent pixel when a tile is rebuilt from
// its children.
#ifndef MAPTREE_MAP_PIXELCOMBINER_H
#define MAPTREE_MAP_PIXELCOMBINER_H

#include <cstdint>

namespace maptree {

class PixelCombiner {
 public:
  PixelCombiner() = default;
  virtual ~PixelCombiner() = default;
  PixelCombiner(const PixelCombiner&) = delete;
  PixelCombiner& operator=(const PixelCombiner&) = delete;

  // p0..p3 are the child pixels at (sx, sy), (sx + 1, sy), (sx, sy + 1) and
  // (sx + 1, sy + 1): upper left, upper right, lower left, lower right. Each
  // may be null (absent). out is the output pixel of the map's depth/8 bytes;
  // an implementation writes only bytes of it and nothing past it. No state
  // changes; the call may be repeated freely.
  virtual void combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
                       uint8_t* out) const = 0;
};

}  // namespace maptree

#endif

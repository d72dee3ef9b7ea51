// The combiner of height-field maps: 16-bit samples stored with their first
// byte most significant (as the viewer reads them), averaged per sample over
// the child pixels that are present. The byte-wise AveragingCombiner would
// mix high and low bytes of neighbouring samples.
#ifndef MAPTREE_MAP_HEIGHTCOMBINER_H
#define MAPTREE_MAP_HEIGHTCOMBINER_H

#include <cstdint>

#include "map/pixelCombiner.h"

namespace maptree {

class HeightCombiner final : public PixelCombiner {
 public:
  // out (2 bytes, big-endian) = the mean of the present samples, rounded to
  // the nearest integer with halves upward; 0 when none is present. Unlike
  // the colour combiner it divides by the number of present samples, so the
  // edge of a tile's pixel grid does not pull its parent towards sea level.
  void combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
               uint8_t* out) const override;
};

}  // namespace maptree

#endif

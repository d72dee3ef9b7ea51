// The combiner of the colour maps: each byte of the output pixel is the sum
// of that byte over the present inputs divided by 4.
#ifndef MAPTREE_MAP_AVERAGINGCOMBINER_H
#define MAPTREE_MAP_AVERAGINGCOMBINER_H

#include <cstdint>

#include "map/pixelCombiner.h"

namespace maptree {

class AveragingCombiner final : public PixelCombiner {
 public:
  // bytesPerPixel is the map's depth/8, the size of every output pixel.
  // Bytes 0, 1 and 2 (R, G, B of a 24-bit map) are combined; a smaller pixel
  // gets only its own bytes, and bytes past the third are never written.
  explicit AveragingCombiner(int32_t bytesPerPixel);

  // out[b] = (sum of pk[b] over the present pk, read unsigned) / 4, integer
  // division: the divisor is 4 whatever the number of present pixels, and the
  // fraction is dropped. With no pixel present every written byte is 0.
  void combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
               uint8_t* out) const override;

  // The number of leading bytes of a pixel that combine writes (0 to 3).
  int32_t getCombinedBytes() const { return combinedBytes; }

 private:
  const int32_t combinedBytes;
};

}  // namespace maptree

#endif

/*
 * Averages up to four pixels byte by byte, a null one counting as black, over a byte count fixed
 * at construction.
 */
#include "map/averagingCombiner.h"

#include <algorithm>

namespace maptree {

AveragingCombiner::AveragingCombiner(int32_t bytesPerPixel)
    : combinedBytes(std::clamp<int32_t>(bytesPerPixel, 0, 3)) {}

void AveragingCombiner::combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
                                uint8_t* out) const {
  const uint8_t* pixels[4] = {p0, p1, p2, p3};
  for (int32_t b = 0; b < combinedBytes; ++b) {
    unsigned sum = 0;
    for (const uint8_t* p : pixels) {
      // Bytes 200 and 100 with two absent pixels give 300 / 4 = 75.
      if (p != nullptr) {
        sum += p[b];
      }
    }
    // At most 4 x 255 = 1020, so the quotient always fits a byte.
    out[b] = static_cast<uint8_t>(sum / 4);
  }
}

}  // namespace maptree

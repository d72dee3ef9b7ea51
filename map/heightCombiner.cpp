#include "map/heightCombiner.h"

namespace maptree {

void HeightCombiner::combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
                             uint8_t* out) const {
  const uint8_t* pixels[4] = {p0, p1, p2, p3};
  uint32_t sum = 0;
  uint32_t count = 0;
  for (const uint8_t* p : pixels) {
    if (p != nullptr) {
      sum += (uint32_t{p[0]} << 8) | p[1];
      ++count;
    }
  }
  // (sum + count / 2) / count: integer division after adding half the
  // divisor rounds to nearest, halves upward; at most 4 x 65535 + 2, and the
  // quotient is at most 65535.
  const uint32_t mean = count == 0 ? 0 : (sum + count / 2) / count;
  out[0] = static_cast<uint8_t>(mean >> 8);
  out[1] = static_cast<uint8_t>(mean & 255);
}

}  // namespace maptree

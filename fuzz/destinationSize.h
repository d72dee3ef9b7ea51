// The destination sizes the codec harnesses offer a decoder, picked by the
// input's last byte so that one stream is tried against areas that are too
// small, exactly a tile, and larger than any tile.
#ifndef MAPTREE_FUZZ_DESTINATIONSIZE_H
#define MAPTREE_FUZZ_DESTINATIONSIZE_H

#include <cstddef>
#include <cstdint>

namespace maptree {
namespace fuzz {

inline int32_t destinationSize(const uint8_t* data, size_t size) {
  static const int32_t kSizes[] = {
      0,           // nothing at all
      8,           // the PNG decoder's lower limit
      9,           // just above it
      3 * 16 * 16, // a 16 x 16 RGB picture
      2 * 32 * 32, // a height-field tile (16-bit, 32 x 32)
      3 * 256 * 256 - 1,  // one byte short of a colour tile
      3 * 256 * 256,      // a colour tile
      4 * 256 * 256,      // the publisher's re-encoding buffer
  };
  if (size == 0) return kSizes[0];
  return kSizes[data[size - 1] % (sizeof(kSizes) / sizeof(kSizes[0]))];
}

}  // namespace fuzz
}  // namespace maptree

#endif

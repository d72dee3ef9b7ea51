// Little-endian encoding of the integers and doubles of on-disk records,
// independent of the machine's own byte order.
#ifndef MAPTREE_BASE_BYTEORDER_H
#define MAPTREE_BASE_BYTEORDER_H

#include <cstdint>
#include <cstring>

namespace maptree {

// Works on the unsigned copy, so the shifts see a fixed bit pattern: -2 is 0xFFFFFFFE and is
// stored as FE FF FF FF.
inline void putInt32LE(uint8_t* dst, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  dst[0] = static_cast<uint8_t>(u);
  dst[1] = static_cast<uint8_t>(u >> 8);
  dst[2] = static_cast<uint8_t>(u >> 16);
  dst[3] = static_cast<uint8_t>(u >> 24);
}

inline int32_t getInt32LE(const uint8_t* src) {
  // Each byte is widened before its shift, since src[3] promoted to a plain int would run into the
  // sign bit from 0x80 up.
  const uint32_t u = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
                     (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
  return static_cast<int32_t>(u);
}

inline void putDoubleLE(uint8_t* dst, double value) {
  uint64_t u;
  // Copies the bits instead of converting the number, so that getDoubleLE gives back the same
  // value, -0.0 included.
  std::memcpy(&u, &value, sizeof u);
  for (int i = 0; i < 8; ++i) {
    dst[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

inline double getDoubleLE(const uint8_t* src) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    u |= static_cast<uint64_t>(src[i]) << (8 * i);
  }
  double value;
  std::memcpy(&value, &u, sizeof value);
  return value;
}

}  // namespace maptree

#endif

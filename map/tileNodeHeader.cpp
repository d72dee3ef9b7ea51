/*
 * Converts the 32-byte tile header to and from its little-endian layout: doubles at 0 and 8,
 * 32-bit integers at 16, 20 and 24, reserved bytes from 28. Both directions must keep the same
 * offsets.
 */
#include "map/tileNodeHeader.h"

#include "base/byteOrder.h"

namespace maptree {

bool encodeTileNodeHeader(const TileNodeHeader& header, uint8_t* dst, int64_t dstSize) {
  if (dst == nullptr || dstSize < TileNodeHeader::kSize) {
    return false;
  }
  putDoubleLE(dst + 0, header.scaleX);
  putDoubleLE(dst + 8, header.scaleY);
  putInt32LE(dst + 16, header.w);
  putInt32LE(dst + 20, header.h);
  putInt32LE(dst + 24, header.compression);
  for (int i = 0; i < 4; ++i) {
    dst[28 + i] = header.reserved[static_cast<size_t>(i)];
  }
  return true;
}

bool decodeTileNodeHeader(const uint8_t* src, int64_t srcSize, TileNodeHeader& header) {
  // Only the length is tested: sizes and compression may hold any value. On false, header stays as
  // it was.
  if (src == nullptr || srcSize < TileNodeHeader::kSize) {
    return false;
  }
  header.scaleX = getDoubleLE(src + 0);
  header.scaleY = getDoubleLE(src + 8);
  header.w = getInt32LE(src + 16);
  header.h = getInt32LE(src + 20);
  header.compression = getInt32LE(src + 24);
  for (int i = 0; i < 4; ++i) {
    header.reserved[static_cast<size_t>(i)] = src[28 + i];
  }
  return true;
}

}  // namespace maptree

/*
 * Converts a tile's header to and from its 32-byte disk form field by field, at fixed offsets, so
 * the host's struct padding and byte order never reach the disk.
 */
#include "format/tileNodeHeader.h"

#include "base/byteOrder.h"

namespace maptree {

bool encodeTileNodeHeader(const TileNodeHeader& header, uint8_t* dst, int64_t dstSize) {
  // Tested before the first put, so a refused buffer, null included, is never half written.
  if (dst == nullptr || dstSize < TileNodeHeader::kSize) {
    return false;
  }
  putDoubleLE(dst + TileNodeHeader::kScaleXOffset, header.scaleX);
  putDoubleLE(dst + TileNodeHeader::kScaleYOffset, header.scaleY);
  putInt32LE(dst + TileNodeHeader::kWidthOffset, header.w);
  putInt32LE(dst + TileNodeHeader::kHeightOffset, header.h);
  putInt32LE(dst + TileNodeHeader::kCompressionOffset, header.compression);
  // Single bytes have no byte order: 1, 2, 3, 4 land at offsets 28 to 31 in that order.
  for (int i = 0; i < 4; ++i) {
    dst[TileNodeHeader::kReservedOffset + i] = header.reserved[static_cast<size_t>(i)];
  }
  return true;
}

bool decodeTileNodeHeader(const uint8_t* src, int64_t srcSize, TileNodeHeader& header) {
  if (src == nullptr || srcSize < TileNodeHeader::kSize) {
    return false;
  }
  header.scaleX = getDoubleLE(src + TileNodeHeader::kScaleXOffset);
  header.scaleY = getDoubleLE(src + TileNodeHeader::kScaleYOffset);
  // Values are taken as stored: a negative size or a compression of 7 still returns true, so true
  // vouches only for the length.
  header.w = getInt32LE(src + TileNodeHeader::kWidthOffset);
  header.h = getInt32LE(src + TileNodeHeader::kHeightOffset);
  header.compression = getInt32LE(src + TileNodeHeader::kCompressionOffset);
  for (int i = 0; i < 4; ++i) {
    header.reserved[static_cast<size_t>(i)] = src[TileNodeHeader::kReservedOffset + i];
  }
  return true;
}

}  // namespace maptree

// The 32-byte record in front of every tile's pixel data in a node payload
// (after the node's links, format/nodeLayout.h), and the only code that
// reads or writes it. All fields little-endian on disk:
//   0  double scaleX    columns of this tile per parent column (2.0 at full size)
//   8  double scaleY    the same along y
//   16 int32  w         pixel width
//   20 int32  h         pixel height
//   24 int32  compression  TileCompression of the data part (format/tileCompression.h)
//   28 4 bytes reserved 0 when first written and on resize, else kept
// The data part follows to the end of the payload.
#ifndef MAPTREE_FORMAT_TILENODEHEADER_H
#define MAPTREE_FORMAT_TILENODEHEADER_H

#include <array>
#include <cstdint>

namespace maptree {

struct TileNodeHeader {
  static constexpr int32_t kSize = 32;
  // Where each field starts, as listed above.
  static constexpr int32_t kScaleXOffset = 0;
  static constexpr int32_t kScaleYOffset = 8;
  static constexpr int32_t kWidthOffset = 16;
  static constexpr int32_t kHeightOffset = 20;
  static constexpr int32_t kCompressionOffset = 24;
  static constexpr int32_t kReservedOffset = 28;

  double scaleX = 0.0;
  double scaleY = 0.0;
  int32_t w = 0;
  int32_t h = 0;
  int32_t compression = 0;
  std::array<uint8_t, 4> reserved{};
};

// Writes the 32 header bytes to dst. Returns false and writes nothing when
// dstSize < 32.
bool encodeTileNodeHeader(const TileNodeHeader& header, uint8_t* dst, int64_t dstSize);

// Reads the header from the first 32 of the srcSize bytes at src. Returns
// false and leaves header unchanged when srcSize < 32.
bool decodeTileNodeHeader(const uint8_t* src, int64_t srcSize, TileNodeHeader& header);

}  // namespace maptree

#endif

/*
 * Supplies the settings of the two map kinds and guesses the kind of one tile payload from its
 * header and length. Whatever does not fit raw height samples, an undecodable header included,
 * comes out as the texture kind.
 */
#include "tilecheck/mapKind.h"

#include "map/tileNodeHeader.h"

namespace maptree {

MapKind textureMapKind() { return {"texture", 24, 256, 256, TileCompression::Jpg}; }

MapKind heightfieldMapKind() { return {"height field", 16, 32, 32, TileCompression::Raw}; }

MapKind guessMapKind(const uint8_t* payload, int64_t size) {
  const MapKind height = heightfieldMapKind();
  TileNodeHeader header;
  if (!decodeTileNodeHeader(payload, size, header)) {
    return textureMapKind();
  }
  // A raw tile of 32 x 32 needs exactly 32 * 32 * 2 = 2048 data bytes; the same tile in 24-bit
  // pixels has 3072 and fails. The product is taken in 64 bits.
  const bool rawSamples = header.compression == static_cast<int32_t>(TileCompression::Raw) && header.w > 0 &&
                          header.h > 0 && header.w <= height.tileWidth && header.h <= height.tileHeight &&
                          size - TileNodeHeader::kSize == int64_t{header.w} * header.h * (height.depth / 8);
  return rawSamples ? height : textureMapKind();
}

}  // namespace maptree

#include "tilecheck/kindEvidence.h"

#include <algorithm>


namespace maptree {

KindEvidence tileKindEvidence(const uint8_t* prefix, int64_t prefixSize, int64_t payloadSize) {
  TileNodeHeader header;
  if (prefix == nullptr || prefixSize > payloadSize || !decodeTileNodeHeader(prefix, prefixSize, header) ||
      header.w <= 0 || header.h <= 0) {
    return KindEvidence::kNone;
  }
  const MapKind texture = textureMapKind();
  const MapKind height = heightfieldMapKind();
  const auto within = [&](const MapKind& kind) { return header.w <= kind.tileWidth && header.h <= kind.tileHeight; };
  const int64_t pixels = int64_t{header.w} * header.h;
  const int64_t dataSize = payloadSize - TileNodeHeader::kSize;
  switch (header.compression) {
    case static_cast<int32_t>(TileCompression::Jpg):
      return within(texture) ? KindEvidence::kTexture : KindEvidence::kNone;
    case static_cast<int32_t>(TileCompression::Raw):
      // w x h x 3 and w x h x 2 differ for every w x h > 0.
      if (within(texture) && dataSize == pixels * (texture.depth / 8)) return KindEvidence::kTexture;
      if (within(height) && dataSize == pixels * (height.depth / 8)) return KindEvidence::kHeight;
      return KindEvidence::kNone;
    case static_cast<int32_t>(TileCompression::Png): {
      // The IHDR chunk: 8 signature bytes, length, "IHDR", width, height,
      // then bit depth (data byte 24) and colour type (25), as the PNG codec
      // writes 24-bit pixels (8-bit RGB) and 16-bit ones (16-bit grey).
      if (prefixSize < kKindEvidenceBytes) return KindEvidence::kNone;
      const uint8_t* data = prefix + TileNodeHeader::kSize;
      if (!std::equal(data + 12, data + 16, "IHDR")) return KindEvidence::kNone;
      if (within(texture) && data[24] == 8 && data[25] == 2) return KindEvidence::kTexture;
      if (within(height) && data[24] == 16 && data[25] == 0) return KindEvidence::kHeight;
      return KindEvidence::kNone;
    }
    default:
      return KindEvidence::kNone;
  }
}

void KindConsensus::add(KindEvidence evidence) {
  if (evidence == KindEvidence::kTexture) ++textureTiles;
  if (evidence == KindEvidence::kHeight) ++heightTiles;
}

std::string KindConsensus::text() const {
  return std::to_string(textureTiles) + " texture tiles, " + std::to_string(heightTiles) + " height tiles";
}

}  // namespace maptree

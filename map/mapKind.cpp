#include "map/mapKind.h"

#include "map/averagingCombiner.h"
#include "map/heightCombiner.h"

namespace maptree {

std::unique_ptr<PixelCombiner> MapKind::makeCombiner() const {
  if (combining == Combining::kSamples) {
    return std::make_unique<HeightCombiner>();
  }
  return std::make_unique<AveragingCombiner>(depth / 8);
}

bool operator==(const MapKind& a, const MapKind& b) {
  return a.name == b.name && a.depth == b.depth && a.tileWidth == b.tileWidth && a.tileHeight == b.tileHeight &&
         a.compression == b.compression && a.combining == b.combining;
}

// Texture tiles are JPEG at 256 x 256: the size the viewer draws and the
// codec's sweet spot. Heights are 16-bit samples (metres, big-endian) in
// tiles of 32 x 32, stored RAW: JPEG would blur them and PNG saves little on
// 2 KiB.
MapKind textureMapKind() { return {"texture", 24, 256, 256, TileCompression::Jpg, Combining::kBytes}; }

MapKind heightfieldMapKind() { return {"height field", 16, 32, 32, TileCompression::Raw, Combining::kSamples}; }

}  // namespace maptree

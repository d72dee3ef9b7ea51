// The two kinds of map a store can hold, each defined once: the texture map
// that tilefeed writes by default (24-bit pixels, 256 x 256 tiles, JPG,
// parents averaged byte by byte) and the height field that tilefeed
// --height writes and tilepublish reads (16-bit samples, 32 x 32 tiles,
// RAW, parents averaged sample by sample). Every program that opens,
// writes, rebuilds or repairs a map takes its settings from here, so that a
// repair remakes a tile exactly as the ingest made it.
#ifndef MAPTREE_MAP_MAPKIND_H
#define MAPTREE_MAP_MAPKIND_H

#include <cstdint>
#include <memory>
#include <string>

#include "format/tileCompression.h"
#include "map/pixelCombiner.h"
#include "map/pixelSize.h"

namespace maptree {

// How a map's parents are computed from their children.
enum class Combining {
  kBytes,    // AveragingCombiner: each colour byte on its own
  kSamples,  // HeightCombiner: whole 16-bit samples
};

struct MapKind {
  std::string name;  // "texture" or "height field"
  int32_t depth;     // bits per pixel
  int32_t tileWidth;
  int32_t tileHeight;
  TileCompression compression;  // what a written tile is encoded as
  Combining combining;

  PixelSize tileSize() const { return PixelSize{tileWidth, tileHeight}; }
  // A new combiner of this kind, owned by the caller, who keeps it alive
  // while any MapServer or MapTile borrows it.
  std::unique_ptr<PixelCombiner> makeCombiner() const;
};

bool operator==(const MapKind& a, const MapKind& b);
inline bool operator!=(const MapKind& a, const MapKind& b) { return !(a == b); }

MapKind textureMapKind();
MapKind heightfieldMapKind();

}  // namespace maptree

#endif

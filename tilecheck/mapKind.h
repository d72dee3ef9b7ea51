// The two kinds of map a store can hold, with the settings the programs use
// for them: the texture map that tilefeed writes (24-bit pixels, 256 x 256
// tiles, JPG) and the height field that tilepublish reads (16-bit samples,
// 32 x 32 tiles, RAW).
#ifndef MAPTREE_TILECHECK_MAPKIND_H
#define MAPTREE_TILECHECK_MAPKIND_H

#include <cstdint>
#include <string>

#include "map/tileCompression.h"

namespace maptree {

struct MapKind {
  std::string name;  // "texture" or "height field"
  int32_t depth;     // bits per pixel
  int32_t tileWidth;
  int32_t tileHeight;
  TileCompression compression;  // what a remade tile is written as
};

MapKind textureMapKind();
MapKind heightfieldMapKind();

// The kind a store's root tile payload suggests: a RAW root whose data holds
// w x h 16-bit samples of at most a height-field tile is a height field;
// anything else (JPG, an empty or damaged root) is taken for a texture map.
MapKind guessMapKind(const uint8_t* payload, int64_t size);

}  // namespace maptree

#endif

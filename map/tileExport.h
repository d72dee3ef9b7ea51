// The records that MapServer::exportTile fills for the publisher: what one
// tile document needs of a node.
#ifndef MAPTREE_MAP_TILEEXPORT_H
#define MAPTREE_MAP_TILEEXPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace maptree {

// width, height: the tile header's pixel size. payload: a copy of the
// payloadSize bytes behind the 32-byte header. loaded is false when the node
// could not be loaded (its payload is then absent and payloadSize 0).
// typeName: "RAW", "PNG", "JPG" or "ERR".
struct TileInfo {
  int32_t width = 0, height = 0, payloadSize = 0;
  std::vector<uint8_t> payload;
  bool loaded = false;
  std::string typeName;
};

// pos: the node's own block number; the others the block numbers of its
// children (0 = none): leftUp is slot 2, rightUp slot 0, leftDown slot 3,
// rightDown slot 1.
struct TileLinks {
  int32_t pos = 0, leftUp = 0, rightUp = 0, leftDown = 0, rightDown = 0;
};

}  // namespace maptree

#endif

// The byte layout of a PMTiles version 3 archive (the single-file tile
// archive read by HTTP range requests), as its published description
// gives it: tile ids along a Hilbert curve, directories of varints, the
// 127-byte header. Memory only.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_PMTILESFORMAT_H
#define MAPTREE_TILEPUBLISH_FORMATS_PMTILESFORMAT_H

#include <cstdint>
#include <vector>

namespace maptree {

// The tile id of (z, x, y), y from the north: the tiles of all lower zooms
// ((4^z - 1) / 3 of them) and then the tile's place on the Hilbert curve
// over the 2^z x 2^z grid. REQUIRES: z <= 31, x and y below 2^z.
uint64_t pmtilesTileId(int32_t z, int64_t x, int64_t y);

// One directory entry: tiles tileId .. tileId + runLength - 1 share the
// bytes at offset, length (offset from the start of the tile data, or of
// the leaf directories for an entry with runLength 0, which names a leaf).
struct PmtilesEntry {
  uint64_t tileId = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t runLength = 1;
};

// A directory's bytes without compression: the count, then the id deltas,
// run lengths, lengths and offsets (an offset that continues the previous
// entry's bytes as 0, any other as offset + 1), each a varint.
// REQUIRES: entries sorted by tileId.
std::vector<uint8_t> pmtilesDirectory(const std::vector<PmtilesEntry>& entries);

struct PmtilesHeader {
  uint64_t rootOffset = 0, rootLength = 0;
  uint64_t metadataOffset = 0, metadataLength = 0;
  uint64_t leavesOffset = 0, leavesLength = 0;
  uint64_t dataOffset = 0, dataLength = 0;
  uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
  bool clustered = false;
  uint8_t tileType = 0;  // 2 png, 3 jpeg
  uint8_t minZoom = 0, maxZoom = 0, centerZoom = 0;
  double west = 0, south = 0, east = 0, north = 0, centerLon = 0, centerLat = 0;
};

// The 127 header bytes: "PMTiles", version 3, the offsets and counts
// little-endian, no compression inside the archive or of the tiles,
// positions in 1e-7 degrees (rounded to the nearest).
std::vector<uint8_t> pmtilesHeader(const PmtilesHeader& header);

}  // namespace maptree

#endif

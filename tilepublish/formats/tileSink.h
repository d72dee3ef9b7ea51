// Where an export's encoded tiles go: a GeoPackage, a directory, an MBTiles
// file. The exporter calls put from one thread at a time, in its own fixed
// order, then finish once.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_TILESINK_H
#define MAPTREE_TILEPUBLISH_FORMATS_TILESINK_H

#include <cstdint>
#include <vector>

namespace maptree {

enum class TileImage { kJpeg, kPng };

// What was exported: the levels that received tiles (minLevel > maxLevel
// when none did) and the bounds of the data in degrees.
struct ExportSummary {
  int32_t minLevel = 1 << 30;
  int32_t maxLevel = -1;
  double west = 0, south = 0, east = 0, north = 0;
  int64_t tiles = 0;
};

class TileSink {
 public:
  TileSink() = default;
  virtual ~TileSink() = default;
  TileSink(const TileSink&) = delete;
  TileSink& operator=(const TileSink&) = delete;

  // Stores the tile at level, column, row of the sink's tile matrix set
  // (row 0 at the north). False when it could not be stored (reported);
  // the export goes on and ends with a failure.
  virtual bool put(int32_t level, int64_t column, int64_t row, TileImage image, const std::vector<uint8_t>& bytes) = 0;

  // Writes what describes the tiles (metadata, matrices, bounds) and
  // completes the output in its temporary place. False when that failed
  // (reported).
  virtual bool finish(const ExportSummary& summary) = 0;
};

}  // namespace maptree

#endif

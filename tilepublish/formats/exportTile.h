// One tile of an open-format export as a pool worker makes it, and the
// writer's share that hands it to the sink. Both grids (WorldCRS84Quad and
// Web Mercator) encode and store their tiles this way; the writer owns the
// outcome it collects and runs on the pipeline's writer thread only.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_EXPORTTILE_H
#define MAPTREE_TILEPUBLISH_FORMATS_EXPORTTILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tilepublish/formats/tileSink.h"

namespace maptree {

class JpegCodec;

struct ExportTile {
  TileImage image = TileImage::kJpeg;
  std::vector<uint8_t> bytes;
  std::string problem;  // what did not decode or encode
  bool any = false;     // something decoded: there is a tile to store
};

// Encodes kExportTileSize² RGBA pixels into tile: JPEG when every pixel is
// present (whole), else a PNG that keeps the empty part transparent. An
// encoder failure leaves the tile with nothing to store and a problem.
void encodeExportTile(const uint8_t* rgba, bool whole, JpegCodec& jpeg, ExportTile& tile);

class ExportTileWriter final {
 public:
  ExportTileWriter(TileSink& sink, const std::string& storeName, ExportSummary& summary)
      : sink(sink), storeName(storeName), summary(summary) {}

  // Reports the tile's problem (unit names the grid's level: "level",
  // "zoom"), then stores it when there is something to store and counts it
  // in the summary's levels. True when the tile was stored.
  bool store(const char* unit, int32_t level, int64_t column, int64_t row, const ExportTile& tile);

  bool tilesOk() const { return tilesWhole; }
  bool writesOk() const { return writesWhole; }

 private:
  TileSink& sink;
  const std::string& storeName;
  ExportSummary& summary;
  bool tilesWhole = true;
  bool writesWhole = true;
};

}  // namespace maptree

#endif

/*
 * Encodes finished RGBA pixels and passes the outcome to the sink. The two halves meet in
 * ExportTile: the encoder leaves image kind, bytes and problem there, and the writer reads them,
 * keeping store damage and output failure apart in two flags that are never set back to true.
 */
#include "tilepublish/formats/exportTile.h"

#include <algorithm>

#include "base/report.h"
#include "codecs/jpgutils.h"
#include "tilepublish/formats/alphaPng.h"
#include "tilepublish/formats/crs84Export.h"
#include "tilepublish/formats/quadHalving.h"

namespace maptree {

void encodeExportTile(const uint8_t* rgba, bool whole, JpegCodec& jpeg, ExportTile& tile) {
  constexpr int64_t count = int64_t{kExportTileSize} * kExportTileSize;
  if (whole) {
    std::vector<uint8_t> rgb(static_cast<size_t>(count * 3));
    // JPEG has no alpha channel, so the fourth byte of each pixel is removed first.
    dropAlpha(rgba, count, rgb.data());
    int32_t size = 0;
    tile.image = TileImage::kJpeg;
    if (!jpeg.encode(rgb.data(), kExportTileSize, kExportTileSize, tile.bytes, size, kExportJpegQuality)) {
      tile.problem = "JPEG encoding failed";
      tile.any = false;
    }
  } else {
    tile.image = TileImage::kPng;
    if (!encodeRgbaPng(rgba, kExportTileSize, kExportTileSize, tile.bytes)) {
      tile.problem = "PNG encoding failed";
      tile.any = false;
    }
  }
}

bool ExportTileWriter::store(const char* unit, int32_t level, int64_t column, int64_t row, const ExportTile& tile) {
  // A problem does not end the call: a tile with one good half is reported and still stored.
  if (!tile.problem.empty()) {
    reportError("cannot export tile", storeName,
                std::string(unit) + " " + std::to_string(level) + " column " + std::to_string(column) + " row " +
                    std::to_string(row) + ": " + tile.problem);
    tilesWhole = false;
  }
  if (!tile.any) {
    return false;
  }
  // A failed put is remembered and the tile not counted, but later calls still try their tiles.
  if (!sink.put(level, column, row, tile.image, tile.bytes)) {
    writesWhole = false;
    return false;
  }
  summary.minLevel = std::min(summary.minLevel, level);
  summary.maxLevel = std::max(summary.maxLevel, level);
  ++summary.tiles;
  return true;
}

}  // namespace maptree

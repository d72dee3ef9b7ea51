/*
 * Turns a store's latitude/longitude tiles into Web Mercator tiles, zoom by zoom. For each zoom
 * the calling thread works out which mercator tiles the store tiles touch, reads their sources and
 * queues them in OrderedTiles. makeTile() then decodes, resamples and encodes on the pool, and the
 * store step passes the result to the sink in queue order. Bounds are added to the summary after
 * the last tile, just before the sink is finished.
 */
#include "tilepublish/formats/mercatorExport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "codecs/jpgutils.h"
#include "tilepublish/formats/exportTile.h"
#include "tilepublish/formats/mercatorColumn.h"
#include "tilepublish/formats/orderedTiles.h"
#include "tilepublish/formats/quadHalving.h"
#include "tilepublish/formats/storeGrid.h"
#include "tilepublish/formats/storeTileDecode.h"

namespace maptree {
namespace {

// The latitude where the square mercator map ends: mercatorLatitude(0).
constexpr double kMaxLatitude = 85.05112877980659;
constexpr double kPi = 3.14159265358979323846;

// The mercator tile row (from the north) of latitude lat at zoom, for lat
// within +-kMaxLatitude: floor(v 2^zoom) with v = (1 - ln(tan(pi/4 +
// lat/2)) / pi) / 2, the last row for the south edge itself.
int64_t mercatorRow(double lat, int32_t zoom) {
  const double phi = lat * kPi / 180.0;
  // At zoom 1, latitude 0 gives v = 0.5 and so row 1. At the south edge v is about 1, which could
  // give row 2; the clamp below keeps it at 1.
  const double v = (1.0 - std::log(std::tan(kPi / 4 + phi / 2)) / kPi) / 2;
  const int64_t count = int64_t{1} << zoom;
  return std::clamp<int64_t>(static_cast<int64_t>(std::floor(v * static_cast<double>(count))), 0, count - 1);
}

struct MercatorTile : ExportTile {
  int32_t zoom = 0;
  int64_t x = 0, y = 0, firstRow = 0;
  // Entry i is the store tile of row firstRow + i, null where there is none.
  std::vector<std::shared_ptr<const TileInfo>> sources;
};

void makeTile(MercatorTile& tile, JpegCodec& jpeg) {
  std::vector<uint8_t> scratch;
  std::vector<std::vector<uint8_t>> decoded(tile.sources.size());
  std::vector<const uint8_t*> rows(tile.sources.size(), nullptr);
  for (size_t i = 0; i < tile.sources.size(); ++i) {
    if (!tile.sources[i]) {
      continue;
    }
    std::string problem;
    // A source that cannot be decoded is noted in problem and its row stays null, so it is
    // resampled like an absent tile and the other sources still count.
    if (decodeStoreTile(jpeg, *tile.sources[i], scratch, decoded[i], problem)) {
      rows[i] = decoded[i].data();
    } else {
      tile.problem += (tile.problem.empty() ? "" : "; ") + problem;
    }
  }
  constexpr int64_t count = int64_t{kExportTileSize} * kExportTileSize;
  std::vector<uint8_t> rgba(static_cast<size_t>(count * 4));
  const int64_t present = resampleMercatorTile(tile.zoom, tile.y, tile.firstRow, rows, rgba.data());
  // Leaves any false: a tile queued because a source only touches its edge can end up without a
  // single pixel.
  if (present == 0) {
    return;
  }
  tile.any = true;
  encodeExportTile(rgba.data(), present == count, jpeg, tile);
}

}  // namespace

ExportResult exportMercator(MapServer& map, const std::string& storeName, TileSink& sink, int threads,
                            bool progress) {
  StoreGrid grid(map, storeName);
  ExportSummary summary;
  OrderedTiles tiles(threads, progress);
  ExportTileWriter writer(sink, storeName, summary);

  const auto store = [&](MercatorTile& tile) { writer.store("zoom", tile.zoom, tile.x, tile.y, tile); };

  for (int32_t zoom = 0; zoom <= grid.deepestLevel(); ++zoom) {
    // The mercator tiles that our level-zoom tiles reach, in a fixed order.
    std::set<std::pair<int64_t, int64_t>> wanted;  // (y, x)
    const double h = 180.0 / static_cast<double>(int64_t{1} << zoom);
    for (const auto& [x, row] : grid.tilesAt(zoom)) {
      const double north = std::min(kMaxLatitude, 90.0 - static_cast<double>(row) * h);
      const double south = std::max(-kMaxLatitude, 90.0 - static_cast<double>(row + 1) * h);
      // At zoom 6 a tile is 2.8125 degrees high, so row 0 ends at 87.1875, north of the map's
      // edge, and is skipped.
      if (north <= south) {
        continue;  // wholly beyond the mercator map
      }
      // Neighbouring store rows can reach the same mercator tile; the set keeps one entry and
      // sorts by row, then column.
      for (int64_t y = mercatorRow(north, zoom); y <= mercatorRow(south, zoom); ++y) {
        wanted.insert({y, x});
      }
    }
    for (const auto& [y, x] : wanted) {
      auto tile = std::make_shared<MercatorTile>();
      tile->zoom = zoom;
      tile->x = x;
      tile->y = y;
      int64_t last = 0;
      mercatorSourceRows(zoom, y, &tile->firstRow, &last);
      for (int64_t r = tile->firstRow; r <= last; ++r) {
        tile->sources.push_back(grid.read(zoom, x, r));
      }
      // The tile is captured by shared pointer because both steps run after this iteration ends.
      tiles.add([tile](JpegCodec& codec) { makeTile(*tile, codec); },
                [tile, &store] {
                  store(*tile);
                  // Releases the source tiles once stored, even if a task still holds the tile.
                  tile->sources.clear();
                });
    }
  }
  // Must come before sink.finish(), which needs the last tile stored, and before writer and store
  // go out of scope, since queued steps refer to them.
  tiles.finish();
  double west, south, east, north;
  if (grid.leafBounds(&west, &south, &east, &north)) {
    summary.west = west;
    summary.east = east;
    // Only latitudes are clamped, as the mercator map covers all longitudes.
    summary.north = std::min(north, kMaxLatitude);
    summary.south = std::max(south, -kMaxLatitude);
  }
  const bool finished = sink.finish(summary);
  ExportResult result;
  result.storeOk = grid.ok() && writer.tilesOk();
  result.outputOk = writer.writesOk() && finished;
  return result;
}

}  // namespace maptree

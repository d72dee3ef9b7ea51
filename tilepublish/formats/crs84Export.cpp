/*
 * Turns each column that the store walk emits into one exported tile. The walk runs on the calling
 * thread and queues two closures per column: one decodes, halves and encodes on a pool worker, the
 * other stores the result in walk order. Both hold the same tile object, which carries the source
 * tiles in and the encoded bytes out. Summary and writer are touched by the storing closures alone
 * until the queue is finished; only then are they read here.
 */
#include "tilepublish/formats/crs84Export.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "codecs/jpgutils.h"
#include "tilepublish/formats/exportTile.h"
#include "tilepublish/formats/columnWalk.h"
#include "tilepublish/formats/orderedTiles.h"
#include "tilepublish/formats/quadHalving.h"
#include "tilepublish/formats/storeTileDecode.h"

namespace maptree {
namespace {

// Filled in stages: the walk sets the column, the worker the encoded part, and the storing step
// then lets the sources go.
struct ExportedTile : ExportTile {
  StoreColumn column;
};

// Decode, halve and encode one column; runs on a pool worker.
void makeTile(ExportedTile& tile, JpegCodec& jpeg) {
  std::vector<uint8_t> scratch, top, bottom;
  const uint8_t* halves[2] = {nullptr, nullptr};
  std::vector<uint8_t>* buffers[2] = {&top, &bottom};
  const std::shared_ptr<const TileInfo> sources[2] = {tile.column.top, tile.column.bottom};
  for (int i = 0; i < 2; ++i) {
    if (!sources[i]) {
      continue;
    }
    std::string problem;
    // A half that fails does not stop the other. The tile can then carry both a problem and an
    // image, and the writer reports the one and stores the other.
    if (decodeStoreTile(jpeg, *sources[i], scratch, *buffers[i], problem)) {
      halves[i] = buffers[i]->data();
    } else {
      tile.problem += (tile.problem.empty() ? "" : "; ") + std::string(i == 0 ? "north" : "south") +
                      " half: " + problem;
    }
  }
  if (halves[0] == nullptr && halves[1] == nullptr) {
    return;
  }
  // Set before encoding, because encodeExportTile takes it back when the encoder fails.
  tile.any = true;
  constexpr int64_t count = int64_t{kExportTileSize} * kExportTileSize;
  std::vector<uint8_t> rgba(static_cast<size_t>(count * 4));
  halveColumn(halves[0], halves[1], rgba.data());
  encodeExportTile(rgba.data(), halves[0] != nullptr && halves[1] != nullptr, jpeg, tile);
}

// Grows the summary's bounds by the leaf halves of a column.
void addBounds(ExportSummary& summary, bool& first, const StoreColumn& column) {
  // WorldCRS84Quad level k: tiles of 180 / 2^k degrees; a half is half that
  // tall. Powers of two in doubles are exact.
  const double side = 180.0 / static_cast<double>(int64_t{1} << column.level);
  // Level 1, column 3, row 0: side is 90, so the tile spans 90 to 180 degrees east and 90 down to
  // 0 north; its halves meet at 45.
  const double west = -180.0 + static_cast<double>(column.column) * side;
  const double north = 90.0 - static_cast<double>(column.row) * side;
  for (int i = 0; i < 2; ++i) {
    if (!(i == 0 ? column.leafTop : column.leafBottom)) {
      continue;
    }
    const double n = north - i * side / 2;
    const double s = n - side / 2;
    // The first leaf half sets all four bounds, so the summary's initial values cannot widen the
    // result.
    if (first) {
      summary.west = west;
      summary.east = west + side;
      summary.north = n;
      summary.south = s;
      first = false;
    }
    summary.west = std::min(summary.west, west);
    summary.east = std::max(summary.east, west + side);
    summary.north = std::max(summary.north, n);
    summary.south = std::min(summary.south, s);
  }
}

}  // namespace

ExportResult exportCrs84(MapServer& map, const std::string& storeName, TileSink& sink, int threads, bool progress) {
  ExportSummary summary;
  bool firstBounds = true;
  OrderedTiles tiles(threads, progress);
  ExportTileWriter writer(sink, storeName, summary);

  // The writer's share runs in walk order: the summary is its own.
  const auto store = [&](ExportedTile& tile) {
    const StoreColumn& c = tile.column;
    // Only a stored tile may grow the bounds; one that was left out or refused by the sink does
    // not count.
    if (writer.store("level", c.level, c.column, c.row, tile)) {
      addBounds(summary, firstBounds, c);
    }
  };

  const bool walked = walkColumns(map, storeName, [&](StoreColumn&& column) {
    auto tile = std::make_shared<ExportedTile>();
    tile->column = std::move(column);
    tiles.add([tile](JpegCodec& codec) { makeTile(*tile, codec); },
              [tile, &store] {
                store(*tile);
                // The source tiles' bytes are not needed any more.
                tile->column.top.reset();
                // Dropping both references frees the source pixels even if the tile object itself
                // lives on in the closures.
                tile->column.bottom.reset();
              });
  });
  // Must come before sink.finish and the result: the storing steps still queued change the summary
  // and the writer's two outcomes.
  tiles.finish();
  const bool finished = sink.finish(summary);
  ExportResult result;
  result.storeOk = walked && writer.tilesOk();
  result.outputOk = writer.writesOk() && finished;
  return result;
}

}  // namespace maptree

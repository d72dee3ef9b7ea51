/*
 * Turns a height store into a directory of heightmap tiles and the layer.json that lists them. The
 * occupied positions in a StoreGrid decide which tiles exist below level 0. For each tile the
 * calling thread reads the sources into a TerrainTile, one callback decodes, samples and encodes
 * them, and a second writes the file. Decoding problems travel in the tile's text until that
 * second callback reports them. The callbacks set shared flags, so the tiles must be finished
 * before the result is put together.
 */
#include "tilepublish/formats/terrainExport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/report.h"
#include "codecs/pngutils.h"
#include "map/tilePixels.h"
#include "tilepublish/formats/orderedTiles.h"
#include "tilepublish/formats/storeGrid.h"
#include "tilepublish/formats/terrainSampling.h"
#include "tilepublish/formats/tileDirectory.h"

namespace maptree {
namespace {

// Our samples of one stored height tile, expanded to 32 x 32; empty with
// problem set when it does not decode.
std::vector<uint16_t> decodeHeights(const TileInfo& info, std::string& problem) {
  const int64_t count = int64_t{info.width} * info.height;
  if (info.width <= 0 || info.height <= 0 || info.width > kHeightTileSize || info.height > kHeightTileSize) {
    problem = "height tile of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
              " samples is outside 1 to 32 x 32";
    return {};
  }
  std::vector<uint8_t> samples(static_cast<size_t>(count * 2));
  const auto want = static_cast<int32_t>(samples.size());
  if (info.typeName == "RAW") {
    if (info.payload.size() < samples.size()) {
      problem = "RAW height tile is shorter than its header's size";
      return {};
    }
    std::copy(info.payload.begin(), info.payload.begin() + want, samples.begin());
  } else if (info.typeName == "PNG") {
    // The stream must fail with one byte too little and succeed with the exact room. For 32 x 32
    // samples that is 2047 and 2048 bytes; one that fits in 2047 is smaller than the header says.
    const auto size = static_cast<int32_t>(info.payload.size());
    // The decoder's lines are dropped, as for texture tiles (see
    // decodeStoreTile).
    if (size == 0 || readPNG(info.payload.data(), size, samples.data(), want - 1, discardLogger()) ||
        !readPNG(info.payload.data(), size, samples.data(), want, discardLogger())) {
      problem = "stored PNG does not decode at the tile header's size";
      return {};
    }
  } else {
    problem = "a height tile cannot be " + info.typeName;
    return {};
  }
  return expandHeights(samples.data(), PixelSize{info.width, info.height});
}

// Carries one output tile through its callbacks. level, x and y count in the output's tiling;
// patchLevel, firstColumn and firstRow count in the store's. sources runs row by row, with null
// where the store gave no tile.
struct TerrainTile {
  int32_t level = 0;
  int64_t x = 0, y = 0;  // y from the north
  uint8_t children = 0;
  int32_t patchLevel = 0;
  int64_t firstColumn = 0, firstRow = 0, columns = 0, rows = 0;
  std::vector<std::shared_ptr<const TileInfo>> sources;
  std::vector<uint8_t> bytes;
  std::string problem;
};

// A source that is absent or does not decode leaves its slot empty, which sampleTerrain leaves
// out, so bytes is filled in either case.
void makeTile(TerrainTile& t) {
  HeightPatch patch;
  patch.level = t.patchLevel;
  patch.firstColumn = t.firstColumn;
  patch.firstRow = t.firstRow;
  patch.columns = t.columns;
  patch.rows = t.rows;
  patch.tiles.resize(t.sources.size());
  for (size_t i = 0; i < t.sources.size(); ++i) {
    if (t.sources[i]) {
      std::string problem;
      patch.tiles[i] = decodeHeights(*t.sources[i], problem);
      if (!problem.empty()) {
        t.problem += (t.problem.empty() ? "" : "; ") + problem;
      }
    }
  }
  t.bytes = encodeHeightmap(sampleTerrain(patch, t.level, t.x, t.y), t.children);
}

// The tile's own span in our tiles of level z, one tile more all round for
// the interpolation at its edges, clamped to the map: [first, last].
void span(double from, double to, int32_t z, int64_t* first, int64_t* last) {
  const int64_t count = int64_t{1} << z;
  const auto lo = static_cast<int64_t>(std::floor(from * static_cast<double>(count))) - 1;
  // The end needs no + 1: on a tile boundary it already floors to the next tile. For 0 to 0.5 at
  // level 2, lo is -1 and hi is 2, clamped to 0 and 2; tiles 0 and 1 are the span itself.
  const auto hi = static_cast<int64_t>(std::floor(to * static_cast<double>(count)));
  *first = std::max<int64_t>(0, lo);
  *last = std::min<int64_t>(count - 1, hi);
}

}  // namespace

ExportResult exportTerrain(MapServer& heights, const std::string& storeName, const std::string& root, int threads,
                           bool progress) {
  StoreGrid grid(heights, storeName);
  TileDirectory files(root);
  ExportResult result;
  // An empty store gives -1; raising it to 0 keeps the shifts and the level count valid, and the
  // two level-0 tiles still come out.
  const int32_t deepest = std::max(grid.deepestLevel(), 0);
  const int32_t maxLevel = std::max(deepest - 2, 0);
  // The tiles of each level, (y from the north, x), in order: level L's
  // tile (x, y) covers our level L + 2 columns 2x, 2x + 1 and rows 4y to
  // 4y + 3.
  std::vector<std::set<std::pair<int64_t, int64_t>>> levels(static_cast<size_t>(maxLevel) + 1);
  levels[0] = {{0, 0}, {0, 1}};
  for (int32_t L = 1; L <= maxLevel; ++L) {
    for (const auto& [cx, cy] : grid.tilesAt(L + 2)) {
      // Store tile (5, 6) of level 3 belongs to tile x = 2, y = 1 of level 1. The set absorbs the
      // up to eight store tiles that share one output tile.
      levels[static_cast<size_t>(L)].insert({cy / 4, cx / 2});
    }
  }

  std::atomic<bool> writesOk{true};
  std::atomic<bool> tilesOk{true};
  OrderedTiles tiles(threads, progress);
  for (int32_t L = 0; L <= maxLevel; ++L) {
    const auto& next = L < maxLevel ? levels[static_cast<size_t>(L) + 1] : std::set<std::pair<int64_t, int64_t>>{};
    const double side = 1.0 / static_cast<double>(int64_t{1} << L);  // in halves of the world's width
    for (const auto& [y, x] : levels[static_cast<size_t>(L)]) {
      auto tile = std::make_shared<TerrainTile>();
      tile->level = L;
      tile->x = x;
      tile->y = y;
      // Children by position: 1 south-west, 2 south-east, 4 north-west,
      // 8 north-east.
      const std::pair<int64_t, int64_t> kids[4] = {{2 * y + 1, 2 * x}, {2 * y + 1, 2 * x + 1}, {2 * y, 2 * x},
                                                   {2 * y, 2 * x + 1}};
      for (int i = 0; i < 4; ++i) {
        if (next.count(kids[i]) != 0) {
          tile->children = static_cast<uint8_t>(tile->children | (1 << i));
        }
      }
      // Its span in our unit square: x from (x side) / 2, y from y side.
      const int32_t z = std::min(L + 2, deepest);
      int64_t c0, c1, r0, r1;
      // For L = 1, x = 2, y = 1 and z = 3 the spans are 0.5 to 0.75 and 0.5 to 1, which give
      // columns 3 to 6 and rows 3 to 7: 20 sources.
      span(static_cast<double>(x) * side / 2, static_cast<double>(x + 1) * side / 2, z, &c0, &c1);
      span(static_cast<double>(y) * side, static_cast<double>(y + 1) * side, z, &r0, &r1);
      tile->patchLevel = z;
      tile->firstColumn = c0;
      tile->firstRow = r0;
      tile->columns = c1 - c0 + 1;
      tile->rows = r1 - r0 + 1;
      // Reading stays in this loop, outside the callbacks, because the grid is for one thread.
      // Nulls are pushed too: a skipped one would shift the later sources out of place.
      for (int64_t r = r0; r <= r1; ++r) {
        for (int64_t c = c0; c <= c1; ++c) {
          tile->sources.push_back(grid.read(z, c, r));
        }
      }
      tiles.add([tile](JpegCodec&) { makeTile(*tile); },
                [tile, &files, &writesOk, &tilesOk, &storeName] {
                  // Level L has 2^L rows, so at level 2 row 0 from the north becomes row 3.
                  const int64_t tmsRow = (int64_t{1} << tile->level) - 1 - tile->y;
                  const std::string name = std::to_string(tile->level) + "/" + std::to_string(tile->x) + "/" +
                                           std::to_string(tmsRow) + ".terrain";
                  // A tile with bad sources is still written from what remains; the failure shows
                  // in storeOk.
                  if (!tile->problem.empty()) {
                    reportError("cannot export tile", storeName, name + ": " + tile->problem);
                    tilesOk = false;
                  }
                  if (!files.write(name, tile->bytes.data(), tile->bytes.size())) {
                    writesOk = false;
                  }
                  tile->sources.clear();
                });
    }
  }
  tiles.finish();

  // layer.json: per level, runs of tiles along each row, in TMS rows.
  std::string available;
  for (int32_t L = 0; L <= maxLevel; ++L) {
    std::string ranges;
    const auto& tiles = levels[static_cast<size_t>(L)];
    for (auto it = tiles.begin(); it != tiles.end();) {
      const int64_t y = it->first;
      const int64_t start = it->second;
      int64_t end = start;
      // The set is sorted by row, then column, so columns 0, 1 and 3 of a row give the runs 0 to 1
      // and 3 to 3. The loop stops at the next run's first tile, hence no step in the outer loop.
      for (++it; it != tiles.end() && it->first == y && it->second == end + 1; ++it) {
        ++end;
      }
      const int64_t tms = (int64_t{1} << L) - 1 - y;
      ranges += std::string(ranges.empty() ? "" : ",") + "{\"startX\":" + std::to_string(start) +
                ",\"startY\":" + std::to_string(tms) + ",\"endX\":" + std::to_string(end) +
                ",\"endY\":" + std::to_string(tms) + "}";
    }
    available += std::string(L == 0 ? "" : ",\n    ") + "[" + ranges + "]";
  }
  const std::string layer = "{\n"
                            "  \"tilejson\": \"2.1.0\",\n"
                            "  \"format\": \"heightmap-1.0\",\n"
                            "  \"version\": \"1.0.0\",\n"
                            "  \"scheme\": \"tms\",\n"
                            "  \"projection\": \"EPSG:4326\",\n"
                            "  \"bounds\": [-180, -90, 180, 90],\n"
                            "  \"minzoom\": 0,\n"
                            "  \"maxzoom\": " + std::to_string(maxLevel) + ",\n"
                            "  \"tiles\": [\"{z}/{x}/{y}.terrain\"],\n"
                            "  \"available\": [\n    " + available + "\n  ]\n"
                            "}\n";
  if (!files.write("layer.json", layer.data(), layer.size())) {
    writesOk = false;
  }
  // ok() is asked only here, since the reads above can still turn it false.
  result.storeOk = grid.ok() && tilesOk;
  result.outputOk = writesOk;
  return result;
}

}  // namespace maptree

// Fuzzes the tile store and the map layer over a store directory built from
// the input: the index, then blocks 0, 1, 2 ... (see splitParts). The
// store is opened as the publisher opens its texture and height-field maps
// and walked from node 0 the way the publisher walks it (exportTile, the
// children in leftUp, rightUp, leftDown, rightDown order, JPG tiles decoded
// and encoded again at quality 80); then a small band is inserted into it
// as the ingest program would. A damaged store may stop on the store's two
// invariants by design; every other check counts as a fault.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/report.h"
#include "codecs/jpgutils.h"
#include "format/limits.h"
#include "fuzz/fuzzSupport.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"

namespace {

using maptree::MapServer;
using maptree::TileCompression;

void walk(MapServer& map, int32_t number, std::set<int32_t>& visited) {
  // The store may link a node to itself or to an ancestor; each node is
  // exported once, as a published directory has one document per node.
  if (!visited.insert(number).second || visited.size() > 64) return;
  maptree::TileInfo info;
  maptree::TileLinks links;
  map.exportTile(info, links, number);
  if (!info.loaded) return;
  if (info.typeName == "JPG") {
    const int64_t pixels = int64_t{info.width} * info.height;
    if (info.width > 0 && info.height > 0 && pixels <= maptree::kMaxTilePixels) {
      std::vector<uint8_t> rgb(static_cast<size_t>(pixels * 3), 0);
      maptree::readJPG(info.payload.data(), info.payloadSize, rgb.data(), static_cast<int32_t>(rgb.size()));
      std::vector<uint8_t> out;
      int32_t length = 0;
      maptree::writeJPG(rgb.data(), info.width, info.height, 24, out, length, 80, maptree::discardLogger());
    }
  }
  for (int32_t child : {links.leftUp, links.rightUp, links.leftDown, links.rightDown}) {
    if (child > 0) walk(map, child, visited);
  }
}

void publishWalk(const std::string& dir, int32_t depth, int32_t tileSize) {
  maptree::AveragingCombiner combiner(depth / 8);
  MapServer map(&combiner, depth, tileSize, tileSize, dir, TileCompression::Raw);
  std::set<int32_t> visited;
  walk(map, 0, visited);
}

void ingestBand(const std::string& dir, const std::vector<uint8_t>& index) {
  // A 16 x 16 band somewhere on the unit square, two levels down on a map of
  // 16 x 16 tiles (the ingest program's tiles are 256 x 256; small ones take
  // the same paths through the map at a fraction of the cost). Where it lies
  // depends on the index bytes, so the fuzzer can steer it.
  const uint8_t a = index.size() > 0 ? index[0] : 0;
  const uint8_t b = index.size() > 1 ? index[1] : 0;
  const maptree::WorldRect rect{(a % 16) / 16.0, (b % 16) / 16.0, 1.0 / 4, 1.0 / 4};
  std::vector<uint8_t> pixels(16 * 16 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  maptree::AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 16, 16, dir, TileCompression::Jpg);
  maptree::insertImage(map, maptree::ImageBand{rect, maptree::PixelSize{16, 16}, pixels.data(), 24});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp(maptree::fuzz::storeWalkChecks());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> parts;
  if (!maptree::fuzz::startStoreRun(data, size, &parts)) return 0;
  const std::string& dir = maptree::fuzz::scratchDir();
  maptree::fuzz::writeStore(dir, parts);
  try {
    publishWalk(dir, 24, 256);
    publishWalk(dir, 16, 32);
    ingestBand(dir, parts[0]);
    publishWalk(dir, 24, 256);
  } catch (const maptree::fuzz::CheckStop& stop) {
    maptree::fuzz::countCheck(stop);
  }
  return 0;
}

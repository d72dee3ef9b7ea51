/*
 * Opens a map over a tile store and keeps its root tile, whose presence is the one sign that the
 * map is usable. The constructors that take a path end in the one that takes a storage, which
 * checks the settings and then hands the storage to open(). There the root node is loaded, wrapped
 * in a tile and synced to disk. A failure at one of these steps leaves root null, so isOpen() and
 * flush() answer false afterwards.
 */
#include "map/mapServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/report.h"
#include "map/openMap.h"

namespace maptree {
namespace {

// Why the settings cannot make a map, or empty when they can.
std::string settingsProblem(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
                            TileCompression compression) {
  if (combiner == nullptr) {
    return "no pixel combiner";
  }
  // Integer division rounds down to whole bytes: 39 / 8 = 4 passes, 40 / 8 = 5 and 7 / 8 = 0 do
  // not.
  if (depth / 8 < 1 || depth / 8 > 4) {
    return "depth " + std::to_string(depth) + " outside 8..39 bits";
  }
  // The signs are tested first, since two negative sides would give a positive product. The
  // product is taken in 64 bits because 65536 x 65536 does not fit in 32.
  if (tileWidth <= 0 || tileHeight <= 0 || int64_t{tileWidth} * tileHeight > kMaxTilePixels) {
    return "tile size " + std::to_string(tileWidth) + "x" + std::to_string(tileHeight) + " outside the tile limit";
  }
  if (compression == TileCompression::Jpg && depth / 8 != 3) {
    return "JPG tiles need 24-bit pixels";
  }
  return std::string();
}

}  // namespace

MapServer::MapServer(const PixelCombiner* pixelCombiner, int32_t bitsPerPixel, int32_t width, int32_t height,
                     std::unique_ptr<NTreeFileStorage> treeStorage, const std::string& name,
                     TileCompression tileCompression, const WorldRect& rootRect, Logger* log)
    : compression(tileCompression),
      tileWidth(width),
      tileHeight(height),
      depth(bitsPerPixel),
      combiner(pixelCombiner),
      scratch(std::make_shared<TileScratch>()) {
  // The scratch is shared with the root tile, so the log has to be set before open() builds that
  // tile.
  if (log != nullptr) {
    scratch->log = log;
  }
  const std::string problem = settingsProblem(combiner, depth, tileWidth, tileHeight, compression);
  if (!problem.empty()) {
    reportError("cannot open map", name, problem);
    return;
  }
  open(std::move(treeStorage), rootRect);
}

MapServer::MapServer(const PixelCombiner* pixelCombiner, int32_t bitsPerPixel, int32_t width, int32_t height,
                     Env& env, const std::string& path, TileCompression tileCompression,
                     BlockDir::Options options, const WorldRect& rootRect)
    // Settings no map can have open nothing: the storage is made only for
    // usable ones, and the constructor above reports the others.
    : MapServer(pixelCombiner, bitsPerPixel, width, height,
                settingsProblem(pixelCombiner, bitsPerPixel, width, height, tileCompression).empty()
                    ? openTreeStorage(env, path, options)
                    : nullptr,
                path, tileCompression, rootRect, options.log) {}

MapServer::MapServer(const PixelCombiner* pixelCombiner, int32_t bitsPerPixel, int32_t width, int32_t height,
                     const std::string& path, TileCompression tileCompression)
    : MapServer(pixelCombiner, bitsPerPixel, width, height, posixEnv(), path, tileCompression) {}

void MapServer::open(std::unique_ptr<NTreeFileStorage> treeStorage, const WorldRect& rootRect) {
  storage = std::move(treeStorage);
  // An unusable storage stays held until the destructor, but without a root nothing here calls it
  // again.
  if (!storage || !storage->isUsable()) {
    return;  // the store has reported why ("Cannot open index file.")
  }
  std::unique_ptr<TreeNode> rootNode = storage->getRoot();
  if (!rootNode) {
    const std::string problem = storage->blockProblem(0);
    // The reason is matched by its exact text, so a change of wording in the store would turn this
    // report into "damaged".
    reportError("cannot load tile", "block 0",
                problem.empty() || problem == "missing or free block" ? "the root block is missing or free"
                                                                      : "the root block is damaged: " + problem);
    return;
  }
  root = std::make_unique<MapTile>(rootRect, std::move(rootNode), depth, 2.0, 2.0, compression,
                                   0, scratch);
  // A store started here is on disk before the first band.
  if (!root->initialHeaderStored() || !storage->sync()) {
    root.reset();  // the store has reported why
  }
}

MapServer::~MapServer() {
  // The tile holds a node obtained from the storage, so it goes first. Member order in the class
  // gives the same sequence.
  root.reset();
  storage.reset();
}

bool MapServer::isOpen() const { return root != nullptr; }

// The root is tested first because storage may be null without one.
bool MapServer::flush() { return root != nullptr && storage->sync(); }

bool MapServer::overlaps(const WorldRect& a, const WorldRect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.w, b.x + b.w);
  const double bottom = std::min(a.y + a.h, b.y + b.h);
  // For x spans 0..0.5 and 0.5..1, left and right are both 0.5, so the strict comparison says no.
  return right > left && bottom > top;
}

}  // namespace maptree

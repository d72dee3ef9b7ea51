#include "map/mapServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/report.h"
#include "format/childGeometry.h"
#include "map/insertionBounds.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

// Why the settings cannot make a map, or empty when they can.
std::string settingsProblem(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
                            TileCompression compression) {
  if (combiner == nullptr) {
    return "no pixel combiner";
  }
  if (depth / 8 < 1 || depth / 8 > 4) {
    return "depth " + std::to_string(depth) + " outside 8..39 bits";
  }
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
                     const std::string& path, TileCompression tileCompression)
    : MapServer(pixelCombiner, bitsPerPixel, width, height, posixEnv(), path, tileCompression) {}

MapServer::MapServer(const PixelCombiner* pixelCombiner, int32_t bitsPerPixel, int32_t width, int32_t height,
                     Env& env, const std::string& path, TileCompression tileCompression,
                     BlockDir::Options options, const WorldRect& rootRect)
    // Settings no map can have open nothing: the storage is made only for
    // usable ones, and the constructor below reports the others.
    : MapServer(pixelCombiner, bitsPerPixel, width, height,
                settingsProblem(pixelCombiner, bitsPerPixel, width, height, tileCompression).empty()
                    ? std::make_unique<NTreeFileStorageFiles>(env, path, kChildCount, options)
                    : nullptr,
                path, tileCompression, rootRect) {
  if (options.log != nullptr) {
    scratch->log = options.log;
  }
}

MapServer::MapServer(const PixelCombiner* pixelCombiner, int32_t bitsPerPixel, int32_t width, int32_t height,
                     std::unique_ptr<NTreeFileStorage> treeStorage, const std::string& name,
                     TileCompression tileCompression, const WorldRect& rootRect)
    : compression(tileCompression),
      tileWidth(width),
      tileHeight(height),
      depth(bitsPerPixel),
      combiner(pixelCombiner),
      scratch(std::make_shared<TileScratch>()) {
  const std::string problem = settingsProblem(combiner, depth, tileWidth, tileHeight, compression);
  if (!problem.empty()) {
    reportError("cannot open map", name, problem);
    return;
  }
  open(std::move(treeStorage), rootRect);
}

void MapServer::open(std::unique_ptr<NTreeFileStorage> treeStorage, const WorldRect& rootRect) {
  storage = std::move(treeStorage);
  if (!storage || !storage->isUsable()) {
    return;  // the store has reported why ("Cannot open index file.")
  }
  std::unique_ptr<TreeNode> rootNode = storage->getRoot();
  if (!rootNode) {
    const std::string problem = storage->blockProblem(0);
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
  root.reset();
  storage.reset();
}

bool MapServer::isOpen() const { return root != nullptr; }

bool MapServer::flush() { return root != nullptr && storage->sync(); }

bool MapServer::overlaps(const WorldRect& a, const WorldRect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.w, b.x + b.w);
  const double bottom = std::min(a.y + a.h, b.y + b.h);
  return right > left && bottom > top;
}

bool MapServer::insert(const WorldRect& rect, const PixelSize& mapSize, const uint8_t* pixels,
                       int32_t mapArrayDepth) {
  return insert(ImageBand{rect, mapSize, pixels, mapArrayDepth});
}

bool MapServer::insert(const ImageBand& source) {
  if (!root) {
    return false;
  }
  ImageBand band = source;
  if (band.mapArrayDepth == 0) {
    band.mapArrayDepth = depth;
  }
  const std::string problem = bandProblem(band, depth, tileWidth, tileHeight);
  if (problem.empty() && (band.mapSize.w == 0 || band.mapSize.h == 0)) {
    return true;  // no pixels, nothing to insert
  }
  if (!problem.empty()) {
    reportError("cannot insert band", "", problem);
    return false;
  }
  const bool inserted = insertInto(*root, band, 0);
  // Every change is in the store when insert returns: the store's pending
  // group is committed here, once per band.
  return storage->sync() && inserted;
}

void MapServer::reportMissingChild(const Status& why) const { reportStatus(why.withContext("cannot load tile")); }

bool MapServer::insertInto(MapTile& tile, const ImageBand& band, size_t level) {
  const WorldRect r = tile.getRect();
  // World size of one pixel of a full-size tile at this level, and source
  // pixels per world unit.
  const double tpx = r.w / tileWidth;
  const double tpy = r.h / tileHeight;
  const double spx = band.mapSize.w / band.rect.w;
  const double spy = band.mapSize.h / band.rect.h;

  // Fine enough when along each axis the source is at most one pixel per
  // world unit denser than a full-size tile here.
  if (spx - 1.0 <= 1.0 / tpx && spy - 1.0 <= 1.0 / tpy) {
    // Source pixels across the tile (integer parts; kept in doubles, which
    // the test above bounds by the tile size + 1).
    const double needW = std::floor(spx * r.w);
    const double needH = std::floor(spy * r.h);
    const PixelSize size = tile.getPixelSize();
    bool ok = true;
    // A size past the tile limit (a damaged header) is remade at full size
    // too; the resize reports it.
    if (!isValidTileSize(size) || size.w < needW || size.h < needH) {
      ok = tile.resize(tileWidth, tileHeight, 2.0, 2.0);
    }
    log().write(".");
    ok = tile.blit(band) && ok;
    // Tiles deeper than the band's level, made by finer images before it,
    // take it too: each point shows the newest image over it at every level.
    std::unordered_set<int32_t> reached{tile.getNumber()};
    return reachDeeper(tile, band, reached) && ok;
  }

  // Too coarse: bring a tile of reduced resolution to full size, visit the
  // children the band overlaps, then recompute this tile from its children.
  bool ok = true;
  const TileScale scale = tile.getScale();
  if (scale.x < 2.0 || scale.y < 2.0) {
    ok = tile.resize(tileWidth, tileHeight, 2.0, 2.0);
  }
  // Source pixels per full-size pixel here, at most 2.0: a new child gets as
  // many pixels as the source has across it, at most a full tile.
  const double fx = std::min(spx * tpx, 2.0);
  const double fy = std::min(spy * tpy, 2.0);
  if (levelBuffers.size() <= level) {
    levelBuffers.resize(level + 1);
  }
  std::vector<uint8_t>& parentPixels = levelBuffers[level];
  bool parentDecoded = false;
  unsigned reported = 0;
  for (int i = 0; i < kChildCount; ++i) {
    if (!overlaps(tile.getChildRect(i), band.rect)) {
      continue;
    }
    std::unique_ptr<MapTile> child;
    if (tile.hasChild(i)) {
      Status why;
      child = tile.childTile(i, &why);
      if (!child) {
        reportMissingChild(why);
        reported |= 1u << i;
        ok = false;
        continue;
      }
    } else {
      child = tile.getOrCreateChildTile(i, fx, fy);
      if (!child) {
        reportError("cannot create tile", "block " + std::to_string(tile.getNumber()),
                    "child " + std::to_string(i) + " could not be written");
        ok = false;
        continue;
      }
    }
    ok = child->initialHeaderStored() && ok;
    if (!isValidTileSize(child->getPixelSize())) {
      reportError("cannot decode tile", "block " + std::to_string(child->getNumber()),
                  "pixel size outside the tile limit; made again from its parent");
      ok = false;
    }
    if (!child->hasPixels()) {
      // A new child, or one whose creation a stopped run left unfinished
      // (linked, but without pixels): its full image, an enlarged copy of
      // its quadrant of this tile, is made in memory and stored once.
      if (!parentDecoded) {
        ok = tile.decodePixels(parentPixels) && ok;
        parentDecoded = true;
      }
      ok = child->createFromParent(i, parentPixels, static_cast<int32_t>(tileWidth * fx * 0.5),
                                   static_cast<int32_t>(tileHeight * fy * 0.5), fx, fy) &&
           ok;
    }
    ok = insertInto(*child, band, level + 1) && ok;
  }
  return rebuildFromChildren(tile, parentDecoded ? &parentPixels : nullptr, reported) && ok;
}

bool MapServer::reachDeeper(MapTile& tile, const ImageBand& band, std::unordered_set<int32_t>& reached) {
  bool ok = true;
  for (int i = 0; i < kChildCount; ++i) {
    if (!tile.hasChild(i) || !overlaps(tile.getChildRect(i), band.rect) ||
        !reached.insert(tile.getChildNumber(i)).second) {
      continue;
    }
    Status why;
    std::unique_ptr<MapTile> child = tile.childTile(i, &why);
    if (!child) {
      reportMissingChild(why);
      ok = false;
      continue;
    }
    ok = child->initialHeaderStored() && ok;
    if (!child->hasPixels()) {
      continue;
    }
    log().write(".");
    ok = child->blit(band) && ok;
    ok = reachDeeper(*child, band, reached) && ok;
  }
  return ok;
}

bool MapServer::rebuildFromChildren(MapTile& tile, std::vector<uint8_t>* decodedSelf, unsigned reported) {
  bool ok = true;
  std::array<std::unique_ptr<MapTile>, kChildCount> children;
  std::array<const MapTile*, kChildCount> present{};
  for (int i = 0; i < kChildCount; ++i) {
    if (!tile.hasChild(i)) {
      continue;
    }
    Status why;
    children[static_cast<size_t>(i)] = tile.childTile(i, &why);
    if (!children[static_cast<size_t>(i)]) {
      if ((reported & (1u << i)) == 0) {
        reportMissingChild(why);
      }
      ok = false;
    } else {
      ok = children[static_cast<size_t>(i)]->initialHeaderStored() && ok;
    }
    present[static_cast<size_t>(i)] = children[static_cast<size_t>(i)].get();
  }
  return tile.rebuild(*combiner, PixelSize{tileWidth, tileHeight}, present, decodedSelf) && ok;
}

}  // namespace maptree

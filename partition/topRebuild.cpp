#include "partition/topRebuild.h"

#include <array>
#include <memory>
#include <vector>

#include "base/durableDirectory.h"
#include "base/env.h"
#include "base/report.h"
#include "format/tileNodeHeader.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "map/openMap.h"
#include "partition/partitionedStore.h"

namespace maptree {
namespace {

// The root tile of a partition, header and data part, as stored.
bool readRootPayload(Env& env, const std::string& path, const MapKind& kind, const PixelCombiner& combiner,
                     std::vector<uint8_t>* payload, Logger& log) {
  const std::unique_ptr<MapServer> part =
      openMap(kind, combiner, env, path, BlockDir::Options{false, true, false, nullptr, &log});
  if (!part->isOpen()) {
    return false;  // the store has said why
  }
  const MapTile& root = *part->getRoot();
  payload->assign(static_cast<size_t>(TileNodeHeader::kSize + root.encodedSize()), 0);
  if (!encodeTileNodeHeader(root.getHeader(), payload->data(), TileNodeHeader::kSize)) {
    return false;
  }
  root.copyEncoded(payload->data() + TileNodeHeader::kSize);
  return true;
}

// Recomputes every tile above `level` below tile, children first.
bool rebuildAbove(MapTile& tile, int depth, int level, const MapKind& kind, const PixelCombiner& combiner) {
  if (depth == level) {
    return true;
  }
  bool ok = true;
  std::array<std::unique_ptr<MapTile>, 4> children;
  std::array<const MapTile*, 4> present{};
  for (int i = 0; i < 4; ++i) {
    if (!tile.hasChild(i)) {
      continue;
    }
    children[static_cast<size_t>(i)] = tile.childTile(i);
    if (!children[static_cast<size_t>(i)]) {
      reportError("cannot load tile", "block " + std::to_string(tile.getChildNumber(i)), "missing or free block");
      ok = false;
      continue;
    }
    ok = rebuildAbove(*children[static_cast<size_t>(i)], depth + 1, level, kind, combiner) && ok;
    present[static_cast<size_t>(i)] = children[static_cast<size_t>(i)].get();
  }
  return tile.rebuild(combiner, kind.tileSize(), present, nullptr) && ok;
}

}  // namespace

bool rebuildTopStore(Env& env, const std::string& directory, int level, const MapKind& kind,
                     const PixelCombiner& combiner, bool durable, Logger& log) {
  const std::string top = topStorePath(directory);
  const std::unique_ptr<FileLock> lock = lockBuild(env, top, LockMode::kExclusive);
  if (!lock) {
    return false;
  }
  const std::string build = freshBuildPath(env, top);
  if (!createDurableDirectory(env, build, ExistingDirectory::kRefuse, durable)) {
    return false;
  }
  bool ok = true;
  {
    // Written without syncs, and synced whole before the swap: the top's
    // tiles are rewritten as each partition is linked in (at level 5, 358
    // writes of 74 files), and a sync at each write made the rebuild wait
    // on the disk for about half a second, after every ingest had ended.
    const std::unique_ptr<MapServer> map =
        openMap(kind, combiner, env, build + "/", BlockDir::Options{true, false, false, nullptr, &log});
    if (!map->isOpen()) {
      removeTree(env, build);
      return false;
    }
    for (const PartitionId& id : listPartitions(env, directory, level)) {
      std::vector<uint8_t> payload;
      // Shared, so that a build of the partition does not exchange the
      // tree away while its root is read.
      const std::unique_ptr<FileLock> partLock = lockBuild(env, partitionStorePath(directory, id), LockMode::kShared);
      if (!partLock || !readRootPayload(env, partitionStorePath(directory, id), kind, combiner, &payload, log)) {
        reportError("cannot read partition", partitionStorePath(directory, id), "its root tile cannot be read");
        ok = false;
        continue;
      }
      // Down the node's path, creating what is missing; the tiles above get
      // their pixels from the rebuild below.
      std::vector<std::unique_ptr<MapTile>> path;
      MapTile* tile = map->getRoot();
      for (const int slot : partitionPath(id)) {
        path.push_back(tile->getOrCreateChildTile(slot, 2.0, 2.0));
        if (!path.back()) {
          ok = false;
          break;
        }
        tile = path.back().get();
      }
      ok = path.size() == static_cast<size_t>(level) && tile->storePayload(payload) && ok;
    }
    ok = ok && rebuildAbove(*map->getRoot(), 0, level, kind, combiner) && map->flush();
  }
  if (!ok || (durable && !syncBuildDirectory(env, build))) {
    removeTree(env, build);
    return false;
  }
  return replaceDirectory(env, build, top, durable);
}

}  // namespace maptree

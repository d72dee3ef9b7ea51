#include "tilepublish/partitionPublisher.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "base/durableDirectory.h"
#include "base/report.h"
#include "base/taskPool.h"

namespace maptree {

std::string partitionDocumentAddress(const PartitionId& id) {
  return "p/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/0.mxml";
}

std::string mapDirectory(PublishedMap which) {
  return which == PublishedMap::kHeightfield ? "heightfield/" : "texture/";
}

MapServer& publishedMap(MapPublisher& publisher, PublishedMap which) {
  return which == PublishedMap::kHeightfield ? publisher.getHeightfieldMap() : publisher.getTextureMap();
}

std::string partitionDocumentPrefix(const PartitionId& id, PublishedMap which) {
  return mapDirectory(which) + "p/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/";
}

bool writePartitionedTop(MapPublisher& publisher, int level, PublishedMap which) {
  MapServer& map = publishedMap(publisher, which);
  // The level-K nodes of the top store and the partitions they stand for:
  // a walk down to level K, keeping each node's column and row.
  struct Node {
    int32_t number;
    int depth;
    int32_t x, y;
  };
  std::map<int32_t, std::string> external;
  std::vector<Node> pending{{0, 0, 0, 0}};
  bool ok = true;
  while (!pending.empty()) {
    const Node node = pending.back();
    pending.pop_back();
    if (node.depth == level) {
      external[node.number] = partitionDocumentAddress(PartitionId{level, node.x, node.y});
      continue;
    }
    TileInfo info;
    TileLinks links;
    ok = map.exportTile(info, links, node.number) && ok;
    if (!info.loaded) {
      continue;  // the walk that writes the documents reports it
    }
    // Slot order: rightUp (x + 1), rightDown (x + 1, y + 1), leftUp, leftDown (y + 1).
    const struct {
      int32_t child;
      int dx, dy;
    } children[4] = {{links.rightUp, 1, 0}, {links.rightDown, 1, 1}, {links.leftUp, 0, 0}, {links.leftDown, 0, 1}};
    for (const auto& c : children) {
      if (c.child > 0) {
        pending.push_back({c.child, node.depth + 1, node.x * 2 + c.dx, node.y * 2 + c.dy});
      }
    }
  }
  return publisher.writeTile(mapDirectory(which), map, 0, &external) && ok;
}

namespace {

// Makes the files directly in dir and dir's own entries durable. The files
// were written and closed by the publisher; each is opened again and
// synced, in groups whose syncs run side by side (as the store commits its
// groups: the file system then commits them together, about as fast as
// one), so that a partition of many thousand documents does not wait for
// each in turn. Reported on failure.
bool syncDocuments(Env& env, const std::string& dir) {
  std::vector<std::string> names;
  if (!env.listDirectory(dir, &names)) {
    reportSystemError("Cannot read directory", dir);
    return false;
  }
  std::sort(names.begin(), names.end());
  // One group bounds the files held open; the workers are waits on the
  // disk, not work, so there are more of them than cores.
  constexpr size_t kGroupFiles = 256;
  constexpr size_t kSyncWorkers = 32;
  // Started once for all the groups.
  TaskPool syncers(
      static_cast<int>(std::min({kSyncWorkers, kGroupFiles, std::max<size_t>(names.size(), 1)}) - 1));
  bool ok = true;
  for (size_t start = 0; start < names.size(); start += kGroupFiles) {
    const size_t end = std::min(names.size(), start + kGroupFiles);
    std::vector<std::unique_ptr<EnvFile>> files;
    std::vector<std::string> paths;
    for (size_t i = start; i < end; ++i) {
      paths.push_back(dir + "/" + names[i]);
      files.push_back(env.openFile(paths.back(), OpenMode::kRead, 0, PathKind::kStoreFile));
      if (!files.back()) {
        reportSystemError("output write error", paths.back());
        ok = false;
      }
    }
    std::vector<char> synced(files.size(), 1);
    std::vector<int> errors(files.size(), 0);
    forEachIndex(syncers, files.size(), [&](size_t i) {
      if (files[i]) {
        synced[i] = files[i]->sync();
        errors[i] = errno;
      }
    });
    for (size_t i = 0; i < files.size(); ++i) {
      if (!synced[i]) {
        errno = errors[i];
        reportSystemError("output write error", paths[i]);
        ok = false;
      }
    }
  }
  if (ok && !env.syncDirectory(dir)) {
    reportSystemError("Cannot sync directory", dir);
    ok = false;
  }
  return ok;
}

}  // namespace

bool writePartitionDocuments(MapPublisher& publisher, const std::string& destinationPath, const PartitionId& id,
                             PublishedMap which) {
  Env& env = publisher.getEnv();
  std::string layer = destinationPath + mapDirectory(which);
  layer.pop_back();  // the "/"
  const std::string column = layer + "/p/" + std::to_string(id.x);
  for (const std::string& dir : {layer + "/p", column}) {
    if (!createDurableDirectory(env, dir, ExistingDirectory::kAccept, true)) {
      return false;
    }
  }
  const std::string target = destinationPath + partitionDocumentPrefix(id, which);
  // Two publishes of one partition take turns: each would otherwise remove
  // the other's build directory as a leftover.
  const std::unique_ptr<FileLock> lock = lockBuild(env, target, LockMode::kExclusive);
  if (!lock) {
    return false;
  }
  const std::string build = freshBuildPath(env, target);
  if (!createDurableDirectory(env, build, ExistingDirectory::kRefuse, true)) {
    return false;
  }
  // The prefix is relative to the destination path.
  const std::string prefix = build.substr(destinationPath.size()) + "/";
  // The documents are written without syncs (as every published file is);
  // what is swapped in must be on disk before the swap, or a cut could
  // leave the new directory in place with empty documents.
  if (!publisher.writeTile(prefix, publishedMap(publisher, which), 0) || !syncDocuments(env, build)) {
    removeTree(env, build);
    return false;
  }
  return replaceDirectory(env, build, target, true);
}

}  // namespace maptree

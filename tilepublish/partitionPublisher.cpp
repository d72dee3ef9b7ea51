#include "tilepublish/partitionPublisher.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "base/report.h"

namespace maptree {

std::string partitionDocumentAddress(const PartitionId& id) {
  return "p/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/0.mxml";
}

std::string partitionDocumentPrefix(const PartitionId& id) {
  return "texture/p/" + std::to_string(id.x) + "/" + std::to_string(id.y) + "/";
}

bool writePartitionedTop(MapPublisher& publisher, int level) {
  MapServer& map = publisher.getTextureMap();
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
  return publisher.writeTile("texture/", map, 0, &external) && ok;
}

bool writePartitionDocuments(MapPublisher& publisher, const std::string& destinationPath, const PartitionId& id) {
  const std::string texture = destinationPath + "texture";
  const std::string column = texture + "/p/" + std::to_string(id.x);
  for (const std::string& dir : {texture + "/p", column}) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      reportSystemError("Cannot create directory", dir);
      return false;
    }
  }
  const std::string target = destinationPath + partitionDocumentPrefix(id);
  const std::string build = freshBuildPath(target);
  if (::mkdir(build.c_str(), 0777) != 0) {
    reportSystemError("Cannot create directory", build);
    return false;
  }
  // The prefix is relative to the destination path.
  const std::string prefix = build.substr(destinationPath.size()) + "/";
  if (!publisher.writeTile(prefix, publisher.getTextureMap(), 0)) {
    removeTree(build);
    return false;
  }
  return replaceDirectory(build, target, true);
}

}  // namespace maptree

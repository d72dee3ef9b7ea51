/*
 * Walks a tile tree once, depth first with an explicit stack, and then answers lookups by level
 * and position from the resulting index. The constructor does the whole walk, so the bounds, the
 * deepest level and the index are fixed afterwards. The index keeps just block numbers; read()
 * loads the tile again from the map. The walk and later reads share walkOk, so ok() is final only
 * after the last read().
 */
#include "tilepublish/formats/storeGrid.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "base/report.h"

namespace maptree {
namespace {

constexpr int32_t kMaxLevel = 40;

}  // namespace

StoreGrid::StoreGrid(MapServer& server, std::string name) : map(server), storeName(std::move(name)) {
  struct Node {
    int32_t number, level;
    int64_t x, y;
  };
  std::vector<Node> pending{{0, 0, 0, 0}};
  std::unordered_set<int32_t> visited{0};
  while (!pending.empty()) {
    const Node node = pending.back();
    pending.pop_back();
    TileInfo info;
    TileLinks links;
    // The call stands left of && so that a node is still loaded after an earlier failure; the
    // other way round, one bad node would stop the later loads.
    walkOk = map.exportTile(info, links, node.number) && walkOk;
    if (!info.loaded) {
      reportError("damaged store: tile cannot be loaded", storeName + " block " + std::to_string(node.number),
                  "its area is left out");
      walkOk = false;
      continue;
    }
    if (info.width > 0 && info.height > 0) {
      blocks[{node.level, node.y, node.x}] = node.number;
      deepest = std::max(deepest, node.level);
    }
    if (info.width > 0 && info.height > 0 && links.leftUp == 0 && links.rightUp == 0 && links.leftDown == 0 &&
        links.rightDown == 0) {
      // Our level-z tile spans 360 / 2^z by 180 / 2^z degrees (exact).
      const double w = 360.0 / static_cast<double>(int64_t{1} << node.level);
      // Level 2, x 1, y 1 has w = 90 and h = 45: longitude -90 to 0, latitude 45 down to 0.
      const double h = w / 2;
      const double tw = -180.0 + static_cast<double>(node.x) * w;
      const double tn = 90.0 - static_cast<double>(node.y) * h;
      // The first leaf sets the bounds outright: a minimum against the initial 0 would stretch a
      // store that starts at 90 east back to 0.
      west = anyLeaf ? std::min(west, tw) : tw;
      east = anyLeaf ? std::max(east, tw + w) : tw + w;
      north = anyLeaf ? std::max(north, tn) : tn;
      south = anyLeaf ? std::min(south, tn - h) : tn - h;
      anyLeaf = true;
    }
    // Slot order leftUp, rightUp, leftDown, rightDown: index 2 dy + dx.
    const int32_t children[4] = {links.leftUp, links.rightUp, links.leftDown, links.rightDown};
    for (int i = 3; i >= 0; --i) {
      const int32_t child = children[i];
      if (child == 0) {
        continue;
      }
      // Marking comes last, so a child is entered only when it passes the other tests. A block is
      // then queued at most once, which ends the walk even on a cycle.
      if (child < 0 || node.level + 1 > kMaxLevel || !visited.insert(child).second) {
        reportError("damaged store: tile not exported", storeName + " block " + std::to_string(child),
                    child < 0 ? "invalid node number"
                              : node.level + 1 > kMaxLevel ? "deeper than level 40" : "linked more than once");
        walkOk = false;
        continue;
      }
      pending.push_back({child, node.level + 1, 2 * node.x + i % 2, 2 * node.y + i / 2});
    }
  }
}

bool StoreGrid::leafBounds(double* w, double* s, double* e, double* n) const {
  *w = west;
  *s = south;
  *e = east;
  *n = north;
  return anyLeaf;
}

std::vector<std::pair<int64_t, int64_t>> StoreGrid::tilesAt(int32_t level) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  // The smallest possible y and x lead to the level's first key; the pairs come out swapped, as
  // (x, y).
  const auto first = blocks.lower_bound({level, INT64_MIN, INT64_MIN});
  for (auto it = first; it != blocks.end() && std::get<0>(it->first) == level; ++it) {
    out.emplace_back(std::get<2>(it->first), std::get<1>(it->first));
  }
  return out;
}

std::shared_ptr<const TileInfo> StoreGrid::read(int32_t level, int64_t x, int64_t y) {
  const auto found = blocks.find({level, y, x});
  if (found == blocks.end()) {
    return nullptr;
  }
  auto info = std::make_shared<TileInfo>();
  TileLinks links;
  map.exportTile(*info, links, found->second);
  if (!info->loaded) {
    reportError("damaged store: tile cannot be loaded", storeName + " block " + std::to_string(found->second),
                "its area is left out");
    walkOk = false;
    return nullptr;
  }
  return info;
}

}  // namespace maptree

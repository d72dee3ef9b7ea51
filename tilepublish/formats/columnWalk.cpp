/*
 * Walks the tile tree with an explicit stack instead of recursion. Each node taken off the stack
 * has its children loaded and checked, paired north over south into at most two columns, and
 * emitted; children that have children themselves are then pushed. A tile is thus loaded while its
 * parent is handled, and the stack carries only numbers, coordinates and links, not pixels. Damage
 * is reported and clears the result, but apart from a root that cannot be loaded it does not end
 * the walk.
 */
#include "tilepublish/formats/columnWalk.h"

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/report.h"

namespace maptree {
namespace {

// Past this level a tile's pixels are far below a millimetre: a deeper node
// is damage, and its coordinates would no longer fit the arithmetic.
constexpr int32_t kMaxLevel = 40;

// A tile already loaded and accepted whose children are still to be read. The links are kept so
// that it need not be read a second time.
struct Node {
  int32_t number;
  int32_t level;
  int64_t x, y;  // the node's tile at its level, y from the north
  TileLinks links;
};

}  // namespace

bool walkColumns(MapServer& map, const std::string& storeName, const std::function<void(StoreColumn&&)>& emit) {
  bool ok = true;
  TileInfo rootInfo;
  TileLinks rootLinks;
  ok = map.exportTile(rootInfo, rootLinks, 0) && ok;
  if (!rootInfo.loaded) {
    reportError("damaged store: the root tile cannot be loaded", storeName, "nothing to export");
    return false;
  }
  std::vector<Node> pending{{0, 0, 0, 0, rootLinks}};
  std::unordered_set<int32_t> visited{0};
  while (!pending.empty()) {
    // A copy, because the entry is removed at once and the pushes at the end of the loop may move
    // the stack's storage.
    const Node node = pending.back();
    pending.pop_back();
    // Slots by position: index 2 dy + dx, the child at (2x + dx, 2y + dy).
    const std::array<int32_t, 4> numbers{node.links.leftUp, node.links.rightUp, node.links.leftDown,
                                         node.links.rightDown};
    std::array<std::shared_ptr<TileInfo>, 4> tiles;
    std::array<TileLinks, 4> links;
    std::array<bool, 4> hasChildren{};
    for (size_t i = 0; i < 4; ++i) {
      const int32_t number = numbers[i];
      if (number == 0) {
        continue;
      }
      const std::string name = storeName + " block " + std::to_string(number);
      // The insert comes last, so only numbers in range are remembered, and it marks a node when
      // it is first linked: a second link, from the same parent or another, is refused, and a
      // cycle ends there.
      if (number < 0 || node.level + 1 > kMaxLevel || !visited.insert(number).second) {
        reportError("damaged store: tile not exported", name,
                    number < 0 ? "invalid node number"
                               : node.level + 1 > kMaxLevel ? "deeper than level 40"
                                                            : "linked more than once");
        ok = false;
        continue;
      }
      auto info = std::make_shared<TileInfo>();
      // The call stands left of &&, so the tile is loaded even after an earlier fault has cleared
      // ok.
      ok = map.exportTile(*info, links[i], number) && ok;
      if (!info->loaded) {
        reportError("damaged store: tile cannot be loaded", name,
                    "linked by node " + std::to_string(node.number) + "; its area is left out");
        ok = false;
        continue;
      }
      const TileLinks& l = links[i];
      // Set before the pixel check: a child without pixels is missing from its column but is still
      // descended into when it has links.
      hasChildren[i] = l.leftUp != 0 || l.rightUp != 0 || l.leftDown != 0 || l.rightDown != 0;
      if (info->width > 0 && info->height > 0) {
        tiles[i] = std::move(info);
      }
    }
    for (int dx = 0; dx < 2; ++dx) {
      const size_t topSlot = static_cast<size_t>(dx);
      const size_t bottomSlot = static_cast<size_t>(2 + dx);
      if (!tiles[topSlot] && !tiles[bottomSlot]) {
        continue;
      }
      StoreColumn column;
      column.level = node.level;
      // A column is one child wide and two high, so only x is doubled: node (1, 0) at level 1
      // gives columns 2 and 3, both in row 0.
      column.column = 2 * node.x + dx;
      column.row = node.y;
      column.top = tiles[topSlot];
      column.bottom = tiles[bottomSlot];
      column.leafTop = column.top && !hasChildren[topSlot];
      column.leafBottom = column.bottom && !hasChildren[bottomSlot];
      emit(std::move(column));
    }
    // Pushed in reverse, so that they come off in slot order.
    for (size_t i = 4; i-- > 0;) {
      if (hasChildren[i] && links[i].pos != 0) {
        // i % 2 is dx and i / 2 is dy: slot 2, leftDown, of node (1, 0) becomes node (2, 1) one
        // level down.
        pending.push_back({links[i].pos, node.level + 1, 2 * node.x + static_cast<int64_t>(i % 2),
                           2 * node.y + static_cast<int64_t>(i / 2), links[i]});
      }
    }
  }
  return ok;
}

}  // namespace maptree

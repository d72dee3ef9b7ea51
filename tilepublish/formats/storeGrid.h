// Random access to a texture store's tiles by level and position, for the
// exports whose tiles do not follow the tree (Web Mercator): an index of
// every node's block number by (level, x, y), made by one walk, and the
// tiles read from it on demand. Store I/O only; used by one thread.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_STOREGRID_H
#define MAPTREE_TILEPUBLISH_FORMATS_STOREGRID_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "map/mapServer.h"
#include "map/tileExport.h"

namespace maptree {

class StoreGrid final {
 public:
  // Walks map from the root (map is borrowed and must outlive the grid).
  // Damage (a cycle, a node that cannot be loaded, one below level 40) is
  // reported and left out; ok() then is false.
  StoreGrid(MapServer& map, std::string storeName);
  bool ok() const { return walkOk; }
  // The deepest level that holds a node; -1 for none.
  int32_t deepestLevel() const { return deepest; }
  // The union of the areas of the leaf tiles (nodes with pixels and no
  // children: the finest data of each branch) in degrees; false for none.
  bool leafBounds(double* west, double* south, double* east, double* north) const;
  // The positions (x, y from the north) of the level's nodes with pixels,
  // sorted by y, then x.
  std::vector<std::pair<int64_t, int64_t>> tilesAt(int32_t level) const;
  // The tile at level, x, y with its payload; null when there is none with
  // pixels or it cannot be read (reported).
  std::shared_ptr<const TileInfo> read(int32_t level, int64_t x, int64_t y);

 private:
  MapServer& map;
  std::string storeName;
  bool walkOk = true;
  int32_t deepest = -1;
  bool anyLeaf = false;
  double west = 0, south = 0, east = 0, north = 0;
  // (level, y, x) -> block number.
  std::map<std::tuple<int32_t, int64_t, int64_t>, int32_t> blocks;
};

}  // namespace maptree

#endif

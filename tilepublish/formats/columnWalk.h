// The walk over a texture store that hands out, for every node, the left and
// the right column of its children: the store tiles that make one
// WorldCRS84Quad tile each (see quadHalving.h). Store I/O only.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_COLUMNWALK_H
#define MAPTREE_TILEPUBLISH_FORMATS_COLUMNWALK_H

#include <cstdint>
#include <functional>
#include <memory>

#include "map/mapServer.h"
#include "map/tileExport.h"

namespace maptree {

// Two vertically adjacent store tiles of level + 1, the children of one
// node: top (y even) above bottom. A child that is absent or has no pixels is
// null. leafTop / leafBottom: that child has no children of its own, so its
// area is where the store's finest data of this branch lies.
struct StoreColumn {
  int32_t level = 0;   // the WorldCRS84Quad level, the node's store level
  int64_t column = 0;  // WorldCRS84Quad column (0 at 180 degrees west)
  int64_t row = 0;     // WorldCRS84Quad row (0 at the north pole)
  std::shared_ptr<const TileInfo> top, bottom;
  bool leafTop = false, leafBottom = false;
};

// Walks the store's tree from the root, depth first, a node before its
// children, children in the order of their slots leftUp, rightUp, leftDown,
// rightDown, and calls emit with the node's left column, then its right
// column, for every node that has children with pixels (columns without any
// are not emitted). Every tile is read once. A node below level 40, a node
// linked twice (a cycle) and a node that cannot be loaded are reported and
// not descended into. Returns false when anything was reported.
bool walkColumns(MapServer& map, const std::string& storeName, const std::function<void(StoreColumn&&)>& emit);

}  // namespace maptree

#endif

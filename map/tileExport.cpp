#include "map/tileExport.h"

#include <utility>

#include "format/childGeometry.h"
#include "map/mapServer.h"
#include "map/mapTile.h"

namespace maptree {

bool MapServer::exportTile(TileInfo& info, TileLinks& links, int32_t number) {
  std::unique_ptr<TreeNode> node = storage && root ? storage->getNode(number) : nullptr;
  if (!node) {
    info.payloadSize = 0;
    info.payload.clear();
    info.payload.shrink_to_fit();
    info.loaded = false;
    return true;
  }
  // Read with the settings of the root; only the header and the data part
  // matter here, not the rectangle.
  MapTile tile(WorldRect{0.0, 0.0, 1.0, 1.0}, std::move(node), depth, 2.0, 2.0, compression, number, scratch);
  const PixelSize size = tile.getPixelSize();
  info.width = size.w;
  info.height = size.h;
  info.payloadSize = tile.encodedSize();
  info.loaded = true;
  info.typeName = tile.typeName();
  links.pos = number;
  links.leftUp = tile.getChildNumber(kSlotLeftUp);
  links.rightUp = tile.getChildNumber(kSlotRightUp);
  links.leftDown = tile.getChildNumber(kSlotLeftDown);
  links.rightDown = tile.getChildNumber(kSlotRightDown);
  // Last: the tile is dropped next, so its bytes are taken, not copied.
  info.payload = tile.takeEncoded();
  return tile.initialHeaderStored();
}

}  // namespace maptree

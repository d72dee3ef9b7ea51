#include "tilepublish/formats/storeTileDecode.h"

#include <cstring>
#include <new>

#include "codecs/pngutils.h"
#include "map/tilePixels.h"
#include "tilepublish/formats/quadHalving.h"

namespace maptree {

bool decodeStoreTile(JpegCodec& jpeg, const TileInfo& info, std::vector<uint8_t>& scratch,
                     std::vector<uint8_t>& rgb, std::string& problem) {
  const int64_t pixels = int64_t{info.width} * int64_t{info.height};
  if (info.width <= 0 || info.height <= 0 || pixels > kMaxTilePixels) {
    problem = "tile of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
              " pixels is outside 1 to 65536 pixels";
    return false;
  }
  const auto size = static_cast<size_t>(pixels * 3);
  try {
    scratch.resize(size);
    rgb.resize(static_cast<size_t>(kExportTileSize) * kExportTileSize * 3);
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
    return false;
  }
  const auto streamSize = static_cast<int32_t>(info.payload.size());
  const uint8_t* stream = info.payload.data();
  const auto want = static_cast<int32_t>(size);
  if (info.typeName == "JPG" || info.typeName == "PNG") {
    // The decoder's lines are dropped: tiles are decoded on the pool's
    // threads in no fixed order, and no line of the export stands for one.
    // The decoders decode at the stream's own size. Offered one byte less
    // than the tile needs, a stream of the tile's size is refused; one that
    // fits there is smaller than its header says and would land out of place.
    const bool jpg = info.typeName == "JPG";
    const auto read = [&](int32_t room) {
      return jpg ? jpeg.read(stream, streamSize, scratch.data(), room)
                 : readPNG(stream, streamSize, scratch.data(), room, discardLogger());
    };
    if (streamSize == 0 || read(want - 1) || !read(want)) {
      problem = "stored " + info.typeName + " stream does not decode at the tile header's size";
      return false;
    }
  } else if (info.typeName == "RAW") {
    if (info.payload.size() < size) {
      problem = "RAW tile is shorter than its header's size";
      return false;
    }
    std::memcpy(scratch.data(), stream, size);
  } else {
    problem = "tile compression is unknown (" + info.typeName + ")";
    return false;
  }
  expandToTile(scratch.data(), PixelSize{info.width, info.height}, rgb.data());
  return true;
}

}  // namespace maptree

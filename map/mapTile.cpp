#include "map/mapTile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/byteOrder.h"
#include "base/check.h"
#include "base/report.h"
#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"
#include "map/tileEncoder.h"

namespace maptree {
namespace {

constexpr int64_t kHeader = TileNodeHeader::kSize;

// Tiles are written as JPEG at the highest quality: every rebuild re-encodes
// its tile, so losses would pile up level after level.

// Rewrites w, h and compression of the header at the start of buffer, keeping
// the scales and the reserved bytes.
void setBufferSize(std::vector<uint8_t>& buffer, const PixelSize& size, TileCompression compression) {
  TileNodeHeader header;
  decodeTileNodeHeader(buffer.data(), static_cast<int64_t>(buffer.size()), header);
  header.w = size.w;
  header.h = size.h;
  header.compression = static_cast<int32_t>(compression);
  encodeTileNodeHeader(header, buffer.data(), static_cast<int64_t>(buffer.size()));
}

std::string sizeText(const PixelSize& size) { return std::to_string(size.w) + "x" + std::to_string(size.h); }

// Writes the initial header fields of a new tile (the scales, no pixels,
// RAW) over the header in block; its reserved bytes stay as they are.
void setInitialHeader(uint8_t* block, double scaleX, double scaleY) {
  TileNodeHeader header;
  decodeTileNodeHeader(block, kHeader, header);
  header.scaleX = scaleX;
  header.scaleY = scaleY;
  header.w = 0;
  header.h = 0;
  header.compression = static_cast<int32_t>(TileCompression::Raw);
  encodeTileNodeHeader(header, block, kHeader);
}

}  // namespace

MapTile::MapTile(const WorldRect& tileRect, std::unique_ptr<TreeNode> treeNode, int32_t bitsPerPixel,
                 double initialScaleX, double initialScaleY, TileCompression tileCompression, int32_t blockNumber,
                 std::shared_ptr<TileScratch> sharedScratch)
    : node(std::move(treeNode)),
      depth(bitsPerPixel),
      rect(tileRect),
      compression(tileCompression),
      number(blockNumber),
      scratch(sharedScratch ? std::move(sharedScratch) : std::make_shared<TileScratch>()) {
  MAPTREE_CHECK(node != nullptr, "node!=NULL");
  if (node->getDataSize() >= kHeader) {
    return;  // the tile exists
  }
  if (!node->isWritable()) {
    return;  // a reader's: nothing is written (see the header)
  }
  // A new node: its present bytes (usually none) at the start of a zero
  // block, then the initial header fields over them. The reserved bytes are
  // whatever those present bytes held there, zero for a new node.
  uint8_t block[TileNodeHeader::kSize] = {};
  node->copyData(block);
  setInitialHeader(block, initialScaleX, initialScaleY);
  headerStored = node->setData(block, TileNodeHeader::kSize);
}

MapTile::~MapTile() = default;

std::string MapTile::blockName() const { return number >= 0 ? "block " + std::to_string(number) : "tile"; }

void MapTile::report(const std::string& message, const std::string& detail) const {
  reportError(message, blockName(), detail);
}

WorldRect MapTile::getChildRect(int i) const { return childRect(rect, i); }

bool MapTile::hasChild(int i) const { return node->hasChild(i); }

int32_t MapTile::getChildNumber(int i) const { return node->getChildNumber(i); }

std::unique_ptr<MapTile> MapTile::childTile(int i, Status* why) {
  if (!node->hasChild(i)) {
    return nullptr;
  }
  std::unique_ptr<TreeNode> child = node->getChild(i, why);
  if (!child) {
    return nullptr;
  }
  return std::make_unique<MapTile>(getChildRect(i), std::move(child), depth, 2.0, 2.0, compression,
                                   node->getChildNumber(i), scratch);
}

std::unique_ptr<MapTile> MapTile::getOrCreateChildTile(int i, double scaleX, double scaleY) {
  std::unique_ptr<TreeNode> child = node->getOrCreateChild(i);
  if (!child) {
    return nullptr;
  }
  return std::make_unique<MapTile>(getChildRect(i), std::move(child), depth, scaleX, scaleY, compression,
                                   node->getChildNumber(i), scratch);
}

std::unique_ptr<MapTile> MapTile::newChildTile(int i, double scaleX, double scaleY) {
  // The header the constructor would store for a new node, here made in
  // memory, so that the handle's constructor finds it and writes nothing.
  uint8_t block[TileNodeHeader::kSize] = {};
  setInitialHeader(block, scaleX, scaleY);
  std::unique_ptr<TreeNode> child = node->linkNewChild(i, block, TileNodeHeader::kSize);
  if (!child) {
    return nullptr;
  }
  return std::make_unique<MapTile>(getChildRect(i), std::move(child), depth, scaleX, scaleY, compression,
                                   node->getChildNumber(i), scratch);
}

TileNodeHeader MapTile::getHeader() const {
  TileNodeHeader header;
  decodeTileNodeHeader(node->getData(), node->getDataSize(), header);
  return header;
}

PixelSize MapTile::getPixelSize() const {
  const TileNodeHeader header = getHeader();
  return {header.w, header.h};
}

TileScale MapTile::getScale() const {
  const TileNodeHeader header = getHeader();
  return {header.scaleX, header.scaleY};
}

PixelWorldSize MapTile::getPixelWorldSize() const {
  const PixelSize size = getPixelSize();
  MAPTREE_CHECK(size.w != 0, "getPixelSize().w!=0");
  MAPTREE_CHECK(size.h != 0, "getPixelSize().h!=0");
  return {rect.w / size.w, rect.h / size.h};
}

bool MapTile::hasPixels() const {
  const PixelSize size = getPixelSize();
  return size.w > 0 && size.h > 0 && isValidTileSize(size);
}

int32_t MapTile::encodedSize() const { return std::max<int32_t>(node->getDataSize() - TileNodeHeader::kSize, 0); }

void MapTile::copyEncoded(uint8_t* dst) const {
  const int32_t size = encodedSize();
  if (size > 0) {
    std::memcpy(dst, node->getData() + kHeader, static_cast<size_t>(size));
  }
}

const uint8_t* MapTile::encodedData() const { return encodedSize() > 0 ? node->getData() + kHeader : nullptr; }

std::vector<uint8_t> MapTile::takeEncoded() {
  if (encodedSize() == 0) {
    return std::vector<uint8_t>();
  }
  // The data part is moved down over the header: cheaper than copying it
  // into a fresh buffer, whose pages would all be new.
  std::vector<uint8_t> bytes = node->takeData();
  bytes.erase(bytes.begin(), bytes.begin() + kHeader);
  return bytes;
}

std::string MapTile::typeName() const {
  switch (getHeader().compression) {
    case static_cast<int32_t>(TileCompression::Raw):
      return "RAW";
    case static_cast<int32_t>(TileCompression::Png):
      return "PNG";
    case static_cast<int32_t>(TileCompression::Jpg):
      return "JPG";
    default:
      return "ERR";
  }
}

bool MapTile::decodePixels(std::vector<uint8_t>& buffer) const {
  const TileNodeHeader header = getHeader();
  const PixelSize size{header.w, header.h};
  const int32_t bpp = bytesPerPixel();
  const int64_t tilesize = tileBufferSize(size, bpp);
  const int64_t payloadSize = node->getDataSize();
  const int64_t headerBytes = std::min(payloadSize, kHeader);
  if (tilesize < 0) {
    // A damaged header: the size is past the tile limit (or negative), so no
    // buffer is made for it; the tile reads as its header alone.
    buffer.assign(static_cast<size_t>(kHeader), 0);
    if (headerBytes > 0) {
      std::memcpy(buffer.data(), node->getData(), static_cast<size_t>(headerBytes));
    }
    report("cannot decode tile", "pixel size " + sizeText(size) + " outside the tile limit");
    return false;
  }
  buffer.assign(static_cast<size_t>(tilesize), 0);
  if (headerBytes > 0) {
    std::memcpy(buffer.data(), node->getData(), static_cast<size_t>(headerBytes));
  }
  const int64_t pixelBytes = tilesize - kHeader;
  if (pixelBytes == 0) {
    return true;
  }
  const int64_t dataSize = std::max<int64_t>(payloadSize - kHeader, 0);
  const uint8_t* data = dataSize > 0 ? node->getData() + kHeader : nullptr;
  uint8_t* pixels = buffer.data() + kHeader;
  bool decoded = false;
  switch (header.compression) {
    case static_cast<int32_t>(TileCompression::Raw):
      if (data != nullptr) {
        std::memcpy(pixels, data, static_cast<size_t>(std::min(dataSize, pixelBytes)));
      }
      decoded = dataSize >= pixelBytes;
      break;
    case static_cast<int32_t>(TileCompression::Png):
      decoded = data != nullptr && readPNG(data, static_cast<int32_t>(dataSize), pixels,
                                           static_cast<int32_t>(pixelBytes), *scratch->log);
      break;
    case static_cast<int32_t>(TileCompression::Jpg):
      decoded = data != nullptr && scratch->jpeg.read(data, static_cast<int32_t>(dataSize), pixels,
                                                      static_cast<int32_t>(pixelBytes));
      break;
    default:
      report("cannot decode tile", "unknown compression " + std::to_string(header.compression));
      return false;
  }
  if (!decoded) {
    // A partly decoded image is not kept: the tile reads as zero pixels.
    if (header.compression != static_cast<int32_t>(TileCompression::Raw)) {
      std::fill(buffer.begin() + kHeader, buffer.end(), 0);
    }
    report("cannot decode tile", typeName() + " data of " + std::to_string(dataSize) + " bytes does not hold " +
                                     sizeText(size) + " pixels");
  }
  return decoded;
}

bool MapTile::storePixels(const std::vector<uint8_t>& buffer) {
  // The insertion's own encoding, so that a tile rebuilt here is the tile
  // the insertion would have written.
  const EncodedTile encoded = encodeTilePayload(buffer, depth, compression, scratch->jpeg, *scratch->log);
  if (encoded.jpeg) {
    JpegCodec::logWriteLines(encoded.w, encoded.h, kTileJpegQuality, encoded.streamSize, *scratch->log);
  }
  if (!encoded.ok) {
    report("cannot store tile", encoded.problem);
    return false;
  }
  return storePayload(encoded.payload);
}

bool MapTile::storePayload(const std::vector<uint8_t>& payload) {
  return node->setData(payload.data(), static_cast<int32_t>(payload.size()));
}

const uint8_t* MapTile::pixelAddress(const uint8_t* buffer, int32_t x, int32_t y, bool exact) const {
  return clampedPixel(buffer + kHeader, getPixelSize(), x, y, exact, bytesPerPixel());
}

bool MapTile::rebuild(const PixelCombiner& combiner, const PixelSize& size, const MapTile* c0, const MapTile* c1,
                      const MapTile* c2, const MapTile* c3) {
  return rebuild(combiner, size, {c0, c1, c2, c3}, nullptr);
}

bool MapTile::rebuild(const PixelCombiner& combiner, const PixelSize& size,
                      const std::array<const MapTile*, 4>& children, std::vector<uint8_t>* decodedSelf) {
  const int32_t bpp = bytesPerPixel();
  const int64_t tilesize = tileBufferSize(size, bpp);
  if (tilesize < 0 || size.w == 0 || size.h == 0) {
    report("cannot rebuild tile", "pixel size " + sizeText(size) + " outside the tile limit");
    return false;
  }
  // The children first. A child without pixels is a creation that did not
  // finish, and one that does not decode is damage: either way its quadrant
  // keeps the tile's earlier pixels, as for an absent child.
  std::array<bool, 4> usable{};
  bool ok = true;
  bool everyPixelFromChildren = size.w % 2 == 0 && size.h % 2 == 0;
  for (int k = 0; k < 4; ++k) {
    const MapTile* child = children[static_cast<size_t>(k)];
    if (child != nullptr && child->hasPixels()) {
      usable[static_cast<size_t>(k)] = child->decodePixels(scratch->children[static_cast<size_t>(k)]);
      ok = ok && usable[static_cast<size_t>(k)];
    }
    everyPixelFromChildren = everyPixelFromChildren && usable[static_cast<size_t>(k)];
  }
  std::vector<uint8_t>& parent = decodedSelf != nullptr ? *decodedSelf : scratch->tile;
  if (decodedSelf == nullptr && everyPixelFromChildren) {
    // Four quadrants of an even size cover the tile: its earlier pixels
    // would all be replaced, so only its header is taken.
    parent.assign(static_cast<size_t>(tilesize), 0);
    encodeTileNodeHeader(getHeader(), parent.data(), kHeader);
  } else if (decodedSelf == nullptr) {
    ok = decodePixels(parent) && ok;
  }
  if (parent.size() < static_cast<size_t>(kHeader)) {
    parent.resize(static_cast<size_t>(kHeader), 0);
  }
  const PixelSize earlier = bufferPixelSize(parent, bpp);
  if (earlier.w != size.w || earlier.h != size.h) {
    // The tile has no pixels yet (its quadrants without a child become
    // black), or, in a damaged store, pixels of another size, which are
    // brought to this size first so that they keep their place.
    std::vector<uint8_t>& old = scratch->source;
    old.swap(parent);
    parent.assign(static_cast<size_t>(tilesize), 0);
    std::memcpy(parent.data(), old.data(), static_cast<size_t>(kHeader));
    resamplePixels(old.data() + kHeader, earlier, rect, parent.data() + kHeader, size, bpp);
  }
  std::vector<uint8_t>& out = scratch->pixel;
  out.assign(static_cast<size_t>(std::max(bpp, 1)), 0);
  for (int k = 0; k < 4; ++k) {
    if (!usable[static_cast<size_t>(k)]) {
      continue;
    }
    const MapTile* child = children[static_cast<size_t>(k)];
    rebuildQuadrant(combiner, scratch->children[static_cast<size_t>(k)].data() + kHeader, child->getPixelSize(),
                    child->getScale(), k, parent.data() + kHeader, size, bpp, out.data());
  }
  setBufferSize(parent, size, compression);
  return storePixels(parent) && ok;
}

}  // namespace maptree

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

namespace maptree {
namespace {

constexpr int64_t kHeader = TileNodeHeader::kSize;

// Tiles are written as JPEG at the highest quality: every rebuild re-encodes
// its tile, so losses would pile up level after level.
constexpr int kJpegQuality = 100;

// The integer part of a non-negative coordinate v, as the sampling rules take
// it ("integer part of v if v > 0, else -1"): -1 when v is not positive (or
// not a number), and limit for any v >= limit, so that a huge or infinite
// value never reaches the conversion to an integer.
int64_t sampleIndex(double v, int64_t limit) {
  if (!(v > 0.0)) {
    return -1;
  }
  if (v >= static_cast<double>(limit)) {
    return limit;
  }
  return static_cast<int64_t>(v);
}

// The pixel size of a tile buffer as its header gives it, or 0 x 0 when the
// buffer is too short for the header or for the pixels it announces.
PixelSize bufferPixelSize(const std::vector<uint8_t>& buffer, int32_t bpp) {
  TileNodeHeader header;
  if (!decodeTileNodeHeader(buffer.data(), static_cast<int64_t>(buffer.size()), header)) {
    return {0, 0};
  }
  const PixelSize size{header.w, header.h};
  const int64_t needed = tileBufferSize(size, bpp);
  if (needed < 0 || static_cast<int64_t>(buffer.size()) < needed || size.w == 0 || size.h == 0) {
    return {0, 0};
  }
  return size;
}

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

}  // namespace

// ---- Pixel arithmetic ----

bool isValidTileSize(const PixelSize& size) {
  return size.w >= 0 && size.h >= 0 && int64_t{size.w} * size.h <= kMaxTilePixels;
}

int64_t tileBufferSize(const PixelSize& size, int32_t bpp) {
  if (!isValidTileSize(size) || bpp < 0) {
    return -1;
  }
  return kHeader + int64_t{size.w} * size.h * bpp;
}

const uint8_t* clampedPixel(const uint8_t* pixels, const PixelSize& size, int64_t x, int64_t y, bool exact,
                            int32_t bpp) {
  const int64_t w = size.w;
  const int64_t h = size.h;
  if (!exact) {
    x = std::clamp<int64_t>(x, 0, std::max<int64_t>(w - 1, 0));
    y = std::clamp<int64_t>(y, 0, std::max<int64_t>(h - 1, 0));
  }
  if (x < 0 || y < 0 || x >= w || y >= h || !isValidTileSize(size) || bpp <= 0) {
    return nullptr;
  }
  const int64_t offset = (y * w + x) * bpp;
  MAPTREE_CHECK(offset + kHeader < w * h * bpp + kHeader,
                "(y*getPixelSize().w+x)*(depth/8)+sizeof(TileNodeHeader)<getPixelSize().w*getPixelSize().h*(depth/"
                "8)+sizeof(TileNodeHeader)");
  return pixels + offset;
}

void resamplePixels(const uint8_t* src, const PixelSize& srcSize, const WorldRect& rect, uint8_t* dst,
                    const PixelSize& dstSize, int32_t bpp) {
  const int64_t oldW = srcSize.w;
  const int64_t oldH = srcSize.h;
  const int64_t newW = dstSize.w;
  const int64_t newH = dstSize.h;
  if (oldW <= 0 || oldH <= 0 || newW <= 0 || newH <= 0 || !isValidTileSize(srcSize) || !isValidTileSize(dstSize)) {
    return;
  }
  // Old pixels per world unit and world units per new pixel. A new pixel's
  // corner at the smaller x lies at mx x nx; x ox turns that into old
  // columns, and + 0.5 before truncation rounds to the nearest old column,
  // halves upward. The effect is old column = mx x oldW / newW rounded, with
  // the last old column repeated where that runs past it.
  const double ox = static_cast<double>(oldW) / rect.w;
  const double oy = static_cast<double>(oldH) / rect.h;
  const double nx = rect.w / static_cast<double>(newW);
  const double ny = rect.h / static_cast<double>(newH);
  const int64_t tilesize = newW * newH * bpp;
  const int64_t oldtilesize = oldW * oldH * bpp;
  for (int64_t my = 0; my < newH; ++my) {
    // Only for a degenerate rectangle (zero or not a number) is the sum not
    // positive; such a sample takes the first row or column.
    const int64_t pixelY = std::clamp<int64_t>(sampleIndex((static_cast<double>(my) * ny) * oy + 0.5, oldH), 0,
                                               oldH - 1);
    for (int64_t mx = 0; mx < newW; ++mx) {
      const int64_t pixelX = std::clamp<int64_t>(
          sampleIndex((static_cast<double>(mx) * nx) * ox + 0.5, oldW), 0, oldW - 1);
      const int64_t to = my * newW * bpp + mx * bpp;
      const int64_t from = pixelY * oldW * bpp + pixelX * bpp;
      MAPTREE_CHECK(to >= 0, "my*newW*(depth/8)+mx*(depth/8)+byte>=0");
      MAPTREE_CHECK(to + bpp <= tilesize, "my*newW*(depth/8)+mx*(depth/8)+byte<tilesize");
      MAPTREE_CHECK(from >= 0, "pixelY*thisTilePixels.w*(depth/8)+pixelX*(depth/8)+byte>=0");
      MAPTREE_CHECK(from + bpp <= oldtilesize,
                    "pixelY*thisTilePixels.w*(depth/8)+pixelX*(depth/8)+byte<=oldtilesize");
      std::memcpy(dst + to, src + from, static_cast<size_t>(bpp));
    }
  }
}

void seedPixels(const uint8_t* parent, const PixelSize& parentSize, int i, uint8_t* child,
                const PixelSize& childSize, int32_t bpp) {
  const int64_t pW = parentSize.w;
  const int64_t pH = parentSize.h;
  const int64_t cW = childSize.w;
  const int64_t cH = childSize.h;
  if (pW <= 0 || pH <= 0 || cW <= 0 || cH <= 0 || !isValidTileSize(parentSize) || !isValidTileSize(childSize)) {
    return;
  }
  // The quadrant of the parent that child i covers, in whole pixels: halves
  // rounded down, the right half for i < 2, the lower half for odd i.
  const int64_t qw = pW / 2;
  const int64_t qh = pH / 2;
  const int64_t xoffset = i < 2 ? qw : 0;
  const int64_t yoffset = (i % 2 == 1) ? qh : 0;
  // Parent pixels per child pixel. Each child pixel takes the parent pixel
  // that contains its corner at the smaller x and y (truncation, no
  // rounding). c x rx stays below qw, so the quadrant is never left; the
  // clamp only guards the last ulp.
  const double rx = static_cast<double>(qw) / static_cast<double>(cW);
  const double ry = static_cast<double>(qh) / static_cast<double>(cH);
  for (int64_t r = 0; r < cH; ++r) {
    const int64_t py = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(r) * ry) + yoffset, pH - 1);
    for (int64_t c = 0; c < cW; ++c) {
      const int64_t px = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(c) * rx) + xoffset, pW - 1);
      std::memcpy(child + (r * cW + c) * bpp, parent + (py * pW + px) * bpp, static_cast<size_t>(bpp));
    }
  }
}

void rebuildQuadrant(const PixelCombiner& combiner, const uint8_t* childPixels, const PixelSize& childSize,
                     const TileScale& childScale, int k, uint8_t* parent, const PixelSize& size, int32_t bpp,
                     uint8_t* out) {
  if (!isValidTileSize(size) || !isValidTileSize(childSize)) {
    return;
  }
  const int64_t w = size.w;
  const int64_t h = size.h;
  // Integer halves: with an odd size the last column (row) belongs to no
  // quadrant and is left as it was.
  const int64_t xoffset = k < 2 ? w / 2 : 0;
  const int64_t yoffset = (k % 2 == 1) ? h / 2 : 0;
  const int64_t tilesize = kHeader + w * h * bpp;
  // The child's pixel limits bound the sample coordinates before they become
  // integers, so a damaged scale (huge, negative, not a number) stays inside.
  const double limitX = static_cast<double>(childSize.w) + 1.0;
  const double limitY = static_cast<double>(childSize.h) + 1.0;
  for (int64_t my = 0; my < h / 2; ++my) {
    const double vy = static_cast<double>(my) * childScale.y;
    const int64_t sy = (vy >= 0.0) ? static_cast<int64_t>(std::min(vy, limitY)) : 0;
    for (int64_t mx = 0; mx < w / 2; ++mx) {
      const double vx = static_cast<double>(mx) * childScale.x;
      const int64_t sx = (vx >= 0.0) ? static_cast<int64_t>(std::min(vx, limitX)) : 0;
      combiner.combine(clampedPixel(childPixels, childSize, sx, sy, false, bpp),
                       clampedPixel(childPixels, childSize, sx + 1, sy, false, bpp),
                       clampedPixel(childPixels, childSize, sx, sy + 1, false, bpp),
                       clampedPixel(childPixels, childSize, sx + 1, sy + 1, false, bpp), out);
      const int64_t offset = ((my + yoffset) * w + mx + xoffset) * bpp;
      MAPTREE_CHECK(offset + kHeader < tilesize, "((my+yoffset)*size.w+mx+xoffset)*(depth/8)<tilesize");
      std::memcpy(parent + offset, out, static_cast<size_t>(bpp));
    }
  }
}

namespace {

// Where the band's pixels fall on a tile of size over tileRect: the band
// column and row sampled by tile column mx and row my, -1 before the band
// and the band's width (height) or more past it.
struct BlitGeometry {
  BlitGeometry(const PixelSize& size, const WorldRect& tileRect, const ImageBand& band)
      : tileRect(tileRect),
        band(band),
        // World size of one tile pixel, and band pixels per world unit.
        pw(tileRect.w / static_cast<double>(size.w)),
        ph(tileRect.h / static_cast<double>(size.h)),
        sx(static_cast<double>(band.mapSize.w) / band.rect.w),
        sy(static_cast<double>(band.mapSize.h) / band.rect.h) {}

  // The tile pixel's corner at the smaller x, in band columns; + 0.5 before
  // truncation takes the nearest band column boundary, halves upward. The
  // sample grows with mx, so the columns a tile reaches lie between those of
  // its first and last pixel.
  int64_t column(int64_t mx) const {
    return sampleIndex(((static_cast<double>(mx) * pw) + tileRect.x - band.rect.x) * sx + 0.5, band.mapSize.w);
  }
  int64_t row(int64_t my) const {
    return sampleIndex(((static_cast<double>(my) * ph) + tileRect.y - band.rect.y) * sy + 0.5, band.mapSize.h);
  }

  const WorldRect tileRect;
  const ImageBand band;
  const double pw, ph, sx, sy;
};

bool blitArgumentsUsable(const PixelSize& size, const ImageBand& band, int32_t bpp) {
  return size.w > 0 && size.h > 0 && isValidTileSize(size) && band.mapArrayDepth / 8 >= bpp && bpp > 0 &&
         band.mapSize.w > 0 && band.mapSize.h > 0 && band.pixels != nullptr;
}

}  // namespace

bool bandCoversTile(const PixelSize& size, const WorldRect& tileRect, const ImageBand& band, int32_t bpp) {
  if (!blitArgumentsUsable(size, band, bpp) || band.mapArrayDepth == 32) {
    return false;  // a 32-bit band may hold transparent pixels
  }
  const BlitGeometry geometry(size, tileRect, band);
  const auto inside = [](int64_t v, int64_t limit) { return v >= 0 && v < limit; };
  return inside(geometry.column(0), band.mapSize.w) && inside(geometry.column(size.w - 1), band.mapSize.w) &&
         inside(geometry.row(0), band.mapSize.h) && inside(geometry.row(size.h - 1), band.mapSize.h);
}

void blitPixels(uint8_t* tile, const PixelSize& size, const WorldRect& tileRect, const ImageBand& band,
                int32_t bpp) {
  if (!blitArgumentsUsable(size, band, bpp)) {
    return;
  }
  const BlitGeometry geometry(size, tileRect, band);
  const int64_t tileW = size.w;
  const int64_t tileH = size.h;
  const int64_t srcBpp = band.mapArrayDepth / 8;
  const int64_t mapW = band.mapSize.w;
  const int64_t mapH = band.mapSize.h;
  const int64_t tilesize = tileW * tileH * bpp;
  const int64_t mapBytes = mapW * mapH * srcBpp;
  for (int64_t my = 0; my < tileH; ++my) {
    const int64_t pixelY = geometry.row(my);
    if (pixelY < 0 || pixelY >= mapH) {
      continue;
    }
    for (int64_t mx = 0; mx < tileW; ++mx) {
      const int64_t pixelX = geometry.column(mx);
      if (pixelX < 0 || pixelX >= mapW) {
        continue;
      }
      const int64_t from = pixelY * mapW * srcBpp + pixelX * srcBpp;
      MAPTREE_CHECK(from >= 0, "pixelY*mapSize.w*(mapArrayDepth/8)+pixelX*(mapArrayDepth/8)+byte>=0");
      MAPTREE_CHECK(from + srcBpp <= mapBytes,
                    "pixelY*mapSize.w*(mapArrayDepth/8)+pixelX*(mapArrayDepth/8)+byte<mapSize.w*mapSize.h*("
                    "mapArrayDepth/8)");
      const uint8_t* source = band.pixels + from;
      if (band.mapArrayDepth == 32 && source[3] == 0) {
        continue;  // fully transparent: the tile keeps its pixel
      }
      const int64_t to = my * tileW * bpp + mx * bpp;
      MAPTREE_CHECK(to >= 0, "my*thisTilePixels.w*(depth/8)+mx*(depth/8)+byte>=0");
      MAPTREE_CHECK(to + bpp <= tilesize, "my*thisTilePixels.w*(depth/8)+mx*(depth/8)+byte<tilesize");
      std::memcpy(tile + to, source, static_cast<size_t>(bpp));
    }
  }
}

// ---- MapTile ----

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
  // A new node: its present bytes (usually none) at the start of a zero
  // block, then the initial header fields over them. The reserved bytes are
  // whatever those present bytes held there, zero for a new node.
  uint8_t block[TileNodeHeader::kSize] = {};
  node->copyData(block);
  TileNodeHeader header;
  decodeTileNodeHeader(block, kHeader, header);
  header.scaleX = initialScaleX;
  header.scaleY = initialScaleY;
  header.w = 0;
  header.h = 0;
  header.compression = static_cast<int32_t>(TileCompression::Raw);
  encodeTileNodeHeader(header, block, kHeader);
  node->setData(block, TileNodeHeader::kSize);
}

MapTile::~MapTile() = default;

std::string MapTile::blockName() const { return number >= 0 ? "block " + std::to_string(number) : "tile"; }

void MapTile::report(const std::string& message, const std::string& detail) const {
  reportError(message, blockName(), detail);
}

WorldRect MapTile::getChildRect(int i) const {
  const double halfW = rect.w * 0.5;
  const double halfH = rect.h * 0.5;
  return WorldRect{i < 2 ? rect.x + halfW : rect.x, (i % 2 == 1) ? rect.y + halfH : rect.y, halfW, halfH};
}

bool MapTile::hasChild(int i) const { return node->hasChild(i); }

int32_t MapTile::getChildNumber(int i) const { return node->getChildNumber(i); }

std::unique_ptr<MapTile> MapTile::childTile(int i) {
  if (!node->hasChild(i)) {
    return nullptr;
  }
  std::unique_ptr<TreeNode> child = node->getChild(i);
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
                                           static_cast<int32_t>(pixelBytes));
      break;
    case static_cast<int32_t>(TileCompression::Jpg):
      decoded = data != nullptr && readJPG(data, static_cast<int32_t>(dataSize), pixels,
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

bool MapTile::storePixels(const std::vector<uint8_t>& buffer, int32_t w, int32_t h) {
  const PixelSize size{w, h};
  const int32_t bpp = bytesPerPixel();
  const int64_t tilesize = tileBufferSize(size, bpp);
  if (tilesize < 0 || static_cast<int64_t>(buffer.size()) < tilesize) {
    report("cannot store tile", "pixel size " + sizeText(size) + " outside the tile limit or the buffer");
    return false;
  }
  if (w == 0 || h == 0) {
    // No pixels, no data part, whatever the encoding.
    node->setData(buffer.data(), TileNodeHeader::kSize);
    return true;
  }
  const uint8_t* pixels = buffer.data() + kHeader;
  std::vector<uint8_t>& encoded = scratch->encoded;
  int32_t streamSize = 0;
  switch (compression) {
    case TileCompression::Raw:
      node->setData(buffer.data(), static_cast<int32_t>(tilesize));
      return true;
    case TileCompression::Png:
      // The encoder appends its stream behind the header bytes put there
      // first, so the payload is assembled without another copy.
      encoded.assign(buffer.begin(), buffer.begin() + kHeader);
      if (!writePNG(pixels, w, h, depth, encoded, streamSize)) {
        report("cannot store tile", "PNG encoder failed; the previous payload is kept");
        return false;
      }
      break;
    case TileCompression::Jpg:
      if (bpp != 3) {
        report("cannot store tile", "JPG tiles hold 24-bit pixels, not " + std::to_string(depth));
        return false;
      }
      encoded.assign(buffer.begin(), buffer.begin() + kHeader);
      if (!writeJPG(pixels, w, h, depth, encoded, streamSize, kJpegQuality)) {
        report("cannot store tile", "JPG encoder failed; the previous payload is kept");
        return false;
      }
      break;
    default:
      report("cannot store tile", "unknown compression " + std::to_string(static_cast<int32_t>(compression)));
      return false;
  }
  if (encoded.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    report("cannot store tile", "encoded tile too large");
    return false;
  }
  node->setData(encoded.data(), static_cast<int32_t>(encoded.size()));
  return true;
}

const uint8_t* MapTile::pixelAddress(const uint8_t* buffer, int32_t x, int32_t y, bool exact) const {
  return clampedPixel(buffer + kHeader, getPixelSize(), x, y, exact, bytesPerPixel());
}

bool MapTile::startBlankTile(const PixelSize& newSize, double scaleX, double scaleY, const char* what) {
  const int64_t tilesize = tileBufferSize(newSize, bytesPerPixel());
  if (tilesize < 0) {
    report(what, "new pixel size " + sizeText(newSize) + " outside the tile limit");
    return false;
  }
  std::vector<uint8_t>& tile = scratch->tile;
  tile.assign(static_cast<size_t>(tilesize), 0);
  TileNodeHeader header;
  header.scaleX = scaleX;
  header.scaleY = scaleY;
  header.w = newSize.w;
  header.h = newSize.h;
  header.compression = static_cast<int32_t>(compression);
  encodeTileNodeHeader(header, tile.data(), tilesize);
  return true;
}

void MapTile::resize(int32_t newW, int32_t newH, double scaleX, double scaleY) {
  const PixelSize newSize{newW, newH};
  if (!startBlankTile(newSize, scaleX, scaleY, "cannot resize tile")) {
    return;
  }
  std::vector<uint8_t>& tile = scratch->tile;
  const PixelSize oldSize = getPixelSize();
  if (oldSize.w != 0 && oldSize.h != 0) {
    std::vector<uint8_t>& old = scratch->source;
    if (decodePixels(old)) {
      resamplePixels(old.data() + kHeader, oldSize, rect, tile.data() + kHeader, newSize, bytesPerPixel());
    }
  }
  storePixels(tile, newW, newH);
}

void MapTile::blit(const ImageBand& band) {
  const PixelSize size = getPixelSize();
  if (!isValidTileSize(size)) {
    report("cannot blit into tile", "pixel size " + sizeText(size) + " outside the tile limit");
    return;
  }
  if (size.w == 0 || size.h == 0) {
    return;  // no pixels to receive the band (it has less than one pixel across the tile)
  }
  if (band.mapArrayDepth < depth) {
    report("cannot blit into tile",
           "band of " + std::to_string(band.mapArrayDepth) + "-bit pixels into a " + std::to_string(depth) +
               "-bit map");
    return;
  }
  std::vector<uint8_t>& tile = scratch->tile;
  if (bandCoversTile(size, rect, band, bytesPerPixel())) {
    // Every pixel is about to be replaced: the stored pixels are not needed,
    // only the header, which the store keeps.
    tile.assign(static_cast<size_t>(tileBufferSize(size, bytesPerPixel())), 0);
    encodeTileNodeHeader(getHeader(), tile.data(), kHeader);
  } else {
    decodePixels(tile);
  }
  blitPixels(tile.data() + kHeader, size, rect, band, bytesPerPixel());
  storePixels(tile, size.w, size.h);
}

void MapTile::seedFromParent(int i, const MapTile& parent) {
  std::vector<uint8_t>& parentBuffer = scratch->source;
  parent.decodePixels(parentBuffer);
  std::vector<uint8_t>& tile = scratch->tile;
  decodePixels(tile);
  const PixelSize size = bufferPixelSize(tile, bytesPerPixel());
  seedPixels(parentBuffer.data() + kHeader, bufferPixelSize(parentBuffer, bytesPerPixel()), i,
             tile.data() + kHeader, size, bytesPerPixel());
  storePixels(tile, size.w, size.h);
}

void MapTile::createFromParent(int i, const std::vector<uint8_t>& parentBuffer, int32_t newW, int32_t newH,
                               double scaleX, double scaleY) {
  const PixelSize newSize{newW, newH};
  const int32_t bpp = bytesPerPixel();
  // What resize would store for a tile without pixels...
  if (!startBlankTile(newSize, scaleX, scaleY, "cannot create tile")) {
    return;
  }
  std::vector<uint8_t>& tile = scratch->tile;
  // ...then what seedFromParent would make of it, stored once.
  seedPixels(parentBuffer.data() + kHeader, bufferPixelSize(parentBuffer, bpp), i, tile.data() + kHeader, newSize,
             bpp);
  storePixels(tile, newW, newH);
}

void MapTile::rebuild(const PixelCombiner& combiner, const PixelSize& size, const MapTile* c0, const MapTile* c1,
                      const MapTile* c2, const MapTile* c3) {
  rebuild(combiner, size, {c0, c1, c2, c3}, nullptr);
}

void MapTile::rebuild(const PixelCombiner& combiner, const PixelSize& size,
                      const std::array<const MapTile*, 4>& children, std::vector<uint8_t>* decodedSelf) {
  const int32_t bpp = bytesPerPixel();
  const int64_t tilesize = tileBufferSize(size, bpp);
  if (tilesize < 0 || size.w == 0 || size.h == 0) {
    report("cannot rebuild tile", "pixel size " + sizeText(size) + " outside the tile limit");
    return;
  }
  // The children first. A child without pixels is a creation that did not
  // finish, and one that does not decode is damage: either way its quadrant
  // keeps the tile's earlier pixels, as for an absent child.
  std::array<bool, 4> usable{};
  bool everyPixelFromChildren = size.w % 2 == 0 && size.h % 2 == 0;
  for (int k = 0; k < 4; ++k) {
    const MapTile* child = children[static_cast<size_t>(k)];
    usable[static_cast<size_t>(k)] =
        child != nullptr && child->hasPixels() && child->decodePixels(scratch->children[static_cast<size_t>(k)]);
    everyPixelFromChildren = everyPixelFromChildren && usable[static_cast<size_t>(k)];
  }
  std::vector<uint8_t>& parent = decodedSelf != nullptr ? *decodedSelf : scratch->tile;
  if (decodedSelf == nullptr && everyPixelFromChildren) {
    // Four quadrants of an even size cover the tile: its earlier pixels
    // would all be replaced, so only its header is taken.
    parent.assign(static_cast<size_t>(tilesize), 0);
    encodeTileNodeHeader(getHeader(), parent.data(), kHeader);
  } else if (decodedSelf == nullptr) {
    decodePixels(parent);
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
  storePixels(parent, size.w, size.h);
}

}  // namespace maptree

#include "map/tilePixels.h"

#include <algorithm>
#include <cstring>

#include <vector>

#include "base/check.h"
#include "format/childGeometry.h"
#include "format/tileNodeHeader.h"
#include "map/averagingCombiner.h"

namespace maptree {
namespace {

constexpr int64_t kHeader = TileNodeHeader::kSize;

// These are the pixel operations of MapTile, and their broken checks are
// reported under its name, as they always were.
#define TILE_CHECK(condition, text) MAPTREE_CHECK_IN("mapTile", condition, text)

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

// Copies one pixel of bpp bytes; the common sizes without a library call.
inline void copyPixel(uint8_t* to, const uint8_t* from, int64_t bpp) {
  switch (bpp) {
    case 3:
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      return;
    case 4:
      std::memcpy(to, from, 4);
      return;
    case 2:
      std::memcpy(to, from, 2);
      return;
    default:
      std::memcpy(to, from, static_cast<size_t>(bpp));
  }
}

// Gathers n pixels of BPP bytes: pixel m of to takes the pixel at byte
// offset columns[m] of from. A fixed pixel size lets the compiler turn each
// copy into plain moves.
template <int BPP>
void gatherPixels(uint8_t* to, const uint8_t* from, const int64_t* columns, int64_t n) {
  for (int64_t m = 0; m < n; ++m, to += BPP) {
    std::memcpy(to, from + columns[m], BPP);
  }
}

void gatherPixels(uint8_t* to, const uint8_t* from, const int64_t* columns, int64_t n, int64_t bpp) {
  switch (bpp) {
    case 2:
      gatherPixels<2>(to, from, columns, n);
      return;
    case 3:
      gatherPixels<3>(to, from, columns, n);
      return;
    case 4:
      gatherPixels<4>(to, from, columns, n);
      return;
    default:
      for (int64_t m = 0; m < n; ++m, to += bpp) {
        std::memcpy(to, from + columns[m], static_cast<size_t>(bpp));
      }
  }
}

}  // namespace

bool isValidTileSize(const PixelSize& size) {
  return size.w >= 0 && size.h >= 0 && int64_t{size.w} * size.h <= kMaxTilePixels;
}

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
  TILE_CHECK(offset + kHeader < w * h * bpp + kHeader,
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
      TILE_CHECK(to >= 0, "my*newW*(depth/8)+mx*(depth/8)+byte>=0");
      TILE_CHECK(to + bpp <= tilesize, "my*newW*(depth/8)+mx*(depth/8)+byte<tilesize");
      TILE_CHECK(from >= 0, "pixelY*thisTilePixels.w*(depth/8)+pixelX*(depth/8)+byte>=0");
      TILE_CHECK(from + bpp <= oldtilesize,
                    "pixelY*thisTilePixels.w*(depth/8)+pixelX*(depth/8)+byte<=oldtilesize");
      std::memcpy(dst + to, src + from, static_cast<size_t>(bpp));
    }
  }
}

bool seedFillsChild(const PixelSize& parentSize, const PixelSize& childSize) {
  return parentSize.w > 0 && parentSize.h > 0 && childSize.w > 0 && childSize.h > 0 && isValidTileSize(parentSize) &&
         isValidTileSize(childSize);
}

void seedPixels(const uint8_t* parent, const PixelSize& parentSize, int i, uint8_t* child,
                const PixelSize& childSize, int32_t bpp) {
  const int64_t pW = parentSize.w;
  const int64_t pH = parentSize.h;
  const int64_t cW = childSize.w;
  const int64_t cH = childSize.h;
  if (!seedFillsChild(parentSize, childSize)) {
    return;
  }
  // The quadrant of the parent that child i covers, in whole pixels: halves
  // rounded down, the right half for i < 2, the lower half for odd i.
  const PixelQuadrant quadrant = childQuadrant(pW, pH, i);
  const int64_t qw = quadrant.w;
  const int64_t qh = quadrant.h;
  const int64_t xoffset = quadrant.x;
  const int64_t yoffset = quadrant.y;
  // Parent pixels per child pixel. Each child pixel takes the parent pixel
  // that contains its corner at the smaller x and y (truncation, no
  // rounding). c x rx stays below qw, so the quadrant is never left; the
  // clamp only guards the last ulp.
  const double rx = static_cast<double>(qw) / static_cast<double>(cW);
  const double ry = static_cast<double>(qh) / static_cast<double>(cH);
  std::vector<int64_t> columns(static_cast<size_t>(cW));
  for (int64_t c = 0; c < cW; ++c) {
    columns[static_cast<size_t>(c)] =
        std::min<int64_t>(static_cast<int64_t>(static_cast<double>(c) * rx) + xoffset, pW - 1) * bpp;
  }
  const int64_t rowBytes = cW * bpp;
  int64_t previous = -1;
  for (int64_t r = 0; r < cH; ++r) {
    const int64_t py = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(r) * ry) + yoffset, pH - 1);
    uint8_t* to = child + r * rowBytes;
    if (py == previous) {
      // An enlarging seed repeats parent rows: the row is the one above.
      std::memcpy(to, to - rowBytes, static_cast<size_t>(rowBytes));
      continue;
    }
    gatherPixels(to, parent + py * pW * bpp, columns.data(), cW, bpp);
    previous = py;
  }
}

namespace {

// The sample column (row) of the child for parent column (row) m of a
// quadrant: trunc(m x scale), a damaged scale bounded by the child's limit.
int64_t childSample(int64_t m, double scale, double limit) {
  const double v = static_cast<double>(m) * scale;
  return (v >= 0.0) ? static_cast<int64_t>(std::min(v, limit)) : 0;
}

// n RGB parent pixels, each byte the average (sum / 4, the fraction
// dropped) of two neighbouring pixels of the top row and the two below them.
void averageRgbPairs(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int64_t n) {
  for (int64_t m = 0; m < n; ++m, top += 6, bottom += 6, out += 3) {
    for (int b = 0; b < 3; ++b) {
      out[b] = static_cast<uint8_t>((unsigned{top[b]} + top[3 + b] + bottom[b] + bottom[3 + b]) / 4);
    }
  }
}

// rebuildQuadrant for the AveragingCombiner, as a loop over rows: the four
// clamped sample columns are worked out once per quadrant and the two sample
// rows once per row, and each of the first combinedBytes bytes of a parent
// pixel is the sum of the four child bytes divided by 4 (integer division,
// the fraction dropped), exactly as AveragingCombiner::combine gives it.
// All four inputs are always present here (a child with pixels), and the
// bytes that combine does not write are 0, as in the combiner's zeroed
// output pixel.
void averageQuadrant(int32_t combinedBytes, const uint8_t* child, const PixelSize& childSize,
                     const TileScale& childScale, double limitX, double limitY, int64_t xoffset, int64_t yoffset,
                     uint8_t* parent, const PixelSize& size, int32_t bpp) {
  const int64_t w = size.w;
  const int64_t halfW = w / 2;
  const int64_t halfH = int64_t{size.h} / 2;
  const int64_t cw = childSize.w;
  const int64_t ch = childSize.h;
  const auto clampX = [cw](int64_t x) { return std::clamp<int64_t>(x, 0, cw - 1); };
  const auto clampY = [ch](int64_t y) { return std::clamp<int64_t>(y, 0, ch - 1); };
  std::vector<int64_t> left(static_cast<size_t>(halfW));
  std::vector<int64_t> right(static_cast<size_t>(halfW));
  for (int64_t mx = 0; mx < halfW; ++mx) {
    const int64_t sx = childSample(mx, childScale.x, limitX);
    left[static_cast<size_t>(mx)] = clampX(sx) * bpp;
    right[static_cast<size_t>(mx)] = clampX(sx + 1) * bpp;
  }
  const int64_t rowBytes = cw * bpp;
  const int64_t tilesize = kHeader + w * int64_t{size.h} * bpp;
  TILE_CHECK(halfH == 0 || halfW == 0 ||
                 (((halfH - 1 + yoffset) * w + halfW - 1 + xoffset) * bpp + kHeader < tilesize),
             "((my+yoffset)*size.w+mx+xoffset)*(depth/8)<tilesize");
  // A child of twice the parent's resolution (the usual case) averages
  // pairs of neighbouring pixels: worked out as such, without the tables.
  bool pairs = combinedBytes == 3 && bpp == 3;
  for (int64_t mx = 0; pairs && mx < halfW; ++mx) {
    pairs = left[static_cast<size_t>(mx)] == 2 * mx * bpp && right[static_cast<size_t>(mx)] == (2 * mx + 1) * bpp;
  }
  for (int64_t my = 0; my < halfH; ++my) {
    const int64_t sy = childSample(my, childScale.y, limitY);
    const uint8_t* top = child + clampY(sy) * rowBytes;
    const uint8_t* bottom = child + clampY(sy + 1) * rowBytes;
    uint8_t* out = parent + ((my + yoffset) * w + xoffset) * bpp;
    if (pairs) {
      averageRgbPairs(top, bottom, out, halfW);
      continue;
    }
    for (int64_t mx = 0; mx < halfW; ++mx) {
      const int64_t l = left[static_cast<size_t>(mx)];
      const int64_t r = right[static_cast<size_t>(mx)];
      int32_t b = 0;
      for (; b < combinedBytes; ++b) {
        const unsigned sum = unsigned{top[l + b]} + top[r + b] + bottom[l + b] + bottom[r + b];
        out[b] = static_cast<uint8_t>(sum / 4);
      }
      for (; b < bpp; ++b) {
        out[b] = 0;
      }
      out += bpp;
    }
  }
}

}  // namespace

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
  const PixelQuadrant quadrant = childQuadrant(w, h, k);
  const int64_t xoffset = quadrant.x;
  const int64_t yoffset = quadrant.y;
  const int64_t tilesize = kHeader + w * h * bpp;
  // The child's pixel limits bound the sample coordinates before they become
  // integers, so a damaged scale (huge, negative, not a number) stays inside.
  const double limitX = static_cast<double>(childSize.w) + 1.0;
  const double limitY = static_cast<double>(childSize.h) + 1.0;
  const auto* averaging = dynamic_cast<const AveragingCombiner*>(&combiner);
  if (averaging != nullptr && childSize.w > 0 && childSize.h > 0 && bpp > 0) {
    averageQuadrant(averaging->getCombinedBytes(), childPixels, childSize, childScale, limitX, limitY, xoffset,
                    yoffset, parent, size, bpp);
    return;
  }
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
      TILE_CHECK(offset + kHeader < tilesize, "((my+yoffset)*size.w+mx+xoffset)*(depth/8)<tilesize");
      std::memcpy(parent + offset, out, static_cast<size_t>(bpp));
    }
  }
}

void copyQuadrant(const uint8_t* src, uint8_t* dst, const PixelSize& size, int k, int32_t bpp) {
  if (!isValidTileSize(size) || bpp <= 0) {
    return;
  }
  // The quadrant rebuildQuadrant fills.
  const int64_t w = size.w;
  const int64_t h = size.h;
  const PixelQuadrant quadrant = childQuadrant(w, h, k);
  const size_t rowBytes = static_cast<size_t>(quadrant.w * bpp);
  for (int64_t my = 0; my < quadrant.h; ++my) {
    const int64_t offset = ((my + quadrant.y) * w + quadrant.x) * bpp;
    std::memcpy(dst + offset, src + offset, rowBytes);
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

// A stretch of tile columns that take consecutive band pixels: bytes bytes
// from byte from of the band row to byte at of the tile row.
struct PixelRun {
  int64_t at, from, bytes;
};

// The runs of columns (band byte offsets per tile column, -1 outside the
// band) for pixels of bpp bytes; empty when they are too short to be worth
// copying as runs (an enlarging blit repeats band pixels, a reducing one
// skips them).
std::vector<PixelRun> pixelRuns(const std::vector<int64_t>& columns, int64_t bpp) {
  std::vector<PixelRun> runs;
  int64_t copied = 0;
  for (size_t mx = 0; mx < columns.size(); ++mx) {
    const int64_t column = columns[mx];
    if (column < 0) {
      continue;
    }
    if (!runs.empty() && runs.back().at + runs.back().bytes == static_cast<int64_t>(mx) * bpp &&
        runs.back().from + runs.back().bytes == column) {
      runs.back().bytes += bpp;
    } else {
      runs.push_back(PixelRun{static_cast<int64_t>(mx) * bpp, column, bpp});
    }
    ++copied;
  }
  constexpr int64_t kShortestRun = 8;
  if (static_cast<int64_t>(runs.size()) * kShortestRun > copied) {
    runs.clear();
  }
  return runs;
}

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
  // The band column of each tile column, worked out once: the sample does
  // not depend on the row. -1 marks a column outside the band.
  std::vector<int64_t> columns(static_cast<size_t>(tileW));
  for (int64_t mx = 0; mx < tileW; ++mx) {
    const int64_t pixelX = geometry.column(mx);
    columns[static_cast<size_t>(mx)] = (pixelX < 0 || pixelX >= mapW) ? -1 : pixelX * srcBpp;
  }
  const bool alpha = band.mapArrayDepth == 32;
  // Without transparency, tile columns that take consecutive band pixels
  // are copied as one run: at the band's own resolution a tile row is one
  // copy of a stretch of the band row.
  const std::vector<PixelRun> runs = alpha || srcBpp != bpp ? std::vector<PixelRun>{} : pixelRuns(columns, bpp);
  for (int64_t my = 0; my < tileH; ++my) {
    const int64_t pixelY = geometry.row(my);
    if (pixelY < 0 || pixelY >= mapH) {
      continue;
    }
    const int64_t rowStart = pixelY * mapW * srcBpp;
    TILE_CHECK(rowStart >= 0, "pixelY*mapSize.w*(mapArrayDepth/8)+pixelX*(mapArrayDepth/8)+byte>=0");
    TILE_CHECK(rowStart + mapW * srcBpp <= mapBytes,
               "pixelY*mapSize.w*(mapArrayDepth/8)+pixelX*(mapArrayDepth/8)+byte<mapSize.w*mapSize.h*("
               "mapArrayDepth/8)");
    const int64_t tileRow = my * tileW * bpp;
    TILE_CHECK(tileRow >= 0, "my*thisTilePixels.w*(depth/8)+mx*(depth/8)+byte>=0");
    TILE_CHECK(tileRow + tileW * bpp <= tilesize, "my*thisTilePixels.w*(depth/8)+mx*(depth/8)+byte<tilesize");
    const uint8_t* sourceRow = band.pixels + rowStart;
    uint8_t* to = tile + tileRow;
    if (!runs.empty()) {
      for (const PixelRun& run : runs) {
        std::memcpy(to + run.at, sourceRow + run.from, static_cast<size_t>(run.bytes));
      }
      continue;
    }
    for (int64_t mx = 0; mx < tileW; ++mx, to += bpp) {
      const int64_t column = columns[static_cast<size_t>(mx)];
      if (column < 0) {
        continue;
      }
      const uint8_t* source = sourceRow + column;
      if (alpha && source[3] == 0) {
        continue;  // fully transparent: the tile keeps its pixel
      }
      copyPixel(to, source, bpp);
    }
  }
}

}  // namespace maptree

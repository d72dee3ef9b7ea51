/*
 * Judges a band before anything is inserted, by going from cheap checks to estimated work.
 * bandProblem tests the band's own fields first, because insertionProblem and insertionExtent
 * divide by the rectangle's sides. The extent then yields a level and a tile count, and either one
 * can refuse the band. An empty string means accepted.
 */
#include "map/insertionBounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace maptree {
namespace {

// Tiles of a level with n tiles across that the interval [a, a + w) meets
// within [0, 1): from the tile holding max(a, 0) to the one holding the end,
// clamped to the square. 0 when the interval misses it.
double tilesAcross(double a, double w, double n) {
  const double start = std::max(a, 0.0);
  const double end = std::min(a + w, 1.0);
  // Also true for a NaN end.
  if (!(end > start)) {
    return 0.0;
  }
  const double first = std::floor(start * n);
  const double last = std::min(std::ceil(end * n), n);
  // At least 1, since a sliver on a tile edge can round to equal ends. With n = 4, the interval
  // 0.3 to 0.6 gives floor(1.2) = 1 and ceil(2.4) = 3, so 2 tiles.
  return std::max(last - first, 1.0);
}

}  // namespace

InsertionExtent insertionExtent(const ImageBand& band, int32_t tileWidth, int32_t tileHeight) {
  const double spx = band.mapSize.w / band.rect.w;
  const double spy = band.mapSize.h / band.rect.h;
  int level = 0;
  double tilesPerSide = 1.0;  // 2^level, exact in a double
  // With 256-pixel tiles, 1000 pixels over half the world give spx = 2000, and 1999 first fits at
  // level 3 (2048).
  while (level <= kMaxInsertionLevel &&
         !(spx - 1.0 <= tileWidth * tilesPerSide && spy - 1.0 <= tileHeight * tilesPerSide)) {
    ++level;
    tilesPerSide *= 2.0;
  }
  const double leaves = tilesAcross(band.rect.x, band.rect.w, tilesPerSide) *
                        tilesAcross(band.rect.y, band.rect.h, tilesPerSide);
  return InsertionExtent{level, leaves};
}

std::string insertionProblem(const ImageBand& band, int32_t tileWidth, int32_t tileHeight) {
  const InsertionExtent extent = insertionExtent(band, tileWidth, tileHeight);
  if (extent.level > kMaxInsertionLevel) {
    return "its pixels are finer than level " + std::to_string(kMaxInsertionLevel) +
           " of the tree, past what double precision can place";
  }
  // The leading 2.0 keeps the division in doubles. For 131072 x 1 pixels over the unit square and
  // 256-pixel tiles, level 9 has 262144 tiles against 64 x 2060, so the band is refused.
  const double fill = (2.0 * band.mapSize.w / tileWidth + 2.0) * (2.0 * band.mapSize.h / tileHeight + 2.0);
  if (extent.leafTiles > kMaxWorkFactor * fill) {
    char text[160];
    std::snprintf(text, sizeof text, "%.0f tiles of level %d for %d x %d pixels is out of all proportion", extent.leafTiles,
                  extent.level, band.mapSize.w, band.mapSize.h);
    return text;
  }
  return std::string();
}

std::string bandProblem(const ImageBand& band, int32_t depth, int32_t tileWidth, int32_t tileHeight) {
  const WorldRect& r = band.rect;
  if (band.mapSize.w < 0 || band.mapSize.h < 0) {
    return "negative pixel size";
  }
  // Comes before the null test, so an empty band may carry no pixels.
  if (band.mapSize.w == 0 || band.mapSize.h == 0) {
    return std::string();
  }
  if (band.pixels == nullptr) {
    return "no pixels";
  }
  if (band.mapArrayDepth < depth) {
    return std::to_string(band.mapArrayDepth) + "-bit pixels into a " + std::to_string(depth) + "-bit map";
  }
  // The quotients are tested too: a tiny positive side can overflow them to infinity.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h) || !(r.w > 0.0) ||
      !(r.h > 0.0) || !std::isfinite(band.mapSize.w / r.w) || !std::isfinite(band.mapSize.h / r.h)) {
    return "world rectangle empty or not finite";
  }
  return insertionProblem(band, tileWidth, tileHeight);
}

}  // namespace maptree

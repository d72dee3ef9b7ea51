#include "tilepublish/formats/mercatorColumn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tilepublish/formats/quadHalving.h"

namespace maptree {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Our pixel row (0 at the north pole, 256 per tile at this level; a
// fraction within the row) of latitude lat: (90 - lat) / 180 of the
// level's 2^zoom x 256 rows.
double storeRowOf(double lat, int32_t zoom) {
  return (90.0 - lat) / 180.0 * static_cast<double>(int64_t{1} << zoom) * kExportTileSize;
}

}  // namespace

double mercatorLatitude(double v) { return std::atan(std::sinh(kPi * (1.0 - 2.0 * v))) * 180.0 / kPi; }

void mercatorSourceRows(int32_t zoom, int64_t y, int64_t* first, int64_t* last) {
  const double tiles = static_cast<double>(int64_t{1} << zoom);
  const double top = storeRowOf(mercatorLatitude(static_cast<double>(y) / tiles), zoom);
  const double bottom = storeRowOf(mercatorLatitude(static_cast<double>(y + 1) / tiles), zoom);
  const int64_t rows = (int64_t{1} << zoom) * kExportTileSize;
  // One pixel row of margin either way for the interpolation, clamped to
  // the map.
  const auto firstPixel = std::max<int64_t>(0, static_cast<int64_t>(std::floor(top)) - 1);
  const auto lastPixel = std::min<int64_t>(rows - 1, static_cast<int64_t>(std::floor(bottom)) + 1);
  *first = firstPixel / kExportTileSize;
  *last = lastPixel / kExportTileSize;
}

int64_t resampleMercatorTile(int32_t zoom, int64_t y, int64_t firstRow, const std::vector<const uint8_t*>& sources,
                             uint8_t* out) {
  constexpr int32_t n = kExportTileSize;
  const double tiles = static_cast<double>(int64_t{1} << zoom);
  const int64_t rows = (int64_t{1} << zoom) * n;
  const int64_t firstPixel = firstRow * n;
  const int64_t endPixel = firstPixel + static_cast<int64_t>(sources.size()) * n;
  // Our pixel row p (global at this level) in the sources, or null.
  const auto rowAt = [&](int64_t p) -> const uint8_t* {
    if (p < firstPixel || p >= endPixel || p < 0 || p >= rows) {
      return nullptr;
    }
    const uint8_t* tile = sources[static_cast<size_t>((p - firstPixel) / n)];
    return tile == nullptr ? nullptr : tile + ((p - firstPixel) % n) * n * 3;
  };
  int64_t present = 0;
  for (int32_t j = 0; j < n; ++j) {
    uint8_t* dst = out + int64_t{j} * n * 4;
    // 1. The latitude of output row j's centre, mercator v = (y + (j + 0.5)
    //    / 256) / 2^zoom.
    const double lat = mercatorLatitude((static_cast<double>(y) + (j + 0.5) / n) / tiles);
    // 2. Its place among our rows, s; our row k has its centre at k + 0.5,
    //    so s - 0.5 lies between the centres of rows floor(s - 0.5) and the
    //    next, at the fraction f from the first.
    const double s = storeRowOf(lat, zoom);
    const auto own = static_cast<int64_t>(std::floor(s));
    if (rowAt(own) == nullptr) {
      std::memset(dst, 0, static_cast<size_t>(n) * 4);
      continue;
    }
    const double p = s - 0.5;
    const auto k = static_cast<int64_t>(std::floor(p));
    const double f = p - static_cast<double>(k);
    const uint8_t* a = rowAt(k);
    const uint8_t* b = rowAt(k + 1);
    // 3. A missing neighbour row (an absent tile, beyond a pole) leaves the
    //    present one alone.
    if (a == nullptr) {
      a = b;
    }
    if (b == nullptr) {
      b = a;
    }
    for (int32_t x = 0; x < n * 3; x += 3) {
      for (int c = 0; c < 3; ++c) {
        // 4. Rounded half up: floor(value + 0.5), the value in 0..255.
        const double v = (1.0 - f) * a[x + c] + f * b[x + c];
        dst[x / 3 * 4 + c] = static_cast<uint8_t>(std::floor(v + 0.5));
      }
      dst[x / 3 * 4 + 3] = 255;
    }
    present += n;
  }
  return present;
}

}  // namespace maptree

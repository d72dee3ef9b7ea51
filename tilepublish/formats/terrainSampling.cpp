#include "tilepublish/formats/terrainSampling.h"

#include <algorithm>
#include <cmath>

namespace maptree {

std::vector<uint16_t> expandHeights(const uint8_t* samples, const PixelSize& size) {
  constexpr int32_t n = kHeightTileSize;
  std::vector<uint16_t> out(static_cast<size_t>(n) * n);
  // As expandToTile: the source sample under the centre of output sample
  // (x, y), trunc((2x + 1) w / 64), which never reaches w.
  for (int32_t y = 0; y < n; ++y) {
    const int64_t sy = (int64_t{2} * y + 1) * size.h / (2 * n);
    for (int32_t x = 0; x < n; ++x) {
      const int64_t sx = (int64_t{2} * x + 1) * size.w / (2 * n);
      const uint8_t* s = samples + (sy * size.w + sx) * 2;
      out[static_cast<size_t>(y) * n + static_cast<size_t>(x)] = static_cast<uint16_t>(s[0] << 8 | s[1]);
    }
  }
  return out;
}

std::vector<double> sampleTerrain(const HeightPatch& patch, int32_t level, int64_t x, int64_t y) {
  constexpr int32_t n = kHeightTileSize;
  const int64_t total = (int64_t{1} << patch.level) * n;  // our samples around the world, each way
  // Our sample (i, j) of the level, or null outside the map or the patch, or
  // in an absent tile.
  const auto sampleAt = [&](int64_t i, int64_t j) -> const uint16_t* {
    if (i < 0 || j < 0 || i >= total || j >= total) {
      return nullptr;
    }
    const int64_t c = i / n - patch.firstColumn;
    const int64_t r = j / n - patch.firstRow;
    if (c < 0 || r < 0 || c >= patch.columns || r >= patch.rows) {
      return nullptr;
    }
    const std::vector<uint16_t>& tile = patch.tiles[static_cast<size_t>(r * patch.columns + c)];
    return tile.empty() ? nullptr : &tile[static_cast<size_t>((j % n) * n + i % n)];
  };
  const double side = 180.0 / static_cast<double>(int64_t{1} << level);
  std::vector<double> out(static_cast<size_t>(kTerrainSamples) * kTerrainSamples);
  for (int32_t row = 0; row < kTerrainSamples; ++row) {
    // 1. The sample's latitude and longitude: the tile's edges and 64 steps.
    const double lat = 90.0 - (static_cast<double>(y) + row / 64.0) * side;
    // 2. Its place among our samples: (90 - lat) / 180 of our rows, minus
    //    0.5 since our sample j sits at j + 0.5.
    const double q = (90.0 - lat) / 180.0 * static_cast<double>(total) - 0.5;
    const auto j = static_cast<int64_t>(std::floor(q));
    const double fy = q - static_cast<double>(j);
    for (int32_t col = 0; col < kTerrainSamples; ++col) {
      const double lon = -180.0 + (static_cast<double>(x) + col / 64.0) * side;
      const double p = (lon + 180.0) / 360.0 * static_cast<double>(total) - 0.5;
      const auto i = static_cast<int64_t>(std::floor(p));
      const double fx = p - static_cast<double>(i);
      // 3. The four around it, weighted by nearness; absent ones left out
      //    and the weights of the others taken as the whole.
      double sum = 0, weight = 0;
      for (int dj = 0; dj < 2; ++dj) {
        for (int di = 0; di < 2; ++di) {
          const uint16_t* s = sampleAt(i + di, j + dj);
          const double w = (di == 0 ? 1 - fx : fx) * (dj == 0 ? 1 - fy : fy);
          if (s != nullptr && w > 0) {
            sum += w * *s;
            weight += w;
          }
        }
      }
      out[static_cast<size_t>(row) * kTerrainSamples + static_cast<size_t>(col)] = weight > 0 ? sum / weight : 0.0;
    }
  }
  return out;
}

std::vector<uint8_t> encodeHeightmap(const std::vector<double>& heights, uint8_t children) {
  std::vector<uint8_t> out;
  out.reserve(heights.size() * 2 + 2);
  for (const double h : heights) {
    // (h + 1000) x 5, rounded half up, in the 16 bits: -1000 m to 12107 m.
    const double v = std::floor((h + 1000.0) * 5.0 + 0.5);
    const auto value = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
  }
  out.push_back(children);
  out.push_back(0);
  return out;
}

}  // namespace maptree

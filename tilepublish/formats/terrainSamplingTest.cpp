#include "tilepublish/formats/terrainSampling.h"

#include <gtest/gtest.h>

#include <vector>

namespace maptree {
namespace {

TEST(TerrainSampling, HeightsBecomeFifthsOfAMetreAboveMinus1000RoundedAndClamped) {
  struct Case {
    double metres;
    uint16_t value;
  };
  // (h + 1000) x 5: 0 m is 5000; 0.1 m is 5000.5, rounded up; the ends clamp.
  const Case cases[] = {{-1000, 0}, {-2000, 0}, {0, 5000}, {0.1, 5001}, {0.09, 5000}, {12107, 65535}, {20000, 65535}};
  for (const Case& c : cases) {
    std::vector<double> heights(65 * 65, 0.0);
    heights[0] = c.metres;
    const std::vector<uint8_t> bytes = encodeHeightmap(heights, 0x0B);
    ASSERT_EQ(bytes.size(), 65u * 65u * 2u + 2u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, c.value) << c.metres;
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 5000);
    EXPECT_EQ(bytes[65 * 65 * 2], 0x0B);      // child bits as given
    EXPECT_EQ(bytes[65 * 65 * 2 + 1], 0);     // all land
  }
}

TEST(TerrainSampling, APlaneIsSampledExactlyAndAbsentTilesAreLeftOut) {
  // Our level 2 (4 x 4 tiles of 32 x 32) around Cesium level 0's tile (0, 0),
  // lon -180..0: sample (i, j) of the level holds i + 2 j metres, a plane in
  // the samples' centres, so bilinear sampling gives the plane itself.
  HeightPatch patch;
  patch.level = 2;
  patch.columns = 4;
  patch.rows = 4;
  for (int64_t r = 0; r < 4; ++r) {
    for (int64_t c = 0; c < 4; ++c) {
      std::vector<uint16_t> tile(32 * 32);
      for (int j = 0; j < 32; ++j) {
        for (int i = 0; i < 32; ++i) tile[j * 32 + i] = static_cast<uint16_t>(c * 32 + i + 2 * (r * 32 + j));
      }
      patch.tiles.push_back(r == 3 && c == 0 ? std::vector<uint16_t>() : tile);
    }
  }
  const std::vector<double> h = sampleTerrain(patch, 0, 0, 0);
  // Sample (col, row) of the tile: lon -180 + col x 180 / 64, and our
  // samples are 360 / 128 = 180 / 64 degrees apart, so our i = col - 0.5;
  // lat 90 - row x 180 / 64, ours 180 / 128 apart, so j = 2 row - 0.5.
  for (const int row : {5, 32, 40}) {
    for (const int col : {1, 33, 63}) {
      EXPECT_NEAR(h[row * 65 + col], (col - 0.5) + 2 * (row * 2 - 0.5), 1e-9) << col << "," << row;
    }
  }
  // The south-west tile is absent: its area takes the present samples
  // around it only, and 0 m where none is near.
  EXPECT_EQ(h[64 * 65 + 0], 0.0);
}

}  // namespace
}  // namespace maptree

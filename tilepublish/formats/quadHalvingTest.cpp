/*
 * Tests the pixel arithmetic on synthetic tiles whose colours are their own coordinates, so that
 * an output pixel tells which source pixels it came from. Halving is checked for its rounding, for
 * the seam between the two tiles and for an absent tile; expansion is compared with a separate
 * floating-point formula at every output pixel.
 */
#include "tilepublish/formats/quadHalving.h"

#include <gtest/gtest.h>

#include <vector>

namespace maptree {
namespace {

constexpr int32_t n = kExportTileSize;

// A 256 x 256 RGB tile whose pixel (x, y) is (x, y, v).
std::vector<uint8_t> coordinateTile(uint8_t v) {
  std::vector<uint8_t> t(static_cast<size_t>(n) * n * 3);
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      uint8_t* p = &t[(static_cast<size_t>(y) * n + x) * 3];
      // Coordinates run from 0 to 255 and so fit a byte without loss.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = v;
    }
  }
  return t;
}

const uint8_t* at(const std::vector<uint8_t>& rgba, int32_t x, int32_t y) {
  return &rgba[(static_cast<size_t>(y) * n + x) * 4];
}

TEST(QuadHalving, EachOutputRowAveragesTwoRowsOfItsOwnHalfRoundingHalfUp) {
  const std::vector<uint8_t> top = coordinateTile(10);
  const std::vector<uint8_t> bottom = coordinateTile(20);
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4);
  halveColumn(top.data(), bottom.data(), out.data());
  // Row r of the north half: top rows 2r and 2r + 1, green (2r + 2r + 1 + 1)
  // / 2 = 2r + 1 (the .5 rounded up); the south half the same from bottom.
  struct Case {
    int32_t x, y;
    uint8_t r, g, b;
  };
  // Rows 127 and 128 lie on either side of the seam. Row 127 averages top rows 254 and 255 to (254
  // + 255 + 1) / 2 = 255, and row 128 starts again with bottom rows 0 and 1, giving 1.
  for (const Case& c : {Case{0, 0, 0, 1, 10}, Case{7, 1, 7, 3, 10}, Case{255, 127, 255, 255, 10},
                        Case{3, 128, 3, 1, 20}, Case{200, 255, 200, 255, 20}}) {
    const uint8_t* p = at(out, c.x, c.y);
    EXPECT_EQ(p[0], c.r) << c.x << "," << c.y;
    EXPECT_EQ(p[1], c.g) << c.x << "," << c.y;
    EXPECT_EQ(p[2], c.b) << c.x << "," << c.y;
    EXPECT_EQ(p[3], 255) << c.x << "," << c.y;
  }
}

TEST(QuadHalving, AnAbsentTileLeavesExactlyItsHalfTransparent) {
  const std::vector<uint8_t> tile = coordinateTile(30);
  // The 0xAA fill shows whether the empty half is really cleared. The second round reuses the
  // buffer, so it must clear a half that the first round made opaque.
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4, 0xAA);
  for (const bool topPresent : {true, false}) {
    halveColumn(topPresent ? tile.data() : nullptr, topPresent ? nullptr : tile.data(), out.data());
    for (int32_t y = 0; y < n; ++y) {
      const bool present = (y < n / 2) == topPresent;
      for (const int32_t x : {0, 255}) {
        const uint8_t* p = at(out, x, y);
        EXPECT_EQ(p[3], present ? 255 : 0) << "row " << y;
        if (!present) {
          EXPECT_EQ(p[0] | p[1] | p[2], 0) << "row " << y;
        }
      }
    }
  }
}

TEST(QuadHalving, ReducedTilesAreExpandedByThePixelUnderEachCentre) {
  // A store's deepest tiles can be smaller, 136 x 68 for instance.
  struct Case {
    int32_t w, h;
  };
  // The sizes reach different paths: 256 x 3 copies whole rows and stretches only the height, 255
  // x 256 just misses that copy, and 1 x 1 spreads a single pixel over the tile.
  for (const Case c : {Case{136, 68}, Case{1, 1}, Case{256, 3}, Case{255, 256}}) {
    std::vector<uint8_t> src(static_cast<size_t>(c.w) * c.h * 3);
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        uint8_t* p = &src[(static_cast<size_t>(y) * c.w + x) * 3];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
      }
    }
    std::vector<uint8_t> dst(static_cast<size_t>(n) * n * 3);
    expandToTile(src.data(), PixelSize{c.w, c.h}, dst.data());
    for (int32_t y = 0; y < n; ++y) {
      for (int32_t x = 0; x < n; ++x) {
        // The centre (x + 0.5) / 256 of the tile in source pixels, floored.
        const auto sx = static_cast<int32_t>((x + 0.5) * c.w / n);
        // Dividing by 256 is exact in a double, so truncation agrees with the integer form. With h
        // = 3, row 84 gives 0.99 and takes source row 0, while row 85 gives 1.002 and takes row 1.
        const auto sy = static_cast<int32_t>((y + 0.5) * c.h / n);
        const uint8_t* p = &dst[(static_cast<size_t>(y) * n + x) * 3];
        ASSERT_EQ(p[0], static_cast<uint8_t>(sx)) << c.w << "x" << c.h << " at " << x << "," << y;
        ASSERT_EQ(p[1], static_cast<uint8_t>(sy)) << c.w << "x" << c.h << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace maptree

#include "map/tilePixels.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "map/averagingCombiner.h"
#include "map/mapTestSupport.h"

namespace maptree {
namespace {

using testing::Bytes;
using testing::patternPixels;
using testing::pixelAt;

constexpr WorldRect kUnit{0.0, 0.0, 1.0, 1.0};

TEST(TileSizeTest, ValidSizesAndBufferBytes) {
  const struct {
    PixelSize size;
    int32_t bpp;
    int64_t bytes;
  } cases[] = {
      {{0, 0}, 3, 32},         {{256, 256}, 3, 32 + 256 * 256 * 3}, {{65536, 1}, 4, 32 + 65536 * 4},
      {{257, 256}, 3, -1},     {{-1, 4}, 3, -1},                    {{4, -1}, 3, -1},
      {{1 << 20, 1 << 20}, 3, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tileBufferSize(c.size, c.bpp), c.bytes) << c.size.w << "x" << c.size.h;
    EXPECT_EQ(isValidTileSize(c.size), c.bytes >= 0);
  }
}

TEST(ClampedPixelTest, ClampsIntoTheAreaUnlessExact) {
  const Bytes pixels = patternPixels(4, 3, 3, 1);
  const struct {
    int64_t x, y;
    bool exact;
    int64_t wantX, wantY;  // -1: no pixel
  } cases[] = {
      {1, 2, true, 1, 2},   {-5, 1, false, 0, 1},  {9, 9, false, 3, 2},
      {4, 0, true, -1, -1}, {-1, 0, true, -1, -1}, {0, 3, true, -1, -1},
  };
  for (const auto& c : cases) {
    const uint8_t* p = clampedPixel(pixels.data(), {4, 3}, c.x, c.y, c.exact, 3);
    if (c.wantX < 0) {
      EXPECT_EQ(p, nullptr) << c.x << "," << c.y;
    } else {
      EXPECT_EQ(p, pixels.data() + (c.wantY * 4 + c.wantX) * 3) << c.x << "," << c.y;
    }
  }
  EXPECT_EQ(clampedPixel(pixels.data(), {0, 0}, 0, 0, false, 3), nullptr);
}

// Halving takes the even columns and rows; doubling repeats each pixel, and
// the last old column stands in where the rounding runs past it.
TEST(ResamplePixelsTest, NearestOldPixelRoundedHalfUp) {
  const Bytes src = patternPixels(4, 4, 3, 7);
  Bytes half(2 * 2 * 3);
  resamplePixels(src.data(), {4, 4}, kUnit, half.data(), {2, 2}, 3);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(pixelAt(half, 2, x, y, 3), pixelAt(src, 4, 2 * x, 2 * y, 3));
    }
  }
  Bytes wide(8 * 1 * 3);
  resamplePixels(src.data(), {4, 1}, kUnit, wide.data(), {8, 1}, 3);
  // Column mx takes old column trunc(mx / 2 + 0.5), clamped to 3.
  const int expected[8] = {0, 1, 1, 2, 2, 3, 3, 3};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(pixelAt(wide, 8, x, 0, 3), pixelAt(src, 4, expected[x], 0, 3)) << x;
  }
  // An area without pixels leaves the destination alone.
  Bytes untouched(12, 0xab);
  resamplePixels(src.data(), {0, 4}, kUnit, untouched.data(), {2, 2}, 3);
  EXPECT_EQ(untouched, Bytes(12, 0xab));
}

// Records which child pixels each combine call read, as (x, y) in a child
// area of the given width, and writes a marker.
class RecordingCombiner final : public PixelCombiner {
 public:
  RecordingCombiner(const uint8_t* base, int32_t width) : base(base), width(width) {}
  void combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
               uint8_t* out) const override {
    std::vector<std::pair<int, int>> call;
    for (const uint8_t* p : {p0, p1, p2, p3}) {
      const long at = p ? (p - base) / 3 : -1;
      call.emplace_back(p ? static_cast<int>(at % width) : -1, p ? static_cast<int>(at / width) : -1);
    }
    calls.push_back(call);
    out[0] = 0x11;
    out[1] = 0x22;
    out[2] = 0x33;
  }
  mutable std::vector<std::vector<std::pair<int, int>>> calls;

 private:
  const uint8_t* base;
  int32_t width;
};

TEST(RebuildQuadrantTest, ChildPixelsFollowTheChildsScale) {
  // Quadrant k's parent pixel (mx, my) is computed in call number mx x (h/2) + my
  // (columns outer is not needed: rows are outer here), so the table names
  // parent pixels by (mx, my) and looks the call up by position.
  const struct {
    int k;
    PixelSize child;
    TileScale scale;
    int mx, my;
    std::vector<std::pair<int, int>> reads;
  } cases[] = {
      {2, {256, 256}, {2, 2}, 0, 0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {1, {256, 256}, {2, 2}, 127, 127, {{254, 254}, {255, 254}, {254, 255}, {255, 255}}},
      {0, {150, 150}, {1.171875, 1.171875}, 127, 0, {{148, 0}, {149, 0}, {148, 1}, {149, 1}}},
      {0, {150, 150}, {1.171875, 1.171875}, 1, 0, {{1, 0}, {2, 0}, {1, 1}, {2, 1}}},
      // The last block of a reduced child is clamped to its edge.
      {3, {100, 100}, {1.6, 1.6}, 127, 127, {{99, 99}, {99, 99}, {99, 99}, {99, 99}}},
  };
  for (const auto& c : cases) {
    const Bytes child(static_cast<size_t>(c.child.w) * c.child.h * 3, 0);
    Bytes parent(256 * 256 * 3, 0);
    RecordingCombiner combiner(child.data(), c.child.w);
    uint8_t out[3];
    rebuildQuadrant(combiner, child.data(), c.child, c.scale, c.k, parent.data(), {256, 256}, 3, out);
    ASSERT_EQ(combiner.calls.size(), 128u * 128);
    EXPECT_EQ(combiner.calls[static_cast<size_t>(c.my) * 128 + c.mx], c.reads) << c.k << " " << c.mx;
    const int px = c.mx + (c.k < 2 ? 128 : 0), py = c.my + (c.k % 2 ? 128 : 0);
    EXPECT_EQ(pixelAt(parent, 256, px, py, 3), (Bytes{0x11, 0x22, 0x33}));
  }
}

TEST(RebuildQuadrantTest, OddSizeLeavesTheLastColumnAndRow) {
  const Bytes child(64 * 64 * 3, 0);
  Bytes parent(255 * 255 * 3, 0xaa);
  AveragingCombiner combiner(3);
  uint8_t out[3];
  for (int k = 0; k < 4; ++k) {
    rebuildQuadrant(combiner, child.data(), {64, 64}, {2, 2}, k, parent.data(), {255, 255}, 3, out);
  }
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(pixelAt(parent, 255, 254, i, 3), Bytes(3, 0xaa));
    EXPECT_EQ(pixelAt(parent, 255, i, 254, 3), Bytes(3, 0xaa));
    if (i < 254) {
      EXPECT_EQ(pixelAt(parent, 255, i, i, 3), Bytes(3, 0));
    }
  }
}

// copyQuadrant moves exactly the pixels rebuildQuadrant computes: a tile
// rebuilt from some children and keeping its earlier pixels elsewhere is
// the same whichever of the two filled each quadrant.
// The averaging combiner's row loop (pairs of neighbours for a child of
// twice the resolution) gives what the combiner's own per-pixel calls give.
class CallingCombiner final : public PixelCombiner {
 public:
  explicit CallingCombiner(const PixelCombiner& inner) : inner(inner) {}
  void combine(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
               uint8_t* out) const override {
    inner.combine(p0, p1, p2, p3, out);
  }

 private:
  const PixelCombiner& inner;
};

TEST(RebuildQuadrantTest, AveragingRowsGiveTheCombinersPixels) {
  const struct {
    PixelSize child;
    TileScale scale;
    int32_t bpp;
  } cases[] = {
      {{256, 256}, {2, 2}, 3},     {{256, 256}, {2, 1.5}, 3}, {{255, 256}, {2, 2}, 3},
      {{150, 97}, {1.171875, 0.75}, 3}, {{256, 256}, {2, 2}, 4}, {{256, 256}, {2, 2}, 2},
  };
  for (const auto& c : cases) {
    const AveragingCombiner averaging(c.bpp);
    const CallingCombiner calling(averaging);
    const Bytes child = patternPixels(c.child.w, c.child.h, c.bpp, 5);
    for (int k = 0; k < 4; ++k) {
      Bytes rows = patternPixels(256, 256, c.bpp, 6);
      Bytes calls = rows;
      uint8_t out[4] = {0, 0, 0, 0};
      rebuildQuadrant(averaging, child.data(), c.child, c.scale, k, rows.data(), {256, 256}, c.bpp, out);
      rebuildQuadrant(calling, child.data(), c.child, c.scale, k, calls.data(), {256, 256}, c.bpp, out);
      EXPECT_EQ(rows, calls) << c.child.w << "x" << c.child.h << " scale " << c.scale.x << " bpp " << c.bpp
                             << " k " << k;
    }
  }
}

TEST(CopyQuadrantTest, CopiesThePixelsRebuildQuadrantFills) {
  for (const PixelSize size : {PixelSize{256, 256}, PixelSize{255, 9}}) {
    const Bytes child(64 * 64 * 3, 0);
    const Bytes src(static_cast<size_t>(size.w) * size.h * 3, 0x01);
    AveragingCombiner combiner(3);
    uint8_t out[3];
    for (int k = 0; k < 4; ++k) {
      Bytes rebuilt(src.size(), 0xaa);
      rebuildQuadrant(combiner, child.data(), {64, 64}, {2, 2}, k, rebuilt.data(), size, 3, out);
      Bytes copied(src.size(), 0xaa);
      copyQuadrant(src.data(), copied.data(), size, k, 3);
      for (size_t i = 0; i < src.size(); ++i) {
        ASSERT_EQ(rebuilt[i] == 0, copied[i] == 0x01) << size.w << "x" << size.h << " k=" << k << " at " << i;
      }
    }
  }
}

TEST(SeedPixelsTest, ChildTakesTheParentPixelAtItsCorner) {
  const Bytes parent = patternPixels(6, 6, 3, 4);
  const struct {
    int slot;
    PixelSize child;
    std::vector<std::pair<int, int>> fromParent;  // child pixels in row order
  } cases[] = {
      // qw = 3, rx = 1.5: columns 3 + trunc(0), 3 + trunc(1.5).
      {1, {2, 2}, {{3, 3}, {4, 3}, {3, 4}, {4, 4}}},
      {2, {2, 2}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      // Enlarging: rx = 0.5, each parent pixel fills two child pixels.
      {0, {6, 1}, {{3, 0}, {3, 0}, {4, 0}, {4, 0}, {5, 0}, {5, 0}}},
      {3, {1, 3}, {{0, 3}, {0, 4}, {0, 5}}},
  };
  for (const auto& c : cases) {
    Bytes child(static_cast<size_t>(c.child.w) * c.child.h * 3, 0);
    seedPixels(parent.data(), {6, 6}, c.slot, child.data(), c.child, 3);
    for (size_t n = 0; n < c.fromParent.size(); ++n) {
      const int cx = static_cast<int>(n) % c.child.w, cy = static_cast<int>(n) / c.child.w;
      EXPECT_EQ(pixelAt(child, c.child.w, cx, cy, 3),
                pixelAt(parent, 6, c.fromParent[n].first, c.fromParent[n].second, 3))
          << c.slot << " " << n;
    }
  }
  // A parent without pixels copies nothing.
  Bytes child(4 * 3, 7);
  seedPixels(parent.data(), {0, 6}, 0, child.data(), {2, 2}, 3);
  EXPECT_EQ(child, Bytes(12, 7));
}

// Every pixel of the child, for enlarging and reducing seeds of every slot,
// is the parent pixel the rule names.
TEST(SeedPixelsTest, EveryChildPixelFollowsTheRule) {
  const struct {
    PixelSize parent, child;
    int32_t bpp;
  } cases[] = {
      {{256, 256}, {256, 256}, 3}, {{256, 256}, {256, 256}, 2}, {{200, 131}, {256, 256}, 4},
      {{256, 256}, {100, 37}, 3},  {{7, 5}, {256, 3}, 3},
  };
  for (const auto& c : cases) {
    const Bytes parent = patternPixels(c.parent.w, c.parent.h, c.bpp, 8);
    for (int slot = 0; slot < 4; ++slot) {
      Bytes child(static_cast<size_t>(c.child.w) * c.child.h * c.bpp, 0);
      seedPixels(parent.data(), c.parent, slot, child.data(), c.child, c.bpp);
      const int qw = c.parent.w / 2, qh = c.parent.h / 2;
      const int xoffset = slot < 2 ? qw : 0, yoffset = slot % 2 != 0 ? qh : 0;
      for (int y = 0; y < c.child.h; ++y) {
        for (int x = 0; x < c.child.w; ++x) {
          const int px = static_cast<int>(static_cast<double>(x) * qw / c.child.w) + xoffset;
          const int py = static_cast<int>(static_cast<double>(y) * qh / c.child.h) + yoffset;
          ASSERT_EQ(pixelAt(child, c.child.w, x, y, c.bpp), pixelAt(parent, c.parent.w, px, py, c.bpp))
              << c.parent.w << "x" << c.parent.h << " -> " << c.child.w << "x" << c.child.h << " slot " << slot
              << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(BlitPixelsTest, BandLandsWhereItsPixelsCoverTheTile) {
  // A 4 x 4 tile over the unit square and a 2 x 2 band over its lower right
  // quarter: tile pixel 2 samples (0.5 - 0.5) x 4 + 0.5 = 0.5, band pixel 0;
  // tile pixel 1 samples -0.5, outside.
  const Bytes band = {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 0, 4, 4, 4, 9};
  Bytes tile(4 * 4 * 3, 0xee);
  blitPixels(tile.data(), {4, 4}, kUnit, ImageBand{{0.5, 0.5, 0.5, 0.5}, {2, 2}, band.data(), 32}, 3);
  Bytes expected(4 * 4 * 3, 0xee);
  auto put = [&expected](int x, int y, uint8_t v) {
    std::fill_n(expected.begin() + (y * 4 + x) * 3, 3, v);
  };
  put(2, 2, 1);
  put(3, 2, 2);
  put(3, 3, 4);  // (2, 3) is transparent in the band and keeps its pixel; alpha 9 copies
  EXPECT_EQ(tile, expected);
}

// An opaque band lands exactly as the same band with every pixel's alpha at
// 255, whatever its resolution against the tile's: at the same resolution
// (aligned, or shifted by part of a pixel and reaching past the tile),
// enlarged, reduced, and narrower than a tile row.
TEST(BlitPixelsTest, AnOpaqueBandLandsAsTheSameBandWithFullAlpha) {
  const struct {
    WorldRect tileRect;
    PixelSize tile;
    WorldRect bandRect;
    PixelSize band;
    int32_t bpp;
  } cases[] = {
      {kUnit, {256, 256}, {0.0, 0.25, 1.0, 0.5}, {256, 128}, 3},
      {kUnit, {256, 256}, {0.3001, -0.1, 1.0, 0.5}, {256, 128}, 3},
      {{0.25, 0.5, 0.125, 0.125}, {256, 256}, {0.2, 0.49, 0.5, 0.0625}, {1024, 128}, 3},
      {kUnit, {256, 256}, {0.1, 0.1, 0.5, 0.5}, {64, 64}, 3},
      {kUnit, {256, 256}, {0.0, 0.0, 1.0, 1.0}, {512, 512}, 3},
      {kUnit, {200, 150}, {-0.05, 0.0, 0.7, 1.0}, {99, 150}, 3},
      {kUnit, {256, 256}, {0.5, 0.0, 5.0 / 256, 1.0}, {5, 256}, 3},
      {kUnit, {256, 256}, {0.2, 0.2, 1.0, 1.0}, {256, 256}, 2},
  };
  for (const auto& c : cases) {
    const Bytes opaque = patternPixels(c.band.w, c.band.h, c.bpp, 3);
    Bytes withAlpha;
    for (size_t p = 0; p < opaque.size(); p += static_cast<size_t>(c.bpp)) {
      withAlpha.insert(withAlpha.end(), opaque.begin() + static_cast<std::ptrdiff_t>(p),
                       opaque.begin() + static_cast<std::ptrdiff_t>(p) + c.bpp);
      withAlpha.resize(withAlpha.size() + static_cast<size_t>(3 - c.bpp), 0);
      withAlpha.push_back(255);
    }
    Bytes runs = patternPixels(c.tile.w, c.tile.h, c.bpp, 4);
    Bytes pixels = runs;
    blitPixels(runs.data(), c.tile, c.tileRect, ImageBand{c.bandRect, c.band, opaque.data(), 8 * c.bpp}, c.bpp);
    blitPixels(pixels.data(), c.tile, c.tileRect, ImageBand{c.bandRect, c.band, withAlpha.data(), 32}, c.bpp);
    EXPECT_EQ(runs, pixels) << c.bandRect.x << "," << c.bandRect.y << " " << c.band.w << "x" << c.band.h
                            << " bpp " << c.bpp;
    EXPECT_NE(runs, patternPixels(c.tile.w, c.tile.h, c.bpp, 4));
  }
}

}  // namespace
}  // namespace maptree

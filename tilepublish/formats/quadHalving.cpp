#include "tilepublish/formats/quadHalving.h"

#include <cstring>

namespace maptree {

void expandToTile(const uint8_t* src, const PixelSize& size, uint8_t* dst) {
  constexpr int32_t n = kExportTileSize;
  // The centre of output pixel x lies at (x + 0.5) / 256 of the tile, in
  // source pixels (x + 0.5) w / 256 = (2x + 1) w / 512. Integer division
  // truncates, which for these non-negative values is the floor: the source
  // pixel that contains the centre. The largest value, (511 w) / 512, is
  // below w, so no index runs past the source.
  for (int32_t y = 0; y < n; ++y) {
    const int64_t sy = (int64_t{2} * y + 1) * size.h / (2 * n);
    const uint8_t* row = src + sy * size.w * 3;
    uint8_t* out = dst + int64_t{y} * n * 3;
    if (size.w == n) {
      std::memcpy(out, row, static_cast<size_t>(n) * 3);
      continue;
    }
    for (int32_t x = 0; x < n; ++x) {
      const int64_t sx = (int64_t{2} * x + 1) * size.w / (2 * n);
      std::memcpy(out + int64_t{x} * 3, row + sx * 3, 3);
    }
  }
}

void halveColumn(const uint8_t* top, const uint8_t* bottom, uint8_t* out) {
  constexpr int32_t n = kExportTileSize;
  // Step by step, for output row r (0 at the north):
  // 1. Stack the two tiles: stacked row s is top row s for s < 256 and
  //    bottom row s - 256 after it, 512 rows of 180/2^k/512 degrees.
  // 2. Output row r covers stacked rows 2r and 2r + 1, so rows 0..127 come
  //    from the top tile (its rows 2r, 2r + 1) and rows 128..255 from the
  //    bottom tile (its rows 2r - 256, 2r - 255): an output row never mixes
  //    the two, and an absent tile leaves exactly its half empty.
  // 3. Each channel is the mean of the two samples, (a + b + 1) / 2 in
  //    integers: the division truncates, so with the + 1 a mean that ends in
  //    .5 rounds up, the others to the nearest. Columns stay as they are:
  //    our pixel width is already the output's.
  for (int32_t r = 0; r < n; ++r) {
    const uint8_t* tile = r < n / 2 ? top : bottom;
    uint8_t* dst = out + int64_t{r} * n * 4;
    if (tile == nullptr) {
      std::memset(dst, 0, static_cast<size_t>(n) * 4);
      continue;
    }
    const int32_t first = 2 * (r % (n / 2));
    const uint8_t* a = tile + int64_t{first} * n * 3;
    const uint8_t* b = a + int64_t{n} * 3;
    for (int32_t x = 0; x < n; ++x) {
      for (int c = 0; c < 3; ++c) {
        dst[x * 4 + c] = static_cast<uint8_t>((a[x * 3 + c] + b[x * 3 + c] + 1) / 2);
      }
      dst[x * 4 + 3] = 255;
    }
  }
}

void dropAlpha(const uint8_t* rgba, int64_t count, uint8_t* rgb) {
  for (int64_t i = 0; i < count; ++i) {
    rgb[i * 3] = rgba[i * 4];
    rgb[i * 3 + 1] = rgba[i * 4 + 1];
    rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
}

}  // namespace maptree

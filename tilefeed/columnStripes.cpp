#include "tilefeed/columnStripes.h"

#include <algorithm>

#include "base/check.h"

namespace maptree {

// kStripeColumns: memory grows with the width read at once. The band buffers
// take 3 to 13 bytes a pixel of a 256-row band, counting the second band that
// a reader fills ahead and GDAL's mask and height rows (0.75 to 3.3 KB a
// column), and the insertion keeps a row of open tiles along the band's
// bottom edge at every level (about 1.5 KB a column more). At 32768 columns
// that is about 200 MB (a 200000-column image in stripes of 28604 measured
// 146 MB as PNG, 176 MB as strip TIFF), the memory of a 32768-pixel-wide
// image whatever the width, against 0.85 to 0.9 GB at once for that image.
// The price of a stripe: each pass reads the file again from the top (the PNG
// and TIFF readers decode every row of it and keep the stripe's columns), the
// tiles on a seam are stored by one pass and decoded again by the next (one
// more JPEG round trip for their pixels on the first side), and the ancestors
// are rebuilt once a stripe. Images up to this width are read in one pass,
// exactly as they always were.
//
// kSeamColumns: stored with nothing beyond the stripe's edge, JPEG's chroma
// subsampling and block transform would smear the empty side into the last
// columns of a seam tile, which the next pass keeps (it blits only its own
// pixels). Reaching 32 columns on stores the seam tiles with image on both
// sides: the deepest tiles hold one to two pixels per image pixel (the
// insertion stops at the first level that fine), so that is 32 to 64 tile
// pixels, two or more of JPEG's 16 x 16 blocks of subsampled chroma, which
// keeps the smearing outside the columns the next pass leaves alone. That
// pass writes the same samples over the reached columns again.

ColumnStripes columnStripes(int64_t first, int64_t columns, int64_t limit) {
  MAPTREE_CHECK(columns > 0 && limit > 0, "columns>0&&limit>0");
  ColumnStripes stripes;
  stripes.first = first;
  stripes.columns = columns;
  if (columns <= limit) {
    stripes.count = 1;
    stripes.step = columns;
    return stripes;
  }
  // Both quotients round up ((a + b - 1) / b): count so that count stripes
  // of at most limit columns cover the range, then step so that count
  // steps do. step <= limit, since count >= columns / limit; and
  // (count - 1) × step <= (count - 1) × limit < columns, so the last stripe
  // starts inside the range and is never empty. It is narrower than the
  // others by count × step - columns, less than count columns.
  stripes.count = (columns + limit - 1) / limit;
  stripes.step = (columns + stripes.count - 1) / stripes.count;
  return stripes;
}

StripeSpan stripeSpan(const ColumnStripes& stripes, int64_t s) {
  MAPTREE_CHECK(s >= 0 && s < stripes.count, "0<=s<stripes.count");
  if (stripes.count == 1) {
    return StripeSpan{stripes.first, stripes.columns};
  }
  const int64_t offset = s * stripes.step;
  return StripeSpan{stripes.first + offset, std::min(stripes.step + kSeamColumns, stripes.columns - offset)};
}

int64_t widestStripe(const ColumnStripes& stripes) {
  return stripes.count == 1 ? stripes.columns : std::min(stripes.step + kSeamColumns, stripes.columns);
}

WorldRect stripeRect(const WorldRect& band, int64_t first, int64_t count, int64_t width) {
  const double total = static_cast<double>(width);
  // Column counts divided by the width first, then scaled by the world
  // width: x + (c / W) × w, never x + c × w / W.
  return WorldRect{band.x + (static_cast<double>(first) / total) * band.w, band.y,
                   (static_cast<double>(count) / total) * band.w, band.h};
}

}  // namespace maptree

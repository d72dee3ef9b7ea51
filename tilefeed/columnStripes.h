// The column stripes of a wide image. Every band source holds a band of
// rows and the insertion holds a row of open tiles along the band's lower
// edge, both as wide as the band; an image wider than one pass reads is
// therefore cut into column stripes, each inserted as a pass of its own
// from the top row to the bottom one, so that memory stays that of an image
// one stripe wide whatever the width. The readers of tilefeed (PNG, strip
// TIFF and GDAL) share this geometry, so they cut a given width alike.
#ifndef MAPTREE_TILEFEED_COLUMNSTRIPES_H
#define MAPTREE_TILEFEED_COLUMNSTRIPES_H

#include <cstdint>

#include "map/worldRect.h"

namespace maptree {

// The widest range of columns read in one pass (see columnStripes.cpp for
// what it costs and saves).
constexpr int64_t kStripeColumns = 32768;

// How far a stripe reaches into the next one, so that the tiles on the seam
// are stored with image on both sides of it (columnStripes.cpp says why).
constexpr int64_t kSeamColumns = 32;

// The stripes that columns [first, first + columns) of an image are read in.
struct ColumnStripes {
  int64_t first = 0;    // the range's first column
  int64_t columns = 0;  // the range's width
  int64_t count = 1;    // stripes; 1: one pass over the whole range
  int64_t step = 0;     // from one stripe's first column to the next one's
};

// A stripe's columns [first, first + count) of the image.
struct StripeSpan {
  int64_t first = 0;
  int64_t count = 0;
};

// Cuts columns [first, first + columns) into stripes of at most limit
// columns (kStripeColumns in the programs; tests pass small limits): a
// range of up to limit columns is one stripe, exactly the range; a wider
// one is ceil(columns / limit) stripes of equal step, the last one narrower
// by the rounding, none empty. REQUIRES: columns > 0, limit > 0.
ColumnStripes columnStripes(int64_t first, int64_t columns, int64_t limit = kStripeColumns);

// The columns stripe s reads: the whole range for a single stripe; else
// from first + s × step on, step + kSeamColumns columns, cut at the range's
// end. REQUIRES: 0 <= s < stripes.count.
StripeSpan stripeSpan(const ColumnStripes& stripes, int64_t s);

// The most columns any stripe reads: the width of a stripe's band buffer.
int64_t widestStripe(const ColumnStripes& stripes);

// The world rectangle of columns first .. first + count - 1 of a band of
// width columns that covers band: x is band.x + (first / width) × band.w
// and w is (count / width) × band.w, each quotient taken in double
// precision before it is multiplied, as bandRect does for rows, so that the
// stripes of one band meet where the same quotient puts them; y and h are
// the band's. REQUIRES: width > 0.
WorldRect stripeRect(const WorldRect& band, int64_t first, int64_t count, int64_t width);

}  // namespace maptree

#endif

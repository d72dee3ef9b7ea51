// The pixel arithmetic of tiles on plain pixel areas: validity of sizes,
// clamped addressing, resampling, seeding a new child from its parent,
// rebuilding a quadrant from a child and blitting a band. No I/O and no
// state: every buffer, scratch ones included, is passed in by the caller.
#ifndef MAPTREE_MAP_TILEPIXELS_H
#define MAPTREE_MAP_TILEPIXELS_H

#include <cstdint>
#include <vector>

#include "format/limits.h"
#include "map/imageBand.h"
#include "map/pixelCombiner.h"
#include "map/pixelSize.h"
#include "map/worldRect.h"

namespace maptree {

struct TileScale {
  double x, y;
};

struct PixelWorldSize {
  double w, h;
};

// A pixel area of size s holds s.w x s.h pixels of bpp bytes, row stride s.w.

// True when 0 <= w, 0 <= h and w x h <= kMaxTilePixels (format/limits.h).
bool isValidTileSize(const PixelSize& size);

// The pixel size a tile buffer's header gives, or 0 x 0 when the buffer is
// too short for the header or for the pixels it announces.
PixelSize bufferPixelSize(const std::vector<uint8_t>& buffer, int32_t bpp);

// Bytes of a tile buffer of that size: 32 + w x h x bpp, or -1 when the size
// is not a valid tile size.
int64_t tileBufferSize(const PixelSize& size, int32_t bpp);

// The address of pixel (x, y) in a pixel area of size, or null. Unless exact,
// x and y are first clamped into the area (x < 0 -> 0, x >= w -> w - 1, and
// the same for y), so only an area without pixels gives null.
const uint8_t* clampedPixel(const uint8_t* pixels, const PixelSize& size, int64_t x, int64_t y, bool exact,
                            int32_t bpp);

// Nearest-neighbour resampling of src (srcSize) over the world rectangle rect
// into dst (dstSize): new pixel (mx, my) takes old pixel
// (trunc(mx x (rect.w / dstW) x (srcW / rect.w) + 0.5), the same for y), the
// last column or row where that runs past (and the first, for a degenerate
// rect, where the sum is not positive). Does nothing when src has no pixels.
void resamplePixels(const uint8_t* src, const PixelSize& srcSize, const WorldRect& rect, uint8_t* dst,
                    const PixelSize& dstSize, int32_t bpp);

// Fills the new child of slot i (child, childSize) from its quadrant of the
// parent (parent, parentSize): child pixel (c, r) takes parent pixel
// (trunc(c x qw / cW) + xoffset, trunc(r x qh / cH) + yoffset) with qw =
// pW / 2, qh = pH / 2, xoffset = qw for i < 2 and yoffset = qh for odd i.
// Copies nothing when the parent has no pixels.
void seedPixels(const uint8_t* parent, const PixelSize& parentSize, int i, uint8_t* child,
                const PixelSize& childSize, int32_t bpp);

// True when seedPixels writes every pixel of such a child: both sizes are
// valid tile sizes with pixels.
bool seedFillsChild(const PixelSize& parentSize, const PixelSize& childSize);

// Recomputes quadrant k of parent (size) from a child (childPixels,
// childSize, its scale): parent pixel (xoffset + mx, yoffset + my) is
// combine(child (sx, sy), (sx + 1, sy), (sx, sy + 1), (sx + 1, sy + 1)) with
// sx = trunc(mx x scale.x), sy = trunc(my x scale.y), clamped addressing.
// out is a scratch pixel of bpp bytes.
void rebuildQuadrant(const PixelCombiner& combiner, const uint8_t* childPixels, const PixelSize& childSize,
                     const TileScale& childScale, int k, uint8_t* parent, const PixelSize& size, int32_t bpp,
                     uint8_t* out);

// Copies quadrant k of src to the same quadrant of dst, both pixel areas of
// size: the quadrant rebuildQuadrant fills (integer halves; with an odd size
// the last column or row is in no quadrant and not copied).
void copyQuadrant(const uint8_t* src, uint8_t* dst, const PixelSize& size, int k, int32_t bpp);

// Resamples the band into the pixel area of a tile of size covering
// tileRect: tile pixel (mx, my) takes the band pixel that contains the
// tile pixel's corner at the smaller x and y, rounded half up; pixels that
// fall outside the band, and transparent ones of a 32-bit band (alpha 0),
// are left as they were. REQUIRES: band.mapArrayDepth / 8 >= bpp and the
// tile has pixels.
void blitPixels(uint8_t* tile, const PixelSize& size, const WorldRect& tileRect, const ImageBand& band,
                int32_t bpp);

// True when blitPixels would replace every pixel of such a tile: the band
// reaches all of it and is not 32-bit (which may hold transparent pixels).
bool bandCoversTile(const PixelSize& size, const WorldRect& tileRect, const ImageBand& band, int32_t bpp);

}  // namespace maptree

#endif

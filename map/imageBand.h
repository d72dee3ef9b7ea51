// A band of consecutive source rows with the world rectangle it covers, as
// handed to ImageInsertion::insert.
#ifndef MAPTREE_MAP_IMAGEBAND_H
#define MAPTREE_MAP_IMAGEBAND_H

#include <cstdint>

#include "map/pixelSize.h"
#include "map/worldRect.h"

namespace maptree {

// pixels holds mapSize.w x mapSize.h pixels of mapArrayDepth/8 bytes each,
// row-major, row 0 at rect.y, without gaps: pixel (x, y) starts at byte
// (y x mapSize.w + x) x mapArrayDepth/8. 24-bit pixels are R, G, B; 32-bit
// ones R, G, B, A (alpha 0 = transparent). The pixels are borrowed.
struct ImageBand {
  WorldRect rect;
  PixelSize mapSize;
  const uint8_t* pixels;
  int32_t mapArrayDepth;
};

}  // namespace maptree

#endif

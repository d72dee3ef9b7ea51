// Fuzzes MapServer insertion with bands of any geometry: the input chooses
// up to three bands (world rectangle, including rectangles far outside the
// unit square, tiny or huge ones; pixel size; source depth; pixels) and the
// map's encoding, and they are inserted into a map of 16 x 16 tiles in a
// fresh store. The programs pass command-line numbers to the same insertion
// unchecked, so no rectangle may lead to undefined behaviour.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/report.h"
#include "fuzz/fuzzSupport.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"

namespace {

double coordinate(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeProbability<double>();            // inside the unit square
    case 1: return in.ConsumeFloatingPointInRange<double>(-4, 4);
    case 2: return in.ConsumeFloatingPoint<double>();          // anything, infinities included
    default: return in.ConsumeProbability<double>() * 1e-12;   // very small
  }
}

// Roughly how many tiles inserting the band creates: it descends to the
// level whose tiles are as dense as the band along its denser axis, and
// there covers its extent (within the unit square) along both axes. A band
// much denser along one axis than along the other thus reaches a level with
// a very large number of tiles along the other: a rectangle of 1e-6 x 1 for
// a square image asks for a million tiles. That is what the pyramid is, not
// a fault of the insertion, and such inputs are left out.
double tilesCreated(const maptree::WorldRect& rect, const maptree::PixelSize& size, int32_t tileSize) {
  const double densityX = size.w / rect.w, densityY = size.h / rect.h;
  const double density = std::max(std::fabs(densityX), std::fabs(densityY));
  const double level = std::max(0.0, std::ceil(std::log2(std::max(1.0, density / tileSize))));
  const double across = std::ldexp(1.0, static_cast<int>(std::min(level, 2000.0)));
  return (std::min(std::fabs(rect.w), 1.0) * across + 2) * (std::min(std::fabs(rect.h), 1.0) * across + 2) *
         (level + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const maptree::TileCompression kCompressions[] = {maptree::TileCompression::Raw,
                                                           maptree::TileCompression::Png,
                                                           maptree::TileCompression::Jpg};
  const maptree::TileCompression compression = in.PickValueInArray(kCompressions);
  const std::string& dir = maptree::fuzz::scratchDir();
  maptree::fuzz::emptyDir(dir);
  try {
    maptree::AveragingCombiner combiner(3);
    maptree::MapServer map(&combiner, 24, 16, 16, dir, compression);
    // The bands as the bands of one image, which keeps tiles open between
    // them (the program's way): later bands reach tiles the ones before
    // closed, or kept open.
    maptree::ImageInsertion insertion(map, nullptr);
    const int bands = in.ConsumeIntegralInRange<int>(1, 3);
    for (int b = 0; b < bands; ++b) {
      maptree::WorldRect rect;
      rect.x = coordinate(in);
      rect.y = coordinate(in);
      rect.w = coordinate(in);
      rect.h = coordinate(in);
      const maptree::PixelSize pixelSize{in.ConsumeIntegralInRange<int32_t>(0, 48),
                                         in.ConsumeIntegralInRange<int32_t>(0, 48)};
      // NaN and infinite estimates come from rectangles the insertion refuses.
      if (tilesCreated(rect, pixelSize, 16) > 2000) continue;
      static const int32_t kDepths[] = {0, 24, 32, 16, 8};
      const int32_t depth = in.PickValueInArray(kDepths);
      const int32_t bytesPerPixel = depth == 0 ? 3 : depth / 8;
      std::vector<uint8_t> pixels(static_cast<size_t>(pixelSize.w) * pixelSize.h * bytesPerPixel);
      const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(64);
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
      insertion.insert(maptree::ImageBand{rect, pixelSize, pixels.empty() ? nullptr : pixels.data(), depth});
    }
    insertion.finish();
    map.flush();
  } catch (const maptree::fuzz::CheckStop& stop) {
    maptree::fuzz::countCheck(stop);
  }
  return 0;
}

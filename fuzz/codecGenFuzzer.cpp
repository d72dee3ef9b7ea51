// Fuzzes readPNG and readJPG with well-formed streams of every layout built
// from the input (see generatedImages.h), then cut or changed, decoded into
// destination areas of the exact decoded size, one byte less, or a tile's
// size. The areas are allocated to their exact size, so the sanitizer sees
// any byte written past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"
#include "fuzz/fuzzSupport.h"
#include "fuzz/generatedImages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool png = in.ConsumeBool();
  std::vector<uint8_t> stream = png ? maptree::fuzz::makePng(in) : maptree::fuzz::makeJpeg(in);
  if (stream.empty()) return 0;
  maptree::fuzz::damage(in, stream);
  // Destination: room for the largest decoded layout of the generator
  // (80 x 600 pixels x 8 bytes for PNG, 300 x 300 x 3 for JPEG), less an
  // amount the input picks, or a colour tile.
  const int32_t largest = png ? 80 * 600 * 8 : 300 * 300 * 3;
  int32_t destinationSize = 0;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: destinationSize = largest; break;
    case 1: destinationSize = in.ConsumeIntegralInRange<int32_t>(0, largest); break;
    default: destinationSize = 3 * 256 * 256; break;
  }
  constexpr uint8_t kFill = 0x5a;
  std::vector<uint8_t> destination(static_cast<size_t>(destinationSize), kFill);
  const int32_t streamSize = static_cast<int32_t>(stream.size());
  if (png) {
    if (!maptree::readPNG(stream.data(), streamSize, destination.data(), destinationSize, maptree::discardLogger())) {
      for (uint8_t byte : destination) {
        if (byte != kFill) std::abort();  // a failed decode wrote into the destination
      }
    }
  } else {
    maptree::readJPG(stream.data(), streamSize, destination.data(), destinationSize);
  }
  return 0;
}

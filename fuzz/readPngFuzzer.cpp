// Fuzzes readPNG with arbitrary streams and destination areas of several
// sizes. The area is allocated to its exact size so that the sanitizer sees
// any byte written past it; a failed decode must leave it untouched.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/pngutils.h"
#include "fuzz/destinationSize.h"
#include "fuzz/fuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const int32_t destinationSize = maptree::fuzz::destinationSize(data, size);
  constexpr uint8_t kFill = 0xa5;
  std::vector<uint8_t> destination(static_cast<size_t>(destinationSize), kFill);
  // data() of an empty vector may be null; the codec must cope with that too.
  const bool ok = maptree::readPNG(data, static_cast<int32_t>(size), destination.data(), destinationSize,
                                   maptree::discardLogger());
  if (!ok) {
    for (uint8_t byte : destination) {
      if (byte != kFill) {
        std::abort();  // a failed decode wrote into the destination
      }
    }
  }
  return 0;
}

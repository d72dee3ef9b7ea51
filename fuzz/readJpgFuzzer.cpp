// Fuzzes readJPG with arbitrary streams and destination areas of several
// sizes, allocated to their exact size so that the sanitizer sees any byte
// written past them.
#include <cstdint>
#include <vector>

#include "codecs/jpgutils.h"
#include "fuzz/destinationSize.h"
#include "fuzz/fuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  const int32_t destinationSize = maptree::fuzz::destinationSize(data, size);
  std::vector<uint8_t> destination(static_cast<size_t>(destinationSize), 0);
  maptree::readJPG(data, static_cast<int32_t>(size), destination.data(), destinationSize);
  return 0;
}

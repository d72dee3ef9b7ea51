// Fuzzes tilefeed's PNG band source: the input, written to a file, is sniffed
// and imported as tilefeed does, into a sink that reads every band in full.
#include <cstdint>
#include <cstdlib>

#include "base/report.h"
#include "fuzz/bandSourceFuzzer.h"
#include "fuzz/fuzzSupport.h"
#include "tilefeed/pngSource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = maptree::fuzz::scratchDir() + "/input.png";
  maptree::fuzz::writeFile(path, data, size);
  maptree::fuzz::importPngChecked(path, maptree::WorldRect{0.1, 0.2, 0.3, 0.4});
  return 0;
}

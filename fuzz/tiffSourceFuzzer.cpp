// Fuzzes tilefeed's TIFF band source: the input, written to a file, is
// imported as tilefeed does, into a sink that reads every band in full.
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>

#include "base/report.h"
#include "fuzz/bandSourceFuzzer.h"
#include "fuzz/fuzzSupport.h"
#include "tilefeed/tiffSource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  // libtiff's messages about damaged files would drown the fuzzer's output.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = maptree::fuzz::scratchDir() + "/input.tif";
  maptree::fuzz::writeFile(path, data, size);
  maptree::fuzz::importTiffChecked(path, maptree::WorldRect{0.1, 0.2, 0.3, 0.4});
  return 0;
}

// Fuzzes tilefeed's PNG band source with well-formed PNGs of every layout,
// made from the input: the input chooses the header (size, bit depth, colour
// type, interlacing, a palette, a transparency chunk), the pixel bytes, and
// then a cut or a changed byte in the written file. libpng itself is not
// instrumented, so a fuzzer working on raw bytes rarely gets past its checks;
// building the file here reaches every conversion path of the source.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/report.h"
#include "fuzz/bandSourceFuzzer.h"
#include "fuzz/fuzzSupport.h"
#include "fuzz/generatedImages.h"
#include "tilefeed/pngSource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<uint8_t> file = maptree::fuzz::makePng(in);
  if (file.empty()) return 0;
  maptree::fuzz::damage(in, file);
  const std::string path = maptree::fuzz::scratchDir() + "/generated.png";
  maptree::fuzz::writeFile(path, file.data(), file.size());
  maptree::fuzz::importPngChecked(path, maptree::WorldRect{0, 0, 1, 1});
  return 0;
}

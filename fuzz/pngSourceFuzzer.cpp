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
  maptree::SourceFile file;
  const maptree::SourceKind kind = maptree::sniffPNG(path, &file);
  if (kind != maptree::SourceKind::Png) return 0;
  maptree::fuzz::ReadingSink sink;
  const int status = maptree::importPNG(std::move(file), path, maptree::WorldRect{0.1, 0.2, 0.3, 0.4}, sink);
  if (status != maptree::kStatusOk && status != maptree::kStatusFailed &&
      status != maptree::kStatusColourTypeRefused) {
    std::abort();
  }
  // A refused colour type must not touch the store.
  if (status == maptree::kStatusColourTypeRefused && sink.opened) std::abort();
  maptree::resetFailures();
  return 0;
}

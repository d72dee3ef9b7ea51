// Differential harness of the PNG reader's inflate (tilefeed/pngInflate.h):
// the input, written to a file, is decoded by libpng alone and imported by
// importPNG; the two must agree on success, on every pixel, and on how many
// bands a failure leaves (those of the rows libpng alone read). Aborts on
// any disagreement, so the fuzzer keeps the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzSupport.h"
#include "tilefeed/pngReference.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/stripSource.h"

namespace {

// Decoded images larger than this are not compared (the header alone can
// claim gigabytes).
constexpr uint64_t kMaxCompared = uint64_t(64) << 20;

class KeepingSink final : public maptree::BandSink {
 public:
  bool open() override { return true; }
  bool insert(const maptree::WorldRect&, const maptree::PixelSize& size, const uint8_t* pixels,
              int32_t depth) override {
    const size_t bytes = size_t(size.w) * size_t(size.h) * size_t(depth / 8);
    kept.insert(kept.end(), pixels, pixels + bytes);
    return true;
  }
  bool finishImage() override { return true; }
  std::vector<uint8_t> kept;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = maptree::fuzz::scratchDir() + "/input.png";
  maptree::fuzz::writeFile(path, data, size);
  const maptree::PngReference ref = maptree::decodePngReference(path, kMaxCompared);
  if (!ref.rgb || ref.error == "too large to compare" || ref.width == 0) return 0;
  maptree::SourceFile file;
  if (maptree::sniffPNG(path, &file) != maptree::SourceKind::Png) return 0;
  KeepingSink sink;
  const maptree::ImportResult result =
      maptree::importPNG(std::move(file), path, maptree::WorldRect{0, 0, 1, 1}, sink, maptree::SizeLimit::kNone);
  if (ref.ok != (result == maptree::ImportResult::kImported)) std::abort();
  const size_t rowBytes = size_t(ref.width) * size_t(ref.bytesPerPixel);
  const int64_t rows = ref.ok || ref.rowsRead == ref.height ? ref.height : ref.rowsRead / 256 * 256;
  if (sink.kept.size() != size_t(rows) * rowBytes) std::abort();
  for (size_t i = 0; i < sink.kept.size(); ++i) {
    if (sink.kept[i] != ref.pixels[i]) std::abort();
  }
  return 0;
}

// The part the PNG and TIFF band-source harnesses share: the input goes to a
// temporary file, the source reads it as tilefeed would and once more in
// column stripes of kFuzzStripeColumns (so that small inputs take the path
// of images wider than one pass), and every band it hands over is read in
// full by a sink that keeps nothing, so that the sanitizer sees any band
// shorter than it claims to be.
#ifndef MAPTREE_FUZZ_BANDSOURCEFUZZER_H
#define MAPTREE_FUZZ_BANDSOURCEFUZZER_H

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <string>

#include "map/pixelSize.h"
#include "map/worldRect.h"
#include "base/report.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/stripSource.h"
#include "tilefeed/tiffSource.h"

namespace maptree {
namespace fuzz {

// Narrow enough that most inputs make several stripes, each reaching its
// seam into the next.
constexpr int64_t kFuzzStripeColumns = 5;

class ReadingSink final : public BandSink {
 public:
  bool open() override {
    if (opened) std::abort();  // a source opens its sink once
    opened = true;
    return true;
  }

  bool insert(const WorldRect&, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) override {
    if (!opened || size.w <= 0 || size.h <= 0 || (sourceDepth != 24 && sourceDepth != 32)) std::abort();
    const uint64_t bytes = uint64_t(size.w) * uint64_t(size.h) * uint64_t(sourceDepth / 8);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < bytes; ++i) sum = sum * 31 + pixels[i];
    checksum = sum;
    return true;
  }

  bool opened = false;
  volatile uint32_t checksum = 0;
};

// Imports the PNG at path as tilefeed would (when it sniffs as PNG) into a
// ReadingSink; aborts when a refused colour type touched the store.
inline void importPngChecked(const std::string& path, const WorldRect& rect) {
  for (const int64_t stripeColumns : {kStripeColumns, kFuzzStripeColumns}) {
    SourceFile file;
    if (sniffPNG(path, &file) != SourceKind::Png) return;
    ReadingSink sink;
    const ImportResult result = importPNG(std::move(file), path, rect, sink, SizeLimit::kFileBound, stripeColumns);
    if (result == ImportResult::kColourTypeRefused && sink.opened) std::abort();
  }
}

// Imports the TIFF at path into a ReadingSink; aborts on a result the TIFF
// reader must never give.
inline void importTiffChecked(const std::string& path, const WorldRect& rect) {
  for (const int64_t stripeColumns : {kStripeColumns, kFuzzStripeColumns}) {
    ReadingSink sink;
    if (importTIFF(path, rect, sink, SizeLimit::kFileBound, stripeColumns) == ImportResult::kColourTypeRefused) {
      std::abort();
    }
  }
}

}  // namespace fuzz
}  // namespace maptree

#endif

// Well-formed image files built from fuzzer input, for harnesses whose
// target sits behind an image library that is not instrumented (libpng,
// libjpeg-turbo): the input chooses the layout and the pixel bytes.
#ifndef MAPTREE_FUZZ_GENERATEDIMAGES_H
#define MAPTREE_FUZZ_GENERATEDIMAGES_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace maptree {
namespace fuzz {

// A PNG of 1..80 x 1..600 pixels, any colour type and bit depth libpng
// writes, interlaced or not, with a palette and a transparency chunk where
// they apply. Empty when libpng refused the chosen combination.
std::vector<uint8_t> makePng(FuzzedDataProvider& in);

// A JPEG of 1..300 x 1..300 pixels (greyscale or colour, any chroma
// subsampling, baseline or progressive, any quality). Empty on failure.
std::vector<uint8_t> makeJpeg(FuzzedDataProvider& in);

// Damages file as the input says: nothing, a cut, or one changed byte.
void damage(FuzzedDataProvider& in, std::vector<uint8_t>& file);

}  // namespace fuzz
}  // namespace maptree

#endif

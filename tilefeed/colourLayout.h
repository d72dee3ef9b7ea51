// The rule by which tilefeed turns an image's bands into 8-bit colour: which
// layouts it takes as they are (grey, grey + alpha, RGB, RGBA, palette, all
// 8-bit unsigned) and the message for every other one. The strip-TIFF
// reader and the GDAL reader share it, so that a 6-band or 16-bit image is
// refused with the same words whichever reader meets it.
#ifndef MAPTREE_TILEFEED_COLOURLAYOUT_H
#define MAPTREE_TILEFEED_COLOURLAYOUT_H

#include <string>
#include <vector>

namespace maptree {

// The bands of an image as the readers see them: one colour interpretation
// per band ("Gray", "Red", "Green", "Blue", "Alpha", "Palette", "Undefined",
// ... as GDAL names them) and the sample type of the first band in GDAL's
// words ("Byte", "UInt16", "Int16", "Float32", ...).
struct BandLayout {
  std::vector<std::string> interpretations;
  std::string sampleType;
};

// How the bands become colour.
enum class ColourLayout {
  kGrey,       // one band: R = G = B
  kGreyAlpha,  // grey and an alpha band
  kRgb,        // three bands
  kRgba,       // three bands and an alpha band
  kPalette,    // one band of palette indices, expanded through the palette
  kRefused,    // anything else: needs --bands and --scale
};

ColourLayout classifyLayout(const BandLayout& layout);

// "N bands of TYPE (I1, I2, ...)": the words the refusal uses.
std::string describeLayout(const BandLayout& layout);

// The refusal's detail for a layout classifyLayout refuses: what the image
// holds and which options make 8-bit colour of it.
std::string refusedLayoutDetail(const BandLayout& layout);

}  // namespace maptree

#endif

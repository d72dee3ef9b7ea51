/*
 * Matches band names by count and position to choose a colour layout, and builds the refusal text
 * from the same band description, so both rest on one BandLayout.
 */
#include "tilefeed/colourLayout.h"

namespace maptree {

ColourLayout classifyLayout(const BandLayout& layout) {
  // Tested before any names, so three UInt16 bands named Red, Green, Blue are refused too.
  if (layout.sampleType != "Byte") {
    return ColourLayout::kRefused;
  }
  const std::vector<std::string>& bands = layout.interpretations;
  // Indexes without a bounds check: each case below may only ask for positions under its own band
  // count.
  auto is = [&](size_t i, const char* name) { return bands[i] == name; };
  // A band that is neither named a colour nor alpha counts as the colour its
  // position suggests (many writers leave 8-bit RGB "Undefined").
  auto colour = [&](size_t i, const char* name) { return is(i, name) || is(i, "Undefined"); };
  switch (bands.size()) {
    case 1:
      if (is(0, "Palette")) {
        return ColourLayout::kPalette;
      }
      return colour(0, "Gray") ? ColourLayout::kGrey : ColourLayout::kRefused;
    case 2:
      return colour(0, "Gray") && is(1, "Alpha") ? ColourLayout::kGreyAlpha : ColourLayout::kRefused;
    case 3:
      return colour(0, "Red") && colour(1, "Green") && colour(2, "Blue") ? ColourLayout::kRgb
                                                                          : ColourLayout::kRefused;
    case 4:
      // Alpha gets no allowance for "Undefined": Red, Green, Blue, Undefined is refused, whereas
      // three Undefined bands pass as RGB.
      return colour(0, "Red") && colour(1, "Green") && colour(2, "Blue") && is(3, "Alpha") ? ColourLayout::kRgba
                                                                                            : ColourLayout::kRefused;
    default:
      // Reached with no bands at all as well as with five or more.
      return ColourLayout::kRefused;
  }
}

std::string describeLayout(const BandLayout& layout) {
  const size_t n = layout.interpretations.size();
  // Three UInt16 bands give "3 bands of UInt16 (Red, Green, Blue)"; an empty list gives "0 bands
  // of" and empty parentheses.
  std::string text = std::to_string(n) + (n == 1 ? " band of " : " bands of ") + layout.sampleType + " (";
  for (size_t i = 0; i < n; ++i) {
    text += (i == 0 ? "" : ", ") + layout.interpretations[i];
  }
  return text + ")";
}

std::string refusedLayoutDetail(const BandLayout& layout) {
  return describeLayout(layout) +
         " is not 8-bit grey, grey + alpha, RGB, RGBA or palette colour; choose the bands and the range "
         "that becomes 0..255 with --bands LIST --scale MIN MAX (for instance --bands 3,2,1 --scale 0 4095)";
}

}  // namespace maptree

// What the strip-TIFF reader makes of a TIFF's samples before it converts
// them: whether libtiff's RGBA reader would give a true picture of them, and
// whether the strip reader takes the file at all (so that tilefeed can hand
// the others to GDAL when an option has asked for the new readers).
#ifndef MAPTREE_TILEFEED_TIFFLAYOUT_H
#define MAPTREE_TILEFEED_TIFFLAYOUT_H

#include <tiffio.h>

#include <string>

#include "tilefeed/colourLayout.h"

namespace maptree {

// The bands of the open TIFF in GDAL's words (see BandLayout).
BandLayout tiffBandLayout(TIFF* tif);

// True when the TIFF's samples would not make a true 8-bit picture through
// libtiff's RGBA reader: samples wider than 8 bits, signed or floating
// samples, or more samples than its colour model and one alpha (a 6-band
// scene). The reader converts those silently into a grey or dark picture.
bool tiffNeedsBandRule(TIFF* tif);

// True when the strip reader takes path: libtiff opens it (quietly), it is
// organised in strips, and its samples pass tiffNeedsBandRule.
bool stripReaderTakes(const std::string& path);

}  // namespace maptree

#endif

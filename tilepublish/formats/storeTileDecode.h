// Decoding of one stored texture tile into the 256 x 256 RGB area the
// exporters work on.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_STORETILEDECODE_H
#define MAPTREE_TILEPUBLISH_FORMATS_STORETILEDECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/jpgutils.h"
#include "map/tileExport.h"

namespace maptree {

// Decodes the tile's data part (JPG, PNG or RAW, 24-bit pixels of the
// header's size) into scratch and expands it to 256 x 256 RGB in rgb (resized
// here). Returns false with problem set when the size lies outside 1..65536
// pixels or the stream does not decode at exactly that size; rgb is then
// unspecified.
bool decodeStoreTile(JpegCodec& jpeg, const TileInfo& info, std::vector<uint8_t>& scratch,
                     std::vector<uint8_t>& rgb, std::string& problem);

}  // namespace maptree

#endif

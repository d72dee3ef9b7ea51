// An in-memory PNG encoder for 8-bit RGBA pixels, for exported tiles that
// are partly empty (the tile codecs write RGB only).
#ifndef MAPTREE_TILEPUBLISH_FORMATS_ALPHAPNG_H
#define MAPTREE_TILEPUBLISH_FORMATS_ALPHAPNG_H

#include <cstdint>
#include <vector>

namespace maptree {

// Replaces out with the PNG stream of width x height RGBA pixels (rows from
// the top, no gaps). Prints nothing. False, with out empty, when libpng
// fails. REQUIRES: rgba holds width x height x 4 bytes; 1 <= width, height.
bool encodeRgbaPng(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>& out);

}  // namespace maptree

#endif

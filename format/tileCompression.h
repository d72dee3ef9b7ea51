// The encoding of a tile's pixel data, stored as an int32 in its header
// (format/tileNodeHeader.h): these values are on disk and never change. The
// map's encoders, tilecheck's verifier and the exports all name them so.
#ifndef MAPTREE_FORMAT_TILECOMPRESSION_H
#define MAPTREE_FORMAT_TILECOMPRESSION_H

#include <cstdint>

namespace maptree {

// Raw: w x h pixels of depth/8 bytes, row after row. Png, Jpg: one stream of
// the codec of that name. A stored value outside 0..2 is undecodable and is
// named "ERR".
enum class TileCompression : int32_t { Raw = 0, Png = 1, Jpg = 2 };

}  // namespace maptree

#endif

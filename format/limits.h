// The size limits of what a store holds. Readers refuse anything larger as
// damage before they allocate for it; writers never make it. Owned by the
// format: the store, the tree, the map, tilecheck, the exports and the
// fuzzers all take these, so that a writer and its checker cannot disagree.
#ifndef MAPTREE_FORMAT_LIMITS_H
#define MAPTREE_FORMAT_LIMITS_H

#include <cstdint>

namespace maptree {

// A tile holds at most this many pixels (w x h): 256 x 256, the largest
// tile any map kind writes. Working buffers for other tiles are sized by it.
constexpr int64_t kMaxTilePixels = 65536;

// No node block is longer. A tile of kMaxTilePixels pixels of 4 bytes is
// 256 KiB raw, and an encoded one (PNG or JPEG at quality 100, at its
// worst) stays within a small multiple of that, links and header included.
// A longer block is damage, and reading it would only take memory.
constexpr int64_t kMaxBlockBytes = int64_t{16} << 20;

}  // namespace maptree

#endif

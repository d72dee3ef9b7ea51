// Rebuilds the top store of a partitioned store (see partitionedStore.h)
// from its partitions: the level-K tile of each partition is its root's
// payload, copied byte for byte, and every tile above is recomputed from its
// children as an insertion would, averaging 2 x 2 blocks.
#ifndef MAPTREE_PARTITION_TOPREBUILD_H
#define MAPTREE_PARTITION_TOPREBUILD_H

#include <string>

#include "base/env.h"
#include "base/logger.h"
#include "map/mapKind.h"
#include "map/pixelCombiner.h"

namespace maptree {

// Builds a new top store for the partitions present in directory (a
// partitioned store of level `level` holding the map of `kind`) beside the old one and puts it in
// its place (replaceDirectory). Tiles are created in the order of the tree's
// walk, so the same partitions give the same bytes. The partitions are only
// read (shared lock). env and combiner are borrowed for the call. Returns
// false, reported, when a partition cannot be read or the new store cannot
// be written; the old top store then stays. combiner: the kind's own
// (kind.makeCombiner()). The stores' and the codecs' lines go to log,
// borrowed for the call.
bool rebuildTopStore(Env& env, const std::string& directory, int level, const MapKind& kind,
                     const PixelCombiner& combiner, bool durable, Logger& log);

}  // namespace maptree

#endif

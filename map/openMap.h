// How a program opens a map over a store directory: the storage of the
// directory (a BlockDir under a four-child tree storage) is built here and
// handed to the MapServer, which only receives it. tilefeed's MapSink,
// tilepublish's publisher and format exports, and the top rebuild open
// their maps through openMap; nothing else builds a map's storage (the
// MapServer constructors that take a path are conveniences for tests,
// fuzzers and benchmarks, and build theirs with openTreeStorage too).
#ifndef MAPTREE_MAP_OPENMAP_H
#define MAPTREE_MAP_OPENMAP_H

#include <memory>
#include <string>

#include "base/env.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "map/pixelCombiner.h"
#include "map/worldRect.h"
#include "store/blockDir.h"
#include "tree/nTreeFileStorage.h"

namespace maptree {

// The tree storage of the store in the existing directory path, four
// children per node, its files reached through env (borrowed; it must
// outlive the storage), locked, started and synced as options say (see
// BlockDir). Never null; when the store cannot be opened the storage is
// unusable and has reported why ("Cannot open index file.").
std::unique_ptr<NTreeFileStorage> openTreeStorage(Env& env, const std::string& path,
                                                  const BlockDir::Options& options = {});

// Opens (or starts) a map of kind over the store in the existing directory
// path: openTreeStorage(env, path, options) handed to a MapServer with the
// kind's depth, tile size and compression, options.log as the map's log
// (where its described lines go, as well as the store's) and rootRect as
// the world rectangle of its root (see MapServer). combiner is kind's
// (MapKind::makeCombiner), borrowed: it must outlive the map, as env and
// options.log must. Never null; isOpen() says whether the map opened, and
// when it did not, the store or the map has reported why. The kinds of
// mapKind.h are all settings a map can have.
std::unique_ptr<MapServer> openMap(const MapKind& kind, const PixelCombiner& combiner, Env& env,
                                   const std::string& path, const BlockDir::Options& options = {},
                                   const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});

}  // namespace maptree

#endif

/*
 * Builds the four-child tree storage of a store directory and hands it to a new MapServer, whose
 * settings come from the map kind.
 */
#include "map/openMap.h"

#include <utility>

#include "format/childGeometry.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {

std::unique_ptr<NTreeFileStorage> openTreeStorage(Env& env, const std::string& path,
                                                  const BlockDir::Options& options) {
  return std::make_unique<NTreeFileStorageFiles>(env, path, kChildCount, options);
}

std::unique_ptr<MapServer> openMap(const MapKind& kind, const PixelCombiner& combiner, Env& env,
                                   const std::string& path, const BlockDir::Options& options,
                                   const WorldRect& rootRect) {
  // The combiner goes in as a plain pointer and stays the caller's, whereas the storage is moved
  // in and belongs to the server.
  return std::make_unique<MapServer>(&combiner, kind.depth, kind.tileWidth, kind.tileHeight,
                                     openTreeStorage(env, path, options), path, kind.compression, rootRect,
                                     options.log);
}

}  // namespace maptree

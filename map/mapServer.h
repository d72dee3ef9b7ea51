// A map: one tile store, seen as a quadtree of MapTiles whose root covers
// the unit square (or a partition's rectangle), with the map's tile size,
// pixel depth, the encoding of written tiles and the combiner that builds
// coarse tiles from fine ones. The server receives its storage (openMap in
// openMap.h builds it for the programs) and holds it and the root. Bands
// are inserted into it by an ImageInsertion (insertion.h), the one
// insertion engine.
#ifndef MAPTREE_MAP_MAPSERVER_H
#define MAPTREE_MAP_MAPSERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/tileCompression.h"
#include "map/imageBand.h"
#include "map/mapTile.h"
#include "map/pixelCombiner.h"
#include "map/pixelSize.h"
#include "map/tileExport.h"
#include "map/worldRect.h"
#include "base/env.h"
#include "store/blockDir.h"
#include "tree/nTreeFileStorage.h"

namespace maptree {

class MapServer final {
 public:
  // Over storage, which the caller made (openTreeStorage) and the server
  // owns from here on; name stands for it in reports. Builds the root tile
  // over rootRect with initial scales 2.0: on a new store the root receives
  // the empty header, and the store is synced before the first band. rootRect
  // is the world rectangle of the store's root: the unit square for a whole
  // map, the rectangle of a tree node for a store that holds only that
  // node's subtree (a partition), so that its tiles see the same geometry as
  // in the whole map. combiner is borrowed and must outlive the server. log:
  // where the map's described lines go (the dots, the codecs' lines);
  // borrowed, it must outlive the server; null drops them. When the
  // settings are unusable (tileWidth x tileHeight outside the tile limit,
  // depth/8 outside 1..4, JPG with a depth other than 24, no combiner;
  // reported here), the storage is unusable or null (the store has
  // reported why: "Cannot open index file."), or it has no root, the
  // server has no root and isOpen() is false.
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
            std::unique_ptr<NTreeFileStorage> storage, const std::string& name, TileCompression compression,
            const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0}, Logger* log = nullptr);
  // Conveniences for tests, fuzzers and benchmarks, which open stores of
  // made-up settings by path; the programs open their maps with openMap.
  // The same over openTreeStorage(env, path, options) with options.log as
  // the log, except that settings no map can have open no storage at all
  // (nothing is created in path).
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight, Env& env,
            const std::string& path, TileCompression compression, BlockDir::Options options = {},
            const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});
  // The same on the real file system (posixEnv()), with default options.
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
            const std::string& path, TileCompression compression);
  // Destroys the root handle first, then the storage (closing "index.dat").
  // Writes nothing. The combiner is left to its owner.
  ~MapServer();
  MapServer(const MapServer&) = delete;
  MapServer& operator=(const MapServer&) = delete;

  // False when the store could not be opened or has no root; an insertion
  // then refuses every band and exportTile gives a record without payload.
  bool isOpen() const;

  // Makes everything written so far durable (see BlockStore::sync); false
  // when that could not be confirmed (reported) or the server is not open.
  bool flush();

  // Fills info and links from node number of the map, for the publisher.
  // When the node cannot be loaded: info.payloadSize = 0, payload empty,
  // loaded = false, links unchanged. Otherwise the node is read through a
  // MapTile over (0, 0, 1, 1) with the root's settings (which writes the
  // initial header into a node with a payload under 32 bytes when the store
  // was opened for writing, under the exclusive lock; opened for reading,
  // such a node reads as a tile without pixels, 0 x 0 RAW, and nothing is
  // written): width and
  // height from its header, the data part behind the header as payload,
  // loaded = true, its typeName, pos = number and the four child numbers.
  // Returns false only when that initial header could not be stored.
  bool exportTile(TileInfo& info, TileLinks& links, int32_t number);

  // True when a and b share an area: right > left and bottom > top for the
  // intersection. Shared edges or corners, and empty rectangles, do not count.
  static bool overlaps(const WorldRect& a, const WorldRect& b);

  // The root tile, owned by the server; null when !isOpen().
  MapTile* getRoot() { return root.get(); }
  int32_t getDepth() const { return depth; }
  int32_t getTileWidth() const { return tileWidth; }
  int32_t getTileHeight() const { return tileHeight; }
  TileCompression getCompression() const { return compression; }
  // The combiner the server borrows.
  const PixelCombiner& getCombiner() const { return *combiner; }
  // Where this map's described lines go (the log it was given).
  Logger& log() const { return *scratch->log; }

 private:
  void open(std::unique_ptr<NTreeFileStorage> storage, const WorldRect& rootRect);
  const TileCompression compression;
  std::unique_ptr<NTreeFileStorage> storage;
  std::unique_ptr<MapTile> root;
  const int32_t tileWidth;
  const int32_t tileHeight;
  const int32_t depth;
  const PixelCombiner* const combiner;
  std::shared_ptr<TileScratch> scratch;
};

}  // namespace maptree

#endif

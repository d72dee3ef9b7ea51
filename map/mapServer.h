// A map: one tile store in a directory, seen as a quadtree of MapTiles whose
// root covers the unit square, with the map's tile size, pixel depth, the
// encoding of written tiles and the combiner that builds coarse tiles from
// fine ones. Its working operation is insertion of georeferenced image bands.
#ifndef MAPTREE_MAP_MAPSERVER_H
#define MAPTREE_MAP_MAPSERVER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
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
  // Opens (or starts) the tile store in the existing directory path, four
  // children per node, and builds the root tile over (0, 0, 1, 1) with
  // initial scales 2.0: on a new store the root receives the empty header.
  // combiner is borrowed and must outlive the server. When the store cannot
  // be opened (reported by the store: "Cannot open index file."), has no
  // root, or the settings are unusable (tileWidth x tileHeight outside
  // 1..65536, depth/8 outside 1..4, JPG with a depth other than 24; reported
  // here), the server has no root and isOpen() is false.
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
            const std::string& path, TileCompression compression);
  // The same with the store's files reached through env (borrowed; it must
  // outlive the server). rootRect is the world rectangle of the store's
  // root: the unit square for a whole map, the rectangle of a tree node for
  // a store that holds only that node's subtree (a partition), so that its
  // tiles see the same geometry as in the whole map. options.log receives
  // the map's described lines (the dots, the codecs' lines) as well as the
  // store's; the other constructors drop them.
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight, Env& env,
            const std::string& path, TileCompression compression, BlockDir::Options options = {},
            const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});
  // The same over a storage the caller made (owned from here on); name
  // stands for it in reports.
  MapServer(const PixelCombiner* combiner, int32_t depth, int32_t tileWidth, int32_t tileHeight,
            std::unique_ptr<NTreeFileStorage> storage, const std::string& name, TileCompression compression,
            const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});
  // Destroys the root handle first, then the storage (closing "index.dat").
  // Writes nothing. The combiner is left to its owner.
  ~MapServer();
  MapServer(const MapServer&) = delete;
  MapServer& operator=(const MapServer&) = delete;

  // False when the store could not be opened or has no root; insert and
  // exportTile then do nothing (exportTile gives a record without payload).
  bool isOpen() const;

  // Makes everything written so far durable (see BlockStore::sync); false
  // when that could not be confirmed (reported) or the server is not open.
  bool flush();

  // Inserts the band (see ImageBand); mapArrayDepth 0 stands for the map's
  // depth. Descends from the root to the level whose resolution matches the
  // band, creating missing tiles on the way (each seeded from its parent),
  // prints "." for every tile that receives pixels, resamples the band into
  // them and into the existing deeper tiles below them (newest on top at
  // every level: a coarse band over refined tiles reaches them all, resampled
  // up, and creates none), and rebuilds every tile it passed on the way back. Every change is
  // in the store when it returns. A band with fewer bytes per pixel than the
  // map, a negative size or a non-finite or empty rectangle is refused with
  // a report, and so is one that asks for work out of proportion to its
  // pixels (see insertionBounds.h); a band without pixels does nothing. Tiles the store cannot
  // supply or write are reported with their block and left alone. Returns
  // true when nothing was refused or reported and every tile reached the
  // store; false also when the server is not open.
  bool insert(const WorldRect& rect, const PixelSize& mapSize, const uint8_t* pixels, int32_t mapArrayDepth);
  bool insert(const ImageBand& band);
  // The recursive step of insert on the subtree of tile (a tile of this map
  // over the node it names, with that node's world rectangle). REQUIRES: the
  // band has passed insert's checks, with mapArrayDepth already replaced.
  bool insertInto(MapTile& tile, const ImageBand& band) { return insertInto(tile, band, 0); }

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
  // Where this map's described lines go (see the constructors).
  Logger& log() const { return *scratch->log; }

 private:
  void open(std::unique_ptr<NTreeFileStorage> storage, const WorldRect& rootRect);
  bool insertInto(MapTile& tile, const ImageBand& band, size_t level);
  // Blits the band into the existing descendants of tile that it overlaps
  // and that have pixels (each printing its "."), parents before children
  // and children in slot order; creates nothing. Those without pixels are
  // made from their parent when a band first reaches them.
  // reached holds the blocks this band has reached so far: a damaged store
  // may link a block twice or to an ancestor, and the descent, which no
  // level bounds, must end all the same.
  bool reachDeeper(MapTile& tile, const ImageBand& band, std::unordered_set<int32_t>& reached);
  // Recomputes tile from all of its present children. reported marks the
  // slots (bit i) whose missing child was reported already in this step.
  bool rebuildFromChildren(MapTile& tile, std::vector<uint8_t>* decodedSelf, unsigned reported);
  // Reports a child that childTile did not give, with the reason it gave.
  void reportMissingChild(const Status& why) const;

  const TileCompression compression;
  std::unique_ptr<NTreeFileStorage> storage;
  std::unique_ptr<MapTile> root;
  const int32_t tileWidth;
  const int32_t tileHeight;
  const int32_t depth;
  const PixelCombiner* const combiner;
  std::shared_ptr<TileScratch> scratch;
  // One decoded parent per tree level, kept while that level's children are
  // created and visited (a deque keeps references valid as it grows).
  std::deque<std::vector<uint8_t>> levelBuffers;
};

}  // namespace maptree

#endif

// The insertion of one whole image, band after band from the top, into a
// MapServer, with each tile of the insertion encoded and written once.
//
// The only insertion engine, for every map kind. An insertion keeps the tiles
// that a later band of the image can still reach open in memory (decoded
// pixels, changed in place) and closes a tile once a band starts at or below
// its bottom edge: its open descendants are closed first, a tile that was
// refined is then rebuilt, and the tile is encoded and written. A closed
// child's pixels are folded into its parent's quadrant at once (the parent
// is rebuilt quadrant by quadrant as its children close), so the child
// leaves memory as soon as its encoding is done. New children are made
// whole in memory (seeded from their parent, then blitted) and written once
// when they close.
// The tiles reached and the resulting pixels are those of inserting each
// band on its own (re-encoding every tile it reaches up to the root, as the
// engine before this one did; map/insertionTest.cpp holds its stores as
// golden digests), except that pixels kept in memory skip the JPEG round
// trips between bands.
//
// Determinism: the tree walk, block allocation, links and writes all happen
// on the caller's thread in one fixed order; only pixel arithmetic (the
// seeds of new children, the blits, the folds of closed children into their
// parents) and the encoding of closed tiles run on the pool, each job
// touching buffers that nothing else changes until it is waited for (an
// encoding also makes and fills its tile's file ahead, which the write then
// takes over: BlockStore::stageBlock). The
// "." of each tile that receives pixels and the JPEG encoder's two lines of
// each written tile go to the map's Logger in that order as the writes are
// made, so the store and the standard output are the same at any thread
// count.
//
// Writes and crash safety: a new child is made in memory and linked into
// its parent's node in memory only (MapTile::newChildTile); it is written
// once, whole, when it closes, and the link reaches the store with the
// parent's own write, which comes after every child's. So the store's write
// order puts every block before the block that first links it, which the
// store keeps on disk. A process killed part way leaves ancestors not yet
// rebuilt and, at worst, written children that nothing links yet (their
// numbers stay marked used; tilecheck --repair frees them); the same image
// inserted again makes such children anew from the unchanged parent and
// completes the ancestors.
//
// Memory: the open tiles lie along the image's current bottom edge, one row
// of tiles a level (two at the leaves while a band reaches the next row), so
// they grow with the image's width, not its height.
#ifndef MAPTREE_MAP_INSERTION_H
#define MAPTREE_MAP_INSERTION_H

#include <array>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "base/taskPool.h"
#include "map/imageBand.h"
#include "map/mapServer.h"
#include "map/mapTile.h"
#include "map/tileBuffers.h"
#include "map/tileEncoder.h"

namespace maptree {

class ImageInsertion final {
 public:
  // map and pool are borrowed and must outlive the insertion; pool may be
  // null (everything on the caller's thread). REQUIRES: map.isOpen().
  ImageInsertion(MapServer& map, TaskPool* pool);
  // Writes nothing: tiles still open are dropped unless finish() ran.
  ~ImageInsertion();
  ImageInsertion(const ImageInsertion&) = delete;
  ImageInsertion& operator=(const ImageInsertion&) = delete;

  // Closes the open tiles whose bottom edge lies at or above band.rect.y,
  // then inserts the band (mapArrayDepth 0 stands for the map's depth) into
  // the tiles in memory: it descends from the root to the level whose
  // resolution matches the band, making missing tiles on the way (each
  // seeded from its parent), queues a "." for every tile that receives
  // pixels, resamples the band into them and into the existing deeper tiles
  // below them (newest on top at every level: a coarse band over refined
  // tiles reaches them all, resampled up, and makes none), and marks every
  // tile it passed for a rebuild when it closes. A band with fewer bytes
  // per pixel than the map, a negative size or a non-finite or empty
  // rectangle is refused with a report, and so is one that asks for work
  // out of proportion to its pixels (see insertionBounds.h); a band without
  // pixels does nothing. Tiles the store cannot supply or write are
  // reported with their block and left alone.
  // The writes it queues, those of the closed tiles behind the band's dots,
  // are made by a later insert once their encodings are done (while that
  // band's blits run) or by finish(), and their lines printed then, in the
  // same order as ever. The band's pixels are read during the call only.
  // Nothing here syncs: the store commits its groups of writes as they
  // fill, and MapServer::flush makes them durable.
  // Bands of one image come from the top; a band in another place is right
  // too, but keeps tiles open longer. Returns false when something was
  // refused or reported, here or in the writes queued before.
  bool insert(const ImageBand& band);
  // As insert, but the band's pixels may still be read until the next
  // insert, insertKept, finish or flush returns (or the insertion ends), so
  // that the band's blits run beside the next band's work on this thread:
  // the caller keeps them unchanged until then.
  bool insertKept(const ImageBand& band);
  // Returns once no band handed to insertKept is read any more.
  void releaseBands() { waitBlits(); }

  // Closes every open tile (the root last) and writes them. Returns false
  // when something was reported. The insertion may take further bands.
  bool finish();

  // Hands text to the map's Logger (MapServer::log) after the lines of the
  // writes queued so far (at once when none is queued).
  void print(const std::string& text);
  // Makes the queued writes now and prints their lines. Returns false when
  // one failed.
  bool flush() {
    const bool ok = drain();
    waitBlits();
    return ok;
  }

 private:
  struct OpenTile;
  struct Pending;

  // Source pixels per world unit (spx, spy) and the world size of one
  // pixel of a full-size tile (tpx, tpy).
  struct Density {
    double tpx, tpy, spx, spy;
  };
  Density density(const WorldRect& tileRect, const ImageBand& band) const;
  // The band into tile's subtree: blitted here when the tile is fine enough
  // for it, else handed on to the children it overlaps.
  bool visit(OpenTile& tile, const ImageBand& band);
  // The band into tile (brought to a size that holds its pixels) and into
  // the deeper tiles below it.
  bool blitHere(OpenTile& tile, const ImageBand& band, const Density& d);
  // The band into the children of tile it overlaps, opening them first;
  // tile is rebuilt from them when it closes.
  bool descend(OpenTile& tile, const ImageBand& band, const Density& d);
  // Opens the child of slot i: loaded, or made in memory (seeded from tile,
  // fx, fy source pixels per full-size pixel). False, with *ok false, when
  // it cannot be had (reported).
  bool openChild(OpenTile& tile, int i, double fx, double fy, bool* ok);
  // Reports the child of slot i that could not be loaded, with the reason
  // the load gave (missing or free block when it gave none), and marks it
  // reported.
  void reportMissingChild(OpenTile& tile, int i, const Status& why);
  // The band into the existing descendants of tile it overlaps that have
  // pixels (each with its "."), parents before children and children in
  // slot order; makes nothing: those without pixels are made from their
  // parent when a band first reaches them. reached holds the blocks this
  // band has reached so far: a damaged store may link a block twice or to
  // an ancestor, and the descent, which no level bounds, must end all the
  // same.
  bool reachDeeper(OpenTile& tile, const ImageBand& band, std::unordered_set<int32_t>& reached);
  bool close(OpenTile& tile);
  bool closeAbove(OpenTile& tile, double top);
  bool rebuild(OpenTile& tile);
  // Takes the closed child of slot k out of tile, folding its pixels into
  // tile's quadrant first when tile is to be rebuilt.
  bool settleChild(OpenTile& tile, int k);
  // Folds the child of slot k as it is now, loaded first when needed; a
  // child without pixels leaves its quadrant as it was. False when its
  // pixels cannot be had (reported).
  bool foldChild(OpenTile& tile, int k, OpenTile& child);
  // Starts tile's rebuild (once): its pixels become the full-size buffer
  // the children are folded into, the rebuilt header in place.
  bool startRebuild(OpenTile& tile);
  // Recomputes quadrant k of tile from the child's pixels (a tile buffer),
  // on the pool once childComputing (when valid) is done.
  bool fold(OpenTile& tile, int k, std::shared_ptr<std::vector<uint8_t>> child,
            std::shared_future<void> childComputing);
  // Copies the stored pixels into the quadrants of a rebuild started from
  // zeros that no child has filled.
  bool restoreEarlier(OpenTile& tile);
  bool resize(OpenTile& tile, int32_t newW, int32_t newH, double scaleX, double scaleY);
  bool blit(OpenTile& tile, const ImageBand& band);
  // A zero tile buffer of size whose header carries the scales and the
  // map's compression; null, reporting what with the tile's block, when the
  // size is past the tile limit.
  std::shared_ptr<std::vector<uint8_t>> blankTile(const PixelSize& size, double scaleX, double scaleY, const char* what,
                                                  const MapTile& tile) const;
  bool seed(OpenTile& child, int i, OpenTile& parent, int32_t newW, int32_t newH, double scaleX, double scaleY);
  // Decodes the tile's stored pixels unless they are in memory already, and
  // waits for a rebuild still computing them.
  bool load(OpenTile& tile);
  void waitPixels(OpenTile& tile);
  // The tile's pixels for changing: loaded, and copied first when a queued
  // write still reads them.
  std::vector<uint8_t>& changePixels(OpenTile& tile, bool* ok);
  TileNodeHeader currentHeader(const OpenTile& tile) const;
  std::unique_ptr<OpenTile> openRoot();
  // Queues the tile's write: encoded on the pool, written by drain().
  void queueWrite(OpenTile& tile);
  void queueText(std::string text);
  // Waits for the queued encodings in order, prints their lines and writes
  // them. Returns false when an encoding or a write failed.
  bool drain();
  // Makes the queued writes whose jobs are done, in order, stopping at the
  // first that is not (or, when many are queued, waiting for it).
  bool drainReady();
  // Makes the first queued write (or prints the first text).
  bool drainOne();
  static bool isReady(const Pending& p);
  size_t queuedWrites = 0;  // writes in pending and held
  // drain() first when the block has a queued write, so that it is read as
  // the insertion left it.
  bool drainIfQueued(int32_t number);
  // Moves the held writes to the end of pending.
  void releaseHeld();

  MapServer& map;
  TaskPool* pool;
  CodecShelf codecs;
  // Buffers of full-size tiles, for the new children whose every pixel the
  // seed writes.
  std::shared_ptr<TileBuffers> tileBuffers;
  std::unique_ptr<OpenTile> root;
  OpenTile* lastBlitted = nullptr;  // the tile of the last "." of this band
  bool dotLast = false;  // no write was queued since the last dot
  std::deque<Pending> pending;
  // While holding (insert closing the tiles above a band before visiting
  // it), writes queue here, to follow the band's dots in pending.
  bool holding = false;
  std::deque<Pending> held;
  std::vector<std::shared_future<void>> blits;  // this band's blits on the pool
  // The blits of the band before, which insertKept lets run on.
  std::vector<std::shared_future<void>> keptBlits;
  bool insertBand(const ImageBand& band);
  // Waits for every blit, so that no band is read any more.
  void waitBlits();
  std::vector<std::shared_future<void>> rebuilds;  // rebuilds on the pool, not known done
  std::unordered_map<int32_t, int> queued;  // block -> writes still queued (pending or held)
};

// Inserts band as a whole image of its own (one ImageInsertion, finished
// at once) and makes the store durable (MapServer::flush): every change is
// on disk when it returns. pool as for ImageInsertion. Returns false when
// something was refused or reported, or the map is not open.
bool insertImage(MapServer& map, const ImageBand& band, TaskPool* pool = nullptr);

}  // namespace maptree

#endif

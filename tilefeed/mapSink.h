// The band sink of the program, for every map kind: the texture map
// (textureMapKind: 24-bit, 256 × 256 JPEG tiles, combined by averaging) in
// "data/" and the height field (heightfieldMapKind: 16-bit samples in
// 32 × 32 RAW tiles, combined sample by sample) in "heightdata/" or where
// --store says. Both take their bands through one ImageInsertion per image:
// each tile of an image is written once, and the store commits its groups
// of writes as they fill, never once per band.
#ifndef MAPTREE_TILEFEED_MAPSINK_H
#define MAPTREE_TILEFEED_MAPSINK_H

#include <memory>
#include <string>

#include "base/env.h"
#include "base/taskPool.h"
#include "map/insertion.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "map/openMap.h"
#include "tilefeed/bandSink.h"

namespace maptree {

class MapSink final : public BandSink {
 public:
  // Nothing is created or opened before open(). kind: the map the store
  // holds. env: how the store reaches the file system (posixEnv() in the
  // program), borrowed; it must outlive the sink. options: how the store is
  // locked and synced. threads: how many threads the insertion may use (1:
  // everything on the calling thread; 0 or less: every core). rootRect: the
  // world rectangle of the store's root (see MapServer).
  MapSink(const MapKind& kind, Env& env, std::string directory, BlockDir::Options options = {}, int threads = 1,
          const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});
  // Closes the sink (see close()) unless that was done.
  ~MapSink() override;

  // Creates the directory when it does not exist and, when the store is
  // durable, syncs its parent (createDurableDirectory; a failure other than
  // "it exists" is reported as "Cannot create data directory" or, for
  // heights, "Cannot create height data directory", and the open goes on,
  // so that the store reports what it cannot open; the run has failed all
  // the same, see close()), then opens the map over it (openMap). False
  // when the store could not be opened. REQUIRES: called at most once.
  bool open() override;

  // Inserts the band through the image's ImageInsertion: tiles that a later
  // band can reach stay open until it comes. For heights the band has
  // 32-bit pixels: bytes 0 and 1 the sample (most significant first), byte
  // 3 alpha (0 keeps the stored sample). REQUIRES: open() returned true.
  bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) override;
  bool insertKept(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                  int32_t sourceDepth) override;
  void releaseBands() override;
  // Stores the tiles still open.
  bool finishImage() override;
  // In order with the lines of the insertion's writes (ImageInsertion::print).
  void printBefore(const std::string& text) override;
  bool flush() override;
  int threads() const override { return threadCount; }
  // Colour only: a height band always says per pixel whether it holds a
  // sample.
  bool takesOpaqueBands() const override { return kind.depth == 24; }
  // options.log, where the map's lines go too.
  Logger& log() override { return options.log != nullptr ? *options.log : discardLogger(); }

  // Stores the tiles still open, makes the store durable, then destroys the
  // map (closing "index.dat"). False when open() reported a failure that did
  // not stop it, or storing the open tiles or syncing failed.
  bool close() override;

 private:
  Env& env;
  const std::string directory;
  const BlockDir::Options options;
  const MapKind kind;
  const std::unique_ptr<PixelCombiner> combiner;
  const int threadCount;
  const WorldRect rootRect;
  std::unique_ptr<MapServer> map;
  std::unique_ptr<TaskPool> pool;
  std::unique_ptr<ImageInsertion> insertion;
  bool openReported = false;
  bool closed = false;
  bool closedOk = true;
};

}  // namespace maptree

#endif

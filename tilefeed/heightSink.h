// The band sink of height runs: the height-field map (heightfieldMapKind:
// 16-bit samples in 32 x 32 tiles stored RAW, the settings tilepublish opens
// it with), whose parents average whole samples.
#ifndef MAPTREE_TILEFEED_HEIGHTSINK_H
#define MAPTREE_TILEFEED_HEIGHTSINK_H

#include <memory>
#include <string>

#include "base/env.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "tilefeed/stripSource.h"

namespace maptree {

class HeightSink final : public BandSink {
 public:
  // Nothing is created or opened before open(). env: how the store reaches
  // the file system (posixEnv() in the program), borrowed; it must outlive
  // the sink.
  // rootRect: the world rectangle of the store's root (a partition's
  // node; the unit square for a whole store).
  HeightSink(Env& env, std::string directory, BlockDir::Options options = {},
             const WorldRect& rootRect = WorldRect{0.0, 0.0, 1.0, 1.0});
  // Destroys the map (closing its index) before the combiner it borrows.
  ~HeightSink() override;

  // Creates the directory when missing and, when the store is durable,
  // syncs its parent (createDurableDirectory; a failure other than "it
  // exists" is reported, and close() then returns false), then opens or
  // starts the store in it. False when the store could not be opened.
  // REQUIRES: called at most once.
  bool open() override;

  // Inserts a band of 32-bit pixels: bytes 0 and 1 the sample (most
  // significant first), byte 3 alpha (0 keeps the stored sample).
  // REQUIRES: open() returned true.
  bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) override;

  // Destroys the map now. False when open() reported a failure.
  bool close();

  // options.log, where the map's lines go too.
  Logger& log() override { return options.log != nullptr ? *options.log : discardLogger(); }

 private:
  Env& env;
  const std::string directory;
  const BlockDir::Options options;
  const WorldRect rootRect;
  const MapKind kind;
  const std::unique_ptr<PixelCombiner> combiner;
  std::unique_ptr<MapServer> map;
  bool openReported = false;
};

}  // namespace maptree

#endif

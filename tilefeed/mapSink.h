// The band sink of the program: the map of 24-bit, 256 × 256 JPEG tiles in
// the store directory "data/" below the working directory, combined by
// averaging.
#ifndef MAPTREE_TILEFEED_MAPSINK_H
#define MAPTREE_TILEFEED_MAPSINK_H

#include <memory>
#include <string>

#include "map/averagingCombiner.h"
#include "map/mapServer.h"
#include "tilefeed/stripSource.h"

namespace maptree {

class MapSink final : public BandSink {
 public:
  // Nothing is created or opened before open(). options: how the store is
  // locked and synced.
  explicit MapSink(std::string directory = "data/", BlockDir::Options options = {});
  // Destroys the map (closing its index) before the combiner it borrows.
  ~MapSink() override;

  // Creates the directory when it does not exist (a failure other than "it
  // exists" is reported and the open goes on, so that the store reports
  // what it cannot open; the run has failed all the same, see close()),
  // then constructs the MapServer over it. False when the store could not be
  // opened. REQUIRES: called at most once.
  bool open() override;

  // MapServer::insert with the band. REQUIRES: open() returned true.
  bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) override;

  // Makes the store durable and destroys the map (closing "index.dat").
  // False when that failed or open() reported a failure that did not stop
  // it.
  bool close();

 private:
  const std::string directory;
  const BlockDir::Options options;
  AveragingCombiner combiner;
  std::unique_ptr<MapServer> map;
  bool openReported = false;
};

}  // namespace maptree

#endif

#include "tilefeed/mapSink.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/check.h"
#include "base/report.h"

namespace maptree {
namespace {

// The ingest map: 24 bits per pixel (bytes R, G, B), 256 × 256 tiles,
// stored as JPEG.
constexpr int32_t kMapDepth = 24;
constexpr int32_t kTileSize = 256;

}  // namespace

MapSink::MapSink(std::string directory, BlockDir::Options storeOptions)
    : directory(std::move(directory)), options(storeOptions), combiner(kMapDepth / 8) {}

MapSink::~MapSink() { close(); }

bool MapSink::open() {
  MAPTREE_CHECK(map == nullptr, "map==nullptr");
  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
    reportSystemError("Cannot create data directory", directory);
    openReported = true;
  }
  map = std::make_unique<MapServer>(&combiner, kMapDepth, kTileSize, kTileSize, posixEnv(), directory,
                                    TileCompression::Jpg, options);
  return map->isOpen();
}

bool MapSink::insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) {
  MAPTREE_CHECK(map != nullptr, "map!=nullptr");
  return map->insert(rect, size, pixels, sourceDepth);
}

bool MapSink::close() {
  // What the store wrote must be on disk before the run may say it
  // succeeded.
  const bool flushed = map == nullptr || !map->isOpen() || map->flush();
  map.reset();
  return flushed && !openReported;
}

}  // namespace maptree

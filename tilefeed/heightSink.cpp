/*
 * Puts bands of height samples into one map that lives from open() to close(). open() makes the
 * directory and builds the map, insert() hands each band straight to it, and close() flushes and
 * destroys it; the destructor calls close() too.
 */
#include "tilefeed/heightSink.h"

#include <utility>

#include "base/check.h"
#include "base/durableDirectory.h"
#include "base/report.h"

namespace maptree {

HeightSink::HeightSink(Env& fileSystem, std::string directory, BlockDir::Options storeOptions, const WorldRect& root)
    : env(fileSystem),
      directory(std::move(directory)),
      options(storeOptions),
      rootRect(root),
      kind(heightfieldMapKind()),
      combiner(kind.makeCombiner()) {}

HeightSink::~HeightSink() { close(); }

bool HeightSink::open() {
  MAPTREE_CHECK(map == nullptr, "map==nullptr");
  if (!createDurableDirectory(env, directory, ExistingDirectory::kAccept, options.durable,
                              "Cannot create height data directory")) {
    openReported = true;
  }
  map = std::make_unique<MapServer>(combiner.get(), kind.depth, kind.tileWidth, kind.tileHeight, env, directory,
                                    kind.compression, options, rootRect);
  return map->isOpen();
}

bool HeightSink::insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) {
  MAPTREE_CHECK(map != nullptr, "map!=nullptr");
  return map->insert(rect, size, pixels, sourceDepth);
}

bool HeightSink::close() {
  // A map that is missing or did not open counts as flushed. The flush has to come before the
  // reset, which destroys the map.
  const bool flushed = map == nullptr || !map->isOpen() || map->flush();
  map.reset();
  return flushed && !openReported;
}

}  // namespace maptree

/*
 * Passes bands to an ImageInsertion that works on a map and a thread pool, all three built by
 * open() and torn down by close(). open() comes first, then the bands; finishImage() ends an
 * image, and close() calls it once more for what is still open.
 */
#include "tilefeed/mapSink.h"

#include <utility>

#include "base/check.h"
#include "base/durableDirectory.h"
#include "base/report.h"

namespace maptree {

MapSink::MapSink(const MapKind& mapKind, Env& fileSystem, std::string directory, BlockDir::Options storeOptions,
                 int threads, const WorldRect& root)
    : env(fileSystem),
      directory(std::move(directory)),
      options(storeOptions),
      kind(mapKind),
      combiner(kind.makeCombiner()),
      threadCount(threads <= 0 ? TaskPool::hardwareThreads() : threads),
      rootRect(root) {}

MapSink::~MapSink() { close(); }

bool MapSink::open() {
  MAPTREE_CHECK(map == nullptr, "map==nullptr");
  const char* const what =
      kind == heightfieldMapKind() ? "Cannot create height data directory" : "Cannot create data directory";
  if (!createDurableDirectory(env, directory, ExistingDirectory::kAccept, options.durable, what)) {
    openReported = true;
  }
  // With more than one thread, a group of writes is committed while the
  // insertion goes on (the posix Env may be used from two threads).
  BlockDir::Options storeOptions = options;
  storeOptions.overlapCommits = threadCount > 1;
  map = openMap(kind, *combiner, env, directory, storeOptions, rootRect);
  if (!map->isOpen()) {
    return false;
  }
  // Built only once the store is open, so a null insertion marks a sink that cannot take bands
  // yet.
  pool = std::make_unique<TaskPool>(poolWorkersFor(threadCount));
  insertion = std::make_unique<ImageInsertion>(*map, pool.get());
  return true;
}

bool MapSink::insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) {
  MAPTREE_CHECK(insertion != nullptr, "insertion!=nullptr");
  return insertion->insert(ImageBand{rect, size, pixels, sourceDepth});
}

bool MapSink::insertKept(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) {
  MAPTREE_CHECK(insertion != nullptr, "insertion!=nullptr");
  return insertion->insertKept(ImageBand{rect, size, pixels, sourceDepth});
}

void MapSink::releaseBands() {
  if (insertion != nullptr) {
    insertion->releaseBands();
  }
}

void MapSink::printBefore(const std::string& text) {
  if (insertion == nullptr) {
    BandSink::printBefore(text);
  } else {
    insertion->print(text);
  }
}

bool MapSink::flush() { return insertion == nullptr || insertion->flush(); }

bool MapSink::finishImage() { return insertion == nullptr || insertion->finish(); }

bool MapSink::close() {
  // The destructor calls close() again after an explicit one; the second call only repeats the
  // first one's answer.
  if (closed) {
    return closedOk;
  }
  closed = true;
  // The open tiles are stored while insertion, pool and map still exist. The insertion goes first
  // because it was given the other two. The flush runs even when finishImage() failed, and either
  // failure makes the result false.
  const bool finished = finishImage();
  insertion.reset();
  pool.reset();
  // What the store wrote must be on disk before the run may say it
  // succeeded.
  const bool flushed = map == nullptr || !map->isOpen() || map->flush();
  map.reset();
  closedOk = !openReported && finished && flushed;
  return closedOk;
}

}  // namespace maptree

// The pipeline every open-format export runs its tiles through: each tile
// is made on a pool (read, resample, encode) and stored on one writer
// thread in the order the tiles were added, so the output is the same at
// any thread count; at most a window of tiles is under way, which bounds
// the source pixels held in memory. A progress line goes to standard error
// when asked. One thread adds; the pipeline owns its pool, writer and codecs.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_ORDEREDTILES_H
#define MAPTREE_TILEPUBLISH_FORMATS_ORDEREDTILES_H

#include <cstdint>
#include <deque>
#include <functional>
#include <future>

#include "base/taskPool.h"
#include "map/tileEncoder.h"

namespace maptree {

class OrderedTiles final {
 public:
  // threads as on the command line (poolWorkersFor).
  OrderedTiles(int threads, bool progress);
  // Waits for every tile added (finish).
  ~OrderedTiles();
  OrderedTiles(const OrderedTiles&) = delete;
  OrderedTiles& operator=(const OrderedTiles&) = delete;

  // make runs on the pool with a JPEG codec it borrows for the call; store
  // runs on the writer (on the caller's thread when single-threaded) after
  // make and after the store of every tile added before. Whatever both
  // capture must stay valid until finish() returns. Blocks while the window
  // is full.
  void add(std::function<void(JpegCodec&)> make, std::function<void()> store);

  // Waits until every store has run and ends the progress line.
  void finish();

 private:
  TaskPool pool;
  TaskPool writer;
  CodecShelf codecs;
  std::deque<std::future<void>> written;
  const size_t window;
  const bool progress;
  int64_t added = 0;
  bool finished = false;
};

}  // namespace maptree

#endif

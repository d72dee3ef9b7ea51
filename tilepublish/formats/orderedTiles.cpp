/*
 * Runs each tile through two queues: a pool that makes tiles in parallel and a writer that stores
 * them in the order added. The deque of pending stores ties them together, limiting how far add()
 * runs ahead and telling finish() what to wait for.
 */
#include "tilepublish/formats/orderedTiles.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace maptree {

// 16 tiles a worker keeps every worker busy while the writer catches up,
// and holds the source tiles of no more than that in memory.
OrderedTiles::OrderedTiles(int threads, bool showProgress)
    : pool(poolWorkersFor(threads)),
      writer(pool.workerCount() > 0 ? 1 : 0),
      window(static_cast<size_t>(16 * (pool.workerCount() + 1))),
      progress(showProgress) {}

// Waiting here keeps codecs alive until the last task has returned its codec.
OrderedTiles::~OrderedTiles() { finish(); }

void OrderedTiles::add(std::function<void(JpegCodec&)> make, std::function<void()> store) {
  std::shared_future<void> made = pool.submit([this, make = std::move(make)] {
                                        std::unique_ptr<JpegCodec> codec = codecs.take();
                                        make(*codec);
                                        codecs.giveBack(std::move(codec));
                                      })
                                      .share();
  // The wait sits on the writer, so a slow tile delays later stores but holds up no pool worker.
  written.push_back(writer.submit([made, store = std::move(store)] {
    made.wait();
    store();
  }));
  // With 4 workers the window is 16 * 5 = 80, so the 81st pending tile waits for the oldest.
  while (written.size() > window) {
    written.front().wait();
    written.pop_front();
  }
  ++added;
  if (progress && added % 64 == 0) {
    std::fprintf(stderr, "\rexporting: %lld tiles", static_cast<long long>(added));
  }
}

void OrderedTiles::finish() {
  // The destructor calls this again after an explicit finish.
  if (finished) {
    return;
  }
  finished = true;
  while (!written.empty()) {
    written.front().wait();
    written.pop_front();
  }
  if (progress) {
    std::fprintf(stderr, "\rexporting: %lld tiles, done\n", static_cast<long long>(added));
  }
}

}  // namespace maptree

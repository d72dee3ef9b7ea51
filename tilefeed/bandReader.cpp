#include "tilefeed/bandReader.h"

#include <utility>

namespace maptree {

BandReader::BandReader(Producer producer, bool ahead) : produce(std::move(producer)) {
  free = {&slots[0], &slots[1], &slots[2]};
  if (ahead) {
    thread = std::thread([this] { run(); });
  }
}

BandReader::~BandReader() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

void BandReader::run() {
  for (;;) {
    ReadBand* band = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || !free.empty(); });
      if (stopping) {
        return;
      }
      band = free.front();
      free.pop_front();
    }
    const bool produced = produce(*band);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (produced) {
        ready.push_back(band);
      } else {
        free.push_back(band);
        ended = true;
      }
    }
    changed.notify_all();
    if (!produced) {
      return;
    }
  }
}

ReadBand* BandReader::next() {
  if (!thread.joinable()) {
    if (ended || !produce(slots[0])) {
      ended = true;
      return nullptr;
    }
    return &slots[0];
  }
  std::unique_lock<std::mutex> lock(mutex);
  // The band before the one just handed out is let go of: the sink may read
  // the one just handed out until this band's insertion returns.
  if (kept != nullptr) {
    free.push_back(kept);
    kept = nullptr;
    changed.notify_all();
  }
  kept = held;
  held = nullptr;
  changed.wait(lock, [this] { return !ready.empty() || ended; });
  if (ready.empty()) {
    return nullptr;
  }
  held = ready.front();
  ready.pop_front();
  return held;
}

bool insertBands(BandReader::Producer producer, BandSink& sink) {
  const bool ahead = sink.threads() > 1;
  BandReader reader(std::move(producer), ahead);
  bool stored = true;
  while (ReadBand* band = reader.next()) {
    if (!band->text.empty()) {
      sink.printBefore(band->text);
    }
    if (!band->finishOnly) {
      // Read ahead, a band stays as it is until the next one is taken and
      // inserted (BandReader::next): the sink may read it until then.
      stored = (ahead ? sink.insertKept(band->rect, band->size, band->pixels.data(), band->depth)
                      : sink.insert(band->rect, band->size, band->pixels.data(), band->depth)) &&
               stored;
    }
    if (band->endsStripe) {
      // The stripe's open tiles are stored before the next stripe opens
      // its own: only one stripe's row of tiles is ever in memory.
      stored = sink.finishImage() && stored;
    }
  }
  // The reader's bands go with it.
  sink.releaseBands();
  return stored;
}

}  // namespace maptree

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
      // Two bands in flight, three while one is kept.
      changed.wait(lock, [this] {
        const size_t busy = slots.size() - free.size();
        return stopping || busy < (kept != nullptr ? 3u : 2u);
      });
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
  // A band kept before the one handed out last is let go of now (the sink
  // reads a kept band until the next band's insertion returns), and so is
  // the one handed out last unless it is kept.
  // Slots go back to the front, where the producer takes them: a slot
  // that has held a band has its buffer, and the third gets one only when
  // a band is kept.
  if (kept != nullptr) {
    free.push_front(kept);
    kept = nullptr;
  }
  if (held != nullptr) {
    if (keepHeld) {
      kept = held;
    } else {
      free.push_front(held);
    }
    held = nullptr;
  }
  keepHeld = false;
  changed.notify_all();
  changed.wait(lock, [this] { return !ready.empty() || ended; });
  if (ready.empty()) {
    return nullptr;
  }
  held = ready.front();
  ready.pop_front();
  return held;
}

void BandReader::keep() {
  std::lock_guard<std::mutex> lock(mutex);
  keepHeld = thread.joinable() && held != nullptr;
}

bool insertBands(BandReader::Producer producer, BandSink& sink) {
  BandReader reader(std::move(producer), sink.threads() > 1);
  return insertBands(reader, sink);
}

bool insertBands(BandReader& reader, BandSink& sink) {
  const bool ahead = sink.threads() > 1;
  bool stored = true;
  while (ReadBand* band = reader.next()) {
    if (!band->text.empty()) {
      sink.printBefore(band->text);
    }
    if (!band->finishOnly) {
      // Read ahead, a band of moderate size is kept until the next one is
      // inserted, and its blits run beside that band's descent. A third
      // band of a wide stripe would cost more memory than the overlap is
      // worth.
      constexpr size_t kKeptBandBytes = size_t{8} << 20;
      if (ahead && band->pixels.size() <= kKeptBandBytes) {
        reader.keep();
        stored = sink.insertKept(band->rect, band->size, band->pixels.data(), band->depth) && stored;
      } else {
        stored = sink.insert(band->rect, band->size, band->pixels.data(), band->depth) && stored;
      }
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

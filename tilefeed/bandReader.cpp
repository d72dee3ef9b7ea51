#include "tilefeed/bandReader.h"

#include <utility>

namespace maptree {

BandReader::BandReader(Producer producer, bool ahead) : produce(std::move(producer)) {
  free = {&slots[0], &slots[1]};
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
  if (held != nullptr) {
    free.push_back(held);
    held = nullptr;
    changed.notify_all();
  }
  changed.wait(lock, [this] { return !ready.empty() || ended; });
  if (ready.empty()) {
    return nullptr;
  }
  held = ready.front();
  ready.pop_front();
  return held;
}

bool insertBands(BandReader::Producer producer, BandSink& sink) {
  BandReader reader(std::move(producer), sink.threads() > 1);
  return insertBands(reader, sink);
}

bool insertBands(BandReader& reader, BandSink& sink) {
  bool stored = true;
  while (ReadBand* band = reader.next()) {
    if (!band->text.empty()) {
      sink.printBefore(band->text);
    }
    if (!band->finishOnly) {
      stored = sink.insert(band->rect, band->size, band->pixels.data(), band->depth) && stored;
    }
    if (band->endsStripe) {
      // The stripe's open tiles are stored before the next stripe opens
      // its own: only one stripe's row of tiles is ever in memory.
      stored = sink.finishImage() && stored;
    }
  }
  return stored;
}

}  // namespace maptree

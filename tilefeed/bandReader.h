// Reads the bands of a source ahead of their insertion, on a thread of its
// own, so that decoding the next band overlaps with storing this one. The
// reader only fills buffers: every console line of a band travels with it
// and is printed by the consumer, in order, when it takes the band, so the
// output is the same whether or not the reader runs ahead. Each band
// source (pngSource, tiffSource, gdalSource) is a producer of bands that
// insertBands, the one band loop, runs and hands to the sink.
#ifndef MAPTREE_TILEFEED_BANDREADER_H
#define MAPTREE_TILEFEED_BANDREADER_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map/pixelSize.h"
#include "map/worldRect.h"
#include "tilefeed/bandSink.h"

namespace maptree {

// One band as a source produces it.
struct ReadBand {
  std::vector<uint8_t> pixels;  // kept from band to band; resized by the producer
  WorldRect rect{0, 0, 0, 0};
  PixelSize size{0, 0};
  int32_t depth = 0;
  std::string text;  // printed before the band is inserted
  // The last band of a column stripe (columnStripes.h) that another stripe
  // follows: the consumer ends the stripe's pass (BandSink::finishImage)
  // once it has inserted the band.
  bool endsStripe = false;
  // No pixels: only the end of a stripe none of whose bands is inserted
  // (a source that skips bands outside a window).
  bool finishOnly = false;
};

class BandReader final {
 public:
  // Fills the band with the next one and returns true, or returns false at
  // the end of the image or on a failure (which the producer keeps for its
  // caller). Called on the reader's thread when ahead is set, else inside
  // next(); never twice at once.
  using Producer = std::function<bool(ReadBand&)>;

  // ahead: run the producer on a thread of its own, at most two bands in
  // flight (so memory stays at two bands), and a third while the consumer
  // keeps one (keep()); otherwise produce in next().
  BandReader(Producer producer, bool ahead);
  // Stops the producer after the band it is filling and joins it.
  ~BandReader();
  BandReader(const BandReader&) = delete;
  BandReader& operator=(const BandReader&) = delete;

  // The next band, valid until the next call (or, when kept, the call
  // after that); null at the end (or failure).
  ReadBand* next();
  // Keeps the band next() last gave valid until the call after the next
  // one, for a sink that goes on reading it (BandSink::insertKept). Only
  // when reading ahead.
  void keep();

 private:
  void run();

  Producer produce;
  std::array<ReadBand, 3> slots;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ReadBand*> ready;
  std::deque<ReadBand*> free;
  ReadBand* held = nullptr;  // handed to the consumer
  ReadBand* kept = nullptr;  // handed out before held, which the sink may still read
  bool keepHeld = false;      // keep() was called for held
  bool ended = false;
  bool stopping = false;
  std::thread thread;
};

// The band loop of every source: runs producer in a BandReader (ahead on a
// thread of its own when sink.threads() > 1) and hands every band to sink,
// in order: its text (when it has one) through printBefore, its pixels
// through insert (none for a finishOnly band), then finishImage when the
// band ends a stripe. Every band is offered even after the sink reported a
// failure, as a run that keeps what it can store. Returns once the
// producer has ended and its thread is joined; false when the sink
// reported a failure for any band. A band the producer could not make is
// the producer's to remember and report.
bool insertBands(BandReader::Producer producer, BandSink& sink);

// The same loop over a reader the source started itself (before opening
// the sink, say, so that its first band is read while the store opens).
// REQUIRES: reader was made ahead only if sink.threads() > 1, and sink is
// open.
bool insertBands(BandReader& reader, BandSink& sink);

}  // namespace maptree

#endif

// A BandSink that passes every band on to another sink and tells a progress
// line how far the run has come: the share of the image's rows stored so
// far, across the images of one run.
#ifndef MAPTREE_TILEFEED_PROGRESSSINK_H
#define MAPTREE_TILEFEED_PROGRESSSINK_H

#include <chrono>
#include <cstdio>

#include "tilefeed/stripSource.h"

namespace maptree {

// Draws "\r 42% ...  12 s left" on a stream (standard error) and ends the
// line when the run is done. Owned by main; nothing is drawn when disabled.
class ProgressLine {
 public:
  // stream is borrowed and must outlive the line; null disables it.
  explicit ProgressLine(FILE* stream);
  // Draws fraction (0..1) of the whole run, at most every 0.2 s but always
  // for 1.
  void draw(double fraction);
  // Ends the line (once something was drawn).
  void finish();

 private:
  FILE* const stream;
  const std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last;
  bool drawn = false;
};

class ProgressSink final : public BandSink {
 public:
  // target, line, image and targetOpen are borrowed and must outlive this
  // sink. *image is the rectangle of the index-th (0-based) of count images,
  // read at each band (it may be filled in after construction, before the
  // first band). *targetOpen says whether target has been opened: the
  // sinks of one run's images share one target, opened once.
  ProgressSink(BandSink& target, bool& targetOpen, ProgressLine& line, const WorldRect& image, int index,
               int count);

  // Opens the target unless an earlier image has.
  bool open() override;
  // Forwards the band, then draws the share of the image's rows that lie
  // above the band's lower edge (for a band narrower than the image, a
  // column stripe: the stripes to its left and that share of its own).
  bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t sourceDepth) override;
  bool insertKept(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                  int32_t sourceDepth) override;
  void releaseBands() override { target.releaseBands(); }
  // The rest is the target's: its image end, its threads (which decide
  // whether the source reads ahead), the bands it takes, its line order.
  bool finishImage() override { return target.finishImage(); }
  int threads() const override { return target.threads(); }
  bool takesOpaqueBands() const override { return target.takesOpaqueBands(); }
  void printBefore(const std::string& text) override { target.printBefore(text); }
  Logger& log() override { return target.log(); }
  bool flush() override { return target.flush(); }

 private:
  // Draws the share of the image that the band ends.
  void drawAfter(const WorldRect& rect);
  BandSink& target;
  bool& targetOpen;
  ProgressLine& line;
  const WorldRect& imageRect;
  const int index;
  const int count;
};

}  // namespace maptree

#endif

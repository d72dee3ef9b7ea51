// Where a band source puts its bands: the map of the run (MapSink, for
// colour and heights alike) in the program, a recording sink in tests. The
// band sources (pngSource, tiffSource, gdalSource) know nothing else of the
// map.
#ifndef MAPTREE_TILEFEED_BANDSINK_H
#define MAPTREE_TILEFEED_BANDSINK_H

#include <cstdint>
#include <string>

#include "base/logger.h"
#include "map/pixelSize.h"
#include "map/worldRect.h"

namespace maptree {

class BandSink {
 public:
  virtual ~BandSink() = default;
  BandSink() = default;
  BandSink(const BandSink&) = delete;
  BandSink& operator=(const BandSink&) = delete;

  // Opens (or starts) the store that receives the bands, creating its
  // directory when missing. Returns false when it cannot be opened; the
  // reason has been reported. A band source calls it once, after it has
  // accepted the image's header and obtained its buffers.
  virtual bool open() = 0;

  // Inserts one band: size.w × size.h pixels of sourceDepth/8 bytes (24: R,
  // G, B; 32: R, G, B, A), rows one after another from the top, covering
  // rect. The pixels are read during the call only. A sink may keep the
  // tiles a later band of the image can reach open until finishImage();
  // every tile is stored by close() at the latest. Returns false when a
  // failure was reported while storing the band (or what an earlier band
  // left queued). REQUIRES: open() returned true.
  virtual bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                      int32_t sourceDepth) = 0;

  // As insert, but the pixels stay unchanged until the next insert,
  // insertKept, finishImage, flush or releaseBands returns, so that the sink
  // may go on reading them meanwhile (MapSink's blits run beside the next
  // band's descent).
  virtual bool insertKept(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                          int32_t sourceDepth) {
    return insert(rect, size, pixels, sourceDepth);
  }
  // Returns once no pixels handed to insertKept are read any more.
  virtual void releaseBands() {}

  // Called once after the image's last band: a sink that keeps tiles open
  // between bands (see ImageInsertion) stores them now, so that their output
  // comes before the source's closing lines. Returns false when a failure
  // was reported. A sink closes what is left anyway when it is closed.
  virtual bool finishImage() { return true; }

  // Prints console lines that belong before the next band's insertion (the
  // band line, the rows read). A sink that stores a band's tiles after
  // insert returns (MapSink) prints them behind the lines of what it stores
  // before, so the output keeps the order of a sink that stores at once.
  virtual void printBefore(const std::string& text) { log().write(text); }

  // Where the band sources' console lines go, these included: the Logger
  // that the program's main chose (standard output, or nothing for -q).
  // The default drops them.
  virtual Logger& log() { return discardLogger(); }

  // Makes the writes (and prints the lines) that the sink still holds back
  // from the bands so far, for a source that ends its bands without
  // finishImage. Returns false when a failure was reported.
  virtual bool flush() { return true; }

  // Stores what is still held, makes the store durable and lets it go (the
  // program's sink: closes "index.dat"). Called by the owner once the run's
  // last image is done; the bands sources never call it. Returns false when
  // anything since open() was reported, so that the run cannot end with
  // status 0 after a failure. Further calls do nothing and return the same.
  virtual bool close() { return true; }

  // How many threads the run may use; above 1 a band source reads its next
  // band on a thread of its own while the sink stores this one.
  virtual int threads() const { return 1; }

  // True when the sink takes 24-bit bands (R, G, B) from a source without
  // alpha, which it would otherwise get as 32-bit with alpha 255 everywhere:
  // the same pixels, but a 24-bit band tells the map that every pixel is
  // opaque, so tiles it covers need not be decoded first.
  virtual bool takesOpaqueBands() const { return false; }
};

}  // namespace maptree

#endif

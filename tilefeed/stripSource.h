// What tilefeed's two band sources (the StripSources: the PNG reader and the
// TIFF reader) share: the result they return, the seam through which they
// hand bands to the map, the band geometry and the bounded buffers.
#ifndef MAPTREE_TILEFEED_STRIPSOURCE_H
#define MAPTREE_TILEFEED_STRIPSOURCE_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "base/logger.h"
#include "map/pixelSize.h"
#include "map/worldRect.h"

namespace maptree {

// How an import ended; the program's main turns it into an exit status.
enum class ImportResult {
  kImported,            // every band was read and stored
  kFailed,              // something was reported: unreadable or damaged
                        // input, a refused buffer, a store that cannot be
                        // opened or a band the sink could not store
  kColourTypeRefused,   // a PNG colour type the reader does not take
};

// The most bytes one buffer of a band source may take: a band, a TIFF strip
// raster or a whole interlaced PNG. Honest images of any size stay far below
// it (a band of 256 RGBA rows reaches it only at two million pixels across);
// a damaged or hostile header that asks for more is refused before anything
// is allocated, so that it cannot make the program take and touch tens of
// gigabytes.
constexpr uint64_t kMaxSourceBufferBytes = uint64_t{2} << 30;  // 2 GiB

// Whether a source's declared size is held against the bytes of its files
// (see declaredSizeCredible); --no-size-limit lifts it.
enum class SizeLimit { kFileBound, kNone };

// The most pixels a source may declare per byte of its file(s), and the
// count every source may declare whatever its length. See stripSource.cpp for
// how the bound was chosen.
constexpr uint64_t kMaxPixelsPerFileByte = 2048;
constexpr uint64_t kPixelFloor = uint64_t{1} << 24;

// True when an image of width x height pixels can be held by fileBytes bytes
// of files: at most kMaxPixelsPerFileByte pixels per byte, or kPixelFloor
// pixels in all. A header, a tile index that points every tile at one tile
// or a virtual raster costs a few bytes to make and can claim a raster that
// would take hours and gigabytes to insert; no codec packs a real scene that
// far. Always true with SizeLimit::kNone. Overflow-safe for any 64-bit input.
bool declaredSizeCredible(uint64_t width, uint64_t height, uint64_t fileBytes, SizeLimit limit);

// Reports "<message>: <file>: it declares W x H pixels, more than N bytes of
// files can hold (at most 2048 pixels per byte); --no-size-limit reads it
// anyway".
void reportIncredibleSize(const std::string& message, const std::string& file, uint64_t width, uint64_t height,
                          uint64_t fileBytes);

// True when path names a regular file (after symbolic links). Otherwise
// reports "Cannot open image: <path>: <why>" (the reason from stat, or what
// it is: a FIFO, a directory, a device, a socket) and returns false. An image
// is checked before it is opened: opening a FIFO for reading waits for a
// writer forever, and a device never ends.
bool isRegularImage(const std::string& path);

// What kind of non-regular file mode describes ("a FIFO", "a directory",
// ...), for reports.
std::string fileKindName(unsigned mode);

// The length of the file at path, or -1 when it cannot be found.
int64_t fileLength(const std::string& path);

// Where a band source puts its bands: the map in "data/" for the program,
// a recording sink in tests.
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
  // rect. The pixels are read during the call only; every tile it changes is
  // stored when it returns. Returns false when a failure was reported while
  // storing the band. REQUIRES: open() returned true.
  virtual bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                      int32_t sourceDepth) = 0;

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

  // How many threads the run may use; above 1 a band source reads its next
  // band on a thread of its own while the sink stores this one.
  virtual int threads() const { return 1; }

  // True when the sink takes 24-bit bands (R, G, B) from a source without
  // alpha, which it would otherwise get as 32-bit with alpha 255 everywhere:
  // the same pixels, but a 24-bit band tells the map that every pixel is
  // opaque, so tiles it covers need not be decoded first.
  virtual bool takesOpaqueBands() const { return false; }
};

// The world rectangle of the rows firstRow .. firstRow + rows - 1 of an image
// of `height` rows that covers `image`: x and w are the image's; y is
// image.y + (firstRow / height) × image.h and h is (rows / height) × image.h,
// each quotient taken in double precision before it is multiplied, so that
// consecutive bands meet exactly where the same quotient puts them.
// REQUIRES: height > 0.
WorldRect bandRect(const WorldRect& image, int64_t firstRow, int64_t rows, int64_t height);

// Makes buffer hold count value-initialised (zero) elements of type T.
// Refuses, reporting "Cannot allocate <what>: <file>: ..." and returning
// false, a request whose byte count overflows or exceeds
// kMaxSourceBufferBytes, and one that memory cannot satisfy.
template <typename T>
bool obtainBuffer(std::vector<T>& buffer, uint64_t count, const std::string& what, const std::string& file);

// The byte count of count elements of elementBytes each, or false when it
// would exceed kMaxSourceBufferBytes (which also rules out overflow: both
// factors are checked against the limit before they are multiplied).
bool bufferBytesWithinLimit(uint64_t count, uint64_t elementBytes, uint64_t* bytes);

// Reports a refused buffer (see obtainBuffer).
void reportBufferRefused(const std::string& what, const std::string& file, uint64_t count, uint64_t elementBytes,
                         bool outOfMemory);

template <typename T>
bool obtainBuffer(std::vector<T>& buffer, uint64_t count, const std::string& what, const std::string& file) {
  uint64_t bytes = 0;
  if (!bufferBytesWithinLimit(count, sizeof(T), &bytes)) {
    reportBufferRefused(what, file, count, sizeof(T), false);
    return false;
  }
  try {
    buffer.assign(static_cast<size_t>(count), T{});
  } catch (const std::bad_alloc&) {
    reportBufferRefused(what, file, count, sizeof(T), true);
    return false;
  }
  return true;
}

}  // namespace maptree

#endif

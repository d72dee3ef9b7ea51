// What tilefeed's two band sources (the StripSources: the PNG reader and the
// TIFF reader) share: the result they return, the band geometry and the
// bounded buffers. The seam through which they hand bands to the map is
// BandSink (bandSink.h).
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
#include "tilefeed/bandSink.h"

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

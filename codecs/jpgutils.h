// In-memory JPEG encoding and decoding of 24-bit tile pixels over
// libjpeg-turbo's TurboJPEG interface. Pixels are 3 bytes R, G, B, rows from
// the top, each row from the left, without gaps (row length width x 3).
//
// A JpegCodec owns one TurboJPEG compressor, one decompressor and a scratch
// area for each, reused from call to call: creating a handle costs about as
// much as coding a small tile. A codec may be used by one thread at a time;
// threads that code at once each own one. The free functions readJPG and
// writeJPG make a codec for the one call.
//
// Failures are not reported through base/report and TurboJPEG prints
// nothing; the caller reports what it needs to from the returned result.
#ifndef MAPTREE_CODECS_JPGUTILS_H
#define MAPTREE_CODECS_JPGUTILS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logger.h"

namespace maptree {

// Decodes the JPEG stream of sourcesize bytes at source into destination, an
// area of destinationsize bytes, as R, G, B rows of the image's own width W
// and height H, packed with row length W x 3 (a greyscale JPEG is converted
// to R = G = B). Nothing compares W and H with the caller's tile size; the
// call writes exactly W x H x 3 bytes at the start of destination. Prints
// nothing.
//
// Returns true when the image was decoded, also when libjpeg only warned
// about damage it could decode past (corrupt data, a stream cut after its
// last complete scan). Returns false and writes nothing at all when the
// stream is empty, is not JPEG, does not decode, or the image does not fit
// destinationsize: the image is decoded into a scratch area first.
//
// REQUIRES: source holds sourcesize readable bytes; destination holds
// destinationsize writable bytes.
bool readJPG(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize);

// Encodes width x height R, G, B pixels at the given JPEG quality (0 to 100;
// 4:2:0 chroma subsampling, baseline, accurate DCT) and APPENDS the stream to
// out; bytes already in out are kept. The stream is stored whole, however
// long (a tiny tile's stream is longer than its pixels). size receives the
// stream's length. depth has no effect: pixels are always read as 3-byte RGB.
//
// Hands log exactly two lines on every call: "width=%i height=%i
// quality=%i\n" before encoding and "ba size = %i\n" after it, the second
// with the value stored in size (0 on failure).
//
// Returns false, with out restored to its size on entry and size = 0, when
// pixels is null, width or height lies outside 1..65500 (JPEG's limit),
// quality lies outside 0..100, or TurboJPEG fails (memory included).
//
// REQUIRES: pixels holds width x height x 3 readable bytes.
bool writeJPG(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
              int32_t& size, int quality, Logger& log);

class JpegCodec final {
 public:
  JpegCodec();
  ~JpegCodec();
  JpegCodec(JpegCodec&&) noexcept;
  JpegCodec& operator=(JpegCodec&&) noexcept;
  JpegCodec(const JpegCodec&) = delete;
  JpegCodec& operator=(const JpegCodec&) = delete;

  // readJPG and writeJPG with this codec's handles and scratch.
  bool read(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize);
  bool write(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
             int32_t& size, int quality, Logger& log);
  // write without its two lines: for pipelines that encode on worker
  // threads and hand over the lines (logWriteLines) in their own fixed order.
  bool encode(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& out, int32_t& size,
              int quality);
  // The two lines that write hands over around one encoding, in one call.
  static void logWriteLines(int32_t width, int32_t height, int quality, int32_t size, Logger& log);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles;
};

}  // namespace maptree

#endif

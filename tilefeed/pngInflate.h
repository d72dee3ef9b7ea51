// The PNG reader's byte stream into libpng, with the image data inflated
// by ISA-L instead of zlib (about 2.5 times as fast on photographic
// images). libpng keeps everything else: chunk parsing, filters, interlace,
// palette, transparency, 16-bit samples.
//
// How: the reader hands libpng the file's chunks as they are, except the
// run of IDAT chunks, which ISA-L inflates as it streams by; libpng gets
// those bytes as a zlib stream of stored (uncompressed) blocks in IDAT
// chunks of its own, which zlib "inflates" by copying. libpng is told not to
// check the CRC of critical chunks (nor the stored stream's Adler-32, which
// ISA-L has checked on the real one): the reader checks every critical
// chunk's CRC of the file itself and fails as libpng would, with
// "<chunk>: CRC error", when libpng reaches the chunk's end.
//
// Where the stream is unusual the file's bytes go to libpng unchanged: a
// first IDAT shorter than two bytes or a zlib header other than a 32 KiB
// window without a preset dictionary (libpng's checks of those then apply
// as always). Where ISA-L finds the data damaged, zlib inflates it again
// from its start and takes over where ISA-L stopped, so the error text and
// the rows before it are zlib's, as with libpng alone.
//
// Where the compressed input ends in a failure (a wrong CRC, the file's
// end), the stored stream stops where libpng alone would have stopped: at
// the first row at whose start zlib had taken all it was given, found by
// inflating the data again with zlib a row at a time (libpngCut). So the
// same rows, and bands, come before every failure.
//
// With inflateAhead, a thread of the reader's own inflates up to eight
// stored chunks ahead of libpng, so that inflating overlaps libpng's row
// filters; failures still reach libpng where they would without it.
//
// Memory: buffers of 64 KiB (two, and one or eight stored chunks) and the
// decoders' states, whatever the image's size.
#ifndef MAPTREE_TILEFEED_PNGINFLATE_H
#define MAPTREE_TILEFEED_PNGINFLATE_H

#include <png.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace maptree {

class PngInflatingReader final {
 public:
  // file: borrowed, positioned behind the first four bytes of the PNG
  // signature (sniffPNG's read); it must outlive the reader and nobody else
  // may read it while libpng does.
  // inflateAhead: inflate on a thread of the reader's own (when the
  // import may use more than one).
  PngInflatingReader(FILE* file, bool inflateAhead);
  // stop(), then frees the buffers.
  ~PngInflatingReader();
  PngInflatingReader(const PngInflatingReader&) = delete;
  PngInflatingReader& operator=(const PngInflatingReader&) = delete;

  // Makes the reader png's read function (instead of png_init_io) and
  // turns off libpng's CRC checks of critical chunks. REQUIRES: called
  // before libpng reads anything, png_set_sig_bytes(png, 4).
  void attach(png_structp png);

  // Once png_read_info has returned: when ISA-L inflates the image data,
  // tells libpng not to check the stored stream's Adler-32 (libpng reads
  // the option when it starts on the rows). Call before
  // png_read_update_info.
  void prepareRows(png_structp png) const;

  // Stops the inflating thread, if any, after the chunk it is building and
  // joins it: the file is the caller's again. libpng must not read through
  // the reader afterwards.
  void stop();

  // True once the first IDAT showed that ISA-L inflates the image data.
  bool inflating() const { return fast; }

 private:
  enum class Segment {
    kSignature,  // the rest of the signature, as it is
    kHeader,     // a chunk's length and type, as they are (header)
    kData,       // a chunk's data, as it is
    kCrc,        // a chunk's CRC, checked for critical chunks
    kRaw,        // unparsed bytes after a header libpng will refuse
    kStored,     // the stored stream's chunks (stored)
  };

 public:
  class Inflater;

 private:
  static void read(png_structp png, png_bytep data, size_t length);
  void serve(png_structp png, uint8_t* data, size_t length);
  bool readHeader(uint8_t bytes[8]);
  bool startHeader(png_structp png);
  bool startImageData(png_structp png, uint32_t length);
  void beginCompressedInput();
  bool refillInput();
  bool readChunkCrc();
  void setPending(bool chunkError, const char* message);
  [[noreturn]] void failPending(png_structp png);
  bool nextStoredChunk(png_structp png);
  struct StoredChunk {
    std::vector<uint8_t> bytes;  // kStoredChunkBytes, of which size are used
    size_t size = 0;
    bool endsStream = false;
  };
  void buildStoredChunk(StoredChunk& chunk);
  void finishImageDataChunk();
  void restartWithZlib(uint64_t delivered);
  uint64_t libpngCut();
  void produce();

  FILE* const file;
  const bool ahead;
  // The chunk passed on as it is.
  Segment segment = Segment::kSignature;
  Segment afterHeader = Segment::kData;
  uint64_t remaining = 4;  // bytes left in the segment (kSignature, kData)
  uint8_t header[8] = {};
  bool headerLoaded = false;
  size_t headerServed = 0;
  uint32_t crc = 0;  // of its type and data so far
  bool critical = false;
  bool chunkIsHeader = false;  // IHDR
  uint8_t ihdr[13] = {};
  size_t ihdrSeen = 0;
  uint8_t crcBytes[4] = {};
  size_t crcServed = 0;
  bool crcChecked = false;

  // The image data, when ISA-L inflates it. Once the inflating thread runs,
  // it alone uses what follows up to the stored chunks, until it ends.
  bool fast = false;
  bool seenImageData = false;
  long firstDataOffset = 0;  // of the first IDAT's data in the file
  uint32_t firstDataLength = 0;
  uint64_t dataRemaining = 0;  // unread data of the IDAT chunk being read
  uint32_t dataCrc = 0;
  bool dataCrcRead = false;
  bool nextHeaderHeld = false;  // header holds the chunk after the image data
  std::vector<uint8_t> input;
  size_t inputPos = 0;
  size_t inputEnd = 0;
  bool inputEnded = false;
  std::unique_ptr<Inflater> inflater;
  bool usingZlib = false;
  uint64_t skip = 0;  // zlib's output still to drop (given by ISA-L already)
  std::vector<uint8_t> scratch;
  uint64_t produced = 0;  // bytes of image data put into stored chunks
  bool streamEnded = false;
  bool storedStarted = false;
  // A failure libpng meets once it has taken the rows before it.
  bool pending = false;
  bool pendingIsChunkError = false;
  bool pendingInputEnd = false;  // a CRC or read failure, not damaged data
  // Image data bytes beyond which no stored chunk goes (libpngCut).
  uint64_t outputLimit = UINT64_MAX;
  bool leftOver = false;  // compressed data after the stream's end
  std::string pendingMessage;

  // The stored chunks, and which one libpng is reading.
  std::vector<StoredChunk> chunks;
  StoredChunk* serving = nullptr;
  size_t storedServed = 0;
  // Between libpng's side and the inflating thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StoredChunk*> freeChunks;
  std::deque<StoredChunk*> readyChunks;
  bool producerDone = false;
  bool stopping = false;
  std::thread producer;
};

}  // namespace maptree

#endif

#include "tilefeed/pngInflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace maptree {
namespace {

// Compressed input is read in pieces of this size (a multiple of libpng's
// own 8192-byte pieces, kLibpngPiece, so a short read can keep what libpng
// would have inflated: see refillInput).
constexpr size_t kInputPiece = 65536;
constexpr size_t kLibpngPiece = PNG_IDAT_READ_SIZE;
static_assert(kInputPiece % kLibpngPiece == 0, "input pieces hold whole libpng pieces");
// The longest stored block (its length field has 16 bits).
constexpr size_t kStoredBlock = 65535;
// A stored chunk at most: header, zlib header, block header and block, the
// final block, Adler-32, the byte for data after the stream, CRC.
constexpr size_t kStoredChunkBytes = 8 + 2 + 5 + kStoredBlock + 5 + 4 + 1 + 4;
// Stored chunks inflated ahead of libpng: 512 KiB.
constexpr size_t kChunksAhead = 8;
// Chunk lengths above this are refused by libpng (PNG_UINT_31_MAX).
constexpr uint32_t kMaxChunkLength = 0x7fffffffu;

uint32_t bigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void putBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The chunk CRC (CRC-32 of ISO 3309, reflected, as zlib's crc32): ISA-L's
// carry-less multiplication version of the same polynomial.
uint32_t chunkCrc(uint32_t crc, const uint8_t* data, size_t length) {
  return crc32_gzip_refl(crc, data, length);
}

bool isImageData(const uint8_t header[8]) { return std::memcmp(header + 4, "IDAT", 4) == 0; }

// A zlib header that ISA-L and libpng read alike: deflate with a 32 KiB
// window (CMF 0x78), no preset dictionary, a valid check. Other windows
// bound the distances zlib accepts, which ISA-L does not check.
bool plainZlibHeader(const uint8_t cmf, const uint8_t flg) {
  return cmf == 0x78 && (flg & 0x20) == 0 && ((static_cast<unsigned>(cmf) << 8) | flg) % 31 == 0;
}

}  // namespace

// One step of an inflate: what it took and gave, and whether the stream
// ended or is damaged (message: the decoder's static text).
class PngInflatingReader::Inflater {
 public:
  enum class Status { kGoing, kEnded, kDamaged };
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    Status status = Status::kGoing;
    const char* message = nullptr;
  };
  virtual ~Inflater() = default;
  virtual Step run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) = 0;
  // The Adler-32 of everything produced; valid once the stream ended.
  virtual uint32_t adler() const = 0;
};

namespace {

// ISA-L, which parses the zlib header and checks the Adler-32 itself.
class IsalInflater final : public PngInflatingReader::Inflater {
 public:
  IsalInflater() : state(std::make_unique<inflate_state>()) {
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
  }
  Step run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) override {
    state->next_in = const_cast<uint8_t*>(in);
    state->avail_in = static_cast<uint32_t>(inLength);
    state->next_out = out;
    state->avail_out = static_cast<uint32_t>(outLength);
    const int result = isal_inflate(state.get());
    Step step;
    step.consumed = inLength - state->avail_in;
    step.produced = outLength - state->avail_out;
    if (result < 0) {
      step.status = Status::kDamaged;
      step.message = "damaged data";  // never shown: zlib inflates it again
    } else if (state->block_state == ISAL_BLOCK_FINISH) {
      step.status = Status::kEnded;
    }
    return step;
  }
  uint32_t adler() const override { return state->crc; }

 private:
  std::unique_ptr<inflate_state> state;
};

// zlib, as libpng uses it, for data that ISA-L found damaged.
class ZlibInflater final : public PngInflatingReader::Inflater {
 public:
  ZlibInflater() { ready = inflateInit(&stream) == Z_OK; }
  ~ZlibInflater() override { inflateEnd(&stream); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
  Step run(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) override {
    Step step;
    if (!ready) {
      step.status = Status::kDamaged;
      step.message = "insufficient memory";
      return step;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(inLength);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(outLength);
    const int result = inflate(&stream, Z_NO_FLUSH);
    step.consumed = inLength - stream.avail_in;
    step.produced = outLength - stream.avail_out;
    if (result == Z_STREAM_END) {
      step.status = Status::kEnded;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      step.status = Status::kDamaged;
      step.message = stream.msg != nullptr ? stream.msg : "zlib error";
    }
    return step;
  }
  uint32_t adler() const override { return static_cast<uint32_t>(stream.adler); }

 private:
  z_stream stream{};
  bool ready = false;
};

// Copies what is left of from[0 .. size) past *served into libpng's
// request, as far as it reaches; true once all of it has been served.
bool serveFrom(const uint8_t* from, size_t size, size_t* served, uint8_t** data, size_t* length) {
  const size_t n = std::min(*length, size - *served);
  std::memcpy(*data, from + *served, n);
  *served += n;
  *data += n;
  *length -= n;
  return *served == size;
}

}  // namespace

PngInflatingReader::PngInflatingReader(FILE* f, bool inflateAhead) : file(f), ahead(inflateAhead) {}

PngInflatingReader::~PngInflatingReader() { stop(); }

void PngInflatingReader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (producer.joinable()) {
    producer.join();
  }
}

void PngInflatingReader::attach(png_structp png) {
  png_set_read_fn(png, this, &PngInflatingReader::read);
  // The reader checks the CRCs of critical chunks (see the header); the
  // stored chunks it makes have none.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
}

void PngInflatingReader::prepareRows(png_structp png) const {
  if (fast) {
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  }
}

void PngInflatingReader::read(png_structp png, png_bytep data, size_t length) {
  static_cast<PngInflatingReader*>(png_get_io_ptr(png))->serve(png, data, length);
}

// Called from libpng's reads, inside its error handling: everything here
// that png_error may jump over is a plain value.
void PngInflatingReader::serve(png_structp png, uint8_t* data, size_t length) {
  while (length > 0) {
    switch (segment) {
      case Segment::kSignature:
      case Segment::kData:
      case Segment::kRaw: {
        const size_t n = segment == Segment::kRaw ? length : static_cast<size_t>(std::min<uint64_t>(length, remaining));
        if (std::fread(data, 1, n, file) != n) {
          png_error(png, "Read Error");
        }
        if (segment != Segment::kRaw) {
          if (segment == Segment::kData && critical) {
            crc = chunkCrc(crc, data, n);
          }
          if (segment == Segment::kData && chunkIsHeader) {
            // IHDR: the row sizes of the image data (see libpngCut).
            for (size_t i = 0; i < n && ihdrSeen < sizeof ihdr; ++i) {
              ihdr[ihdrSeen++] = data[i];
            }
          }
          remaining -= n;
          if (remaining == 0) {
            if (segment == Segment::kSignature) {
              segment = Segment::kHeader;
              headerServed = 0;
              headerLoaded = false;
            } else {
              segment = Segment::kCrc;
              crcServed = 0;
              crcChecked = false;
            }
          }
        }
        data += n;
        length -= n;
        break;
      }
      case Segment::kHeader: {
        if (!headerLoaded) {
          if (!readHeader(header)) {
            png_error(png, "Read Error");
          }
          headerLoaded = true;
          headerServed = 0;
          if (startHeader(png)) {
            break;  // the image data: served from stored chunks
          }
        }
        if (serveFrom(header, sizeof header, &headerServed, &data, &length)) {
          segment = afterHeader;
        }
        break;
      }
      case Segment::kCrc: {
        if (!crcChecked) {
          if (std::fread(crcBytes, 1, sizeof crcBytes, file) != sizeof crcBytes) {
            png_error(png, "Read Error");
          }
          crcChecked = true;
          if (critical && bigEndian32(crcBytes) != crc) {
            png_chunk_error(png, "CRC error");
          }
        }
        if (serveFrom(crcBytes, sizeof crcBytes, &crcServed, &data, &length)) {
          segment = Segment::kHeader;
          headerLoaded = false;
        }
        break;
      }
      case Segment::kStored: {
        if (serving == nullptr || storedServed == serving->size) {
          if (!nextStoredChunk(png)) {
            break;  // the image data is over: the file's bytes again
          }
        }
        if (serveFrom(serving->bytes.data(), serving->size, &storedServed, &data, &length) && serving->endsStream) {
          // libpng has long started on the stream: compressed chunks after
          // the image data (zTXt, iTXt) are checked as always.
          png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_OFF);
        }
        break;
      }
    }
  }
}

bool PngInflatingReader::readHeader(uint8_t bytes[8]) { return std::fread(bytes, 1, 8, file) == 8; }

// The header just read decides what follows it: the chunk as it is, or, at
// the first IDAT of a plain zlib stream, stored chunks. True for the latter.
bool PngInflatingReader::startHeader(png_structp png) {
  const uint32_t length = bigEndian32(header);
  if (length > kMaxChunkLength) {
    // libpng refuses the header; nothing after it is parsed.
    afterHeader = Segment::kRaw;
    return false;
  }
  if (isImageData(header) && !seenImageData) {
    seenImageData = true;
    if (startImageData(png, length)) {
      return true;
    }
  }
  critical = (header[4] & 0x20) == 0;
  chunkIsHeader = std::memcmp(header + 4, "IHDR", 4) == 0;
  crc = chunkCrc(0, header + 4, 4);
  remaining = length;
  afterHeader = length > 0 ? Segment::kData : Segment::kCrc;
  crcServed = 0;
  crcChecked = false;
  return false;
}

bool PngInflatingReader::startImageData(png_structp png, uint32_t length) {
  const long offset = std::ftell(file);
  if (offset < 0 || length < 2) {
    return false;
  }
  uint8_t zlibHeader[2];
  const bool peeked = std::fread(zlibHeader, 1, 2, file) == 2;
  if (std::fseek(file, offset, SEEK_SET) != 0) {
    png_error(png, "Read Error");
  }
  if (!peeked || !plainZlibHeader(zlibHeader[0], zlibHeader[1])) {
    return false;
  }
  fast = true;
  firstDataOffset = offset;
  firstDataLength = length;
  input.resize(kInputPiece);
  scratch.resize(kInputPiece);
  const size_t chunkCount = ahead ? kChunksAhead : 1;
  chunks.resize(chunkCount);
  for (StoredChunk& chunk : chunks) {
    chunk.bytes.resize(kStoredChunkBytes);
  }
  beginCompressedInput();
  inflater = std::make_unique<IsalInflater>();
  segment = Segment::kStored;
  // The first chunk comes at once: libpng's png_read_info stops at its
  // header. The rest are inflated ahead when a thread may do it.
  serving = &chunks[0];
  storedServed = 0;
  buildStoredChunk(*serving);
  if (ahead && !serving->endsStream) {
    for (size_t i = 1; i < chunks.size(); ++i) {
      freeChunks.push_back(&chunks[i]);
    }
    producer = std::thread([this] { produce(); });
  }
  return true;
}

void PngInflatingReader::beginCompressedInput() {
  dataRemaining = firstDataLength;
  dataCrc = chunkCrc(0, reinterpret_cast<const uint8_t*>("IDAT"), 4);
  dataCrcRead = false;
  inputPos = inputEnd = 0;
  inputEnded = false;
  nextHeaderHeld = false;
  pending = false;
}

// Reads the next piece of compressed input; false, with inputEnded set,
// when the run of IDAT chunks has ended (a failure is kept in pending, a
// following chunk's header in header, nextHeaderHeld).
bool PngInflatingReader::refillInput() {
  inputPos = inputEnd = 0;
  while (!inputEnded) {
    if (dataRemaining > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kInputPiece, dataRemaining));
      const size_t got = std::fread(input.data(), 1, want, file);
      if (got < want) {
        // libpng reads 8192 bytes at a time and fails the piece that the
        // file ends in: only the whole pieces before it are inflated.
        inputEnd = got / kLibpngPiece * kLibpngPiece;
        setPending(false, "Read Error");
        return inputEnd > 0;
      }
      dataCrc = chunkCrc(dataCrc, input.data(), got);
      dataRemaining -= got;
      inputEnd = got;
      return true;
    }
    if (!readChunkCrc()) {
      return false;
    }
    if (!readHeader(header)) {
      setPending(false, "Read Error");
      return false;
    }
    const uint32_t length = bigEndian32(header);
    if (!isImageData(header) || length > kMaxChunkLength) {
      // The chunk after the image data goes to libpng as it is (libpng
      // says "Not enough image data" when it wanted more).
      nextHeaderHeld = true;
      inputEnded = true;
      return false;
    }
    dataRemaining = length;
    dataCrc = chunkCrc(0, header + 4, 4);
    dataCrcRead = false;
  }
  return false;
}

// Reads and checks the CRC of the IDAT chunk whose data has been read;
// false, with the failure pending, when it is missing or wrong.
bool PngInflatingReader::readChunkCrc() {
  uint8_t bytes[4];
  dataCrcRead = true;
  if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
    setPending(false, "Read Error");
    return false;
  }
  if (bigEndian32(bytes) != dataCrc) {
    setPending(true, "CRC error");
    return false;
  }
  return true;
}

void PngInflatingReader::setPending(bool chunkError, const char* message) {
  if (!pending) {
    pendingInputEnd = std::strcmp(message, "CRC error") == 0 || std::strcmp(message, "Read Error") == 0;
  }
  pending = true;
  pendingIsChunkError = chunkError;
  pendingMessage = message;
  inputEnded = true;
}

void PngInflatingReader::failPending(png_structp png) {
  if (pendingIsChunkError) {
    png_chunk_error(png, pendingMessage.c_str());
  }
  png_error(png, pendingMessage.c_str());
}

// The stored chunk that follows the one served (from the thread that
// builds them when there is one); false when the image data is over and the
// file's next chunk follows (segment changed).
bool PngInflatingReader::nextStoredChunk(png_structp png) {
  const bool streamWasOver = serving != nullptr && serving->endsStream;
  if (producer.joinable()) {
    std::unique_lock<std::mutex> lock(mutex);
    if (serving != nullptr) {
      freeChunks.push_back(serving);
      serving = nullptr;
      changed.notify_all();
    }
    changed.wait(lock, [this] { return !readyChunks.empty() || producerDone; });
    if (!readyChunks.empty()) {
      serving = readyChunks.front();
      readyChunks.pop_front();
    }
  } else if (!streamWasOver) {
    serving = &chunks[0];
    buildStoredChunk(*serving);
    if (serving->size == 0) {
      serving = nullptr;
    }
  } else {
    serving = nullptr;
  }
  storedServed = 0;
  if (serving != nullptr) {
    return true;
  }
  if (producer.joinable()) {
    producer.join();  // its last words (pending, the held header) are ours
  }
  // Nothing more comes from the compressed data: what stopped it is what
  // libpng meets next.
  if (pending) {
    failPending(png);
  }
  segment = Segment::kHeader;
  headerServed = 0;
  headerLoaded = false;
  if (nextHeaderHeld) {
    headerLoaded = true;
    nextHeaderHeld = false;
    startHeader(png);
  }
  return false;
}

// Inflates up to one stored block's worth into a stored chunk of its own:
// length, "IDAT", (the zlib header first), the block, (at the end of the
// stream the final empty block, the Adler-32 and a byte that stands for any
// compressed data left over, so that libpng warns of it as it would), a CRC
// that libpng does not check. chunk.size is 0 when nothing more comes.
// Touches neither libpng nor anything the reader's libpng side uses, so it
// may run on a thread of its own (see pngInflate.h).
void PngInflatingReader::buildStoredChunk(StoredChunk& chunk) {
  uint8_t* const bytes = chunk.bytes.data();
  chunk.size = 0;
  chunk.endsStream = false;
  size_t at = 8;
  if (!storedStarted) {
    bytes[at++] = 0x78;
    bytes[at++] = 0x01;
  }
  const size_t blockAt = at;
  size_t blockLength = 0;
  // Whether the decoder has been asked for more without new input since it
  // last took some: ISA-L may end the stream only then, and it must end
  // before the next chunk is read, or that chunk's bytes would count as
  // data after the stream.
  bool drained = false;
  while (blockLength < kStoredBlock && !streamEnded && produced + blockLength < outputLimit) {
    if (inputPos == inputEnd && !inputEnded && drained) {
      refillInput();
      drained = false;
      if (pending && pendingInputEnd && outputLimit == UINT64_MAX) {
        // libpng alone stops at the first row at whose start zlib has
        // taken every byte before the failure, which may be short of all
        // the rows those bytes hold: the stored stream stops there too.
        outputLimit = std::max(libpngCut(), produced + blockLength);
        continue;
      }
    }
    const size_t inLength = inputEnd - inputPos;
    uint8_t* out = skip > 0 ? scratch.data() : bytes + blockAt + 5 + blockLength;
    const size_t outLength =
        skip > 0 ? static_cast<size_t>(std::min<uint64_t>(skip, scratch.size()))
                 : static_cast<size_t>(std::min<uint64_t>(kStoredBlock - blockLength,
                                                          outputLimit - produced - blockLength));
    const Inflater::Step step = inflater->run(input.data() + inputPos, inLength, out, outLength);
    inputPos += step.consumed;
    drained = inLength == 0 && step.produced == 0;
    if (skip > 0) {
      skip -= std::min<uint64_t>(skip, step.produced);
    } else {
      blockLength += step.produced;
    }
    if (step.status == Inflater::Status::kDamaged) {
      if (!usingZlib) {
        restartWithZlib(produced + blockLength);
        continue;
      }
      setPending(true, step.message);
      inputPos = inputEnd;
      break;
    }
    if (step.status == Inflater::Status::kEnded) {
      // (zlib may end the stream before the bytes ISA-L gave, skip > 0:
      // ISA-L took data zlib does not; the rows already given stand.)
      skip = 0;
      streamEnded = true;
      break;
    }
    if (step.consumed == 0 && step.produced == 0 && inputPos == inputEnd && inputEnded) {
      break;  // all that the input holds is out
    }
  }
  if (pending) {
    skip = 0;
  }
  if (streamEnded) {
    finishImageDataChunk();  // may find a failure in what follows
    if (pending && pendingInputEnd && outputLimit == UINT64_MAX) {
      // As above; the stream's end stays unless libpng alone stops short
      // of it.
      outputLimit = std::max(libpngCut(), produced);
      if (outputLimit < produced + blockLength) {
        blockLength = static_cast<size_t>(outputLimit - produced);
        streamEnded = false;
      }
    }
  }
  if (blockLength == 0 && !streamEnded && storedStarted) {
    return;  // nothing more
  }
  // With no block: at the start, the zlib header alone, so that libpng
  // finds its first IDAT where the file has it and meets what stopped the
  // data when it reads rows, as it would.
  at = blockAt;
  if (blockLength > 0) {
    // A stored block: BFINAL 0, BTYPE 00 (the three bits of its first byte,
    // the rest of the byte padding), then LEN and its complement,
    // little-endian.
    uint8_t* block = bytes + blockAt;
    block[0] = 0x00;
    block[1] = static_cast<uint8_t>(blockLength & 0xff);
    block[2] = static_cast<uint8_t>(blockLength >> 8);
    block[3] = static_cast<uint8_t>(~blockLength & 0xff);
    block[4] = static_cast<uint8_t>((~blockLength >> 8) & 0xff);
    at += 5 + blockLength;
  }
  storedStarted = true;
  produced += blockLength;
  if (streamEnded) {
    const uint8_t last[5] = {0x01, 0x00, 0x00, 0xff, 0xff};
    std::memcpy(bytes + at, last, sizeof last);
    at += sizeof last;
    putBigEndian32(bytes + at, inflater->adler());
    at += 4;
    if (leftOver) {
      bytes[at++] = 0;
    }
    chunk.endsStream = true;
  }
  putBigEndian32(bytes, static_cast<uint32_t>(at - 8));
  std::memcpy(bytes + 4, "IDAT", 4);
  std::memset(bytes + at, 0, 4);
  chunk.size = at + 4;
}

// After the end of the stream: reads the rest of the IDAT chunk it ended in
// and its CRC, as libpng's png_read_end does (a failure is pending).
void PngInflatingReader::finishImageDataChunk() {
  leftOver = inputPos < inputEnd || dataRemaining > 0;
  if (inputEnded) {
    return;
  }
  while (dataRemaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kInputPiece, dataRemaining));
    if (std::fread(input.data(), 1, want, file) != want) {
      setPending(false, "Read Error");
      return;
    }
    dataCrc = chunkCrc(dataCrc, input.data(), want);
    dataRemaining -= want;
  }
  inputPos = inputEnd = 0;
  if (!dataCrcRead && readChunkCrc()) {
    inputEnded = true;
  }
}

// The bytes of image data that libpng alone hands over as complete rows
// before it meets the end of the input that a pending failure marks. libpng
// reads a row by calling inflate until the row is full, and asks for more
// input (meeting the failure) whenever zlib has taken all it was given,
// even where the bits zlib holds would finish the row: so the rows are
// counted by inflating the data again with zlib in libpng's steps, a row at
// a time, from the image's header (the sizes of its rows and passes).
// Leaves the input at the failure again.
uint64_t PngInflatingReader::libpngCut() {
  if (ihdrSeen < sizeof ihdr || std::fseek(file, firstDataOffset, SEEK_SET) != 0) {
    return produced;
  }
  const uint64_t width = bigEndian32(ihdr), height = bigEndian32(ihdr + 4);
  const unsigned depth = ihdr[8], colour = ihdr[9];
  const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const uint64_t bitsPerPixel = static_cast<uint64_t>(channels) * depth;
  // Adam7: each pass's first column and row and their steps.
  const uint64_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  const uint64_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  const int passes = ihdr[12] != 0 ? 7 : 1;
  const bool wasPending = pending;
  const bool wasChunkError = pendingIsChunkError;
  const std::string wasMessage = pendingMessage;
  // The input ISA-L has yet to take stays as it is.
  std::vector<uint8_t> kept(kInputPiece);
  std::swap(kept, input);
  const size_t keptPos = inputPos, keptEnd = inputEnd;
  const uint64_t keptRemaining = dataRemaining;
  beginCompressedInput();
  ZlibInflater zlib;
  uint64_t cut = 0;
  uint64_t lastRow = 0;
  bool stopped = false;
  bool ended = false;
  for (int p = 0; p < passes && !stopped; ++p) {
    const uint64_t w = passes == 1 ? width : (width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0);
    const uint64_t h = passes == 1 ? height : (height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0);
    if (w == 0) {
      continue;  // an empty pass has no rows in the data
    }
    const uint64_t rowSize = 1 + (w * bitsPerPixel + 7) / 8;
    for (uint64_t r = 0; r < h && !stopped; ++r) {
      uint64_t left = rowSize;
      while (left > 0) {
        if (inputPos == inputEnd && !refillInput()) {
          stopped = true;
          break;
        }
        const Inflater::Step step = zlib.run(input.data() + inputPos, inputEnd - inputPos, scratch.data(),
                                             static_cast<size_t>(std::min<uint64_t>(left, scratch.size())));
        inputPos += step.consumed;
        left -= step.produced;
        ended = step.status == Inflater::Status::kEnded;
        if (step.status != Inflater::Status::kGoing && left > 0) {
          stopped = true;
          break;
        }
      }
      if (!stopped) {
        cut += rowSize;
        lastRow = rowSize;
      }
    }
  }
  // Within the last row's read libpng reads on to the stream's end and then
  // to the end of the IDAT chunk it is in, CRC included
  // (png_read_finish_IDAT): where that meets the failure, the last row
  // fails with it.
  const bool keptLeftOver = leftOver;
  while (!stopped && !ended) {
    if (inputPos == inputEnd && !refillInput()) {
      stopped = true;
      cut -= lastRow;
      break;
    }
    const Inflater::Step step =
        zlib.run(input.data() + inputPos, inputEnd - inputPos, scratch.data(), scratch.size());
    inputPos += step.consumed;
    ended = step.status != Inflater::Status::kGoing;
  }
  if (!stopped) {
    finishImageDataChunk();
    if (pending) {
      cut -= lastRow;
    }
  }
  leftOver = keptLeftOver;
  pending = wasPending;
  pendingIsChunkError = wasChunkError;
  pendingMessage = wasMessage;
  std::swap(kept, input);
  inputPos = keptPos;
  inputEnd = keptEnd;
  dataRemaining = keptRemaining;
  inputEnded = true;
  return cut;
}

// ISA-L found the data damaged: zlib inflates it from its first byte, its
// output up to delivered (given to libpng already) dropped, and goes on
// from there, so the failure is zlib's.
void PngInflatingReader::restartWithZlib(uint64_t delivered) {
  usingZlib = true;
  inflater = std::make_unique<ZlibInflater>();
  if (std::fseek(file, firstDataOffset, SEEK_SET) != 0) {
    beginCompressedInput();
    setPending(false, "Read Error");
    return;
  }
  beginCompressedInput();
  skip = delivered;
}

void PngInflatingReader::produce() {
  for (;;) {
    StoredChunk* chunk = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || !freeChunks.empty(); });
      if (stopping) {
        return;
      }
      chunk = freeChunks.front();
      freeChunks.pop_front();
    }
    buildStoredChunk(*chunk);
    const bool last = chunk->size == 0 || chunk->endsStream;
    {
      std::lock_guard<std::mutex> lock(mutex);
      (chunk->size > 0 ? readyChunks : freeChunks).push_back(chunk);
      producerDone = last;
    }
    changed.notify_all();
    if (last) {
      return;
    }
  }
}

}  // namespace maptree

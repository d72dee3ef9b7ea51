#include "codecs/pngutils.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "base/check.h"

namespace maptree {
namespace {

// State behind libpng's memory callbacks; one per call, owned by that call.
// Reading: data is the stream, size its length, pos the bytes consumed so far
// (it may run up to kReadSlack past size, see readCallback).
// Writing: the stream is appended to *out; size bounds the stream's length
// (its length is an int32 for the caller), pos counts the bytes produced and
// stays below size.
struct MemBuffer {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t pos = 0;
  std::vector<uint8_t>* out = nullptr;
};

// How far the read position may pass the end of the stream: 8 bytes, a
// chunk's length and type. A request that runs past the end within that
// slack is answered with zero bytes, which libpng then rejects as a bad CRC
// or an invalid chunk; a request that would go further means the stream is
// cut short beyond hope and ends the call as a libpng error.
constexpr int64_t kReadSlack = 8;

void readCallback(png_structp png, png_bytep target, png_size_t length) {
  if (target == nullptr) {
    return;
  }
  MemBuffer* in = static_cast<MemBuffer*>(png_get_io_ptr(png));
  // 64-bit sums: pos + length cannot overflow, and the limit is kept within
  // int32 so that pos stays representable.
  const int64_t limit =
      std::min<int64_t>(static_cast<int64_t>(in->size) + kReadSlack, std::numeric_limits<int32_t>::max());
  const uint64_t end = static_cast<uint64_t>(in->pos) + length;
  if (end > static_cast<uint64_t>(limit)) {
    png_error(png, "PNG stream truncated");
  }
  if (end > static_cast<uint64_t>(in->size)) {
    // The whole request gets zeros, even the part that still lay inside the
    // stream.
    std::memset(target, 0, length);
  } else {
    std::memcpy(target, in->data + in->pos, length);
  }
  in->pos = static_cast<int32_t>(end);
}

void writeCallback(png_structp png, png_bytep data, png_size_t length) {
  if (data == nullptr) {
    return;
  }
  MemBuffer* buffer = static_cast<MemBuffer*>(png_get_io_ptr(png));
  // Keeps pos < size after the write.
  if (length >= static_cast<uint64_t>(buffer->size - buffer->pos)) {
    png_error(png, "PNG stream too long");
  }
  // No exception may cross libpng's C frames, and png_error must not be
  // called from inside a catch block (it leaves through longjmp).
  bool stored = true;
  try {
    buffer->out->insert(buffer->out->end(), data, data + length);
  } catch (const std::exception&) {
    stored = false;
  }
  if (!stored) {
    png_error(png, "Out of memory for the PNG stream");
  }
  buffer->pos += static_cast<int32_t>(length);
}

void flushCallback(png_structp) {}

// The libpng read and info structures of one call, destroyed on every path.
class PngReadStructs final {
 public:
  PngReadStructs() : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) {
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngReadStructs() {
    if (png_ != nullptr) {
      png_destroy_read_struct(&png_, &info_, nullptr);
    }
  }
  PngReadStructs(const PngReadStructs&) = delete;
  PngReadStructs& operator=(const PngReadStructs&) = delete;

  bool valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_ = nullptr;
};

class PngWriteStructs final {
 public:
  PngWriteStructs() : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) {
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  ~PngWriteStructs() {
    if (png_ != nullptr) {
      png_destroy_write_struct(&png_, &info_);
    }
  }
  PngWriteStructs(const PngWriteStructs&) = delete;
  PngWriteStructs& operator=(const PngWriteStructs&) = delete;

  bool valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_ = nullptr;
};

// The functions below hold libpng's error return point. libpng leaves a
// failed call through longjmp back into them, so they keep no local that
// needs cleanup and read no local after the jump; everything that owns
// memory lives in the caller's frame.

// Registers the read callback and reads the signature and every chunk up to
// the image data. Returns false when libpng reported an error.
bool readHeader(png_structp png, png_infop info, MemBuffer* in) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_read_fn(png, in, readCallback);
  png_read_info(png, info);
  return true;
}

// Decodes the image data into rows, each rowbytes long, and reads the rest of
// the stream up to IEND. Adam7 images are de-interlaced by libpng; no other
// transformation is applied. Returns false when libpng reported an error.
bool readImage(png_structp png, png_infop info, png_bytepp rows, png_size_t rowbytes) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != rowbytes) {
    png_error(png, "PNG row length changed after the header");
  }
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

// Writes the header, the rows and IEND. Returns false when libpng reported
// an error.
bool writeImage(png_structp png, png_infop info, MemBuffer* out, png_uint_32 width, png_uint_32 height, int bitDepth,
                int colorType, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_write_fn(png, out, writeCallback, flushCallback);
  png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

bool readPNG(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize,
             Logger& log) {
  logf(log, "start readPNG sourcesize=%i destinationsize=%i\n", sourcesize, destinationsize);
  if (destinationsize <= 8 || destination == nullptr) {
    return false;
  }
  if (source == nullptr || sourcesize < 4 || png_sig_cmp(source, 0, 4) != 0) {
    return false;
  }
  PngReadStructs structs;
  if (!structs.valid()) {
    return false;
  }
  // The signature is read again from the start of the stream.
  MemBuffer in;
  in.data = source;
  in.size = sourcesize;
  if (!readHeader(structs.png(), structs.info(), &in)) {
    return false;
  }

  // The row length comes from libpng (width x channels x bit depth / 8,
  // rounded up for packed depths below 8), not from what the caller expects.
  // The fit test comes before any allocation, so a hostile header cannot make
  // the codec claim more memory than the destination's own size.
  const png_uint_32 height = png_get_image_height(structs.png(), structs.info());
  const png_size_t rowbytes = png_get_rowbytes(structs.png(), structs.info());
  const uint64_t total = static_cast<uint64_t>(height) * rowbytes;
  if (height == 0 || rowbytes == 0 || total > static_cast<uint64_t>(destinationsize)) {
    return false;
  }

  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  try {
    pixels.resize(static_cast<size_t>(total));
    rows.resize(height);
  } catch (const std::exception&) {
    return false;
  }
  for (png_uint_32 i = 0; i < height; ++i) {
    rows[i] = pixels.data() + static_cast<size_t>(i) * rowbytes;
  }
  if (!readImage(structs.png(), structs.info(), rows.data(), rowbytes)) {
    return false;
  }

  logf(log, "PNG depth=%i\n", static_cast<int>(png_get_bit_depth(structs.png(), structs.info())));
  // Rows are packed: row i goes to destination + i x rowbytes, and the last
  // row ends at height x rowbytes, which the fit test above already bounded.
  MAPTREE_CHECK(total <= static_cast<uint64_t>(destinationsize),
                "row*width*(depth/8)+width*(depth/8)<=destinationsize");
  std::memcpy(destination, pixels.data(), pixels.size());
  log.write("end readPNG\n");
  return true;
}

bool writePNG(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
              int32_t& size, Logger& log) {
  log.write("start writePNG\n");
  size = 0;
  int bitDepth = 0;
  int colorType = 0;
  if (depth == 16) {
    bitDepth = 16;
    colorType = PNG_COLOR_TYPE_GRAY;
  } else if (depth == 24) {
    bitDepth = 8;
    colorType = PNG_COLOR_TYPE_RGB;
  } else {
    return false;
  }
  if (pixels == nullptr || width <= 0 || height <= 0) {
    return false;
  }

  const size_t entrySize = out.size();
  const uint64_t rowLength = static_cast<uint64_t>(width) * static_cast<uint64_t>(depth / 8);
  std::vector<png_bytep> rows;
  try {
    rows.resize(static_cast<size_t>(height));
    // Room for the usual stream, so that appending seldom reallocates: the
    // filtered rows (one filter byte each) plus chunk overhead. A stream
    // longer than that still grows out as needed.
    out.reserve(entrySize + static_cast<size_t>(height) * (rowLength + 1) + 1024);
  } catch (const std::exception&) {
    return false;
  }
  // libpng copies each row into its own buffer before filtering and never
  // writes through these addresses, hence the const_cast.
  for (int32_t i = 0; i < height; ++i) {
    rows[static_cast<size_t>(i)] = const_cast<png_bytep>(pixels) + static_cast<uint64_t>(i) * rowLength;
  }

  PngWriteStructs structs;
  if (!structs.valid()) {
    return false;
  }
  MemBuffer buffer;
  buffer.size = std::numeric_limits<int32_t>::max();
  buffer.out = &out;
  if (!writeImage(structs.png(), structs.info(), &buffer, static_cast<png_uint_32>(width),
                  static_cast<png_uint_32>(height), bitDepth, colorType, rows.data())) {
    out.resize(entrySize);
    return false;
  }
  size = buffer.pos;
  logf(log, "end writePNG size=%i\n", size);
  return true;
}

}  // namespace maptree

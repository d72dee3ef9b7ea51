#include "codecs/jpgutils.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace maptree {
namespace {

struct TjDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroyer>;

// JPEG's largest width or height (libjpeg's JPEG_MAX_DIMENSION). Keeping the
// encoder's arguments within it also keeps width x 3 and tjBufSize's own
// arithmetic far from int overflow.
constexpr int32_t kMaxDimension = 65500;

}  // namespace

// Handles are created on first use. One is dropped after any failed
// operation and created afresh by the next call: TurboJPEG 2.1 leaves a
// decompressor whose header could not be read in the middle of its header
// state, so that the next, sound stream fails as well. Failures are rare, so
// this costs nothing in a normal run.
struct JpegCodec::Handles {
  TjHandle compressorSlot;
  TjHandle decompressorSlot;
  std::vector<uint8_t> decodeScratch;
  std::vector<uint8_t> encodeScratch;

  tjhandle compressor() {
    if (!compressorSlot) {
      compressorSlot.reset(tjInitCompress());
    }
    return compressorSlot.get();
  }
  tjhandle decompressor() {
    if (!decompressorSlot) {
      decompressorSlot.reset(tjInitDecompress());
    }
    return decompressorSlot.get();
  }
  bool compress(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& out, int32_t& size,
                int quality);
};

bool JpegCodec::Handles::compress(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& out,
                                  int32_t& size, int quality) {
  if (pixels == nullptr || width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension || quality < 0 ||
      quality > 100) {
    return false;
  }
  tjhandle handle = compressor();
  if (handle == nullptr) {
    return false;
  }
  // tjBufSize is the worst case for any content at any quality, so the
  // stream is compressed into the scratch area, which TurboJPEG then never
  // reallocates (TJFLAG_NOREALLOC), and out takes only the real length: a
  // queue of encoded tiles then holds each stream's own bytes, not the
  // worst case (about 200 KB for a 256 x 256 tile).
  const unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1) ||
      capacity > static_cast<unsigned long>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  try {
    if (encodeScratch.size() < capacity) {
      encodeScratch.resize(capacity);
    }
  } catch (const std::exception&) {
    return false;
  }
  unsigned char* target = encodeScratch.data();
  unsigned long length = capacity;
  // 4:2:0 is the subsampling of a writer that is given only a quality. The
  // accurate integer DCT is libjpeg's default; without the flag TurboJPEG
  // takes the fast, less exact one at lower qualities such as the
  // publisher's 80 (at 100 it uses the accurate one anyway). Measured on a
  // textured 256 x 256 tile at 80 the two cost the same time.
  const int result = tjCompress2(handle, pixels, width, width * 3, height, TJPF_RGB, &target, &length, TJSAMP_420,
                                 quality, TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT);
  if (result != 0 || target != encodeScratch.data() || length > capacity) {
    compressorSlot.reset();
    return false;
  }
  try {
    out.reserve(out.size() + length);
    out.insert(out.end(), encodeScratch.begin(), encodeScratch.begin() + static_cast<std::ptrdiff_t>(length));
  } catch (const std::exception&) {
    return false;
  }
  size = static_cast<int32_t>(length);
  return true;
}

JpegCodec::JpegCodec() : handles(std::make_unique<Handles>()) {}
JpegCodec::~JpegCodec() = default;
JpegCodec::JpegCodec(JpegCodec&&) noexcept = default;
JpegCodec& JpegCodec::operator=(JpegCodec&&) noexcept = default;

bool JpegCodec::read(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize) {
  if (source == nullptr || sourcesize <= 0 || destination == nullptr || destinationsize <= 0) {
    return false;
  }
  tjhandle handle = handles->decompressor();
  if (handle == nullptr) {
    return false;
  }
  // tjDecompressHeader3 returns success without setting width and height
  // for a stream that holds only tables (or is cut short before its frame
  // header), hence the zeros and the test below.
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, source, static_cast<unsigned long>(sourcesize), &width, &height, &subsampling,
                          &colorspace) != 0) {
    handles->decompressorSlot.reset();
    return false;
  }
  // Rows are packed with length width x 3; the image ends at height x width x
  // 3 bytes, computed in 64 bits (a header may claim 65535 x 65535).
  const int64_t rowLength = static_cast<int64_t>(width) * 3;
  const int64_t total = rowLength * height;
  if (width <= 0 || height <= 0) {
    handles->decompressorSlot.reset();
    return false;
  }
  if (total > destinationsize) {
    return false;
  }
  // The image is decoded into the codec's scratch area and copied
  // out only once it decoded: damage found part way through the pixel data
  // must leave the destination as it was. The copy costs a few percent of the
  // decode. TJPF_RGB also turns a greyscale JPEG into R = G = B. The accurate
  // DCT and smooth chroma upsampling are TurboJPEG's defaults when decoding.
  // The call reads the same header again, so it decodes exactly width x
  // height pixels.
  std::vector<uint8_t>& scratch = handles->decodeScratch;
  try {
    if (scratch.size() < static_cast<size_t>(total)) {
      scratch.resize(static_cast<size_t>(total));
    }
  } catch (const std::exception&) {
    return false;
  }
  if (tjDecompress2(handle, source, static_cast<unsigned long>(sourcesize), scratch.data(), width,
                    static_cast<int>(rowLength), height, TJPF_RGB, 0) != 0) {
    // A warning (libjpeg's recoverable "corrupt data", a stream cut short
    // after its last complete scan) still gives a whole image, as any
    // libjpeg reader shows it; only an error means nothing decoded.
    const bool warning = tjGetErrorCode(handle) == TJERR_WARNING;
    handles->decompressorSlot.reset();
    if (!warning) {
      return false;
    }
  }
  std::memcpy(destination, scratch.data(), static_cast<size_t>(total));
  return true;
}

bool JpegCodec::write(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
                      int32_t& size, int quality, Logger& log) {
  // The pixels are always 3-byte RGB, whatever depth says.
  (void)depth;
  logf(log, "width=%i height=%i quality=%i\n", width, height, quality);
  size = 0;
  const bool written = handles->compress(pixels, width, height, out, size, quality);
  logf(log, "ba size = %i\n", size);
  return written;
}

bool JpegCodec::encode(const uint8_t* pixels, int32_t width, int32_t height, std::vector<uint8_t>& out,
                       int32_t& size, int quality) {
  size = 0;
  return handles->compress(pixels, width, height, out, size, quality);
}

void JpegCodec::logWriteLines(int32_t width, int32_t height, int quality, int32_t size, Logger& log) {
  logf(log, "width=%i height=%i quality=%i\nba size = %i\n", width, height, quality, size);
}

bool readJPG(const uint8_t* source, int32_t sourcesize, uint8_t* destination, int32_t destinationsize) {
  return JpegCodec().read(source, sourcesize, destination, destinationsize);
}

bool writeJPG(const uint8_t* pixels, int32_t width, int32_t height, int32_t depth, std::vector<uint8_t>& out,
              int32_t& size, int quality, Logger& log) {
  return JpegCodec().write(pixels, width, height, depth, out, size, quality, log);
}

}  // namespace maptree

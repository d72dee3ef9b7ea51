// The PNG band source with its image data inflated by ISA-L against libpng
// alone (pngReference.h): the same pixels, the same failure text and the
// same bands before it, over zlib streams of every kind, IDAT chunks of
// every size and damage in every part of the image data.
#include "tilefeed/pngInflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "tilefeed/pngReference.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/stripSource.h"
#include "tools/imagegen/fixtureEdit.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

using imagegen::PngChunk;
using imagegen::PngKind;
using imagegen::PngOptions;

struct Band {
  PixelSize size;
  std::vector<uint8_t> pixels;
};

// threads: what the sink says it may use (more than one: the image data is
// inflated ahead on a thread of the reader's own).
class KeepingSink final : public BandSink {
 public:
  explicit KeepingSink(int threads) : threadCount(threads) {}
  bool open() override { return true; }
  int threads() const override { return threadCount; }
  bool insert(const WorldRect&, const PixelSize& size, const uint8_t* pixels, int32_t depth) override {
    const size_t bytes = static_cast<size_t>(size.w) * static_cast<size_t>(size.h) * static_cast<size_t>(depth / 8);
    bands.push_back(Band{size, std::vector<uint8_t>(pixels, pixels + bytes)});
    return true;
  }
  bool finishImage() override { return true; }
  const int threadCount;
  std::vector<Band> bands;
};

// The parts of a PNG file around its image data.
struct PngParts {
  std::vector<uint8_t> before;  // signature and chunks before the first IDAT
  std::vector<uint8_t> data;    // the IDAT chunks' data, joined
  std::vector<uint8_t> after;   // the chunks after the last IDAT
};

PngParts split(const std::vector<uint8_t>& png) {
  PngParts parts;
  size_t first = 0, end = 0;
  for (const PngChunk& c : imagegen::pngChunks(png)) {
    if (c.type != "IDAT") continue;
    if (first == 0) first = c.offset;
    parts.data.insert(parts.data.end(), png.begin() + static_cast<ptrdiff_t>(c.offset + 8),
                      png.begin() + static_cast<ptrdiff_t>(c.offset + 8 + c.length));
    end = c.offset + 12 + c.length;
  }
  parts.before.assign(png.begin(), png.begin() + static_cast<ptrdiff_t>(first));
  parts.after.assign(png.begin() + static_cast<ptrdiff_t>(end), png.end());
  return parts;
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t length) {
  const size_t at = out.size();
  out.resize(at + 8);
  imagegen::putUint32BE(out, at, static_cast<uint32_t>(length));
  out.insert(out.end(), data, data + length);
  std::copy(type, type + 4, out.begin() + static_cast<ptrdiff_t>(at + 4));
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data, static_cast<uInt>(length)));
  out.resize(out.size() + 4);
  imagegen::putUint32BE(out, out.size() - 4, crc);
}

// The file with data as its image data, in IDAT chunks of chunkSize bytes
// (the last shorter; each with a good CRC).
std::vector<uint8_t> join(const PngParts& parts, const std::vector<uint8_t>& data, size_t chunkSize) {
  std::vector<uint8_t> out = parts.before;
  for (size_t at = 0; at < data.size(); at += chunkSize) {
    appendChunk(out, "IDAT", data.data() + at, std::min(chunkSize, data.size() - at));
  }
  out.insert(out.end(), parts.after.begin(), parts.after.end());
  return out;
}

std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    result = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& raw, int level, int strategy, int windowBits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&s, raw.size()));
  s.next_in = const_cast<Bytef*>(raw.data());
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// importPNG of path against libpng alone: the same result, pixels, console
// errors (libpng's warnings included) and bands before a failure, with the
// image data inflated on libpng's thread and ahead on one of its own.
void expectSameAsLibpng(const std::string& path) {
  ::testing::internal::CaptureStderr();
  const PngReference ref = decodePngReference(path);
  const std::string refErr = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ref.rgb);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads == 1 ? "inflated on libpng's thread" : "inflated ahead");
    KeepingSink sink(threads);
    SourceFile file;
    ASSERT_EQ(sniffPNG(path, &file), SourceKind::Png);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const ImportResult result = importPNG(std::move(file), path, WorldRect{0, 0, 1, 1}, sink);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const size_t rowBytes = static_cast<size_t>(ref.width) * static_cast<size_t>(ref.bytesPerPixel);
    std::vector<uint8_t> got;
    for (const Band& b : sink.bands) {
      EXPECT_EQ(static_cast<size_t>(b.size.w) * static_cast<size_t>(ref.bytesPerPixel), rowBytes);
      got.insert(got.end(), b.pixels.begin(), b.pixels.end());
    }
    if (ref.ok) {
      EXPECT_EQ(result, ImportResult::kImported);
      EXPECT_EQ(err, refErr);
      EXPECT_TRUE(got == ref.pixels) << "pixels differ";
      continue;
    }
    EXPECT_EQ(result, ImportResult::kFailed);
    EXPECT_EQ(err, refErr + "Cannot read PNG image: " + path + ": " + ref.error + "\n");
    // Bands of 256 rows, each inserted once all its rows are read.
    const int64_t bandRows = ref.rowsRead == ref.height ? ref.height : ref.rowsRead / 256 * 256;
    EXPECT_EQ(got.size(), static_cast<size_t>(bandRows) * rowBytes) << ref.error;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.pixels.begin())) << "pixels differ";
  }
}

struct Image {
  const char* name;
  PngKind kind;
  int bitDepth;
  bool interlaced;
  bool transparency;
};
const Image kImages[] = {
    {"RGB", PngKind::Rgb, 8, false, false},
    {"RGBA 16-bit", PngKind::Rgba, 16, false, false},
    {"RGB interlaced", PngKind::Rgb, 8, true, false},
    {"RGB 16-bit with tRNS", PngKind::Rgb, 16, false, true},
};

std::vector<uint8_t> writeImage(const TestDir& dir, const Image& image) {
  PngOptions options;
  options.kind = image.kind;
  options.bitDepth = image.bitDepth;
  options.interlaced = image.interlaced;
  options.transparentColour = image.transparency;
  options.trnsRed = 40;
  options.trnsGreen = 90;
  options.trnsBlue = 30;
  EXPECT_TRUE(imagegen::writePNG(dir.file("base.png"), imagegen::landscape(97, 700, 3), options));
  return readFileBytes(dir.file("base.png"));
}

TEST(PngInflate, EveryKindOfZlibStreamAndChunkingGivesLibpngsPixels) {
  struct Stream {
    const char* name;
    int level;
    int strategy;
    int windowBits;
    size_t chunk;
  };
  const Stream streams[] = {
      {"stored blocks", 0, Z_DEFAULT_STRATEGY, 15, 8192},
      {"fastest", 1, Z_DEFAULT_STRATEGY, 15, 65536},
      {"best, filtered, one-byte chunks", 9, Z_FILTERED, 15, 1},
      {"Huffman only, 100-byte chunks", 6, Z_HUFFMAN_ONLY, 15, 100},
      {"run lengths", 6, Z_RLE, 15, 8191},
      {"fixed codes, one chunk", 6, Z_FIXED, 15, size_t(1) << 30},
      {"512-byte window (libpng inflates it)", 9, Z_DEFAULT_STRATEGY, 9, 8192},
  };
  for (const Image& image : kImages) {
    TestDir dir;
    const PngParts parts = split(writeImage(dir, image));
    const std::vector<uint8_t> raw = inflateAll(parts.data);
    for (const Stream& s : streams) {
      SCOPED_TRACE(std::string(image.name) + ", " + s.name);
      writeFileBytes(dir.file("in.png"), join(parts, deflateAll(raw, s.level, s.strategy, s.windowBits), s.chunk));
      expectSameAsLibpng(dir.file("in.png"));
    }
  }
}

TEST(PngInflate, DamagedImageDataFailsAsWithLibpngAfterTheSameBands) {
  struct Damage {
    const char* name;
    // Changes the file (parts and the data of the image) before it is
    // written; chunk: the IDAT chunk size.
    void (*apply)(PngParts& parts, std::vector<uint8_t>& data);
    size_t chunk;
    int breakCrc;  // the IDAT chunk whose CRC is wrong: 3 the third, -1 the last, 0 none
  };
  const Damage damages[] = {
      {"a wrong CRC in the middle", [](PngParts&, std::vector<uint8_t>&) {}, 4096, 3},
      // libpng checks the CRC of the chunk the stream ends in within the
      // last row's read: that row fails, and with it the last band.
      {"a wrong CRC on the chunk the stream ends in", [](PngParts&, std::vector<uint8_t>&) {}, 4096, -1},
      {"a flipped byte at a third", [](PngParts&, std::vector<uint8_t>& d) { d[d.size() / 3] ^= 0x5a; }, 8192, 0},
      {"a flipped byte near the start", [](PngParts&, std::vector<uint8_t>& d) { d[40] ^= 0x01; }, 8192, 0},
      {"a flipped byte near the end", [](PngParts&, std::vector<uint8_t>& d) { d[d.size() - 40] ^= 0x80; }, 8192, 0},
      {"a wrong Adler-32", [](PngParts&, std::vector<uint8_t>& d) { d[d.size() - 1] ^= 0x01; }, 8192, 0},
      {"the stream cut at half, then IEND", [](PngParts&, std::vector<uint8_t>& d) { d.resize(d.size() / 2); },
       8192, 0},
      {"compressed data after the stream's end",
       [](PngParts&, std::vector<uint8_t>& d) { d.insert(d.end(), {1, 2, 3, 4, 5}); }, 8192, 0},
      {"an IDAT chunk after the stream's end",
       [](PngParts& p, std::vector<uint8_t>&) {
         std::vector<uint8_t> extra;
         const uint8_t bytes[3] = {9, 9, 9};
         appendChunk(extra, "IDAT", bytes, sizeof bytes);
         p.after.insert(p.after.begin(), extra.begin(), extra.end());
       },
       8192, 0},
      {"the file cut in its image data",
       [](PngParts& p, std::vector<uint8_t>& d) {
         d.resize(d.size() * 3 / 5);
         p.after.clear();
       },
       1000000, 0},
  };
  for (const Image& image : kImages) {
    TestDir dir;
    const PngParts whole = split(writeImage(dir, image));
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(image.name) + ", " + damage.name);
      PngParts parts = whole;
      std::vector<uint8_t> data = deflateAll(inflateAll(whole.data), 6, Z_DEFAULT_STRATEGY, 15);
      damage.apply(parts, data);
      std::vector<uint8_t> bytes = join(parts, data, damage.chunk);
      if (damage.breakCrc != 0) {
        std::vector<PngChunk> idat;
        for (const PngChunk& c : imagegen::pngChunks(bytes)) {
          if (c.type == "IDAT") idat.push_back(c);
        }
        ASSERT_GE(idat.size(), 3u);
        const PngChunk& c = damage.breakCrc > 0 ? idat[static_cast<size_t>(damage.breakCrc - 1)] : idat.back();
        bytes[c.offset + 8 + c.length] ^= 0xff;
      }
      if (parts.after.empty()) {
        // Cut inside the last chunk's data.
        bytes.resize(bytes.size() - 4 - 100);
      }
      writeFileBytes(dir.file("in.png"), bytes);
      expectSameAsLibpng(dir.file("in.png"));
    }
  }
}

}  // namespace
}  // namespace maptree

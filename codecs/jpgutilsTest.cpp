#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/codecTestImages.h"
#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"

namespace maptree {
namespace {

using testimages::GuardedArea;

constexpr size_t kPrefix = 32;  // bytes a caller keeps in front of the stream

std::string consoleLines(int width, int height, int quality, int size) {
  char text[200];
  std::snprintf(text, sizeof text, "width=%i height=%i quality=%i\nba size = %i\n", width, height, quality, size);
  return text;
}

// Encodes with writeJPG after kPrefix marker bytes; checks the prefix, the
// size and the two console lines, and returns the stream alone.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, int width, int height, int quality, int depth = 24) {
  std::vector<uint8_t> out(kPrefix);
  for (size_t i = 0; i < kPrefix; ++i) out[i] = static_cast<uint8_t>(i + 1);
  int32_t size = -1;
  CollectingLogger log;
  const bool written = writeJPG(pixels.data(), width, height, depth, out, size, quality, log);
  const std::string console = log.text();
  EXPECT_TRUE(written);
  EXPECT_EQ(console, consoleLines(width, height, quality, size));
  EXPECT_EQ(static_cast<size_t>(size), out.size() - kPrefix);
  for (size_t i = 0; i < kPrefix; ++i) EXPECT_EQ(out[i], i + 1) << "prefix byte " << i;
  return std::vector<uint8_t>(out.begin() + kPrefix, out.end());
}

// readJPG with its standard output captured; it must print nothing.
bool decodeQuietly(const uint8_t* source, size_t sourcesize, uint8_t* destination, int32_t destinationsize) {
  testing::internal::CaptureStdout();
  const bool read = readJPG(source, static_cast<int32_t>(sourcesize), destination, destinationsize);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return read;
}

double meanAbsoluteError(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

int maxAbsoluteError(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

// Tolerances in sample values (0..255), mean and largest absolute error over
// all bytes. Measured with libjpeg-turbo 2.1: smooth 256 x 256 mean 0.47 /
// max 4 at quality 100 and 0.70 / 4 at 80; textured 1.21 / 9 and 4.25 / 23;
// 17 x 5 (chroma halved over few pixels) 3.63 / 14. The bounds leave room
// for other library versions, not for a wrong pixel order or quality.
TEST(WriteJpgReadJpg, RoundTripsStayWithinTheirToleranceAndFillExactlyTheImage) {
  struct Case {
    const char* what;
    int width, height, quality;
    bool textured;
    double maxMean;
    int maxSingle;
  };
  const Case cases[] = {
      {"smooth 256 q100", 256, 256, 100, false, 1.5, 8},     {"smooth 256 q80", 256, 256, 80, false, 2.0, 10},
      {"textured 256 q100", 256, 256, 100, true, 3.0, 18},   {"textured 256 q80", 256, 256, 80, true, 7.0, 40},
      {"smooth 300x200 q100", 300, 200, 100, false, 1.5, 8}, {"smooth 17x5 q100", 17, 5, 100, false, 5.0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> pixels =
        c.textured ? testimages::texturedRgb(c.width, c.height, 4) : testimages::smoothRgb(c.width, c.height);
    const std::vector<uint8_t> stream = encode(pixels, c.width, c.height, c.quality);
    ASSERT_GE(stream.size(), 4u);
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0xD8);
    EXPECT_EQ(stream[stream.size() - 2], 0xFF);
    EXPECT_EQ(stream[stream.size() - 1], 0xD9);

    GuardedArea area(pixels.size() + 300);
    ASSERT_TRUE(decodeQuietly(stream.data(), stream.size(), area.data(), area.size()));
    EXPECT_TRUE(area.untouchedFrom(pixels.size()));
    EXPECT_TRUE(area.guardsIntact());
    EXPECT_LT(meanAbsoluteError(area.data(), pixels.data(), pixels.size()), c.maxMean);
    EXPECT_LE(maxAbsoluteError(area.data(), pixels.data(), pixels.size()), c.maxSingle);
  }
}

TEST(WriteJpg, StreamIsBaselineFourTwoZeroAndTheDepthArgumentChangesNothing) {
  const std::vector<uint8_t> pixels = testimages::texturedRgb(64, 48, 2);
  const std::vector<uint8_t> reference = encode(pixels, 64, 48, 100, 24);
  for (int depth : {16, 0, 32, -7, 99}) {
    EXPECT_EQ(encode(pixels, 64, 48, 100, depth), reference) << "depth " << depth;
  }
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, reference.data(), reference.size(), &width, &height, &subsampling, &colorspace),
            0);
  tjDestroy(handle);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(subsampling, TJSAMP_420);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
  // Baseline: a start-of-frame marker SOF0 (FF C0), no progressive SOF2.
  bool sof0 = false;
  for (size_t i = 0; i + 1 < reference.size(); ++i) {
    if (reference[i] == 0xFF && reference[i + 1] == 0xC0) sof0 = true;
  }
  EXPECT_TRUE(sof0);
  // A lower quality gives a shorter stream: the quality reaches the encoder.
  EXPECT_LT(encode(pixels, 64, 48, 80).size(), reference.size());
}

TEST(WriteJpg, TinyTileStreamLongerThanItsPixelsIsKeptWhole) {
  for (int side : {1, 2}) {
    const std::vector<uint8_t> pixels = testimages::texturedRgb(side, side, 8);
    const std::vector<uint8_t> stream = encode(pixels, side, side, 100);
    EXPECT_GT(stream.size(), 300u);  // quantisation and Huffman tables alone take more
    GuardedArea area(pixels.size());
    EXPECT_TRUE(decodeQuietly(stream.data(), stream.size(), area.data(), area.size()));
    EXPECT_TRUE(area.guardsIntact());
    EXPECT_LE(maxAbsoluteError(area.data(), pixels.data(), pixels.size()), 12);
  }
}

TEST(WriteJpg, RefusalsRestoreTheOutputAndStillPrintBothLines) {
  struct Case {
    int width, height, quality;
    bool nullPixels;
  };
  const Case cases[] = {
      {0, 4, 100, false},     {4, 0, 100, false}, {-3, 4, 100, false}, {65501, 1, 100, false},
      {1, 65501, 100, false}, {4, 4, -1, false},  {4, 4, 101, false},  {4, 4, 100, true},
  };
  const std::vector<uint8_t> pixels(3 * 65501, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(consoleLines(c.width, c.height, c.quality, 0));
    std::vector<uint8_t> out(kPrefix, 9);
    int32_t size = 77;
    CollectingLogger log;
    const bool written =
        writeJPG(c.nullPixels ? nullptr : pixels.data(), c.width, c.height, 24, out, size, c.quality, log);
    EXPECT_EQ(log.text(), consoleLines(c.width, c.height, c.quality, 0));
    EXPECT_FALSE(written);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(kPrefix, 9));
  }
  // The shared compressor still works after the refusals.
  const std::vector<uint8_t> small = testimages::smoothRgb(8, 8);
  EXPECT_FALSE(encode(small, 8, 8, 90).empty());
}

TEST(ReadJpg, LargerImageIsPackedWithItsOwnRowLength) {
  // 300 x 200 into a 256 x 256 tile's area: rows of 900 bytes, 180,000 bytes
  // written, the rest of the area kept.
  const std::vector<uint8_t> pixels = testimages::smoothRgb(300, 200);
  const std::vector<uint8_t> stream = encode(pixels, 300, 200, 100);
  GuardedArea area(256 * 256 * 3);
  ASSERT_TRUE(decodeQuietly(stream.data(), stream.size(), area.data(), area.size()));
  EXPECT_TRUE(area.untouchedFrom(180000));
  EXPECT_FALSE(area.untouchedFrom(179997));
  EXPECT_TRUE(area.guardsIntact());
  for (int y : {0, 1, 99, 199}) {
    for (int x : {0, 1, 150, 299}) {
      const size_t at = (static_cast<size_t>(y) * 900) + static_cast<size_t>(x) * 3;
      EXPECT_LE(maxAbsoluteError(area.data() + at, pixels.data() + at, 3), 6) << x << "," << y;
    }
  }

  GuardedArea tooSmall(179999);
  EXPECT_FALSE(decodeQuietly(stream.data(), stream.size(), tooSmall.data(), tooSmall.size()));
  EXPECT_TRUE(tooSmall.untouched());
  EXPECT_TRUE(tooSmall.guardsIntact());
}

TEST(ReadJpg, GreyscaleJpegDecodesToEqualRedGreenBlue) {
  const int width = 40, height = 24;
  std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(30 + (i % width) * 4);
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  ASSERT_EQ(tjCompress2(handle, grey.data(), width, width, height, TJPF_GRAY, &jpeg, &length, TJSAMP_GRAY, 100,
                        TJFLAG_ACCURATEDCT),
            0);
  const std::vector<uint8_t> stream(jpeg, jpeg + length);
  tjFree(jpeg);
  tjDestroy(handle);

  GuardedArea area(grey.size() * 3);
  ASSERT_TRUE(decodeQuietly(stream.data(), stream.size(), area.data(), area.size()));
  EXPECT_TRUE(area.guardsIntact());
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = area.data() + i * 3;
    ASSERT_EQ(p[0], p[1]) << "pixel " << i;
    ASSERT_EQ(p[1], p[2]) << "pixel " << i;
    ASSERT_LE(std::abs(int{p[0]} - int{grey[i]}), 2) << "pixel " << i;
  }
}

TEST(ReadJpg, StreamsThatDoNotDecodeLeaveTheDestination) {
  const std::vector<uint8_t> rgb = testimages::smoothRgb(16, 16);
  std::vector<uint8_t> png;
  int32_t pngSize = 0;
  ASSERT_TRUE(writePNG(rgb.data(), 16, 16, 24, png, pngSize, discardLogger()));
  const std::vector<uint8_t> jpeg = encode(rgb, 16, 16, 100);
  // A header claiming 65500 x 65500 pixels, in front of an 16 x 16 image.
  std::vector<uint8_t> huge = jpeg;
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xFF, huge[i + 6] = 0xDC, huge[i + 7] = 0xFF, huge[i + 8] = 0xDC;
      break;
    }
  }
  // A quantisation table with index 15: a fatal error inside the header.
  std::vector<uint8_t> bogusTable = jpeg;
  for (size_t i = 0; i + 4 < bogusTable.size(); ++i) {
    if (bogusTable[i] == 0xFF && bogusTable[i + 1] == 0xDB) {
      bogusTable[i + 4] = 0x0F;
      break;
    }
  }
  const uint8_t zero = 0;
  struct Case {
    const char* what;
    const uint8_t* source;
    size_t sourcesize;
    int32_t destinationsize;
  };
  const Case cases[] = {
      {"0 bytes", &zero, 0, 768},
      {"null source", nullptr, 100, 768},
      {"PNG stream", png.data(), png.size(), 768},
      {"start of image marker only", jpeg.data(), 2, 768},
      {"cut inside the tables", jpeg.data(), 30, 768},
      {"bogus quantisation table index", bogusTable.data(), bogusTable.size(), 768},
      {"header claiming 65500 x 65500", huge.data(), huge.size(), 256 * 256 * 3},
      {"destination of 0 bytes", jpeg.data(), jpeg.size(), 0},
      {"destination one byte short", jpeg.data(), jpeg.size(), 767},
  };
  // One codec for every case, as a pipeline's CodecShelf lends it from tile
  // to tile: a stream that failed on it says nothing about the next one.
  JpegCodec shared;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedArea area(static_cast<size_t>(c.destinationsize));
    EXPECT_FALSE(decodeQuietly(c.source, c.sourcesize, area.data(), area.size()));
    EXPECT_TRUE(area.untouched());
    EXPECT_TRUE(area.guardsIntact());
    GuardedArea again(static_cast<size_t>(c.destinationsize));
    EXPECT_FALSE(shared.read(c.source, static_cast<int32_t>(c.sourcesize), again.data(), again.size()));
    EXPECT_TRUE(again.untouched());
    // The shared codec still decodes a sound stream after the failure.
    GuardedArea sound(768);
    EXPECT_TRUE(shared.read(jpeg.data(), static_cast<int32_t>(jpeg.size()), sound.data(), sound.size()));
  }
}

// Runs readJPG over a copy of the first length bytes in a heap block of
// exactly that length (so the sanitizer sees any read past it), into a
// guarded destination, and checks that nothing outside it was written.
bool readIntoGuarded(const std::vector<uint8_t>& bytes, size_t length, size_t destinationsize,
                     bool* untouched = nullptr) {
  const std::vector<uint8_t> source(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  GuardedArea area(destinationsize);
  const bool read = readJPG(source.data(), static_cast<int32_t>(source.size()), area.data(), area.size());
  EXPECT_TRUE(area.guardsIntact()) << "length " << length << " into " << destinationsize;
  if (untouched != nullptr) *untouched = area.untouched();
  return read;
}

// End of the start-of-scan segment: what tjDecompressHeader3 must see.
size_t headerEnd(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return jpeg.size();
}

TEST(ReadJpg, BadInputNeverCrashesNorWritesOutsideTheDestination) {
  const std::vector<uint8_t> pixels = testimages::texturedRgb(24, 16, 6);
  const std::vector<uint8_t> stream = encode(pixels, 24, 16, 100);
  const size_t sos = headerEnd(stream);
  ASSERT_LT(sos, stream.size());

  // Short byte strings of several kinds, each at every length 0..64, into
  // destinations from nothing to plenty: none decodes, none writes.
  testimages::Lcg lcg(17);
  std::vector<std::vector<uint8_t>> kinds(5, std::vector<uint8_t>(64));
  for (size_t i = 0; i < 64; ++i) {
    kinds[0][i] = 0;
    kinds[1][i] = 0xFF;
    kinds[2][i] = static_cast<uint8_t>(lcg.next());
    kinds[3][i] = i < 3 ? stream[i] : static_cast<uint8_t>(lcg.next());
    kinds[4][i] = stream[i];
  }
  for (const std::vector<uint8_t>& kind : kinds) {
    for (size_t length = 0; length <= 64; ++length) {
      for (size_t destination : {0, 1, 3, 64, 1152, 4096}) {
        bool untouched = false;
        EXPECT_FALSE(readIntoGuarded(kind, length, destination, &untouched));
        EXPECT_TRUE(untouched) << "length " << length << " into " << destination;
      }
    }
  }
  // The real stream cut at every point: a cut inside the header decodes
  // nothing; a cut inside the scan either decodes the whole image (libjpeg
  // pads what is missing and warns) or writes nothing, never part of it.
  // After each, the sound stream decodes again with the shared decompressor.
  for (size_t length = 0; length < stream.size(); ++length) {
    EXPECT_TRUE(readIntoGuarded(stream, stream.size(), pixels.size())) << "after length " << length;
    for (size_t destination : {pixels.size(), pixels.size() + 100}) {
      bool untouched = false;
      const bool read = readIntoGuarded(stream, length, destination, &untouched);
      if (length < sos) {
        EXPECT_FALSE(read) << "length " << length;
        EXPECT_TRUE(untouched) << "length " << length;
      } else {
        EXPECT_TRUE(read || untouched) << "length " << length;
      }
    }
  }
  EXPECT_TRUE(readIntoGuarded(stream, stream.size(), pixels.size()));
  // Every byte changed, in two ways, into destinations just too small,
  // exact and roomy.
  for (size_t at = 0; at < stream.size(); ++at) {
    for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x10}}) {
      std::vector<uint8_t> damaged = stream;
      damaged[at] ^= flip;
      for (size_t destination : {pixels.size() - 1, pixels.size(), pixels.size() + 5000}) {
        bool untouched = false;
        const bool read = readIntoGuarded(damaged, damaged.size(), destination, &untouched);
        EXPECT_TRUE(read || untouched) << "byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace maptree

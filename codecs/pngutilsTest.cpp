#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/codecTestImages.h"
#include "codecs/pngutils.h"

namespace maptree {
namespace {

using testimages::GuardedArea;

constexpr size_t kPrefix = 32;  // bytes a caller keeps in front of the stream

std::string format(const char* fmt, int a, int b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

uint32_t getBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Encodes with writePNG after kPrefix marker bytes; checks the prefix, the
// size and the console lines, and returns the stream alone.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, int width, int height, int depth) {
  std::vector<uint8_t> out(kPrefix);
  for (size_t i = 0; i < kPrefix; ++i) out[i] = static_cast<uint8_t>(i + 1);
  int32_t size = -1;
  CollectingLogger log;
  const bool written = writePNG(pixels.data(), width, height, depth, out, size, log);
  const std::string console = log.text();
  EXPECT_TRUE(written);
  EXPECT_EQ(console, format("start writePNG\nend writePNG size=%i\n", size));
  EXPECT_EQ(static_cast<size_t>(size), out.size() - kPrefix);
  for (size_t i = 0; i < kPrefix; ++i) EXPECT_EQ(out[i], i + 1) << "prefix byte " << i;
  return std::vector<uint8_t>(out.begin() + kPrefix, out.end());
}

// Writes any kind of PNG with libpng itself, for the decoder's tests: rows
// are given packed as libpng takes them.
struct LibpngImage {
  uint32_t width;
  uint32_t height;
  int bitDepth;
  int colorType;
  int interlace;
  size_t rowBytes;
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

bool writeWithLibpng(png_structp png, png_infop info, const LibpngImage& image, std::vector<uint8_t>* out,
                     png_bytepp rows, bool headerOnly) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendBytes, nullptr);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType, image.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = png_color{static_cast<png_byte>(i), 0, static_cast<png_byte>(255 - i)};
    png_set_PLTE(png, info, palette, 256);
  }
  png_write_info(png, info);
  if (headerOnly) return true;
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

std::vector<uint8_t> libpngStream(const LibpngImage& image, std::vector<uint8_t>& pixels, bool headerOnly = false) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(headerOnly ? 0 : image.height);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = pixels.data() + i * image.rowBytes;
  std::vector<uint8_t> out;
  const bool ok = writeWithLibpng(png, info, image, &out, rows.data(), headerOnly);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

// Decodes with libpng, keeping only the high byte of 16-bit samples.
bool readHighBytes(png_structp png, png_infop info, std::vector<uint8_t>* stream, std::vector<uint8_t>* result) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, stream, [](png_structp p, png_bytep data, png_size_t length) {
    auto* in = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
    std::copy(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(length), data);
    in->erase(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(length));
  });
  png_read_png(png, info, PNG_TRANSFORM_STRIP_16, nullptr);
  png_bytepp rows = png_get_rows(png, info);
  for (uint32_t y = 0; y < png_get_image_height(png, info); ++y) {
    result->insert(result->end(), rows[y], rows[y] + png_get_rowbytes(png, info));
  }
  return true;
}

TEST(WritePngReadPng, RoundTripsAreExactAndStreamsCarryTheDescribedHeader) {
  struct Case {
    int width, height, depth, bitDepth, colorType;
  };
  const Case cases[] = {
      {32, 32, 16, 16, PNG_COLOR_TYPE_GRAY}, {256, 256, 24, 8, PNG_COLOR_TYPE_RGB}, {1, 1, 16, 16, PNG_COLOR_TYPE_GRAY},
      {1, 1, 24, 8, PNG_COLOR_TYPE_RGB},     {2, 2, 24, 8, PNG_COLOR_TYPE_RGB},     {7, 3, 24, 8, PNG_COLOR_TYPE_RGB},
      {5, 9, 16, 16, PNG_COLOR_TYPE_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%ix%i", c.width, c.height) + format(" depth %i", c.depth));
    const std::vector<uint8_t> pixels =
        c.depth == 16 ? testimages::heightField16(c.width, c.height, 7) : testimages::texturedRgb(c.width, c.height, 7);
    const std::vector<uint8_t> stream = encode(pixels, c.width, c.height, c.depth);
    ASSERT_GT(stream.size(), 33u);
    EXPECT_EQ(png_sig_cmp(stream.data(), 0, 8), 0);
    EXPECT_EQ(getBigEndian32(&stream[8]), 13u);
    EXPECT_EQ(std::string(stream.begin() + 12, stream.begin() + 16), "IHDR");
    EXPECT_EQ(getBigEndian32(&stream[16]), static_cast<uint32_t>(c.width));
    EXPECT_EQ(getBigEndian32(&stream[20]), static_cast<uint32_t>(c.height));
    EXPECT_EQ(stream[24], c.bitDepth);
    EXPECT_EQ(stream[25], c.colorType);
    EXPECT_EQ(stream[28], PNG_INTERLACE_NONE);
    EXPECT_EQ(std::string(stream.end() - 8, stream.end() - 4), "IEND");

    // Into an area of exactly the image's size (or the smallest one readPNG
    // takes, 9 bytes), then into a larger one, which must keep its bytes past
    // the image.
    for (size_t spare : {size_t{0}, size_t{100}}) {
      GuardedArea area(std::max<size_t>(pixels.size(), 9) + spare);
      CollectingLogger log;
      const bool read = readPNG(stream.data(), static_cast<int32_t>(stream.size()), area.data(), area.size(), log);
      EXPECT_EQ(log.text(), format("start readPNG sourcesize=%i destinationsize=%i\n",
                                                               static_cast<int>(stream.size()), area.size()) +
                                                            format("PNG depth=%i\nend readPNG\n", c.bitDepth));
      EXPECT_TRUE(read);
      EXPECT_EQ(std::vector<uint8_t>(area.data(), area.data() + pixels.size()), pixels);
      EXPECT_TRUE(area.untouchedFrom(pixels.size()));
      EXPECT_TRUE(area.guardsIntact());
    }
  }
}

TEST(WritePng, TinyTileStreamLongerThanItsPixelsIsKeptWhole) {
  for (int side : {1, 2}) {
    const std::vector<uint8_t> pixels = testimages::texturedRgb(side, side, 3);
    const std::vector<uint8_t> stream = encode(pixels, side, side, 24);
    EXPECT_GT(stream.size(), pixels.size() + 50);  // signature, IHDR, IDAT and IEND alone are 57 bytes
    GuardedArea area(pixels.size() + 6);           // readPNG wants more than 8 bytes of room
    EXPECT_TRUE(readPNG(stream.data(), static_cast<int32_t>(stream.size()), area.data(), area.size(), discardLogger()));
    EXPECT_EQ(std::vector<uint8_t>(area.data(), area.data() + pixels.size()), pixels);
  }
}

TEST(WritePng, SixteenBitSamplesAreStoredMostSignificantByteFirst) {
  // libpng's own decoder, told to keep only each sample's high byte, must
  // see the first byte of every tile sample.
  const std::vector<uint8_t> pixels = testimages::heightField16(32, 32, 11);
  std::vector<uint8_t> stream = encode(pixels, 32, 32, 16);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> high;
  const bool ok = readHighBytes(png, info, &stream, &high);
  png_destroy_read_struct(&png, &info, nullptr);
  ASSERT_TRUE(ok);
  ASSERT_EQ(high.size(), 32u * 32u);
  for (size_t i = 0; i < high.size(); ++i) ASSERT_EQ(high[i], pixels[2 * i]) << "sample " << i;
}

TEST(WritePng, RefusalsRestoreTheOutputAndPrintOnlyTheFirstLine) {
  struct Case {
    int width, height, depth;
    bool nullPixels;
  };
  const Case cases[] = {
      {4, 4, 8, false},
      {4, 4, 32, false},
      {4, 4, 0, false},
      {4, 4, -24, false},
      {0, 4, 24, false},
      {4, 0, 16, false},
      {-1, 4, 24, false},
      {4, 4, 24, true},
      // Past libpng's default width limit of a million: an error raised inside
      // libpng, which must come back through the error return point.
      {1000001, 1, 24, false},
  };
  const std::vector<uint8_t> pixels(3 * 1000001, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%ix%i", c.width, c.height) + format(" depth %i", c.depth));
    std::vector<uint8_t> out(kPrefix, 9);
    int32_t size = 123;
    CollectingLogger log;
    testing::internal::CaptureStderr();
    const bool written = writePNG(c.nullPixels ? nullptr : pixels.data(), c.width, c.height, c.depth, out, size, log);
    const std::string console = log.text();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(kPrefix, 9));
    EXPECT_EQ(console, "start writePNG\n");
  }
}

TEST(ReadPng, DecodesOtherKindsOfPngRowByRowAsLibpngLaysThemOut) {
  // Row lengths come from libpng: packed bits below 8, channels x bit depth
  // otherwise; an interlaced image comes back de-interlaced.
  const LibpngImage images[] = {
      {5, 4, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, 5},
      {10, 3, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 2},
      {9, 2, 4, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 5},
      {3, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 12},
      {6, 5, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, 6},
      {4, 3, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 24},
      {9, 9, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, 27},
      {17, 11, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7, 34},
  };
  for (const LibpngImage& image : images) {
    SCOPED_TRACE(format("%ix%i", image.width, image.height) +
                 format(" bits %i type %i", image.bitDepth, image.colorType));
    std::vector<uint8_t> pixels(image.rowBytes * image.height);
    testimages::Lcg lcg(image.width);
    for (uint8_t& b : pixels) b = static_cast<uint8_t>(lcg.next());
    // Bits past the last pixel of a packed row are not part of the image.
    const int usedBits = static_cast<int>(image.width * image.bitDepth) % 8;
    if (usedBits != 0) {
      for (uint32_t y = 0; y < image.height; ++y) {
        pixels[(y + 1) * image.rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - usedBits));
      }
    }
    const std::vector<uint8_t> stream = libpngStream(image, pixels);

    GuardedArea area(pixels.size() + 9);
    CollectingLogger log;
    EXPECT_TRUE(readPNG(stream.data(), static_cast<int32_t>(stream.size()), area.data(), area.size(), log));
    EXPECT_EQ(log.text(),
              format("start readPNG sourcesize=%i destinationsize=%i\n", static_cast<int>(stream.size()), area.size()) +
                  format("PNG depth=%i\nend readPNG\n", image.bitDepth));
    EXPECT_EQ(std::vector<uint8_t>(area.data(), area.data() + pixels.size()), pixels);
    EXPECT_TRUE(area.untouchedFrom(pixels.size()));
    EXPECT_TRUE(area.guardsIntact());
  }
}

TEST(ReadPng, RefusedInputsLeaveTheDestinationAndPrintOnlyTheFirstLine) {
  const std::vector<uint8_t> pixels = testimages::heightField16(32, 32, 5);
  const std::vector<uint8_t> stream = encode(pixels, 32, 32, 16);
  const std::vector<uint8_t> jpegLike = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  const std::vector<uint8_t> gifLike = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  std::vector<uint8_t> signatureThenJunk(stream.begin(), stream.begin() + 4);
  signatureThenJunk.resize(200, 0x5A);
  std::vector<uint8_t> badSecondHalfOfSignature = stream;
  badSecondHalfOfSignature[6] ^= 0xFF;
  const uint8_t dummy = 0;
  const int32_t full = static_cast<int32_t>(pixels.size());

  struct Case {
    const char* what;
    const uint8_t* source;
    int32_t sourcesize;
    int32_t destinationsize;
  };
  const Case cases[] = {
      {"destinationsize 8", stream.data(), static_cast<int32_t>(stream.size()), 8},
      {"destinationsize 0", stream.data(), static_cast<int32_t>(stream.size()), 0},
      {"destinationsize -5", stream.data(), static_cast<int32_t>(stream.size()), -5},
      {"empty source", &dummy, 0, full},
      {"null source", nullptr, 100, full},
      {"negative source size", stream.data(), -1, full},
      {"three signature bytes", stream.data(), 3, full},
      {"JPEG stream", jpegLike.data(), static_cast<int32_t>(jpegLike.size()), full},
      {"GIF stream", gifLike.data(), static_cast<int32_t>(gifLike.size()), full},
      {"signature start, then junk", signatureThenJunk.data(), static_cast<int32_t>(signatureThenJunk.size()), full},
      {"bad bytes 4..7 of the signature", badSecondHalfOfSignature.data(),
       static_cast<int32_t>(badSecondHalfOfSignature.size()), full},
      {"image one byte too large", stream.data(), static_cast<int32_t>(stream.size()), full - 1},
      {"image far too large", stream.data(), static_cast<int32_t>(stream.size()), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedArea area(c.destinationsize > 0 ? static_cast<size_t>(c.destinationsize) : 0);
    CollectingLogger log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readPNG(c.source, c.sourcesize, area.data(), c.destinationsize, log));
    const std::string console = log.text();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, format("start readPNG sourcesize=%i destinationsize=%i\n", c.sourcesize, c.destinationsize));
    EXPECT_TRUE(area.untouched());
    EXPECT_TRUE(area.guardsIntact());
  }
}

TEST(ReadPng, HugeDeclaredImageIsRefusedBeforeAnyAllocation) {
  // A header declaring a million by a million pixels, and nothing after it:
  // refused from the header alone (the sanitizer build would fail on an
  // attempt to allocate the terabytes such an image needs).
  const LibpngImage image = {1000000, 1000000, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, 4000000};
  std::vector<uint8_t> none;
  std::vector<uint8_t> header = libpngStream(image, none, true);
  // libpng stops reading the header at the first IDAT chunk's length and
  // type; its data and CRC are never reached.
  const uint8_t idat[] = {0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x9C, 0, 0, 0, 0, 0, 0};
  header.insert(header.end(), idat, idat + sizeof idat);
  GuardedArea area(256 * 256 * 3);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(readPNG(header.data(), static_cast<int32_t>(header.size()), area.data(), area.size(), discardLogger()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // refused by the fit test, not by a libpng error
  EXPECT_TRUE(area.untouched());
}

// Runs readPNG over a copy of bytes in a heap block of exactly that length
// (so the sanitizer sees any read past it), into a guarded destination.
// Returns whether the call succeeded; a failed call must not have touched
// the destination.
bool readIntoGuarded(const std::vector<uint8_t>& bytes, size_t length, size_t destinationsize) {
  const std::vector<uint8_t> source(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  GuardedArea area(destinationsize);
  const bool read =
      readPNG(source.data(), static_cast<int32_t>(source.size()), area.data(), area.size(), discardLogger());
  EXPECT_TRUE(area.guardsIntact()) << "length " << length << " into " << destinationsize;
  if (!read) {
    EXPECT_TRUE(area.untouched()) << "length " << length << " into " << destinationsize;
  }
  return read;
}

TEST(ReadPng, BadInputNeverCrashesNorWritesOutsideOrOnFailure) {
  const std::vector<uint8_t> pixels = testimages::texturedRgb(8, 8, 1);
  const std::vector<uint8_t> stream = encode(pixels, 8, 8, 24);
  const std::vector<uint8_t> grey = testimages::heightField16(32, 32, 2);
  const std::vector<uint8_t> greyStream = encode(grey, 32, 32, 16);

  testing::internal::CaptureStderr();

  // Short byte strings of several kinds, each at every length 0..64, into
  // destinations from nothing to plenty.
  testimages::Lcg lcg(99);
  std::vector<std::vector<uint8_t>> kinds(5, std::vector<uint8_t>(64));
  for (size_t i = 0; i < 64; ++i) {
    kinds[0][i] = 0;
    kinds[1][i] = 0xFF;
    kinds[2][i] = static_cast<uint8_t>(lcg.next());
    kinds[3][i] = i < 8 ? stream[i] : static_cast<uint8_t>(lcg.next());
    kinds[4][i] = stream[i];
  }
  for (const std::vector<uint8_t>& kind : kinds) {
    for (size_t length = 0; length <= 64; ++length) {
      for (size_t destination : {0, 1, 8, 9, 64, 192, 4096}) {
        EXPECT_FALSE(readIntoGuarded(kind, length, destination));
      }
    }
  }
  // A real stream cut at every point: every proper prefix fails.
  for (const std::vector<uint8_t>* real : {&stream, &greyStream}) {
    for (size_t length = 0; length < real->size(); ++length) {
      EXPECT_FALSE(readIntoGuarded(*real, length, real == &stream ? pixels.size() : grey.size()));
    }
    EXPECT_TRUE(readIntoGuarded(*real, real->size(), real == &stream ? pixels.size() : grey.size()));
  }
  // Every byte of a real stream changed, in two ways, and read into
  // destinations just too small, exact and roomy.
  for (size_t at = 0; at < stream.size(); ++at) {
    for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x01}}) {
      std::vector<uint8_t> damaged = stream;
      damaged[at] ^= flip;
      for (size_t destination : {pixels.size() - 1, pixels.size(), pixels.size() + 1000}) {
        readIntoGuarded(damaged, damaged.size(), destination);
      }
    }
  }

  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace maptree

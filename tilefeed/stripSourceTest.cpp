// The band sources driven in-process with a recording sink: the bands they
// cut (rows, rectangles, depth, column stripes) and their exact pixels, the
// conversions of the PNG reader, the strip layouts of the TIFF reader, and
// where each stops on damaged input.
#include "tilefeed/stripSource.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/testDir.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/pngSource.h"
#include "tilefeed/tiffSource.h"
#include "tools/imagegen/fixtureEdit.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

using imagegen::Picture;
using imagegen::PngKind;
using imagegen::PngOptions;
using imagegen::TiffOptions;

struct RecordedBand {
  WorldRect rect;
  PixelSize size;
  int32_t depth;
  std::vector<uint8_t> pixels;
};

class RecordingSink final : public BandSink {
 public:
  explicit RecordingSink(bool opens = true, bool stores = true) : opens(opens), stores(stores) {}
  bool open() override {
    ++openCalls;
    return opens;
  }
  bool insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels, int32_t depth) override {
    EXPECT_EQ(openCalls, 1) << "insert before open";
    const size_t bytes = static_cast<size_t>(size.w) * static_cast<size_t>(size.h) * static_cast<size_t>(depth / 8);
    bands.push_back(RecordedBand{rect, size, depth, std::vector<uint8_t>(pixels, pixels + bytes)});
    return stores;
  }
  bool finishImage() override {
    finishedAfter.push_back(bands.size());
    return true;
  }
  Logger& log() override { return console; }

  bool opens;
  bool stores;
  int openCalls = 0;
  std::vector<RecordedBand> bands;
  std::vector<size_t> finishedAfter;  // the band count at each finishImage
  CollectingLogger console;           // the source's lines
};

const WorldRect kRect{0.125, 0.25, 0.5, 0.7};

// The rows of picture from firstRow on, as bytesPerPixel-byte pixels.
std::vector<uint8_t> expectedRows(const Picture& picture, int32_t firstRow, int32_t rows, int bytesPerPixel) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> rgba(static_cast<size_t>(picture.width) * 4);
  for (int32_t y = firstRow; y < firstRow + rows; ++y) {
    picture.paint(y, rgba.data());
    for (int32_t x = 0; x < picture.width; ++x) {
      out.insert(out.end(), rgba.begin() + x * 4, rgba.begin() + x * 4 + bytesPerPixel);
    }
  }
  return out;
}

// Checks that the bands cover the picture's rows in order, with the given
// row counts, the rectangles of their rows and exactly the expected pixels.
void expectBands(const std::vector<RecordedBand>& bands, const Picture& picture, const std::vector<int32_t>& rows,
                 int32_t depth) {
  ASSERT_EQ(bands.size(), rows.size());
  int32_t first = 0;
  for (size_t k = 0; k < bands.size(); ++k) {
    SCOPED_TRACE("band " + std::to_string(k));
    const RecordedBand& b = bands[k];
    EXPECT_EQ(b.size.w, picture.width);
    EXPECT_EQ(b.size.h, rows[k]);
    EXPECT_EQ(b.depth, depth);
    const double H = picture.height;
    EXPECT_EQ(b.rect.x, kRect.x);
    EXPECT_EQ(b.rect.w, kRect.w);
    EXPECT_EQ(b.rect.y, kRect.y + (first / H) * kRect.h);
    EXPECT_EQ(b.rect.h, (rows[k] / H) * kRect.h);
    EXPECT_TRUE(b.pixels == expectedRows(picture, first, rows[k], depth / 8)) << "pixels differ";
    first += rows[k];
  }
  EXPECT_EQ(first, picture.height);
}

ImportResult runPNG(const std::string& path, BandSink& sink, int64_t stripeColumns = kStripeColumns) {
  SourceFile file;
  EXPECT_EQ(sniffPNG(path, &file), SourceKind::Png);
  return importPNG(std::move(file), path, kRect, sink, SizeLimit::kFileBound, stripeColumns);
}

// Checks that striped holds the bands of whole (one pass over the full
// width) cut into the column stripes of limit: for each stripe, in order,
// every band of the pass with the stripe's columns of its pixels, its rows'
// rectangle cut by stripeRect, and a finishImage after every stripe but the
// last (the source's own final one follows it).
void expectStripesOf(const RecordingSink& whole, const RecordingSink& striped, int64_t limit) {
  ASSERT_FALSE(whole.bands.empty());
  const int64_t width = whole.bands[0].size.w;
  const ColumnStripes stripes = columnStripes(0, width, limit);
  ASSERT_GT(stripes.count, 1);
  ASSERT_EQ(striped.bands.size(), whole.bands.size() * static_cast<size_t>(stripes.count));
  std::vector<size_t> finishes;
  size_t k = 0;
  for (int64_t s = 0; s < stripes.count; ++s) {
    const StripeSpan span = stripeSpan(stripes, s);
    for (const RecordedBand& full : whole.bands) {
      SCOPED_TRACE("stripe " + std::to_string(s) + " band " + std::to_string(k));
      const RecordedBand& b = striped.bands[k++];
      const size_t bpp = static_cast<size_t>(full.depth / 8);
      EXPECT_EQ(b.depth, full.depth);
      EXPECT_EQ(b.size.w, span.count);
      EXPECT_EQ(b.size.h, full.size.h);
      const WorldRect want = stripeRect(full.rect, span.first, span.count, width);
      EXPECT_EQ(b.rect.x, want.x);
      EXPECT_EQ(b.rect.y, want.y);
      EXPECT_EQ(b.rect.w, want.w);
      EXPECT_EQ(b.rect.h, want.h);
      std::vector<uint8_t> columns;
      for (int32_t y = 0; y < full.size.h; ++y) {
        const auto row = full.pixels.begin() + static_cast<ptrdiff_t>((y * width + span.first) * bpp);
        columns.insert(columns.end(), row, row + static_cast<ptrdiff_t>(span.count * bpp));
      }
      EXPECT_TRUE(b.pixels == columns) << "pixels differ";
    }
    finishes.push_back(k);
  }
  EXPECT_EQ(striped.finishedAfter, finishes);
}

TEST(BandGeometry, RowCountIsDividedByTheHeightFirst) {
  // In each case y + r × h / H rounds differently from y + (r / H) × h.
  struct Case {
    int64_t first, rows, height;
    double h;
  };
  const Case cases[] = {{1, 1, 7, 0.1}, {1, 2, 600, 0.7}, {3, 997, 1000, 0.3}};
  for (const Case& c : cases) {
    const WorldRect r = bandRect(WorldRect{0.0, 0.0, 1.0, c.h}, c.first, c.rows, c.height);
    const double H = static_cast<double>(c.height);
    EXPECT_EQ(r.y, (static_cast<double>(c.first) / H) * c.h);
    EXPECT_NE(r.y, static_cast<double>(c.first) * c.h / H);
    EXPECT_EQ(r.h, (static_cast<double>(c.rows) / H) * c.h);
    EXPECT_EQ(r.x, 0.0);
    EXPECT_EQ(r.w, 1.0);
  }
}

TEST(BandGeometry, ColumnStripesCoverTheRangeAndReachIntoTheNext) {
  struct Case {
    int64_t first, columns, limit;
    int64_t count, step;
  };
  const Case cases[] = {
      {0, 1, 32768, 1, 1},
      {0, 32768, 32768, 1, 32768},          // the limit itself: one pass
      {7, 32768, 32768, 1, 32768},          // a window of the same width
      {0, 32769, 32768, 2, 16385},          // one column more: two halves
      {0, 40000, 32768, 2, 20000},
      {0, 200000, 32768, 7, 28572},         // 7 x 28572 = 200004: the last stripe 4 narrower
      {100, 65537, 32768, 3, 21846},        // from column 100 of a window
      {0, 2147483647, 32768, 65536, 32768}, // the widest image: the last stripe 1 narrower
      {0, 100, 40, 3, 34},
      {0, 5, 2, 3, 2},                      // the last stripe one column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns from " + std::to_string(c.first) + ", limit " +
                 std::to_string(c.limit));
    const ColumnStripes stripes = columnStripes(c.first, c.columns, c.limit);
    EXPECT_EQ(stripes.count, c.count);
    EXPECT_EQ(stripes.step, c.step);
    int64_t widest = 0;
    for (int64_t s = 0; s < stripes.count; ++s) {
      const StripeSpan span = stripeSpan(stripes, s);
      ASSERT_GT(span.count, 0);
      widest = std::max(widest, span.count);
      EXPECT_EQ(span.first, c.first + s * stripes.step);
      if (stripes.count == 1) {
        EXPECT_EQ(span.count, c.columns);
      } else if (s + 1 < stripes.count) {
        // At most limit columns of its own and the seam into the next one.
        EXPECT_LE(stripes.step, c.limit);
        EXPECT_EQ(span.count, std::min(stripes.step + kSeamColumns, c.columns - s * stripes.step));
      } else {
        EXPECT_EQ(span.first + span.count, c.first + c.columns) << "the last stripe ends with the range";
      }
    }
    EXPECT_EQ(widestStripe(stripes), widest);
  }
}

TEST(BandGeometry, StripeColumnsAreDividedByTheWidthFirst) {
  // As for rows: x + (c / W) × w, which rounds differently from x + c × w / W.
  const WorldRect band{0.0, 0.25, 0.7, 0.125};
  const WorldRect r = stripeRect(band, 1, 2, 600);
  EXPECT_EQ(r.x, (1.0 / 600.0) * 0.7);
  EXPECT_NE(r.x, 1.0 * 0.7 / 600.0);
  EXPECT_EQ(r.w, (2.0 / 600.0) * 0.7);
  EXPECT_EQ(r.y, band.y);
  EXPECT_EQ(r.h, band.h);
  // The whole width is the band itself.
  const WorldRect all = stripeRect(WorldRect{0.1, 0.2, 0.3, 0.4}, 0, 600, 600);
  EXPECT_EQ(all.x, 0.1);
  EXPECT_EQ(all.w, 0.3);
}

TEST(BandGeometry, TiffBandHeightIsTheSmallestMultipleOfTheStripFrom256) {
  const std::pair<int64_t, int64_t> cases[] = {{1, 256},   {2, 256},   {3, 258},   {8, 256},   {100, 300},
                                               {255, 510}, {256, 256}, {257, 257}, {300, 300}, {1000, 1000}};
  for (const auto& c : cases) EXPECT_EQ(tiffBandRows(c.first), c.second) << "rows per strip " << c.first;
}

TEST(BufferLimit, RefusesSizesPastTheLimitWithoutOverflow) {
  uint64_t bytes = 0;
  EXPECT_TRUE(bufferBytesWithinLimit(256, 1000 * 4, &bytes));
  EXPECT_EQ(bytes, 1024000u);
  EXPECT_TRUE(bufferBytesWithinLimit(kMaxSourceBufferBytes / 4, 4, &bytes));
  EXPECT_FALSE(bufferBytesWithinLimit(kMaxSourceBufferBytes / 4 + 1, 4, &bytes));
  // Products that wrap around 2^64 must not pass.
  EXPECT_FALSE(bufferBytesWithinLimit(uint64_t{1} << 33, uint64_t{1} << 31, &bytes));
  EXPECT_FALSE(bufferBytesWithinLimit(UINT64_MAX, 4, &bytes));
  std::vector<uint32_t> v;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(obtainBuffer(v, uint64_t{4294967295u} * 4294967295u, "test buffer", "x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Cannot allocate test buffer: x: ", 0), 0u);
  EXPECT_TRUE(v.empty());
}

// ---- PNG -------------------------------------------------------------------

TEST(PngSource, CutsBandsOf256RowsAndALastShorterOne) {
  struct Case {
    int32_t height;
    std::vector<int32_t> rows;
  };
  const Case cases[] = {{1, {1}},           {100, {100}},          {255, {255}},
                        {256, {256}},       {257, {256, 1}},       {512, {256, 256}},
                        {600, {256, 256, 88}}};
  for (const PngKind kind : {PngKind::Rgb, PngKind::Rgba}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("height " + std::to_string(c.height) + (kind == PngKind::Rgba ? " RGBA" : " RGB"));
      TestDir dir;
      const Picture picture = imagegen::landscapeWithClearSea(37, c.height, 3);
      PngOptions options;
      options.kind = kind;
      ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), picture, options));
      RecordingSink sink;
      EXPECT_EQ(runPNG(dir.file("in.png"), sink), ImportResult::kImported);
      EXPECT_EQ(sink.openCalls, 1);
      expectBands(sink.bands, picture, c.rows, kind == PngKind::Rgba ? 32 : 24);
    }
  }
}

// An image wider than the stripe limit comes in column stripes of exactly
// the pixels one pass gives, each stripe a pass of its own ended by
// finishImage, with the same console lines cut to the stripe; the header
// lines come once.
TEST(PngSource, WideImagesComeInColumnStripesOfTheSamePixels) {
  struct Case {
    const char* name;
    PngKind kind;
    int bitDepth;
    bool interlaced;
  };
  const Case cases[] = {
      {"RGB", PngKind::Rgb, 8, false},
      {"RGBA 16-bit", PngKind::Rgba, 16, false},
      {"RGB interlaced", PngKind::Rgb, 8, true},
      {"RGBA interlaced", PngKind::Rgba, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    PngOptions options;
    options.kind = c.kind;
    options.bitDepth = c.bitDepth;
    options.interlaced = c.interlaced;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscapeWithClearSea(100, 300, 6), options));
    RecordingSink whole, striped;
    ASSERT_EQ(runPNG(dir.file("in.png"), whole), ImportResult::kImported);
    const std::string wholeOut = whole.console.text();
    // 100 columns at a limit of 40: stripes from 0, 34 and 68, the first two
    // reaching 32 columns into the next.
    ASSERT_EQ(runPNG(dir.file("in.png"), striped, 40), ImportResult::kImported);
    const std::string stripedOut = striped.console.text();
    expectStripesOf(whole, striped, 40);
    const std::string head = wholeOut.substr(0, wholeOut.find("insert block"));
    std::string want = head;
    for (const RecordedBand& b : striped.bands) {
      char line[200];
      std::snprintf(line, sizeof line, "insert %sblock at x=%f y=%f w=%f h=%f w=%i h=%i sourcedepth=%i\n",
                    b.size.h < 256 ? "last " : "", b.rect.x, b.rect.y, b.rect.w, b.rect.h, b.size.w, b.size.h,
                    b.depth);
      want += line;
    }
    want += "finished, closing\nfinished import\n";
    EXPECT_EQ(stripedOut, want);
  }
}

// A band the sink could not store does not stop the import (later bands
// may still land), but the import answers that it failed.
TEST(BandSources, BandTheSinkCannotStoreFailsTheImport) {
  TestDir dir;
  const Picture picture = imagegen::landscapeWithClearSea(20, 600, 5);
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), picture, PngOptions{}));
  ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), picture, TiffOptions{}));
  RecordingSink pngSink(true, false);
  EXPECT_EQ(runPNG(dir.file("in.png"), pngSink), ImportResult::kFailed);
  EXPECT_NE(pngSink.console.text().find("finished import\n"), std::string::npos);
  EXPECT_EQ(pngSink.bands.size(), 3u);
  RecordingSink tiffSink(true, false);
  EXPECT_EQ(importTIFF(dir.file("in.tif"), kRect, tiffSink), ImportResult::kFailed);
  EXPECT_GE(tiffSink.bands.size(), 2u);
}

TEST(PngSource, ConvertsSixteenBitTransparencyAndInterlace) {
  struct Case {
    const char* name;
    PngKind kind;
    int bitDepth;
    bool interlaced;
    int32_t depth;
  };
  const Case cases[] = {
      {"RGB 16-bit", PngKind::Rgb, 16, false, 24},
      {"RGBA 16-bit", PngKind::Rgba, 16, false, 32},
      {"RGB interlaced", PngKind::Rgb, 8, true, 24},
      {"RGBA 16-bit interlaced", PngKind::Rgba, 16, true, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const Picture picture = imagegen::landscapeWithClearSea(45, 600, 5);
    PngOptions options;
    options.kind = c.kind;
    options.bitDepth = c.bitDepth;
    options.interlaced = c.interlaced;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), picture, options));
    RecordingSink sink;
    EXPECT_EQ(runPNG(dir.file("in.png"), sink), ImportResult::kImported);
    expectBands(sink.bands, picture, {256, 256, 88}, c.depth);
  }
}

// An interlaced image is decoded whole, wide or not: the buffer limit is
// what bounds it, and its refusal says how the image can be read.
TEST(PngSource, AnInterlacedImagePastTheBufferLimitIsRefusedBeforeTheSinkOpens) {
  TestDir dir;
  PngOptions options;
  options.interlaced = true;
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(20, 20), options));
  std::vector<uint8_t> bytes = readFileBytes(dir.file("in.png"));
  const imagegen::PngChunk ihdr = imagegen::findPngChunk(bytes, "IHDR");
  imagegen::putUint32BE(bytes, ihdr.offset + 8, 1000000);
  imagegen::putUint32BE(bytes, ihdr.offset + 12, 1000);
  imagegen::fixPngChunkCrc(bytes, ihdr);
  writeFileBytes(dir.file("wide.png"), bytes);
  SourceFile file;
  ASSERT_EQ(sniffPNG(dir.file("wide.png"), &file), SourceKind::Png);
  RecordingSink sink;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(importPNG(std::move(file), dir.file("wide.png"), kRect, sink, SizeLimit::kNone), ImportResult::kFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot allocate PNG image buffer: " + dir.file("wide.png") +
                ": 1000 x 3000000 bytes exceeds the limit of 2147483648 bytes: an interlaced PNG is decoded whole; "
                "written without interlacing it is read in bands\n");
  EXPECT_EQ(sink.openCalls, 0);
}

TEST(PngSource, TransparencyChunkOfAnRgbImageBecomesAlpha) {
  // Columns cycle through three colours; the tRNS chunk names the second.
  for (const int bitDepth : {8, 16}) {
    SCOPED_TRACE(bitDepth);
    TestDir dir;
    Picture picture;
    picture.width = 30;
    picture.height = 300;
    picture.paint = [](int32_t y, uint8_t* rgba) {
      for (int32_t x = 0; x < 30; ++x) {
        const uint8_t colours[3][3] = {{200, 10, 10}, {10, 20, 30}, {static_cast<uint8_t>(y), 90, 40}};
        const uint8_t* c = colours[x % 3];
        rgba[4 * x] = c[0];
        rgba[4 * x + 1] = c[1];
        rgba[4 * x + 2] = c[2];
        rgba[4 * x + 3] = x % 3 == 1 ? 0 : 255;
      }
    };
    PngOptions options;
    options.bitDepth = bitDepth;
    options.transparentColour = true;
    options.trnsRed = 10;
    options.trnsGreen = 20;
    options.trnsBlue = 30;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), picture, options));
    RecordingSink sink;
    EXPECT_EQ(runPNG(dir.file("in.png"), sink), ImportResult::kImported);
    expectBands(sink.bands, picture, {256, 44}, 32);
  }
}

TEST(PngSource, RefusesGreyGreyAlphaAndPaletteWithoutOpeningTheSink) {
  const std::pair<PngKind, int> kinds[] = {
      {PngKind::Grey, 8}, {PngKind::Grey, 16}, {PngKind::GreyAlpha, 8}, {PngKind::Palette, 8}};
  for (const auto& k : kinds) {
    TestDir dir;
    PngOptions options;
    options.kind = k.first;
    options.bitDepth = k.second;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(20, 20), options));
    RecordingSink sink;
    EXPECT_EQ(runPNG(dir.file("in.png"), sink), ImportResult::kColourTypeRefused);
    EXPECT_EQ(sink.openCalls, 0);
  }
}

TEST(PngSource, SinkThatCannotOpenEndsTheImportBeforeAnyBand) {
  TestDir dir;
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(20, 300), PngOptions{}));
  RecordingSink sink(false);
  EXPECT_EQ(runPNG(dir.file("in.png"), sink), ImportResult::kFailed);
  EXPECT_EQ(sink.openCalls, 1);
  EXPECT_TRUE(sink.bands.empty());
}

TEST(PngSource, DamageStopsBeforeTheBandItFallsIn) {
  // A 600-row image cut off in its pixel data: the bands read completely
  // before the cut are inserted exactly, the one the cut falls in never is.
  const Picture picture = imagegen::landscape(64, 600, 9);
  TestDir dir;
  ASSERT_TRUE(imagegen::writePNG(dir.file("whole.png"), picture, PngOptions{}));
  const std::vector<uint8_t> whole = readFileBytes(dir.file("whole.png"));
  // The pixel data runs from the first IDAT chunk to the end of the last.
  size_t idatStart = 0, idatEnd = 0;
  for (const imagegen::PngChunk& c : imagegen::pngChunks(whole)) {
    if (c.type != "IDAT") continue;
    if (idatStart == 0) idatStart = c.offset;
    idatEnd = c.offset + 12 + c.length;
  }
  ASSERT_GT(idatStart, 0u);
  // Cut points at a fifth, half and nine tenths of the pixel data.
  for (const double fraction : {0.2, 0.5, 0.9}) {
    SCOPED_TRACE(fraction);
    const size_t cut = idatStart + static_cast<size_t>(fraction * static_cast<double>(idatEnd - idatStart));
    ASSERT_LT(cut, idatEnd);
    writeFileBytes(dir.file("cut.png"), std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    RecordingSink sink;
    EXPECT_EQ(runPNG(dir.file("cut.png"), sink), ImportResult::kFailed);
    ASSERT_LT(sink.bands.size(), 3u);
    for (size_t k = 0; k < sink.bands.size(); ++k) {
      EXPECT_TRUE(sink.bands[k].pixels == expectedRows(picture, static_cast<int32_t>(256 * k), 256, 3));
      EXPECT_EQ(sink.bands[k].size.h, 256);
    }
    if (fraction == 0.9) {
      EXPECT_GE(sink.bands.size(), 1u);
    }
  }
}

// ---- TIFF ------------------------------------------------------------------

TEST(TiffSource, CollectsWholeStripsIntoBandsOfAtLeast256Rows) {
  struct Case {
    int32_t height;
    uint32_t rowsPerStrip;
    bool deflate;
    std::vector<int32_t> rows;
  };
  const Case cases[] = {
      {600, 1, false, {256, 256, 88}},
      {600, 3, false, {258, 258, 84}},
      {601, 3, true, {258, 258, 85}},
      {100, 8, false, {100}},  // the last strip (row 96) holds 4 rows
      {512, 8, false, {256, 256}},
      {600, 100, false, {300, 300}},
      {600, 256, false, {256, 256, 88}},
      {600, 300, false, {300, 300}},
      {1000, 1000, true, {1000}},          // one strip for the whole image
      {600, 4294967295u, true, {600}},     // one strip, "as many rows as there are"
      {300, 4294967295u, false, {258, 42}},  // libtiff reads one uncompressed strip in chops of 3 rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("height " + std::to_string(c.height) + " rows per strip " + std::to_string(c.rowsPerStrip));
    TestDir dir;
    const Picture picture = imagegen::landscape(c.rowsPerStrip == 4294967295u && !c.deflate ? 900 : 50, c.height, 4);
    TiffOptions options;
    options.rowsPerStrip = c.rowsPerStrip;
    options.deflate = c.deflate;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), picture, options));
    RecordingSink sink;
    EXPECT_EQ(importTIFF(dir.file("in.tif"), kRect, sink), ImportResult::kImported);
    EXPECT_EQ(sink.openCalls, 1);
    // RGB sources arrive with alpha 255, as expectedRows gives them.
    expectBands(sink.bands, picture, c.rows, 32);
  }
}

// As for PNG: the same pixels in column stripes, whatever the strips, the
// compression and the alpha; each pass prints its "read row" lines from row
// 0, every pass after the first after a line end.
TEST(TiffSource, WideImagesComeInColumnStripesOfTheSamePixels) {
  struct Case {
    uint32_t rowsPerStrip;
    bool deflate;
    bool alpha;
  };
  const Case cases[] = {{1, false, false}, {3, true, false}, {7, false, true}, {300, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rows per strip " + std::to_string(c.rowsPerStrip) + (c.alpha ? " RGBA" : " RGB"));
    TestDir dir;
    TiffOptions options;
    options.rowsPerStrip = c.rowsPerStrip;
    options.deflate = c.deflate;
    options.withAlpha = c.alpha;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), imagegen::landscapeWithClearSea(100, 300, 7), options));
    RecordingSink whole, striped;
    ASSERT_EQ(importTIFF(dir.file("in.tif"), kRect, whole), ImportResult::kImported);
    const std::string wholeOut = whole.console.text();
    ASSERT_EQ(importTIFF(dir.file("in.tif"), kRect, striped, SizeLimit::kFileBound, 40), ImportResult::kImported);
    const std::string stripedOut = striped.console.text();
    expectStripesOf(whole, striped, 40);
    // The size line, then each pass's rows; one pass ends in "\n".
    const size_t rows = wholeOut.find("read row");
    ASSERT_NE(rows, std::string::npos);
    const std::string pass = wholeOut.substr(rows, wholeOut.size() - rows - 1);
    EXPECT_EQ(stripedOut, wholeOut.substr(0, rows) + pass + "\n" + pass + "\n" + pass + "\n");
  }
}

TEST(TiffSource, KeepsTheAlphaOfAnRgbaImage) {
  TestDir dir;
  const Picture picture = imagegen::landscapeWithClearSea(70, 300, 2);
  TiffOptions options;
  options.rowsPerStrip = 7;
  options.withAlpha = true;
  ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), picture, options));
  RecordingSink sink;
  ASSERT_EQ(importTIFF(dir.file("in.tif"), kRect, sink), ImportResult::kImported);
  ASSERT_EQ(sink.bands.size(), 2u);
  // Alpha is 0 or 255 only, so libtiff's premultiplication keeps opaque
  // pixels as they are and blackens transparent ones.
  int transparent = 0;
  for (size_t k = 0; k < 2; ++k) {
    const int32_t first = k == 0 ? 0 : 259;
    const std::vector<uint8_t> want = expectedRows(picture, first, sink.bands[k].size.h, 4);
    ASSERT_EQ(sink.bands[k].pixels.size(), want.size());
    for (size_t p = 0; p < want.size(); p += 4) {
      EXPECT_EQ(sink.bands[k].pixels[p + 3], want[p + 3]);
      if (want[p + 3] == 255) {
        EXPECT_TRUE(std::equal(want.begin() + p, want.begin() + p + 3, sink.bands[k].pixels.begin() + p));
      } else {
        ++transparent;
      }
    }
  }
  EXPECT_GT(transparent, 0);
}

// Semi-transparent pixels arrive from the TIFF reader exactly as the PNG
// reader gives them: libtiff's premultiplication of unassociated alpha is
// not applied, and premultiplied colour is divided out again.
TEST(TiffSource, SemiTransparentPixelsMatchThePngReader) {
  TestDir dir;
  Picture picture;
  picture.width = 61;
  picture.height = 300;
  picture.paint = [](int32_t y, uint8_t* rgba) {
    for (int32_t x = 0; x < 61; ++x) {
      rgba[4 * x] = static_cast<uint8_t>(x * 4 + y);
      rgba[4 * x + 1] = static_cast<uint8_t>(255 - x * 3);
      rgba[4 * x + 2] = static_cast<uint8_t>(y * 7 + x);
      rgba[4 * x + 3] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    }
  };
  PngOptions png;
  png.kind = PngKind::Rgba;
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), picture, png));
  TiffOptions tiff;
  tiff.rowsPerStrip = 8;
  tiff.withAlpha = true;
  ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), picture, tiff));
  RecordingSink fromPng, fromTiff;
  ASSERT_EQ(runPNG(dir.file("in.png"), fromPng), ImportResult::kImported);
  ASSERT_EQ(importTIFF(dir.file("in.tif"), kRect, fromTiff), ImportResult::kImported);
  ASSERT_EQ(fromPng.bands.size(), fromTiff.bands.size());
  for (size_t k = 0; k < fromPng.bands.size(); ++k) {
    EXPECT_TRUE(fromPng.bands[k].pixels == fromTiff.bands[k].pixels) << "band " << k;
  }

  // The same picture stored premultiplied (associated alpha): colour comes
  // back within the rounding of the multiplication.
  {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(dir.file("assoc.tif").c_str(), "w"), TIFFClose);
    ASSERT_TRUE(tif);
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, 61);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, 300);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 8);
    const uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
    std::vector<uint8_t> row(61 * 4);
    for (int32_t y = 0; y < 300; ++y) {
      picture.paint(y, row.data());
      for (int32_t x = 0; x < 61; ++x) {
        for (int c = 0; c < 3; ++c) row[4 * x + c] = static_cast<uint8_t>((row[4 * x + c] * row[4 * x + 3] + 127) / 255);
      }
      ASSERT_EQ(TIFFWriteScanline(tif.get(), row.data(), static_cast<uint32_t>(y), 0), 1);
    }
  }
  RecordingSink fromAssoc;
  ASSERT_EQ(importTIFF(dir.file("assoc.tif"), kRect, fromAssoc), ImportResult::kImported);
  ASSERT_EQ(fromAssoc.bands.size(), fromPng.bands.size());
  for (size_t k = 0; k < fromPng.bands.size(); ++k) {
    const std::vector<uint8_t>& want = fromPng.bands[k].pixels;
    const std::vector<uint8_t>& got = fromAssoc.bands[k].pixels;
    ASSERT_EQ(got.size(), want.size());
    for (size_t p = 0; p < want.size(); p += 4) {
      const int a = want[p + 3];
      ASSERT_EQ(got[p + 3], a);
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) {
        // Premultiplying loses up to half a unit of c x a / 255.
        EXPECT_LE(std::abs(int{got[p + c]} - int{want[p + c]}), 128 / a + 1) << "alpha " << a;
      }
    }
  }
}

// A header that claims far more pixels than its file could hold is refused
// before its buffers are taken, and libtiff's own allocations are capped:
// 500 million pixels over 176 bytes by the pixel bound (unless lifted), 8
// million in one row, which the pixel bound lets pass as a small image, by
// the bound on its buffers.
TEST(TiffSource, ClaimsBeyondTheFileAreRefusedBeforeAllocating) {
  TestDir dir;
  ASSERT_TRUE(imagegen::writeTIFF(dir.file("small.tif"), imagegen::landscape(8, 1, 1), TiffOptions{}));
  struct Case {
    uint32_t width;
    SizeLimit limit;
    const char* message;
  };
  const Case cases[] = {
      {500000000, SizeLimit::kFileBound, ": it declares 500000000 x 1 pixels, more than "},
      {500000000, SizeLimit::kNone, ": its header claims 500000000 x 1 pixels"},
      {8000000, SizeLimit::kFileBound, ": its header claims 8000000 x 1 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<uint8_t> bytes = readFileBytes(dir.file("small.tif"));
    ASSERT_TRUE(imagegen::setTiffValue(bytes, TIFFTAG_IMAGEWIDTH, c.width));
    writeFileBytes(dir.file("huge.tif"), bytes);
    RecordingSink sink;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(importTIFF(dir.file("huge.tif"), kRect, sink, c.limit), ImportResult::kFailed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot read TIFF image: " + dir.file("huge.tif") + c.message), std::string::npos) << err;
    EXPECT_EQ(sink.openCalls, 0);
  }
}

TEST(TiffSource, RefusesWithoutOpeningTheSink) {
  // Tiled images, no pixels, and a photometric the RGBA reader cannot use.
  struct Case {
    const char* name;
    uint16_t tag;
    uint32_t value;
  };
  const Case cases[] = {
      {"tiled", 0, 0},
      {"width 0", TIFFTAG_IMAGEWIDTH, 0},
      {"height 0", TIFFTAG_IMAGELENGTH, 0},
      {"photometric 99", TIFFTAG_PHOTOMETRIC, 99},
      {"width past 2^31", TIFFTAG_IMAGEWIDTH, 0x80000000u},
      {"raster past the limit", TIFFTAG_IMAGEWIDTH, 0x7fffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    TiffOptions options;
    options.rowsPerStrip = 8;
    options.tiled = c.tag == 0;
    options.tileSize = 16;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), imagegen::landscape(40, 40), options));
    std::vector<uint8_t> bytes = readFileBytes(dir.file("in.tif"));
    if (c.tag != 0) {
      ASSERT_TRUE(imagegen::setTiffValue(bytes, c.tag, c.value));
    }
    writeFileBytes(dir.file("in.tif"), bytes);
    RecordingSink sink;
    EXPECT_EQ(importTIFF(dir.file("in.tif"), kRect, sink), ImportResult::kFailed);
    EXPECT_EQ(sink.openCalls, 0);
  }
}

TEST(TiffSource, AStripThatCannotBeReadStopsBeforeItsBand) {
  // 600 rows in strips of 8, Deflate-compressed; the data of strip k is
  // overwritten with bytes that are no zlib stream. Bands before strip k's
  // band are inserted with exact pixels; that band and later ones never are.
  const Picture picture = imagegen::landscape(40, 600, 8);
  struct Case {
    uint32_t strip;
    size_t bandsBefore;
  };
  const Case cases[] = {{0, 0}, {31, 0}, {32, 1}, {40, 1}, {74, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("strip " + std::to_string(c.strip));
    TestDir dir;
    TiffOptions options;
    options.rowsPerStrip = 8;
    options.deflate = true;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), picture, options));
    std::vector<uint8_t> bytes = readFileBytes(dir.file("in.tif"));
    const uint32_t offset = imagegen::getTiffArrayValue(bytes, TIFFTAG_STRIPOFFSETS, c.strip);
    const uint32_t count = imagegen::getTiffArrayValue(bytes, TIFFTAG_STRIPBYTECOUNTS, c.strip);
    ASSERT_GT(count, 2u);
    for (uint32_t i = 0; i < count; ++i) bytes[offset + i] = 0xff;
    writeFileBytes(dir.file("in.tif"), bytes);
    RecordingSink sink;
    EXPECT_EQ(importTIFF(dir.file("in.tif"), kRect, sink), ImportResult::kFailed);
    ASSERT_EQ(sink.bands.size(), c.bandsBefore);
    for (size_t k = 0; k < c.bandsBefore; ++k) {
      EXPECT_TRUE(sink.bands[k].pixels == expectedRows(picture, static_cast<int32_t>(256 * k), 256, 4));
    }
  }
}

TEST(Sniff, ShortFilesAndThePngSignatureGoToThePngReader) {
  TestDir dir;
  struct Case {
    std::vector<uint8_t> bytes;
    SourceKind kind;
  };
  const Case cases[] = {
      {{}, SourceKind::Png},
      {{137, 80, 78}, SourceKind::Png},
      {{137, 80, 78, 71}, SourceKind::Png},
      {{137, 80, 78, 71, 'x', 'y'}, SourceKind::Png},
      {{137, 80, 78, 70}, SourceKind::NotPng},
      {{'I', 'I', 42, 0, 8, 0, 0, 0}, SourceKind::NotPng},
      {{'h', 'e', 'l', 'l', 'o', '\n'}, SourceKind::NotPng},
  };
  for (const Case& c : cases) {
    writeFileBytes(dir.file("f"), c.bytes);
    SourceFile file;
    EXPECT_EQ(sniffPNG(dir.file("f"), &file), c.kind) << c.bytes.size() << " bytes";
    EXPECT_TRUE(file != nullptr);
  }
  SourceFile file;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sniffPNG(dir.file("missing"), &file), SourceKind::Unreadable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot open image: " + dir.file("missing") + ": No such file or directory\n");
}

}  // namespace
}  // namespace maptree

/*
 * Checks how a tile's 32-byte header and its pixels pass between a MapTile handle and the payload
 * of a tree node, and how a parent tile is rebuilt from four children. Most fixture tests store
 * bytes through one handle, or straight into the node, then compare payload(0) or the decoded
 * buffer with bytes built by hand. Failure cases capture stderr and look for both the place and
 * the reason in the report. The header codec and the combiner are tested on plain arrays, without
 * a store.
 */
#include "map/mapTile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "map/averagingCombiner.h"
#include "map/mapTestSupport.h"

namespace maptree {
namespace {

using testing::Bytes;
using testing::headerBytes;
using testing::patternPixels;
using testing::pixelAt;
using testing::tileBuffer;

constexpr WorldRect kUnit{0.0, 0.0, 1.0, 1.0};

class MapTileTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    storage = openStorage();
  }
  // Each call builds a new handle on the root node, so a test can write through one handle and
  // look at the same block through another. With the default depth of 24 a pixel takes 3 bytes.
  std::unique_ptr<MapTile> rootTile(TileCompression compression = TileCompression::Raw, int32_t depth = 24,
                                    double scaleX = 2.0, double scaleY = 2.0) {
    return std::make_unique<MapTile>(kUnit, storage->getRoot(), depth, scaleX, scaleY, compression, 0);
  }
  // Stores header + pixels through a RAW handle of the same node.
  void putRaw(MapTile& tile, const Bytes& header, const Bytes& pixels) {
    const Bytes buffer = tileBuffer(header, pixels);
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(tile.storePixels(buffer));
  }
  Bytes decoded(const MapTile& tile) {
    Bytes buffer;
    tile.decodePixels(buffer);
    return Bytes(buffer.begin() + 32, buffer.end());
  }
  // Replacing a file by renaming another over it changes its inode number, so comparing the number
  // shows a rewrite even when the new bytes equal the old ones.
  ino_t inode(int n) const {
    // Zeroed first, so that a failed stat yields 0 and not a stray value.
    struct stat status {};
    ::stat(dir->file(std::to_string(n)).c_str(), &status);
    return status.st_ino;
  }

  std::unique_ptr<NTreeFileStorageFiles> storage;
};

// The layout pinned here is scaleX at byte 0, scaleY at 8, w at 16, h at 20, compression at 24 and
// the four reserved bytes at 28. Stored tiles depend on it, so a changed offset makes existing
// payloads unreadable.
TEST(TileNodeHeaderTest, EncodesLittleEndianFieldsAndChecksSizes) {
  TileNodeHeader header;
  header.scaleX = 1.171875;
  header.scaleY = 2.0;
  header.w = 150;
  // A negative height shows that the field is signed: -2 is stored as fe ff ff ff and must come
  // back as -2.
  header.h = -2;
  header.compression = 2;
  header.reserved = {9, 8, 7, 6};
  // The 0xee filling would show up in the comparison if the encoder left a byte unwritten.
  Bytes bytes(32, 0xee);
  ASSERT_TRUE(encodeTileNodeHeader(header, bytes.data(), 32));
  // 1.171875 = 0x3FF2C00000000000, 2.0 = 0x4000000000000000.
  const Bytes expected = {0, 0, 0, 0, 0, 0xc0, 0xf2, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40,
                          150, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 2, 0, 0, 0, 9, 8, 7, 6};
  EXPECT_EQ(bytes, expected);

  TileNodeHeader back;
  ASSERT_TRUE(decodeTileNodeHeader(bytes.data(), 32, back));
  EXPECT_EQ(back.scaleX, 1.171875);
  EXPECT_EQ(back.h, -2);
  EXPECT_EQ(back.reserved, header.reserved);

  // With one byte too few the decoder must refuse and leave its output alone, which the 5 set
  // beforehand proves. The encoder refuses a 31-byte destination in the same way.
  TileNodeHeader untouched;
  untouched.w = 5;
  EXPECT_FALSE(decodeTileNodeHeader(bytes.data(), 31, untouched));
  EXPECT_EQ(untouched.w, 5);
  EXPECT_FALSE(encodeTileNodeHeader(header, bytes.data(), 31));
}

TEST_F(MapTileTest, NewNodeGetsTheInitialHeaderWhateverTheHandleWrites) {
  { MapTile tile(kUnit, storage->getRoot(), 24, 1.5, 0.75, TileCompression::Jpg, 0); }
  // The handle was made for JPG, yet the first header says compression 0 and size 0x0; only the
  // two scales come from the constructor.
  EXPECT_EQ(payload(0), headerBytes(1.5, 0.75, 0, 0, 0));

  // A payload of 32 bytes or more is a tile already: construction does not
  // write, whatever scales it is given.
  const ino_t before = inode(0);
  auto tile = rootTile(TileCompression::Png, 24, 0.5, 0.5);
  EXPECT_EQ(inode(0), before);
  // The stored 1.5 wins over the 0.5 passed to this second handle. Likewise the type name is RAW,
  // from the stored header, although the handle would write PNG.
  EXPECT_EQ(tile->getScale().x, 1.5);
  EXPECT_EQ(tile->encodedSize(), 0);
  EXPECT_EQ(tile->typeName(), "RAW");
  EXPECT_FALSE(tile->hasPixels());
}

TEST_F(MapTileTest, ChildRectanglesOfTheRoot) {
  auto root = rootTile();
  // Slots run down the right column first: 0 is upper right, 1 lower right, 2 upper left, 3 lower
  // left, with y growing downwards. The rebuild tests below and partitionPath use the same
  // numbering.
  const WorldRect expected[4] = {{0.5, 0, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {0, 0, 0.5, 0.5}, {0, 0.5, 0.5, 0.5}};
  for (int i = 0; i < 4; ++i) {
    const WorldRect r = root->getChildRect(i);
    EXPECT_EQ(r.x, expected[i].x) << i;
    EXPECT_EQ(r.y, expected[i].y) << i;
    EXPECT_EQ(r.w, expected[i].w) << i;
    EXPECT_EQ(r.h, expected[i].h) << i;
  }
  // One level further down: child 1 of child 1 is the lower right sixteenth.
  auto child = root->getOrCreateChildTile(1, 2.0, 2.0);
  ASSERT_TRUE(child);
  // Child 1 starts at 0.5 and is 0.5 wide, so its own child 1 starts at 0.5 + 0.25 = 0.75 and is
  // 0.25 wide.
  const WorldRect r = child->getChildRect(1);
  EXPECT_EQ(r.x, 0.75);
  EXPECT_EQ(r.y, 0.75);
  EXPECT_EQ(r.w, 0.25);
}

TEST_F(MapTileTest, PixelAddressClampsUnlessExact) {
  auto tile = rootTile();
  putRaw(*tile, headerBytes(2, 2, 4, 4, 0), patternPixels(4, 4, 3, 1));
  Bytes buffer;
  ASSERT_TRUE(tile->decodePixels(buffer));
  const uint8_t* base = buffer.data() + 32;
  // The expected index is y * 4 + x after clamping. For example (-3, 7) becomes (0, 3), which is
  // pixel 12, while the exact query for the same point finds nothing.
  struct Case {
    int32_t x, y;
    bool exact;
    int64_t pixel;  // -1 = none
  } cases[] = {{-3, 7, false, 3 * 4 + 0}, {-3, 7, true, -1}, {2, 1, true, 1 * 4 + 2},
               {4, 0, false, 3},          {4, 0, true, -1},  {3, 3, true, 15}};
  for (const Case& c : cases) {
    const uint8_t* p = tile->pixelAddress(buffer.data(), c.x, c.y, c.exact);
    if (c.pixel < 0) {
      EXPECT_EQ(p, nullptr) << c.x << "," << c.y;
    } else {
      // The index counts pixels, so it is multiplied by the 3 bytes of a 24-bit pixel; base
      // already lies behind the header.
      EXPECT_EQ(p, base + c.pixel * 3) << c.x << "," << c.y;
    }
  }
  // A tile without pixels has no pixel anywhere.
  putRaw(*tile, headerBytes(2, 2, 0, 4, 0), Bytes());
  // A width of 0 is enough for this, whatever the height: there is no column left to clamp to.
  EXPECT_EQ(tile->pixelAddress(buffer.data(), 0, 0, false), nullptr);
}

TEST_F(MapTileTest, TypeNamesFollowTheStoredCompression) {
  auto tile = rootTile();
  const struct {
    int32_t compression;
    const char* name;
  } cases[] = {{0, "RAW"}, {1, "PNG"}, {2, "JPG"}, {7, "ERR"}, {-1, "ERR"}, {3, "ERR"}};
  // The handle stays RAW throughout, so the name can only come from the header. Storing a header
  // without pixels keeps its compression field as given, even for codes such as 7 or -1 that name
  // no encoding.
  for (const auto& c : cases) {
    putRaw(*tile, headerBytes(2, 2, 0, 0, c.compression), Bytes());
    EXPECT_EQ(tile->typeName(), c.name) << c.compression;
  }
}

TEST_F(MapTileTest, StoredPixelsDecodeInEveryEncoding) {
  // A smooth image, so that the JPEG's error stays small.
  Bytes pixels(64 * 32 * 3);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      for (int b = 0; b < 3; ++b) {
        // The largest value is 63 + 31 * 2 + 2 * 30 = 185, so the cast never wraps and the image
        // has no sharp edge.
        pixels[(static_cast<size_t>(y) * 64 + x) * 3 + b] = static_cast<uint8_t>(x + y * 2 + b * 30);
      }
    }
  }
  // RAW and PNG lose nothing and must match exactly. JPEG is lossy, so each byte may be off by up
  // to 6.
  const struct {
    TileCompression compression;
    int tolerance;
  } cases[] = {{TileCompression::Raw, 0}, {TileCompression::Png, 0}, {TileCompression::Jpg, 6}};
  for (const auto& c : cases) {
    auto tile = rootTile(c.compression);
    const Bytes header = headerBytes(2, 2, 64, 32, static_cast<int32_t>(c.compression), 0x01020304);
    ASSERT_TRUE(tile->storePixels(tileBuffer(header, pixels)));
    Bytes buffer;
    EXPECT_TRUE(tile->decodePixels(buffer));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), header);  // the header as the caller set it
    ASSERT_EQ(buffer.size(), 32 + pixels.size());
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      worst = std::max(worst, std::abs(int{buffer[32 + i]} - int{pixels[i]}));
    }
    EXPECT_LE(worst, c.tolerance) << tile->typeName();
    // encodedSize counts the data behind the header only, hence the 32 added to reach the
    // payload's length.
    EXPECT_EQ(tile->encodedSize() + 32, static_cast<int32_t>(payload(0).size()));
    if (c.compression == TileCompression::Raw) {
      EXPECT_EQ(payload(0), tileBuffer(header, pixels));
    }
  }
}

TEST_F(MapTileTest, UndecodableTilesReadAsZeroPixelsAndAreReported) {
  auto tile = rootTile();
  // A 4x4 tile needs 4 * 4 * 3 = 48 bytes, so 47 is one short. The cases with a bad code or a bad
  // size get 48 bytes, so that the header field is what the report names.
  const struct {
    Bytes header;
    Bytes data;
    const char* what;
  } cases[] = {
      {headerBytes(2, 2, 4, 4, 2), Bytes(40, 0x55), "JPG data of 40 bytes"},
      {headerBytes(2, 2, 4, 4, 1), Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}, "PNG data of 7 bytes"},
      {headerBytes(2, 2, 4, 4, 0), Bytes(47, 9), "RAW data of 47 bytes"},
      {headerBytes(2, 2, 4, 4, 7), Bytes(48, 9), "unknown compression 7"},
      {headerBytes(2, 2, 300, 300, 0), Bytes(48, 9), "pixel size 300x300 outside the tile limit"},
      {headerBytes(2, 2, -4, 4, 0), Bytes(48, 9), "pixel size -4x4 outside the tile limit"},
  };
  for (const auto& c : cases) {
    // The bytes go straight into the node, past storePixels and its encoders, and the new handle
    // then reads the damaged header from there.
    storage->getRoot()->setData(tileBuffer(c.header, c.data).data(), static_cast<int32_t>(32 + c.data.size()));
    tile = rootTile();
    Bytes buffer;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tile->decodePixels(buffer));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot decode tile: block 0: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), c.header);
    // Byte 24 is the lowest byte of the compression field, so this picks the RAW case with 47
    // bytes.
    if (c.header[24] == 0 && c.data.size() == 47) {
      EXPECT_EQ(buffer[32], 9);  // a short RAW tile keeps what it has
    } else {
      // This also holds when the buffer ends with the header, because all_of is true for an empty
      // range.
      EXPECT_TRUE(std::all_of(buffer.begin() + 32, buffer.end(), [](uint8_t v) { return v == 0; }));
    }
    // A pixel query may not go past the buffers of such a tile.
    if (!tile->hasPixels()) {
      // Decoding reports the damage but does not repair or rewrite the stored payload.
      EXPECT_EQ(payload(0), tileBuffer(c.header, c.data));
      EXPECT_EQ(tile->pixelAddress(buffer.data(), 1, 1, false), nullptr);
    }
  }
}

TEST_F(MapTileTest, EncoderFailureKeepsThePreviousPayload) {
  // The handle's compression picks the encoder, not the header's: each buffer below says 1, yet
  // the reports differ with the handle.
  const struct {
    TileCompression compression;
    int32_t depth;
    const char* what;
  } cases[] = {{TileCompression::Png, 32, "PNG encoder failed"},
               {TileCompression::Jpg, 16, "JPG tiles hold 24-bit pixels"},
               {static_cast<TileCompression>(7), 24, "unknown compression 7"}};
  for (const auto& c : cases) {
    auto tile = rootTile(c.compression, c.depth);
    // Since no case manages to store anything, this is the initial header that construction wrote,
    // and it must still be there afterwards.
    const Bytes before = payload(0);
    const int32_t bpp = c.depth / 8;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tile->storePixels(tileBuffer(headerBytes(2, 2, 4, 4, 1), patternPixels(4, 4, bpp, 0))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot store tile: block 0: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    EXPECT_EQ(payload(0), before);
  }
}

TEST(AveragingCombinerTest, SumsPresentPixelsAndDividesByFour) {
  // The sums are 46, 806 and 1020, which give 11, 201 and 255 after integer division. The last one
  // shows that the sum needs more than a byte. The 77 would be seen in the output if the fourth
  // byte were averaged.
  const uint8_t p10[4] = {10, 200, 255, 77}, p11[4] = {11, 201, 255, 77}, p12[4] = {12, 202, 255, 77},
                p13[4] = {13, 203, 255, 77};
  const struct {
    int32_t bpp;
    const uint8_t *a, *b, *c, *d;
    uint8_t expected[4];  // 0xaa: not written
  } cases[] = {
      {3, p10, p11, p12, p13, {11, 201, 255, 0xaa}},          // 46 / 4, fraction dropped
      {3, p10, nullptr, nullptr, nullptr, {2, 50, 63, 0xaa}},  // always divided by 4
      {3, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0xaa}},
      {4, p10, p11, p12, p13, {11, 201, 255, 0xaa}},  // the fourth byte is never written
      {2, p10, p11, p12, p13, {11, 201, 0xaa, 0xaa}},  // nor past a smaller pixel
  };
  for (const auto& c : cases) {
    AveragingCombiner combiner(c.bpp);
    uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    combiner.combine(c.a, c.b, c.c, c.d, out);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(c.expected, c.expected + 4)) << c.bpp;
  }
}

TEST_F(MapTileTest, RebuildKeepsQuadrantsWithoutAChildWithPixels) {
  auto root = rootTile();
  const Bytes earlier = patternPixels(8, 8, 3, 5);
  putRaw(*root, headerBytes(2, 2, 8, 8, 0, 0x0a0b0c0d), earlier);
  // Child 2 full of 200s, child 0 linked but without pixels (a creation that
  // stopped after the initial header), child 3 linked and header-only,
  // child 1 with a stream that does not decode.
  auto c2 = root->getOrCreateChildTile(2, 2.0, 2.0);
  putRaw(*c2, headerBytes(2, 2, 8, 8, 0), Bytes(8 * 8 * 3, 200));
  auto c0 = root->getOrCreateChildTile(0, 2.0, 2.0);
  auto c1 = root->getOrCreateChildTile(1, 2.0, 2.0);
  {
    Bytes bad = tileBuffer(headerBytes(2, 2, 8, 8, 2), Bytes(30, 1));
    auto n1 = storage->getNode(root->getChildNumber(1));
    n1->setData(bad.data(), static_cast<int32_t>(bad.size()));
  }
  // Child 3 is linked through another copy of the root, so that it stays
  // header-only; then the root is read again.
  ASSERT_NE(storage->getRoot()->getOrCreateChild(3), nullptr);
  root = rootTile();
  // Fetched again, because the earlier handle was made before the broken stream went into the
  // node.
  c1 = root->childTile(1);
  auto c3 = root->childTile(3);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->getPixelSize().w, 0);
  AveragingCombiner combiner(3);
  ::testing::internal::CaptureStderr();
  // The result is false because child 1 cannot be decoded, but the rebuild goes on: the quadrant
  // of child 2 is merged and the tile is stored.
  EXPECT_FALSE(root->rebuild(combiner, {8, 8}, c0.get(), c1.get(), c2.get(), c3.get()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot decode tile: block " + std::to_string(root->getChildNumber(1))), std::string::npos);
  Bytes expected = earlier;
  // Only x and y below 4, the upper left quadrant, change; the other three keep the earlier
  // pattern.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      std::fill_n(expected.begin() + (y * 8 + x) * 3, 3, 200);
    }
  }
  // Scales and reserved bytes stay as they were.
  EXPECT_EQ(payload(0), tileBuffer(headerBytes(2, 2, 8, 8, 0, 0x0a0b0c0d), expected));
}

TEST_F(MapTileTest, RebuildOfATileWithoutPixelsMakesItFullSize) {
  auto root = rootTile();
  auto c2 = root->getOrCreateChildTile(2, 2.0, 2.0);
  putRaw(*c2, headerBytes(2, 2, 4, 4, 0), Bytes(4 * 4 * 3, 100));
  AveragingCombiner combiner(3);
  // The root is still header-only, so {4, 4} sets its new size. The 4x4 child fills the upper left
  // 2x2 pixels with 100, and the rest starts at zero.
  root->rebuild(combiner, {4, 4}, nullptr, nullptr, c2.get(), nullptr);
  Bytes expected(4 * 4 * 3, 0);
  for (int y = 0; y < 2; ++y) {
    std::fill_n(expected.begin() + y * 4 * 3, 2 * 3, 100);
  }
  EXPECT_EQ(payload(0), tileBuffer(headerBytes(2, 2, 4, 4, 0), expected));
  // No child at all: a full-size tile is stored again with its pixels.
  root->rebuild(combiner, {4, 4}, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(payload(0), tileBuffer(headerBytes(2, 2, 4, 4, 0), expected));
}

TEST_F(MapTileTest, RebuildFromFourChildrenKeepsOnlyWhatNoQuadrantCovers) {
  AveragingCombiner combiner(3);
  // With side 7 the half is 3, so the quadrants cover 6x6 pixels and the last row and column must
  // keep their earlier values. Side 8 leaves nothing over.
  for (const int side : {8, 7}) {
    SCOPED_TRACE(side);
    freshStore();
    storage = openStorage();
    auto root = rootTile();
    const Bytes earlier = patternPixels(side, side, 3, 21);
    putRaw(*root, headerBytes(1.5, 2, side, side, 0, 0x05060708), earlier);
    std::unique_ptr<MapTile> children[4];
    for (int k = 0; k < 4; ++k) {
      children[k] = root->getOrCreateChildTile(k, 2.0, 2.0);
      // Each child has one value, 40, 80, 120 or 160 for slots 0 to 3, so a swapped quadrant
      // shows, and it does not matter which child pixels are averaged.
      putRaw(*children[k], headerBytes(2, 2, 8, 8, 0), Bytes(8 * 8 * 3, static_cast<uint8_t>(40 * (k + 1))));
    }
    root->rebuild(combiner, {side, side}, children[0].get(), children[1].get(), children[2].get(),
                  children[3].get());
    const int half = side / 2;
    Bytes expected = earlier;
    for (int y = 0; y < 2 * half; ++y) {
      for (int x = 0; x < 2 * half; ++x) {
        // Inverts the slot numbering: the right half starts at 0, the left at 2, and the lower
        // half adds 1. With half 3, pixel (3, 0) falls in slot 0 and expects 40.
        const int k = (x >= half ? 0 : 2) + (y >= half ? 1 : 0);
        std::fill_n(expected.begin() + (y * side + x) * 3, 3, static_cast<uint8_t>(40 * (k + 1)));
      }
    }
    EXPECT_EQ(payload(0), tileBuffer(headerBytes(1.5, 2, side, side, 0, 0x05060708), expected));
  }
}

// Only an opaque band over every pixel lets the insertion skip decoding
// the tile.
TEST_F(MapTileTest, BandCoversTheTileOnlyOpaqueAndWhole) {
  const Bytes band = patternPixels(4, 4, 3, 23);
  EXPECT_TRUE(bandCoversTile({4, 4}, kUnit, ImageBand{kUnit, {4, 4}, band.data(), 24}, 3));
  // A 32-bit band can carry transparency, so what lies below may still show through and the tile's
  // old pixels are needed.
  EXPECT_FALSE(bandCoversTile({4, 4}, kUnit, ImageBand{kUnit, {4, 4}, band.data(), 32}, 3));
  // Three rows over a height of 0.75 leave the tile's bottom row uncovered.
  EXPECT_FALSE(bandCoversTile({4, 4}, kUnit, ImageBand{{0, 0, 1, 0.75}, {4, 3}, band.data(), 24}, 3));
}

}  // namespace
}  // namespace maptree

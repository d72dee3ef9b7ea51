// Pins the on-disk format: the bytes that the format's constants and coders
// give for a known node, and the names of a store's files. A change here is
// a change of every store users keep, so these expectations are written out
// by hand rather than derived from the code under test.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/childGeometry.h"
#include "format/limits.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "format/tileCompression.h"
#include "format/tileNodeHeader.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

// A node with links 1, 0, 258, -1 and a 16 x 8 JPG tile at full scale with
// reserved bytes 1 2 3 4, laid out byte by byte as stores hold it.
const Bytes kKnownNode = {
    0x01, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,  0x02, 0x01, 0x00, 0x00,  0xff, 0xff, 0xff, 0xff,  // links
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // scaleX 2.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f,  // scaleY 0.5
    0x10, 0x00, 0x00, 0x00,  0x08, 0x00, 0x00, 0x00,  // w 16, h 8
    0x02, 0x00, 0x00, 0x00,  0x01, 0x02, 0x03, 0x04,  // compression Jpg, reserved
};

TEST(FormatTest, KnownNodeEncodesToTodaysBytes) {
  ASSERT_EQ(kNodeHeaderBytes, 16);
  ASSERT_EQ(TileNodeHeader::kSize, 32);
  Bytes block(static_cast<size_t>(kNodeHeaderBytes + TileNodeHeader::kSize), 0xee);
  const int32_t links[kChildCount] = {1, 0, 258, -1};
  for (int i = 0; i < kChildCount; ++i) putNodeLink(block.data(), i, links[i]);
  TileNodeHeader header;
  header.scaleX = 2.0;
  header.scaleY = 0.5;
  header.w = 16;
  header.h = 8;
  header.compression = static_cast<int32_t>(TileCompression::Jpg);
  header.reserved = {1, 2, 3, 4};
  ASSERT_TRUE(encodeTileNodeHeader(header, block.data() + kNodeHeaderBytes, TileNodeHeader::kSize));
  EXPECT_EQ(block, kKnownNode);

  for (int i = 0; i < kChildCount; ++i) EXPECT_EQ(getNodeLink(kKnownNode.data(), i), links[i]) << i;
  TileNodeHeader decoded;
  ASSERT_TRUE(decodeTileNodeHeader(kKnownNode.data() + kNodeHeaderBytes, TileNodeHeader::kSize, decoded));
  EXPECT_EQ(decoded.scaleX, 2.0);
  EXPECT_EQ(decoded.scaleY, 0.5);
  EXPECT_EQ(decoded.w, 16);
  EXPECT_EQ(decoded.h, 8);
  EXPECT_EQ(decoded.compression, 2);
  EXPECT_EQ(decoded.reserved, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(FormatTest, ShortBuffersAreRefusedAndLeftAlone) {
  TileNodeHeader header;
  header.w = 7;
  Bytes bytes(31, 0xee);
  EXPECT_FALSE(encodeTileNodeHeader(header, bytes.data(), 31));
  EXPECT_EQ(bytes, Bytes(31, 0xee));
  EXPECT_FALSE(decodeTileNodeHeader(kKnownNode.data() + kNodeHeaderBytes, 31, header));
  EXPECT_EQ(header.w, 7);
}

TEST(FormatTest, ValuesAndLimitsStoresHold) {
  EXPECT_EQ(static_cast<int32_t>(TileCompression::Raw), 0);
  EXPECT_EQ(static_cast<int32_t>(TileCompression::Png), 1);
  EXPECT_EQ(static_cast<int32_t>(TileCompression::Jpg), 2);
  EXPECT_EQ(kRootBlock, 0);
  EXPECT_EQ(kIndexEntryFree, 0);
  EXPECT_EQ(kIndexEntryUsed, 1);
  EXPECT_EQ(kMaxTilePixels, 256 * 256);
  EXPECT_EQ(kMaxBlockBytes, 16 * 1024 * 1024);
}

// Slot i covers the right half when i < 2 and the lower half when i is odd;
// with an odd size the last column and row belong to no quadrant.
TEST(FormatTest, ChildSlotsCoverTheirQuadrants) {
  struct Case {
    int slot;
    PixelQuadrant expected;
  };
  const Case cases[] = {
      {kSlotRightUp, {3, 0, 3, 2}},
      {kSlotRightDown, {3, 2, 3, 2}},
      {kSlotLeftUp, {0, 0, 3, 2}},
      {kSlotLeftDown, {0, 2, 3, 2}},
  };
  for (const Case& c : cases) {
    const PixelQuadrant q = childQuadrant(7, 5, c.slot);
    EXPECT_EQ(q.x, c.expected.x) << c.slot;
    EXPECT_EQ(q.y, c.expected.y) << c.slot;
    EXPECT_EQ(q.w, c.expected.w) << c.slot;
    EXPECT_EQ(q.h, c.expected.h) << c.slot;
  }
  EXPECT_EQ((std::vector<int>{kSlotRightUp, kSlotRightDown, kSlotLeftUp, kSlotLeftDown}),
            (std::vector<int>{0, 1, 2, 3}));
}

TEST(FormatTest, ChildSizesFollowTheirScale) {
  EXPECT_EQ(childPixelExtent(256, 2.0), 256);  // full size
  EXPECT_EQ(childPixelExtent(256, 1.0), 128);
  EXPECT_EQ(childPixelExtent(32, 1.99), 31);   // truncated
  EXPECT_EQ(childPixelExtent(255, 0.5), 63);
  EXPECT_EQ(childPixelExtent(256, 0.0), 0);
}

TEST(FormatTest, StoreFileNames) {
  EXPECT_EQ(indexFilePath("data"), "data/index.dat");
  EXPECT_EQ(lockFilePath("data"), "data/lock");
  EXPECT_EQ(blockFilePath("data", 17), "data/17");
  EXPECT_EQ(blockFilePath("data/", 5), "data//5");
  EXPECT_EQ(std::string(kLostDirName), "lost");
  EXPECT_EQ(blockFileName(0), "0");
  EXPECT_EQ(blockFileName(12) + temporarySuffix("345") + "6", "12.tmp.345.6");
}

TEST(FormatTest, NamesOfAStoreDirectory) {
  struct Case {
    const char* name;
    int32_t block;      // blockNumberOfName
    bool temporary;     // isTemporaryName
    const char* owner;  // temporaryOwner
  };
  const Case cases[] = {
      {"0", 0, false, ""},
      {"17", 17, false, ""},
      {"2147483647", 2147483647, false, ""},
      {"2147483648", -1, false, ""},
      {"007", -1, false, ""},
      {"-1", -1, false, ""},
      {"", -1, false, ""},
      {"index.dat", -1, false, ""},
      {"12.tmp.345.6", -1, true, "345"},
      {"12.tmp", -1, true, ""},
      {"12.tmpx", -1, true, ""},
      {"12.tmp.345", -1, true, ""},
      {"12.tmp.x.6", -1, true, ""},
      {"012.tmp.345.6", -1, false, "345"},  // a temporary's owner, not one tilecheck lists
      {".tmp.1.2", -1, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blockNumberOfName(c.name), c.block) << c.name;
    EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
    EXPECT_EQ(temporaryOwner(c.name), c.owner) << c.name;
  }
}

}  // namespace
}  // namespace maptree

/*
 * Checks the archive's byte layout from two sides. The first three tests compare tile ids,
 * directory bytes and header bytes with values worked out by hand; the last writes a whole archive
 * and looks up each of its tiles again. That test decodes the file with its own small reader, so a
 * mistake in the encoder is not hidden by the same mistake in a shared decoder. It does share
 * pmtilesTileId with the writer, and the first test pins that function down.
 */
#include "tilepublish/formats/pmtilesFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "tilepublish/formats/pmtilesWriter.h"

namespace maptree {
namespace {

TEST(PmtilesFormat, TileIdsFollowTheZoomsAndTheHilbertCurve) {
  struct Case {
    int32_t z;
    int64_t x, y;
    uint64_t id;
  };
  // Zoom 1 runs (0, 0), (0, 1), (1, 1), (1, 0); zoom 2 starts at 5, and its
  // north-east corner ends the first quadrant's mirror at 5 + 15.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 1}, Case{1, 0, 1, 2}, Case{1, 1, 1, 3}, Case{1, 1, 0, 4},
                        Case{2, 0, 0, 5}, Case{2, 1, 0, 6}, Case{2, 1, 1, 7}, Case{2, 0, 1, 8}, Case{2, 3, 0, 20},
                        Case{3, 0, 0, 21}}) {
    EXPECT_EQ(pmtilesTileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
  }
  // Every id of a zoom once: the curve is a bijection onto the zoom's range.
  std::vector<bool> seen(256, false);
  for (int64_t x = 0; x < 16; ++x) {
    for (int64_t y = 0; y < 16; ++y) {
      // Zooms 0 to 3 hold 1 + 4 + 16 + 64 = 85 tiles, so zoom 4 has the ids 85 to 340. An id below
      // 85 would wrap to a huge unsigned value; the range check has to stop the test before seen
      // is indexed with it.
      const uint64_t id = pmtilesTileId(4, x, y) - 85;
      ASSERT_LT(id, 256u);
      EXPECT_FALSE(seen[id]);
      seen[id] = true;
    }
  }
}

TEST(PmtilesFormat, DirectoriesAreColumnsOfVarints) {
  // The third entry starts at 1000, not at 10 + 300 = 310 where the second ends, so its offset
  // must be written out.
  const std::vector<PmtilesEntry> entries = {{0, 0, 10, 1}, {1, 10, 300, 1}, {5, 1000, 3, 0}};
  // Count; id deltas 0, 1, 4; run lengths; lengths (300 = 0xAC 0x02); offsets
  // 0 + 1, then 0 for the entry that continues, then 1000 + 1 = 0xE9 0x07.
  const std::vector<uint8_t> expected = {3, 0, 1, 4, 1, 1, 0, 10, 0xAC, 0x02, 3, 1, 0, 0xE9, 0x07};
  EXPECT_EQ(pmtilesDirectory(entries), expected);
}

TEST(PmtilesFormat, HeaderFieldsLieAtTheirPublishedOffsets) {
  PmtilesHeader h;
  h.rootOffset = 127;
  // Eight different bytes reveal the byte order: the lowest, 0x08, comes first. Seven 64-bit
  // fields precede this one after the 8 bytes of magic and version, so it starts at 8 + 7 * 8 =
  // 64.
  h.dataLength = 0x0102030405060708;
  h.tileType = 3;
  h.minZoom = 2;
  h.maxZoom = 9;
  h.west = -90;
  h.north = 33.75;
  const std::vector<uint8_t> b = pmtilesHeader(h);
  ASSERT_EQ(b.size(), 127u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8),
            (std::vector<uint8_t>{'P', 'M', 'T', 'i', 'l', 'e', 's', 3}));
  EXPECT_EQ(b[8], 127);
  EXPECT_EQ(b[64], 0x08);
  EXPECT_EQ(b[71], 0x01);
  EXPECT_EQ(b[97], 1);  // no internal compression
  EXPECT_EQ(b[99], 3);
  EXPECT_EQ(b[100], 2);
  EXPECT_EQ(b[101], 9);
  // -90 degrees: -900000000 = 0xCA5B1700, little-endian; 33.75: 337500000 = 0x141DD760.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 102, b.begin() + 106), (std::vector<uint8_t>{0x00, 0x17, 0x5B, 0xCA}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 114, b.begin() + 118), (std::vector<uint8_t>{0x60, 0xD7, 0x1D, 0x14}));
}

// A reader of the archive's directories, written from the layout alone.
struct Reader {
  const std::vector<uint8_t>& b;
  uint64_t le(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
  }
  std::vector<PmtilesEntry> directory(size_t at, size_t length) const {
    size_t p = at;
    const auto varint = [&] {
      uint64_t v = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t c = b.at(p++);
        // Each byte's seven bits go above those already read: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        v |= uint64_t{c & 0x7Fu} << shift;
        if ((c & 0x80) == 0) return v;
      }
    };
    std::vector<PmtilesEntry> e(varint());
    uint64_t id = 0;
    for (auto& x : e) x.tileId = id += varint();
    for (auto& x : e) x.runLength = varint();
    for (auto& x : e) x.length = varint();
    for (size_t i = 0; i < e.size(); ++i) {
      const uint64_t v = varint();
      // A 0 points back to the entry before, so the first entry can't use it; pmtilesDirectory
      // gives that one offset + 1.
      e[i].offset = v == 0 ? e[i - 1].offset + e[i - 1].length : v - 1;
    }
    EXPECT_EQ(p, at + length);
    return e;
  }
};

// In a single root the 4096 entries would take 16387 bytes, far over the 1024 allowed here. Leaves
// of 64 entries leave a root of 64 entries in 322 bytes, 449 with the header.
TEST(PmtilesWriter, ARootTooLargeForTheFirstReadGoesIntoLeavesAndEveryTileIsFound) {
  TestDir dir;
  const std::string path = dir.file("a.pmtiles");
  constexpr int32_t z = 6;
  {
    // Every tile of zoom 6 (4096), row by row as the export hands them
    // over; each tile's bytes name it.
    PmtilesWriter writer(path, 1024);
    ASSERT_TRUE(writer.isOpen());
    for (int64_t y = 0; y < 64; ++y) {
      for (int64_t x = 0; x < 64; ++x) {
        const std::string name = std::to_string(x) + "/" + std::to_string(y);
        ASSERT_TRUE(writer.put(z, x, y, TileImage::kJpeg, std::vector<uint8_t>(name.begin(), name.end())));
      }
    }
    ExportSummary s;
    s.minLevel = s.maxLevel = z;
    ASSERT_TRUE(writer.finish(s));
  }
  // The writer's destructor removes the scratch file, so the check has to come after the block
  // that holds the writer.
  EXPECT_FALSE(fileExists(path + ".tiles"));
  const std::vector<uint8_t> bytes = readFileBytes(path);
  const Reader r{bytes};
  ASSERT_LE(127 + r.le(16, 8), 1024u);
  const std::vector<PmtilesEntry> root = r.directory(r.le(8, 8), r.le(16, 8));
  const uint64_t leaves = r.le(40, 8), data = r.le(56, 8);
  ASSERT_GT(root.size(), 1u);
  std::vector<PmtilesEntry> all;
  for (const PmtilesEntry& leaf : root) {
    ASSERT_EQ(leaf.runLength, 0u);
    const std::vector<PmtilesEntry> part = r.directory(leaves + leaf.offset, leaf.length);
    // A client chooses the leaf by the root's ids, so each must be the first id of its leaf.
    EXPECT_EQ(part.front().tileId, leaf.tileId);
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_EQ(all.size(), 4096u);
  uint64_t offset = 0;
  for (int64_t y = 0; y < 64; ++y) {
    for (int64_t x = 0; x < 64; ++x) {
      const uint64_t id = pmtilesTileId(z, x, y);
      const auto e = std::lower_bound(all.begin(), all.end(), id,
                                      [](const PmtilesEntry& a, uint64_t v) { return a.tileId < v; });
      ASSERT_TRUE(e != all.end() && e->tileId == id);
      const std::string name = std::to_string(x) + "/" + std::to_string(y);
      EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(data + e->offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(data + e->offset + e->length)),
                name);
    }
  }
  // Clustered: the data in tile-id order, without gaps.
  for (const PmtilesEntry& e : all) {
    EXPECT_EQ(e.offset, offset);
    offset += e.length;
  }
  EXPECT_EQ(offset, r.le(64, 8));
}

}  // namespace
}  // namespace maptree

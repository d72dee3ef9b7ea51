// tilepublish --format: its command lines, what it refuses, and what a
// damaged store or an unwritable destination leaves. What the exports hold
// is checked by GDAL (tests/formats/gdalReaders.py).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byteOrder.h"
#include "base/testDir.h"
#include "tests/programRunner.h"
#include "tests/storeWriter.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kProgram = std::string(MAPTREE_BINARY_DIR) + "/tilepublish/tilepublish";

// The command-line test compares the printed text with this string as a whole, so a change of a
// single blank in the program's usage has to be made here too.
const std::string kFormatUsage =
    "USAGE: tilepublish [--threads N] --format gpkg OUT.gpkg TEXTURE_STORE\n"
    "       tilepublish [--threads N] --format xyz [--base-url URL] OUT_DIR TEXTURE_STORE\n"
    "       tilepublish [--threads N] --format mbtiles OUT.mbtiles TEXTURE_STORE\n"
    "       tilepublish [--threads N] --format pmtiles OUT.pmtiles TEXTURE_STORE\n"
    "       tilepublish [--threads N] --format terrain OUT_DIR HEIGHT_STORE\n";

// The 32-byte tile header (scales 2.0, w, h, compression) and the data.
Bytes tilePayload(int32_t w, int32_t h, int32_t compression, const Bytes& data) {
  // Bytes 28 to 31 are written by none of the puts below and stay zero from this fill. The grey
  // tile of the damaged store comes to 32 + 256 * 256 * 3 = 196640 bytes.
  Bytes payload(32 + data.size(), 0);
  putDoubleLE(payload.data(), 2.0);
  putDoubleLE(payload.data() + 8, 2.0);
  putInt32LE(payload.data() + 16, w);
  putInt32LE(payload.data() + 20, h);
  putInt32LE(payload.data() + 24, compression);
  std::copy(data.begin(), data.end(), payload.begin() + 32);
  return payload;
}

using Node = StoreNode;

// Rows of the tiles table: (zoom, column, row, first byte of the data).
std::vector<std::array<int64_t, 4>> tileRows(const std::string& path) {
  std::vector<std::array<int64_t, 4>> rows;
  sqlite3* db = nullptr;
  // A read-only open does not create a missing file, so an export that was never written gives an
  // empty list here instead of a new database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles ORDER BY 1, 2, 3", -1,
                       &st, nullptr);
    // st stays null when the statement cannot be prepared, for instance without a tiles table; the
    // loop is then skipped and finalizing null does nothing.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      // SQLite hands back a null pointer for an empty blob, so -1 marks a row without data and
      // cannot be mistaken for a first byte of 0 to 255.
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
      rows.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                      data == nullptr ? -1 : data[0]});
    }
    sqlite3_finalize(st);
  }
  // SQLite may hand out a handle even when the open fails, so closing stands outside the if.
  sqlite3_close(db);
  return rows;
}

class TilepublishFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(run.c_str(), 0700), 0); }
  ProgramRun publish(const std::vector<std::string>& args) { return runProgram(kProgram, run, args); }
  // A root without pixels whose left column holds a grey 256 x 256 RAW
  // tile above a missing block (9), and whose right column's top tile is a
  // JPG that does not decode.
  void writeDamagedStore() {
    // The child slots run rightUp, rightDown, leftUp, leftDown, so {1, 0, 2, 9} puts the broken
    // JPG at the upper right, the grey tile at the upper left and the missing block below it.
    writeStore(run + "/tex", {
                                 {0, {1, 0, 2, 9}, tilePayload(0, 0, 0, {})},
                                 {1, {0, 0, 0, 0}, tilePayload(16, 16, 2, {0xff, 0xd8, 0xff, 0, 1, 2})},
                                 {2, {0, 0, 0, 0}, tilePayload(256, 256, 0, Bytes(256 * 256 * 3, 128))},
                             },
               true);
  }

  // dir must be declared before run, whose initializer calls it.
  TestDir dir;
  const std::string run = dir.file("run");
};

TEST_F(TilepublishFormatsTest, WrongCommandLinesPrintTheUsageAndTouchNothing) {
  writeDamagedStore();
  // The fifth case gives --base-url the word out as its value, which leaves tex as the only
  // operand. The last one fails because only xyz takes a base URL.
  const std::vector<std::vector<std::string>> cases = {
      {"--format"},
      {"--format", "tiff", "out", "tex"},
      {"--format", "gpkg", "out.gpkg"},
      {"--format", "gpkg", "out.gpkg", "tex", "extra"},
      {"--format", "xyz", "--base-url", "out", "tex"},
      {"--format", "gpkg", "--base-url", "http://x/", "out", "tex"},
  };
  for (const auto& args : cases) {
    const ProgramRun r = publish(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, kFormatUsage);
    EXPECT_EQ(listDir(run), std::vector<std::string>{"tex"});
  }
}

TEST_F(TilepublishFormatsTest, NoStoreOrATakenDestinationIsRefusedAndNothingChanges) {
  writeDamagedStore();
  ::mkdir((run + "/foreign").c_str(), 0700);
  writeFileBytes(run + "/foreign/notes.txt", {'x'});
  writeFileBytes(run + "/taken.gpkg", {'u', 's', 'e', 'r'});
  ::mkdir((run + "/full").c_str(), 0700);
  writeFileBytes(run + "/full/keep", {'k'});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--format", "gpkg", "a.gpkg", "nothere"},
       "Cannot export store: nothere: no tile store there (no index.dat or no root block)\n"},
      {{"--format", "mbtiles", "a.mbtiles", "foreign"}, "Refusing store directory: foreign"},
      {{"--format", "gpkg", "taken.gpkg", "tex"}, "Refusing destination: taken.gpkg: it exists"},
      {{"--format", "xyz", "full", "tex"}, "Refusing destination: full: it exists"},
  };
  // Taken once for all the cases, so something left by one of them also shows in those after it.
  const DirSnapshot before = snapshot(run);
  for (const Case& c : cases) {
    const ProgramRun r = publish(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(run), before) << c.err;
  }
}

TEST_F(TilepublishFormatsTest, ADamagedStoreIsReportedAndWhatCanBeReadIsExported) {
  writeDamagedStore();
  // kind has to be a std::string: with plain character pointers the + below would not compile and
  // the == would compare addresses.
  for (const std::string kind : {"gpkg", "mbtiles"}) {
    const std::string out = "out." + kind;
    const ProgramRun r = publish({"--format", kind, out, "tex"});
    EXPECT_EQ(r.status, 1) << kind;
    EXPECT_NE(r.err.find("damaged store: tile cannot be loaded: tex block 9"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot export tile: tex"), std::string::npos) << r.err;
    // The grey tile alone, with alpha where the missing block would be: a
    // PNG (first byte 0x89). In mercator zoom 0 the root has no pixels, so
    // only zoom 1's north-west tile is there.
    const std::vector<std::array<int64_t, 4>> expected =
        kind == "gpkg" ? std::vector<std::array<int64_t, 4>>{{0, 0, 0, 0x89}}
                       : std::vector<std::array<int64_t, 4>>{{1, 0, 1, 0xff}};
    // GeoPackage counts tile rows from the top, MBTiles from the bottom. The north-west tile of
    // zoom 1, with its two rows, is therefore row 1 in the MBTiles file. Its data starts with
    // 0xff, as a JPEG does.
    EXPECT_EQ(tileRows(run + "/" + out), expected) << kind;
  }
  EXPECT_EQ(listDir(run), (std::vector<std::string>{"out.gpkg", "out.mbtiles", "tex"}));
}

TEST_F(TilepublishFormatsTest, ADestinationThatCannotBeMadeIsReportedAndNothingIsLeft) {
  writeDamagedStore();
  const DirSnapshot before = snapshot(run);
  // Terrain is given the texture store as well; the error must still name the destination.
  for (const std::string kind : {"gpkg", "xyz", "mbtiles", "pmtiles", "terrain"}) {
    const ProgramRun r = publish({"--format", kind, "nodir/out", "tex"});
    EXPECT_EQ(r.status, 1) << kind;
    EXPECT_NE(r.err.find("nodir/out"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(run), before) << kind;
  }
}

}  // namespace
}  // namespace maptree

// Whole-program tests of tilecheck on stores damaged the ways stores get
// damaged: bytes flipped, blocks truncated, deleted or replaced by links,
// the index lost or cut short, a run killed at a store write, a disk that
// fills up, two runs writing one store without a lock. Each damaged store
// must fail the check without being changed, be repaired, then check clean,
// take another image with tilefeed and publish with tilepublish, all with
// status 0.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/mapServer.h"
#include "tests/programRunner.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

const char* const kTilecheck = MAPTREE_BINARY_DIR "/tilecheck/tilecheck";
const char* const kTilefeed = MAPTREE_BINARY_DIR "/tilefeed/tilefeed";
const char* const kTilepublish = MAPTREE_BINARY_DIR "/tilepublish/tilepublish";

std::string data(const TestDir& dir) { return dir.file("data"); }

void writePng(const std::string& path, int32_t w, int32_t h, uint32_t seed) {
  ASSERT_TRUE(imagegen::writePNG(path, imagegen::landscape(w, h, seed), imagegen::PngOptions()));
}

// A store made by tilefeed: a 600 x 500 image over four levels, 22 blocks.
void feedStore(const TestDir& dir) {
  writePng(dir.file("a.png"), 600, 500, 3);
  const ProgramRun feed = runProgram(kTilefeed, dir.path(), {"a.png", "0.1", "0.1", "0.3", "0.3"});
  ASSERT_EQ(feed.status, 0) << feed.err;
}

// Inserts a landscape into the texture store at dir as tilefeed does (24-bit
// JPG tiles of 256 x 256, bands of bandRows rows), through env.
void insertImage(Env& env, const std::string& dir, int32_t w, int32_t h, const WorldRect& rect, uint32_t seed,
                 int32_t bandRows = 256) {
  const imagegen::Picture picture = imagegen::landscape(w, h, seed);
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 256, 256, env, dir, TileCompression::Jpg);
  std::vector<uint8_t> band;
  for (int32_t row = 0; row < h; row += bandRows) {
    const int32_t rows = std::min(bandRows, h - row);
    band.resize(static_cast<size_t>(w) * rows * 4);
    for (int32_t y = 0; y < rows; ++y) picture.paint(row + y, band.data() + static_cast<size_t>(y) * w * 4);
    map.insert(WorldRect{rect.x, rect.y + rect.h * row / h, rect.w, rect.h * rows / h}, PixelSize{w, rows},
               band.data(), 32);
  }
}

DirSnapshot storeFiles(const std::string& dir) {
  DirSnapshot files = snapshot(dir);
  files.erase("lock");  // the check's own lock file
  return files;
}

// The road every damaged store takes: the check fails (when expectDamage)
// and changes nothing, the repair succeeds, the check passes, tilefeed
// takes another image, the check passes again and tilepublish publishes.
void expectRepaired(const TestDir& dir, bool expectDamage) {
  const DirSnapshot before = storeFiles(data(dir));
  const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
  if (expectDamage) {
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("store data is damaged\n"), std::string::npos) << check.out;
  }
  EXPECT_EQ(storeFiles(data(dir)), before) << "the check changed the store";
  const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(repair.status, 0) << check.out << repair.out << repair.err;
  const ProgramRun again = runProgram(kTilecheck, dir.path(), {"data"});
  ASSERT_EQ(again.status, 0) << repair.out << again.out << again.err;
  EXPECT_EQ(again.err, "");

  writePng(dir.file("c.png"), 300, 300, 5);
  const ProgramRun feed = runProgram(kTilefeed, dir.path(), {"c.png", "0.2", "0.25", "0.2", "0.2"});
  EXPECT_EQ(feed.status, 0) << feed.err;
  const ProgramRun fed = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_EQ(fed.status, 0) << fed.out;

  for (const char* sub : {"pub", "pub/texture", "pub/heightfield", "hf"}) ::mkdir(dir.file(sub).c_str(), 0755);
  writeFileBytes(dir.file("icon.png"), {'i', 'c', 'o', 'n'});
  const ProgramRun publish =
      runProgram(kTilepublish, dir.path(), {"http://maps.example/", "pub/", "data", "hf", "icon.png"});
  EXPECT_EQ(publish.status, 0) << publish.err;
}

TEST(Tilecheck, CommandLine) {
  TestDir dir;
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {}).status, 2);
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {"a", "b"}).status, 2);
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {"--height", "--texture", "a"}).status, 2);
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {"--bogus", "a"}).status, 2);
  const ProgramRun help = runProgram(kTilecheck, dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("USAGE: tilecheck [--repair] [--height | --texture] DIR\n", 0), 0u);
  const ProgramRun version = runProgram(kTilecheck, dir.path(), {"--version"});
  EXPECT_EQ(version.out, std::string("tilecheck ") + MAPTREE_VERSION + "\n");
  // A directory that is not there cannot be locked, let alone checked.
  const ProgramRun missing = runProgram(kTilecheck, dir.path(), {"nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot lock store: nowhere/lock"), std::string::npos) << missing.err;
}

TEST(Tilecheck, SoundStoreSummaryAndRepairChangesNothing) {
  TestDir dir;
  feedStore(dir);
  const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.err, "");
  EXPECT_NE(check.out.find("store data: texture map (24-bit pixels, tiles of 256x256), from its root tile\n"
                           "level 0: 1 tiles, "),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("level 3: 16 tiles, "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("tiles 22, bytes "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(", orphans 0, damaged tiles 0, dropped links 0, temporary files 0\n"
                           "store data is sound\n"),
            std::string::npos)
      << check.out;
  const DirSnapshot before = storeFiles(data(dir));
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {"--repair", "data"}).status, 0);
  EXPECT_EQ(storeFiles(data(dir)), before);
  // A new, empty store is sound too.
  TestDir empty;
  ::mkdir(data(empty).c_str(), 0755);
  EXPECT_EQ(runProgram(kTilecheck, empty.path(), {"data"}).status, 0);
}

void flip(const std::string& path, size_t at, size_t count) {
  std::vector<uint8_t> bytes = readFileBytes(path);
  for (size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] ^= 0x5a;
  writeFileBytes(path, bytes);
}

void cut(const std::string& path, double fraction) {
  std::vector<uint8_t> bytes = readFileBytes(path);
  bytes.resize(static_cast<size_t>(bytes.size() * fraction));
  writeFileBytes(path, bytes);
}

struct DamageCase {
  const char* name;
  std::function<void(const std::string& store)> damage;
  const char* finding;  // a line the check must print
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedStore : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStore, IsFoundRepairedFedAndPublished) {
  TestDir dir;
  feedStore(dir);
  GetParam().damage(data(dir));
  const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_NE(check.out.find(GetParam().finding), std::string::npos) << check.out;
  expectRepaired(dir, true);
}

// Block 1 is the only tile of level 1, blocks 2..5 are level 2 (with
// children), the rest level 3 leaves (as the 600 x 500 image lays them out).
const DamageCase kDamage[] = {
    {"flipped_jpeg_bytes", [](const std::string& s) { flip(s + "/9", 3000, 24); }, "data/9 (linked by block "},
    {"flipped_header", [](const std::string& s) { flip(s + "/3", 16 + 16, 4); }, "damaged tile: pixel size"},
    {"flipped_inner_tile", [](const std::string& s) { flip(s + "/1", 2000, 24); }, "data/1 (linked by block 0"},
    {"truncated_tile", [](const std::string& s) { cut(s + "/7", 0.5); }, "damaged tile: JPG data does not decode"},
    {"block_of_3_bytes", [](const std::string& s) { cut(s + "/1", 3.0 / readFileBytes(s + "/1").size()); },
     "data/1 (linked by block 0 slot 2): the block has 3 bytes, too few for a node"},
    {"empty_block", [](const std::string& s) { cut(s + "/4", 0.0); }, "the block has 0 bytes, too few for a node"},
    {"deleted_leaf", [](const std::string& s) { ::unlink((s + "/12").c_str()); }, "data/12 (linked by block "},
    {"deleted_root", [](const std::string& s) { ::unlink((s + "/0").c_str()); }, "data/0: root: the block is missing"},
    {"deleted_index", [](const std::string& s) { ::unlink((s + "/index.dat").c_str()); },
     "data/index.dat: the index is missing"},
    {"truncated_index", [](const std::string& s) { cut(s + "/index.dat", 0.25); }, "past the end of the index"},
    {"symlinked_block",
     [](const std::string& s) {
       ::unlink((s + "/10").c_str());
       ASSERT_EQ(::symlink("../a.png", (s + "/10").c_str()), 0);
     },
     "data/10 (linked by block "},
    {"kill_leftovers",
     [](const std::string& s) {
       // A block written to its temporary file, and one renamed into place
       // and marked used, but never linked.
       writeFileBytes(s + "/8.tmp", readFileBytes(s + "/8"));
       writeFileBytes(s + "/22", readFileBytes(s + "/8"));
       std::vector<uint8_t> index = readFileBytes(s + "/index.dat");
       index.push_back(1);
       writeFileBytes(s + "/index.dat", index);
     },
     "data/22: orphan: marked used but reached by no link"},
    {"two_parents",
     [](const std::string& s) {
       // A leaf links block 2 as well, which its own parent links already.
       int32_t leaf = 21;
       while (leaf > 0 && readFileBytes(s + "/" + std::to_string(leaf))[0] != 0) --leaf;
       std::vector<uint8_t> block = readFileBytes(s + "/" + std::to_string(leaf));
       block[0] = 2;
       writeFileBytes(s + "/" + std::to_string(leaf), block);
     },
     "the block is reached already"},
};

INSTANTIATE_TEST_SUITE_P(Tilecheck, DamagedStore, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The number of store writes (renames into place and index bytes) an
// insertion makes, and a way to end the process right before one of them.
bool isStoreWrite(const EnvOperation& op) {
  return op.kind == EnvOperation::kRename ||
         (op.kind == EnvOperation::kWrite && op.path.size() >= 9 && op.path.compare(op.path.size() - 9, 9, "index.dat") == 0);
}

TEST(Tilecheck, StoresAfterKills) {
  TestDir reference;
  feedStore(reference);
  long writes = 0;
  {
    FaultInjectionEnv counting(posixEnv());
    counting.setFault([&](const EnvOperation& op) {
      writes += isStoreWrite(op) ? 1 : 0;
      return 0;
    });
    insertImage(counting, data(reference), 400, 400, {0.3, 0.2, 0.3, 0.3}, 7, 128);
  }
  ASSERT_GT(writes, 20);
  // Stops spread over the whole insertion, odd steps so that both kinds of
  // write are hit.
  for (long k = 1; k <= writes; k += writes / 7 + 1) {
    SCOPED_TRACE("killed before store write " + std::to_string(k) + " of " + std::to_string(writes));
    TestDir dir;
    feedStore(dir);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      long seen = 0;
      FaultInjectionEnv stopping(posixEnv());
      stopping.setFault([&](const EnvOperation& op) {
        if (isStoreWrite(op) && ++seen == k) ::_exit(77);
        return 0;
      });
      insertImage(stopping, data(dir), 400, 400, {0.3, 0.2, 0.3, 0.3}, 7, 128);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77);
    expectRepaired(dir, false);
    if (HasFailure()) return;
  }
}

TEST(Tilecheck, StoreAfterAFullDisk) {
  for (const long room : {3L, 40L, 150L}) {
    SCOPED_TRACE("disk full after " + std::to_string(room) + " writes");
    TestDir dir;
    feedStore(dir);
    long written = 0;
    FaultInjectionEnv full(posixEnv());
    full.setFault([&](const EnvOperation& op) {
      return op.kind == EnvOperation::kWrite && ++written > room ? ENOSPC : 0;
    });
    insertImage(full, data(dir), 400, 400, {0.3, 0.2, 0.3, 0.3}, 7, 128);
    expectRepaired(dir, false);
  }
}

TEST(Tilecheck, StoreWrittenByTwoRunsAtOnce) {
  // Two maps over one directory, as two imports without a lock: each keeps
  // its own copy of the index and hands out the same block numbers. Their
  // bands are interleaved, over new, overlapping parts of the world, so
  // both create tiles.
  // The second map may find the index shorter than the blocks the first one
  // linked and stop on a broken check, as the programs did: the maps run in
  // a child process, and that end is part of the damage.
  TestDir dir;
  feedStore(dir);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const imagegen::Picture a = imagegen::landscape(400, 400, 8);
    const imagegen::Picture b = imagegen::landscape(400, 400, 9);
    AveragingCombiner combiner(3);
    MapServer first(&combiner, 24, 256, 256, data(dir), TileCompression::Jpg);
    MapServer second(&combiner, 24, 256, 256, data(dir), TileCompression::Jpg);
    std::vector<uint8_t> band(400 * 100 * 4);
    for (int32_t row = 0; row < 400; row += 100) {
      for (int which = 0; which < 2; ++which) {
        const imagegen::Picture& picture = which == 0 ? a : b;
        for (int32_t y = 0; y < 100; ++y) picture.paint(row + y, band.data() + static_cast<size_t>(y) * 400 * 4);
        const WorldRect rect{which == 0 ? 0.55 : 0.05, (which == 0 ? 0.05 : 0.55) + 0.4 * row / 400, 0.4, 0.1};
        (which == 0 ? first : second).insert(rect, PixelSize{400, 100}, band.data(), 32);
      }
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Whether the result is damaged depends on where the second map stopped:
  // an image lost whole leaves a consistent tree. Either way the road holds.
  expectRepaired(dir, false);
}

}  // namespace
}  // namespace maptree

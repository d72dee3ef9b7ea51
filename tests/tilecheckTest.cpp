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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "codecs/jpgutils.h"
#include "format/tileNodeHeader.h"
#include "map/averagingCombiner.h"
#include "map/mapKind.h"
#include "map/insertion.h"
#include "map/mapServer.h"
#include "tests/programRunner.h"
#include "tilecheck/storeCheck.h"
#include "tilecheck/storeLock.h"
#include "tilecheck/storeRepair.h"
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
  ImageInsertion insertion(map, nullptr);
  std::vector<uint8_t> band;
  for (int32_t row = 0; row < h; row += bandRows) {
    const int32_t rows = std::min(bandRows, h - row);
    band.resize(static_cast<size_t>(w) * rows * 4);
    for (int32_t y = 0; y < rows; ++y) picture.paint(row + y, band.data() + static_cast<size_t>(y) * w * 4);
    insertion.insert(ImageBand{WorldRect{rect.x, rect.y + rect.h * row / h, rect.w, rect.h * rows / h},
                               PixelSize{w, rows}, band.data(), 32});
  }
  insertion.finish();
  map.flush();
}

DirSnapshot storeFiles(const std::string& dir) {
  DirSnapshot files = snapshot(dir);
  files.erase("lock");  // the check's own lock file
  return files;
}

// The bytes of every regular file below dir (links and other entries left
// out), the lock file apart, as a sorted list.
void collectContents(const std::string& dir, std::vector<std::vector<uint8_t>>& contents) {
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || name == "lock") continue;
    if (S_ISDIR(status.st_mode)) collectContents(path, contents);
    if (S_ISREG(status.st_mode)) contents.push_back(readFileBytes(path));
  }
}

std::vector<std::vector<uint8_t>> fileContents(const std::string& dir) {
  std::vector<std::vector<uint8_t>> contents;
  collectContents(dir, contents);
  std::sort(contents.begin(), contents.end());
  return contents;
}

// A repair destroys nothing: the bytes of every file before it are, after
// it, still in the store or in its lost/.
void expectNothingDestroyed(const std::vector<std::vector<uint8_t>>& before, const std::string& dir) {
  const std::vector<std::vector<uint8_t>> after = fileContents(dir);
  size_t missing = 0;
  for (const std::vector<uint8_t>& bytes : before) {
    missing += std::binary_search(after.begin(), after.end(), bytes) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0u) << "files whose bytes the repair destroyed";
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
  const ProgramRun dryRun = runProgram(kTilecheck, dir.path(), {"--dry-run", "data"});
  EXPECT_EQ(dryRun.status, check.status) << dryRun.out << dryRun.err;
  EXPECT_EQ(dryRun.out.find("repair: "), std::string::npos) << dryRun.out;
  EXPECT_EQ(storeFiles(data(dir)), before) << "the dry run changed the store";
  const std::vector<std::vector<uint8_t>> contents = fileContents(data(dir));
  const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(repair.status, 0) << check.out << repair.out << repair.err;
  expectNothingDestroyed(contents, data(dir));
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
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {"--repair", "--dry-run", "a"}).status, 2);
  EXPECT_EQ(help.out.rfind("USAGE: tilecheck [--repair | --dry-run] [--height | --texture] DIR\n", 0), 0u);
  const ProgramRun version = runProgram(kTilecheck, dir.path(), {"--version"});
  EXPECT_EQ(version.out, std::string("tilecheck ") + MAPTREE_VERSION + "\n");
}

TEST(Tilecheck, DirectoryThatIsNoStoreIsRefusedAndLeftAsItWas) {
  TestDir dir;
  ::mkdir(dir.file("empty").c_str(), 0755);
  ::mkdir(dir.file("other").c_str(), 0755);
  writeFileBytes(dir.file("other/notes.txt"), {'h', 'i'});
  writeFileBytes(dir.file("other/3.tmp"), {'x'});
  writeFileBytes(dir.file("plain"), {'x'});
  const struct {
    const char* dir;
    const char* why;
  } cases[] = {
      {"nowhere", "cannot check store: nowhere: no such directory\n"},
      {"plain", "cannot check store: plain: not a directory\n"},
      {"empty", "cannot check store: empty: no index.dat and no blocks: not a tile store\n"},
      {"other", "cannot check store: other: no index.dat and no blocks: not a tile store\n"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"", "--repair", "--dry-run"}) {
      SCOPED_TRACE(std::string(c.dir) + " " + mode);
      const DirSnapshot before = snapshot(dir.path());
      std::vector<std::string> args;
      if (*mode != '\0') args.push_back(mode);
      args.push_back(c.dir);
      const ProgramRun run = runProgram(kTilecheck, dir.path(), args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.why);
      EXPECT_EQ(snapshot(dir.path()), before) << "the run created or changed something";
    }
  }
}

TEST(Tilecheck, SoundStoreSummaryAndRepairChangesNothing) {
  TestDir dir;
  feedStore(dir);
  const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.err, "");
  EXPECT_NE(check.out.find("store data: texture map (24-bit pixels, tiles of 256x256), from its tiles\n"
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
  // A new store (index and an empty root) is sound too, though no tile
  // tells its kind.
  TestDir started;
  ::mkdir(data(started).c_str(), 0755);
  {
    AveragingCombiner combiner(3);
    MapServer map(&combiner, 24, 256, 256, posixEnv(), data(started), TileCompression::Jpg);
    ASSERT_TRUE(map.isOpen());
  }
  const ProgramRun fresh = runProgram(kTilecheck, started.path(), {"data"});
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("store data: texture map (24-bit pixels, tiles of 256x256), as no tile tells its kind\n"),
            std::string::npos)
      << fresh.out;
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
        insertImage(which == 0 ? first : second, ImageBand{rect, PixelSize{400, 100}, band.data(), 32});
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


std::string blockPath(const std::string& store, int32_t number) { return store + "/" + std::to_string(number); }

// The blocks of the store at dir without children, in number order.
std::vector<int32_t> leafBlocks(const std::string& store) {
  std::vector<int32_t> leaves;
  for (int32_t n = 1; ::access(blockPath(store, n).c_str(), F_OK) == 0; ++n) {
    const std::vector<uint8_t> block = readFileBytes(blockPath(store, n));
    if (std::all_of(block.begin(), block.begin() + 16, [](uint8_t b) { return b == 0; })) leaves.push_back(n);
  }
  return leaves;
}

// The position of the first JPEG marker FF code in a block's stream (which
// starts after 16 link and 32 header bytes).
size_t markerAt(const std::vector<uint8_t>& block, uint8_t code) {
  for (size_t i = 48; i + 1 < block.size(); ++i) {
    if (block[i] == 0xFF && block[i + 1] == code) return i;
  }
  ADD_FAILURE() << "no marker FF " << std::hex << int{code};
  return 0;
}

// The parent's link to number, or -1.
int32_t parentOf(const std::string& store, int32_t number) {
  for (int32_t n = 0; ::access(blockPath(store, n).c_str(), F_OK) == 0; ++n) {
    const std::vector<uint8_t> block = readFileBytes(blockPath(store, n));
    for (size_t i = 0; i < 4; ++i) {
      if (block[4 * i] == static_cast<uint8_t>(number) && block[4 * i + 1] == 0 && block[4 * i + 2] == 0 &&
          block[4 * i + 3] == 0) {
        return n;
      }
    }
  }
  return -1;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One tile's JPEG header made unreadable among 21 sound tiles: a decoder
// that failed on it must not fail every tile after it. The check reports
// that tile alone; the repair moves it into lost/ and keeps every other
// tile byte for byte (its parent loses only the link), each still decoding.
TEST(Tilecheck, OneDamagedTileAmongSoundOnesIsReportedAlone) {
  const struct {
    const char* what;
    uint8_t marker;
    size_t offset;  // from the marker
    uint8_t value;
  } cases[] = {
      {"quantisation table index 15 in its DQT", 0xDB, 4, 0x0F},
      {"sample precision 3 in its SOF", 0xC0, 4, 0x03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    feedStore(dir);
    const std::string store = data(dir);
    const std::vector<int32_t> leaves = leafBlocks(store);
    ASSERT_GE(leaves.size(), 10u);
    // An early leaf, so that most tiles are walked after it.
    const int32_t damaged = leaves[1];
    const int32_t parent = parentOf(store, damaged);
    ASSERT_GE(parent, 0);
    std::vector<uint8_t> block = readFileBytes(blockPath(store, damaged));
    block[markerAt(block, c.marker) + c.offset] = c.value;
    writeFileBytes(blockPath(store, damaged), block);
    const DirSnapshot before = storeFiles(store);

    const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(countOf(check.out, "damaged tile: "), 1u) << check.out;
    EXPECT_NE(check.out.find(blockPath(store, damaged).substr(dir.path().size() + 1) + " (linked by block " +
                             std::to_string(parent)),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(", damaged tiles 1, "), std::string::npos) << check.out;

    const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("tiles 21, "), std::string::npos) << repair.out;
    const DirSnapshot after = storeFiles(store);
    EXPECT_EQ(after.at("lost/" + std::to_string(damaged)), block) << "the damaged tile is kept in lost/";
    for (const auto& entry : before) {
      const int32_t number = entry.first.find_first_not_of("0123456789") == std::string::npos && !entry.first.empty()
                                 ? std::stoi(entry.first)
                                 : -1;
      if (number < 0 || number == damaged) continue;
      SCOPED_TRACE("block " + entry.first);
      ASSERT_EQ(after.count(entry.first), 1u);
      const std::vector<uint8_t>& now = after.at(entry.first);
      if (number == parent) {
        // Only the link to the dropped tile is gone.
        EXPECT_EQ(std::vector<uint8_t>(now.begin() + 16, now.end()),
                  std::vector<uint8_t>(entry.second.begin() + 16, entry.second.end()));
        EXPECT_EQ(after.at("lost/" + entry.first), entry.second) << "the parent's old bytes are kept";
      } else {
        EXPECT_EQ(now, entry.second);
      }
      // Each decodes on a decoder of its own.
      TileNodeHeader header;
      ASSERT_TRUE(decodeTileNodeHeader(now.data() + 16, static_cast<int64_t>(now.size()) - 16, header));
      std::vector<uint8_t> rgb(static_cast<size_t>(header.w) * header.h * 3);
      EXPECT_TRUE(readJPG(now.data() + 48, static_cast<int32_t>(now.size() - 48), rgb.data(),
                          static_cast<int32_t>(rgb.size())));
    }
  }
}

// A height field as tilefeed --height makes it: 16-bit samples (most
// significant byte first) whose neighbours differ in both bytes, so that a
// byte-wise average would be far off.
void feedHeights(const std::string& store) {
  ::mkdir(store.c_str(), 0755);
  const MapKind kind = heightfieldMapKind();
  const std::unique_ptr<PixelCombiner> combiner = kind.makeCombiner();
  MapServer map(combiner.get(), kind.depth, kind.tileWidth, kind.tileHeight, posixEnv(), store, kind.compression);
  ASSERT_TRUE(map.isOpen());
  constexpr int32_t kSize = 160;
  std::vector<uint8_t> band(static_cast<size_t>(kSize) * kSize * 4);
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const uint32_t height = 2000 + 37 * static_cast<uint32_t>(x) + 301 * static_cast<uint32_t>(y) +
                              ((x ^ y) & 1 ? 255 : 0);
      uint8_t* p = band.data() + (static_cast<size_t>(y) * kSize + x) * 4;
      p[0] = static_cast<uint8_t>(height >> 8);
      p[1] = static_cast<uint8_t>(height & 255);
      p[2] = 0;
      p[3] = 255;
    }
  }
  ASSERT_TRUE(insertImage(map, ImageBand{WorldRect{0.2, 0.3, 0.25, 0.25}, PixelSize{kSize, kSize}, band.data(), 32}));
}

// A height field whose root payload is cut short: its other tiles say it
// is a height field, so the check calls only the root damaged, and the
// repair makes the root again from its children with the height combiner,
// to exactly the samples the ingest gave it.
TEST(Tilecheck, HeightFieldWithADamagedRootStaysAHeightField) {
  TestDir dir;
  const std::string store = data(dir);
  feedHeights(store);
  const std::vector<uint8_t> root = readFileBytes(blockPath(store, 0));
  ASSERT_EQ(root.size(), 16u + 32u + 32u * 32u * 2u);
  std::vector<uint8_t> cutRoot(root.begin(), root.begin() + 16 + 32 + 1000);
  writeFileBytes(blockPath(store, 0), cutRoot);
  const DirSnapshot before = storeFiles(store);

  const ProgramRun check = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("store data: height field map (16-bit pixels, tiles of 32x32), from its tiles\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(countOf(check.out, "damaged tile: "), 1u) << check.out;
  EXPECT_NE(check.out.find("data/0: damaged tile: RAW data of 1000 bytes"), std::string::npos) << check.out;

  const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("repair: made damaged tile block 0 from its "), std::string::npos) << repair.out;
  EXPECT_EQ(countOf(repair.out, "damaged tile: "), 1u) << repair.out;
  const DirSnapshot after = storeFiles(store);
  EXPECT_EQ(after.at("0"), root) << "the root is not what the height combiner makes of its children";
  EXPECT_EQ(after.at("lost/0"), cutRoot);
  for (const auto& entry : before) {
    if (entry.first == "0" || entry.first == "index.dat") continue;
    EXPECT_EQ(after.at(entry.first), entry.second) << entry.first;
  }
}

// Tiles that disagree on the map kind, or a store where no tile tells it:
// the check fails, and a repair stops before changing anything and asks
// for the kind. Named, the repair goes on.
TEST(Tilecheck, KindTheTilesDoNotSettleStopsTheRepair) {
  const struct {
    const char* what;
    std::function<void(const std::string& store)> damage;
    const char* why;
    const char* kindOption;
  } cases[] = {
      {"a height tile among texture tiles",
       [](const std::string& s) {
         const int32_t leaf = leafBlocks(s).front();
         std::vector<uint8_t> block = readFileBytes(blockPath(s, leaf));
         block.resize(16 + 32 + 32 * 32 * 2, 7);
         TileNodeHeader header;
         header.scaleX = header.scaleY = 2.0;
         header.w = header.h = 32;
         header.compression = static_cast<int32_t>(TileCompression::Raw);
         encodeTileNodeHeader(header, block.data() + 16, 32);
         writeFileBytes(blockPath(s, leaf), block);
       },
       "cannot repair store: data: its tiles disagree on the map kind (21 texture tiles, 1 height tiles); name it "
       "with --height or --texture\n",
       "--texture"},
      {"every tile damaged",
       [](const std::string& s) {
         // Every block keeps its links and loses most of its tile header.
         for (int32_t n = 0; ::access(blockPath(s, n).c_str(), F_OK) == 0; ++n) {
           std::vector<uint8_t> block = readFileBytes(blockPath(s, n));
           block.resize(30);
           writeFileBytes(blockPath(s, n), block);
         }
       },
       "cannot repair store: data: no tile tells the map kind (0 texture tiles, 0 height tiles); name it with "
       "--height or --texture\n",
       "--texture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    feedStore(dir);
    c.damage(data(dir));
    const DirSnapshot before = storeFiles(data(dir));
    for (const char* mode : {"--repair", "--dry-run"}) {
      const ProgramRun repair = runProgram(kTilecheck, dir.path(), {mode, "data"});
      EXPECT_EQ(repair.status, 1) << repair.out;
      EXPECT_EQ(repair.err, c.why);
      EXPECT_EQ(repair.out.find("repair: "), std::string::npos) << repair.out;
      EXPECT_EQ(storeFiles(data(dir)), before) << "a repair without a kind changed the store";
    }
    const ProgramRun named = runProgram(kTilecheck, dir.path(), {"--repair", c.kindOption, "data"});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
  }
}

// What a repair removes goes into lost/ with its reason, on the console
// and in lost/repair.log; directories where blocks, temporaries or the index
// belong are moved too; a free block's file stays; a second repair never
// overwrites what the first one kept; a check after it notes lost/ and
// calls the store sound.
TEST(Tilecheck, RepairMovesWhatItRemovesIntoLost) {
  TestDir dir;
  feedStore(dir);
  const std::string store = data(dir);
  const std::vector<uint8_t> orphan = readFileBytes(blockPath(store, 8));
  const auto damage = [&]() {
    ASSERT_EQ(::mkdir((store + "/40").c_str(), 0755), 0);  // a directory named like a block
    writeFileBytes(store + "/40/inside", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(::mkdir((store + "/6.tmp.x").c_str(), 0755), 0);  // and like a temporary
    writeFileBytes(store + "/3.tmp", {'t'});
    writeFileBytes(store + "/22", orphan);  // an orphan: renamed in and marked used, never linked
    std::vector<uint8_t> index = readFileBytes(store + "/index.dat");
    index.resize(24, 0);
    index[22] = 1;
    writeFileBytes(store + "/index.dat", index);
  };
  damage();
  writeFileBytes(store + "/23", orphan);  // a free block's file, which the store leaves alone
  const std::vector<std::string> reasons = {
      "repair: moved data/3.tmp to data/lost/3.tmp: a temporary file left behind\n",
      "repair: moved data/6.tmp.x to data/lost/6.tmp.x: a temporary file left behind\n",
      "repair: moved data/40 to data/lost/40: not a regular file where a block belongs\n",
      "repair: moved data/22 to data/lost/22: orphan block, marked used but reached by no link\n",
      "repair: kept a copy of data/index.dat as data/lost/index.dat: the index before the repair changed it\n",
  };
  const ProgramRun dryRun = runProgram(kTilecheck, dir.path(), {"--dry-run", "data"});
  EXPECT_EQ(dryRun.status, 1);
  EXPECT_NE(dryRun.out.find("dry run: move data/40 to data/lost/: not a regular file where a block belongs\n"),
            std::string::npos)
      << dryRun.out;
  EXPECT_EQ(::access((store + "/lost").c_str(), F_OK), -1) << "the dry run made lost/";

  const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  const std::string log = readText(store + "/lost/repair.log");
  for (const std::string& line : reasons) {
    EXPECT_NE(repair.out.find(line), std::string::npos) << line << repair.out;
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  DirSnapshot files = storeFiles(store);
  EXPECT_EQ(files.at("lost/22"), orphan);
  EXPECT_EQ(files.at("lost/40/inside"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(files.count("lost/6.tmp.x/"), 1u);
  EXPECT_EQ(files.at("23"), orphan) << "a free block's file was touched";
  EXPECT_EQ(files.at("lost/index.dat").size(), 24u);

  // The same damage again: the first repair's entries stay as they were.
  damage();
  const ProgramRun second = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("repair: moved data/40 to data/lost/40.1: "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("repair: moved data/22 to data/lost/22.1: "), std::string::npos) << second.out;
  files = storeFiles(store);
  EXPECT_EQ(files.at("lost/40/inside"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(files.at("lost/index.dat").size(), 24u);
  EXPECT_EQ(countOf(readText(store + "/lost/repair.log"), "repair of data\n"), 2u);

  const ProgramRun after = runProgram(kTilecheck, dir.path(), {"data"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("note: data/lost: what earlier repairs moved aside (left alone)\n"), std::string::npos)
      << after.out;
}

// An index.dat that is a directory cannot be read: the repair moves it
// aside and makes the index again.
TEST(Tilecheck, IndexThatIsADirectoryIsMovedAside) {
  TestDir dir;
  feedStore(dir);
  const std::string store = data(dir);
  ASSERT_EQ(::rename((store + "/index.dat").c_str(), dir.file("index.dat").c_str()), 0);
  ASSERT_EQ(::mkdir((store + "/index.dat").c_str(), 0755), 0);
  const ProgramRun repair = runProgram(kTilecheck, dir.path(), {"--repair", "data"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("repair: moved data/index.dat to data/lost/index.dat: the index cannot be read"),
            std::string::npos)
      << repair.out;
  EXPECT_EQ(readFileBytes(store + "/index.dat"), readFileBytes(dir.file("index.dat")));
}

// The order of a repair's writes, through the recording Env: lost/ is
// durable in the store directory before anything goes into it; every copy
// of old bytes is synced, its name too, before the store writes over the
// block or the index it copies; and the store directory is synced after the
// last move.
TEST(Tilecheck, WhatTheRepairKeepsIsDurableBeforeTheStoreChanges) {
  TestDir dir;
  feedStore(dir);
  const std::string store = data(dir);
  flip(store + "/1", 2000, 24);  // an inner tile, made again from its children, its ancestor rebuilt
  writeFileBytes(store + "/3.tmp", {'t'});
  writeFileBytes(store + "/22", readFileBytes(store + "/8"));  // an orphan: the index changes
  std::vector<uint8_t> index = readFileBytes(store + "/index.dat");
  index.push_back(1);
  writeFileBytes(store + "/index.dat", index);
  FaultInjectionEnv env(posixEnv());
  const StoreCheck check = checkStore(env, store, nullptr, discardLogger());
  ASSERT_FALSE(check.sound());
  testing::internal::CaptureStdout();
  const bool repaired = repairStore(env, check, nullptr, discardLogger());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(repaired);
  ASSERT_TRUE(checkStore(posixEnv(), store, nullptr, discardLogger()).sound());

  const std::string lost = store + "/lost";
  const auto inLost = [&](const std::string& path) { return path.compare(0, lost.size() + 1, lost + "/") == 0; };
  bool lostDurable = false;
  bool copiesDurable = true;  // every copy made so far is synced, and its name
  bool movedSinceSync = false;
  std::set<int64_t> copies;  // the files opened in lost/
  size_t copied = 0;
  for (const EnvOperation& op : env.operations()) {
    SCOPED_TRACE(std::to_string(op.kind) + " " + op.path + " " + op.other);
    if (op.kind == EnvOperation::kCreateDir && op.path == lost) lostDurable = false;
    if (op.kind == EnvOperation::kSyncDir && op.path == store) {
      lostDurable = true;
      movedSinceSync = false;
    }
    if (op.kind == EnvOperation::kOpen && inLost(op.path)) {
      EXPECT_TRUE(lostDurable) << "a file made in lost/ before lost/ is durable";
      if (op.mode == OpenMode::kCreateNew) {
        copies.insert(op.file);
        copiesDurable = false;
        ++copied;
      }
    }
    if (op.kind == EnvOperation::kSync && copies.count(op.file) != 0) copies.erase(op.file);
    if (op.kind == EnvOperation::kSyncDir && op.path == lost && copies.empty()) copiesDurable = true;
    if (op.kind == EnvOperation::kRename && inLost(op.other)) {
      EXPECT_TRUE(lostDurable) << "a move into lost/ before lost/ is durable";
      movedSinceSync = true;
    }
    const bool storeWrite = (op.kind == EnvOperation::kRename && !inLost(op.other) && !inLost(op.path)) ||
                            (op.kind == EnvOperation::kWrite && op.path == store + "/index.dat");
    if (storeWrite) {
      EXPECT_TRUE(copiesDurable) << "the store changed before the copies of its old bytes are durable";
    }
  }
  EXPECT_GE(copied, 3u) << "copies of block 1, block 0 and the index";
  EXPECT_FALSE(movedSinceSync) << "no sync of the store directory after the last move";
}

// The repair opens the store while tilecheck holds its lock. A lock of its
// own would be granted at once (the same process) and, once released,
// would take tilecheck's with it: the check after the repair, and anything
// after it, would run with the store open to every other run.
TEST(Tilecheck, RepairKeepsTheCallersLock) {
  TestDir dir;
  feedStore(dir);
  const std::string store = data(dir);
  writeFileBytes(store + "/3.tmp", {'t'});
  const std::unique_ptr<FileLock> lock = lockStore(posixEnv(), store, LockMode::kExclusive);
  ASSERT_NE(lock, nullptr);
  const StoreCheck check = checkStore(posixEnv(), store, nullptr, discardLogger());
  ASSERT_FALSE(check.sound());
  testing::internal::CaptureStdout();
  const bool repaired = repairStore(posixEnv(), check, lock.get(), discardLogger());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(repaired);
  // Another process finds the store locked still.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool refused = posixEnv().lockFile(store + "/lock", LockMode::kShared, false) == nullptr && errno == EWOULDBLOCK;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the repair released tilecheck's lock";
}

}  // namespace
}  // namespace maptree

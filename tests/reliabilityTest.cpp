// A store must survive a process killed at any moment of an insertion. These
// tests stop an insertion at every single write it makes to the store, in a
// forked process whose store goes through a FaultInjectionEnv: the writes
// that count are the renames, which make a written block file the block
// (BlockDir writes "<n>.tmp" and renames it), and the writes of "index.dat"
// (one byte each). The child ends itself right before the k-th of these, so
// every state that a SIGKILL can leave behind between two writes is reached,
// including a block written to its temporary file but not yet renamed, and a
// block in place whose index byte is not yet written.
//
// After each stop the store must open without a broken check, still hold
// every tile of the earlier image (those the complete insertion leaves alone
// byte for byte), accept the same insertion again and then hold exactly the
// tiles of an insertion that was never stopped, and accept a further one.
// The map stores RAW tiles here, so "exactly" means byte for byte; the kill
// test script (tests/killtest.sh) does the same with the programs and JPEG
// tiles.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durableDirectory.h"
#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "base/taskPool.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"
#include "partition/partitionedStore.h"
#include "tilefeed/mapSink.h"
#include "tilepublish/mapPublisher.h"
#include "tilepublish/partitionPublisher.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

constexpr int kStoppedStatus = 77;

// True for the operations that make a store write visible: a block renamed
// into place, a byte of the index.
bool isStoreWrite(const EnvOperation& op) {
  const std::string index = "index.dat";
  return op.kind == EnvOperation::kRename ||
         (op.kind == EnvOperation::kWrite && op.path.size() >= index.size() &&
          op.path.compare(op.path.size() - index.size(), index.size(), index) == 0);
}

// An env over the real one that counts store writes and, when stopBefore is
// positive, ends the process right before write number stopBefore.
class StopEnv {
 public:
  explicit StopEnv(long stopBefore = 0) {
    env.setFault([this, stopBefore](const EnvOperation& op) {
      if (isStoreWrite(op) && ++writes == stopBefore) {
        std::fflush(stdout);
        ::_exit(kStoppedStatus);
      }
      return 0;
    });
  }
  FaultInjectionEnv env{posixEnv()};
  long writes = 0;
};

// Each stop point copies a store and runs up to three insertions; on a
// memory file system that takes a fraction of the time. An explicit TMPDIR
// is kept.
const bool kUseMemoryTmp = [] {
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 0);
  }
  return true;
}();

// A picture of w x h RGB pixels that differs from pixel to pixel.
std::vector<uint8_t> picture(int32_t w, int32_t h, int seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>(i * (seed + 3) + i / 7 * seed);
  }
  return pixels;
}

struct Image {
  int32_t w, h;
  WorldRect rect;
  int seed;
};

// Inserts the image in bands of bandRows rows into a map of 16 x 16 RAW
// tiles in dir: each band as an image of its own, made durable before the
// next (insertImage: many small commits, each band's tiles written again),
// or, with wholeImage, through one ImageInsertion (tiles kept open between
// bands, encoded on a pool of two workers), as the program does.
void importImage(const std::string& dir, const Image& image, int32_t bandRows, Env& env = posixEnv(),
                 bool wholeImage = false) {
  const std::vector<uint8_t> pixels = picture(image.w, image.h, image.seed);
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 16, 16, env, dir, TileCompression::Raw);
  ASSERT_TRUE(map.isOpen());
  TaskPool pool(2);
  ImageInsertion insertion(map, &pool);
  for (int32_t row = 0; row < image.h; row += bandRows) {
    const int32_t rows = std::min(bandRows, image.h - row);
    const double top = static_cast<double>(row) / image.h;
    const double height = static_cast<double>(rows) / image.h;
    const ImageBand band{WorldRect{image.rect.x, image.rect.y + top * image.rect.h, image.rect.w,
                                   height * image.rect.h},
                         PixelSize{image.w, rows}, pixels.data() + static_cast<size_t>(row) * image.w * 3, 24};
    if (wholeImage) {
      insertion.insert(band);
    } else {
      insertImage(map, band, &pool);
    }
  }
  insertion.finish();
}

// The payload of every node reachable from the root, by the path of child
// slots that leads to it ("r", "r2", "r21", ...).
using Tree = std::map<std::string, std::vector<uint8_t>>;

void collect(TreeNode& node, int32_t number, const std::string& path, std::set<int32_t>& seen, Tree& tree) {
  ASSERT_TRUE(seen.insert(number).second) << "block " << number << " reached twice, at " << path;
  std::vector<uint8_t> payload(static_cast<size_t>(node.getDataSize()));
  node.copyData(payload.data());
  tree[path] = payload;
  for (int i = 0; i < 4; ++i) {
    if (!node.hasChild(i)) continue;
    std::unique_ptr<TreeNode> child = node.getChild(i);
    ASSERT_TRUE(child) << path << i << ": linked block " << node.getChildNumber(i) << " cannot be loaded";
    collect(*child, node.getChildNumber(i), path + std::to_string(i), seen, tree);
  }
}

Tree readTree(const std::string& dir) {
  Tree tree;
  NTreeFileStorageFiles storage(dir, 4);
  std::unique_ptr<TreeNode> root = storage.getRoot();
  EXPECT_TRUE(root) << dir << ": no root";
  if (root) {
    std::set<int32_t> seen;
    collect(*root, 0, "r", seen, tree);
  }
  return tree;
}

void copyStore(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "copy " << from << " to " << to << ": " << error.message();
}

struct KillCase {
  const char* name;
  Image earlier;     // already in the store
  Image inserted;    // the insertion that is stopped
  int32_t bandRows;  // rows per band of the stopped insertion
  Image further;     // inserted after the stop
  bool wholeImage;   // the stopped insertion and its re-run through ImageInsertion
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class StoppedInsertion : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    const KillCase& c = GetParam();
    importImage(start.path(), c.earlier, 1 << 20);
    copyStore(start.path(), clean.path());
    // Count the store writes of the complete insertion.
    StopEnv counting;
    importImage(clean.path(), c.inserted, c.bandRows, counting.env, c.wholeImage);
    writes = counting.writes;
    startTree = readTree(start.path());
    cleanTree = readTree(clean.path());
    ASSERT_NE(startTree, cleanTree);
  }
  // Runs the insertion in a child process that ends right before store write
  // number k (1-based) in the directory dir.
  void insertStoppedAt(const std::string& dir, long k) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StopEnv stopping(k);
      importImage(dir, GetParam().inserted, GetParam().bandRows, stopping.env, GetParam().wholeImage);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kStoppedStatus) << "the insertion did not reach write " << k;
  }

  TestDir start, clean;
  long writes = 0;
  Tree startTree, cleanTree;
};

TEST_P(StoppedInsertion, StoreSurvivesAStopBeforeEveryWrite) {
  const KillCase& c = GetParam();
  ASSERT_GT(writes, 10);
  std::printf("%s: %ld store writes\n", c.name, writes);
  for (long k = 1; k <= writes; ++k) {
    SCOPED_TRACE("stopped before store write " + std::to_string(k) + " of " + std::to_string(writes));
    TestDir killed;
    copyStore(start.path(), killed.path());
    insertStoppedAt(killed.path(), k);
    {
      // Every tile of the earlier image is still there; those that the
      // complete insertion leaves alone are unchanged.
      const Tree stopped = readTree(killed.path());
      for (const auto& tile : startTree) {
        const auto now = stopped.find(tile.first);
        ASSERT_NE(now, stopped.end()) << "tile " << tile.first << " of the earlier image is gone";
        EXPECT_GE(now->second.size(), 32u) << "tile " << tile.first << " lost its header";
        if (cleanTree.at(tile.first) == tile.second) {
          EXPECT_EQ(now->second, tile.second) << "tile " << tile.first << " changed";
        }
      }
      // The same insertion again completes the store exactly.
      importImage(killed.path(), c.inserted, c.bandRows, posixEnv(), c.wholeImage);
      const Tree rerun = readTree(killed.path());
      ASSERT_EQ(rerun.size(), cleanTree.size());
      for (const auto& tile : cleanTree) {
        const auto now = rerun.find(tile.first);
        ASSERT_NE(now, rerun.end()) << "tile " << tile.first << " missing after the re-run";
        EXPECT_EQ(now->second, tile.second) << "tile " << tile.first << " differs after the re-run";
      }
      // And the store goes on taking images.
      importImage(killed.path(), c.further, 1 << 20);
      EXPECT_GT(readTree(killed.path()).size(), 0u);
    }
    if (HasFatalFailure() || HasNonfatalFailure()) return;  // one stop point's report is enough
  }
}

// Tiles of 16 x 16 pixels. The inserted images' edges cut through tiles, so
// new tiles are partly seeded from the earlier image's.
const KillCase kCases[] = {
    // An earlier image one level up; the new one in two bands, a level finer.
    {"overlapping_two_bands", {32, 32, {0, 0, 0.5, 0.5}, 1}, {24, 24, {0.3, 0.2, 0.3, 0.3}, 2}, 12,
     {16, 16, {0.6, 0.6, 0.25, 0.25}, 3}, false},
    // Reduced-scale tiles (24 pixels across a level that holds 32) in three bands.
    {"reduced_scale_three_bands", {16, 16, {0, 0, 1, 1}, 4}, {24, 30, {0.1, 0.35, 0.5, 0.5}, 5}, 10,
     {8, 8, {0, 0, 0.5, 0.5}, 6}, false},
    // A new image into an empty corner of the store, creating a fresh subtree.
    {"fresh_subtree", {16, 16, {0, 0, 0.25, 0.25}, 7}, {24, 24, {0.5, 0.5, 0.3, 0.3}, 8}, 12,
     {16, 16, {0.4, 0.4, 0.2, 0.2}, 9}, false},
    // The same through ImageInsertion: a stop may leave ancestors not yet
    // rebuilt and children linked without pixels; the re-run completes them.
    {"overlapping_two_bands_whole_image", {32, 32, {0, 0, 0.5, 0.5}, 1}, {24, 24, {0.3, 0.2, 0.3, 0.3}, 2}, 12,
     {16, 16, {0.6, 0.6, 0.25, 0.25}, 3}, true},
    {"reduced_scale_three_bands_whole_image", {16, 16, {0, 0, 1, 1}, 4}, {24, 30, {0.1, 0.35, 0.5, 0.5}, 5}, 10,
     {8, 8, {0, 0, 0.5, 0.5}, 6}, true},
    {"fresh_subtree_whole_image", {16, 16, {0, 0, 0.25, 0.25}, 7}, {24, 24, {0.5, 0.5, 0.3, 0.3}, 8}, 4,
     {16, 16, {0.4, 0.4, 0.2, 0.2}, 9}, true},
};

INSTANTIATE_TEST_SUITE_P(Kill, StoppedInsertion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// A store that is new when the insertion is stopped: the root itself may be
// unfinished (written but not in the index, or not yet renamed into place).
TEST(StoppedFirstInsertion, NewStoreSurvivesAStopBeforeEveryWrite) {
  const Image image{32, 32, {0.2, 0.1, 0.5, 0.5}, 11};
  TestDir clean;
  StopEnv counting;
  importImage(clean.path(), image, 16, counting.env);
  const long writes = counting.writes;
  const Tree cleanTree = readTree(clean.path());
  for (long k = 1; k <= writes; ++k) {
    SCOPED_TRACE("stopped before store write " + std::to_string(k) + " of " + std::to_string(writes));
    TestDir killed;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StopEnv stopping(k);
      importImage(killed.path(), image, 16, stopping.env);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStoppedStatus);
    importImage(killed.path(), image, 16);
    ASSERT_EQ(readTree(killed.path()), cleanTree);
  }
}

// Power cuts: an insertion is recorded through a FaultInjectionEnv, and at
// every operation that changed the disk the two extreme states a cut could
// leave are built (every unsynced byte and name lost; every name change
// kept but unsynced bytes lost). Each must open, hold the earlier image
// (tiles the insertion leaves alone byte for byte) and take the same
// insertion again to exactly the store of an insertion never cut.
struct PowerCase {
  const char* name;
  bool wholeImage;  // through ImageInsertion, as the program inserts
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerCut : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerCut, StoreSurvivesACutAfterEveryOperation) {
  const Image earlier{32, 32, {0, 0, 0.5, 0.5}, 1};
  const Image inserted{24, 24, {0.3, 0.2, 0.3, 0.3}, 2};
  TestDir start, clean, recorded;
  importImage(start.path(), earlier, 1 << 20);
  copyStore(start.path(), clean.path());
  importImage(clean.path(), inserted, 12, posixEnv(), GetParam().wholeImage);
  const Tree startTree = readTree(start.path());
  const Tree cleanTree = readTree(clean.path());
  copyStore(start.path(), recorded.path());
  FaultInjectionEnv env(posixEnv());
  env.startRecording(recorded.path());
  importImage(recorded.path(), inserted, 12, env, GetParam().wholeImage);
  const size_t mutations = env.mutationCount();
  ASSERT_GT(mutations, 20u);
  size_t syncs = 0;
  for (const EnvOperation& op : env.operations()) {
    syncs += op.kind == EnvOperation::kSync || op.kind == EnvOperation::kSyncDir;
  }
  std::printf("%s: %zu operations changed the disk, %zu of them syncs\n", GetParam().name, mutations, syncs);
  for (size_t m = 0; m <= mutations; ++m) {
    for (const maptree::PowerCut cut : {maptree::PowerCut::kLoseUnsynced, maptree::PowerCut::kKeepNames}) {
      SCOPED_TRACE("cut after operation " + std::to_string(m) + " of " + std::to_string(mutations) +
                   (cut == maptree::PowerCut::kKeepNames ? ", names kept" : ", unsynced lost"));
      TestDir after;
      for (const auto& [name, bytes] : env.filesAfterPowerCut(m, cut)) {
        writeFileBytes(after.file(name), bytes);
      }
      const Tree survived = readTree(after.path());
      for (const auto& [path, payload] : startTree) {
        const auto now = survived.find(path);
        ASSERT_NE(now, survived.end()) << "tile " << path << " of the earlier image is gone";
        if (cleanTree.at(path) == payload) {
          ASSERT_EQ(now->second, payload) << "tile " << path << " changed";
        }
      }
      importImage(after.path(), inserted, 12, posixEnv(), GetParam().wholeImage);
      ASSERT_EQ(readTree(after.path()), cleanTree);
      // After a complete run everything it wrote was durable: the cut
      // after its last operation loses nothing.
      if (m == mutations) {
        ASSERT_EQ(survived, cleanTree);
      }
    }
  }
}

const PowerCase kPowerCases[] = {{"band_by_band", false}, {"whole_image", true}};

INSTANTIATE_TEST_SUITE_P(Recorded, PowerCut, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.name); });


// The three extremes of a power cut, each named in the trace.
const struct {
  maptree::PowerCut cut;
  const char* name;
} kCuts[] = {{maptree::PowerCut::kLoseUnsynced, "unsynced lost"},
             {maptree::PowerCut::kKeepNames, "names kept"},
             {maptree::PowerCut::kKeepRemovals, "removals kept"}};

// Puts what a cut left into dir, which must be empty.
void writeTree(const std::string& dir, const DiskTree& tree) {
  for (const std::string& sub : tree.directories) {
    std::filesystem::create_directories(dir + "/" + sub);
  }
  for (const auto& [path, bytes] : tree.files) {
    writeFileBytes(dir + "/" + path, bytes);
  }
}

// The states already checked: many cuts leave the same tree.
class SeenTrees {
 public:
  // True the first time tree is offered.
  bool firstTime(const DiskTree& tree) { return seen.emplace(tree.directories, tree.files).second; }

 private:
  std::set<std::pair<std::set<std::string>, std::map<std::string, std::vector<uint8_t>>>> seen;
};

bool isBlockName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// A run that creates its store: the store directory is made by the
// program's own sink (MapSink, of the map kind of the case) while the
// parent is recorded. After a cut at any moment the store is not there,
// holds no block, or opens with every link reaching its block, and the same
// run completes it to exactly the store of a run never cut; a cut after the
// run's last operation loses nothing. The image covers the whole map, so
// that every tile of a re-run is written whole from the image (JPEG tiles
// then come out byte for byte the same).
struct CreationCase {
  const char* name;
  bool height;
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

// Fills the store at dir as tilefeed does: through its sink, durable, one
// thread.
void runSink(const CreationCase& c, Env& env, const std::string& dir) {
  const WorldRect world{0, 0, 1, 1};
  const BlockDir::Options options{true, true};
  if (c.height) {
    // 64 x 64 samples over 32 x 32 tiles: the root and its four children.
    // Four bytes a sample: the sample in bytes 0 and 1, byte 3 alpha.
    std::vector<uint8_t> pixels = picture(64, 64 * 4, 5);
    pixels.resize(size_t{64} * 64 * 4);
    for (size_t i = 3; i < pixels.size(); i += 4) {
      pixels[i] = 255;
    }
    MapSink sink(heightfieldMapKind(), env, dir, options);
    ASSERT_TRUE(sink.open());
    ASSERT_TRUE(sink.insert(world, PixelSize{64, 64}, pixels.data(), 32));
    ASSERT_TRUE(sink.close());
  } else {
    // 512 x 512 pixels over 256 x 256 tiles: the root and its four children.
    const std::vector<uint8_t> pixels = picture(512, 512, 4);
    MapSink sink(textureMapKind(), env, dir, options, 1);
    ASSERT_TRUE(sink.open());
    ASSERT_TRUE(sink.insert(world, PixelSize{512, 512}, pixels.data(), 24));
    ASSERT_TRUE(sink.close());
  }
}

class PowerCutCreation : public ::testing::TestWithParam<CreationCase> {};

TEST_P(PowerCutCreation, StoreIsAbsentEmptyOrAPrefixAfterACut) {
  const CreationCase& c = GetParam();
  TestDir clean, recorded;
  runSink(c, posixEnv(), clean.file("store/"));
  const Tree cleanTree = readTree(clean.file("store"));
  ASSERT_EQ(cleanTree.size(), 5u);
  FaultInjectionEnv env(posixEnv());
  env.startRecording(recorded.path());
  runSink(c, env, recorded.file("store/"));
  const size_t mutations = env.mutationCount();
  std::printf("%s: %zu operations changed the disk\n", c.name, mutations);
  SeenTrees seen;
  for (size_t m = 0; m <= mutations; ++m) {
    for (const auto& cut : kCuts) {
      SCOPED_TRACE("cut after operation " + std::to_string(m) + " of " + std::to_string(mutations) + ", " +
                   cut.name);
      const DiskTree left = env.treeAfterPowerCut(m, cut.cut);
      if (!seen.firstTime(left) && m < mutations) {
        continue;
      }
      TestDir after;
      writeTree(after.path(), left);
      const std::string store = after.file("store");
      const bool present = left.directories.count("store") != 0;
      const bool started = left.files.count("store/0") != 0;
      if (present && !started) {
        for (const auto& [path, bytes] : left.files) {
          ASSERT_FALSE(path.rfind("store/", 0) == 0 && isBlockName(path.substr(6)))
              << path << " is in a store without a root";
        }
      }
      if (m == mutations) {
        ASSERT_TRUE(present) << "the store directory of a finished run is gone";
        ASSERT_EQ(readTree(store), cleanTree);
        continue;
      }
      if (started) {
        readTree(store);  // every link reaches a block that loads
        if (HasFatalFailure()) return;
      }
      runSink(c, posixEnv(), store + "/");
      ASSERT_EQ(readTree(store), cleanTree);
    }
  }
}

const CreationCase kCreationCases[] = {{"colour", false}, {"height", true}};

INSTANTIATE_TEST_SUITE_P(Recorded, PowerCutCreation, ::testing::ValuesIn(kCreationCases),
                         [](const ::testing::TestParamInfo<CreationCase>& info) {
                           return std::string(info.param.name);
                         });

// A partition rebuild's swap, as tilefeed --partition makes it: a fresh
// build directory beside the partition, a store built in it, then
// replaceDirectory over the old partition or over nothing. After a cut at
// any moment the partition is the whole old store or the whole new one
// (for a first build: nothing or the new one), never a mix and never gone;
// after the last operation it is the new one.
struct SwapCase {
  const char* name;
  bool old;  // a partition is there before
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class PowerCutSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(PowerCutSwap, PartitionIsOldOrNewAfterACut) {
  const Image oldImage{32, 32, {0, 0, 0.5, 0.5}, 1};
  const Image newImage{24, 24, {0.3, 0.2, 0.3, 0.3}, 2};
  TestDir recorded, reference;
  importImage(reference.path(), newImage, 1 << 20);
  const Tree newTree = readTree(reference.path());
  const std::string column = recorded.file("parts/3");
  std::filesystem::create_directories(column);
  const std::string target = column + "/5";
  Tree oldTree;
  if (GetParam().old) {
    std::filesystem::create_directories(target);
    importImage(target, oldImage, 1 << 20);
    oldTree = readTree(target);
    ASSERT_NE(oldTree, newTree);
  }
  FaultInjectionEnv env(posixEnv());
  env.startRecording(recorded.path());
  const std::string build = freshBuildPath(env, target);
  ASSERT_TRUE(createDurableDirectory(env, build, ExistingDirectory::kRefuse, true));
  importImage(build, newImage, 1 << 20, env);
  ASSERT_TRUE(replaceDirectory(env, build, target, true));
  ASSERT_EQ(readTree(target), newTree);
  const size_t mutations = env.mutationCount();
  std::printf("%s: %zu operations changed the disk\n", GetParam().name, mutations);
  SeenTrees seen;
  for (size_t m = 0; m <= mutations; ++m) {
    for (const auto& cut : kCuts) {
      SCOPED_TRACE("cut after operation " + std::to_string(m) + " of " + std::to_string(mutations) + ", " +
                   cut.name);
      const DiskTree left = env.treeAfterPowerCut(m, cut.cut);
      if (!seen.firstTime(left) && m < mutations) {
        continue;
      }
      if (!GetParam().old && left.directories.count("parts/3/5") == 0) {
        ASSERT_LT(m, mutations) << "the new partition of a finished run is gone";
        continue;
      }
      TestDir after;
      writeTree(after.path(), left);
      const Tree now = readTree(after.file("parts/3/5"));
      if (HasFatalFailure()) return;
      if (m == mutations) {
        ASSERT_EQ(now, newTree);
      } else if (now != newTree) {
        ASSERT_TRUE(GetParam().old && now == oldTree) << "the partition is neither the old store nor the new one";
      }
    }
  }
}

const SwapCase kSwapCases[] = {{"over_an_old_partition", true}, {"first_build", false}};

INSTANTIATE_TEST_SUITE_P(Recorded, PowerCutSwap, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// tilepublish --partition: the partition's documents are written beside
// their place and swapped in. After a cut at any moment the place holds
// the old documents or the new ones, each file whole; after the last
// operation the new ones.
TEST(PowerCutPublish, PartitionDocumentsAreOldOrNewAfterACut) {
  const PartitionId id{2, 1, 3};
  const std::string place = "texture/p/1/3/";
  TestDir stores, www;
  // Two colour stores of five JPEG tiles, the old and the new partition.
  for (const int seed : {1, 2}) {
    const std::vector<uint8_t> pixels = picture(512, 512, seed);
    MapSink sink(textureMapKind(), posixEnv(), stores.file(std::to_string(seed) + "/"), BlockDir::Options{}, 1);
    ASSERT_TRUE(sink.open());
    ASSERT_TRUE(sink.insert(WorldRect{0, 0, 1, 1}, PixelSize{512, 512}, pixels.data(), 24));
    ASSERT_TRUE(sink.close());
  }
  std::filesystem::create_directories(www.file("texture"));
  const auto publish = [&](int seed, Env& env) {
    const std::string store = stores.file(std::to_string(seed) + "/");
    MapPublisher publisher("http://example.org/", www.path() + "/", store, store, discardLogger(), env, 1);
    ASSERT_TRUE(publisher.isOpen());
    ASSERT_TRUE(writePartitionDocuments(publisher, www.path() + "/", id));
  };
  // The documents below place, by name.
  const auto documents = [&place](const DiskTree& tree) {
    std::map<std::string, std::vector<uint8_t>> found;
    for (const auto& [path, bytes] : tree.files) {
      if (path.compare(0, place.size(), place) == 0) {
        found[path.substr(place.size())] = bytes;
      }
    }
    return found;
  };
  publish(1, posixEnv());
  FaultInjectionEnv env(posixEnv());
  env.startRecording(www.path());
  const auto oldDocuments = documents(env.treeAfterPowerCut(0, maptree::PowerCut::kLoseUnsynced));
  publish(2, env);
  const size_t mutations = env.mutationCount();
  const auto newDocuments = documents(env.treeAfterPowerCut(mutations, maptree::PowerCut::kKeepNames));
  ASSERT_EQ(oldDocuments.size(), 5u);
  ASSERT_EQ(newDocuments.size(), 5u);
  ASSERT_NE(oldDocuments, newDocuments);
  for (size_t m = 0; m <= mutations; ++m) {
    for (const auto& cut : kCuts) {
      SCOPED_TRACE("cut after operation " + std::to_string(m) + " of " + std::to_string(mutations) + ", " +
                   cut.name);
      const auto now = documents(env.treeAfterPowerCut(m, cut.cut));
      if (m == mutations) {
        ASSERT_EQ(now, newDocuments);
      } else if (now != newDocuments) {
        ASSERT_EQ(now, oldDocuments) << "the documents are neither the old ones nor the new ones";
      }
    }
  }
}

}  // namespace
}  // namespace maptree

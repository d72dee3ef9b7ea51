// Runs that share a store at the same time: 2, 4 and 8 tilefeed processes
// importing different images into one store, with tilepublish runs of the
// same store in between. The store's lock makes them take turns, so every
// image must end up stored as a run of the same imports one after another
// stores it, and every publish must give a complete directory whose links
// all resolve.
//
// The images cover whole level-2 tiles of their own, at the resolution of
// level 3, so the tiles of each image do not depend on the order the runs
// took the lock in; only the shared ancestors (levels 0 and 1) are rebuilt
// from children of which the last run holds its own in memory and the
// others decoded from JPEG, and so agree within JPEG's rounding.
//
// MAPTREE_STRESS_ROUNDS (default 1) repeats every count; tests/stress.sh
// runs the long form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testDir.h"
#include "codecs/jpgutils.h"
#include "tests/programRunner.h"
#include "tools/imagegen/imageGen.h"
#include "store/blockDir.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

const char* const kTilefeed = MAPTREE_BINARY_DIR "/tilefeed/tilefeed";
const char* const kTilepublish = MAPTREE_BINARY_DIR "/tilepublish/tilepublish";

// Payloads of the nodes reachable from the root, by their path of slots.
using Tree = std::map<std::string, std::vector<uint8_t>>;

void collect(NTreeFileStorage& storage, int32_t number, const std::string& path, std::set<int32_t>& seen,
             Tree& tree) {
  ASSERT_TRUE(seen.insert(number).second) << "block " << number << " reached twice, at " << path;
  std::unique_ptr<TreeNode> node = storage.getNode(number);
  ASSERT_TRUE(node) << path << ": block " << number << " cannot be loaded";
  std::vector<uint8_t> payload(static_cast<size_t>(node->getDataSize()));
  node->copyData(payload.data());
  tree[path] = payload;
  for (int i = 0; i < 4; ++i) {
    if (node->hasChild(i)) collect(storage, node->getChildNumber(i), path + std::to_string(i), seen, tree);
  }
}

Tree readTree(const std::string& dir) {
  NTreeFileStorageFiles storage(dir, 4);
  Tree tree;
  std::set<int32_t> seen;
  collect(storage, 0, "r", seen, tree);
  return tree;
}

// The mean difference of a decoded sample between two JPG tile payloads,
// in hundredths (255 x 100 when either does not decode).
int jpegDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  constexpr size_t kHeader = 32;
  if (a.size() <= kHeader || b.size() <= kHeader) return a == b ? 0 : 25500;
  std::vector<uint8_t> pa(256 * 256 * 3), pb(256 * 256 * 3);
  if (!readJPG(a.data() + kHeader, static_cast<int32_t>(a.size() - kHeader), pa.data(), static_cast<int32_t>(pa.size())) ||
      !readJPG(b.data() + kHeader, static_cast<int32_t>(b.size() - kHeader), pb.data(), static_cast<int32_t>(pb.size()))) {
    return 25500;
  }
  int64_t sum = 0;
  for (size_t i = 0; i < pa.size(); ++i) sum += std::abs(int{pa[i]} - int{pb[i]});
  return static_cast<int>(sum * 100 / static_cast<int64_t>(pa.size()));
}

// Every document reachable from texture/0.mxml exists: the walk reads the
// links out of each tile document's XML.
void expectCompletePublish(const std::string& www) {
  std::vector<std::string> pending{"0"};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string number = pending.back();
    pending.pop_back();
    if (!seen.insert(number).second) continue;
    const std::string text = readText(www + "/texture/" + number + ".mxml");
    ASSERT_FALSE(text.empty()) << "texture/" << number << ".mxml is missing";
    const std::string link = "<url address=\"";
    for (size_t at = text.find(link); at != std::string::npos; at = text.find(link, at + 1)) {
      const size_t end = text.find(".mxml", at);
      ASSERT_NE(end, std::string::npos);
      pending.push_back(text.substr(at + link.size(), end - at - link.size()));
    }
  }
  EXPECT_GT(seen.size(), 1u);
}

class ConcurrentRuns : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentRuns, ImportsTakeTurnsAndPublishesStayComplete) {
  const int count = GetParam();
  const char* roundsText = std::getenv("MAPTREE_STRESS_ROUNDS");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 1;
  TestDir dir;
  std::vector<std::string> images;
  std::vector<std::vector<std::string>> places;
  for (int k = 0; k < count; ++k) {
    const std::string image = dir.file("image" + std::to_string(k) + ".png");
    ASSERT_TRUE(imagegen::writePNG(image, imagegen::landscape(512, 512, static_cast<uint32_t>(k + 1)),
                                   imagegen::PngOptions{}));
    images.push_back(image);
    // Level-2 tile k of a 4 x 4 grid, spread over the square.
    const int cell = (k * 5) % 16;
    places.push_back({std::to_string((cell % 4) * 0.25), std::to_string((cell / 4) * 0.25), "0.25", "0.25"});
  }
  // The imports one after another, in order.
  const std::string sequential = dir.file("sequential");
  for (int k = 0; k < count; ++k) {
    const ProgramRun r = runProgram(kTilefeed, dir.path(),
                                    {"--store", sequential, images[static_cast<size_t>(k)], places[k][0],
                                     places[k][1], places[k][2], places[k][3]});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const Tree expected = readTree(sequential);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string store = dir.file("store" + std::to_string(round));
    const std::string heights = dir.file("heights" + std::to_string(round));
    ::mkdir(heights.c_str(), 0700);
    std::vector<ProgramRun> runs(static_cast<size_t>(count));
    std::vector<ProgramRun> publishes(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) {
      // Each run has a working directory of its own for its console files.
      const std::string cwd = dir.file("cwd" + std::to_string(round) + "_" + std::to_string(k));
      ::mkdir(cwd.c_str(), 0700);
      threads.emplace_back([&, k, cwd] {
        runs[static_cast<size_t>(k)] =
            runProgram(kTilefeed, cwd, {"--store", store, images[static_cast<size_t>(k)], places[k][0], places[k][1],
                                        places[k][2], places[k][3]});
        // A publish while the other imports may still run.
        for (const char* sub : {"/www", "/www/texture", "/www/heightfield"}) ::mkdir((cwd + sub).c_str(), 0700);
        publishes[static_cast<size_t>(k)] = runProgram(kTilepublish, cwd, {"/", "www/", store, heights});
      });
    }
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < count; ++k) {
      const ProgramRun& r = runs[static_cast<size_t>(k)];
      ASSERT_EQ(r.status, 0) << "import " << k << ": " << r.err;
      // Standard error holds at most the notice that the run waited.
      EXPECT_TRUE(r.err.empty() || r.err == "Waiting for another run to finish with the store " + store + "\n")
          << r.err;
      const ProgramRun& p = publishes[static_cast<size_t>(k)];
      ASSERT_EQ(p.status, 0) << "publish " << k << ": " << p.err;
      expectCompletePublish(dir.file("cwd" + std::to_string(round) + "_" + std::to_string(k)) + "/www");
    }
    const Tree stored = readTree(store);
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& [path, payload] : expected) {
      const auto found = stored.find(path);
      ASSERT_NE(found, stored.end()) << "tile " << path << " is missing";
      if (path.size() > 2) {
        EXPECT_EQ(found->second, payload) << "tile " << path << " differs";
      } else {
        // Re-encoding at quality 100 moves samples by well under one on average.
        EXPECT_LE(jpegDifference(found->second, payload), 50) << "tile " << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentRuns, ::testing::Values(2, 4, 8));

const char* const kTilecheck = MAPTREE_BINARY_DIR "/tilecheck/tilecheck";

// What makes a store's lock impossible to take: its lock file replaced by a
// directory, or by a link (to a real file outside, which the lock must not
// follow).
struct Planted {
  const char* name;
  const char* cause;
};
constexpr Planted kPlanted[] = {{"directory", "Is a directory"}, {"link", "Too many levels of symbolic links"}};

void plantLock(const std::string& store, const Planted& kind, const std::string& outside) {
  const std::string lock = store + "/lock";
  std::remove(lock.c_str());
  if (std::string(kind.name) == "directory") {
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  } else {
    ASSERT_EQ(::symlink(outside.c_str(), lock.c_str()), 0);
  }
}

// Every program, in every command form that opens a store, stops with
// status 1 and a report naming the lock file when that store's lock cannot
// be taken, and leaves every store as it was. Before, the programs went on
// without the lock.
TEST(UnusableLock, EveryProgramStopsAndChangesNothing) {
  TestDir dir;
  const std::string cwd = dir.path();
  const std::string colour = dir.file("colour.png");
  const std::string grey = dir.file("grey.png");
  ASSERT_TRUE(imagegen::writePNG(colour, imagegen::landscape(64, 64), imagegen::PngOptions{}));
  imagegen::PngOptions greyOptions;
  greyOptions.kind = imagegen::PngKind::Grey;
  ASSERT_TRUE(imagegen::writePNG(grey, imagegen::landscape(64, 64, 2), greyOptions));
  // A colour store, a height store, a partitioned store with its top, and
  // a destination for publishing.
  ASSERT_EQ(runProgram(kTilefeed, cwd, {colour, "0", "0", "1", "1"}).status, 0);
  ASSERT_EQ(runProgram(kTilefeed, cwd, {"--height", "--store", "heights", grey, "0", "0", "1", "1"}).status, 0);
  ASSERT_EQ(runProgram(kTilefeed, cwd, {"--store", "mosaic", "--partition", "1/0/0", colour, "0", "0", "0.5", "0.5"})
                .status,
            0);
  ASSERT_EQ(runProgram(kTilefeed, cwd, {"--store", "mosaic", "--top"}).status, 0);
  for (const char* sub : {"www", "www/texture", "www/heightfield"}) ::mkdir(dir.file(sub).c_str(), 0700);
  writeFileBytes(dir.file("outside"), {42});

  struct Run {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    std::string store;  // whose lock is planted
  };
  const bool haveTilecheck = fileExists(kTilecheck);
  std::vector<Run> runs = {
      {"tilefeed image x y w h", kTilefeed, {colour, "0", "0", "1", "1"}, "data"},
      {"tilefeed --store", kTilefeed, {"--store", "data", colour, "0", "0", "0.5", "0.5"}, "data"},
      {"tilefeed --height", kTilefeed, {"--height", "--store", "heights", grey, "0", "0", "1", "1"}, "heights"},
      {"tilefeed --top", kTilefeed, {"--store", "mosaic", "--top"}, "mosaic/parts/0/0"},
      {"tilepublish texture", kTilepublish, {"/", "www/", "data", "heights"}, "data"},
      {"tilepublish height field", kTilepublish, {"/", "www/", "data", "heights"}, "heights"},
      {"tilepublish --partition", kTilepublish, {"--partition", "1/0/0", "/", "www/", "mosaic", "heights"},
       "mosaic/parts/0/0"},
      {"tilepublish partitioned top", kTilepublish, {"/", "www/", "mosaic", "heights"}, "mosaic/top"},
  };
  if (haveTilecheck) {
    runs.push_back({"tilecheck", kTilecheck, {"data"}, "data"});
    runs.push_back({"tilecheck --repair", kTilecheck, {"--repair", "data"}, "data"});
  }
  for (const Planted& kind : kPlanted) {
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(run.what) + ", lock a " + kind.name);
      const std::string store = dir.file(run.store);
      const std::string lock = store + "/lock";
      plantLock(store, kind, dir.file("outside"));
      const DirSnapshot before = snapshot(cwd);
      const ProgramRun r = runProgram(run.program, cwd, run.args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      // The programs name a store as "data/" or "data", so the lock file
      // may show as "data//lock".
      std::string err = r.err;
      for (size_t at = err.find("//"); at != std::string::npos; at = err.find("//")) err.erase(at, 1);
      EXPECT_NE(err.find("cannot lock store: " + run.store + "/lock: " + kind.cause + "\n"), std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(cwd), before);
      // The store gets its usual lock file back.
      std::remove(lock.c_str());
      ::rmdir(lock.c_str());
      writeFileBytes(lock, {});
    }
  }
}

// Five imports at once into a store whose lock is a directory all refuse,
// and the store stays as it was. Before, all five ended with status 0 and
// left dropped links and a node reached twice.
TEST(UnusableLock, ConcurrentImportsRefuseAndLeaveTheStore) {
  TestDir dir;
  std::vector<std::string> images;
  for (int k = 0; k < 5; ++k) {
    images.push_back(dir.file("image" + std::to_string(k) + ".png"));
    ASSERT_TRUE(imagegen::writePNG(images.back(), imagegen::landscape(256, 256, static_cast<uint32_t>(k + 1)),
                                   imagegen::PngOptions{}));
  }
  const std::string store = dir.file("store");
  ASSERT_EQ(runProgram(kTilefeed, dir.path(), {"--store", store, images[0], "0", "0", "0.5", "0.5"}).status, 0);
  plantLock(store, kPlanted[0], "");
  const DirSnapshot before = snapshot(store);
  std::vector<ProgramRun> runs(images.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < images.size(); ++k) {
    const std::string cwd = dir.file("cwd" + std::to_string(k));
    ::mkdir(cwd.c_str(), 0700);
    threads.emplace_back([&, k, cwd] {
      runs[k] = runProgram(kTilefeed, cwd,
                           {"--store", store, images[k], std::to_string((k % 2) * 0.5), std::to_string((k / 2) * 0.25),
                            "0.5", "0.25"});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const ProgramRun& r : runs) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot lock store: " + store + "/lock: Is a directory\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(snapshot(store), before);
}

// The temporary files in a store directory.
std::vector<std::string> temporariesIn(const std::string& store) {
  std::vector<std::string> names;
  for (const std::string& name : listDir(store)) {
    if (name.find(".tmp.") != std::string::npos) names.push_back(name);
  }
  return names;
}

// A writer killed with writes pending leaves their temporaries (under its
// own process number) and its mark in the lock file; the next import
// removes them, and the check finds the store sound without a repair.
// Before, they stayed until a repair.
TEST(StaleTemporaries, NextImportRemovesThoseOfAKilledRun) {
  if (!fileExists(kTilecheck)) GTEST_SKIP() << "tilecheck is not built";
  TestDir dir;
  const std::string first = dir.file("first.png");
  const std::string second = dir.file("second.png");
  ASSERT_TRUE(imagegen::writePNG(first, imagegen::landscape(512, 512, 1), imagegen::PngOptions{}));
  ASSERT_TRUE(imagegen::writePNG(second, imagegen::landscape(256, 256, 2), imagegen::PngOptions{}));
  const std::string store = dir.file("store");
  ASSERT_EQ(runProgram(kTilefeed, dir.path(), {"--store", store, first, "0", "0", "1", "1"}).status, 0);
  ASSERT_EQ(runProgram(kTilecheck, dir.path(), {store}).status, 0);

  // The killed writer: it rewrites blocks 0..4 with their own bytes (fewer
  // than a group, so nothing is committed) and ends without closing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BlockDir writer(posixEnv(), store);
    for (int32_t n = 0; n < 5; ++n) {
      const std::vector<uint8_t> bytes = readFileBytes(store + "/" + std::to_string(n));
      if (!writer.writeBlock(n, bytes.data(), static_cast<int32_t>(bytes.size())).ok()) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(temporariesIn(store).size(), 5u);
  EXPECT_EQ(readText(store + "/lock"), std::to_string(child) + "\n");
  EXPECT_EQ(runProgram(kTilecheck, dir.path(), {store}).status, 1);

  const ProgramRun next = runProgram(kTilefeed, dir.path(), {"--store", store, second, "0.5", "0", "0.5", "0.5"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(temporariesIn(store), std::vector<std::string>{});
  EXPECT_EQ(readText(store + "/lock"), "");
  const ProgramRun check = runProgram(kTilecheck, dir.path(), {store});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Entries of dir whose names hold ".build-": build directories left behind.
std::vector<std::string> buildsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : listDir(dir)) {
    if (name.find(".build-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Builds of one partition at once (a retried task whose first run still
// lives, two drivers), each followed by the partition's publish: every run
// ends with status 0, and the partition and its documents are those of a
// build alone, with no build directory left. A leftover of a killed run on
// another host is removed by the next build. Before, each build removed
// every build directory beside the partition, the live ones included, and
// the others failed ("block write error ... No such file or directory").
TEST(PartitionBuilds, AtOnceTakeTurnsAndLeaveOneWholePartition) {
  TestDir dir;
  const std::string image = dir.file("image.png");
  ASSERT_TRUE(imagegen::writePNG(image, imagegen::landscape(1024, 1024, 7), imagegen::PngOptions{}));
  const std::vector<std::string> feed = {"-q", "--store", "mosaic", "--partition", "1/0/0", image,
                                         "0", "0", "0.5", "0.5"};
  const std::vector<std::string> publish = {"--partition", "1/0/0", "/", "www/", "mosaic", "heights"};
  const std::string reference = dir.file("reference");
  ::mkdir(reference.c_str(), 0700);
  for (const char* sub : {"www", "www/texture", "www/heightfield", "heights"}) {
    ::mkdir((reference + "/" + sub).c_str(), 0700);
  }
  ASSERT_EQ(runProgram(kTilefeed, reference, feed).status, 0);
  ASSERT_EQ(runProgram(kTilepublish, reference, publish).status, 0);
  const DirSnapshot partition = snapshot(reference + "/mosaic/parts/0/0");
  const DirSnapshot documents = snapshot(reference + "/www/texture/p/0/0");
  ASSERT_FALSE(partition.empty());

  const std::string cwd = dir.file("shared");
  ::mkdir(cwd.c_str(), 0700);
  for (const char* sub : {"www", "www/texture", "www/heightfield", "heights", "mosaic", "mosaic/parts",
                          "mosaic/parts/0", "mosaic/parts/0/0.build-elsewhere-1-0123456789abcdef"}) {
    ::mkdir((cwd + "/" + sub).c_str(), 0700);
  }
  writeFileBytes(cwd + "/mosaic/parts/0/0.build-elsewhere-1-0123456789abcdef/0", {1, 2, 3});
  constexpr int kRuns = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ProgramRun> feeds(kRuns), publishes(kRuns);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kRuns; ++k) {
      threads.emplace_back([&, k] {
        feeds[k] = runProgram(kTilefeed, cwd, feed);
        publishes[k] = runProgram(kTilepublish, cwd, publish);
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < kRuns; ++k) {
      EXPECT_EQ(feeds[k].status, 0) << "build " << k << ": " << feeds[k].err;
      EXPECT_EQ(publishes[k].status, 0) << "publish " << k << ": " << publishes[k].err;
    }
    EXPECT_EQ(snapshot(cwd + "/mosaic/parts/0/0"), partition);
    EXPECT_EQ(snapshot(cwd + "/www/texture/p/0/0"), documents);
    EXPECT_EQ(buildsIn(cwd + "/mosaic/parts/0"), std::vector<std::string>{});
    EXPECT_EQ(buildsIn(cwd + "/www/texture/p/0"), std::vector<std::string>{});
  }
}

// A build that runs late, for an earlier run than the partition's last (a
// worker cut off from the scheduler, whose task ran again elsewhere and
// whose lock may have lapsed): it is dropped, leaving the later run's
// partition and no build directory, and so is a late removal. The same
// run's second attempt builds again, and a fence record that is not ours
// stops the build. Before, the late build swapped its older images in.
TEST(PartitionBuilds, ALateBuildOfAnEarlierRunIsDropped) {
  TestDir dir;
  const std::string cwd = dir.path();
  const std::string older = dir.file("older.png");
  const std::string newer = dir.file("newer.png");
  ASSERT_TRUE(imagegen::writePNG(older, imagegen::landscape(512, 512, 3), imagegen::PngOptions{}));
  ASSERT_TRUE(imagegen::writePNG(newer, imagegen::landscape(512, 512, 11), imagegen::PngOptions{}));
  const std::string part = cwd + "/mosaic/parts/0/0";
  const std::string fence = part + ".fence";
  auto feed = [&](const std::string& image, const char* generation, const char* where) {
    std::vector<std::string> args = {"-q", "--store", "mosaic", "--partition", "1/0/0"};
    if (generation != nullptr) args.insert(args.end(), {"--fence", generation});
    args.push_back(image);
    for (const char* n : {where, where, "0.25", "0.25"}) args.push_back(n);
    return runProgram(kTilefeed, cwd, args);
  };
  ASSERT_EQ(feed(older, "1", "0.1").status, 0);
  const DirSnapshot first = snapshot(part);
  ASSERT_EQ(feed(newer, "2", "0.1").status, 0);
  const DirSnapshot second = snapshot(part);
  ASSERT_NE(first, second);
  EXPECT_EQ(readText(fence), "maptree build fence 2\n");

  struct Case {
    const char* name;
    const char* image;
    const char* generation;
    const char* where;  // 0.6: outside the partition, which goes
    int status;
  };
  const Case cases[] = {
      {"late build of run 1", older.c_str(), "1", "0.1", 1},
      {"late removal of run 1", older.c_str(), "1", "0.6", 1},
      {"run 2 again", newer.c_str(), "2", "0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = feed(c.image, c.generation, c.where);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("Build dropped: mosaic/parts/0/0: a later run (fence 2) owns it; this one has fence 1"),
                std::string::npos)
          << run.err;
    }
    EXPECT_EQ(snapshot(part), second);
    EXPECT_EQ(readText(fence), "maptree build fence 2\n");
    EXPECT_EQ(buildsIn(cwd + "/mosaic/parts/0"), std::vector<std::string>{});
  }

  writeFileBytes(fence, {'j', 'u', 'n', 'k', '\n'});
  const ProgramRun damaged = feed(older, "3", "0.1");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("Cannot read build fence: mosaic/parts/0/0.fence: not a build fence"),
            std::string::npos)
      << damaged.err;
  EXPECT_EQ(snapshot(part), second);
}

// tilefeed --serve (scripts/mosaic.py --resident) runs each request as a
// process of its own: the same requests, two partitions among them, give a
// store byte for byte the same as separate processes; a late build of an
// earlier run is dropped with the same status and report, leaving the
// partition and no build directory, and a refused request ends only
// itself. The server then ends with status 0 at the end of its input.
TEST(PartitionBuilds, AServerBuildsAndDropsAsSeparateProcessesDo) {
  TestDir dir;
  const std::string older = dir.file("older.png");
  const std::string newer = dir.file("newer.png");
  ASSERT_TRUE(imagegen::writePNG(older, imagegen::landscape(512, 512, 3), imagegen::PngOptions{}));
  ASSERT_TRUE(imagegen::writePNG(newer, imagegen::landscape(512, 512, 11), imagegen::PngOptions{}));
  struct Request {
    std::vector<std::string> args;
    int status;
  };
  auto build = [](const char* partition, const char* generation, const std::string& image, const char* where) {
    return std::vector<std::string>{"-q",  "--threads", "1",   "--store", "mosaic", "--partition", partition,
                                    "--fence", generation, image, where, where, "0.25", "0.25"};
  };
  const Request requests[] = {
      {build("1/0/0", "1", older, "0.1"), 0},
      {build("1/1/1", "1", newer, "0.6"), 0},
      {build("1/0/0", "2", newer, "0.1"), 0},
      {build("1/0/0", "1", older, "0.1"), 1},  // late: run 2 owns the partition
      {build("1/2/0", "2", older, "0.6"), 2},  // no such partition
      {build("1/1/1", "2", older, "0.6"), 0},
  };
  const std::string apart = dir.file("apart");
  const std::string served = dir.file("served");
  ASSERT_EQ(::mkdir(apart.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(served.c_str(), 0700), 0);
  std::vector<std::string> apartErrors;
  std::string stream;
  std::string statuses;
  for (size_t i = 0; i < std::size(requests); ++i) {
    const ProgramRun run = runProgram(kTilefeed, apart, requests[i].args);
    EXPECT_EQ(run.status, requests[i].status) << run.err;
    apartErrors.push_back(run.err);
    // The files for the run's standard output and error, then its arguments.
    for (const std::string& field : {std::string("/dev/null"), "err" + std::to_string(i)}) stream += field + '\0';
    for (const std::string& arg : requests[i].args) stream += arg + '\0';
    stream += '\0';
    statuses += std::to_string(requests[i].status) + "\n";
  }
  writeFileBytes(dir.file("requests"), std::vector<uint8_t>(stream.begin(), stream.end()));
  const ProgramRun server =
      runProgram("/bin/sh", served, {"-c", "exec \"$0\" --serve < ../requests", kTilefeed});
  EXPECT_EQ(server.status, 0) << server.err;
  EXPECT_EQ(server.out, statuses);
  EXPECT_EQ(server.err, "");
  for (size_t i = 0; i < std::size(requests); ++i) {
    EXPECT_EQ(readText(served + "/err" + std::to_string(i)), apartErrors[i]) << "request " << i;
  }
  EXPECT_NE(apartErrors[3].find("Build dropped: mosaic/parts/0/0: a later run (fence 2) owns it; this one has fence 1"),
            std::string::npos)
      << apartErrors[3];
  EXPECT_EQ(snapshot(served + "/mosaic"), snapshot(apart + "/mosaic"));
  for (const char* column : {"/mosaic/parts/0", "/mosaic/parts/1"}) {
    EXPECT_EQ(buildsIn(served + column), std::vector<std::string>{});
  }
  // The partitions are those of the last builds: a dropped build changed
  // nothing.
  const ProgramRun again = runProgram(kTilefeed, apart, build("1/0/0", "3", newer, "0.1"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(snapshot(apart + "/mosaic/parts/0/0"), snapshot(served + "/mosaic/parts/0/0"));
}

// A partitioned height field: built, topped and published with --height,
// its manifest saying so, and never taken for colour (nor colour for
// heights) by a program that would average or publish it as the other map.
TEST(PartitionedHeights, BuildPublishAndNeverMixWithColour) {
  TestDir dir;
  const std::string cwd = dir.path();
  const std::string grey = dir.file("grey.png");
  const std::string colour = dir.file("colour.png");
  imagegen::PngOptions greyOptions;
  greyOptions.kind = imagegen::PngKind::Grey;
  ASSERT_TRUE(imagegen::writePNG(grey, imagegen::landscape(64, 64, 2), greyOptions));
  ASSERT_TRUE(imagegen::writePNG(colour, imagegen::landscape(64, 64, 3), imagegen::PngOptions{}));
  for (const char* sub : {"www", "www/texture", "www/heightfield", "texture"}) ::mkdir(dir.file(sub).c_str(), 0700);
  const ProgramRun feed =
      runProgram(kTilefeed, cwd, {"-q", "--height", "--store", "heights", "--partition", "1/0/0", grey, "0", "0",
                                  "0.5", "0.5"});
  ASSERT_EQ(feed.status, 0) << feed.err;
  EXPECT_EQ(readText(dir.file("heights/manifest")), "maptree partitioned store\nlevel 1\nheights\n");
  ASSERT_EQ(runProgram(kTilefeed, cwd, {"--store", "colours", "--partition", "1/0/0", colour, "0", "0", "0.5", "0.5"})
                .status,
            0);
  struct Refused {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    const char* says;
  };
  const Refused refused[] = {
      {"colour into heights", kTilefeed, {"--store", "heights", "--partition", "1/1/0", colour, "0.5", "0", "0.5", "0.5"},
       "it holds heights, not colour"},
      {"heights into colour", kTilefeed,
       {"--height", "--store", "colours", "--partition", "1/1/0", grey, "0.5", "0", "0.5", "0.5"},
       "it holds colour, not heights"},
      {"a colour top of heights", kTilefeed, {"--store", "heights", "--top"}, "add --height"},
      {"a height top of colour", kTilefeed, {"--height", "--store", "colours", "--top"}, "holds colour"},
      {"heights as texture", kTilepublish, {"/", "www/", "heights", "texture"}, "it holds heights, not colour"},
      {"colour as heights", kTilepublish, {"/", "www/", "texture", "colours"}, "it holds colour, not heights"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const DirSnapshot before = snapshot(cwd);
    const ProgramRun run = runProgram(r.program, cwd, r.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(cwd), before);
  }
  const ProgramRun top = runProgram(kTilefeed, cwd, {"-q", "--height", "--store", "heights", "--top"});
  ASSERT_EQ(top.status, 0) << top.err;
  const ProgramRun part =
      runProgram(kTilepublish, cwd, {"--partition", "1/0/0", "--height", "/", "www/", "texture", "heights"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(fileExists(dir.file("www/heightfield/p/0/0/0.mxml")));
  const ProgramRun publish = runProgram(kTilepublish, cwd, {"/", "www/", "texture", "heights"});
  ASSERT_EQ(publish.status, 0) << publish.err;
  EXPECT_NE(readText(dir.file("www/heightfield/0.mxml")).find("p/0/0/0.mxml"), std::string::npos);
}

}  // namespace
}  // namespace maptree

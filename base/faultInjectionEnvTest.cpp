// The power-cut replay of FaultInjectionEnv for directories: what each of
// the three extremes keeps of names created, exchanged, renamed and removed,
// and of directories whose own name never reached the disk.
#include "base/faultInjectionEnv.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durableDirectory.h"
#include "base/testDir.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

class ReplayTest : public ::testing::Test {
 protected:
  // Writes and syncs a file through the env.
  void write(const std::string& name, const Bytes& bytes) {
    std::unique_ptr<EnvFile> file = env.openFile(dir.file(name), OpenMode::kReplace, 0600, PathKind::kStoreFile);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->writeAt(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->close());
  }
  // What a cut after everything recorded leaves.
  DiskTree last(PowerCut cut) const { return env.treeAfterPowerCut(env.mutationCount(), cut); }

  TestDir dir;
  FaultInjectionEnv env{posixEnv()};
};

// A directory whose name in its parent is not synced is lost, and with it
// everything synced inside it; synced, it is there with its files.
TEST_F(ReplayTest, NewDirectoryNeedsItsParentSynced) {
  env.startRecording(dir.path());
  ASSERT_TRUE(env.createDirectory(dir.file("d"), 0700));
  ASSERT_TRUE(env.createDirectory(dir.file("d/e"), 0700));
  write("d/e/f", Bytes{1, 2});
  ASSERT_TRUE(env.syncDirectory(dir.file("d/e")));
  ASSERT_TRUE(env.syncDirectory(dir.file("d")));
  const size_t beforeParent = env.mutationCount();
  ASSERT_TRUE(env.syncDirectory(dir.path()));
  for (const PowerCut cut : {PowerCut::kLoseUnsynced, PowerCut::kKeepRemovals}) {
    const DiskTree lost = env.treeAfterPowerCut(beforeParent, cut);
    EXPECT_TRUE(lost.directories.empty());
    EXPECT_TRUE(lost.files.empty());
    const DiskTree kept = last(cut);
    EXPECT_EQ(kept.directories, (std::set<std::string>{"d", "d/e"}));
    EXPECT_EQ(kept.files.at("d/e/f"), (Bytes{1, 2}));
  }
  const DiskTree named = env.treeAfterPowerCut(beforeParent, PowerCut::kKeepNames);
  EXPECT_EQ(named.files.at("d/e/f"), (Bytes{1, 2}));
  // createDurableDirectory is the one step that makes the name durable.
  TestDir other;
  FaultInjectionEnv second(posixEnv());
  second.startRecording(other.path());
  ASSERT_TRUE(createDurableDirectory(second, other.file("g/"), ExistingDirectory::kAccept, true));
  EXPECT_EQ(second.treeAfterPowerCut(second.mutationCount(), PowerCut::kLoseUnsynced).directories,
            std::set<std::string>{"g"});
}

// An exchange, a rename between directories and removals, each before and
// after the syncs that make them durable. The recording starts from a tree
// already on disk.
TEST_F(ReplayTest, NameChangesAreDurableOnceTheirDirectoryIsSynced) {
  for (const char* sub : {"a", "b", "c"}) {
    ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0700), 0);
  }
  writeFileBytes(dir.file("a/x"), Bytes{1});
  writeFileBytes(dir.file("b/y"), Bytes{2});
  writeFileBytes(dir.file("c/z"), Bytes{3});
  env.startRecording(dir.path());
  ASSERT_TRUE(env.exchangePaths(dir.file("a"), dir.file("b")));
  ASSERT_TRUE(env.removeFile(dir.file("c/z")));
  ASSERT_TRUE(env.renameFile(dir.file("a/y"), dir.file("c/y")));  // b's file, now under a
  const size_t unsynced = env.mutationCount();
  ASSERT_TRUE(env.syncDirectory(dir.path()));
  ASSERT_TRUE(env.syncDirectory(dir.file("a")));
  ASSERT_TRUE(env.syncDirectory(dir.file("c")));

  const DiskTree before = env.treeAfterPowerCut(0, PowerCut::kLoseUnsynced);
  EXPECT_EQ(before.files, (std::map<std::string, Bytes>{{"a/x", {1}}, {"b/y", {2}}, {"c/z", {3}}}));
  EXPECT_EQ(env.treeAfterPowerCut(unsynced, PowerCut::kLoseUnsynced).files, before.files);
  // Every name change kept: the state of the file system at the cut.
  const std::map<std::string, Bytes> after{{"b/x", {1}}, {"c/y", {2}}};
  EXPECT_EQ(env.treeAfterPowerCut(unsynced, PowerCut::kKeepNames).files, after);
  // Only the removal kept: the exchange and the rename were not synced.
  EXPECT_EQ(env.treeAfterPowerCut(unsynced, PowerCut::kKeepRemovals).files,
            (std::map<std::string, Bytes>{{"a/x", {1}}, {"b/y", {2}}}));
  for (const PowerCut cut : {PowerCut::kLoseUnsynced, PowerCut::kKeepNames, PowerCut::kKeepRemovals}) {
    EXPECT_EQ(last(cut).files, after);
    EXPECT_EQ(last(cut).directories, (std::set<std::string>{"a", "b", "c"}));
  }
  // A removed directory goes once its parent is synced.
  ASSERT_TRUE(env.removeFile(dir.file("b/x")));
  ASSERT_TRUE(env.removeDirectory(dir.file("b")));
  EXPECT_EQ(last(PowerCut::kLoseUnsynced).directories, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(last(PowerCut::kKeepRemovals).directories, (std::set<std::string>{"a", "c"}));
  ASSERT_TRUE(env.syncDirectory(dir.path()));
  EXPECT_EQ(last(PowerCut::kLoseUnsynced).directories, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(env.filesAfterPowerCut(env.mutationCount(), PowerCut::kLoseUnsynced).size(), 0u);
}

// The env is used from several threads at once (the store's background
// commits beside the insertion): every file opened gets an id of its own
// and a cut after everything keeps every synced, renamed file.
TEST_F(ReplayTest, ThreadsAtOnceEachKeepTheirFiles) {
  env.startRecording(dir.path());
  constexpr int kThreads = 4;
  constexpr int kFiles = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        write(name + ".tmp", Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        EXPECT_TRUE(env.renameFile(dir.file(name + ".tmp"), dir.file(name)));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(env.syncDirectory(dir.path()));
  std::set<int64_t> ids;
  for (const EnvOperation& op : env.operations()) {
    if (op.kind == EnvOperation::kOpen) {
      EXPECT_TRUE(ids.insert(op.file).second) << op.file;
    }
  }
  EXPECT_EQ(ids.size(), size_t{kThreads * kFiles});
  const DiskTree kept = last(PowerCut::kLoseUnsynced);
  EXPECT_EQ(kept.files.size(), size_t{kThreads * kFiles});
  EXPECT_EQ(kept.files.at("3-49"), (Bytes{3, 49}));
}

}  // namespace
}  // namespace maptree

// A build written without syncs and made durable whole before its swap
// (syncBuildDirectory, then replaceDirectory), as the top store's rebuild
// does: a power cut at any point leaves the old directory or the new one
// whole in place, never new names with lost bytes; a failed sync stops it.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "partition/partitionedStore.h"

namespace maptree {
namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool writeUnsynced(Env& env, const std::string& dir, const Files& files) {
  if (!env.createDirectory(dir, 0700)) {
    return false;
  }
  for (const auto& [name, data] : files) {
    const std::unique_ptr<EnvFile> file = env.openFile(dir + "/" + name, OpenMode::kReplace, 0600,
                                                       PathKind::kStoreFile);
    if (!file || file->writeAt(0, data.data(), data.size()) != static_cast<int64_t>(data.size()) || !file->close()) {
      return false;
    }
  }
  return true;
}

// The files below "top/" of what a cut leaves, by their names there.
Files topAfter(const DiskTree& tree) {
  Files top;
  for (const auto& [path, data] : tree.files) {
    if (path.rfind("top/", 0) == 0) top[path.substr(4)] = data;
  }
  return top;
}

TEST(BuildSync, AnUnsyncedBuildSyncedWholeIsSwappedInWholeUnderCuts) {
  TestDir dir;
  Env& posix = posixEnv();
  const Files old{{"0", bytes("old root")}, {"index.dat", bytes("old index")}};
  const Files fresh{{"0", bytes("new root")}, {"1", bytes("new child")}, {"index.dat", bytes("new index!")}};
  const std::string target = dir.file("top");
  ASSERT_TRUE(writeUnsynced(posix, target, old));
  FaultInjectionEnv env(posix);
  env.startRecording(dir.path());
  const std::string build = target + ".build-host-1-0";
  ASSERT_TRUE(writeUnsynced(env, build, fresh));
  ASSERT_TRUE(syncBuildDirectory(env, build));
  ASSERT_TRUE(replaceDirectory(env, build, target, true));
  for (const PowerCut cut : {PowerCut::kLoseUnsynced, PowerCut::kKeepNames, PowerCut::kKeepRemovals}) {
    for (size_t count = 0; count <= env.mutationCount(); ++count) {
      SCOPED_TRACE("cut " + std::to_string(static_cast<int>(cut)) + " after " + std::to_string(count));
      const Files top = topAfter(env.treeAfterPowerCut(count, cut));
      EXPECT_TRUE(top == old || top == fresh) << top.size() << " files";
      if (count == env.mutationCount()) {
        EXPECT_TRUE(top == fresh);
      }
    }
  }
}

TEST(BuildSync, AFailedSyncIsReportedAndStopsTheSwap) {
  TestDir dir;
  Env& posix = posixEnv();
  const std::string build = dir.file("top.build-host-1-0");
  ASSERT_TRUE(writeUnsynced(posix, build, {{"0", bytes("root")}, {"7", bytes("tile")}}));
  struct Case {
    const char* name;
    EnvOperation::Kind kind;
  };
  for (const Case& c : {Case{"a file's sync", EnvOperation::kSync}, Case{"the directory's", EnvOperation::kSyncDir},
                        Case{"an open", EnvOperation::kOpen}}) {
    SCOPED_TRACE(c.name);
    FaultInjectionEnv failing(posix);
    failing.setFault([&c](const EnvOperation& op) { return op.kind == c.kind ? EIO : 0; });
    EXPECT_FALSE(syncBuildDirectory(failing, build));
  }
  EXPECT_TRUE(syncBuildDirectory(posix, build));
}

}  // namespace
}  // namespace maptree

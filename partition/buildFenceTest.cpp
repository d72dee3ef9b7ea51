// The fence beside a partition: claims that only raise it, a check before
// the swap that sees a later claim, and a record that a power cut or a
// failed write never leaves missing (which would let any late build in).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "partition/partitionedStore.h"

namespace maptree {
namespace {

const char kRecord2[] = "maptree build fence 2\n";

TEST(BuildFence, ClaimsRaiseItAndAnEarlierGenerationIsSuperseded) {
  TestDir dir;
  Env& env = posixEnv();
  const std::string target = dir.file("5");
  uint64_t recorded = 7;
  ASSERT_TRUE(readBuildFence(env, target, &recorded));
  EXPECT_EQ(recorded, 0u);
  struct Step {
    const char* call;  // "claim" or "check"
    uint64_t generation;
    FenceClaim result;
    uint64_t after;
  };
  const Step steps[] = {
      {"claim", 0, FenceClaim::kCurrent, 0},     // no fence: nothing recorded
      {"claim", 2, FenceClaim::kCurrent, 2},
      {"check", 2, FenceClaim::kCurrent, 2},
      {"claim", 2, FenceClaim::kCurrent, 2},     // the same run's next attempt
      {"check", 1, FenceClaim::kSuperseded, 2},  // claimed by a later run since
      {"claim", 1, FenceClaim::kSuperseded, 2},
      {"claim", 3, FenceClaim::kCurrent, 3},
      {"check", 2, FenceClaim::kSuperseded, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.call) + " " + std::to_string(s.generation));
    const FenceClaim got = std::string(s.call) == "claim" ? claimBuildFence(env, target, s.generation, true)
                                                          : checkBuildFence(env, target, s.generation);
    EXPECT_EQ(got, s.result);
    ASSERT_TRUE(readBuildFence(env, target, &recorded));
    EXPECT_EQ(recorded, s.after);
  }
}

// A claim of 3 over a record of 2, cut at every step of its writing: the
// record after the cut is 2 or 3, whole. And a claim whose rename fails
// reports failure and leaves 2 and no temporary.
TEST(BuildFence, ARecordIsReplacedWholeUnderCutsAndFaults) {
  TestDir dir;
  Env& posix = posixEnv();
  const std::string target = dir.file("5");
  ASSERT_EQ(claimBuildFence(posix, target, 2, true), FenceClaim::kCurrent);
  FaultInjectionEnv env(posix);
  env.startRecording(dir.path());
  ASSERT_EQ(claimBuildFence(env, target, 3, true), FenceClaim::kCurrent);
  for (const PowerCut cut : {PowerCut::kLoseUnsynced, PowerCut::kKeepNames, PowerCut::kKeepRemovals}) {
    for (size_t count = 0; count <= env.mutationCount(); ++count) {
      SCOPED_TRACE("cut " + std::to_string(static_cast<int>(cut)) + " after " + std::to_string(count));
      const auto files = env.filesAfterPowerCut(count, cut);
      const auto record = files.find("5.fence");
      ASSERT_NE(record, files.end());
      const std::string text(record->second.begin(), record->second.end());
      EXPECT_TRUE(text == kRecord2 || text == "maptree build fence 3\n") << text;
    }
  }

  TestDir other;
  const std::string again = other.file("5");
  ASSERT_EQ(claimBuildFence(posix, again, 2, true), FenceClaim::kCurrent);
  FaultInjectionEnv failing(posix);
  failing.setFault([](const EnvOperation& op) { return op.kind == EnvOperation::kRename ? EIO : 0; });
  EXPECT_EQ(claimBuildFence(failing, again, 3, true), FenceClaim::kFailed);
  uint64_t recorded = 0;
  ASSERT_TRUE(readBuildFence(posix, again, &recorded));
  EXPECT_EQ(recorded, 2u);
  std::vector<std::string> names;
  ASSERT_TRUE(posix.listDirectory(other.path(), &names));
  EXPECT_EQ(names, std::vector<std::string>{"5.fence"});
}

}  // namespace
}  // namespace maptree

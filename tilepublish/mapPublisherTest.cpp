#include "tilepublish/mapPublisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, Bytes>;

// Every regular file below dir by its path relative to dir.
Files filesBelow(const std::string& dir) {
  Files files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = readFileBytes(entry.path().string());
    }
  }
  return files;
}

Bytes pattern(int32_t w, int32_t h, int32_t bytesPerPixel, int seed) {
  Bytes pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(bytesPerPixel));
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>((i / 3 + static_cast<size_t>(seed) * 37 + (i % 7) * 11) % 251);
  }
  return pixels;
}

// Publishing from a store on read-only media, modelled through the seam:
// every operation on the stores that would write fails with EROFS, as it
// would on a read-only mount (a shared lock opens an existing lock file even
// there, and fails to create a missing one).
class ReadOnlyPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tex.c_str(), 0700);
    ::mkdir(hf.c_str(), 0700);
    {
      const AveragingCombiner colour(3);
      MapServer texture(&colour, 24, 256, 256, posixEnv(), tex, TileCompression::Jpg);
      const Bytes band = pattern(512, 512, 3, 1);
      ASSERT_TRUE(insertImage(texture, ImageBand{{0.0, 0.0, 1.0, 1.0}, {512, 512}, band.data(), 24}));
      const AveragingCombiner height(2);
      MapServer heights(&height, 16, 32, 32, posixEnv(), hf, TileCompression::Raw);
      const Bytes samples = pattern(64, 64, 2, 2);
      ASSERT_TRUE(insertImage(heights, ImageBand{{0.0, 0.0, 1.0, 1.0}, {64, 64}, samples.data(), 16}));
    }
    // A node linked but without a tile header, as a stopped run leaves it:
    // a writer's export would give it its first header.
    {
      NTreeFileStorageFiles storage(posixEnv(), tex, 4);
      std::unique_ptr<TreeNode> first = storage.getNode(1);
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->getOrCreateChild(0));
    }
  }

  // Publishes both stores into a new directory through env; its files.
  Files publish(Env& env, const std::string& name) {
    const std::string out = dir.file(name);
    for (const std::string& sub : {out, out + "/texture", out + "/heightfield"}) ::mkdir(sub.c_str(), 0700);
    {
      MapPublisher publisher("http://example.org/", out + "/", tex, hf, discardLogger(), env, 1);
      EXPECT_TRUE(publisher.isOpen());
      EXPECT_TRUE(publisher.writeService("service.sxml", {1, 2, 3}));
      EXPECT_TRUE(publisher.writeGeometry("geometry.mxml"));
      EXPECT_TRUE(publisher.writeTile("texture/", publisher.getTextureMap(), 0));
      EXPECT_TRUE(publisher.writeTile("heightfield/", publisher.getHeightfieldMap(), 0));
    }
    return filesBelow(out);
  }

  bool onStore(const EnvOperation& op) const {
    return op.path.rfind(tex, 0) == 0 || op.path.rfind(hf, 0) == 0 || op.other.rfind(tex, 0) == 0 ||
           op.other.rfind(hf, 0) == 0;
  }
  static bool writes(const EnvOperation& op) {
    return isMutation(op.kind) || ((op.kind == EnvOperation::kOpen || op.kind == EnvOperation::kLock) &&
                                   op.mode != OpenMode::kRead);
  }

  TestDir dir;
  const std::string tex = dir.file("tex");
  const std::string hf = dir.file("hf");
};

// The same published files as from the writable store, with or without
// the stores' lock files, and no operation for writing attempted on them.
TEST_F(ReadOnlyPublish, GivesTheSameFilesAndWritesNothing) {
  const Files expected = publish(posixEnv(), "writable");
  ASSERT_GT(expected.size(), 7u);
  for (const bool lockFiles : {true, false}) {
    SCOPED_TRACE(lockFiles ? "with lock files" : "without lock files");
    if (!lockFiles) {
      std::remove((tex + "/lock").c_str());
      std::remove((hf + "/lock").c_str());
    }
    const Files before = filesBelow(tex);
    FaultInjectionEnv readOnly(posixEnv());
    readOnly.setFault([this](const EnvOperation& op) {
      if (!onStore(op)) return 0;
      if (op.kind == EnvOperation::kLock) {
        return op.mode != OpenMode::kRead || !fileExists(op.path) ? EROFS : 0;
      }
      return writes(op) ? EROFS : 0;
    });
    EXPECT_EQ(publish(readOnly, lockFiles ? "locked" : "unlocked"), expected);
    for (const EnvOperation& op : readOnly.operations()) {
      EXPECT_FALSE(onStore(op) && writes(op)) << op.path;
    }
    EXPECT_EQ(filesBelow(tex), before);
  }
}

}  // namespace
}  // namespace maptree

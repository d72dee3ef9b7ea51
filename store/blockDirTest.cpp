#include "store/blockDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

class BlockDirTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockDir> open() {
    ::testing::internal::CaptureStdout();
    auto store = std::make_unique<BlockDir>(env, dir.path());
    opened = ::testing::internal::GetCapturedStdout();
    return store;
  }
  Bytes index() const { return readFileBytes(dir.file("index.dat")); }
  void write(BlockDir& store, int32_t number, const Bytes& bytes) {
    ASSERT_TRUE(store.writeBlock(number, bytes.data(), static_cast<int32_t>(bytes.size())));
  }

  TestDir dir;
  FaultInjectionEnv env{posixEnv()};
  std::string opened;
};

TEST_F(BlockDirTest, NewStoreAllocatesFromZeroAndWritesThrough) {
  auto store = open();
  EXPECT_EQ(opened, "Index filename: " + dir.path() + "/index.dat\n");
  EXPECT_TRUE(store->isUsable());
  EXPECT_EQ(index(), Bytes{});

  EXPECT_EQ(store->allocateBlock(), 0);
  EXPECT_EQ(index(), Bytes{0x00});
  // Nothing is reserved until the number is written.
  EXPECT_EQ(store->allocateBlock(), 0);
  EXPECT_EQ(index(), Bytes{0x00});

  write(*store, 0, {1, 2, 3});
  EXPECT_EQ(index(), Bytes{0x01});
  EXPECT_EQ(readFileBytes(dir.file("0")), (Bytes{1, 2, 3}));
  EXPECT_EQ(store->allocateBlock(), 1);
  EXPECT_EQ(index(), (Bytes{0x01, 0x00}));
}

TEST_F(BlockDirTest, FreedBlockIsReusedLowestFirstAndReplacedWhole) {
  auto store = open();
  for (int32_t n = 0; n <= 5; ++n) {
    write(*store, store->allocateBlock(), Bytes(10, static_cast<uint8_t>(n)));
  }
  store->freeBlock(2);
  EXPECT_EQ(index(), (Bytes{1, 1, 0, 1, 1, 1}));
  // The freed block keeps its file until the number is written again.
  EXPECT_TRUE(store->blockExists(2));
  EXPECT_TRUE(store->isBlockFree(2));
  EXPECT_FALSE(store->isBlockUsed(2));

  EXPECT_EQ(store->allocateBlock(), 2);
  write(*store, 2, {9, 9});
  EXPECT_EQ(readFileBytes(dir.file("2")), (Bytes{9, 9}));
  EXPECT_EQ(store->getBlockSize(2), 2);
  EXPECT_EQ(index(), (Bytes{1, 1, 1, 1, 1, 1}));
}

TEST_F(BlockDirTest, WritePastTheEndFillsTheGapWithFreeEntries) {
  auto store = open();
  write(*store, 4, {7});
  EXPECT_EQ(index(), (Bytes{0, 0, 0, 0, 1}));
  EXPECT_EQ(store->allocateBlock(), 0);
}

TEST_F(BlockDirTest, SizesAndShortReads) {
  auto store = open();
  EXPECT_EQ(store->getBlockSize(3), 0);
  EXPECT_FALSE(store->blockExists(3));
  write(*store, 0, {1, 2, 3});
  Bytes buffer(6, 0xee);
  EXPECT_TRUE(store->readBlock(0, buffer.data(), 6));
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 0xee, 0xee, 0xee}));

  ::testing::internal::CaptureStderr();
  Bytes untouched(4, 0x55);
  EXPECT_FALSE(store->readBlock(9, untouched.data(), 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "block read error: " + dir.path() + "/9: No such file or directory\n");
  EXPECT_EQ(untouched, Bytes(4, 0x55));
}

TEST_F(BlockDirTest, ReopenReproducesTheIndexWithoutTruncating) {
  {
    auto store = open();
    write(*store, 0, {1});
    write(*store, 1, {2});
    store->freeBlock(0);
  }
  auto store = open();
  EXPECT_EQ(opened, "Index filename: " + dir.path() + "/index.dat\n");
  EXPECT_EQ(index(), (Bytes{0, 1}));
  EXPECT_TRUE(store->isBlockFree(0));
  EXPECT_FALSE(store->isBlockFree(1));
  EXPECT_EQ(store->allocateBlock(), 0);
}

TEST_F(BlockDirTest, DirectoryPathIsUsedUnchanged) {
  ::testing::internal::CaptureStdout();
  BlockDir store(posixEnv(), dir.path() + "/");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Index filename: " + dir.path() + "//index.dat\n");
  const Bytes data{4, 2};
  EXPECT_TRUE(store.writeBlock(0, data.data(), 2));
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
}

// A block write that fails at any of its steps (the temporary file's open,
// its write, its close, the rename over the block) leaves the previous block
// whole, no temporary file, the number marked used, and the described
// console lines: the byte count line only when the data could not be
// written, then the perror-style report naming the block.
TEST_F(BlockDirTest, FailedWriteLeavesTheOldBlock) {
  struct Case {
    EnvOperation::Kind kind;
    int error;
    const char* out;
    const char* cause;
  };
  const Case cases[] = {
      {EnvOperation::kOpen, EISDIR, "writebytes=-1 size=5000\n", "Is a directory"},
      {EnvOperation::kWrite, EFBIG, "writebytes=-1 size=5000\n", "File too large"},
      {EnvOperation::kClose, EIO, "writebytes=5000 size=5000\n", "Input/output error"},
      {EnvOperation::kRename, ENOSPC, "", "No space left on device"},
  };
  auto store = open();
  write(*store, 0, Bytes(8, 0x11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    env.setFault([&](const EnvOperation& op) {
      const bool temporary = op.path.size() > 4 && op.path.compare(op.path.size() - 4, 4, ".tmp") == 0;
      return op.kind == c.kind && temporary ? c.error : 0;
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Bytes big(5000, 0x22);
    const bool ok = store->writeBlock(0, big.data(), 5000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    env.setFault(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, "block write error: " + dir.path() + "/0: " + c.cause + "\n");
    EXPECT_EQ(readFileBytes(dir.file("0")), Bytes(8, 0x11));
    EXPECT_FALSE(fileExists(dir.file("0.tmp")));
    EXPECT_FALSE(store->isBlockFree(0));
  }
  // A number never written before is marked used all the same.
  env.setFault([](const EnvOperation& op) { return op.kind == EnvOperation::kOpen && op.path.find(".tmp") != std::string::npos ? EACCES : 0; });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Bytes data{1};
  EXPECT_FALSE(store->writeBlock(3, data.data(), 1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "writebytes=-1 size=1\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "block write error: " + dir.path() + "/3: Permission denied\n");
  EXPECT_EQ(index(), (Bytes{1, 0, 0, 1}));
}

// A failing index write is reported, and the write answers false although
// the block itself is in place.
TEST_F(BlockDirTest, FailedIndexWriteIsReported) {
  auto store = open();
  write(*store, 0, Bytes{1});
  env.setFault([](const EnvOperation& op) {
    return op.kind == EnvOperation::kWrite && op.path.find("index.dat") != std::string::npos ? ENOSPC : 0;
  });
  ::testing::internal::CaptureStderr();
  const Bytes data{5, 6};
  EXPECT_FALSE(store->writeBlock(0, data.data(), 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "index write error: " + dir.path() + "/index.dat: No space left on device\n");
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
}

// The store's files are not reached through links planted in the directory.
TEST_F(BlockDirTest, LinksInTheStoreAreNotFollowed) {
  auto store = open();
  TestDir outside;
  writeFileBytes(outside.file("victim"), Bytes{42});
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), dir.file("0.tmp").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), dir.file("1").c_str()), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Bytes data{7};
  EXPECT_FALSE(store->writeBlock(0, data.data(), 1));
  Bytes buffer(1, 0);
  EXPECT_FALSE(store->readBlock(1, buffer.data(), 1));
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Too many levels of symbolic links"), std::string::npos) << err;
  EXPECT_EQ(readFileBytes(outside.file("victim")), Bytes{42});
  EXPECT_EQ(store->getBlockSize(1), 0);
}

TEST(BlockDirOpen, MissingDirectoryMakesTheStoreUnusable) {
  TestDir dir;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  BlockDir store(posixEnv(), dir.file("absent"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot open index file.: " + dir.file("absent") + "/index.dat: No such file or directory\n");
  EXPECT_FALSE(store.isUsable());
}

TEST(BlockDirDeathTest, BrokenChecksStopWithStatus3) {
  TestDir dir;
  ::testing::internal::CaptureStdout();
  BlockDir store(posixEnv(), dir.path());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EXIT(store.isBlockFree(0), ::testing::ExitedWithCode(3),
              "Broken internal check: number < indexArraySize \\(source blockIndex\\)");
  const uint8_t byte = 0;
  EXPECT_EXIT(store.writeBlock(0, &byte, 0), ::testing::ExitedWithCode(3), "size>0 \\(source blockDir\\)");
}

}  // namespace
}  // namespace maptree

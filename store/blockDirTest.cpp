#include "store/blockDir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "base/report.h"
#include "base/testDir.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

class BlockDirTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockDir> open() {
    ::testing::internal::CaptureStdout();
    auto store = std::make_unique<BlockDir>(dir.path());
    opened = ::testing::internal::GetCapturedStdout();
    return store;
  }
  Bytes index() const { return readFileBytes(dir.file("index.dat")); }
  void write(BlockDir& store, int32_t number, const Bytes& bytes) {
    ASSERT_TRUE(store.writeBlock(number, bytes.data(), static_cast<int32_t>(bytes.size())));
  }

  TestDir dir;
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

  resetFailures();
  ::testing::internal::CaptureStderr();
  Bytes untouched(4, 0x55);
  EXPECT_FALSE(store->readBlock(9, untouched.data(), 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "block read error: " + dir.path() + "/9: No such file or directory\n");
  EXPECT_EQ(untouched, Bytes(4, 0x55));
  EXPECT_EQ(failureCount(), 1);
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
  BlockDir store(dir.path() + "/");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Index filename: " + dir.path() + "//index.dat\n");
  const Bytes data{4, 2};
  EXPECT_TRUE(store.writeBlock(0, data.data(), 2));
  EXPECT_EQ(readFileBytes(dir.file("0")), data);
}

// A write that fails part way (here: a file size limit cuts it short; the
// limit stays above what the captured console output needs)
// leaves the previous block whole and no temporary file behind.
TEST_F(BlockDirTest, FailedWriteLeavesTheOldBlock) {
  auto store = open();
  write(*store, 0, Bytes(8, 0x11));
  struct stat before;
  ASSERT_EQ(::stat(dir.file("0").c_str(), &before), 0);

  resetFailures();
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Bytes big(5000, 0x22);
  const bool ok = store->writeBlock(0, big.data(), 5000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "writebytes=1000 size=5000\n");
  EXPECT_EQ(err, "block write error: " + dir.path() + "/0: File too large\n");
  EXPECT_EQ(failureCount(), 1);
  EXPECT_EQ(readFileBytes(dir.file("0")), Bytes(8, 0x11));
  EXPECT_FALSE(fileExists(dir.file("0.tmp")));
  EXPECT_FALSE(store->isBlockFree(0));
}

TEST_F(BlockDirTest, UnopenableBlockFileIsReportedAndStillMarkedUsed) {
  auto store = open();
  // A directory where the temporary file should go makes the open fail.
  ASSERT_EQ(::mkdir(dir.file("3.tmp").c_str(), 0700), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Bytes data{1};
  EXPECT_FALSE(store->writeBlock(3, data.data(), 1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "writebytes=-1 size=1\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "block write error: " + dir.path() + "/3: Is a directory\n");
  EXPECT_EQ(index(), (Bytes{0, 0, 0, 1}));
}

TEST(BlockDirOpen, MissingDirectoryMakesTheStoreUnusable) {
  TestDir dir;
  resetFailures();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  BlockDir store(dir.file("absent"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot open index file.: " + dir.file("absent") + "/index.dat: No such file or directory\n");
  EXPECT_FALSE(store.isUsable());
  EXPECT_EQ(failureCount(), 1);
}

TEST(BlockDirDeathTest, BrokenChecksStopWithStatus3) {
  TestDir dir;
  ::testing::internal::CaptureStdout();
  BlockDir store(dir.path());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EXIT(store.isBlockFree(0), ::testing::ExitedWithCode(3),
              "Broken internal check: number < indexArraySize \\(source blockIndex\\)");
  const uint8_t byte = 0;
  EXPECT_EXIT(store.writeBlock(0, &byte, 0), ::testing::ExitedWithCode(3), "size>0 \\(source blockDir\\)");
}

}  // namespace
}  // namespace maptree

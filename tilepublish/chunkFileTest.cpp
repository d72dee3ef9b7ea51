/*
 * Pins down the exact bytes, permissions and error reports of ChunkFile by writing into the
 * fixture's directory and reading the result back. Each writer lives in an inner block, so its
 * destructor has closed the file before the checks that follow. Failures come from a directory
 * that does not exist and from an Env that injects errno values. Standard error is captured around
 * the writer's whole life, so a second report from the destructor would fail the comparison.
 */
#include "tilepublish/chunkFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/faultInjectionEnv.h"
#include "base/testDir.h"

namespace maptree {
namespace {

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

class ChunkFileTest : public ::testing::Test {
 protected:
  TestDir dir;
};

TEST_F(ChunkFileTest, LengthLinesAndChunksWithoutSeparators) {
  const std::string path = dir.file("a.mxml");
  {
    ChunkFile file(path);
    ASSERT_TRUE(file.isOpen());
    file.writeChunkCount(3);
    file.writeTextChunk("<x/> ");
    file.writeChunk(std::vector<uint8_t>{});
    // A line feed, a NUL and a digit inside a chunk must come through as plain data, since only
    // the length line delimits it.
    const std::vector<uint8_t> bytes = {'\n', 0x00, '\r', '9'};
    file.writeChunk(bytes);
    EXPECT_TRUE(file.close());
  }
  // The length is passed because the expected text contains a NUL: 2 for the count line, 2 + 5, 2
  // + 0 and 2 + 4 for the chunks make 17.
  EXPECT_EQ(readText(path), std::string("3\n5\n<x/> 0\n4\n\n\0\r9", 17));
}

TEST_F(ChunkFileTest, NumbersHaveNoPaddingOrSign) {
  const std::string path = dir.file("n.mxml");
  {
    ChunkFile file(path);
    file.writeChunkCount(0);
    file.writeChunkCount(10);
    file.writeChunk(std::vector<uint8_t>(1000, 'a'));
  }
  EXPECT_EQ(readText(path), "0\n10\n1000\n" + std::string(1000, 'a'));
}

TEST_F(ChunkFileTest, ExistingFileIsReplacedWholeAndNewFileIsReadableAsTheUmaskAllows) {
  const std::string path = dir.file("old.mxml");
  // The old 500 bytes outnumber the 6 new ones, so any missing truncation would leave a tail of z.
  writeFileBytes(path, std::vector<uint8_t>(500, 'z'));
  {
    ChunkFile file(path);
    file.writeChunkCount(1);
    file.writeTextChunk("t ");
  }
  EXPECT_EQ(readText(path), "1\n2\nt ");

  // Published files are for a web server: everyone may read them, as far
  // as the umask lets them.
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{0, 0666}, {022, 0644}, {077, 0600}}) {
    // The mode applies only when a file is created, so each mask gets its own name, with the mask
    // in decimal (022 gives new18.mxml).
    const std::string fresh = dir.file("new" + std::to_string(mask) + ".mxml");
    const mode_t old = ::umask(mask);
    {
      ChunkFile file(fresh);
    }
    ::umask(old);
    struct stat status;
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, mode) << "umask " << mask;
  }
}

TEST_F(ChunkFileTest, FileThatCannotBeCreatedIsReportedOnceAndWritesDoNothing) {
  const std::string path = dir.file("texture/0.mxml");
  ::testing::internal::CaptureStderr();
  {
    ChunkFile file(path);
    EXPECT_FALSE(file.isOpen());
    file.writeChunkCount(2);
    file.writeTextChunk("abc");
    file.writeChunk(std::vector<uint8_t>{1});
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.close());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot create output file: " + path + ": No such file or directory\n");
  EXPECT_FALSE(fileExists(path));
}

TEST_F(ChunkFileTest, WriteOrCloseErrorIsReportedOnceWithTheName) {
  const std::pair<EnvOperation::Kind, const char*> cases[] = {{EnvOperation::kWrite, "No space left on device"},
                                                              {EnvOperation::kClose, "Input/output error"}};
  for (const auto& [kind, cause] : cases) {
    FaultInjectionEnv env(posixEnv());
    // The second write fails: a disk that fills up part way.
    int writes = 0;
    env.setFault([&, kind = kind](const EnvOperation& op) {
      if (op.kind != kind) {
        return 0;
      }
      // Only writes advance the counter: the count line is write 1, and the length line "3\n" is
      // write 2 and fails with ENOSPC.
      return kind == EnvOperation::kClose || ++writes == 2 ? (kind == EnvOperation::kClose ? EIO : ENOSPC) : 0;
    });
    const std::string path = dir.file("full.mxml");
    ::testing::internal::CaptureStderr();
    {
      ChunkFile file(path, env);
      ASSERT_TRUE(file.isOpen());
      file.writeChunkCount(2);
      file.writeTextChunk("abc");
      file.writeChunk(std::vector<uint8_t>(100, 1));
      EXPECT_FALSE(file.close());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "output write error: " + path + ": " + cause + "\n");
  }
}

}  // namespace
}  // namespace maptree

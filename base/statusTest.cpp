/*
 * Checks how a Status builds its message and keeps its code and errno, how reportStatus prints it,
 * and how a Logger receives formatted text. The first test is a table: each row pairs a finished
 * Status with the values its accessors must return, and one loop compares them. The other two
 * compare the whole captured output, so a stray or missing character fails them.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/logger.h"
#include "base/report.h"

namespace maptree {
namespace {

// The texts are those the reports have always printed: the report of a
// failed call is "what: file: <text of errno>", as perror gives it.
TEST(Status, MessagesArePerrorStyleAndKeepTheirCause) {
  struct Case {
    Status status;
    Status::Code code;
    std::string message;
    // The errno given to fromErrno, which must survive withContext and also; 0 for a status made
    // from plain text.
    int error;
  };
  // An empty file name drops the "file: " part, and context added to an ok status leaves it ok.
  // When both sides of also failed, the first keeps its code and errno and the second adds only a
  // line of text: ENOSPC, then corruption, stays kIoError.
  const Case cases[] = {
      {Status(), Status::Code::kOk, "", 0},
      {Status::fromErrno("data/7", ENOSPC), Status::Code::kIoError, "data/7: No space left on device", ENOSPC},
      {Status::fromErrno("", EACCES), Status::Code::kIoError, "Permission denied", EACCES},
      {Status::ioError("data/index.dat", "short read"), Status::Code::kIoError, "data/index.dat: short read", 0},
      {Status::corruption("block 3", "missing or free block"), Status::Code::kCorruption,
       "block 3: missing or free block", 0},
      {Status::invalidArgument("data", "the store is open for reading only"), Status::Code::kInvalidArgument,
       "data: the store is open for reading only", 0},
      {Status::noMemory("data/index.dat"), Status::Code::kNoMemory, "data/index.dat: out of memory", 0},
      {Status::fromErrno("data/7", EIO).withContext("block write error"), Status::Code::kIoError,
       "block write error: data/7: Input/output error", EIO},
      {Status().withContext("block write error"), Status::Code::kOk, "", 0},
      {Status().also(Status::ioError("data/index.dat", "short read")), Status::Code::kIoError,
       "data/index.dat: short read", 0},
      {Status::fromErrno("data/7", ENOSPC).also(Status()), Status::Code::kIoError, "data/7: No space left on device",
       ENOSPC},
      {Status::fromErrno("data/7", ENOSPC).also(Status::corruption("data/index.dat", "x")), Status::Code::kIoError,
       "data/7: No space left on device\ndata/index.dat: x", ENOSPC},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share these checks.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.status.ok(), c.code == Status::Code::kOk);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.errorNumber(), c.error);
  }
}

TEST(Status, ReportPrintsTheMessageOnStandardErrorAndNothingForOk) {
  ::testing::internal::CaptureStderr();
  // Any output here would precede the expected line and fail the comparison.
  reportStatus(Status());
  reportStatus(Status::fromErrno("data/index.dat", ENOENT).withContext("Cannot open index file."));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot open index file.: data/index.dat: No such file or directory\n");
}

// logf formats past any fixed buffer and hands the text over in one call.
TEST(Logger, LogfHandsOverTheWholeFormattedText) {
  CollectingLogger log;
  const std::string name(5000, 'n');
  logf(log, "Index filename: %s\n", name.c_str());
  // Empty text must add nothing: in the result the dot directly follows the newline.
  logf(log, "%s", "");
  log.write(".");
  EXPECT_EQ(log.text(), "Index filename: " + name + "\n.");
  log.clear();
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace maptree

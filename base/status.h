// The result of an operation that can fail, in the form of LevelDB's Status:
// ok, or a code and a message that says what failed, with the file it
// concerns. Library code returns it instead of printing; the layer that can
// do nothing more about a failure (at the latest a program's main) prints
// it with reportStatus (base/report.h), and only main turns it into an exit
// status.
//
// The message is the whole perror-style text without its line end: "what:
// file: cause", e.g. "block write error: data/7: No space left on device".
// fromErrno gives "file: <text of errno>" and withContext puts "what: " in
// front, so the texts of the reports stay those the tools have always
// printed.
#ifndef MAPTREE_BASE_STATUS_H
#define MAPTREE_BASE_STATUS_H

#include <string>

namespace maptree {

class Status {
 public:
  enum class Code {
    kOk,
    kIoError,          // the system refused (errno() tells why) or a file was cut short
    kCorruption,       // what is on disk is not what it must be
    kInvalidArgument,  // the caller asked for what cannot be done (a reader's write)
    kNoMemory,         // an allocation failed
  };

  // Ok.
  Status() = default;

  // "file: <strerror(error)>", kIoError, keeping error. file may be empty:
  // then the text of errno alone.
  static Status fromErrno(const std::string& file, int error);
  // "file: detail" (or detail alone for an empty file) with the given code.
  static Status ioError(const std::string& file, const std::string& detail);
  static Status corruption(const std::string& file, const std::string& detail);
  static Status invalidArgument(const std::string& file, const std::string& detail);
  static Status noMemory(const std::string& file);  // detail "out of memory"

  // This status with "what: " in front of its message; ok stays ok.
  Status withContext(const std::string& what) const;
  // This status when it is a failure, with later's message as a further
  // line of its report (one operation that failed twice says both, as its
  // reports did); later when this one is ok. The code stays the first's.
  Status also(const Status& later) const;

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The errno behind a fromErrno status; 0 for every other.
  int errorNumber() const { return error_; }
  // Empty for ok.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message, int error);

  Code code_ = Code::kOk;
  std::string message_;
  int error_ = 0;
};

}  // namespace maptree

#endif

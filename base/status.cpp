/*
 * Builds failures with the file name in front of the detail, and lengthens their message while
 * code and errno stay those of the first failure.
 */
#include "base/status.h"

#include <cstring>
#include <utility>

namespace maptree {
namespace {

std::string joined(const std::string& file, const std::string& detail) {
  return file.empty() ? detail : file + ": " + detail;
}

}  // namespace

Status::Status(Code code, std::string message, int error)
    : code_(code), message_(std::move(message)), error_(error) {}

Status Status::fromErrno(const std::string& file, int error) {
  return Status(Code::kIoError, joined(file, std::strerror(error)), error);
}

Status Status::ioError(const std::string& file, const std::string& detail) {
  return Status(Code::kIoError, joined(file, detail), 0);
}

Status Status::corruption(const std::string& file, const std::string& detail) {
  return Status(Code::kCorruption, joined(file, detail), 0);
}

Status Status::invalidArgument(const std::string& file, const std::string& detail) {
  return Status(Code::kInvalidArgument, joined(file, detail), 0);
}

Status Status::noMemory(const std::string& file) { return Status(Code::kNoMemory, joined(file, "out of memory"), 0); }

Status Status::withContext(const std::string& what) const {
  if (ok()) {
    return *this;
  }
  // Each layer adds its text at the front, so the outermost context reads first: "f: full" wrapped
  // in "write" and then "save" becomes "save: write: f: full".
  return Status(code_, what + ": " + message_, error_);
}

Status Status::also(const Status& later) const {
  if (ok()) {
    return later;
  }
  if (later.ok()) {
    return *this;
  }
  // Only the message of later survives, on a line of its own; its code and errno are dropped.
  return Status(code_, message_ + "\n" + later.message_, error_);
}

}  // namespace maptree

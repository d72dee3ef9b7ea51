// Console reports of failures, in the form of the C library's perror. They
// only print: whether an operation failed travels back to its caller as its
// result, and only a program's main turns results into an exit status.
#ifndef MAPTREE_BASE_REPORT_H
#define MAPTREE_BASE_REPORT_H

#include <string>

#include "base/status.h"

namespace maptree {

// Prints the message of status and a line end to standard error, after
// flushing standard output; nothing for an ok status.
void reportStatus(const Status& status);

// Prints "message: file: <text of errno>\n" to standard error (the file part
// only when file is not empty). errno is read on entry, so call it right
// after the failing system call; it is left as it was.
void reportSystemError(const std::string& message, const std::string& file);

// Prints "message: file: detail\n" to standard error for failures that have no
// errno behind them (a damaged store, an undecodable stream).
void reportError(const std::string& message, const std::string& file, const std::string& detail);

}  // namespace maptree

#endif

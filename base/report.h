// Console reports of failures, in the form of the C library's perror, and the
// process-wide memory of them that lets each program pick its exit status.
// Library code reports and goes on; only a program's main decides what a
// reported failure means for the run.
#ifndef MAPTREE_BASE_REPORT_H
#define MAPTREE_BASE_REPORT_H

#include <string>

namespace maptree {

// Prints "message: file: <text of errno>\n" to standard error (the file part
// only when file is not empty) and remembers that a failure was reported.
// errno is read on entry, so call it right after the failing system call.
void reportSystemError(const std::string& message, const std::string& file);

// Prints "message: file: detail\n" to standard error for failures that have no
// errno behind them (a damaged store, an undecodable stream) and remembers it.
void reportError(const std::string& message, const std::string& file, const std::string& detail);

// Number of failures reported through the two calls above since the process
// started (or since the last resetFailures()).
int failureCount();

// Forgets earlier failures; for tests that run several operations in one process.
void resetFailures();

}  // namespace maptree

#endif

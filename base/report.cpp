#include "base/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace maptree {
namespace {

void printReport(const std::string& message, const std::string& file, const char* detail) {
  // Standard output may hold progress text without a line end ("."); flush it
  // first so that the two streams interleave in the order things happened.
  std::fflush(stdout);
  if (file.empty()) {
    std::fprintf(stderr, "%s: %s\n", message.c_str(), detail);
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", message.c_str(), file.c_str(), detail);
  }
}

}  // namespace

void reportStatus(const Status& status) {
  if (status.ok()) {
    return;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", status.message().c_str());
}

void reportSystemError(const std::string& message, const std::string& file) {
  const int saved = errno;
  printReport(message, file, std::strerror(saved));
  errno = saved;
}

void reportError(const std::string& message, const std::string& file, const std::string& detail) {
  printReport(message, file, detail.c_str());
}

}  // namespace maptree

/*
 * Formats text and hands it to a sink: standard output, nothing, or a string guarded by a mutex.
 */
#include "base/logger.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace maptree {

void logf(Logger& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the second
  // pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    // One byte more for the terminating zero: "a%d" with 12 has length 3, needs 4 bytes and passes
    // on 3.
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    log.write(std::string(text.data(), static_cast<size_t>(length)));
  }
  va_end(args);
}

void StdoutLogger::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Logger& discardLogger() {
  static DiscardLogger discard;
  return discard;
}

void CollectingLogger::write(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex);
  collected += text;
}

std::string CollectingLogger::text() const {
  std::lock_guard<std::mutex> hold(mutex);
  return collected;
}

void CollectingLogger::clear() {
  std::lock_guard<std::mutex> hold(mutex);
  collected.clear();
}

}  // namespace maptree

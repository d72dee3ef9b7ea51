// Where the described console lines go. Library code never writes to
// standard output: it hands its lines to a Logger that its caller passes
// down, and only a program's main chooses the one behind them (standard
// output, or nothing for -q). Tests collect the lines instead.
//
// Text is taken as it is, in the order of the calls: a described line is
// handed over whole with its line end, a progress "." on its own. A pipeline
// that works on several threads hands over its lines in its own fixed order
// from one thread, so what a Logger receives is the same at any thread
// count.
#ifndef MAPTREE_BASE_LOGGER_H
#define MAPTREE_BASE_LOGGER_H

#include <mutex>
#include <string>

namespace maptree {

class Logger {
 public:
  Logger() = default;
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Takes text (no terminating zero counts; any bytes, line ends included).
  // Safe to call from several threads: each call's text stays whole.
  virtual void write(const std::string& text) = 0;
};

// Formats like printf and hands the text to log in one call.
void logf(Logger& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes to the process's standard output through stdio, unchanged, so that
// the text interleaves with the reports on standard error as before (those
// flush standard output first). Holds no state.
class StdoutLogger final : public Logger {
 public:
  void write(const std::string& text) override;
};

// Drops everything: -q, and callers that have no use for the lines.
class DiscardLogger final : public Logger {
 public:
  void write(const std::string&) override {}
};

// A DiscardLogger shared by every caller (it holds no state), for objects
// that were given no Logger.
Logger& discardLogger();

// Keeps everything, for tests.
class CollectingLogger final : public Logger {
 public:
  void write(const std::string& text) override;
  // All text so far, in order.
  std::string text() const;
  // Forgets the text so far.
  void clear();

 private:
  mutable std::mutex mutex;
  std::string collected;
};

}  // namespace maptree

#endif

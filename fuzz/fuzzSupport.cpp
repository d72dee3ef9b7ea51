/*
 * Decides what a failed internal check does to a fuzzing process and manages the scratch files its
 * runs use. onBrokenCheck passes a failure to throwingHandler, which looks it up in the set filled
 * by setUp and either throws to the harness or aborts. A caught CheckStop goes to countCheck,
 * whose totals are printed at exit. For store inputs, startStoreRun splits the bytes and empties
 * the scratch directory, then writeStore lays the parts out as files.
 */
#include "fuzz/fuzzSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "base/check.h"
#include "format/storeFiles.h"

namespace maptree {
namespace fuzz {
namespace {

std::set<std::string>& allowedChecks() {
  static std::set<std::string> allowed;
  return allowed;
}

std::map<std::string, long>& tally() {
  static std::map<std::string, long> counts;
  return counts;
}

}  // namespace

[[noreturn]] void throwingHandler(const char* condition, const char* file) {
  CheckStop stop;
  stop.condition = condition;
  stop.file = file;
  // The match is on the exact condition text, spaces included, so an allowed entry must be spelled
  // just as the handler receives it; the source file plays no part.
  if (allowedChecks().count(stop.condition) == 0) {
    // Not one of the invariants a damaged input may reach: a real fault.
    std::fprintf(stderr, "fuzz: broken internal check not allowed here: %s (source %s)\n", condition, file);
    std::abort();
  }
  throw stop;
}

namespace {

void printTally() {
  if (tally().empty()) {
    std::fprintf(stderr, "fuzz: no internal check reached\n");
    return;
  }
  for (const auto& entry : tally()) {
    std::fprintf(stderr, "fuzz: check reached %ld times: %s\n", entry.second, entry.first.c_str());
  }
}

std::string madeDir;

void removeTree(const std::string& dir, bool keepTop) {
  if (dir.empty()) return;
  ::nftw(dir.c_str(),
         [](const char* p, const struct stat*, int, struct FTW* f) {
           // The walk reports a directory after its contents, so its entries are gone before it is
           // removed itself. Level 0 is dir, left to the keepTop test below. Symbolic links are
           // removed, not followed.
           if (f->level > 0) ::remove(p);
           return 0;
         },
         16, FTW_DEPTH | FTW_PHYS);
  if (!keepTop) ::rmdir(dir.c_str());
}

void removeScratch() { removeTree(madeDir, false); }

}  // namespace

void setUp(const std::vector<std::string>& allowed) {
  allowedChecks().insert(allowed.begin(), allowed.end());
  // The tally exists before the handler that prints it is registered, so it
  // is destroyed only after that handler ran.
  tally().clear();
  // Text still buffered must go out before the descriptor is redirected, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }
  std::atexit(printTally);
}

void countCheck(const CheckStop& stop) { ++tally()[stop.condition + " (source " + stop.file + ")"]; }

const std::string& scratchDir() {
  if (madeDir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/maptree-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    madeDir = buffer.data();
    std::atexit(removeScratch);
  }
  return madeDir;
}

void emptyDir(const std::string& dir) { removeTree(dir, true); }

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < size) {
    // A write may take only part of the bytes, so the loop resumes at done; a size of 0 just
    // leaves an empty file.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool storeParts(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* parts) {
  if (size > (1u << 20)) return false;
  *parts = splitParts(data, size);
  return parts->size() <= 17;
}

std::vector<std::vector<uint8_t>> splitParts(const uint8_t* data, size_t size) {
  const size_t sepLength = std::strlen(kPartSeparator);
  const uint8_t* sep = reinterpret_cast<const uint8_t*>(kPartSeparator);
  std::vector<std::vector<uint8_t>> parts;
  const uint8_t* begin = data;
  const uint8_t* end = data + size;
  for (;;) {
    // With no separator left the search returns end, and the tail becomes the last part. Empty
    // input thus gives one empty part, so writeStore can rely on parts[0]; a separator at the very
    // end adds an empty part.
    const uint8_t* at = std::search(begin, end, sep, sep + sepLength);
    parts.emplace_back(begin, at);
    if (at == end) break;
    begin = at + sepLength;
  }
  return parts;
}

std::vector<std::string> storeWalkChecks() { return {"number < indexArraySize", "blocksize>=getHeaderSize()"}; }

bool startStoreRun(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* parts) {
  if (!storeParts(data, size, parts)) return false;
  emptyDir(scratchDir());
  return true;
}

void writeStore(const std::string& dir, const std::vector<std::vector<uint8_t>>& parts) {
  ::mkdir(dir.c_str(), 0700);
  writeFile(indexFilePath(dir), parts[0].data(), parts[0].size());
  for (size_t i = 1; i < parts.size(); ++i) {
    writeFile(blockFilePath(dir, static_cast<int32_t>(i - 1)), parts[i].data(), parts[i].size());
  }
}

}  // namespace fuzz

// Every harness calls setUp first, so a broken check always meets the
// allowed list.
void onBrokenCheck(const char* condition, const char* file) { fuzz::throwingHandler(condition, file); }

}  // namespace maptree

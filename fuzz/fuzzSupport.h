// Shared pieces of the libFuzzer harnesses: a check handler that unwinds
// instead of ending the process, the tally of the checks a run reached, a
// scratch directory per process and silenced standard output.
#ifndef MAPTREE_FUZZ_FUZZSUPPORT_H
#define MAPTREE_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace maptree {
namespace fuzz {

// Thrown by the installed check handler: a broken internal check stops the
// operation that hit it, and the harness goes on with the next input.
struct CheckStop : std::exception {
  std::string condition;
  std::string file;
  const char* what() const noexcept override { return condition.c_str(); }
};

// Records the allowed checks for the unwinding check hook, sends standard output to /dev/null
// (the library's progress lines would drown the fuzzer's own) and arranges
// for the check tally to be printed on standard error at exit. allowed
// lists the checks a damaged input may reach by design; reaching any other
// aborts, so the fuzzer keeps the input that did it. Call once, from
// LLVMFuzzerInitialize.
void setUp(const std::vector<std::string>& allowed);

// Throws CheckStop for an allowed check and aborts for any other; the
// harness's onBrokenCheck, replacing the library's at link time.
[[noreturn]] void throwingHandler(const char* condition, const char* file);

// Counts one stopped check (called by the harness's catch clause).
void countCheck(const CheckStop& stop);

// A directory of this process's own below TMPDIR (or /tmp), made on first
// use and removed at exit.
const std::string& scratchDir();

// Removes every entry of dir (not dir itself).
void emptyDir(const std::string& dir);

// Replaces the file path with size bytes from data.
void writeFile(const std::string& path, const uint8_t* data, size_t size);

// Splits data at every occurrence of the separator below: the store
// harness's inputs are the index SEP "block 0" SEP "block 1" ...
constexpr char kPartSeparator[] = "\xff\xfe" "BLK";
std::vector<std::vector<uint8_t>> splitParts(const uint8_t* data, size_t size);

// The parts of a store harness's input (splitParts), or false for an input
// the harnesses leave out: over 1 MiB, or more than the index and 16 blocks
// (small stores reach every path, and keep each run short).
bool storeParts(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* parts);

// The checks that walking a damaged store may reach by design (a block
// number past the index, a block shorter than its links): the allowed list
// of the harnesses that read the stores their input makes.
std::vector<std::string> storeWalkChecks();

// The start of a store harness's run: the parts of its input (storeParts)
// and an empty scratch directory for the stores it lays out there. False
// for an input the harnesses leave out.
bool startStoreRun(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* parts);

// Lays parts out as a store in dir (made when missing): part 0 becomes
// the index file, part k + 1 block file k (format/storeFiles.h).
void writeStore(const std::string& dir, const std::vector<std::vector<uint8_t>>& parts);

}  // namespace fuzz
}  // namespace maptree

#endif

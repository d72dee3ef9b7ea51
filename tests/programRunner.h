// Test support for the whole-program tests: run a built program in a
// directory and collect its exit status and console text, and read or lay
// out directory trees as maps of names to bytes. Used by tests only.
#ifndef MAPTREE_TESTS_PROGRAMRUNNER_H
#define MAPTREE_TESTS_PROGRAMRUNNER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace maptree {

// A sanitizer report ends the child with this status, which neither program
// uses itself.
constexpr int kSanitizerStatus = 66;

// What one run of a program left: its exit status (128 + the signal for a
// child killed by a signal, -1 when it could not be started or waited for)
// and the bytes it wrote to standard output and standard error.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program with args in directory cwd and waits for it. Standard output
// and error go to two files beside cwd (cwd + ".stdout", cwd + ".stderr"),
// which are read into the result and removed, so that nothing is added to
// cwd itself. The child's sanitizers end it with kSanitizerStatus on a
// report. A child that cannot enter cwd or start program ends with 125 or
// 127.
ProgramRun runProgram(const std::string& program, const std::string& cwd, const std::vector<std::string>& args);

// A command line and what its run must print and return: the exact standard
// output, and standard error either empty or containing errContains.
struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string errContains;
};

// Checks run against c with gtest expectations.
void expectRunAsCase(const ProgramRun& run, const CommandLineCase& c);

// The names in directory path, without "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> listDir(const std::string& path);

// Every entry below dir by its name relative to dir: a file with its bytes,
// a directory as its name followed by "/" with no bytes (its entries follow
// under that prefix). A symbolic link is read as the file it points to and
// never descended.
using DirSnapshot = std::map<std::string, std::vector<uint8_t>>;
DirSnapshot snapshot(const std::string& dir);

// Creates dir when missing and lays out a snapshot in it: every directory
// is made before its entries (a name sorts before the names it prefixes),
// every file written whole.
void restore(const std::string& dir, const DirSnapshot& entries);

// A whole file as text; empty when it cannot be read.
std::string readText(const std::string& path);

}  // namespace maptree

#endif

/*
 * Forks and executes a program with its console output redirected to files, then reads those files
 * back into the result. The directory half turns a tree into a sorted map and writes such a map
 * out again, so tests can seed a store, run a program over it and compare trees by map equality.
 * Runs sharing a working directory must follow one another, because their output file names derive
 * from that directory alone.
 */
#include "tests/programRunner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/testDir.h"

namespace maptree {

ProgramRun runProgram(const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
  const std::string outPath = cwd + ".stdout";
  const std::string errPath = cwd + ".stderr";
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a child of a possibly threaded process.
  const std::string sanitizerExit = ":exitcode=" + std::to_string(kSanitizerStatus);
  const std::string asanOptions = "detect_leaks=1:abort_on_error=0" + sanitizerExit;
  const std::string ubsanOptions = "print_stacktrace=1:halt_on_error=1" + sanitizerExit;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // These pointers borrow from program and args, which outlive the fork, so no string is copied.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The output files are opened before chdir, so a relative cwd names the same files here as in
    // the parent's later reads.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(125);
    }
    ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    ::setenv("UBSAN_OPTIONS", ubsanOptions.c_str(), 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ProgramRun run;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
    // A child killed by signal 9, for example, yields 128 + 9 = 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  run.out = readText(outPath);
  run.err = readText(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}

void expectRunAsCase(const ProgramRun& run, const CommandLineCase& c) {
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  // An empty string is found in every text, so the search below could not check for silence.
  if (c.errContains.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
  }
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void snapshotInto(const std::string& dir, const std::string& prefix, DirSnapshot& entries) {
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    // lstat does not follow links, so a link to a directory cannot send the recursion round a
    // loop.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      entries[prefix + name + "/"] = {};
      snapshotInto(path, prefix + name + "/", entries);
    } else {
      entries[prefix + name] = readFileBytes(path);
    }
  }
}

}  // namespace

DirSnapshot snapshot(const std::string& dir) {
  DirSnapshot entries;
  snapshotInto(dir, "", entries);
  return entries;
}

void restore(const std::string& dir, const DirSnapshot& entries) {
  ::mkdir(dir.c_str(), 0700);
  // Entries already in dir but absent from the snapshot stay there.
  for (const auto& e : entries) {
    if (!e.first.empty() && e.first.back() == '/') {
      ::mkdir((dir + "/" + e.first).c_str(), 0700);
    } else {
      writeFileBytes(dir + "/" + e.first, e.second);
    }
  }
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace maptree

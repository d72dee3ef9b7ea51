// The cost of clearing stale temporaries when a writer opens its store, set
// beside what opening costs anyway. The store directory (--dir, default
// /tmp/maptree-storeBench) gets --blocks empty block files "0".."N-1"
// (default 1,000,000; empty files list as fast as full ones) and an
// index.dat marking them used; it is made once and kept for later runs.
// Each benchmark then measures, warm in the page cache as a run that
// follows another finds it:
//   listDirectory        Env::listDirectory of the whole store
//   removeTemporaries    removeStaleTemporaries with --temporaries stale
//                        temporaries of another process (default 400; made
//                        again, untimed, before every iteration)
//   removeNone           removeStaleTemporaries with none to remove
//   loadIndex            BlockIndex opening and reading index.dat
//   openWriterStore      the whole BlockDir open and close of a writer
//                        after one that ended cleanly (lock, mark, index),
//                        which every import pays once
//   openAfterKill        the same after a killed writer: its mark in the
//                        lock file and --temporaries of its temporaries,
//                        which the open lists and removes
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving
// for medians of alternating runs on a shared machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "format/storeFiles.h"
#include "store/blockDir.h"
#include "store/blockIndex.h"

namespace {

struct Settings {
  std::string dir = "/tmp/maptree-storeBench";
  long blocks = 1000000;
  long temporaries = 400;
};

Settings settings;

// Sends standard output to /dev/null for the life of the object (the index
// prints its file name).
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved = -1;
};

bool touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && ::close(fd) == 0;
}

// The block files and the index, unless a previous run left them.
bool makeStore() {
  ::mkdir(settings.dir.c_str(), 0700);
  const std::string last = maptree::blockFilePath(settings.dir, static_cast<int32_t>(settings.blocks - 1));
  struct stat status;
  if (::stat(last.c_str(), &status) == 0) {
    return true;
  }
  for (long n = 0; n < settings.blocks; ++n) {
    if (!touch(maptree::blockFilePath(settings.dir, static_cast<int32_t>(n)))) {
      std::perror(settings.dir.c_str());
      return false;
    }
  }
  const std::vector<char> used(static_cast<size_t>(settings.blocks), 1);
  FILE* index = std::fopen(maptree::indexFilePath(settings.dir).c_str(), "wb");
  return index != nullptr && std::fwrite(used.data(), 1, used.size(), index) == used.size() &&
         std::fclose(index) == 0;
}

// Stale temporaries as a killed run of process 1 leaves them, beside the
// blocks it was writing.
void plantTemporaries(long count) {
  for (long k = 0; k < count; ++k) {
    const auto block = static_cast<int32_t>(k * 7 % settings.blocks);
    touch(maptree::blockFilePath(settings.dir, block) + maptree::temporarySuffix("1") + std::to_string(k));
  }
}

void listDirectory(benchmark::State& state) {
  std::vector<std::string> names;
  for (auto _ : state) {
    maptree::posixEnv().listDirectory(settings.dir, &names);
    benchmark::DoNotOptimize(names.data());
  }
  state.counters["entries"] = static_cast<double>(names.size());
}

void removeTemporaries(benchmark::State& state) {
  size_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plantTemporaries(settings.temporaries);
    state.ResumeTiming();
    maptree::removeStaleTemporaries(maptree::posixEnv(), settings.dir, &removed);
  }
  state.counters["removed"] = static_cast<double>(removed);
}

void removeNone(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(maptree::removeStaleTemporaries(maptree::posixEnv(), settings.dir));
  }
}

void loadIndex(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    maptree::BlockIndex index(maptree::posixEnv(), maptree::indexFilePath(settings.dir),
                              maptree::IndexAccess::kReadOnly, maptree::discardLogger());
    benchmark::DoNotOptimize(index.indexArraySize());
  }
}

void openWriterStore(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    maptree::BlockDir store(maptree::posixEnv(), settings.dir);
    benchmark::DoNotOptimize(store.isUsable());
  }
}

void openAfterKill(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    plantTemporaries(settings.temporaries);
    FILE* lock = std::fopen(maptree::lockFilePath(settings.dir).c_str(), "wb");
    std::fputs("1\n", lock);
    std::fclose(lock);
    state.ResumeTiming();
    maptree::BlockDir store(maptree::posixEnv(), settings.dir);
    benchmark::DoNotOptimize(store.isUsable());
  }
}

}  // namespace

BENCHMARK(listDirectory)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(removeTemporaries)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(removeNone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(loadIndex)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(openWriterStore)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(openAfterKill)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      settings.dir = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--blocks=", 9) == 0) {
      settings.blocks = std::atol(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--temporaries=", 14) == 0) {
      settings.temporaries = std::atol(argv[i] + 14);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (settings.blocks < 1 || settings.temporaries < 0 || !makeStore()) {
    std::fprintf(stderr, "storeBench: cannot make the store in %s\n", settings.dir.c_str());
    return 1;
  }
  std::printf("storeBench: %ld blocks in %s, %ld temporaries per removal\n", settings.blocks, settings.dir.c_str(),
              settings.temporaries);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

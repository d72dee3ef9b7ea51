// Insertion speed of the map layer with the ingest tool's settings and its
// engine: a generated 4096 x 4096 RGB image (gradients, sine patterns and
// noise, so that the JPEG encoder has realistic work) inserted at (0, 0, 1,
// 1) in 256-row bands through one ImageInsertion into a new store of
// 256 x 256 JPG tiles, rebuilt with the averaging combiner, and made
// durable at the end, as tilefeed does; on the caller's thread (tilefeed
// --threads 1) and on a pool of every core (tilefeed's default). Encoding
// each tile once dominates.
//
// BM_CoarseOverRefined measures what newest-on-top costs: a coarse 256 x
// 256 image (level 4) over a region that a finer image (2048 x 2048 over a
// quarter of it, level 8) has refined 4 levels deeper; the coarse image also
// reaches every existing deeper tile under it. The refined store is made
// once and copied, untimed, before each run; only the coarse insertion (an
// ImageInsertion on the caller's thread, as tilefeed -t 1 runs it) is timed.
//
// Counters: tiles (blocks in the store at the end), encodes (tile images
// stored: one JPEG encode each), blits (tiles that received pixels, the dots
// of the run) and peak_rss_mb (the process's peak resident size, the 48 MB
// source image included). Standard output of the run (the store's and the
// codec's progress lines) goes to a temporary file that the counters are
// read from.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/taskPool.h"
#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"

namespace maptree {
namespace {

constexpr int32_t kSide = 4096;
constexpr int32_t kBandRows = 256;

const std::vector<uint8_t>& sourceImage() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> image(static_cast<size_t>(kSide) * kSide * 3);
    uint32_t noise = 12345;
    for (int32_t y = 0; y < kSide; ++y) {
      for (int32_t x = 0; x < kSide; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const double n = static_cast<double>(noise >> 24) / 255.0 - 0.5;
        const double r = 128 + 60 * std::sin(x / 37.0) + 40 * std::cos(y / 91.0) + 20 * n;
        const double g = (x + y) * 255.0 / (2 * kSide) + 30 * std::sin((x - y) / 13.0) + 15 * n;
        const double b = 100 + 80 * std::sin(std::hypot(x - 2048.0, y - 1500.0) / 25.0) + 25 * n;
        uint8_t* p = &image[(static_cast<size_t>(y) * kSide + x) * 3];
        p[0] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, r)));
        p[1] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, g)));
        p[2] = static_cast<uint8_t>(std::fmin(255, std::fmax(0, b)));
      }
    }
    return image;
  }();
  return pixels;
}

// Sends standard output to a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved = ::dup(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Inserts pixels (w x h RGB) over rect in 256-row bands through one
// ImageInsertion (pool: as ImageInsertion takes it).
void insertInBands(MapServer& map, const WorldRect& rect, int32_t w, int32_t h, const uint8_t* pixels,
                   TaskPool* pool = nullptr) {
  ImageInsertion insertion(map, pool);
  for (int32_t row = 0; row < h; row += kBandRows) {
    const int32_t rows = std::min(kBandRows, h - row);
    const WorldRect band{rect.x, rect.y + rect.h * row / h, rect.w, rect.h * rows / h};
    insertion.insert(ImageBand{band, PixelSize{w, rows}, pixels + static_cast<size_t>(row) * w * 3, 24});
  }
  insertion.finish();
}

// state.range(0): the insertion's threads (1: the caller's alone).
void BM_InsertImageInBands(benchmark::State& state) {
  const std::vector<uint8_t>& image = sourceImage();
  const AveragingCombiner combiner(3);
  size_t tiles = 0;
  std::string output;
  for (auto _ : state) {
    state.PauseTiming();
    TestDir store;
    const std::string log = store.file("stdout.txt");
    const std::string data = store.path() + "/data";
    ::mkdir(data.c_str(), 0700);
    state.ResumeTiming();
    {
      StdoutToFile quiet(log);
      const int threads = static_cast<int>(state.range(0));
      BlockDir::Options options;
      options.overlapCommits = threads > 1;
      MapServer server(&combiner, 24, 256, 256, posixEnv(), data, TileCompression::Jpg, options);
      TaskPool pool(poolWorkersFor(threads));
      insertInBands(server, WorldRect{0.0, 0.0, 1.0, 1.0}, kSide, kSide, image.data(), &pool);
      server.flush();
    }
    state.PauseTiming();
    const std::vector<uint8_t> index = readFileBytes(data + "/index.dat");
    tiles = 0;
    for (uint8_t used : index) {
      tiles += used != 0;
    }
    const std::vector<uint8_t> text = readFileBytes(log);
    output.assign(text.begin(), text.end());
    state.ResumeTiming();
  }
  // Dots: the '.' of the run, all at the starts of lines or before a codec line.
  size_t dots = 0;
  for (size_t at = 0; at < output.size(); ++at) {
    dots += output[at] == '.' && (at == 0 || output[at - 1] == '\n' || output[at - 1] == '.');
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["encodes"] = static_cast<double>(countOf(output, "quality=100"));
  state.counters["blits"] = static_cast<double>(dots);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_InsertImageInBands)
    ->Arg(1)
    ->Arg(TaskPool::hardwareThreads())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

void BM_CoarseOverRefined(benchmark::State& state) {
  const std::vector<uint8_t>& image = sourceImage();
  const AveragingCombiner combiner(3);
  // The coarse image covers one level-4 tile; the fine one the top-left
  // quarter of it at 16 times the resolution (2048 columns of the source).
  const WorldRect coarse{0.25, 0.25, 1.0 / 16, 1.0 / 16};
  const WorldRect fine{0.25, 0.25, 1.0 / 32, 1.0 / 32};
  std::vector<uint8_t> finePixels(static_cast<size_t>(2048) * 2048 * 3);
  for (int32_t y = 0; y < 2048; ++y) {
    std::copy_n(image.data() + static_cast<size_t>(y) * kSide * 3, 2048 * 3,
                finePixels.data() + static_cast<size_t>(y) * 2048 * 3);
  }
  std::vector<uint8_t> coarsePixels(static_cast<size_t>(256) * 256 * 3);
  for (int32_t y = 0; y < 256; ++y) {
    for (int32_t x = 0; x < 256; ++x) {
      std::copy_n(image.data() + (static_cast<size_t>(y) * 16 * kSide + static_cast<size_t>(x) * 16) * 3, 3,
                  coarsePixels.data() + (static_cast<size_t>(y) * 256 + x) * 3);
    }
  }
  TestDir refined;
  const std::string refinedData = refined.path() + "/data";
  ::mkdir(refinedData.c_str(), 0700);
  {
    StdoutToFile quiet(refined.file("stdout.txt"));
    MapServer server(&combiner, 24, 256, 256, refinedData, TileCompression::Jpg);
    insertInBands(server, fine, 2048, 2048, finePixels.data());
  }
  size_t tilesBefore = 0;
  for (uint8_t used : readFileBytes(refinedData + "/index.dat")) {
    tilesBefore += used != 0;
  }
  std::string output;
  size_t tiles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestDir store;
    const std::string data = store.path() + "/data";
    std::filesystem::copy(refinedData, data);
    const std::string log = store.file("stdout.txt");
    state.ResumeTiming();
    {
      StdoutToFile quiet(log);
      MapServer server(&combiner, 24, 256, 256, data, TileCompression::Jpg);
      insertInBands(server, coarse, 256, 256, coarsePixels.data());
    }
    state.PauseTiming();
    tiles = 0;
    for (uint8_t used : readFileBytes(data + "/index.dat")) {
      tiles += used != 0;
    }
    const std::vector<uint8_t> text = readFileBytes(log);
    output.assign(text.begin(), text.end());
    state.ResumeTiming();
  }
  state.counters["tiles_before"] = static_cast<double>(tilesBefore);
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["writes"] = static_cast<double>(countOf(output, "quality=100"));
  state.counters["blits"] = static_cast<double>(countOf(output, "."));
}
BENCHMARK(BM_CoarseOverRefined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace maptree

BENCHMARK_MAIN();

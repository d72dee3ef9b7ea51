// Encode and decode times of the tile codecs on the tiles the programs code
// all the time: 256 x 256 RGB texture tiles (JPEG at quality 100 when a tile
// is stored, 80 when the publisher re-encodes it; PNG as the alternative
// compression) and 32 x 32 16-bit height field tiles (PNG).
//
// The codecs print progress lines on every call; they go to /dev/null here,
// while the benchmark's own report is written to the original standard
// output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <vector>

#include "codecs/codecTestImages.h"
#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"

namespace maptree {
namespace {

constexpr size_t kHeaderBytes = 32;  // the tile header the map layer puts in front of a stream

const std::vector<uint8_t>& textureTile() {
  static const std::vector<uint8_t> pixels = testimages::texturedRgb(256, 256, 1);
  return pixels;
}

const std::vector<uint8_t>& heightTile() {
  static const std::vector<uint8_t> pixels = testimages::heightField16(32, 32, 1);
  return pixels;
}

std::vector<uint8_t> jpegStream(int quality) {
  std::vector<uint8_t> out;
  int32_t size = 0;
  if (!writeJPG(textureTile().data(), 256, 256, 24, out, size, quality, maptree::discardLogger())) std::abort();
  return out;
}

std::vector<uint8_t> pngStream(const std::vector<uint8_t>& pixels, int side, int depth) {
  std::vector<uint8_t> out;
  int32_t size = 0;
  if (!writePNG(pixels.data(), side, side, depth, out, size, maptree::discardLogger())) std::abort();
  return out;
}

void BM_JpegEncode256(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  int32_t size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out(kHeaderBytes);
    writeJPG(textureTile().data(), 256, 256, 24, out, size, quality, maptree::discardLogger());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["stream_bytes"] = size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256 * 3);
}
BENCHMARK(BM_JpegEncode256)->Arg(100)->Arg(80);

void BM_JpegDecode256(benchmark::State& state) {
  const std::vector<uint8_t> stream = jpegStream(static_cast<int>(state.range(0)));
  std::vector<uint8_t> tile(256 * 256 * 3);
  for (auto _ : state) {
    if (!readJPG(stream.data(), static_cast<int32_t>(stream.size()), tile.data(), static_cast<int32_t>(tile.size()))) {
      state.SkipWithError("readJPG failed");
    }
    benchmark::DoNotOptimize(tile.data());
  }
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256 * 3);
}
BENCHMARK(BM_JpegDecode256)->Arg(100)->Arg(80);

// One tile operation of the programs: decode the stored tile, encode it again.
void BM_JpegDecodeEncode256(benchmark::State& state) {
  const std::vector<uint8_t> stream = jpegStream(100);
  std::vector<uint8_t> tile(256 * 256 * 3);
  int32_t size = 0;
  for (auto _ : state) {
    readJPG(stream.data(), static_cast<int32_t>(stream.size()), tile.data(), static_cast<int32_t>(tile.size()));
    std::vector<uint8_t> out(kHeaderBytes);
    writeJPG(tile.data(), 256, 256, 24, out, size, static_cast<int>(state.range(0)), maptree::discardLogger());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JpegDecodeEncode256)->Arg(100)->Arg(80);

// range(0): tile side; range(1): depth.
void BM_PngWrite(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const std::vector<uint8_t>& pixels = depth == 24 ? textureTile() : heightTile();
  int32_t size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out(kHeaderBytes);
    writePNG(pixels.data(), side, side, depth, out, size, maptree::discardLogger());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["stream_bytes"] = size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_PngWrite)->Args({256, 24})->Args({32, 16});

void BM_PngRead(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const std::vector<uint8_t>& pixels = depth == 24 ? textureTile() : heightTile();
  const std::vector<uint8_t> stream = pngStream(pixels, side, depth);
  std::vector<uint8_t> tile(pixels.size());
  for (auto _ : state) {
    if (!readPNG(stream.data(), static_cast<int32_t>(stream.size()), tile.data(), static_cast<int32_t>(tile.size()),
                 maptree::discardLogger())) {
      state.SkipWithError("readPNG failed");
    }
    benchmark::DoNotOptimize(tile.data());
  }
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_PngRead)->Args({256, 24})->Args({32, 16});

// Writes the benchmark report to a file descriptor of its own.
class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t written = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (written <= 0) break;
      done += written;
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace
}  // namespace maptree

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Keep the real standard output for the report, then send the codecs'
  // printf lines to /dev/null.
  std::fflush(stdout);
  const int report = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  if (report < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::perror("codecsBench: cannot redirect standard output");
    return 1;
  }
  ::close(null);
  maptree::FdStreamBuf buffer(report);
  std::ostream out(&buffer);
  benchmark::ConsoleReporter reporter(::isatty(report) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  out.flush();
  return 0;
}

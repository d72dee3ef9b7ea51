// The JPEG work of publishing, without the walk and the file writes: every
// JPG tile of a store decoded and encoded again at quality 80, as tilepublish
// does per tile. publishBench --store=DIR uses the tiles of the store in DIR
// (bench/publish.sh passes the store of an 8192 x 8192 ingest); without it,
// 1365 generated 256 x 256 tiles (a full quadtree of 5 levels below the
// root, the shape of that store) stored at quality 100 like the ingest does.
//
// writeJPG hands two lines per call to a Logger; here they are dropped, as
// tilepublish's output is sent to /dev/null in the timed runs.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/jpgutils.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "format/tileCompression.h"
#include "format/tileNodeHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct JpegTile {
  int32_t width = 0;
  int32_t height = 0;
  Bytes stream;
};

std::vector<JpegTile> tiles;

// Every used block of the store whose tile header says JPG: the node's
// links, the tile header and the stream (format/nodeLayout.h,
// format/tileNodeHeader.h).
std::vector<JpegTile> loadStore(const std::string& dir) {
  std::vector<JpegTile> found;
  std::ifstream indexFile(maptree::indexFilePath(dir), std::ios::binary);
  const Bytes index((std::istreambuf_iterator<char>(indexFile)), std::istreambuf_iterator<char>());
  constexpr int64_t kStreamStart = maptree::kNodeHeaderBytes + maptree::TileNodeHeader::kSize;
  for (size_t n = 0; n < index.size(); ++n) {
    if (index[n] == maptree::kIndexEntryFree) {
      continue;
    }
    std::ifstream blockFile(maptree::blockFilePath(dir, static_cast<int32_t>(n)), std::ios::binary);
    const Bytes block((std::istreambuf_iterator<char>(blockFile)), std::istreambuf_iterator<char>());
    maptree::TileNodeHeader header;
    if (static_cast<int64_t>(block.size()) < kStreamStart ||
        !maptree::decodeTileNodeHeader(block.data() + maptree::kNodeHeaderBytes,
                                       static_cast<int64_t>(block.size()) - maptree::kNodeHeaderBytes, header) ||
        header.compression != static_cast<int32_t>(maptree::TileCompression::Jpg)) {
      continue;
    }
    JpegTile tile;
    tile.width = header.w;
    tile.height = header.h;
    tile.stream.assign(block.begin() + kStreamStart, block.end());
    found.push_back(std::move(tile));
  }
  return found;
}

std::vector<JpegTile> generateTiles(int count) {
  std::vector<JpegTile> made;
  for (int i = 0; i < count; ++i) {
    JpegTile tile;
    tile.width = 256;
    tile.height = 256;
    Bytes rgb(256 * 256 * 3);
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        uint8_t* p = rgb.data() + (y * 256 + x) * 3;
        p[0] = static_cast<uint8_t>(x + i);
        p[1] = static_cast<uint8_t>(y * 3 + i * 7);
        p[2] = static_cast<uint8_t>(((x ^ y) & 31) * 8);
      }
    }
    int32_t size = 0;
    maptree::writeJPG(rgb.data(), 256, 256, 24, tile.stream, size, 100, maptree::discardLogger());
    made.push_back(std::move(tile));
  }
  return made;
}

void decodeEncodeAllTiles(benchmark::State& state) {
  Bytes rgb;
  Bytes out;
  int64_t bytesOut = 0;
  for (auto _ : state) {
    for (const JpegTile& tile : tiles) {
      // One buffer for all tiles, as tilepublish keeps it.
      rgb.resize(static_cast<size_t>(tile.width) * static_cast<size_t>(tile.height) * 3);
      maptree::readJPG(tile.stream.data(), static_cast<int32_t>(tile.stream.size()), rgb.data(),
                       static_cast<int32_t>(rgb.size()));
      out.clear();
      int32_t size = 0;
      maptree::writeJPG(rgb.data(), tile.width, tile.height, 24, out, size, 80, maptree::discardLogger());
      bytesOut += size;
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tiles.size()));
  state.counters["tiles"] = static_cast<double>(tiles.size());
  state.counters["tiles/s"] =
      benchmark::Counter(static_cast<double>(tiles.size()), benchmark::Counter::kIsIterationInvariantRate);
  benchmark::DoNotOptimize(bytesOut);
}

void decodeAllTiles(benchmark::State& state) {
  Bytes rgb;
  for (auto _ : state) {
    for (const JpegTile& tile : tiles) {
      rgb.resize(static_cast<size_t>(tile.width) * static_cast<size_t>(tile.height) * 3);
      maptree::readJPG(tile.stream.data(), static_cast<int32_t>(tile.stream.size()), rgb.data(),
                       static_cast<int32_t>(rgb.size()));
      benchmark::DoNotOptimize(rgb.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tiles.size()));
}

}  // namespace

BENCHMARK(decodeEncodeAllTiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(decodeAllTiles)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  std::string store;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--store=", 8) == 0) {
      store = argv[i] + 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  tiles = store.empty() ? generateTiles(1365) : loadStore(store);
  if (tiles.empty()) {
    std::fprintf(stderr, "publishBench: no JPG tiles in %s\n", store.c_str());
    return 1;
  }
  std::printf("publishBench: %zu JPG tiles from %s\n", tiles.size(), store.empty() ? "generated tiles" : store.c_str());
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// seedgen DIR: writes the seed corpora of the codec and store harnesses,
// made by the project's own encoders and map layer:
//   DIR/png/    tile streams of writePNG (16-bit grey and 24-bit RGB)
//   DIR/jpg/    tile streams of writeJPG at the qualities the tools use
//   DIR/store/  small stores made by MapServer insertion, packed as the
//               store harness reads them (the index, then block 0, 1, ...)
// The band-source seeds are image files of tools/imagegen (scripts/fuzz.sh).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"
#include "format/storeFiles.h"
#include "fuzz/fuzzSupport.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapServer.h"

namespace {

using maptree::TileCompression;

std::vector<uint8_t> picture(int32_t w, int32_t h, int32_t bytesPerPixel) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * bytesPerPixel);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * bytesPerPixel];
      for (int32_t b = 0; b < bytesPerPixel; ++b) {
        p[b] = static_cast<uint8_t>((x * (b + 1) * 16) ^ (y * 8) ^ (b * 85));
      }
    }
  }
  return pixels;
}

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
  maptree::writeFileBytes(path, bytes);
}

void makeCodecSeeds(const std::string& dir) {
  struct Shape {
    int32_t w, h;
  };
  int count = 0;
  for (Shape s : {Shape{1, 1}, Shape{3, 2}, Shape{16, 16}, Shape{32, 32}, Shape{64, 48}}) {
    for (int32_t depth : {16, 24}) {
      std::vector<uint8_t> stream;
      int32_t length = 0;
      if (maptree::writePNG(picture(s.w, s.h, depth / 8).data(), s.w, s.h, depth, stream, length,
                            maptree::discardLogger())) {
        save(dir + "/png/seed" + std::to_string(count++), stream);
      }
    }
    for (int quality : {80, 100, 10}) {
      std::vector<uint8_t> stream;
      int32_t length = 0;
      if (maptree::writeJPG(picture(s.w, s.h, 3).data(), s.w, s.h, 24, stream, length, quality,
                            maptree::discardLogger())) {
        save(dir + "/jpg/seed" + std::to_string(count++), stream);
      }
    }
  }
}

// Packs the store in dir as one harness input: the index, then blocks
// 0 .. n-1 where n is the index's length (a missing block gives an empty part).
std::vector<uint8_t> packStore(const std::string& dir) {
  std::vector<uint8_t> packed = maptree::readFileBytes(maptree::indexFilePath(dir));
  const size_t blocks = packed.size();
  const std::string separator = maptree::fuzz::kPartSeparator;
  for (size_t i = 0; i < blocks; ++i) {
    packed.insert(packed.end(), separator.begin(), separator.end());
    const std::vector<uint8_t> block = maptree::readFileBytes(maptree::blockFilePath(dir, static_cast<int32_t>(i)));
    packed.insert(packed.end(), block.begin(), block.end());
  }
  return packed;
}

void makeStoreSeeds(const std::string& dir) {
  struct Store {
    int32_t tileSize;
    TileCompression compression;
    int32_t bandW, bandH;
    maptree::WorldRect rect;
  };
  // Small tiles keep the seeds small; the walk reads every tile's own size
  // from its header, so they stand for the programs' stores all the same.
  const Store stores[] = {
      {8, TileCompression::Raw, 8, 8, {0, 0, 1, 1}},            // a root only
      {8, TileCompression::Raw, 16, 16, {0, 0, 1, 1}},          // root and four children
      {8, TileCompression::Jpg, 16, 16, {0, 0, 1, 1}},
      {8, TileCompression::Png, 16, 16, {0, 0, 1, 1}},
      {8, TileCompression::Jpg, 12, 12, {0.25, 0.25, 0.5, 0.5}},  // reduced scales
      {4, TileCompression::Raw, 16, 16, {0.5, 0, 0.5, 0.5}},      // three levels in one quadrant
  };
  int count = 0;
  for (const Store& s : stores) {
    maptree::TestDir store;
    {
      maptree::AveragingCombiner combiner(3);
      maptree::MapServer map(&combiner, 24, s.tileSize, s.tileSize, store.path(), s.compression);
      const std::vector<uint8_t> band = picture(s.bandW, s.bandH, 3);
      maptree::insertImage(map, maptree::ImageBand{s.rect, maptree::PixelSize{s.bandW, s.bandH}, band.data(), 24});
    }
    save(dir + "/store/seed" + std::to_string(count++), packStore(store.path()));
  }
  // Height-field stores: 16-bit samples, RAW and PNG.
  for (TileCompression compression : {TileCompression::Raw, TileCompression::Png}) {
    maptree::TestDir store;
    {
      maptree::AveragingCombiner combiner(2);
      maptree::MapServer map(&combiner, 16, 8, 8, store.path(), compression);
      const std::vector<uint8_t> band = picture(16, 16, 2);
      maptree::insertImage(map, maptree::ImageBand{maptree::WorldRect{0, 0, 1, 1}, maptree::PixelSize{16, 16}, band.data(), 16});
    }
    save(dir + "/store/seed" + std::to_string(count++), packStore(store.path()));
  }
  // An empty directory: the walk starts a store in it.
  save(dir + "/store/seed" + std::to_string(count++), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "USAGE: seedgen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"", "/png", "/jpg", "/store"}) {
    ::mkdir((dir + sub).c_str(), 0755);
  }
  std::FILE* console = std::freopen("/dev/null", "w", stdout);
  (void)console;
  makeCodecSeeds(dir);
  makeStoreSeeds(dir);
  return 0;
}

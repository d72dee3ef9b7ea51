// reliabilitytiles: reads the tiles of colour stores (24-bit, as tilefeed
// writes them) and compares them, for the kill and disk-full tests.
//
// A tile is named by the path of child slots from the root ("r", "r2",
// "r23", ...), not by its block number: numbering may differ between stores
// that hold the same tree, for instance after a killed run left an
// unreachable block behind.
//
//   reliabilitytiles kept START KILLED CLEAN
//     Every tile of START is in KILLED with pixels, and every pixel of it is
//     within tolerance of the same pixel in START or in CLEAN (the store a
//     complete import gives): an interrupted import may have replaced a tile
//     or part of it by the new image, but nothing of the earlier image may
//     be lost or damaged.
//   reliabilitytiles same EXPECTED ACTUAL
//     Both stores hold the same tiles, of the same sizes, with pixels within
//     tolerance.
//   reliabilitytiles stats A B
//     Prints, for the tiles both stores hold, the largest mean and the
//     largest single difference, to choose the tolerance with.
//
// Exit status: 0 when the comparison holds, 1 when it does not (the tiles at
// fault are listed on standard error), 2 on a wrong command line.
//
// Tolerance. Every tile is stored as JPEG at quality 100 with 4:2:0 chroma
// subsampling, and every rebuild, blit or seed decodes and encodes it again,
// so the same tile reached by a different sequence of writes differs a
// little. A pixel is within tolerance when no channel differs by more than
// kPixelTolerance; a tile is when at most kBadFraction of its pixels are not
// and its mean channel difference is at most kMeanTolerance. Measured: a
// store killed twice and then completed differs from a clean one by at most
// 35 in one channel of one pixel and by a mean of about 2 in a tile. A tile
// that lost its picture (black or an unseeded area) fails by far.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/jpgutils.h"
#include "codecs/pngutils.h"
#include "format/tileNodeHeader.h"
#include "map/mapTile.h"
#include "tree/nTreeFileStorageFiles.h"

namespace {

constexpr int kPixelTolerance = 40;
constexpr double kBadFraction = 0.01;
constexpr double kMeanTolerance = 6.0;

struct Tile {
  int32_t w = 0, h = 0;
  bool decoded = false;
  std::vector<uint8_t> rgb;  // w x h x 3 bytes when decoded
};

using Tiles = std::map<std::string, Tile>;

Tile decodeTile(const maptree::TreeNode& node) {
  Tile tile;
  std::vector<uint8_t> payload(static_cast<size_t>(node.getDataSize()));
  node.copyData(payload.data());
  maptree::TileNodeHeader header;
  if (!maptree::decodeTileNodeHeader(payload.data(), static_cast<int64_t>(payload.size()), header)) {
    return tile;
  }
  tile.w = header.w;
  tile.h = header.h;
  const int64_t pixels = int64_t{header.w} * header.h;
  if (header.w <= 0 || header.h <= 0 || pixels > maptree::kMaxTilePixels) {
    return tile;
  }
  tile.rgb.assign(static_cast<size_t>(pixels * 3), 0);
  const uint8_t* data = payload.data() + maptree::TileNodeHeader::kSize;
  const int32_t dataSize = static_cast<int32_t>(payload.size()) - maptree::TileNodeHeader::kSize;
  const int32_t capacity = static_cast<int32_t>(tile.rgb.size());
  switch (header.compression) {
    case 0:
      tile.decoded = dataSize == capacity;
      if (tile.decoded) tile.rgb.assign(data, data + dataSize);
      break;
    case 1:
      tile.decoded = maptree::readPNG(data, dataSize, tile.rgb.data(), capacity, maptree::discardLogger());
      break;
    case 2:
      tile.decoded = maptree::readJPG(data, dataSize, tile.rgb.data(), capacity);
      break;
    default:
      break;
  }
  return tile;
}

void collect(maptree::TreeNode& node, int32_t number, const std::string& path, std::set<int32_t>& seen,
             Tiles& tiles) {
  if (!seen.insert(number).second) {
    std::fprintf(stderr, "%s: block %d reached twice\n", path.c_str(), static_cast<int>(number));
    return;
  }
  tiles[path] = decodeTile(node);
  for (int i = 0; i < 4; ++i) {
    if (!node.hasChild(i)) continue;
    std::unique_ptr<maptree::TreeNode> child = node.getChild(i);
    const std::string childPath = path + std::to_string(i);
    if (!child) {
      std::fprintf(stderr, "%s: linked child block %d cannot be loaded\n", childPath.c_str(),
                   static_cast<int>(node.getChildNumber(i)));
      tiles[childPath] = Tile();
      continue;
    }
    collect(*child, node.getChildNumber(i), childPath, seen, tiles);
  }
}

Tiles readStore(const std::string& dir) {
  Tiles tiles;
  maptree::NTreeFileStorageFiles storage(dir, 4);
  std::unique_ptr<maptree::TreeNode> root = storage.getRoot();
  if (!root) {
    std::fprintf(stderr, "%s: no root\n", dir.c_str());
    return tiles;
  }
  std::set<int32_t> seen;
  collect(*root, 0, "r", seen, tiles);
  return tiles;
}

int pixelDifference(const Tile& a, const Tile& b, size_t pixel) {
  int worst = 0;
  for (size_t c = 0; c < 3; ++c) {
    worst = std::max(worst, std::abs(int{a.rgb[pixel * 3 + c]} - int{b.rgb[pixel * 3 + c]}));
  }
  return worst;
}

bool comparable(const Tile& a, const Tile& b) { return a.decoded && b.decoded && a.w == b.w && a.h == b.h; }

struct Difference {
  double mean = 0;  // mean absolute channel difference
  int largest = 0;
  double badFraction = 0;
};

Difference difference(const Tile& a, const Tile& b) {
  Difference d;
  const size_t pixels = static_cast<size_t>(a.w) * a.h;
  long sum = 0;
  size_t bad = 0;
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int{a.rgb[p * 3 + c]} - int{b.rgb[p * 3 + c]});
    const int worst = pixelDifference(a, b, p);
    d.largest = std::max(d.largest, worst);
    if (worst > kPixelTolerance) ++bad;
  }
  d.mean = pixels ? static_cast<double>(sum) / (pixels * 3.0) : 0;
  d.badFraction = pixels ? static_cast<double>(bad) / pixels : 0;
  return d;
}

bool withinTolerance(const Difference& d) { return d.badFraction <= kBadFraction && d.mean <= kMeanTolerance; }

int kept(const std::string& startDir, const std::string& killedDir, const std::string& cleanDir) {
  const Tiles start = readStore(startDir);
  const Tiles killed = readStore(killedDir);
  const Tiles clean = readStore(cleanDir);
  int faults = 0;
  for (const auto& entry : start) {
    const std::string& path = entry.first;
    const Tile& before = entry.second;
    const auto k = killed.find(path);
    if (k == killed.end()) {
      std::fprintf(stderr, "kept: tile %s of the earlier image is gone\n", path.c_str());
      ++faults;
      continue;
    }
    const Tile& now = k->second;
    if (!before.decoded) continue;  // nothing to keep (an empty tile)
    const auto c = clean.find(path);
    const Tile* after = c != clean.end() && comparable(now, c->second) ? &c->second : nullptr;
    const bool likeBefore = comparable(now, before);
    if (!likeBefore && after == nullptr) {
      std::fprintf(stderr, "kept: tile %s is %dx%d%s, neither the earlier %dx%d nor the complete run's\n",
                   path.c_str(), now.w, now.h, now.decoded ? "" : " and does not decode", before.w, before.h);
      ++faults;
      continue;
    }
    // Pixel by pixel: close to the earlier image or to the complete import.
    const size_t pixels = static_cast<size_t>(now.w) * now.h;
    size_t bad = 0;
    for (size_t p = 0; p < pixels; ++p) {
      const int fromBefore = likeBefore ? pixelDifference(now, before, p) : 1000;
      const int fromAfter = after ? pixelDifference(now, *after, p) : 1000;
      if (std::min(fromBefore, fromAfter) > kPixelTolerance) ++bad;
    }
    if (bad > pixels * kBadFraction) {
      std::fprintf(stderr, "kept: tile %s has %zu of %zu pixels like neither the earlier image nor the complete run\n",
                   path.c_str(), bad, pixels);
      ++faults;
    }
  }
  return faults == 0 ? 0 : 1;
}

int same(const std::string& expectedDir, const std::string& actualDir) {
  const Tiles expected = readStore(expectedDir);
  const Tiles actual = readStore(actualDir);
  int faults = 0;
  for (const auto& entry : expected) {
    const auto a = actual.find(entry.first);
    if (a == actual.end()) {
      std::fprintf(stderr, "same: tile %s is missing\n", entry.first.c_str());
      ++faults;
      continue;
    }
    const Tile& e = entry.second;
    if (e.w != a->second.w || e.h != a->second.h || e.decoded != a->second.decoded) {
      std::fprintf(stderr, "same: tile %s is %dx%d%s, expected %dx%d%s\n", entry.first.c_str(), a->second.w,
                   a->second.h, a->second.decoded ? "" : " (no pixels)", e.w, e.h, e.decoded ? "" : " (no pixels)");
      ++faults;
      continue;
    }
    if (!e.decoded) continue;
    const Difference d = difference(e, a->second);
    if (!withinTolerance(d)) {
      std::fprintf(stderr, "same: tile %s differs: mean %.2f, largest %d, %.2f%% of pixels beyond %d\n",
                   entry.first.c_str(), d.mean, d.largest, d.badFraction * 100, kPixelTolerance);
      ++faults;
    }
  }
  for (const auto& entry : actual) {
    if (expected.count(entry.first) == 0) {
      std::fprintf(stderr, "same: tile %s is not expected\n", entry.first.c_str());
      ++faults;
    }
  }
  return faults == 0 ? 0 : 1;
}

int stats(const std::string& aDir, const std::string& bDir) {
  const Tiles a = readStore(aDir);
  const Tiles b = readStore(bDir);
  Difference worst;
  size_t compared = 0;
  for (const auto& entry : a) {
    const auto other = b.find(entry.first);
    if (other == b.end() || !comparable(entry.second, other->second)) continue;
    const Difference d = difference(entry.second, other->second);
    worst.mean = std::max(worst.mean, d.mean);
    worst.largest = std::max(worst.largest, d.largest);
    worst.badFraction = std::max(worst.badFraction, d.badFraction);
    ++compared;
  }
  std::fprintf(stderr, "stats: %zu and %zu tiles, %zu compared: largest mean %.3f, largest difference %d, "
               "largest share beyond %d: %.4f%%\n",
               a.size(), b.size(), compared, worst.mean, worst.largest, kPixelTolerance, worst.badFraction * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "kept" && argc == 5) return kept(argv[2], argv[3], argv[4]);
  if (mode == "same" && argc == 4) return same(argv[2], argv[3]);
  if (mode == "stats" && argc == 4) return stats(argv[2], argv[3]);
  std::fprintf(stderr,
               "USAGE: reliabilitytiles kept START KILLED CLEAN | same EXPECTED ACTUAL | stats A B\n");
  return 2;
}

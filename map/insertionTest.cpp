// ImageInsertion against the stores of band-by-band insertion, the engine
// that inserted every band on its own and re-encoded each ancestor per band
// until ImageInsertion replaced it. With RAW tiles no JPEG round trip
// separates the two, so keeping tiles open between bands, folding closed
// children into their parents and rebuilding each ancestor once must give
// exactly the store band-by-band insertion gave, tile for tile, with and
// without a pool, whatever the earlier content of the store and the order
// of the bands. Those stores are pinned as digests of every node's payload
// in tests/golden/insertion.txt, recorded from the band-by-band engine
// (MAPTREE_GOLDEN_RECORD=1 records them again, from ImageInsertion). Bands
// handed over with insertKept, whose blits run on beside the next band, must
// give the same stores.
#include "map/insertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/taskPool.h"
#include "base/testDigest.h"
#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/mapServer.h"
#include "tree/nTreeFileStorageFiles.h"

namespace maptree {
namespace {

struct Image {
  int32_t w, h;
  WorldRect rect;
  int seed;
  int32_t bandRows;
  // Bands in the order 0, 2, 1, 4, 3, ...: each odd band reaches tiles that
  // the band before closed.
  bool outOfOrder = false;
};

std::vector<uint8_t> picture(const Image& image) {
  std::vector<uint8_t> pixels(static_cast<size_t>(image.w) * image.h * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>(i * (image.seed + 3) + i / 7 * image.seed);
  }
  return pixels;
}

enum class Way {
  kInsertion,
  kInsertionOnPool,
  // insertKept, each band in one of two buffers that the next band but one
  // overwrites as soon as the contract lets it: after the insertKept of the
  // band between has returned.
  kKeptBandsOnPool,
};

// Inserts the images one after the other into a map of 16 x 16 RAW tiles.
void insertAll(const std::string& dir, const std::vector<Image>& images, Way way) {
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 16, 16, posixEnv(), dir, TileCompression::Raw);
  ASSERT_TRUE(map.isOpen());
  TaskPool pool(way == Way::kInsertion ? 0 : 3);
  for (const Image& image : images) {
    const std::vector<uint8_t> pixels = picture(image);
    ImageInsertion insertion(map, &pool);
    std::vector<ImageBand> bands;
    for (int32_t row = 0; row < image.h; row += image.bandRows) {
      const int32_t rows = std::min(image.bandRows, image.h - row);
      const double top = static_cast<double>(row) / image.h;
      const double height = static_cast<double>(rows) / image.h;
      bands.push_back(ImageBand{WorldRect{image.rect.x, image.rect.y + top * image.rect.h, image.rect.w,
                                          height * image.rect.h},
                                PixelSize{image.w, rows}, pixels.data() + static_cast<size_t>(row) * image.w * 3,
                                24});
    }
    for (size_t i = 1; image.outOfOrder && i + 1 < bands.size(); i += 2) {
      std::swap(bands[i], bands[i + 1]);
    }
    std::vector<uint8_t> ring[2];
    for (size_t i = 0; i < bands.size(); ++i) {
      if (way != Way::kKeptBandsOnPool) {
        EXPECT_TRUE(insertion.insert(bands[i]));
        continue;
      }
      std::vector<uint8_t>& buffer = ring[i % 2];
      const size_t bytes = static_cast<size_t>(bands[i].mapSize.w) * bands[i].mapSize.h * 3;
      buffer.assign(bands[i].pixels, bands[i].pixels + bytes);
      ImageBand kept = bands[i];
      kept.pixels = buffer.data();
      EXPECT_TRUE(insertion.insertKept(kept));
    }
    EXPECT_TRUE(insertion.finish());
  }
}

// Every node's payload by the path of child slots from the root.
using Tree = std::map<std::string, std::vector<uint8_t>>;

void collect(TreeNode& node, const std::string& path, Tree& tree) {
  std::vector<uint8_t> payload(static_cast<size_t>(node.getDataSize()));
  node.copyData(payload.data());
  tree[path] = payload;
  for (int i = 0; i < 4; ++i) {
    if (node.hasChild(i)) {
      std::unique_ptr<TreeNode> child = node.getChild(i);
      ASSERT_TRUE(child) << path << i;
      collect(*child, path + std::to_string(i), tree);
    }
  }
}

Tree readTree(const std::string& dir) {
  NTreeFileStorageFiles storage(dir, 4);
  Tree tree;
  std::unique_ptr<TreeNode> root = storage.getRoot();
  EXPECT_TRUE(root);
  if (root) {
    collect(*root, "r", tree);
  }
  return tree;
}

const char* const kGoldenFile = MAPTREE_SOURCE_DIR "/tests/golden/insertion.txt";

// "node PATH SIZE SHA256" for every node of the store in dir.
std::vector<std::string> treeLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& [path, payload] : readTree(dir)) {
    lines.push_back("node " + path + " " + std::to_string(payload.size()) + " " + sha256Hex(payload));
  }
  return lines;
}

// The golden file: "case NAME" followed by its lines.
std::map<std::string, std::vector<std::string>> readGolden() {
  std::map<std::string, std::vector<std::string>> cases;
  std::ifstream in(kGoldenFile);
  std::string line;
  std::string name;
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) == 0) {
      name = line.substr(5);
      cases[name];
    } else if (!line.empty() && line[0] != '#' && !name.empty()) {
      cases[name].push_back(line);
    }
  }
  return cases;
}

TEST(ImageInsertionTest, GivesTheStoreOfBandByBandInsertion) {
  const struct {
    const char* name;
    std::vector<Image> images;
  } cases[] = {
      // Bands that end inside tiles, an image edge inside tiles.
      {"one_image", {{70, 50, {0.1, 0.15, 0.6, 0.45}, 1, 7}}},
      // Over a store that already holds the area: the parents are not in
      // memory, some of their quadrants come from children the image does
      // not reach.
      {"over_earlier", {{64, 64, {0, 0, 1, 1}, 2, 16}, {90, 40, {0.3, 0.35, 0.45, 0.2}, 3, 5}}},
      // Again where an earlier image of the same resolution lies, over a
      // coarse one: the children exist, the parents are not read, and the
      // quadrants no child covers keep their earlier pixels.
      {"same_place_again",
       {{16, 16, {0, 0, 1, 1}, 14, 16},
        {40, 40, {0.3, 0.3, 0.1, 0.1}, 11, 6},
        {20, 20, {0.32, 0.33, 0.05, 0.05}, 12, 9},
        {40, 40, {0.3, 0.3, 0.1, 0.1}, 13, 40}}},
      // A coarser image over refined tiles, and a finer one again.
      {"mixed_resolutions",
       {{80, 80, {0.2, 0.2, 0.5, 0.5}, 4, 9},
        {20, 30, {0.1, 0.1, 0.7, 0.8}, 5, 4},
        {60, 60, {0.4, 0.3, 0.3, 0.3}, 6, 11}}},
      // Tiles of reduced scale (fewer source pixels than the tile has).
      {"reduced_scale", {{12, 9, {0, 0, 1, 1}, 7, 2}, {24, 18, {0.25, 0.25, 0.5, 0.5}, 8, 3}}},
      // Bands out of order: closed tiles are reached again.
      {"out_of_order", {{64, 64, {0, 0, 1, 1}, 9, 16}, {50, 60, {0.2, 0.1, 0.5, 0.6}, 10, 8, true}}},
  };
  if (std::getenv("MAPTREE_GOLDEN_RECORD") != nullptr) {
    std::ofstream out(kGoldenFile, std::ios::trunc);
    out << "# The stores of map/insertionTest.cpp's cases, node by node (path of child slots from the root r,\n"
           "# payload size, SHA-256 of the payload), as band-by-band insertion made them (recorded again\n"
           "# from ImageInsertion).\n";
    for (const auto& c : cases) {
      TestDir dir;
      insertAll(dir.path(), c.images, Way::kInsertion);
      out << "case " << c.name << "\n";
      for (const std::string& line : treeLines(dir.path())) out << line << "\n";
    }
    ASSERT_TRUE(out.good()) << kGoldenFile;
    GTEST_SKIP() << "recorded " << kGoldenFile;
  }
  const auto golden = readGolden();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(golden.count(c.name), 1u) << kGoldenFile << " has no case " << c.name;
    const std::vector<std::string>& want = golden.at(c.name);
    ASSERT_GT(want.size(), 5u);
    for (const Way way : {Way::kInsertion, Way::kInsertionOnPool, Way::kKeptBandsOnPool}) {
      SCOPED_TRACE(way == Way::kInsertion ? "one thread" : way == Way::kInsertionOnPool ? "pool" : "kept bands");
      TestDir dir;
      insertAll(dir.path(), c.images, way);
      EXPECT_EQ(treeLines(dir.path()), want);
    }
  }
}

// A coarse image over deeper tiles reaches them all, however deep (newest on
// top at every level). A damaged store may link a block to itself or twice:
// the descent must end all the same.
TEST(ImageInsertionTest, ReachingDeeperTilesEndsOnLinksThatLoop) {
  for (const Way way : {Way::kInsertion, Way::kInsertionOnPool}) {
    SCOPED_TRACE(static_cast<int>(way));
    TestDir dir;
    insertAll(dir.path(), {{64, 64, {0.25, 0.25, 0.25, 0.25}, 1, 16}}, Way::kInsertion);
    // The newest block is a deepest tile: its links go to itself, and to
    // the block before it, which the descent reaches by its own parent too.
    int32_t last = 0;
    while (readFileBytes(dir.file(std::to_string(last + 1))).size() > 0) ++last;
    ASSERT_GT(last, 4);
    std::vector<uint8_t> block = readFileBytes(dir.file(std::to_string(last)));
    const int32_t links[4] = {last, last - 1, last, last};
    for (int i = 0; i < 4; ++i) {
      for (int b = 0; b < 4; ++b) block[static_cast<size_t>(4 * i + b)] = static_cast<uint8_t>(links[i] >> (8 * b));
    }
    writeFileBytes(dir.file(std::to_string(last)), block);
    insertAll(dir.path(), {{16, 16, {0, 0, 1, 1}, 2, 16}}, way);
  }
}

}  // namespace
}  // namespace maptree

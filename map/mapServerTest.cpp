#include "map/mapServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/faultInjectionEnv.h"
#include "map/averagingCombiner.h"
#include "map/insertion.h"
#include "map/mapTestSupport.h"

namespace maptree {
namespace {

using testing::Bytes;
using testing::headerBytes;
using testing::patternPixels;
using testing::pixelAt;
using testing::tileBuffer;

class MapServerTest : public testing::StoreFixture {
 protected:
  std::unique_ptr<MapServer> open(TileCompression compression = TileCompression::Raw) {
    BlockDir::Options options;
    options.log = &console;
    auto server = std::make_unique<MapServer>(&combiner, 24, 256, 256, env, dir->path(), compression, options);
    console.clear();
    return server;
  }
  // Inserts a band as an image of its own (insertImage) and returns the
  // lines it logged; insertsOk stays true while every insertion answers
  // that it stored everything.
  std::string insert(MapServer& server, const WorldRect& rect, int32_t w, int32_t h, const Bytes& pixels,
                     int32_t depth = 24) {
    console.clear();
    insertsOk = insertImage(server, ImageBand{rect, {w, h}, pixels.data(), depth}) && insertsOk;
    return console.text();
  }
  FaultInjectionEnv env{posixEnv()};
  CollectingLogger console;  // the servers' lines
  bool insertsOk = true;
  // Pixel (x, y) of the 2 x 2 average of a w-wide area: the exact reduction
  // of a full-resolution child.
  static Bytes average(const Bytes& pixels, int32_t w, int32_t x, int32_t y) {
    Bytes out(3);
    for (int b = 0; b < 3; ++b) {
      const int sum = pixels[((2 * y) * w + 2 * x) * 3 + b] + pixels[((2 * y) * w + 2 * x + 1) * 3 + b] +
                      pixels[((2 * y + 1) * w + 2 * x) * 3 + b] + pixels[((2 * y + 1) * w + 2 * x + 1) * 3 + b];
      out[b] = static_cast<uint8_t>(sum / 4);
    }
    return out;
  }
  // Every node's payload, keyed by its path of child slots from the root.
  std::map<std::string, Bytes> walk() {
    std::map<std::string, Bytes> tiles;
    auto storage = openStorage();
    walkFrom(*storage, 0, "r", tiles);
    return tiles;
  }
  static void walkFrom(NTreeFileStorageFiles& storage, int32_t number, const std::string& path,
                       std::map<std::string, Bytes>& tiles) {
    auto node = storage.getNode(number);
    ASSERT_TRUE(node) << path;
    Bytes payload(static_cast<size_t>(node->getDataSize()));
    node->copyData(payload.data());
    tiles[path] = payload;
    for (int i = 0; i < 4; ++i) {
      if (node->hasChild(i)) {
        walkFrom(storage, node->getChildNumber(i), path + std::to_string(i), tiles);
      }
    }
  }
  // The quadrant of a 512 x 512 band that child slot i covers.
  static Bytes quadrant(const Bytes& band, int i) {
    Bytes out;
    const int x0 = i < 2 ? 256 : 0, y0 = i % 2 ? 256 : 0;
    for (int y = 0; y < 256; ++y) {
      const auto from = band.begin() + ((y0 + y) * 512 + x0) * 3;
      out.insert(out.end(), from, from + 256 * 3);
    }
    return out;
  }

  AveragingCombiner combiner{3};
};

constexpr WorldRect kUnit{0.0, 0.0, 1.0, 1.0};

// The text with every number that follows "= " replaced by "#".
std::string withoutNumbers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == ' ' && i > 0 && text[i - 1] == '=' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += '#';
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        ++i;
      }
    }
  }
  return out;
}

TEST_F(MapServerTest, FullTileBandIntoANewStoreLandsOneToOneInTheRoot) {
  const Bytes band = patternPixels(256, 256, 3, 1);
  {
    auto server = open();
    ASSERT_TRUE(server->isOpen());
    EXPECT_EQ(payload(0), headerBytes(2, 2, 0, 0, 0));  // the root's empty header
    EXPECT_EQ(insert(*server, kUnit, 256, 256, band), ".");
  }
  EXPECT_EQ(payload(0), tileBuffer(headerBytes(2, 2, 256, 256, 0), band));
  EXPECT_EQ(readFileBytes(dir->file("index.dat")), Bytes{1});
  EXPECT_FALSE(fileExists(dir->file("1")));
  EXPECT_TRUE(insertsOk);

  // mapArrayDepth 0 stands for the map's depth: the same store again.
  auto server = open();
  EXPECT_EQ(insert(*server, kUnit, 256, 256, patternPixels(256, 256, 3, 2), 0), ".");
  EXPECT_EQ(payloadPixels(0), patternPixels(256, 256, 3, 2));
}

TEST_F(MapServerTest, DoubleDensityBandMakesFourChildrenAndAveragesThemIntoTheRoot) {
  const Bytes band = patternPixels(512, 512, 3, 2);
  {
    auto server = open();
    EXPECT_EQ(insert(*server, kUnit, 512, 512, band), "....");
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(childNumber(0, i), i + 1);
    EXPECT_EQ(payload(i + 1), tileBuffer(headerBytes(2, 2, 256, 256, 0), quadrant(band, i))) << i;
  }
  EXPECT_EQ(readFileBytes(dir->file("index.dat")), Bytes(5, 1));
  const Bytes root = payloadPixels(0);
  ASSERT_EQ(root.size(), 256u * 256 * 3);
  EXPECT_EQ(payloadHeader(0), headerBytes(2, 2, 256, 256, 0));
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      ASSERT_EQ(pixelAt(root, 256, x, y, 3), average(band, 512, x, y)) << x << "," << y;
    }
  }
}

TEST_F(MapServerTest, EachTileIsWrittenOnceAndChildrenBeforeTheParentThatLinksThem) {
  auto server = open();
  const size_t before = env.operations().size();
  const Bytes band = patternPixels(512, 256, 3, 3);
  EXPECT_EQ(insert(*server, {0.0, 0.0, 1.0, 0.5}, 512, 256, band), "..");
  // Blocks are written beside their place and renamed over it: the two new
  // children before the root whose write links them. The band's last dot
  // is followed by its tile's write (as each dot always was), so child 2 is
  // written at the band's end and once more, finished, when the image is.
  std::vector<std::string> renamed;
  for (size_t i = before; i < env.operations().size(); ++i) {
    const EnvOperation& op = env.operations()[i];
    if (op.kind == EnvOperation::kRename && op.other.rfind(dir->path() + "/", 0) == 0) {
      renamed.push_back(op.other.substr(dir->path().size() + 1));
    }
  }
  EXPECT_EQ(renamed, (std::vector<std::string>{"2", "1", "2", "0"}));
}

TEST_F(MapServerTest, ReducedResolutionChildrenKeepTheSourcePixels) {
  const Bytes band = patternPixels(300, 300, 3, 4);
  {
    auto server = open();
    EXPECT_EQ(insert(*server, kUnit, 300, 300, band), "....");
  }
  for (int i = 0; i < 4; ++i) {
    const int n = childNumber(0, i);
    EXPECT_EQ(payloadHeader(n), headerBytes(1.171875, 1.171875, 150, 150, 0)) << i;
    const Bytes child = payloadPixels(n);
    ASSERT_EQ(child.size(), 150u * 150 * 3);
    const int x0 = i < 2 ? 150 : 0, y0 = i % 2 ? 150 : 0;
    for (int y = 0; y < 150; y += 7) {
      for (int x = 0; x < 150; x += 3) {
        EXPECT_EQ(pixelAt(child, 150, x, y, 3), pixelAt(band, 300, x0 + x, y0 + y, 3)) << i;
      }
    }
  }
  // Root pixel mx = 127 of quadrant 2 reads child columns 148 and 149, mx = 1
  // reads 1 and 2 (rows 0 and 1).
  const Bytes root = payloadPixels(0);
  for (const int mx : {127, 1}) {
    const int sx = mx == 127 ? 148 : 1;
    Bytes expected(3);
    for (int b = 0; b < 3; ++b) {
      expected[b] = static_cast<uint8_t>((band[sx * 3 + b] + band[(sx + 1) * 3 + b] + band[(300 + sx) * 3 + b] +
                                          band[(300 + sx + 1) * 3 + b]) /
                                         4);
    }
    EXPECT_EQ(pixelAt(root, 256, mx, 0, 3), expected) << mx;
  }
}

TEST_F(MapServerTest, BandTouchingAChildOnlyAlongAnEdgeLeavesItAlone) {
  auto server = open();
  insert(*server, kUnit, 512, 512, patternPixels(512, 512, 3, 5));
  const Bytes before[5] = {block(0), block(1), block(2), block(3), block(4)};
  // The upper left quarter shares edges with children 0 and 3 and a corner
  // with child 1.
  EXPECT_EQ(insert(*server, {0.0, 0.0, 0.5, 0.5}, 256, 256, patternPixels(256, 256, 3, 6)), ".");
  EXPECT_EQ(block(1), before[1]);
  EXPECT_EQ(block(2), before[2]);
  EXPECT_EQ(block(4), before[4]);
  EXPECT_EQ(payloadPixels(3), patternPixels(256, 256, 3, 6));
  EXPECT_FALSE(fileExists(dir->file("5")));
}

TEST_F(MapServerTest, TransparentSourcePixelsKeepEarlierTilePixels) {
  auto server = open();
  const Bytes earlier = patternPixels(256, 256, 3, 7);
  insert(*server, kUnit, 256, 256, earlier);
  Bytes rgba = patternPixels(256, 256, 4, 8);
  for (size_t p = 0; p < 256 * 256; ++p) {
    rgba[p * 4 + 3] = (p % 3 == 0) ? 0 : static_cast<uint8_t>(1 + p % 200);
  }
  EXPECT_EQ(insert(*server, kUnit, 256, 256, rgba, 32), ".");
  const Bytes tile = payloadPixels(0);
  for (size_t p = 0; p < 256 * 256; ++p) {
    const Bytes want = (p % 3 == 0) ? Bytes(earlier.begin() + p * 3, earlier.begin() + p * 3 + 3)
                                    : Bytes(rgba.begin() + p * 4, rgba.begin() + p * 4 + 3);
    ASSERT_EQ(Bytes(tile.begin() + p * 3, tile.begin() + p * 3 + 3), want) << p;
  }
}

TEST_F(MapServerTest, ConsecutiveRowBandsEqualOneBandOfBoth) {
  const Bytes image = patternPixels(512, 512, 3, 9);
  std::map<std::string, Bytes> whole;
  {
    auto server = open();
    insert(*server, kUnit, 512, 512, image);
  }
  whole = walk();
  // The same image in two bands, into a new store.
  freshStore();
  {
    auto server = open();
    const Bytes top(image.begin(), image.begin() + 512 * 256 * 3);
    const Bytes bottom(image.begin() + 512 * 256 * 3, image.end());
    EXPECT_EQ(insert(*server, {0.0, 0.0, 1.0, 0.5}, 512, 256, top), "..");
    EXPECT_EQ(insert(*server, {0.0, 0.5, 1.0, 0.5}, 512, 256, bottom), "..");
  }
  EXPECT_EQ(walk(), whole);
  EXPECT_TRUE(insertsOk);
}

TEST_F(MapServerTest, JpgMapStoresQualityHundredStreams) {
  Bytes band(256 * 256 * 3);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      band[(y * 256 + x) * 3 + 0] = static_cast<uint8_t>(x);
      band[(y * 256 + x) * 3 + 1] = static_cast<uint8_t>(y);
      band[(y * 256 + x) * 3 + 2] = static_cast<uint8_t>(128 + 100 * std::sin(x / 20.0));
    }
  }
  auto server = open(TileCompression::Jpg);
  EXPECT_EQ(payload(0), headerBytes(2, 2, 0, 0, 0));  // RAW, even on a JPG map
  const std::string out = insert(*server, kUnit, 256, 256, band);
  // The dot and the write that follows it, then the finished image's.
  EXPECT_EQ(withoutNumbers(out), ".width=256 height=256 quality=100\nba size = #\n"
                                 "width=256 height=256 quality=100\nba size = #\n");
  EXPECT_EQ(payloadHeader(0), headerBytes(2, 2, 256, 256, 2));
  EXPECT_EQ(server->getRoot()->typeName(), "JPG");
  Bytes decoded;
  ASSERT_TRUE(server->getRoot()->decodePixels(decoded));
  int worst = 0;
  for (size_t i = 0; i < band.size(); ++i) {
    worst = std::max(worst, std::abs(int{decoded[32 + i]} - int{band[i]}));
  }
  EXPECT_LE(worst, 8);
}

// A run stopped while it created a child leaves it linked but without
// pixels: header-only (stopped before the initial header) or with the empty
// initial header (stopped before its image was stored).
TEST_F(MapServerTest, UnfinishedChildNeitherBlackensItsParentNorStaysUnfinished) {
  for (const bool withHeader : {false, true}) {
    SCOPED_TRACE(withHeader);
    freshStore();
    const Bytes a = patternPixels(256, 256, 3, 10);
    {
      auto server = open();
      insert(*server, kUnit, 256, 256, a);
    }
    {
      auto storage = openStorage();
      auto root = storage->getRoot();
      auto child = root->getOrCreateChild(2);
      ASSERT_TRUE(child);
      if (withHeader) {
        MapTile tile(kUnit, std::move(child), 24, 2.0, 2.0, TileCompression::Raw, 1);
      }
    }
    EXPECT_EQ(payload(1).size(), withHeader ? 32u : 0u);
    auto server = open();
    // A band over child 0 only: the rebuild must keep quadrant 2 as it was.
    const Bytes b = patternPixels(256, 256, 3, 11);
    EXPECT_EQ(insert(*server, {0.5, 0.0, 0.5, 0.5}, 256, 256, b), ".");
    Bytes root = payloadPixels(0);
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) {
        ASSERT_EQ(pixelAt(root, 256, x, y, 3), pixelAt(a, 256, x, y, 3)) << x << "," << y;
        ASSERT_EQ(pixelAt(root, 256, 128 + x, y, 3), average(b, 256, x, y));
      }
    }
    // The next band that reaches child 2 finishes it from the parent first:
    // the half the band does not cover is the parent's quadrant enlarged.
    const Bytes c = patternPixels(128, 256, 3, 12);
    EXPECT_EQ(insert(*server, {0.0, 0.0, 0.25, 0.5}, 128, 256, c), ".");
    EXPECT_EQ(payloadHeader(1), headerBytes(2, 2, 256, 256, 0));
    const Bytes child = payloadPixels(1);
    root = payloadPixels(0);
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 128; ++x) {
        ASSERT_EQ(pixelAt(child, 256, x, y, 3), pixelAt(c, 128, x, y, 3));
        ASSERT_EQ(pixelAt(child, 256, 128 + x, y, 3), pixelAt(a, 256, 64 + x / 2, y / 2, 3));
      }
    }
    for (int y = 0; y < 128; ++y) {
      for (int x = 64; x < 128; ++x) {
        ASSERT_EQ(pixelAt(root, 256, x, y, 3), pixelAt(a, 256, x, y, 3)) << x << "," << y;
      }
    }
    EXPECT_TRUE(insertsOk);
  }
}

// A child that is no node is reported with the reason found when it was
// loaded: the store is not looked at again for the report (here a second
// look would find the block gone and call it missing).
TEST_F(MapServerTest, ChildThatIsNoNodeIsReportedWithTheReasonItWasLoadedWith) {
  {
    auto server = open();
    insert(*server, kUnit, 512, 512, patternPixels(512, 512, 3, 13));
  }
  ASSERT_EQ(::remove(dir->file("3").c_str()), 0);
  ASSERT_EQ(::mkdir(dir->file("3").c_str(), 0700), 0);
  auto server = open();
  int looks = 0;
  env.setFault([&](const EnvOperation& op) {
    const bool block3 = op.path.size() > 2 && op.path.compare(op.path.size() - 2, 2, "/3") == 0;
    return op.kind == EnvOperation::kFileSize && block3 && looks++ > 0 ? ENOENT : 0;
  });
  ::testing::internal::CaptureStderr();
  insert(*server, kUnit, 512, 512, patternPixels(512, 512, 3, 14));
  env.setFault(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cannot load tile: block 3: not a regular file\n");
  EXPECT_FALSE(insertsOk);
}

TEST_F(MapServerTest, ChildInAMissingOrFreeBlockIsReportedAndLeftAlone) {
  const struct {
    const char* name;
    bool deleteFile;
  } cases[] = {{"deleted block file", true}, {"block marked free", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore();
    insertsOk = true;
    const Bytes a = patternPixels(512, 512, 3, 13);
    {
      auto server = open();
      insert(*server, kUnit, 512, 512, a);
    }
    const Bytes rootBefore = payloadPixels(0);
    if (c.deleteFile) {
      ASSERT_EQ(::remove(dir->file("3").c_str()), 0);
    } else {
      Bytes index = readFileBytes(dir->file("index.dat"));
      index[3] = 0;
      writeFileBytes(dir->file("index.dat"), index);
    }
    auto server = open();
    const Bytes b = patternPixels(512, 512, 3, 14);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(insert(*server, kUnit, 512, 512, b), "...");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cannot load tile: block 3: missing or free block\n");
    EXPECT_FALSE(insertsOk);
    const Bytes root = payloadPixels(0);
    for (int y = 0; y < 256; y += 5) {
      for (int x = 0; x < 256; x += 3) {
        const bool leftUp = x < 128 && y < 128;
        ASSERT_EQ(pixelAt(root, 256, x, y, 3), leftUp ? pixelAt(rootBefore, 256, x, y, 3) : average(b, 512, x, y))
            << x << "," << y;
      }
    }
    EXPECT_EQ(childNumber(0, 2), 3);  // the link stays; nothing is created in its place
    EXPECT_FALSE(fileExists(dir->file("5")));
  }
}

TEST_F(MapServerTest, ChildThatCannotBeWrittenIsReportedAndTheOthersGoOn) {
  auto server = open();
  // Block 1's first write fails where its temporary file is opened.
  env.setFault([](const EnvOperation& op) {
    return op.kind == EnvOperation::kOpen && op.path.find("/1.tmp.") != std::string::npos ? EISDIR : 0;
  });
  const Bytes band = patternPixels(512, 512, 3, 20);
  ::testing::internal::CaptureStderr();
  // The children are made in memory and written when the image is done:
  // child 0 (block 1) fails then, and the root, written after it, does not
  // link it.
  EXPECT_EQ(insert(*server, kUnit, 512, 512, band), "....writebytes=-1 size=196656\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "block write error: " + dir->file("1") + ": Is a directory\n");
  EXPECT_FALSE(insertsOk);
  EXPECT_EQ(childNumber(0, 0), 0);
  EXPECT_EQ(childNumber(0, 1), 2);
  // The root keeps the band's pixels of every quadrant, the lost child's
  // included: a later image over it makes the child again from them.
  const Bytes root = payloadPixels(0);
  EXPECT_EQ(pixelAt(root, 256, 10, 10, 3), average(band, 512, 10, 10));
  EXPECT_EQ(pixelAt(root, 256, 200, 10, 3), average(band, 512, 200, 10));
  EXPECT_EQ(pixelAt(root, 256, 200, 200, 3), average(band, 512, 200, 200));
}

TEST_F(MapServerTest, ChildWithAPixelSizePastTheLimitIsMadeAgainFromItsParent) {
  const Bytes a = patternPixels(512, 512, 3, 15);
  {
    auto server = open();
    insert(*server, kUnit, 512, 512, a);
  }
  Bytes damaged = block(3);
  putInt32LE(&damaged[16 + 16], 1000);  // w = 1000, h = 256
  writeFileBytes(dir->file("3"), damaged);
  auto server = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(insert(*server, {0.0, 0.0, 0.25, 0.25}, 128, 128, patternPixels(128, 128, 3, 16)), ".");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot decode tile: block 3: pixel size outside the tile limit"), std::string::npos) << err;
  EXPECT_EQ(payloadHeader(3), headerBytes(2, 2, 256, 256, 0));
  // The quarter the band missed is the parent's pixels enlarged.
  const Bytes child = payloadPixels(3);
  EXPECT_EQ(pixelAt(child, 256, 255, 255, 3), average(a, 512, 127, 127));
}

TEST_F(MapServerTest, FineEnoughTileWithAPixelSizePastTheLimitIsRemadeAtFullSize) {
  {
    auto storage = openStorage();
    const Bytes damaged = tileBuffer(headerBytes(2, 2, 1000, 256, 0), Bytes(64, 5));
    storage->getRoot()->setData(damaged.data(), static_cast<int32_t>(damaged.size()));
  }
  auto server = open();
  const Bytes band = patternPixels(256, 256, 3, 19);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(insert(*server, kUnit, 256, 256, band), ".");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot decode tile: block 0: pixel size 1000x256 outside the tile limit\n");
  EXPECT_EQ(payload(0), tileBuffer(headerBytes(2, 2, 256, 256, 0), band));
  EXPECT_FALSE(insertsOk);
}

TEST_F(MapServerTest, BandsThatCannotBeInsertedChangeNothing) {
  auto server = open();
  insert(*server, kUnit, 256, 256, patternPixels(256, 256, 3, 17));
  const Bytes before = block(0);
  const Bytes pixels = patternPixels(4, 4, 4, 0);
  const double nan = std::nan("");
  const struct {
    WorldRect rect;
    PixelSize size;
    int32_t depth;
    const char* report;  // nullptr: nothing to report, nothing done
  } cases[] = {
      {kUnit, {4, 4}, 16, "cannot insert band: 16-bit pixels into a 24-bit map\n"},
      {kUnit, {-4, 4}, 24, "cannot insert band: negative pixel size\n"},
      {{0, 0, 0, 1}, {4, 4}, 24, "cannot insert band: world rectangle empty or not finite\n"},
      {{nan, 0, 1, 1}, {4, 4}, 24, "cannot insert band: world rectangle empty or not finite\n"},
      {kUnit, {4, 0}, 24, nullptr},
      // Work out of all proportion to the pixels, refused before any write:
      // one row stretched over the world, a sliver a millionth wide, and
      // pixels too fine for double precision to place.
      {kUnit, {1000000, 1}, 24,
       "cannot insert band: 16777216 tiles of level 12 for 1000000 x 1 pixels is out of all proportion\n"},
      {{0.5, 0, 0.000001, 1}, {512, 512}, 24,
       "cannot insert band: 6291456 tiles of level 21 for 512 x 512 pixels is out of all proportion\n"},
      {{0, 0, 1e-13, 1e-13}, {256, 256}, 24,
       "cannot insert band: its pixels are finer than level 40 of the tree, past what double precision can place\n"},
  };
  for (const auto& c : cases) {
    insertsOk = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(insert(*server, c.rect, c.size.w, c.size.h, pixels, c.depth), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report ? c.report : "");
    EXPECT_EQ(insertsOk, c.report == nullptr);
    EXPECT_EQ(block(0), before);
  }
}

TEST_F(MapServerTest, BandWithLessThanAPixelAcrossTheWorldLeavesAnEmptyRootEmpty) {
  auto server = open();
  const Bytes pixel = {1, 2, 3};
  EXPECT_EQ(insert(*server, {0.0, 0.0, 2.0, 2.0}, 1, 1, pixel), ".");
  EXPECT_EQ(payload(0), headerBytes(2, 2, 0, 0, 0));
  EXPECT_TRUE(insertsOk);
}

TEST_F(MapServerTest, StoreThatCannotBeOpenedGivesAServerWithoutRoot) {
  ::testing::internal::CaptureStderr();
  MapServer server(&combiner, 24, 256, 256, dir->file("missing/dir"), TileCompression::Jpg);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open index file."), std::string::npos) << err;
  EXPECT_FALSE(server.isOpen());
  EXPECT_EQ(server.getRoot(), nullptr);
  const Bytes band = patternPixels(4, 4, 3, 0);
  EXPECT_EQ(insert(server, kUnit, 4, 4, band), "");
  TileInfo info;
  TileLinks links;
  server.exportTile(info, links, 0);
  EXPECT_FALSE(info.loaded);

  // Settings no map can have are refused before anything is opened.
  ::testing::internal::CaptureStderr();
  MapServer tooLarge(&combiner, 24, 512, 256, dir->path(), TileCompression::Raw);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot open map: " + dir->path() + ": tile size 512x256 outside the tile limit\n");
  EXPECT_FALSE(tooLarge.isOpen());
  EXPECT_FALSE(fileExists(dir->file("index.dat")));
}

TEST_F(MapServerTest, ExportedTilesSurviveReopeningTheStore) {
  const Bytes band = patternPixels(512, 512, 3, 18);
  std::vector<TileInfo> infos(5);
  std::vector<TileLinks> links(5);
  {
    auto server = open();
    insert(*server, kUnit, 512, 512, band);
    for (int n = 0; n < 5; ++n) {
      server->exportTile(infos[n], links[n], n);
    }
  }
  EXPECT_TRUE(infos[0].loaded);
  EXPECT_EQ(infos[0].typeName, "RAW");
  EXPECT_EQ(infos[0].width, 256);
  EXPECT_EQ(infos[0].payloadSize, 256 * 256 * 3);
  EXPECT_EQ(infos[0].payload, payloadPixels(0));
  EXPECT_EQ(links[0].pos, 0);
  EXPECT_EQ(links[0].leftUp, 3);
  EXPECT_EQ(links[0].rightUp, 1);
  EXPECT_EQ(links[0].leftDown, 4);
  EXPECT_EQ(links[0].rightDown, 2);
  EXPECT_EQ(infos[3].payload, quadrant(band, 2));
  EXPECT_EQ(links[3].pos, 3);
  EXPECT_EQ(links[3].leftUp + links[3].rightUp + links[3].leftDown + links[3].rightDown, 0);

  auto server = open();
  for (int n = 0; n < 5; ++n) {
    TileInfo info;
    TileLinks link;
    server->exportTile(info, link, n);
    EXPECT_EQ(info.payload, infos[n].payload) << n;
    EXPECT_EQ(link.leftUp, links[n].leftUp) << n;
    EXPECT_EQ(link.rightDown, links[n].rightDown) << n;
  }
  // A node that cannot be loaded: no payload, links as they were.
  TileInfo info = infos[0];
  TileLinks link = links[0];
  server->exportTile(info, link, 9);
  EXPECT_FALSE(info.loaded);
  EXPECT_EQ(info.payloadSize, 0);
  EXPECT_TRUE(info.payload.empty());
  EXPECT_EQ(link.leftUp, 3);
}

// A node without a tile header gets its first header from an export only
// where the store was opened for writing (under the exclusive lock). A
// reader exports the same record, a tile without pixels, and writes nothing:
// it opens no file for writing at all.
TEST_F(MapServerTest, HeaderlessNodeGetsItsHeaderOnlyFromAWriter) {
  open().reset();  // a started store: the root has its header
  int32_t headerless = 0;
  {
    auto storage = openStorage();
    std::unique_ptr<TreeNode> root = storage->getRoot();
    ASSERT_TRUE(root);
    std::unique_ptr<TreeNode> child = root->getOrCreateChild(2);
    ASSERT_TRUE(child);
    headerless = root->getChildNumber(2);
  }
  const Bytes stored = block(headerless);
  ASSERT_EQ(stored.size(), 16u);
  const auto exported = [&](bool writer, TileInfo& info, TileLinks& links) {
    MapServer server(&combiner, 24, 256, 256, env, dir->path(), TileCompression::Raw,
                     BlockDir::Options{writer, true});
    ASSERT_TRUE(server.isOpen());
    EXPECT_TRUE(server.exportTile(info, links, headerless));
    EXPECT_TRUE(server.exportTile(info, links, 0));
    EXPECT_TRUE(server.exportTile(info, links, headerless));
  };
  TileInfo read;
  TileLinks readLinks;
  env.startRecording(dir->path());
  exported(false, read, readLinks);
  for (const EnvOperation& op : env.operations()) {
    EXPECT_FALSE(isMutation(op.kind)) << op.path;
    EXPECT_TRUE(op.kind != EnvOperation::kOpen || op.mode == OpenMode::kRead) << op.path;
  }
  EXPECT_EQ(block(headerless), stored);
  EXPECT_TRUE(read.loaded);
  EXPECT_EQ(read.typeName, "RAW");
  EXPECT_EQ(read.width, 0);
  EXPECT_EQ(read.height, 0);
  EXPECT_EQ(read.payloadSize, 0);

  TileInfo written;
  TileLinks writtenLinks;
  exported(true, written, writtenLinks);
  Bytes repaired = stored;
  const Bytes header = headerBytes(2, 2, 0, 0, 0);
  repaired.insert(repaired.end(), header.begin(), header.end());
  EXPECT_EQ(block(headerless), repaired);
  EXPECT_EQ(written.typeName, read.typeName);
  EXPECT_EQ(written.width, read.width);
  EXPECT_EQ(written.payload, read.payload);
  EXPECT_EQ(writtenLinks.pos, readLinks.pos);
}

}  // namespace
}  // namespace maptree

// The same input gives the same store and the same standard output at any
// thread count: tilefeed with --threads 1 and with several threads, over a
// store that already holds an earlier image, for each band source; and
// tilepublish of the result, whose files and output must not depend on its
// thread count either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testDir.h"
#include "tests/programRunner.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

const char* const kTilefeed = MAPTREE_BINARY_DIR "/tilefeed/tilefeed";
const char* const kTilepublish = MAPTREE_BINARY_DIR "/tilepublish/tilepublish";

struct Source {
  const char* name;
  bool tiff;
  bool alpha;
};

TEST(Determinism, StoreAndOutputAreTheSameAtAnyThreadCount) {
  // An earlier image in the store, and one whose edges cut through its
  // tiles and through tiles of every level, in several bands.
  TestDir base;
  ASSERT_TRUE(imagegen::writePNG(base.file("e.png"), imagegen::landscape(512, 512, 3), imagegen::PngOptions{}));
  ASSERT_EQ(runProgram(kTilefeed, base.path(), {"--threads", "1", "e.png", "0", "0", "0.5", "0.5"}).status, 0);
  const DirSnapshot earlier = snapshot(base.file("data"));

  const Source sources[] = {{"rgb.png", false, false}, {"rgba.png", false, true}, {"strips.tif", true, false}};
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const imagegen::Picture picture = source.alpha ? imagegen::landscapeWithClearSea(900, 700, 7)
                                                   : imagegen::landscape(900, 700, 7);
    std::vector<std::string> outputs;
    std::vector<DirSnapshot> stores;
    std::vector<DirSnapshot> published;
    std::vector<std::string> publishOutputs;
    for (const char* threads : {"1", "3", "8"}) {
      TestDir dir;
      if (source.tiff) {
        imagegen::TiffOptions options;
        options.rowsPerStrip = 3;
        ASSERT_TRUE(imagegen::writeTIFF(dir.file(source.name), picture, options));
      } else {
        imagegen::PngOptions options;
        options.kind = source.alpha ? imagegen::PngKind::Rgba : imagegen::PngKind::Rgb;
        ASSERT_TRUE(imagegen::writePNG(dir.file(source.name), picture, options));
      }
      restore(dir.file("data"), earlier);
      const ProgramRun run =
          runProgram(kTilefeed, dir.path(), {"--threads", threads, source.name, "0.3", "0.2", "0.5", "0.5"});
      ASSERT_EQ(run.status, 0) << run.err;
      outputs.push_back(run.out);
      stores.push_back(snapshot(dir.file("data")));

      restore(dir.file("www"), DirSnapshot{{"texture/", {}}, {"heightfield/", {}}});
      restore(dir.file("hf"), DirSnapshot{});
      const ProgramRun publish =
          runProgram(kTilepublish, dir.path(), {std::string("--threads=") + threads, "/", "www/", "data/", "hf/"});
      ASSERT_EQ(publish.status, 0) << publish.err;
      publishOutputs.push_back(publish.out);
      published.push_back(snapshot(dir.file("www")));
    }
    EXPECT_GT(stores[0].size(), 20u);
    for (size_t k = 1; k < outputs.size(); ++k) {
      EXPECT_EQ(outputs[k], outputs[0]) << "tilefeed output differs at thread count #" << k;
      EXPECT_TRUE(stores[k] == stores[0]) << "store differs at thread count #" << k;
      EXPECT_EQ(publishOutputs[k], publishOutputs[0]) << "tilepublish output differs at thread count #" << k;
      EXPECT_TRUE(published[k] == published[0]) << "published files differ at thread count #" << k;
    }
  }
}

}  // namespace
}  // namespace maptree

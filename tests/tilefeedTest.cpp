// Whole-program tests of tilefeed: the built program runs in a temporary
// directory on generated images; its console text is compared byte for byte
// (with the map's own per-tile lines taken out and counted), and the store it
// leaves in data/ is read back through the map.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/mapServer.h"
#include "tests/programRunner.h"
#include "tools/imagegen/fixtureEdit.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

using imagegen::Picture;
using imagegen::PngKind;
using imagegen::PngOptions;
using imagegen::TiffOptions;

const char* const kProgram = MAPTREE_BINARY_DIR "/tilefeed/tilefeed";

ProgramRun runTilefeed(const std::string& cwd, const std::vector<std::string>& args) {
  return runProgram(kProgram, cwd, args);
}

// The program's standard output with the map's per-tile output taken out:
// every "width=%i height=%i quality=%i\n" "ba size = %i\n" pair of the JPEG
// encoder and the "." printed before a tile receives pixels. dotsAfter[k] is
// the number of dots that followed the k-th line (lines end in "\n" or "\r";
// the count of lines before the dot in the masked text).
struct Console {
  std::string text;
  std::map<size_t, int> dotsAfter;
  int dots = 0;
  int jpegWrites = 0;
};

bool parseNumberLine(const std::string& s, size_t& at, const std::string& prefix) {
  if (s.compare(at, prefix.size(), prefix) != 0) return false;
  size_t p = at + prefix.size();
  const size_t digits = p;
  while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == ' ' || s[p] == '=' ||
                          (s[p] >= 'a' && s[p] <= 'z'))) {
    ++p;
  }
  if (p == digits || p >= s.size() || s[p] != '\n') return false;
  at = p + 1;
  return true;
}

Console maskMapOutput(const std::string& raw) {
  Console c;
  size_t lines = 0;
  for (size_t i = 0; i < raw.size();) {
    size_t at = i;
    if (parseNumberLine(raw, at, "width=") && parseNumberLine(raw, at, "ba size = ")) {
      // Dots directly before the encoder's lines belong to the tile written.
      while (!c.text.empty() && c.text.back() == '.') {
        c.text.pop_back();
        ++c.dots;
        ++c.dotsAfter[lines];
      }
      ++c.jpegWrites;
      i = at;
      continue;
    }
    c.text += raw[i];
    if (raw[i] == '\n' || raw[i] == '\r') ++lines;
    ++i;
  }
  return c;
}

// Lines of text ending in "\n" or "\r", with their ends.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char ch : text) {
    line += ch;
    if (ch == '\n' || ch == '\r') {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

struct Tile {
  PixelSize size{0, 0};
  std::vector<uint8_t> pixels;  // R, G, B
  int32_t childCount = 0;
};

// The root tile of the store in dataDir, decoded.
Tile readRoot(const std::string& dataDir) {
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 256, 256, dataDir, TileCompression::Jpg);
  Tile t;
  if (!map.isOpen()) return t;
  MapTile* root = map.getRoot();
  std::vector<uint8_t> buffer;
  root->decodePixels(buffer);
  t.size = root->getPixelSize();
  t.pixels.assign(buffer.begin() + 32, buffer.end());
  for (int i = 0; i < 4; ++i) t.childCount += root->hasChild(i) ? 1 : 0;
  return t;
}

void expectColourNear(const Tile& t, int32_t x, int32_t y, int r, int g, int b) {
  ASSERT_LT(x, t.size.w);
  ASSERT_LT(y, t.size.h);
  const uint8_t* p = t.pixels.data() + (static_cast<size_t>(y) * t.size.w + x) * 3;
  // JPEG at quality 100 with chroma subsampling: a few steps off on flat colour.
  EXPECT_NEAR(p[0], r, 8) << "at " << x << "," << y;
  EXPECT_NEAR(p[1], g, 8) << "at " << x << "," << y;
  EXPECT_NEAR(p[2], b, 8) << "at " << x << "," << y;
}

const std::vector<std::string> kRectArgs = {"0.25", "0.5", "0.25", "0.25"};

std::vector<std::string> argsFor(const std::string& image, const std::vector<std::string>& rect = kRectArgs) {
  std::vector<std::string> args{image};
  args.insert(args.end(), rect.begin(), rect.end());
  return args;
}

const char* const kPngHead =
    "loading image as png\n"
    "init IO\n"
    "reading PNG info\n"
    "and header\n";
const char* const kMapOpened =
    "Initializing mapserver, creating data directory if necessary."
    "Index filename: data//index.dat\n";
const char* const kPngTail =
    "finished, closing\n"
    "finished import\n";

// Checks that every line listed in bandLines (indices into the masked text's
// lines) was followed by at least one tile receiving pixels, and no other.
void expectDotsAfter(const Console& c, const std::vector<size_t>& bandLines) {
  for (size_t line : bandLines) EXPECT_GT(c.dotsAfter.count(line + 1), 0u) << "no tile after line " << line;
  for (const auto& d : c.dotsAfter) {
    EXPECT_NE(std::find(bandLines.begin(), bandLines.end(), d.first - 1), bandLines.end())
        << d.second << " dots after line " << d.first - 1;
  }
}

// ---- Console text ------------------------------------------------------------

TEST(TilefeedConsole, PngBandsLineByLine) {
  struct Case {
    int32_t height;
    PngKind kind;
    int bitDepth;
    const char* parameters;
    std::vector<std::string> bands;
  };
  const Case cases[] = {
      {100, PngKind::Rgb, 8,
       "Image parameters: width=64 height=100 depth=8 color_type=2\nUsing 24 bpp\n",
       {"insert last block at x=0.250000 y=0.500000 w=0.250000 h=0.250000 w=64 h=100 sourcedepth=24\n"}},
      {256, PngKind::Rgb, 8,
       "Image parameters: width=64 height=256 depth=8 color_type=2\nUsing 24 bpp\n",
       {"insert block at x=0.250000 y=0.500000 w=0.250000 h=0.250000 w=64 h=256 sourcedepth=24\n"}},
      {512, PngKind::Rgb, 8,
       "Image parameters: width=64 height=512 depth=8 color_type=2\nUsing 24 bpp\n",
       {"insert block at x=0.250000 y=0.500000 w=0.250000 h=0.125000 w=64 h=256 sourcedepth=24\n",
        "insert block at x=0.250000 y=0.625000 w=0.250000 h=0.125000 w=64 h=256 sourcedepth=24\n"}},
      {600, PngKind::Rgb, 8,
       "Image parameters: width=64 height=600 depth=8 color_type=2\nUsing 24 bpp\n",
       {"insert block at x=0.250000 y=0.500000 w=0.250000 h=0.106667 w=64 h=256 sourcedepth=24\n",
        "insert block at x=0.250000 y=0.606667 w=0.250000 h=0.106667 w=64 h=256 sourcedepth=24\n",
        "insert last block at x=0.250000 y=0.713333 w=0.250000 h=0.036667 w=64 h=88 sourcedepth=24\n"}},
      {300, PngKind::Rgba, 16,
       "Image parameters: width=64 height=300 depth=16 color_type=6\nUsing 32 bpp\n",
       {"insert block at x=0.250000 y=0.500000 w=0.250000 h=0.213333 w=64 h=256 sourcedepth=32\n",
        "insert last block at x=0.250000 y=0.713333 w=0.250000 h=0.036667 w=64 h=44 sourcedepth=32\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("height " + std::to_string(c.height));
    TestDir dir;
    PngOptions options;
    options.kind = c.kind;
    options.bitDepth = c.bitDepth;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscapeWithClearSea(64, c.height), options));
    const ProgramRun run = runTilefeed(dir.path(), argsFor("in.png"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Console console = maskMapOutput(run.out);
    std::string expected = std::string(kPngHead) + c.parameters + kMapOpened;
    std::vector<size_t> bandLines;
    for (const std::string& b : c.bands) {
      bandLines.push_back(splitLines(expected).size());
      expected += b;
    }
    expected += kPngTail;
    EXPECT_EQ(console.text, expected);
    expectDotsAfter(console, bandLines);
    EXPECT_GE(console.jpegWrites, console.dots);
    EXPECT_TRUE(fileExists(dir.file("data/index.dat")));
  }
}

TEST(TilefeedConsole, TiffStripsLineByLine) {
  struct Case {
    int32_t height;
    uint32_t rowsPerStrip;  // as written into the file
    bool deflate;
    bool alpha;
    const char* sizeLine;
    int32_t bandRows;       // B
  };
  const Case cases[] = {
      {600, 1, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=1\n", 256},
      {600, 3, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=3\n", 258},
      {600, 8, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=8\n", 256},
      {100, 8, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=8\n", 256},
      {512, 8, false, true, "size=256 samples/pixel=4 bits/sample=8 rowsperstrip=8\n", 256},
      {600, 100, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=100\n", 300},
      {600, 256, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=256\n", 256},
      {600, 300, false, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=300\n", 300},
      // One strip for the whole image, stored as the height and as 2^32 - 1
      // (compressed, so that libtiff does not read it in smaller chops).
      {600, 600, true, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=600\n", 600},
      {600, 4294967295u, true, false, "size=192 samples/pixel=3 bits/sample=8 rowsperstrip=600\n", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("height " + std::to_string(c.height) + " rows per strip " + std::to_string(c.rowsPerStrip));
    TestDir dir;
    TiffOptions options;
    options.rowsPerStrip = c.rowsPerStrip;
    options.deflate = c.deflate;
    options.withAlpha = c.alpha;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), imagegen::landscapeWithClearSea(64, c.height), options));
    const ProgramRun run = runTilefeed(dir.path(), argsFor("in.tif"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Console console = maskMapOutput(run.out);
    const int64_t R = std::min<int64_t>(c.rowsPerStrip, c.height);
    std::string expected = std::string(c.sizeLine) + "Index filename: data//index.dat\n";
    // A band is inserted before the strip that starts the next one is read,
    // and the last one after the last strip: the tiles follow the "read row"
    // line of the band's last strip.
    std::vector<size_t> bandLines;
    for (int64_t g = 0; g < c.height; g += R) {
      if ((g + R) % c.bandRows == 0 || g + R >= c.height) bandLines.push_back(splitLines(expected).size());
      expected += "read row " + std::to_string(g) + "\r";
    }
    expected += "\n";
    EXPECT_EQ(console.text, expected);
    expectDotsAfter(console, bandLines);
    EXPECT_TRUE(fileExists(dir.file("data/index.dat")));
  }
}

TEST(TilefeedConsole, WrongArgumentCountPrintsUsageAndCreatesNothing) {
  // Files alone (a forgotten -g) get a second line, on standard error, that
  // names -g and --help; the usage line stays as it is.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, ""},
      {{"in.png"}, "tilefeed: to place in.png by its georeferencing: tilefeed -g in.png (tilefeed --help for every "
                   "form)\n"},
      {{"in.png", "in.png"}, "tilefeed: to place in.png in.png by their georeferencing: tilefeed -g in.png in.png "
                             "(tilefeed --help for every form)\n"},
      {{"missing.png"}, ""},
      {{"."}, ""},
      {{"in.png", "0", "0", "1"}, ""},
      {{"in.png", "0", "0", "1", "1", "extra"}, ""},
  };
  for (const Case& c : cases) {
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), c.args);
    EXPECT_EQ(run.status, 2) << c.args.size() << " arguments";
    EXPECT_EQ(run.out, "USAGE: tilefeed image.tif x y w h\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.png"});
  }
}

TEST(TilefeedConsole, AnOptionAfterTheImagesIsRefusedBeforeAnyWork) {
  // Read as an image it would fail only after the images before it are in.
  const std::string tail = "\" after an image: options come before the images (an image named so goes after \"--\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-g", "in.png", "--height", "dem.tif", "--no-sync"}, "tilefeed: option \"--height" + tail},
      {{"--quiet", "in.png", "0", "0", "1", "1", "-q"}, "tilefeed: option \"-q" + tail},
      {{"-q", "in.png", "0", "0", "1", "-x"}, "tilefeed: option \"-x" + tail},
      {{"-q", "-", "in.png", "--store=x"}, "tilefeed: option \"--store=x" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "USAGE: tilefeed image.tif x y w h\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.png"});
  }
  // Negative numbers are a rectangle's, and after "--" an image may be
  // named like an option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "in.png", "-0.5", "-0.25", "1.5", "1"},
        std::vector<std::string>{"-q", "--", "-in.png", "0", "0", "1", "1"}}) {
    SCOPED_TRACE(args[1]);
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
    ASSERT_TRUE(imagegen::writePNG(dir.file("-in.png"), imagegen::landscape(16, 16), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fileExists(dir.file("data/index.dat")));
  }
}

TEST(TilefeedConsole, OptionsPrintHelpOrVersionAndCreateNothing) {
  const std::string usage = "USAGE: tilefeed image.tif x y w h\n";
  const std::string help = usage +
                           "Inserts an image (PNG with RGB or RGBA samples, or a TIFF organised in\n"
                           "strips) into the tile store in data/ below the current directory. x y w h\n"
                           "is the rectangle the image covers in the unit square of the root tile.\n"
                           "\n"
                           "  tilefeed [options] image...           place each image by its georeferencing\n"
                           "  tilefeed [options] image x y w h      place one image at x y w h\n"
                           "With options, any raster GDAL reads is taken (tiled or cloud-optimised\n"
                           "GeoTIFF, BigTIFF, JPEG, JPEG 2000, WebP, grey or palette PNG, ...); images\n"
                           "in another coordinate system are reprojected to WGS 84 longitude/latitude.\n"
                           "The unit square: x = (longitude + 180) / 360, y = (90 - latitude) / 180.\n"
                           "\n"
                           "  -g, --georeferenced  place every operand by its georeferencing\n"
                           "      --store DIR      the tile store (default data/, heightdata/ with --height)\n"
                           "      --height         elevation in metres into a 16-bit height-field store\n"
                           "      --bands LIST     source bands for grey (one) or R,G,B (three), e.g. 3,2,1;\n"
                           "                       with --height the one band of heights\n"
                           "      --scale MIN MAX  samples from MIN to MAX become 0..255\n"
                           "      --resampling ALG warp kernel: near, bilinear (default), cubic,\n"
                           "                       cubicspline, lanczos, average, mode\n"
                           "      --threads N      threads to use (default: every core; 1: one thread)\n"
                           "      --no-sync        do not wait for the disk: faster, but a power cut may\n"
                           "                       damage the store (for scratch stores)\n"
                           "      --no-size-limit  read an image that declares more pixels than its files\n"
                           "                       can hold (more than 2048 per byte; refused by default)\n"
                           "      --partition K/X/Y build partition K/X/Y of the partitioned store --store\n"
                           "                       DIR anew from the images over it (read by GDAL), then\n"
                           "                       swap it in whole; one build of a partition at a time;\n"
                           "                       with --height, of a partitioned height field\n"
                           "      --fence N        with --partition: the run's generation (from\n"
                           "                       scripts/mosaic.py); a build for an older run than\n"
                           "                       the partition's last is dropped, leaving it as it is\n"
                           "      --top            rebuild the top store of the partitioned store --store\n"
                           "                       DIR from its partitions (no images; --height for heights)\n"
                           "      --serve          run tilefeed command lines read from standard input,\n"
                           "                       each in a process of its own forked from this one, so\n"
                           "                       that GDAL loads once (scripts/mosaic.py --resident);\n"
                           "                       takes no other option\n"
                           "  -q, --quiet          no per-tile lines on standard output\n"
                           "      --progress       a progress line on standard error (default on a terminal)\n"
                           "  --help     print this text and exit\n"
                           "  --version  print the version and exit\n"
                           "Options come before the images (\"--\" ends them, for an image named \"-x\").\n"
                           "\n"
                           "Examples:\n"
                           "  tilefeed -g scene.tif                # colour into data/, by its georeferencing\n"
                           "  tilefeed --height dem.tif            # elevation into heightdata/\n"
                           "  tilefeed -q --store other/ -g a.tif b.tif   # two images, the later on top\n"
                           "  tilefeed image.png 0.25 0.25 0.5 0.5 # at x y w h of the unit square\n";
  const CommandLineCase cases[] = {
      {{"--help"}, 0, help, ""},
      {{"--help", "in.png", "0", "0", "1", "1"}, 0, help, ""},
      {{"--version"}, 0, "tilefeed " MAPTREE_VERSION "\n", ""},
      {{"--version", "--help"}, 0, "tilefeed " MAPTREE_VERSION "\n", ""},
      {{"--bogus", "0", "0", "1", "1"}, 2, usage, "unrecognized option '--bogus'"},
      {{"--help=yes"}, 2, usage, "'--help' doesn't allow an argument"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), c.args);
    expectRunAsCase(run, c);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.png"});
  }
}

TEST(TilefeedConsole, ArgumentsBeginningWithADashAreImageAndNumbers) {
  // Only a first argument of "--" and more is an option: images named "-x"
  // or "--" and negative numbers are imported as without options.
  for (const char* image : {"-in.png", "--"}) {
    SCOPED_TRACE(image);
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file(image), imagegen::landscape(16, 10), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), {image, "-0.5", "-0.25", "1.5", "1e-0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(maskMapOutput(run.out).text,
              std::string(kPngHead) + "Image parameters: width=16 height=10 depth=8 color_type=2\nUsing 24 bpp\n" +
                  kMapOpened +
                  "insert last block at x=-0.500000 y=-0.250000 w=1.500000 h=1.000000 w=16 h=10 sourcedepth=24\n" +
                  kPngTail);
  }
}

TEST(TilefeedConsole, NumbersAreConvertedAsAtofConvertsThem) {
  struct Case {
    std::vector<std::string> rect;
    const char* band;
  };
  const Case cases[] = {
      {{" 0.5", "+0.25", "0.5abc", "2.5e-1"},
       "insert last block at x=0.500000 y=0.250000 w=0.500000 h=0.250000 w=16 h=10 sourcedepth=24\n"},
      {{"0x0.8", "  .125", "1", "1"},
       "insert last block at x=0.500000 y=0.125000 w=1.000000 h=1.000000 w=16 h=10 sourcedepth=24\n"},
      // Text that is no number gives 0; the map refuses the empty rectangle
      // with a report, so the run fails.
      {{"abc", "x", "", "-"},
       "insert last block at x=0.000000 y=0.000000 w=0.000000 h=0.000000 w=16 h=10 sourcedepth=24\n"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 10), PngOptions{}));
    const ProgramRun run = runTilefeed(dir.path(), argsFor("in.png", c.rect));
    const Console console = maskMapOutput(run.out);
    EXPECT_EQ(console.text, std::string(kPngHead) +
                                "Image parameters: width=16 height=10 depth=8 color_type=2\nUsing 24 bpp\n" +
                                kMapOpened + c.band + kPngTail);
    const bool empty = c.rect[0] == "abc";
    EXPECT_EQ(run.status, empty ? 1 : 0) << run.err;
    EXPECT_EQ(run.err.empty(), !empty) << run.err;
  }
}

TEST(TilefeedConsole, RefusedColourTypesCreateNothing) {
  struct Case {
    PngKind kind;
    const char* parameters;
  };
  const Case cases[] = {
      {PngKind::Grey, "Image parameters: width=20 height=10 depth=8 color_type=0\n"},
      {PngKind::GreyAlpha, "Image parameters: width=20 height=10 depth=8 color_type=4\n"},
      {PngKind::Palette, "Image parameters: width=20 height=10 depth=8 color_type=3\n"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    PngOptions options;
    options.kind = c.kind;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(20, 10), options));
    const ProgramRun run = runTilefeed(dir.path(), argsFor("in.png"));
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, std::string(kPngHead) + c.parameters + "Only RGB and RGBA PNGs are supported!");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.png"});
  }
}

TEST(TilefeedConsole, ImagesThatCannotBeOpenedCreateNoStore) {
  // A missing file, a directory, a tiled TIFF, a text file (neither PNG nor
  // TIFF): a message naming the image, status 1, no data/.
  struct Case {
    const char* name;
    const char* image;
    const char* message;
  };
  const Case cases[] = {
      {"missing", "missing.png", "Cannot open image: missing.png: No such file or directory"},
      {"directory", "adir", "adir"},
      {"tiled TIFF", "tiled.tif", "tiled.tif: Source image not in strips"},
      {"text", "notes.txt", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    ::mkdir(dir.file("adir").c_str(), 0700);
    writeFileBytes(dir.file("notes.txt"), {'s', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't', '\n'});
    TiffOptions tiled;
    tiled.tiled = true;
    tiled.tileSize = 16;
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("tiled.tif"), imagegen::landscape(40, 40), tiled));
    const auto before = listDir(dir.path());
    const ProgramRun run = runTilefeed(dir.path(), argsFor(c.image));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(listDir(dir.path()), before);
  }
}

TEST(TilefeedConsole, StoreThatCannotBeOpenedFailsTheRun) {
  // "data" is a file: the store cannot be opened, on either path.
  for (const char* image : {"in.png", "in.tif"}) {
    TestDir dir;
    ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
    ASSERT_TRUE(imagegen::writeTIFF(dir.file("in.tif"), imagegen::landscape(16, 16), TiffOptions{}));
    writeFileBytes(dir.file("data"), {'x'});
    const ProgramRun run = runTilefeed(dir.path(), argsFor(image));
    EXPECT_EQ(run.status, 1) << image;
    EXPECT_NE(run.err.find("Cannot open index file."), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("insert"), std::string::npos);
    EXPECT_EQ(readFileBytes(dir.file("data")), std::vector<uint8_t>{'x'});
  }
}

// Insertions that would store nothing, or ask for work out of all
// proportion to their pixels, end with status 1 and store nothing.
TEST(TilefeedConsole, ImportsThatPlaceNothingOrTooMuchFail) {
  TestDir dir;
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
  ASSERT_TRUE(imagegen::writePNG(dir.file("row.png"), imagegen::landscape(1000000, 1), PngOptions{}));
  const ProgramRun outside = runTilefeed(dir.path(), {"in.png", "1.5", "0", "1", "1"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err,
            "Cannot place image: in.png: the rectangle 1.5 0 1 1 lies outside the unit square the map covers\n");
  EXPECT_FALSE(fileExists(dir.file("data")));
  const ProgramRun row = runTilefeed(dir.path(), {"row.png", "0", "0", "1", "1"});
  EXPECT_EQ(row.status, 1);
  // A million columns come in 31 column stripes of 32259 (and the seam),
  // the last 32230 wide; each stripe's band is just as far out of
  // proportion and refused alike.
  const std::vector<std::string> refusals = splitLines(row.err);
  ASSERT_EQ(refusals.size(), 31u) << row.err;
  EXPECT_EQ(refusals.front(),
            "cannot insert band: 544768 tiles of level 12 for 32291 x 1 pixels is out of all proportion\n");
  EXPECT_EQ(refusals.back(),
            "cannot insert band: 544768 tiles of level 12 for 32230 x 1 pixels is out of all proportion\n");
  // The store holds its empty root and nothing else.
  EXPECT_EQ(listDir(dir.file("data")), (std::vector<std::string>{"0", "index.dat", "lock"}));
}

// ---- The store -----------------------------------------------------------------

TEST(TilefeedStore, SecondImportAddsToTheSameStore) {
  // Red at the upper left quarter of the world, then blue at the lower
  // right one; each run is a separate process over the same data/.
  for (const char* ext : {".png", ".tif"}) {
    SCOPED_TRACE(ext);
    TestDir dir;
    const std::string red = std::string("red") + ext, blue = std::string("blue") + ext;
    if (std::string(ext) == ".png") {
      ASSERT_TRUE(imagegen::writePNG(dir.file(red), imagegen::solid(256, 256, 250, 0, 0), PngOptions{}));
      ASSERT_TRUE(imagegen::writePNG(dir.file(blue), imagegen::solid(256, 256, 0, 0, 250), PngOptions{}));
    } else {
      ASSERT_TRUE(imagegen::writeTIFF(dir.file(red), imagegen::solid(256, 256, 250, 0, 0), TiffOptions{}));
      ASSERT_TRUE(imagegen::writeTIFF(dir.file(blue), imagegen::solid(256, 256, 0, 0, 250), TiffOptions{}));
    }
    ProgramRun run = runTilefeed(dir.path(), argsFor(red, {"0", "0", "0.5", "0.5"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t filesAfterFirst = listDir(dir.file("data")).size();
    const Tile first = readRoot(dir.file("data/"));
    ASSERT_EQ(first.size.w, 256);
    expectColourNear(first, 60, 60, 250, 0, 0);
    expectColourNear(first, 190, 190, 0, 0, 0);

    run = runTilefeed(dir.path(), argsFor(blue, {"0.5", "0.5", "0.5", "0.5"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(listDir(dir.file("data")).size(), filesAfterFirst);
    const Tile both = readRoot(dir.file("data/"));
    expectColourNear(both, 60, 60, 250, 0, 0);
    expectColourNear(both, 190, 190, 0, 0, 250);
    expectColourNear(both, 190, 60, 0, 0, 0);
    EXPECT_EQ(both.childCount, 2);
  }
}

TEST(TilefeedStore, TransparentPixelsKeepEarlierTiles) {
  // Green everywhere first; then an image whose left half is transparent
  // red and whose right half is opaque red.
  Picture halfClear;
  halfClear.width = 256;
  halfClear.height = 256;
  halfClear.paint = [](int32_t, uint8_t* rgba) {
    for (int32_t x = 0; x < 256; ++x) {
      rgba[4 * x] = 250;
      rgba[4 * x + 1] = 0;
      rgba[4 * x + 2] = 0;
      rgba[4 * x + 3] = x < 128 ? 0 : 255;
    }
  };
  for (const char* ext : {".png", ".tif"}) {
    SCOPED_TRACE(ext);
    TestDir dir;
    const std::string green = std::string("green") + ext, red = std::string("red") + ext;
    if (std::string(ext) == ".png") {
      ASSERT_TRUE(imagegen::writePNG(dir.file(green), imagegen::solid(256, 256, 0, 200, 0), PngOptions{}));
      PngOptions rgba;
      rgba.kind = PngKind::Rgba;
      ASSERT_TRUE(imagegen::writePNG(dir.file(red), halfClear, rgba));
    } else {
      ASSERT_TRUE(imagegen::writeTIFF(dir.file(green), imagegen::solid(256, 256, 0, 200, 0), TiffOptions{}));
      TiffOptions rgba;
      rgba.withAlpha = true;
      ASSERT_TRUE(imagegen::writeTIFF(dir.file(red), halfClear, rgba));
    }
    ASSERT_EQ(runTilefeed(dir.path(), argsFor(green, {"0", "0", "1", "1"})).status, 0);
    const ProgramRun run = runTilefeed(dir.path(), argsFor(red, {"0", "0", "1", "1"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const Tile root = readRoot(dir.file("data/"));
    ASSERT_EQ(root.size.w, 256);
    for (const int32_t y : {0, 100, 255}) {
      expectColourNear(root, 10, y, 0, 200, 0);
      expectColourNear(root, 120, y, 0, 200, 0);
      expectColourNear(root, 136, y, 250, 0, 0);
      expectColourNear(root, 250, y, 250, 0, 0);
    }
  }
}

// ---- Mosaic order ---------------------------------------------------------------

// Every tile of the store in dataDir, decoded, by its path of child slots.
struct PlacedTile {
  WorldRect rect{0, 0, 0, 0};
  Tile tile;
};

void collectTiles(MapTile& tile, const std::string& path, std::map<std::string, PlacedTile>& out) {
  PlacedTile& placed = out[path];
  placed.rect = tile.getRect();
  std::vector<uint8_t> buffer;
  if (tile.hasPixels() && tile.decodePixels(buffer)) {
    placed.tile.size = tile.getPixelSize();
    placed.tile.pixels.assign(buffer.begin() + 32, buffer.end());
  }
  for (int i = 0; i < 4; ++i) {
    if (tile.hasChild(i)) {
      std::unique_ptr<MapTile> child = tile.childTile(i);
      if (child) {
        ++placed.tile.childCount;
        collectTiles(*child, path + std::to_string(i), out);
      }
    }
  }
}

std::map<std::string, PlacedTile> readAllTiles(const std::string& dataDir) {
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 256, 256, dataDir, TileCompression::Jpg);
  std::map<std::string, PlacedTile> tiles;
  if (map.isOpen()) {
    collectTiles(*map.getRoot(), "r", tiles);
  }
  return tiles;
}

// An image of the mosaic tests: one colour over rect, transparent (alpha 0)
// between the world x of clearFrom and clearTo.
struct Layer {
  const char* name;
  WorldRect rect;
  int32_t size;  // pixels across (square)
  uint8_t r, g, b;
  double clearFrom = 0, clearTo = 0;
};

bool inside(const WorldRect& r, double x, double y, double margin) {
  return x >= r.x + margin && x <= r.x + r.w - margin && y >= r.y + margin && y <= r.y + r.h - margin;
}
bool near(const WorldRect& r, double x, double y, double margin) {
  return inside(r, x, y, -margin) && !inside(r, x, y, margin);
}

// A fine red square and a coarse green square around it, in both orders:
// at every level every point shows the newest layer over it (GDAL's mosaic
// order), the transparent stripe of green keeps the red below it, and no
// pixel outside the newer layer's footprint changes beyond the resampling
// margin (JPEG re-encoding aside). Before the coarse layer reached the
// deeper tiles, they showed black (and red) where green lies.
TEST(TilefeedStore, NewestImageOnTopAtEveryLevel) {
  const Layer red{"red.png", {0.3, 0.3, 0.002, 0.002}, 256, 250, 0, 0};
  // 128 px over 0.04: lands at level 4; red lands at level 9.
  const Layer green{"green.png", {0.29, 0.29, 0.04, 0.04}, 128, 0, 200, 0, 0.3006, 0.3014};
  const struct {
    const char* name;
    std::vector<Layer> layers;
  } cases[] = {{"fine_then_coarse", {red, green}}, {"coarse_then_fine", {green, red}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::map<std::string, PlacedTile> before;
    for (const Layer& layer : c.layers) {
      Picture picture;
      picture.width = layer.size;
      picture.height = layer.size;
      picture.paint = [layer](int32_t, uint8_t* rgba) {
        for (int32_t x = 0; x < layer.size; ++x) {
          const double wx = layer.rect.x + (x + 0.5) * layer.rect.w / layer.size;
          rgba[4 * x] = layer.r;
          rgba[4 * x + 1] = layer.g;
          rgba[4 * x + 2] = layer.b;
          rgba[4 * x + 3] = wx >= layer.clearFrom && wx < layer.clearTo ? 0 : 255;
        }
      };
      PngOptions rgba;
      rgba.kind = PngKind::Rgba;
      ASSERT_TRUE(imagegen::writePNG(dir.file(layer.name), picture, rgba));
      before = readAllTiles(dir.file("data/"));
      char rect[4][32];
      const double numbers[4] = {layer.rect.x, layer.rect.y, layer.rect.w, layer.rect.h};
      for (int i = 0; i < 4; ++i) std::snprintf(rect[i], sizeof rect[i], "%.17g", numbers[i]);
      const ProgramRun run = runTilefeed(dir.path(), {layer.name, rect[0], rect[1], rect[2], rect[3]});
      ASSERT_EQ(run.status, 0) << run.err;
    }
    const Layer& newest = c.layers.back();
    const std::map<std::string, PlacedTile> after = readAllTiles(dir.file("data/"));
    ASSERT_GE(after.size(), 10u);
    int checked = 0, outsideChecked = 0, wrong = 0, changed = 0;
    for (const auto& [path, placed] : after) {
      const Tile& t = placed.tile;
      if (t.size.w == 0 || t.size.h == 0) continue;
      const double px = placed.rect.w / t.size.w, py = placed.rect.h / t.size.h;
      const auto old = before.find(path);
      for (int32_t my = 0; my < t.size.h; ++my) {
        for (int32_t mx = 0; mx < t.size.w; ++mx) {
          const double x = placed.rect.x + (mx + 0.5) * px, y = placed.rect.y + (my + 0.5) * py;
          // Around every edge: two source pixels, and the reach of JPEG's
          // 8 x 8 blocks of subsampled chroma (16 pixels of this level).
          double margin = 16 * std::max(px, py);
          for (const Layer& layer : c.layers) margin = std::max(margin, 2 * layer.rect.w / layer.size);
          bool onEdge = false;
          const Layer* shown = nullptr;
          for (const Layer& layer : c.layers) {
            const WorldRect clear{layer.clearFrom, layer.rect.y, layer.clearTo - layer.clearFrom, layer.rect.h};
            onEdge = onEdge || near(layer.rect, x, y, margin) || (clear.w > 0 && near(clear, x, y, margin));
            if (inside(layer.rect, x, y, 0) && !(clear.w > 0 && inside(clear, x, y, 0))) shown = &layer;
          }
          if (onEdge) continue;
          const uint8_t* p = t.pixels.data() + (static_cast<size_t>(my) * t.size.w + mx) * 3;
          if (shown != nullptr) {
            ++checked;
            if (std::abs(p[0] - shown->r) > 8 || std::abs(p[1] - shown->g) > 8 || std::abs(p[2] - shown->b) > 8) {
              if (wrong++ < 5) {
                ADD_FAILURE() << path << " (" << mx << "," << my << ") shows " << int(p[0]) << "," << int(p[1])
                              << "," << int(p[2]) << " where " << shown->name << " is newest";
              }
            }
          }
          // Outside the newest layer's footprint, what was there stays.
          if (!inside(newest.rect, x, y, -margin) && old != before.end() && old->second.tile.size.w == t.size.w &&
              old->second.tile.size.h == t.size.h) {
            ++outsideChecked;
            const uint8_t* q = old->second.tile.pixels.data() + (static_cast<size_t>(my) * t.size.w + mx) * 3;
            if (std::abs(p[0] - q[0]) > 8 || std::abs(p[1] - q[1]) > 8 || std::abs(p[2] - q[2]) > 8) {
              if (changed++ < 5) ADD_FAILURE() << path << " (" << mx << "," << my << ") changed outside";
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(changed, 0);
    EXPECT_GT(checked, 100000);
    EXPECT_GT(outsideChecked, 100000);
  }
}

// ---- Bad input -----------------------------------------------------------------

struct BadInput {
  BadInput(std::string name, std::vector<uint8_t> bytes, bool storeUntouched = true, std::string message = "")
      : name(std::move(name)), bytes(std::move(bytes)), storeUntouched(storeUntouched), message(std::move(message)) {}

  std::string name;
  std::vector<uint8_t> bytes;
  // The run fails before any band reaches the store, which then keeps its
  // bytes; otherwise (damage found after the last band) it keeps its files.
  bool storeUntouched;
  // Text the report must contain besides the file's name, when given.
  std::string message;
};

std::vector<uint8_t> head(const std::vector<uint8_t>& bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

std::vector<BadInput> badPngs(const std::vector<uint8_t>& png, const std::vector<uint8_t>& interlaced) {
  std::vector<BadInput> cases;
  const auto chunks = imagegen::pngChunks(png);
  const imagegen::PngChunk ihdr = imagegen::findPngChunk(png, "IHDR");
  size_t idatStart = 0, idatEnd = 0;
  for (const auto& c : chunks) {
    if (c.type != "IDAT") continue;
    if (idatStart == 0) idatStart = c.offset;
    idatEnd = c.offset + 12 + c.length;
  }
  cases.push_back({"empty file", {}});
  cases.push_back({"3 bytes", head(png, 3)});
  cases.push_back({"4 bytes", head(png, 4)});
  cases.push_back({"signature only", head(png, 8)});
  for (size_t n : {12, 16, 20, 29, 33}) cases.push_back({"cut in the header at " + std::to_string(n), head(png, n)});
  for (int tenth = 1; tenth < 10; ++tenth) {
    const size_t n = idatStart + (idatEnd - 4 - idatStart) * static_cast<size_t>(tenth) / 10;
    cases.push_back({"cut in the pixel data at " + std::to_string(n), head(png, n)});
  }
  cases.push_back({"cut in the last IDAT's CRC", head(png, idatEnd - 2), false});
  cases.push_back({"cut before IEND", head(png, idatEnd), false});
  cases.push_back({"cut in IEND", head(png, png.size() - 3), false});
  auto patched = [&](const std::string& name, size_t at, uint32_t value, bool fixCrc) {
    std::vector<uint8_t> b = png;
    imagegen::putUint32BE(b, at, value);
    if (fixCrc) imagegen::fixPngChunkCrc(b, ihdr);
    cases.push_back({name, b});
  };
  const size_t ihdrData = ihdr.offset + 8;
  patched("IHDR CRC wrong", ihdrData + 13, 0x12345678, false);
  patched("width 0", ihdrData, 0, true);
  patched("height 0", ihdrData + 4, 0, true);
  patched("width 2^31", ihdrData, 0x80000000u, true);
  patched("width past libpng's limit", ihdrData, 2000000, true);
  patched("100000 x 100000 over data for 48 x 40", ihdrData, 100000, true);
  {
    std::vector<uint8_t> b = png;
    imagegen::putUint32BE(b, ihdrData, 100000);
    imagegen::putUint32BE(b, ihdrData + 4, 100000);
    imagegen::fixPngChunkCrc(b, ihdr);
    cases.push_back({"100000 x 100000 rows over data for 40", b});
  }
  {
    // An interlaced image is read whole: 100000 x 100000 x 3 bytes is
    // past the buffer limit.
    std::vector<uint8_t> b = interlaced;
    const imagegen::PngChunk h = imagegen::findPngChunk(b, "IHDR");
    imagegen::putUint32BE(b, h.offset + 8, 100000);
    imagegen::putUint32BE(b, h.offset + 12, 100000);
    imagegen::fixPngChunkCrc(b, h);
    cases.push_back({"interlaced 100000 x 100000", b, true,
                     "Cannot read PNG image: input.bin: it declares 100000 x 100000 pixels, more than"});
  }
  auto patchedByte = [&](const std::string& name, size_t at, uint8_t value) {
    std::vector<uint8_t> b = png;
    b[at] = value;
    imagegen::fixPngChunkCrc(b, ihdr);
    cases.push_back({name, b});
  };
  patchedByte("bit depth 7", ihdrData + 8, 7);
  patchedByte("colour type 5", ihdrData + 9, 5);
  patchedByte("compression method 1", ihdrData + 10, 1);
  patchedByte("interlace method 2", ihdrData + 12, 2);
  {
    std::vector<uint8_t> b = png;
    b[idatStart + 8 + 4] ^= 0xff;  // CRC left stale
    cases.push_back({"IDAT data byte flipped", b});
  }
  {
    std::vector<uint8_t> b = png;
    const imagegen::PngChunk idat = imagegen::findPngChunk(b, "IDAT");
    b[idat.offset + 8 + idat.length] ^= 0xff;
    cases.push_back({"IDAT CRC wrong", b});
  }
  {
    std::vector<uint8_t> b = png;
    const imagegen::PngChunk idat = imagegen::findPngChunk(b, "IDAT");
    for (size_t i = 2; i < std::min<size_t>(idat.length, 40); ++i) b[idat.offset + 8 + i] = 0xff;
    imagegen::fixPngChunkCrc(b, idat);
    cases.push_back({"IDAT data damaged, CRC fixed", b});
  }
  {
    std::vector<uint8_t> b = png;
    imagegen::putUint32BE(b, idatStart, 0x7ffffff0u);
    cases.push_back({"IDAT length past the file", b});
  }
  {
    // Signature, IHDR, IEND: no pixel data at all.
    std::vector<uint8_t> b = head(png, idatStart);
    b.insert(b.end(), png.end() - 12, png.end());
    cases.push_back({"no IDAT", b});
  }
  {
    std::vector<uint8_t> b = head(png, 8);
    const char* text = "this is not really a PNG file\n";
    b.insert(b.end(), text, text + std::strlen(text));
    cases.push_back({"signature then text", b});
  }
  return cases;
}

std::vector<BadInput> badTiffs(const std::vector<uint8_t>& tif, const std::vector<uint8_t>& deflated) {
  std::vector<BadInput> cases;
  const char* text = "Just a few words of plain text.\n";
  cases.push_back({"text file", std::vector<uint8_t>(text, text + std::strlen(text))});
  cases.push_back({"4 bytes", head(tif, 4)});
  cases.push_back({"header only", head(tif, 8)});
  for (int tenth = 1; tenth < 10; tenth += 2) {
    cases.push_back({"cut at " + std::to_string(tenth) + "/10", head(tif, tif.size() * tenth / 10)});
  }
  cases.push_back({"directory cut", head(tif, tif.size() - 10)});
  {
    std::vector<uint8_t> b = tif;
    b[4] = 0xff;
    b[5] = 0xff;
    b[6] = 0xff;
    b[7] = 0x7f;
    cases.push_back({"directory offset past the file", b});
  }
  auto patched = [&](const std::string& name, const std::vector<uint8_t>& base,
                     const std::vector<std::pair<uint16_t, uint32_t>>& values) {
    std::vector<uint8_t> b = base;
    for (const auto& v : values) EXPECT_TRUE(imagegen::setTiffValue(b, v.first, v.second)) << name;
    cases.push_back({name, b});
  };
  patched("width 0", tif, {{TIFFTAG_IMAGEWIDTH, 0}});
  patched("height 0", tif, {{TIFFTAG_IMAGELENGTH, 0}});
  patched("width 2^31", tif, {{TIFFTAG_IMAGEWIDTH, 0x80000000u}});
  patched("height 2^32 - 1", tif, {{TIFFTAG_IMAGELENGTH, 0xffffffffu}});
  patched("rows per strip 0", tif, {{TIFFTAG_ROWSPERSTRIP, 0}});
  patched("100000 x 100000 over data for 48 x 40", tif, {{TIFFTAG_IMAGEWIDTH, 100000}, {TIFFTAG_IMAGELENGTH, 100000}});
  patched("one strip of 100000 x 100000", tif,
          {{TIFFTAG_IMAGEWIDTH, 100000}, {TIFFTAG_IMAGELENGTH, 100000}, {TIFFTAG_ROWSPERSTRIP, 0xffffffffu}});
  // Compressed, so that libtiff does not chop it: a raster of 100000 x
  // 100000 pixels is more than a file of a few kilobytes can hold.
  patched("compressed strip of 100000 x 100000", deflated,
          {{TIFFTAG_IMAGEWIDTH, 100000}, {TIFFTAG_IMAGELENGTH, 100000}, {TIFFTAG_ROWSPERSTRIP, 0xffffffffu}});
  cases.back().message = "Cannot read TIFF image: input.bin: it declares 100000 x 100000 pixels, more than";
  patched("16 bits per sample over 8-bit data", tif, {{TIFFTAG_BITSPERSAMPLE, 16}});
  patched("photometric 99", tif, {{TIFFTAG_PHOTOMETRIC, 99}});
  patched("samples per pixel 0", tif, {{TIFFTAG_SAMPLESPERPIXEL, 0}});
  patched("unknown compression", tif, {{TIFFTAG_COMPRESSION, 33000}});
  patched("ZSTD compression over raw data", tif, {{TIFFTAG_COMPRESSION, COMPRESSION_ZSTD}});
  {
    std::vector<uint8_t> b = tif;
    EXPECT_TRUE(imagegen::setTiffArrayValue(b, TIFFTAG_STRIPOFFSETS, 2, 0x7fffff00u));
    cases.push_back({"strip offset past the file", b});
  }
  {
    std::vector<uint8_t> b = tif;
    EXPECT_TRUE(imagegen::setTiffArrayValue(b, TIFFTAG_STRIPBYTECOUNTS, 4, 10));
    cases.push_back({"strip shorter than its rows", b});
  }
  {
    std::vector<uint8_t> b = deflated;
    const uint32_t offset = imagegen::getTiffArrayValue(b, TIFFTAG_STRIPOFFSETS, 3);
    const uint32_t count = imagegen::getTiffArrayValue(b, TIFFTAG_STRIPBYTECOUNTS, 3);
    for (uint32_t i = 0; i < count && offset + i < b.size(); ++i) b[offset + i] ^= 0x5a;
    cases.push_back({"compressed strip damaged", b});
  }
  return cases;
}

TEST(TilefeedBadInput, EndsWithAMessageAndStatus1AndKeepsTheStore) {
  // A store that already holds tiles, made once and laid out afresh for
  // every case.
  TestDir seed;
  ASSERT_TRUE(imagegen::writePNG(seed.file("seed.png"), imagegen::landscape(48, 40, 11), PngOptions{}));
  ASSERT_EQ(runTilefeed(seed.path(), argsFor("seed.png", {"0", "0", "1", "1"})).status, 0);
  const auto store = snapshot(seed.file("data"));
  ASSERT_GE(store.size(), 2u);

  const Picture picture = imagegen::landscape(48, 40, 12);
  ASSERT_TRUE(imagegen::writePNG(seed.file("good.png"), picture, PngOptions{}));
  PngOptions interlacedOptions;
  interlacedOptions.interlaced = true;
  ASSERT_TRUE(imagegen::writePNG(seed.file("interlaced.png"), picture, interlacedOptions));
  TiffOptions stripOptions;
  stripOptions.rowsPerStrip = 8;
  ASSERT_TRUE(imagegen::writeTIFF(seed.file("good.tif"), picture, stripOptions));
  stripOptions.deflate = true;
  ASSERT_TRUE(imagegen::writeTIFF(seed.file("deflated.tif"), picture, stripOptions));

  std::vector<BadInput> cases =
      badPngs(readFileBytes(seed.file("good.png")), readFileBytes(seed.file("interlaced.png")));
  for (BadInput& c : badTiffs(readFileBytes(seed.file("good.tif")), readFileBytes(seed.file("deflated.tif")))) {
    c.name = "TIFF " + c.name;
    cases.push_back(c);
  }
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    restore(dir.file("data"), store);
    writeFileBytes(dir.file("input.bin"), c.bytes);
    const ProgramRun run = runTilefeed(dir.path(), argsFor("input.bin", {"0", "0", "1", "1"}));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("input.bin"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    const auto after = snapshot(dir.file("data"));
    if (c.storeUntouched) {
      EXPECT_TRUE(after == store) << "the store changed";
    } else {
      for (const auto& f : store) EXPECT_EQ(after.count(f.first), 1u) << "lost " << f.first;
    }
  }
}

TEST(TilefeedBadInput, DamageAfterTheFirstBandKeepsThatBand) {
  // 600 rows, cut in the pixel data of the last band: the first bands are
  // in the store, the run fails.
  // Rows 0 to 511 are flat red, which compresses to little; the last band
  // is landscape, which takes most of the pixel data, so a cut 1500 bytes
  // before the end falls in it.
  TestDir dir;
  const Picture landscape = imagegen::landscape(256, 600, 13);
  Picture picture = landscape;
  picture.paint = [landscape](int32_t y, uint8_t* rgba) {
    landscape.paint(y, rgba);
    for (int32_t x = 0; y < 512 && x < 256; ++x) {
      rgba[4 * x] = 250;
      rgba[4 * x + 1] = 0;
      rgba[4 * x + 2] = 0;
    }
  };
  ASSERT_TRUE(imagegen::writePNG(dir.file("whole.png"), picture, PngOptions{}));
  const std::vector<uint8_t> whole = readFileBytes(dir.file("whole.png"));
  ASSERT_GT(whole.size(), 6000u);
  writeFileBytes(dir.file("cut.png"), head(whole, whole.size() - 1500));
  const ProgramRun run = runTilefeed(dir.path(), argsFor("cut.png", {"0", "0", "1", "1"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Cannot read PNG image: cut.png: "), std::string::npos) << run.err;
  const Console console = maskMapOutput(run.out);
  EXPECT_NE(console.text.find("insert block at x=0.000000 y=0.426667"), std::string::npos);
  EXPECT_EQ(console.text.find("insert last block"), std::string::npos);
  EXPECT_EQ(console.text.find("finished"), std::string::npos);
  const Tile root = readRoot(dir.file("data/"));
  ASSERT_EQ(root.size.h, 256);
  // Rows 0 to 511 of 600 are in: the root's rows down to 512 / 600 × 256.
  expectColourNear(root, 30, 10, 250, 0, 0);
  expectColourNear(root, 30, 200, 250, 0, 0);
  expectColourNear(root, 30, 250, 0, 0, 0);
  expectColourNear(root, 30, 230, 0, 0, 0);
}

// A FIFO given as the image would block the open forever (with options,
// behind the store's exclusive lock for a second image): every command form
// refuses what is not a regular file before anything is opened or created.
// The runs have a time limit, so that a blocking open fails the test.
TEST(TilefeedBadInput, OnlyRegularFilesAreOpenedAsImages) {
  TestDir dir;
  ASSERT_TRUE(imagegen::writePNG(dir.file("in.png"), imagegen::landscape(16, 16), PngOptions{}));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  // A virtual raster over the FIFO, and one over that.
  const std::string vrt =
      "<VRTDataset rasterXSize=\"16\" rasterYSize=\"16\">\n"
      "  <VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>\n"
      "    <SourceFilename relativeToVRT=\"1\">SOURCE</SourceFilename><SourceBand>1</SourceBand>\n"
      "  </SimpleSource></VRTRasterBand>\n"
      "</VRTDataset>\n";
  auto vrtOver = [&](const std::string& name, const std::string& source) {
    std::string text = vrt;
    text.replace(text.find("SOURCE"), 6, source);
    writeFileBytes(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
  };
  vrtOver("fifo.vrt", "fifo");
  vrtOver("outer.vrt", "fifo.vrt");
  const std::vector<std::string> before = listDir(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string fifo = ": it is a FIFO, not a regular file";
  const Case cases[] = {
      {{"fifo", "0", "0", "1", "1"}, "Cannot open image: fifo" + fifo},
      {{"folder", "0", "0", "1", "1"}, "Cannot open image: folder: it is a directory, not a regular file"},
      {{"-q", "fifo", "0", "0", "1", "1"}, "Cannot open image: fifo" + fifo},
      {{"-g", "fifo"}, "Cannot open image: fifo" + fifo},
      {{"--height", "fifo"}, "Cannot open image: fifo" + fifo},
      {{"--store", "s", "-g", "in.png", "fifo"}, "Cannot open image: fifo" + fifo},
      {{"-g", "fifo.vrt"}, "Cannot open image: ./fifo" + fifo + " (a source of fifo.vrt)"},
      {{"-q", "fifo.vrt", "0", "0", "1", "1"}, "Cannot open image: ./fifo" + fifo + " (a source of fifo.vrt)"},
      {{"-g", "outer.vrt"}, "Cannot open image: ./fifo" + fifo + " (a source of ./fifo.vrt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"-s", "KILL", "20", kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = runProgram("/usr/bin/timeout", dir.path(), args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(listDir(dir.path()), before) << "nothing is created";
  }
}

// An image wider than one pass reads (32768 columns) is inserted as column
// stripes, one pass each, by every reader: GDAL (a tiled TIFF), and the PNG
// and strip-TIFF readers of the described form. A flat image of 40000
// columns makes two stripes that meet at column 20000, world x 0.45 here;
// the deepest tile over that seam is flat colour on both sides of it, with
// no gap and no seam line. The described readers print each stripe's lines
// as they print a narrower image's.
TEST(TilefeedStore, WideImagesAreInsertedInStripesThatMeetWithoutASeam) {
  Picture flat = imagegen::landscape(40000, 64, 1);
  flat.paint = [](int32_t, uint8_t* rgba) {
    for (int32_t x = 0; x < 40000; ++x) {
      rgba[4 * x] = 200;
      rgba[4 * x + 1] = 40;
      rgba[4 * x + 2] = 90;
      rgba[4 * x + 3] = 255;
    }
  };
  // Square pixels of 0.8 / 40000.
  const std::vector<std::string> rect = {"0.05", "0.4", "0.8", "0.00128"};
  std::string readRows;
  for (int row = 0; row < 64; row += 16) readRows += "read row " + std::to_string(row) + "\r";
  struct Case {
    const char* name;
    bool png;
    bool tiled;
    std::vector<std::string> options;
    std::string console;  // with the map's per-tile output masked
  };
  const Case cases[] = {
      {"GDAL", false, true, {"-q"}, ""},
      {"PNG", true, false, {},
       std::string(kPngHead) + "Image parameters: width=40000 height=64 depth=8 color_type=2\nUsing 24 bpp\n" +
           kMapOpened +
           "insert last block at x=0.050000 y=0.400000 w=0.400640 h=0.001280 w=20032 h=64 sourcedepth=24\n"
           "insert last block at x=0.450000 y=0.400000 w=0.400000 h=0.001280 w=20000 h=64 sourcedepth=24\n" +
           kPngTail},
      {"strip TIFF", false, false, {},
       "size=120000 samples/pixel=3 bits/sample=8 rowsperstrip=16\nIndex filename: data//index.dat\n" + readRows +
           "\n" + readRows + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string image = c.png ? "wide.png" : "wide.tif";
    if (c.png) {
      ASSERT_TRUE(imagegen::writePNG(dir.file(image), flat, PngOptions{}));
    } else {
      TiffOptions options;
      options.tiled = c.tiled;  // tiled: GDAL reads it
      options.deflate = true;
      ASSERT_TRUE(imagegen::writeTIFF(dir.file(image), flat, options));
    }
    std::vector<std::string> args = c.options;
    args.push_back(image);
    args.insert(args.end(), rect.begin(), rect.end());
    const ProgramRun run = runTilefeed(dir.path(), args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(maskMapOutput(run.out).text, c.console);

    AveragingCombiner combiner(3);
    MapServer map(&combiner, 24, 256, 256, dir.file("data/"), TileCompression::Jpg);
    ASSERT_TRUE(map.isOpen());
    // Down the tiles over (0.45, 0.4006) to the deepest.
    std::unique_ptr<MapTile> tile;
    MapTile* at = map.getRoot();
    int level = 0;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (int i = 0; i < 4; ++i) {
        const WorldRect r = at->getChildRect(i);
        if (at->hasChild(i) && r.x <= 0.45 && 0.45 < r.x + r.w && r.y <= 0.4006 && 0.4006 < r.y + r.h) {
          tile = at->childTile(i);
          ASSERT_TRUE(tile);
          at = tile.get();
          ++level;
          deeper = true;
          break;
        }
      }
    }
    ASSERT_EQ(level, 8) << "256 x 2^8 pixels across the world: the image's resolution";
    std::vector<uint8_t> buffer;
    at->decodePixels(buffer);
    Tile leaf;
    leaf.size = at->getPixelSize();
    leaf.pixels.assign(buffer.begin() + 32, buffer.end());
    // The tile has the image's 195 pixels across (2^-8 / (0.8 / 40000)); the
    // seam lies at column (0.45 - 115 / 256) x 256 x 195 = 39, the image's
    // rows are rows 78 to 141 ((0.4 - 102 / 256) x 256 x 195 on).
    ASSERT_EQ(leaf.size.w, 195);
    for (int32_t y = 80; y <= 139; y += 3) {
      for (int32_t x = 0; x < leaf.size.w; ++x) {
        expectColourNear(leaf, x, y, 200, 40, 90);
      }
    }
  }
}

}  // namespace
}  // namespace maptree

// Golden stores: tilefeed's command forms on small generated images (colour
// and heights; PNG, strip TIFF and rasters GDAL reads), each run in a
// directory of its own, and every file it leaves plus its standard output
// and exit status digested (SHA-256) and compared with the digests in
// tests/golden/tilefeed.txt. The golden digests were recorded by the
// program as it was before heights moved onto the one insertion engine, so
// the stores and console lines users rely on stay byte for byte what they
// were.
//
// To record them again (only for a deliberate change of the described
// bytes): MAPTREE_GOLDEN_RECORD=1 [MAPTREE_GOLDEN_TILEFEED=/path/to/tilefeed]
// tilefeedGoldenTests, which writes the file in the source tree.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testDigest.h"
#include "base/testDir.h"
#include "tests/programRunner.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

const char* const kGoldenFile = MAPTREE_SOURCE_DIR "/tests/golden/tilefeed.txt";

std::string tilefeedBinary() {
  const char* other = std::getenv("MAPTREE_GOLDEN_TILEFEED");
  return other != nullptr ? other : MAPTREE_BINARY_DIR "/tilefeed/tilefeed";
}

// --- The inputs, written into the run's directory before it starts. ---

struct DatasetCloser {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// A GeoTIFF in longitude/latitude of `bands` bands of type, sample (b, x, y)
// = value(b, x, y); noData, when not NaN, is declared on every band.
void writeGeoTiff(const std::string& path, int w, int h, int bands, GDALDataType type, const double gt[6],
                  double (*value)(int, int, int), double noData = NAN) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", w, h, bands, type, nullptr));
  GDALSetGeoTransform(ds.get(), const_cast<double*>(gt));
  GDALSetProjection(ds.get(), SRS_WKT_WGS84_LAT_LONG);
  std::vector<double> row(static_cast<size_t>(w));
  for (int b = 1; b <= bands; ++b) {
    if (!std::isnan(noData)) {
      GDALSetRasterNoDataValue(GDALGetRasterBand(ds.get(), b), noData);
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) row[static_cast<size_t>(x)] = value(b, x, y);
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds.get(), b), GF_Write, 0, y, w, 1, row.data(), w, 1, GDT_Float64,
                             0, 0),
                CE_None);
    }
  }
  Dataset out(GDALCreateCopy(GDALGetDriverByName("GTiff"), path.c_str(), ds.get(), FALSE, nullptr, nullptr,
                             nullptr));
  ASSERT_TRUE(out) << path;
}

// Terrain in metres with fractions (so that rounding shows), valleys below
// zero (clamped) and a peak ridge.
double terrain(int, int x, int y) {
  return 1200.0 + 900.0 * std::sin(x * 0.045) * std::cos(y * 0.06) + 3.7 * x - 2.3 * y + 0.37 * ((x * 7 + y) % 5);
}
// The same with a hole of nodata, where the stored samples stay.
double terrainWithHoles(int b, int x, int y) {
  return (x - 60) * (x - 60) + (y - 40) * (y - 40) < 400 ? -9999.0 : terrain(b, x, y) * 0.5 + 40.0;
}
double colours(int b, int x, int y) { return (b * 70 + x * 3 + y * 5 + (x * y) % 11) % 256; }

enum class Input { kPngRgb, kPngRgba, kTiffStrips, kGdalColour, kDem, kDemWithHoles };

void writeInput(const std::string& dir, Input input) {
  // About 1/8 of the world across: a few levels of 32 x 32 height tiles.
  const double demGt[6] = {-30.0, 0.25, 0, 50.0, 0, -0.25};
  const double holesGt[6] = {-20.0, 0.2, 0, 45.0, 0, -0.2};
  const double colourGt[6] = {10.0, 0.1, 0, 20.0, 0, -0.1};
  switch (input) {
    case Input::kPngRgb:
      ASSERT_TRUE(imagegen::writePNG(dir + "/rgb.png", imagegen::landscape(700, 500, 3), imagegen::PngOptions{}));
      break;
    case Input::kPngRgba: {
      imagegen::PngOptions options;
      options.kind = imagegen::PngKind::Rgba;
      ASSERT_TRUE(imagegen::writePNG(dir + "/rgba.png", imagegen::landscapeWithClearSea(600, 450, 5), options));
      break;
    }
    case Input::kTiffStrips: {
      imagegen::TiffOptions options;
      options.rowsPerStrip = 7;
      ASSERT_TRUE(imagegen::writeTIFF(dir + "/strips.tif", imagegen::landscape(520, 610, 9), options));
      break;
    }
    case Input::kGdalColour:
      writeGeoTiff(dir + "/colour.tif", 300, 200, 3, GDT_Byte, colourGt, colours);
      break;
    case Input::kDem:
      writeGeoTiff(dir + "/dem.tif", 240, 180, 1, GDT_Float32, demGt, terrain);
      break;
    case Input::kDemWithHoles:
      writeGeoTiff(dir + "/holes.tif", 150, 110, 1, GDT_Float32, holesGt, terrainWithHoles, -9999.0);
      break;
  }
}

struct GoldenCase {
  const char* name;
  std::vector<Input> inputs;
  // Run one after the other in the same directory; each one's output and
  // status are digested, the files after the last.
  std::vector<std::vector<std::string>> runs;
};

const GoldenCase kCases[] = {
    {"described_png_rgb", {Input::kPngRgb}, {{"rgb.png", "0.1", "0.2", "0.3", "0.25"}}},
    {"described_png_rgba_over_rgb",
     {Input::kPngRgb, Input::kPngRgba},
     {{"rgb.png", "0.1", "0.2", "0.3", "0.25"}, {"rgba.png", "0.2", "0.25", "0.25", "0.2"}}},
    {"described_tiff_strips", {Input::kTiffStrips}, {{"strips.tif", "0.55", "0.05", "0.2", "0.3"}}},
    {"options_png_one_thread", {Input::kPngRgb}, {{"--threads", "1", "rgb.png", "0.6", "0.6", "0.3", "0.25"}}},
    {"options_quiet_tiff", {Input::kTiffStrips}, {{"-q", "strips.tif", "0.3", "0.3", "0.2", "0.3"}}},
    {"gdal_colour_georeferenced", {Input::kGdalColour}, {{"-g", "colour.tif"}}},
    {"heights_georeferenced", {Input::kDem}, {{"--height", "dem.tif"}}},
    {"heights_at_rectangle", {Input::kDem}, {{"--height", "dem.tif", "0.2", "0.1", "0.3", "0.2"}}},
    {"heights_nodata_over_earlier",
     {Input::kDem, Input::kDemWithHoles},
     {{"--height", "dem.tif"}, {"--height", "--threads", "1", "holes.tif"}}},
    {"heights_two_images_one_run", {Input::kDem, Input::kDemWithHoles}, {{"--height", "holes.tif", "dem.tif"}}},
    {"heights_partitioned_with_top",
     {Input::kDem},
     {{"--store", "parts", "--height", "--partition", "2/1/1", "dem.tif"},
      {"--store", "parts", "--height", "--partition", "2/1/0", "dem.tif"},
      {"--store", "parts", "--height", "--top"}}},
};

// A partition's build directory is named after the host and the process
// (see freshBuildPath), and the progress lines name it: the name goes.
std::string withoutBuildNames(std::string text) {
  const std::string mark = ".build-";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t end = at + mark.size();
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\n' && text[end] != ':') {
      ++end;
    }
    text.replace(at + mark.size(), end - at - mark.size(), "*");
  }
  return text;
}

// The lines of one case: the digests of each run's output and its status,
// then every file the runs left (inputs excepted) with its size and digest.
std::vector<std::string> runCase(const GoldenCase& c) {
  TestDir dir;
  std::vector<std::string> lines;
  for (Input input : c.inputs) {
    writeInput(dir.path(), input);
  }
  const DirSnapshot inputs = snapshot(dir.path());
  for (size_t i = 0; i < c.runs.size(); ++i) {
    ProgramRun run = runProgram(tilefeedBinary(), dir.path(), c.runs[i]);
    run.out = withoutBuildNames(run.out);
    EXPECT_EQ(run.status, 0) << c.name << " run " << i << ": " << run.err;
    lines.push_back("run " + std::to_string(i) + " status " + std::to_string(run.status) + " stdout " +
                    std::to_string(run.out.size()) + " " + sha256Hex(run.out));
  }
  for (const auto& [name, bytes] : snapshot(dir.path())) {
    if (inputs.count(name) == 0) {
      lines.push_back("file " + name + " " + std::to_string(bytes.size()) + " " + sha256Hex(bytes));
    }
  }
  return lines;
}

// The golden file: "case NAME" followed by that case's lines.
std::vector<std::pair<std::string, std::vector<std::string>>> readGolden() {
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
  std::ifstream in(kGoldenFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) == 0) {
      cases.emplace_back(line.substr(5), std::vector<std::string>{});
    } else if (!line.empty() && line[0] != '#' && !cases.empty()) {
      cases.back().second.push_back(line);
    }
  }
  return cases;
}

class Golden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
};

TEST_F(Golden, StoresAndOutputAreThoseOfTheDescribedForms) {
  if (std::getenv("MAPTREE_GOLDEN_RECORD") != nullptr) {
    std::ofstream out(kGoldenFile, std::ios::trunc);
    out << "# tilefeed's stores and output on the cases of tests/tilefeedGoldenTest.cpp: for each run its\n"
           "# status and the size and SHA-256 of its standard output; then every file left, size and SHA-256.\n";
    for (const GoldenCase& c : kCases) {
      out << "case " << c.name << "\n";
      for (const std::string& line : runCase(c)) out << line << "\n";
    }
    ASSERT_TRUE(out.good()) << kGoldenFile;
    GTEST_SKIP() << "recorded " << kGoldenFile;
  }
  const auto golden = readGolden();
  ASSERT_EQ(golden.size(), std::size(kCases)) << "the golden file does not list the cases of this test";
  for (size_t i = 0; i < golden.size(); ++i) {
    const GoldenCase& c = kCases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(golden[i].first, c.name);
    const std::vector<std::string> got = runCase(c);
    const std::vector<std::string>& want = golden[i].second;
    EXPECT_GT(want.size(), 5u) << "a case leaves a store";
    size_t differing = 0;
    for (size_t k = 0; k < std::max(got.size(), want.size()); ++k) {
      const std::string g = k < got.size() ? got[k] : "(nothing)";
      const std::string w = k < want.size() ? want[k] : "(nothing)";
      if (g != w && ++differing <= 8) {
        ADD_FAILURE() << "line " << k << "\n  want " << w << "\n  got  " << g;
      }
    }
    EXPECT_EQ(differing, 0u) << got.size() << " lines against " << want.size();
  }
}

}  // namespace
}  // namespace maptree

// What a new user meets first: every example in the help texts of tilefeed,
// tilepublish and tilecheck runs as printed, one after another, over a
// small georeferenced scene and elevation model; a georeferenced image given
// a rectangle gets a note on standard error and is placed as given.
#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "tests/programRunner.h"
#include "tools/imagegen/imageGen.h"

namespace maptree {
namespace {

const std::string kBuild = MAPTREE_BINARY_DIR;

struct DatasetCloser {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

class FirstRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
};

// Writes a w x h GeoTIFF of `bands` bands of type at path (strips, as GDAL
// writes them by default), placed by the geotransform gt in longitude and
// latitude, or without any georeferencing for gt null. Smooth samples.
void writeGeoTiff(const std::string& path, int w, int h, int bands, GDALDataType type, const double* gt,
                  std::vector<const char*> options = {}) {
  options.push_back(nullptr);
  Dataset ds(GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), w, h, bands, type,
                        const_cast<char**>(options.data())));
  ASSERT_TRUE(ds) << path;
  if (gt != nullptr) {
    GDALSetGeoTransform(ds.get(), const_cast<double*>(gt));
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 4326);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds.get(), wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
  }
  std::vector<double> row(static_cast<size_t>(w));
  for (int b = 1; b <= bands; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        row[static_cast<size_t>(x)] = (b * 60 + x * 3 + y * 5) % 256;
      }
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds.get(), b), GF_Write, 0, y, w, 1, row.data(), w, 1, GDT_Float64, 0,
                             0),
                CE_None);
    }
  }
}

// The example command lines of a help text: the indented lines of the
// paragraph that begins with "Examples".
std::vector<std::string> examplesOf(const std::string& help) {
  std::vector<std::string> examples;
  std::istringstream lines(help);
  std::string line;
  bool inExamples = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Examples", 0) == 0) {
      inExamples = true;
    } else if (inExamples && line.rfind("  ", 0) == 0) {
      examples.push_back(line.substr(2));
    } else {
      inExamples = false;
    }
  }
  return examples;
}

TEST_F(FirstRun, EveryHelpExampleRunsAsPrinted) {
  TestDir dir;
  const std::string work = dir.file("work");
  // The files the examples name: a scene and an elevation model around
  // 10..12 E, 44..46 N, two more scenes and a plain PNG.
  ASSERT_EQ(runProgram("/bin/mkdir", dir.path(), {"work"}).status, 0);
  const double scene[6] = {10, 2.0 / 128, 0, 46, 0, -2.0 / 128};
  writeGeoTiff(work + "/scene.tif", 128, 128, 3, GDT_Byte, scene);
  const double dem[6] = {10, 2.0 / 32, 0, 46, 0, -2.0 / 32};
  writeGeoTiff(work + "/dem.tif", 32, 32, 1, GDT_Int16, dem);
  const double a[6] = {10, 1.0 / 64, 0, 46, 0, -1.0 / 64};
  writeGeoTiff(work + "/a.tif", 64, 64, 3, GDT_Byte, a);
  const double b[6] = {10.5, 1.0 / 64, 0, 45.5, 0, -1.0 / 64};
  writeGeoTiff(work + "/b.tif", 64, 64, 3, GDT_Byte, b);
  ASSERT_TRUE(imagegen::writePNG(work + "/image.png", imagegen::landscape(64, 64), imagegen::PngOptions{}));

  // Run from the build tree, as a user would with the programs on PATH.
  const std::string path = "PATH='" + kBuild + "/tilefeed:" + kBuild + "/tilepublish:" + kBuild +
                           "/tilecheck':/usr/bin:/bin; ";
  for (const char* program : {"tilefeed", "tilepublish", "tilecheck"}) {
    SCOPED_TRACE(program);
    const ProgramRun help = runProgram("/bin/sh", work, {"-c", path + program + " --help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::vector<std::string> examples = examplesOf(help.out);
    ASSERT_GE(examples.size(), 2u) << help.out;
    for (const std::string& example : examples) {
      SCOPED_TRACE(example);
      EXPECT_TRUE(example.rfind(program, 0) == 0 || example.rfind("mkdir ", 0) == 0);
      const ProgramRun run = runProgram("/bin/sh", work, {"-c", path + example});
      EXPECT_EQ(run.status, 0) << run.err;
    }
  }
}

TEST_F(FirstRun, AGeoreferencedImageGivenARectangleGetsANoteAndIsPlacedAsGiven) {
  TestDir dir;
  const double gt[6] = {10, 2.0 / 64, 0, 46, 0, -2.0 / 64};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* by;  // what georeferences it; null: nothing
  };
  const Case cases[] = {
      {"GeoTIFF", {"geo.tif", "0.25", "0.25", "0.5", "0.5"}, "GeoTIFF tags"},
      {"BigTIFF, big-endian, with options", {"-q", "big.tif", "0.25", "0.25", "0.5", "0.5"}, "GeoTIFF tags"},
      {"world file", {"world.png", "0.25", "0.25", "0.5", "0.5"}, "world file world.pgw"},
      {"aux.xml", {"aux.png", "0.25", "0.25", "0.5", "0.5"}, "aux.png.aux.xml"},
      {"plain TIFF", {"plain.tif", "0.25", "0.25", "0.5", "0.5"}, nullptr},
      {"aux.xml of statistics only", {"stats.png", "0.25", "0.25", "0.5", "0.5"}, nullptr},
      {"placed by its georeferencing", {"-q", "-g", "geo.tif"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir.file(std::string("run-") + std::to_string(&c - cases));
    ASSERT_EQ(runProgram("/bin/mkdir", dir.path(), {work}).status, 0);
    writeGeoTiff(work + "/geo.tif", 64, 64, 3, GDT_Byte, gt);
    writeGeoTiff(work + "/big.tif", 64, 64, 3, GDT_Byte, gt, {"BIGTIFF=YES", "ENDIANNESS=BIG"});
    writeGeoTiff(work + "/plain.tif", 64, 64, 3, GDT_Byte, nullptr);
    for (const char* png : {"world.png", "aux.png", "stats.png"}) {
      ASSERT_TRUE(imagegen::writePNG(work + "/" + png, imagegen::landscape(64, 64), imagegen::PngOptions{}));
    }
    writeFileBytes(work + "/world.pgw", {'0', '.', '1', '\n', '0', '\n', '0', '\n', '-', '0', '.', '1', '\n', '1',
                                         '0', '\n', '4', '6', '\n'});
    const std::string aux = "<PAMDataset><GeoTransform>10, 0.1, 0, 46, 0, -0.1</GeoTransform></PAMDataset>\n";
    writeFileBytes(work + "/aux.png.aux.xml", std::vector<uint8_t>(aux.begin(), aux.end()));
    const std::string stats = "<PAMDataset><PAMRasterBand band=\"1\"><Metadata /></PAMRasterBand></PAMDataset>\n";
    writeFileBytes(work + "/stats.png.aux.xml", std::vector<uint8_t>(stats.begin(), stats.end()));

    const ProgramRun run = runProgram(kBuild + "/tilefeed/tilefeed", work, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string& image = c.args[c.args.size() == 5 ? 0 : c.args.size() == 6 ? 1 : 2];
    const std::string note = c.by == nullptr ? std::string()
                                             : "tilefeed: note: " + image + " is georeferenced (" + c.by +
                                                   "), but is placed at the rectangle given, x=0.25 y=0.25 w=0.5 "
                                                   "h=0.5; tilefeed -g " + image +
                                                   " places it by its georeferencing\n";
    // The note comes first; libtiff may warn of the GeoTIFF tags it does
    // not know after it.
    EXPECT_EQ(run.err.substr(0, note.size()), note);
    EXPECT_EQ(run.err.find("tilefeed: note", note.size()), std::string::npos) << run.err;
    EXPECT_TRUE(fileExists(work + "/data/index.dat"));
  }
  // The note changes nothing: the georeferenced TIFF given a rectangle
  // leaves the store and the output that the same pixels without
  // georeferencing leave.
  const std::string geo = dir.file("run-0");
  const std::string plain = dir.file("run-4");
  const ProgramRun again = runProgram(kBuild + "/tilefeed/tilefeed", geo, {"geo.tif", "0.25", "0.25", "0.5", "0.5"});
  const ProgramRun plainAgain =
      runProgram(kBuild + "/tilefeed/tilefeed", plain, {"plain.tif", "0.25", "0.25", "0.5", "0.5"});
  EXPECT_EQ(again.out, plainAgain.out);
  EXPECT_EQ(snapshot(geo + "/data"), snapshot(plain + "/data"));
}

}  // namespace
}  // namespace maptree

// tilefeed with options on rasters that GDAL writes in the test itself:
// placement by georeferencing compared with GDAL's own warp, the band rule
// (refused without --bands/--scale, converted with them), and elevation
// into a height-field store that tilepublish publishes.
#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testDir.h"
#include "map/heightCombiner.h"
#include "map/mapServer.h"
#include "tests/programRunner.h"

namespace maptree {
namespace {

const char* const kTilefeed = MAPTREE_BINARY_DIR "/tilefeed/tilefeed";
const char* const kTilepublish = MAPTREE_BINARY_DIR "/tilepublish/tilepublish";

struct DatasetCloser {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

class GdalFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
};

std::string wkt(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, epsg);
  char* text = nullptr;
  OSRExportToWkt(srs, &text);
  std::string out = text;
  CPLFree(text);
  OSRDestroySpatialReference(srs);
  return out;
}

// A w x h raster of `bands` bands of type in an in-memory dataset, sample
// (band b, column x, row y) = value(b, x, y), with the geotransform gt and
// the coordinate system epsg (0: none).
Dataset memoryRaster(int w, int h, int bands, GDALDataType type, const double gt[6], int epsg,
                     double (*value)(int, int, int)) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", w, h, bands, type, nullptr));
  GDALSetGeoTransform(ds.get(), const_cast<double*>(gt));
  if (epsg != 0) {
    GDALSetProjection(ds.get(), wkt(epsg).c_str());
  }
  std::vector<double> row(static_cast<size_t>(w));
  for (int b = 1; b <= bands; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        row[static_cast<size_t>(x)] = value(b, x, y);
      }
      EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds.get(), b), GF_Write, 0, y, w, 1, row.data(), w, 1, GDT_Float64,
                             0, 0),
                CE_None);
    }
  }
  return ds;
}

void copyTo(GDALDatasetH src, const char* driver, const std::string& path, std::vector<const char*> options) {
  options.push_back(nullptr);
  Dataset out(GDALCreateCopy(GDALGetDriverByName(driver), path.c_str(), src, FALSE,
                             const_cast<char**>(options.data()), nullptr, nullptr));
  ASSERT_TRUE(out) << path;
}

// Where GDAL's own warp to WGS 84 longitude/latitude puts path, in world
// units, and the world size of one of its pixels.
WorldRect gdalWarpRect(const std::string& path, double* pixel) {
  Dataset src(GDALOpen(path.c_str(), GA_ReadOnly));
  std::vector<std::string> args = {"-of", "VRT", "-t_srs", "EPSG:4326"};
  if (GDALGetSpatialRef(src.get()) == nullptr) {
    args.insert(args.end(), {"-s_srs", "EPSG:4326"});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.data(), nullptr);
  GDALDatasetH sources[1] = {src.get()};
  Dataset warped(GDALWarp("", nullptr, 1, sources, options, nullptr));
  GDALWarpAppOptionsFree(options);
  double gt[6];
  GDALGetGeoTransform(warped.get(), gt);
  *pixel = std::max(gt[1] / 360.0, -gt[5] / 180.0);
  return WorldRect{(gt[0] + 180) / 360, (90 - gt[3]) / 180, gt[1] * GDALGetRasterXSize(warped.get()) / 360,
                   -gt[5] * GDALGetRasterYSize(warped.get()) / 180};
}

bool parsePlaced(const std::string& out, WorldRect* r) {
  const size_t at = out.find(" at x=");
  return at != std::string::npos &&
         std::sscanf(out.c_str() + at, " at x=%lf y=%lf w=%lf h=%lf", &r->x, &r->y, &r->w, &r->h) == 4;
}

double gradient(int b, int x, int y) { return (b * 60 + x * 3 + y * 5) % 256; }
double paletteIndex(int, int x, int y) { return (x / 4 + y / 4) % 3; }

TEST_F(GdalFixtures, ImagesArePlacedWhereGdalsWarpPlacesThem) {
  TestDir dir;
  // UTM zone 33 north, 30 m pixels, 120 x 80 around 15 E 48 N.
  const double utm[6] = {500000, 30, 0, 5320000, 0, -30};
  copyTo(memoryRaster(120, 80, 3, GDT_Byte, utm, 32633, gradient).get(), "GTiff", dir.file("utm.tif"), {});
  // Tiled longitude/latitude GeoTIFF, 0.01 degree pixels.
  const double lonlat[6] = {-20.5, 0.01, 0, 10.25, 0, -0.01};
  copyTo(memoryRaster(200, 150, 3, GDT_Byte, lonlat, 4326, gradient).get(), "GTiff", dir.file("tiled.tif"),
         {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"});
  // JPEG with a world file and no coordinate system.
  const double world[6] = {100.0, 0.05, 0, -30.0, 0, -0.05};
  copyTo(memoryRaster(96, 64, 3, GDT_Byte, world, 0, gradient).get(), "JPEG", dir.file("photo.jpg"),
         {"WORLDFILE=YES"});
  // Palette image in Web Mercator.
  {
    const double merc[6] = {-2000000, 5000, 0, 6000000, 0, -5000};
    Dataset pal = memoryRaster(80, 60, 1, GDT_Byte, merc, 3857, paletteIndex);
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    const GDALColorEntry entries[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    for (int i = 0; i < 3; ++i) GDALSetColorEntry(table, i, &entries[i]);
    GDALSetRasterColorTable(GDALGetRasterBand(pal.get(), 1), table);
    GDALDestroyColorTable(table);
    copyTo(pal.get(), "GTiff", dir.file("palette.tif"), {});
  }
  for (const char* image : {"utm.tif", "tiled.tif", "photo.jpg", "palette.tif"}) {
    SCOPED_TRACE(image);
    TestDir cwd;
    const ProgramRun run = runProgram(kTilefeed, cwd.path(), {"-g", dir.file(image)});
    ASSERT_EQ(run.status, 0) << run.err;
    WorldRect placed{};
    ASSERT_TRUE(parsePlaced(run.out, &placed)) << run.out;
    double pixel = 0;
    const WorldRect expected = gdalWarpRect(dir.file(image), &pixel);
    EXPECT_NEAR(placed.x, expected.x, pixel / 2);
    EXPECT_NEAR(placed.y, expected.y, pixel / 2);
    EXPECT_NEAR(placed.x + placed.w, expected.x + expected.w, pixel / 2);
    EXPECT_NEAR(placed.y + placed.h, expected.y + expected.h, pixel / 2);
    EXPECT_FALSE(listDir(cwd.file("data")).empty());
  }
}

TEST_F(GdalFixtures, ImagesWithoutGeoreferencingAreAClearError) {
  TestDir dir;
  Dataset plain(GDALCreate(GDALGetDriverByName("MEM"), "", 16, 16, 3, GDT_Byte, nullptr));
  copyTo(plain.get(), "PNG", dir.file("plain.png"), {});
  const ProgramRun run = runProgram(kTilefeed, dir.path(), {"-g", "plain.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("plain.png: the image has no georeferencing"), std::string::npos) << run.err;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"plain.png"});
}

// The GDAL reader is a module loaded beside the program or, installed, from
// the library directory; a program without it fails clearly, and only for
// the images that need it.
TEST_F(GdalFixtures, TheGdalModuleIsFoundBesideOrWhereInstalled) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  copyTo(memoryRaster(20, 20, 3, GDT_Byte, gt, 4326, gradient).get(), "GTiff", dir.file("in.tif"), {});
  copyTo(memoryRaster(20, 20, 3, GDT_Byte, gt, 0, gradient).get(), "PNG", dir.file("in.png"), {});
  const ProgramRun install =
      runProgram(MAPTREE_CMAKE, dir.path(), {"--install", MAPTREE_BINARY_DIR, "--prefix", dir.file("prefix")});
  ASSERT_EQ(install.status, 0) << install.err;
  const ProgramRun installed =
      runProgram(dir.file("prefix/bin/tilefeed"), dir.path(), {"--store", "a", "-g", "in.tif"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_FALSE(listDir(dir.file("a")).empty());

  ::mkdir(dir.file("lone").c_str(), 0700);
  std::filesystem::copy_file(kTilefeed, dir.file("lone/tilefeed"));
  const std::string lone = dir.file("lone/tilefeed");
  const ProgramRun missing = runProgram(lone, dir.path(), {"--store", "b", "-g", "in.tif"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Cannot load the GDAL reader: " + dir.file("lone/")), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("tilefeed-gdal.so: No such file or directory"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("b")));
  // The readers of the program itself need no module.
  const ProgramRun png = runProgram(lone, dir.path(), {"--store", "c", "in.png", "0", "0", "1", "1"});
  EXPECT_EQ(png.status, 0) << png.err;
}

double landsat(int b, int x, int y) { return b * 1000 + x + y; }

TEST_F(GdalFixtures, MultiBandAnd16BitNeedBandsAndScale) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  copyTo(memoryRaster(40, 30, 6, GDT_UInt16, gt, 4326, landsat).get(), "GTiff", dir.file("six.tif"), {});
  copyTo(memoryRaster(40, 30, 1, GDT_UInt16, gt, 4326, landsat).get(), "GTiff", dir.file("dem16.tif"), {});
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* errContains;
  };
  const Case cases[] = {
      // Refused, whichever reader meets them, before any store exists.
      {{"six.tif", "0", "0", "1", "1"}, 1, "six.tif: 6 bands of UInt16 (Gray, Undefined, Undefined, Undefined"},
      {{"dem16.tif", "0", "0", "1", "1"}, 1, "dem16.tif: 1 band of UInt16 (Gray) is not 8-bit"},
      {{"-g", "six.tif"}, 1, "--bands LIST --scale MIN MAX"},
      {{"-g", "dem16.tif"}, 1, "1 band of UInt16 (Gray)"},
      {{"--bands", "3,2,1", "six.tif"}, 1, "3 bands of UInt16 (Red, Green, Blue)"},
      {{"--bands", "3,9,1", "--scale", "0", "7000", "six.tif"}, 1, "names a band the image does not have"},
      // Converted.
      {{"--bands", "3,2,1", "--scale", "3000", "3100", "six.tif"}, 0, ""},
      {{"--bands", "4", "--scale", "0", "5000", "six.tif", "0", "0", "0.5", "0.5"}, 0, ""},
      {{"--scale", "1000", "1100", "dem16.tif"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TestDir cwd;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "six.tif" || a == "dem16.tif") a = dir.file(a);
    }
    const ProgramRun run = runProgram(kTilefeed, cwd.path(), args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
    EXPECT_EQ(listDir(cwd.path()).empty(), c.status != 0);
  }
}

// A world-wide 64 x 32 DEM: the upper half alternates 255 and 256 m by
// column (whole-sample means 255.5, rounded to 256; a byte-wise mean of
// 0x00FF and 0x0100 would not), the lower half is -5 m on the left and
// 70000 m on the right (clamped to 0 and 65535).
double dem(int, int x, int y) {
  if (y < 16) return x % 2 == 0 ? 255 : 256;
  return x < 32 ? -5 : 70000;
}
double noData(int, int, int) { return -9999; }

uint16_t sampleAt(const TileInfo& info, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 2;
  return static_cast<uint16_t>((info.payload[at] << 8) | info.payload[at + 1]);
}

TEST_F(GdalFixtures, ElevationFillsAHeightStoreThatIsPublished) {
  TestDir dir;
  const double gt[6] = {-180, 360.0 / 64, 0, 90, 0, -180.0 / 32};
  copyTo(memoryRaster(64, 32, 1, GDT_Float32, gt, 4326, dem).get(), "GTiff", dir.file("dem.tif"), {});
  {
    Dataset empty = memoryRaster(64, 32, 1, GDT_Float32, gt, 4326, noData);
    GDALSetRasterNoDataValue(GDALGetRasterBand(empty.get(), 1), -9999);
    copyTo(empty.get(), "GTiff", dir.file("nodata.tif"), {});
  }
  ProgramRun run = runProgram(kTilefeed, dir.path(), {"--height", "dem.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Nodata everywhere: every sample keeps its value.
  run = runProgram(kTilefeed, dir.path(), {"-q", "--height", "nodata.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(listDir(dir.file("heightdata")).empty());
  EXPECT_TRUE(listDir(dir.file("data")).empty()) << "the colour store is never touched";
  {
    HeightCombiner combiner;
    MapServer map(&combiner, 16, 32, 32, dir.file("heightdata"), TileCompression::Raw);
    TileInfo info;
    TileLinks links{};
    ASSERT_TRUE(map.exportTile(info, links, 0));
    ASSERT_EQ(info.width, 32);
    ASSERT_EQ(info.payload.size(), 32u * 32u * 2u);
    EXPECT_EQ(sampleAt(info, 0, 0), 256);
    EXPECT_EQ(sampleAt(info, 31, 7), 256);
    EXPECT_EQ(sampleAt(info, 0, 31), 0);
    EXPECT_EQ(sampleAt(info, 31, 31), 65535);
  }
  ::mkdir(dir.file("tex").c_str(), 0700);
  ::mkdir(dir.file("www").c_str(), 0700);
  ::mkdir(dir.file("www/texture").c_str(), 0700);
  ::mkdir(dir.file("www/heightfield").c_str(), 0700);
  run = runProgram(kTilepublish, dir.path(), {"/", "www/", "tex/", "heightdata/"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string root = readText(dir.file("www/heightfield/0.mxml"));
  EXPECT_NE(root.find("RAW"), std::string::npos);
  EXPECT_GT(root.size(), 2048u) << "a 32 x 32 root of 16-bit samples";
}

TEST_F(GdalFixtures, DirectoriesOfOtherFilesAreRefusedAsStores) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  copyTo(memoryRaster(20, 20, 3, GDT_Byte, gt, 4326, gradient).get(), "GTiff", dir.file("in.tif"), {});
  ::mkdir(dir.file("mine").c_str(), 0700);
  writeFileBytes(dir.file("mine/1"), {'m', 'y'});
  const std::vector<std::vector<std::string>> feeds = {
      {"in.tif", "0", "0", "1", "1"}, {"--store", "mine", "in.tif"}};
  for (const auto& args : feeds) {
    const bool described = args[0] == "in.tif";
    if (described) {
      ::rename(dir.file("mine").c_str(), dir.file("data").c_str());
    }
    const ProgramRun run = runProgram(kTilefeed, dir.path(), args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("holds files but no index.dat"), std::string::npos) << run.err;
    const std::string store = described ? "data" : "mine";
    EXPECT_EQ(listDir(dir.file(store)), std::vector<std::string>{"1"});
    if (described) {
      ::rename(dir.file("data").c_str(), dir.file("mine").c_str());
    }
  }
  ::mkdir(dir.file("www").c_str(), 0700);
  ::mkdir(dir.file("empty").c_str(), 0700);
  const ProgramRun run = runProgram(kTilepublish, dir.path(), {"/", "www/", "empty/", "mine/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mine/: it holds files but no index.dat"), std::string::npos) << run.err;
  EXPECT_EQ(listDir(dir.file("mine")), std::vector<std::string>{"1"});
  EXPECT_EQ(listDir(dir.file("empty")), std::vector<std::string>{}) << "refused before anything was opened";
}

}  // namespace
}  // namespace maptree

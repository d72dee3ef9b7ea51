// tilefeed with options on rasters that GDAL writes in the test itself:
// placement by georeferencing compared with GDAL's own warp, the band rule
// (refused without --bands/--scale, converted with them), and elevation
// into a height-field store that tilepublish publishes.
#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <gdalwarper.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "base/testDir.h"
#include "map/averagingCombiner.h"
#include "map/heightCombiner.h"
#include "map/mapServer.h"
#include "tests/programRunner.h"
#include "tools/imagegen/fixtureEdit.h"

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

// Placed by its georeferencing wholly outside the unit square (longitude
// 400..410, or latitude past the pole), an image is refused as the
// rectangle form refuses it, before any store is created; colour and
// heights alike.
TEST_F(GdalFixtures, PlacementsOutsideTheSquareAreRefusedBeforeAnythingIsCreated) {
  const struct {
    const char* name;
    double gt[6];
    std::vector<std::string> options;
  } cases[] = {
      {"lon400.tif", {400.0, 0.1, 0, 20.0, 0, -0.1}, {"-g"}},
      {"lat100.tif", {10.0, 0.1, 0, 105.0, 0, -0.1}, {"-g"}},
      {"heights.tif", {400.0, 0.1, 0, 20.0, 0, -0.1}, {"-g", "--height"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    copyTo(memoryRaster(100, 40, c.options.size() == 1 ? 3 : 1, GDT_Byte, c.gt, 4326, gradient).get(), "GTiff",
           dir.file(c.name), {});
    std::vector<std::string> args = c.options;
    args.push_back(c.name);
    const ProgramRun run = runProgram(kTilefeed, dir.path(), args);
    EXPECT_EQ(run.status, 1);
    const std::string prefix = std::string("Cannot place image: ") + c.name + ": the rectangle ";
    const std::string suffix = " lies outside the unit square the map covers\n";
    EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    ASSERT_GE(run.err.size(), suffix.size());
    EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix) << run.err;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{c.name});
  }
}

// A smooth picture, so that resampling and JPEG stay within a few steps.
double smooth(int b, int x, int y) { return 10 + b * 30 + 0.15 * x + 0.15 * y; }

// The colour the store in dataDir shows at longitude/latitude: the pixel of
// the deepest tile over that point.
std::vector<int> colourAt(const std::string& dataDir, double lon, double lat) {
  const double x = (lon + 180.0) / 360.0, y = (90.0 - lat) / 180.0;
  AveragingCombiner combiner(3);
  MapServer map(&combiner, 24, 256, 256, dataDir, TileCompression::Jpg);
  if (!map.isOpen()) return {};
  std::unique_ptr<MapTile> held;
  MapTile* tile = map.getRoot();
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (int i = 0; i < 4; ++i) {
      const WorldRect r = tile->getChildRect(i);
      if (tile->hasChild(i) && x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
        std::unique_ptr<MapTile> child = tile->childTile(i);
        if (child && child->hasPixels()) {
          held = std::move(child);
          tile = held.get();
          deeper = true;
        }
        break;
      }
    }
  }
  std::vector<uint8_t> buffer;
  if (!tile->hasPixels() || !tile->decodePixels(buffer)) return {0, 0, 0};
  const PixelSize size = tile->getPixelSize();
  const WorldRect r = tile->getRect();
  const auto mx = static_cast<int64_t>((x - r.x) / r.w * size.w);
  const auto my = static_cast<int64_t>((y - r.y) / r.h * size.h);
  const uint8_t* p = buffer.data() + 32 + (my * size.w + mx) * 3;
  return {p[0], p[1], p[2]};
}

// A scene across 180 degrees is placed as two pieces at its own resolution,
// in longitude/latitude past 180 and in UTM zone 60 alike: the pixels are
// right on both sides of the line, and it makes about as many tiles as the
// same scene away from the line. Before, the lon/lat scene lost its part past
// 180 and the UTM one was warped over the whole world's longitude, coarsened;
// a UTM scene a few kilometres tall, whose coarsened grid has no row, was
// refused; a global grid over longitudes 0..360 lost its western half.
// Rows past the pole reach nothing (clamped, not wrapped to the south).
TEST_F(GdalFixtures, ScenesAcrossTheAntimeridianArePlacedInTwoPieces) {
  const struct {
    const char* name;
    int epsg;
    int w, h;          // pixels
    double gt[6];      // across the line
    double awayX;      // the origin's x of the same scene away from it
    double lon[2];     // points east and west of the line
    double lat;
  } cases[] = {
      // 0.05 degree pixels, 170..190 E, 95..75 N (past the pole).
      {"lonlat", 4326, 400, 400, {170.0, 0.05, 0, 95.0, 0, -0.05}, 140.0, {175.0, -176.0}, 80.0},
      // 500 x 500 at 120 m from 790 km east, around 180 at 17 S.
      {"utm60", 32760, 500, 500, {790000, 120, 0, 8150000, 0, -120}, 490000, {179.85, -179.85}, -16.95},
      // 400 x 300 at 30 m from 812 km east: 179.93 E to 179.95 W, 9 km tall.
      {"utm60 small", 32760, 400, 300, {812000, 30, 0, 8100000, 0, -30}, 490000, {179.96, -179.975}, -17.2},
      // The whole world in longitudes 0..360 at 0.5 degrees: its western
      // half lies past 180.
      {"world 0..360", 4326, 720, 360, {0.0, 0.5, 0, 90.0, 0, -0.5}, -180.0, {90.0, -90.0}, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const int w = c.w, h = c.h;
    copyTo(memoryRaster(w, h, 3, GDT_Byte, c.gt, c.epsg, smooth).get(), "GTiff", dir.file("across.tif"), {});
    double away[6];
    std::copy(c.gt, c.gt + 6, away);
    away[0] = c.awayX;
    copyTo(memoryRaster(w, h, 3, GDT_Byte, away, c.epsg, smooth).get(), "GTiff", dir.file("away.tif"), {});
    const ProgramRun run = runProgram(kTilefeed, dir.path(), {"-g", "--store", "across", "across.tif"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // nothing of a warp tried and not taken
    EXPECT_NE(run.out.find("placing across.tif across the antimeridian in two pieces: x="), std::string::npos)
        << run.out;
    ASSERT_EQ(runProgram(kTilefeed, dir.path(), {"-q", "-g", "--store", "away", "away.tif"}).status, 0);
    const size_t acrossTiles = listDir(dir.file("across")).size(), awayTiles = listDir(dir.file("away")).size();
    EXPECT_LE(acrossTiles, 2 * awayTiles) << acrossTiles << " tiles against " << awayTiles;
    EXPECT_GE(2 * acrossTiles, awayTiles) << acrossTiles << " tiles against " << awayTiles;

    // Where each point lies in the source.
    std::unique_ptr<void, void (*)(void*)> wgs84(OSRNewSpatialReference(nullptr), OSRDestroySpatialReference);
    std::unique_ptr<void, void (*)(void*)> scene(OSRNewSpatialReference(nullptr), OSRDestroySpatialReference);
    OSRImportFromEPSG(wgs84.get(), 4326);
    OSRImportFromEPSG(scene.get(), c.epsg);
    OSRSetAxisMappingStrategy(wgs84.get(), OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(scene.get(), OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH toScene = OCTNewCoordinateTransformation(wgs84.get(), scene.get());
    for (const double lon : c.lon) {
      SCOPED_TRACE(lon);
      double e = lon, n = c.lat;
      ASSERT_TRUE(OCTTransform(toScene, 1, &e, &n, nullptr));
      if (c.epsg == 4326 && e < c.gt[0]) e += 360.0;
      const double col = (e - c.gt[0]) / c.gt[1], row = (n - c.gt[3]) / c.gt[5];
      ASSERT_TRUE(col > 2 && col < w - 2 && row > 2 && row < h - 2) << col << " " << row;
      const std::vector<int> shown = colourAt(dir.file("across"), lon, c.lat);
      ASSERT_EQ(shown.size(), 3u);
      for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(shown[static_cast<size_t>(b)], smooth(b + 1, static_cast<int>(col), static_cast<int>(row)), 6)
            << "band " << b + 1;
      }
    }
    OCTDestroyCoordinateTransformation(toScene);
    if (c.epsg == 4326 && c.gt[3] + c.gt[5] * h > -85.0) {
      EXPECT_EQ(colourAt(dir.file("across"), 175.0, -85.0), (std::vector<int>{0, 0, 0}));
    }
  }
}

// A world map in Web Mercator spans every longitude in either warp: it is
// placed whole, from -180 to 180, in one piece. Its grid in longitudes
// 0..360 ends at 342 degrees (GDAL finds the extent from points along the
// source's edges), and taking it, as narrower, lost 18 to 0 degrees west.
TEST_F(GdalFixtures, AWorldMapInWebMercatorIsPlacedWhole) {
  TestDir dir;
  const double e = 20037508.342789244;  // the square's half side, in metres
  const double gt[6] = {-e, 2 * e / 512, 0, e, 0, -2 * e / 512};
  copyTo(memoryRaster(512, 512, 3, GDT_Byte, gt, 3857, smooth).get(), "GTiff", dir.file("world.tif"), {});
  const ProgramRun run = runProgram(kTilefeed, dir.path(), {"-g", "--store", "world", "world.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("placing world.tif at x=0.000000000 "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("across the antimeridian"), std::string::npos) << run.out;
  std::unique_ptr<void, void (*)(void*)> wgs84(OSRNewSpatialReference(nullptr), OSRDestroySpatialReference);
  std::unique_ptr<void, void (*)(void*)> mercator(OSRNewSpatialReference(nullptr), OSRDestroySpatialReference);
  OSRImportFromEPSG(wgs84.get(), 4326);
  OSRImportFromEPSG(mercator.get(), 3857);
  OSRSetAxisMappingStrategy(wgs84.get(), OAMS_TRADITIONAL_GIS_ORDER);
  OSRSetAxisMappingStrategy(mercator.get(), OAMS_TRADITIONAL_GIS_ORDER);
  OGRCoordinateTransformationH toMercator = OCTNewCoordinateTransformation(wgs84.get(), mercator.get());
  for (const double lon : {-170.0, -9.0, -1.0, 100.0}) {
    SCOPED_TRACE(lon);
    double x = lon, y = 40.0;
    ASSERT_TRUE(OCTTransform(toMercator, 1, &x, &y, nullptr));
    const int col = static_cast<int>((x - gt[0]) / gt[1]), row = static_cast<int>((y - gt[3]) / gt[5]);
    const std::vector<int> shown = colourAt(dir.file("world"), lon, 40.0);
    ASSERT_EQ(shown.size(), 3u);
    for (int b = 0; b < 3; ++b) {
      EXPECT_NEAR(shown[static_cast<size_t>(b)], smooth(b + 1, col, row), 6) << "band " << b + 1;
    }
  }
  OCTDestroyCoordinateTransformation(toMercator);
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
// Busy 8-bit colour, so that JPEG needs bytes for every row.
double landsatLike(int b, int x, int y) { return (b * 77 + x * x * 7 + y * 13 + (x ^ y) * 5) % 256; }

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
  for (const char* d : {"www", "www/texture", "www/heightfield"}) ::mkdir(dir.file(d).c_str(), 0700);
  ::mkdir(dir.file("empty").c_str(), 0700);
  const ProgramRun run = runProgram(kTilepublish, dir.path(), {"/", "www/", "empty/", "mine/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mine/: it holds files but no index.dat"), std::string::npos) << run.err;
  EXPECT_EQ(listDir(dir.file("mine")), std::vector<std::string>{"1"});
  EXPECT_EQ(listDir(dir.file("empty")), std::vector<std::string>{}) << "refused before anything was opened";
}

// tilefeed with a time limit, so that an open that blocks fails the test
// instead of hanging it.
ProgramRun runTilefeedLimited(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "KILL", "20", kTilefeed});
  return runProgram("/usr/bin/timeout", cwd, args);
}

void writeText(const std::string& path, const std::string& text) {
  writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A VRT of w x h pixels in longitude/latitude whose one band reads band 1 of
// source.
std::string vrtOver(const std::string& source, long w, long h) {
  return "<VRTDataset rasterXSize=\"" + std::to_string(w) + "\" rasterYSize=\"" + std::to_string(h) +
         "\">\n  <SRS>EPSG:4326</SRS>\n  <GeoTransform>0, 0.0001, 0, 10, 0, -0.0001</GeoTransform>\n"
         "  <VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>\n"
         "    <SourceFilename relativeToVRT=\"0\">" +
         source + "</SourceFilename><SourceBand>1</SourceBand>\n  </SimpleSource></VRTRasterBand>\n</VRTDataset>\n";
}

// GDAL opens a VRT's sources (some only at the first read) and the side
// files beside an image with plain opens: a FIFO among them is refused
// before GDAL opens anything and before the store is locked.
TEST_F(GdalFixtures, FilesGdalWouldOpenMustBeRegular) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  copyTo(memoryRaster(20, 20, 3, GDT_Byte, gt, 4326, gradient).get(), "GTiff", dir.file("geo.tif"), {});
  copyTo(memoryRaster(20, 20, 3, GDT_Byte, gt, 4326, gradient).get(), "GTiff", dir.file("side.tif"), {});
  ASSERT_EQ(::mkfifo(dir.file("side.tif.aux.xml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
  writeText(dir.file("good.vrt"), vrtOver(dir.file("geo.tif"), 20, 20));
  writeText(dir.file("fifo.vrt"), vrtOver(dir.file("pipe.tif"), 20, 20));
  {
    // A warped VRT opens its source when it is opened.
    Dataset src(GDALOpen(dir.file("geo.tif").c_str(), GA_ReadOnly));
    Dataset warped(GDALAutoCreateWarpedVRT(src.get(), nullptr, wkt(3857).c_str(), GRA_Bilinear, 0.125, nullptr));
    ASSERT_TRUE(warped);
    copyTo(warped.get(), "VRT", dir.file("warped.vrt"), {});
    std::string text = readText(dir.file("warped.vrt"));
    const size_t at = text.find("geo.tif</SourceDataset>");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 3, "pipe");
    writeText(dir.file("warped.vrt"), text);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string fifo = dir.file("pipe.tif") + ": it is a FIFO, not a regular file";
  const Case cases[] = {
      {{"-g", "good.vrt"}, 0, ""},
      {{"-g", "fifo.vrt"}, 1, "Cannot open image: " + fifo + " (a source of " + dir.file("fifo.vrt") + ")\n"},
      {{"-q", "fifo.vrt", "0", "0", "1", "1"}, 1, "Cannot open image: " + fifo + " (a source of " + dir.file("fifo.vrt") + ")\n"},
      {{"--store", "s", "-g", "good.vrt", "fifo.vrt"}, 1, "(a source of " + dir.file("fifo.vrt") + ")\n"},
      {{"-g", "warped.vrt"}, 1, "Cannot open image: " + fifo + " (a source of " + dir.file("warped.vrt") + ")\n"},
      {{"-g", "side.tif"}, 1, "Cannot open image: ./side.tif.aux.xml: it is a FIFO, which GDAL would open beside side.tif\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TestDir cwd;
    const std::vector<std::string> before = listDir(dir.path());
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.find('.') != std::string::npos) a = a == "side.tif" ? a : dir.file(a);
    }
    const ProgramRun run = runTilefeedLimited(c.args[1] == "side.tif" ? dir.path() : cwd.path(), args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(listDir(cwd.path()).empty()) << "nothing is created";
      EXPECT_EQ(listDir(dir.path()), before);
    }
  }
}

// A raster far larger than its files can hold (a VRT of a few hundred bytes
// over a small image, a tiled TIFF whose tiles hold nothing) is refused before
// anything is read, unless --no-size-limit lifts the bound.
TEST_F(GdalFixtures, DeclaredSizesBeyondTheFilesAreRefusedUnlessLifted) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  copyTo(memoryRaster(20, 20, 1, GDT_Byte, gt, 4326, gradient).get(), "GTiff", dir.file("small.tif"), {});
  writeText(dir.file("huge.vrt"), vrtOver(dir.file("small.tif"), 1000000, 1000000));
  writeText(dir.file("large.vrt"), vrtOver(dir.file("small.tif"), 4200, 4200));
  {
    // 100000 x 100000 pixels in 256 x 256 tiles that are all left out: the
    // file is its tile index, 8 bytes a tile, as when every tile points at
    // one tile of zeros.
    const char* options[] = {"TILED=YES", "SPARSE_OK=TRUE", "COMPRESS=DEFLATE", nullptr};
    Dataset sparse(GDALCreate(GDALGetDriverByName("GTiff"), dir.file("empty.tif").c_str(), 100000, 100000, 3,
                              GDT_Byte, const_cast<char**>(options)));
    ASSERT_TRUE(sparse);
    const double lonlat[6] = {0, 0.0001, 0, 10, 0, -0.0001};
    GDALSetGeoTransform(sparse.get(), const_cast<double*>(lonlat));
    GDALSetProjection(sparse.get(), wkt(4326).c_str());
  }
  const uint64_t vrtBytes = readFileBytes(dir.file("huge.vrt")).size() + readFileBytes(dir.file("small.tif")).size();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"-g", "huge.vrt"}, 1,
       "huge.vrt: it declares 1000000 x 1000000 pixels, more than " + std::to_string(vrtBytes) +
           " bytes of files can hold (at most 2048 pixels per byte); --no-size-limit reads it anyway\n"},
      {{"-q", "huge.vrt", "0", "0", "1", "1"}, 1, "huge.vrt: it declares 1000000 x 1000000 pixels"},
      {{"-g", "empty.tif"}, 1, "empty.tif: it declares 100000 x 100000 pixels, more than "},
      {{"-q", "empty.tif", "0", "0", "1", "1"}, 1, "empty.tif: it declares 100000 x 100000 pixels, more than "},
      {{"-q", "-g", "large.vrt"}, 1, "large.vrt: it declares 4200 x 4200 pixels"},
      {{"-q", "--no-size-limit", "-g", "large.vrt"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TestDir cwd;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.find('.') != std::string::npos) a = dir.file(a);
    }
    const ProgramRun run = runTilefeedLimited(cwd.path(), args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(listDir(cwd.path()).empty(), c.status != 0) << "refused before the store is made";
  }
}

// Decoders that run out of data warn and fill the rest with grey; the
// warning fails the band it falls in, and the bands before it stay in the
// store.
// GDAL's reading runs ahead on a thread of its own and its warp and block
// decoding on as many as the insertion: none of that may change the store
// or the console. Scenes that are warped (two kernels), masked by nodata,
// JPEG-compressed in tiles and across the antimeridian (two pieces), in one
// run, at one and at several threads.
TEST_F(GdalFixtures, StoreAndOutputAreTheSameAtAnyThreadCount) {
  TestDir dir;
  const double utm[6] = {500000, 30, 0, 5320000, 0, -30};
  copyTo(memoryRaster(700, 520, 3, GDT_Byte, utm, 32633, gradient).get(), "GTiff", dir.file("utm.tif"), {});
  const double lonlat[6] = {14.0, 0.002, 0, 48.3, 0, -0.002};
  {
    Dataset masked = memoryRaster(600, 700, 3, GDT_Byte, lonlat, 4326, landsatLike);
    for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(masked.get(), b), 0);
    copyTo(masked.get(), "GTiff", dir.file("nodata.tif"), {});
  }
  const double near[6] = {14.3, 0.001, 0, 48.2, 0, -0.001};
  copyTo(memoryRaster(900, 600, 3, GDT_Byte, near, 4326, smooth).get(), "GTiff", dir.file("jpeg.tif"),
         {"TILED=YES", "COMPRESS=JPEG", "BLOCKXSIZE=128", "BLOCKYSIZE=128"});
  const double across[6] = {170.0, 0.05, 0, 60.0, 0, -0.05};
  copyTo(memoryRaster(400, 300, 3, GDT_Byte, across, 4326, smooth).get(), "GTiff", dir.file("across.tif"), {});
  for (const char* resampling : {"bilinear", "cubic"}) {
    SCOPED_TRACE(resampling);
    std::vector<std::string> outputs;
    std::vector<DirSnapshot> stores;
    for (const char* threads : {"1", "3", "8"}) {
      TestDir cwd;
      const ProgramRun run =
          runProgram(kTilefeed, cwd.path(),
                     {"--threads", threads, "--resampling", resampling, "-g", dir.file("utm.tif"),
                      dir.file("nodata.tif"), dir.file("jpeg.tif"), dir.file("across.tif")});
      ASSERT_EQ(run.status, 0) << run.err;
      outputs.push_back(run.out);
      stores.push_back(snapshot(cwd.file("data")));
    }
    EXPECT_GT(stores[0].size(), 20u);
    for (size_t k = 1; k < outputs.size(); ++k) {
      EXPECT_EQ(outputs[k], outputs[0]) << "output differs at thread count #" << k;
      EXPECT_TRUE(stores[k] == stores[0]) << "store differs at thread count #" << k;
    }
  }
}

TEST_F(GdalFixtures, DecoderWarningsAboutMissingDataFailTheRun) {
  TestDir dir;
  const double gt[6] = {0, 0.1, 0, 10, 0, -0.1};
  Dataset picture = memoryRaster(64, 600, 3, GDT_Byte, gt, 0, landsatLike);
  copyTo(picture.get(), "JPEG", dir.file("whole.jpg"), {});
  const std::vector<uint8_t> jpeg = readFileBytes(dir.file("whole.jpg"));
  writeFileBytes(dir.file("cut.jpg"), std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() * 3 / 4));
  // JPEG tiles of a GeoTIFF (GDAL) and JPEG strips (the strip reader), one
  // of them with its byte count halved.
  copyTo(picture.get(), "GTiff", dir.file("tiles.tif"), {"TILED=YES", "COMPRESS=JPEG"});
  copyTo(picture.get(), "GTiff", dir.file("strips.tif"), {"BLOCKYSIZE=16", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"});
  for (const auto& [name, tag, index] : {std::tuple<const char*, uint16_t, uint32_t>{"tiles.tif", 325, 1},
                                         std::tuple<const char*, uint16_t, uint32_t>{"strips.tif", 279, 20}}) {
    std::vector<uint8_t> bytes = readFileBytes(dir.file(name));
    const uint32_t count = imagegen::getTiffArrayValue(bytes, tag, index);
    ASSERT_GT(count, 100u);
    ASSERT_TRUE(imagegen::setTiffArrayValue(bytes, tag, index, count / 2));
    writeFileBytes(dir.file(name), bytes);
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-q", "cut.jpg", "0", "0", "1", "1"}, "cut.jpg: GDAL warned while reading rows 256 to 511: libjpeg: Premature end"},
      {{"-q", "tiles.tif", "0", "0", "1", "1"}, "tiles.tif: GDAL warned while reading rows 256 to 511: JPEGLib"},
      {{"strips.tif", "0", "0", "1", "1"},
       "strips.tif: cannot read or convert the strip at row 320: JPEGLib: Premature end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TestDir cwd;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.find('.') != std::string::npos) a = dir.file(a);
    }
    const ProgramRun run = runTilefeedLimited(cwd.path(), args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir.file(c.message)), std::string::npos) << run.err;
    EXPECT_FALSE(listDir(cwd.file("data")).empty()) << "the first band is kept";
  }
  // The first band is read while the store opens. When the open fails,
  // the run says only that, as if the band had never been read: GDAL's
  // words about the damaged first tile are dropped with it. The store
  // fails late in its open (its index is a directory), so the reader has
  // mostly begun the band by then; without the holding back about four
  // runs in five print GDAL's warning.
  std::vector<uint8_t> bytes = readFileBytes(dir.file("tiles.tif"));
  const uint32_t count = imagegen::getTiffArrayValue(bytes, 325, 0);
  ASSERT_TRUE(imagegen::setTiffArrayValue(bytes, 325, 0, count / 2));
  writeFileBytes(dir.file("first.tif"), bytes);
  for (int i = 0; i < 10; ++i) {
    TestDir cwd;
    ::mkdir(cwd.file("s").c_str(), 0700);
    ::mkdir(cwd.file("s/index.dat").c_str(), 0700);
    const ProgramRun run =
        runTilefeedLimited(cwd.path(), {"-q", "--store", "s", dir.file("first.tif"), "0", "0", "1", "1"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Cannot open index file.: s/index.dat: Is a directory"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("JPEG"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace maptree

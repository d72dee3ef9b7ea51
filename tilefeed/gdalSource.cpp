#include "tilefeed/gdalSource.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/report.h"
#include "map/mapServer.h"
#include "tilefeed/bandReader.h"
#include "tilefeed/colourLayout.h"
#include "tilefeed/columnStripes.h"
#include "tilefeed/placement.h"

namespace maptree {
namespace {

// Rows per band, as the PNG reader uses.
constexpr int kBandRows = 256;

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

struct SrsRelease {
  void operator()(void* srs) const { OSRDestroySpatialReference(srs); }
};

// The datasets of one import, each a virtual view of the one before it (a
// selection of bands, an expanded palette, a warp). A view refers to the
// dataset below it, so they are closed from the last one down.
class DatasetChain {
 public:
  DatasetChain() = default;
  DatasetChain(const DatasetChain&) = delete;
  DatasetChain& operator=(const DatasetChain&) = delete;
  ~DatasetChain() {
    while (!chain.empty()) {
      chain.pop_back();
    }
  }
  void push(Dataset dataset) { chain.push_back(std::move(dataset)); }
  GDALDatasetH top() const { return chain.back().get(); }

 private:
  std::vector<Dataset> chain;
};

// Arguments for GDAL's utility functions, which take a NULL-terminated
// char* array.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> args) : items(std::move(args)) {
    for (std::string& item : items) {
      pointers.push_back(item.data());
    }
    pointers.push_back(nullptr);
  }
  char** argv() { return pointers.data(); }

 private:
  std::vector<std::string> items;
  std::vector<char*> pointers;
};

// The open of the sink as the reading thread sees it: that thread starts on
// the first band while the store opens, and the band and what GDAL says
// about it must come out as if it had been read after the open, that is
// not at all when the open fails. GDAL's messages are held until release()
// and then printed in the order GDAL gave them (later ones pass straight
// through), or dropped by drop(); the bands after the first wait for one
// of the two, so nothing else of the reading (a refused buffer's report)
// can come before the open.
class SinkOpening {
 public:
  // The sink is open: prints the messages held so far, lets the later ones
  // through and lets the reading go on.
  void release() { settle(true); }

  // The sink did not open: the messages held are dropped, and the reading
  // stops at its next band.
  void drop() { settle(false); }

  // Blocks until release() or drop(); true after release().
  bool waitForOpen() {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [this] { return state != State::kOpening; });
    return state == State::kOpen;
  }

  // GDAL's default handling of one message: printed once released, kept
  // until then, dropped after drop().
  void handle(CPLErr level, CPLErrorNum number, const char* message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::kOpening) {
        held.push_back(Message{level, number, message != nullptr ? message : ""});
        return;
      }
      if (state == State::kFailed) {
        return;
      }
    }
    CPLDefaultErrorHandler(level, number, message);
  }

 private:
  enum class State { kOpening, kOpen, kFailed };
  struct Message {
    CPLErr level;
    CPLErrorNum number;
    std::string text;
  };

  void settle(bool open) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (open) {
        for (const Message& m : held) {
          CPLDefaultErrorHandler(m.level, m.number, m.text.c_str());
        }
      }
      held.clear();
      state = open ? State::kOpen : State::kFailed;
    }
    settled.notify_all();
  }

  std::mutex mutex;
  std::condition_variable settled;
  State state = State::kOpening;
  std::vector<Message> held;
};

// Keeps the first warning GDAL gives on this thread while it lives; every
// message still goes on to GDAL's default handler through opening, which
// prints it as before once the sink is open. A decoder that meets missing
// or damaged data warns and fills in grey or zeros (libjpeg's "Premature
// end of JPEG file", libtiff's codecs below the GTiff driver), so a warning
// while rows are read means the rows are wrong.
class ReadWarnings {
 public:
  // opening is borrowed and must outlive the object.
  explicit ReadWarnings(SinkOpening& opening) : opening(opening) {
    CPLPushErrorHandlerEx(&ReadWarnings::handle, this);
  }
  ~ReadWarnings() { CPLPopErrorHandler(); }
  ReadWarnings(const ReadWarnings&) = delete;
  ReadWarnings& operator=(const ReadWarnings&) = delete;

  // The first warning's text; empty while there was none.
  const std::string& first() const { return warning; }

 private:
  static void CPL_STDCALL handle(CPLErr level, CPLErrorNum number, const char* message) {
    auto* self = static_cast<ReadWarnings*>(CPLGetErrorHandlerUserData());
    if (self == nullptr) {
      CPLDefaultErrorHandler(level, number, message);
      return;
    }
    if (level == CE_Warning && self->warning.empty()) {
      self->warning = message != nullptr && message[0] != '\0' ? message : "warning without text";
    }
    self->opening.handle(level, number, message);
  }

  SinkOpening& opening;
  std::string warning;
};

// Holds the messages GDAL gives on this thread from construction to stop(),
// so that the caller decides whether they are heard: pass() hands them on
// to the handler below, in their order; otherwise they are dropped.
class HeldMessages {
 public:
  HeldMessages() { CPLPushErrorHandlerEx(&HeldMessages::handle, this); }
  ~HeldMessages() { stop(); }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  void stop() {
    if (holding) {
      CPLPopErrorHandler();
      holding = false;
    }
  }
  // REQUIRES: stop() ran.
  void pass() {
    for (const Message& m : held) {
      CPLError(m.level, m.number, "%s", m.text.c_str());
    }
    held.clear();
  }

 private:
  struct Message {
    CPLErr level;
    CPLErrorNum number;
    std::string text;
  };
  static void CPL_STDCALL handle(CPLErr level, CPLErrorNum number, const char* message) {
    auto* self = static_cast<HeldMessages*>(CPLGetErrorHandlerUserData());
    self->held.push_back(Message{level, number, message != nullptr ? message : ""});
  }

  bool holding = true;
  std::vector<Message> held;
};

// Sets a GDAL configuration option for this thread while it lives (GDAL
// reads GDAL_NUM_THREADS when a driver opens a file), then puts back what
// was there.
class ThreadConfigOption {
 public:
  ThreadConfigOption(const char* key, const std::string& value) : key(key) {
    const char* before = CPLGetThreadLocalConfigOption(key, nullptr);
    had = before != nullptr;
    if (had) {
      old = before;
    }
    CPLSetThreadLocalConfigOption(key, value.c_str());
  }
  ~ThreadConfigOption() { CPLSetThreadLocalConfigOption(key, had ? old.c_str() : nullptr); }
  ThreadConfigOption(const ThreadConfigOption&) = delete;
  ThreadConfigOption& operator=(const ThreadConfigOption&) = delete;

 private:
  const char* key;
  bool had = false;
  std::string old;
};

ImportResult fail(const std::string& path, const std::string& detail) {
  reportError("Cannot read image", path, detail);
  return ImportResult::kFailed;
}

// A virtual dataset of src made by gdal_translate's rules with args.
Dataset translated(GDALDatasetH src, std::vector<std::string> args) {
  args.insert(args.begin(), {"-of", "VRT"});
  Arguments argv(std::move(args));
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.argv(), nullptr);
  if (options == nullptr) {
    return nullptr;
  }
  int usageError = 0;
  Dataset out(GDALTranslate("", src, options, &usageError));
  GDALTranslateOptionsFree(options);
  return out;
}

// GDAL's word for a thread count: every core for 0 or less.
std::string gdalThreads(int threads) { return threads > 0 ? std::to_string(threads) : "ALL_CPUS"; }

// A warped virtual dataset of src made by gdalwarp's rules with args; its
// warp kernel runs on threads threads (the rows it computes are the same
// whatever their number: each output pixel is computed on its own).
Dataset warped(GDALDatasetH src, std::vector<std::string> args, int threads) {
  args.insert(args.begin(), {"-of", "VRT", "-wo", "NUM_THREADS=" + gdalThreads(threads)});
  Arguments argv(std::move(args));
  GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.argv(), nullptr);
  if (options == nullptr) {
    return nullptr;
  }
  int usageError = 0;
  GDALDatasetH sources[1] = {src};
  Dataset out(GDALWarp("", nullptr, 1, sources, options, &usageError));
  GDALWarpAppOptionsFree(options);
  return out;
}

BandLayout layoutOf(GDALDatasetH ds) {
  BandLayout layout;
  const int count = GDALGetRasterCount(ds);
  for (int i = 1; i <= count; ++i) {
    GDALRasterBandH band = GDALGetRasterBand(ds, i);
    layout.interpretations.push_back(GDALGetColorInterpretationName(GDALGetRasterColorInterpretation(band)));
    const std::string type = GDALGetDataTypeName(GDALGetRasterDataType(band));
    if (i == 1) {
      layout.sampleType = type;
    } else if (type != layout.sampleType) {
      layout.sampleType = "mixed types";
    }
  }
  return layout;
}

std::string bandList(const std::vector<int>& bands) {
  std::string text;
  for (int b : bands) {
    text += (text.empty() ? "" : ",") + std::to_string(b);
  }
  return text;
}

// Applies --bands and --scale as a virtual dataset on top of the chain.
// Returns an empty detail on success, else why it failed.
std::string applySettings(DatasetChain& chain, const GdalSettings& settings, GdalTarget target) {
  const int count = GDALGetRasterCount(chain.top());
  for (int b : settings.bands) {
    if (b < 1 || b > count) {
      return "--bands " + bandList(settings.bands) + " names a band the image does not have (it has " +
             std::to_string(count) + ")";
    }
  }
  std::vector<std::string> args;
  for (int b : settings.bands) {
    args.insert(args.end(), {"-b", std::to_string(b)});
  }
  if (target == GdalTarget::kHeight) {
    if (settings.bands.size() > 1) {
      return "--height takes one band of heights, --bands names " + std::to_string(settings.bands.size());
    }
  } else {
    if (settings.bands.size() == 2 || settings.bands.size() > 3) {
      return "--bands names " + std::to_string(settings.bands.size()) +
             " bands; give one (grey) or three (red, green, blue)";
    }
    if (settings.bands.size() == 1) {
      args.insert(args.end(), {"-colorinterp", "gray"});
    } else if (settings.bands.size() == 3) {
      args.insert(args.end(), {"-colorinterp", "red,green,blue"});
    }
    if (settings.scaled) {
      char range[64];
      std::snprintf(range, sizeof range, "%.17g", settings.scaleMin);
      const std::string low = range;
      std::snprintf(range, sizeof range, "%.17g", settings.scaleMax);
      args.insert(args.end(), {"-ot", "Byte", "-scale", low, range, "0", "255"});
    }
  }
  if (args.empty()) {
    return "";
  }
  Dataset view = translated(chain.top(), args);
  if (!view) {
    return "GDAL cannot apply --bands/--scale";
  }
  chain.push(std::move(view));
  return "";
}

// True when srs is WGS 84 longitude/latitude, whatever its axis order.
bool isWgs84LonLat(OGRSpatialReferenceH srs) {
  std::unique_ptr<void, SrsRelease> wgs84(OSRNewSpatialReference(nullptr));
  if (OSRImportFromEPSG(wgs84.get(), 4326) != OGRERR_NONE) {
    return false;
  }
  const char* criteria[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT", nullptr};
  return OSRIsSameEx(srs, wgs84.get(), criteria) != 0;
}

// The degrees of longitude the grid of ds spans; 360 without a grid.
double longitudeSpan(GDALDatasetH ds) {
  double gt[6];
  return GDALGetGeoTransform(ds, gt) == CE_None ? std::fabs(gt[1]) * GDALGetRasterXSize(ds) : 360.0;
}

// Puts a longitude/latitude view of the chain's image on top: the image as
// it is when it already is a north-up WGS 84 grid, else a warp. Returns an
// empty detail on success. What it does goes to log.
std::string placeByGeoreferencing(DatasetChain& chain, const GdalSettings& settings, GdalTarget target,
                                  const std::string& path, int threads, Logger& log) {
  GDALDatasetH ds = chain.top();
  double gt[6] = {0, 1, 0, 0, 0, 1};
  const bool hasTransform = GDALGetGeoTransform(ds, gt) == CE_None;
  const bool hasGcps = GDALGetGCPCount(ds) > 0;
  if (!hasTransform && !hasGcps) {
    return "the image has no georeferencing (no GeoTIFF tags, world file or ground control points); give the "
           "rectangle it covers as x y w h";
  }
  OGRSpatialReferenceH srs = hasTransform ? GDALGetSpatialRef(ds) : GDALGetGCPSpatialRef(ds);
  std::vector<std::string> args = {"-t_srs", "EPSG:4326", "-r", settings.resampling, "-dstalpha"};
  if (srs == nullptr) {
    // A world file without a .prj: only longitude/latitude numbers can be
    // taken as such.
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    const double lons[2] = {gt[0], gt[0] + gt[1] * w + gt[2] * h};
    const double lats[2] = {gt[3], gt[3] + gt[4] * w + gt[5] * h};
    for (int i = 0; i < 2; ++i) {
      if (!hasTransform || !(std::fabs(lons[i]) <= 180.0) || !(std::fabs(lats[i]) <= 90.0)) {
        return "the image has coordinates but no coordinate system, and they are not longitude/latitude";
      }
    }
    logf(log, "%s has no coordinate system; taking its coordinates as WGS 84 longitude/latitude\n",
                path.c_str());
    args.insert(args.end(), {"-s_srs", "EPSG:4326"});
  }
  const bool northUpLonLat = hasTransform && (srs == nullptr || isWgs84LonLat(srs)) && gt[1] > 0 &&
                             gt[2] == 0 && gt[4] == 0 && gt[5] < 0;
  if (northUpLonLat) {
    return "";  // read as it lies: no resampling at all
  }
  if (target == GdalTarget::kHeight) {
    args.insert(args.end(), {"-ot", "Float32"});
  }
  logf(log, "reprojecting %s to WGS 84 longitude/latitude (%s)\n", path.c_str(), settings.resampling.c_str());
  // A scene across the antimeridian (a UTM zone 60 scene over Fiji) comes
  // out of a warp to -180..180 as wide as the world, and coarsened to keep
  // that grid's size: 0.13 degree pixels for a 30 m scene, and no row at all
  // for a scene a few kilometres tall, which GDAL then refuses to make. The
  // same warp to longitudes 0..360 gives the scene's own extent and
  // resolution, past 180; the placement then wraps its eastern part. A scene
  // that covers a pole spans the world either way and keeps the first grid;
  // of two grids, the narrower is the scene's. The 0..360 grid is taken only
  // when it spans half the world or less: GDAL finds a grid's extent from
  // points along the source's edges, and for a world map (Web Mercator's
  // whole square, say) those points miss the longitudes just short of 360,
  // so that its 0..360 grid ends at 342 and would lose 18 degrees. GDAL's
  // messages about the grid not taken are dropped.
  HeldMessages first;
  Dataset view = warped(ds, args, threads);
  first.stop();
  if (!view || longitudeSpan(view.get()) > 180.0) {
    std::vector<std::string> wrapped = args;
    wrapped[1] = "+proj=longlat +datum=WGS84 +lon_wrap=180 +no_defs";
    HeldMessages second;
    Dataset around = warped(ds, wrapped, threads);
    second.stop();
    if (around && longitudeSpan(around.get()) <= 180.0 &&
        (!view || longitudeSpan(around.get()) < longitudeSpan(view.get()))) {
      view = std::move(around);
      second.pass();
    } else if (!view) {
      first.pass();
      second.pass();
    } else {
      first.pass();
    }
  } else {
    first.pass();
  }
  if (!view) {
    return "GDAL cannot reproject it to WGS 84 longitude/latitude";
  }
  chain.push(std::move(view));
  return "";
}

// The columns [first, first + count) of a band that are read, into the
// buffer's columns from at on; the others keep what the buffer held.
struct Columns {
  int first;
  int count;
  int at;
};

// Reads rows [row, row + rows) of the colour image into band (R, G, B and,
// with alpha, A per pixel; a row of band is width pixels), only the given
// columns. grey: band 1 gives R = G = B.
bool readColourRows(GDALDatasetH ds, bool grey, bool alpha, const std::vector<GDALRasterBandH>& masks, int width,
                    int row, int rows, Columns cols, std::vector<uint8_t>& band, std::vector<uint8_t>& scratch) {
  const int P = alpha ? 4 : 3;
  const GSpacing pixel = P;
  const GSpacing line = static_cast<GSpacing>(width) * P;
  const size_t offset = static_cast<size_t>(cols.at) * static_cast<size_t>(P);
  const int colourBands = grey ? 1 : 3;
  // One request for the colour bands together, each sample into its place
  // in the pixel (band spacing 1): a driver of pixel-interleaved blocks
  // (GTiff's default) copies whole pixels out of each block once instead
  // of visiting every block once per band, and a warped view computes its
  // bands in one pass either way. The window and the buffer have the same
  // size, so nothing is resampled: the samples are those of three reads of
  // one band each.
  int bandMap[3] = {1, 2, 3};
  if (GDALDatasetRasterIOEx(ds, GF_Read, cols.first, row, cols.count, rows, band.data() + offset, cols.count,
                            rows, GDT_Byte, colourBands, bandMap, pixel, line, 1, nullptr) != CE_None) {
    return false;
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(rows);
  if (grey) {
    for (size_t i = 0; i < count; ++i) {
      band[i * P + 1] = band[i * P];
      band[i * P + 2] = band[i * P];
    }
  }
  if (!alpha) {
    return true;
  }
  // A pixel is transparent only where every mask marks it invalid (a
  // per-band nodata value of "0 0 0" needs all three to match).
  for (size_t m = 0; m < masks.size(); ++m) {
    if (GDALRasterIOEx(masks[m], GF_Read, cols.first, row, cols.count, rows, scratch.data() + cols.at,
                       cols.count, rows, GDT_Byte, 1, width, nullptr) != CE_None) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      band[i * P + 3] = m == 0 ? scratch[i] : std::max(band[i * P + 3], scratch[i]);
    }
  }
  return true;
}

// Reads rows of heights into band: two bytes of metres (most significant
// first), 0, and alpha 255, or alpha 0 where the mask or a NaN says there
// is no data. Only the given columns are read.
bool readHeightRows(GDALDatasetH ds, int width, int row, int rows, Columns cols, std::vector<uint8_t>& band,
                    std::vector<double>& heights, std::vector<uint8_t>& scratch) {
  GDALRasterBandH source = GDALGetRasterBand(ds, 1);
  const GSpacing line = width;
  if (GDALRasterIOEx(source, GF_Read, cols.first, row, cols.count, rows, heights.data() + cols.at, cols.count,
                     rows, GDT_Float64, sizeof(double), line * static_cast<GSpacing>(sizeof(double)),
                     nullptr) != CE_None ||
      GDALRasterIOEx(GDALGetMaskBand(source), GF_Read, cols.first, row, cols.count, rows,
                     scratch.data() + cols.at, cols.count, rows, GDT_Byte, 1, line, nullptr) != CE_None) {
    return false;
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(rows);
  for (size_t i = 0; i < count; ++i) {
    const double v = heights[i];
    uint8_t* out = band.data() + i * 4;
    if (scratch[i] == 0 || std::isnan(v)) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    // Clamped first, then rounded to nearest (halves away from zero), so
    // the value always fits 16 bits: the viewer takes samples as metres
    // and cannot show depths below sea level.
    const auto metres = static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
    out[0] = static_cast<uint8_t>(metres >> 8);
    out[1] = static_cast<uint8_t>(metres & 255);
    out[2] = 0;
    out[3] = 255;
  }
  return true;
}

// The columns of an image of width pixels over where that a tile inside
// window can sample. A tile pixel at world x samples column
// trunc((x - where.x) * width / where.w + 0.5), so the columns from the
// window's left edge to its right edge, one more on each side for that
// half pixel and one for rounding, cover every sample. Clamped to the image.
Columns windowColumns(const WorldRect& where, int width, const WorldRect& window) {
  const double perUnit = width / where.w;
  const double first = std::floor((window.x - where.x) * perUnit) - 2.0;
  const double end = std::ceil((window.x + window.w - where.x) * perUnit) + 2.0;
  const int a = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(width)));
  const int b = static_cast<int>(std::clamp(end, 0.0, static_cast<double>(width)));
  return Columns{a, std::max(b - a, 0), a};
}

// Opens path as the chain's first dataset and prints its loading line.
// False after the report when GDAL cannot open it or it has no bands.
bool openSource(const std::string& path, DatasetChain& chain, Logger& log) {
  Dataset source(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr, nullptr));
  if (!source) {
    fail(path, "GDAL cannot open it as a raster image");
    return false;
  }
  chain.push(std::move(source));
  GDALDriverH driver = GDALGetDatasetDriver(chain.top());
  logf(log, "loading image with GDAL (%s): width=%i height=%i %s\n", GDALGetDriverShortName(driver),
       GDALGetRasterXSize(chain.top()), GDALGetRasterYSize(chain.top()), describeLayout(layoutOf(chain.top())).c_str());
  if (GDALGetRasterCount(chain.top()) == 0) {
    fail(path, "the image has no raster bands");
    return false;
  }
  return true;
}

// Settles what the chain's bands are read as: for colour their layout (a
// palette expanded into R, G, B, A on top of the chain), for heights the
// one band. Returns an empty detail on success, else why they cannot be.
std::string chooseSamples(DatasetChain& chain, GdalTarget target, ColourLayout* colour) {
  *colour = ColourLayout::kGrey;
  if (target == GdalTarget::kHeight) {
    if (GDALGetRasterCount(chain.top()) != 1) {
      return describeLayout(layoutOf(chain.top())) + ": choose the band of heights with --bands N";
    }
    if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(chain.top(), 1)))) {
      return "complex samples are no heights";
    }
    return "";
  }
  *colour = classifyLayout(layoutOf(chain.top()));
  if (*colour == ColourLayout::kPalette) {
    // Indices are expanded before anything is resampled: a mean of two
    // indices is no colour.
    Dataset view = translated(chain.top(), {"-expand", "rgba"});
    if (!view) {
      return "GDAL cannot expand its palette";
    }
    chain.push(std::move(view));
    *colour = ColourLayout::kRgba;
  }
  return *colour == ColourLayout::kRefused ? refusedLayoutDetail(layoutOf(chain.top())) : "";
}

// Prints where the two parts of an image across the antimeridian lie in
// the square: the one where the image lies, then the one a turn away, on
// the other side of the line.
void logAntimeridianPieces(Logger& log, const std::string& path, const WorldRect& where) {
  const bool pastEast = where.x + where.w > 1.0;
  const double lies = pastEast ? where.x : 0.0;
  const double liesEnd = pastEast ? 1.0 : where.x + where.w;
  const double wraps = pastEast ? 0.0 : where.x + 1.0;
  const double wrapsEnd = pastEast ? where.x + where.w - 1.0 : 1.0;
  logf(log,
       "placing %s across the antimeridian in two pieces: x=%.9f w=%.9f (longitude %.6f to %.6f) and "
       "x=%.9f w=%.9f (longitude %.6f to %.6f)\n",
       path.c_str(), lies, liesEnd - lies, lies * 360.0 - 180.0, liesEnd * 360.0 - 180.0, wraps, wrapsEnd - wraps,
       wraps * 360.0 - 180.0, wrapsEnd * 360.0 - 180.0);
}

// The world rectangle of the image placed by its georeferencing (a
// longitude/latitude view on top of the chain), with its placing lines.
// False after the report when it cannot be placed.
bool placeImage(DatasetChain& chain, const GdalSettings& settings, GdalTarget target, const std::string& path,
                int threads, Logger& log, WorldRect* where) {
  const std::string problem = placeByGeoreferencing(chain, settings, target, path, threads, log);
  if (!problem.empty()) {
    fail(path, problem);
    return false;
  }
  double gt[6];
  if (GDALGetGeoTransform(chain.top(), gt) != CE_None) {
    fail(path, "GDAL gives no grid for its longitude/latitude view");
    return false;
  }
  const WorldRect at = lonLatGridRect(gt, GDALGetRasterXSize(chain.top()), GDALGetRasterYSize(chain.top()));
  *where = at;
  logf(log, "placing %s at x=%.9f y=%.9f w=%.9f h=%.9f (longitude %.6f to %.6f, latitude %.6f to %.6f)\n",
       path.c_str(), at.x, at.y, at.w, at.h, at.x * 360.0 - 180.0, (at.x + at.w) * 360.0 - 180.0,
       90.0 - at.y * 180.0, 90.0 - (at.y + at.h) * 180.0);
  // Wholly outside the square (a longitude of 400, say): it would store
  // nothing and still succeed. Refused before the sink is opened, in the
  // words of the rectangle form.
  const std::string outside = outsideSquareDetail(at);
  if (!outside.empty()) {
    reportError("Cannot place image", path, outside);
    return false;
  }
  if (antimeridianShifts(at).size() > 1) {
    logAntimeridianPieces(log, path, at);
  }
  return true;
}

// Which masks make alpha for colour: the per-dataset mask (an alpha band,
// the warp's alpha) once, else the nodata masks of the colour bands that
// have one. None for heights, whose mask is read with them.
std::vector<GDALRasterBandH> alphaMasks(GDALDatasetH ds, GdalTarget target, bool grey) {
  std::vector<GDALRasterBandH> masks;
  if (target != GdalTarget::kColour) {
    return masks;
  }
  const int colourBands = grey ? 1 : 3;
  for (int b = 1; b <= colourBands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    const int flags = GDALGetMaskFlags(band);
    if (flags == GMF_ALL_VALID) {
      continue;
    }
    masks.push_back(GDALGetMaskBand(band));
    if (flags & GMF_PER_DATASET) {
      break;
    }
  }
  return masks;
}

// One place of the image (two for a scene across the antimeridian: as it
// lies, and a turn east or west) with the columns read for it.
struct Piece {
  WorldRect at;
  Columns cols;
};

// The places of an image of width W over where that reach the square or
// the window. A scene in two places reads at each only the columns that
// reach the square (or the window), so the two pieces together read it
// about once. Empty when none does (only with a window).
std::vector<Piece> placesOf(const WorldRect& where, int W, bool clipped, const WorldRect& window) {
  std::vector<Piece> pieces;
  for (double shift : antimeridianShifts(where)) {
    Piece piece{WorldRect{where.x + shift, where.y, where.w, where.h}, Columns{0, W, 0}};
    if (clipped) {
      piece.cols = windowColumns(piece.at, W, window);
      if (piece.cols.count == 0 || !MapServer::overlaps(piece.at, window)) {
        continue;  // nothing of it lies in the window
      }
    }
    pieces.push_back(piece);
  }
  return pieces;
}

// How the chosen samples are read, band by band: the dataset on top of the
// chain, W x H pixels, P bytes a pixel of the band, its places and their
// column stripes.
struct GdalBandPlan {
  GDALDatasetH ds = nullptr;
  GdalTarget target = GdalTarget::kColour;
  int W = 0;
  int H = 0;
  bool grey = false;
  bool alpha = false;
  int P = 3;
  std::vector<GDALRasterBandH> masks;
  bool clipped = false;  // a window or two places: bands outside are skipped
  WorldRect window{0.0, 0.0, 1.0, 1.0};
  std::vector<Piece> pieces;
  // Up to kStripeColumns columns to read: one pass over bands of the whole
  // width. More: column stripes (columnStripes.h), each a band of its own
  // columns only.
  std::vector<ColumnStripes> cuts;
  uint64_t bufferPixels = 0;  // of a band: the widest stripe of any piece
  uint64_t bandBytes = 0;
};

// The buffers of the band loop, all taken before the sink opens (a band
// read ahead takes a second band buffer when it comes).
struct GdalBuffers {
  std::vector<uint8_t> firstBand;
  std::vector<uint8_t> scratch;  // mask rows
  std::vector<double> heights;   // height rows
};

bool obtainGdalBuffers(const GdalBandPlan& plan, const std::string& path, GdalBuffers* buffers) {
  return obtainBuffer(buffers->firstBand, plan.bandBytes, "band buffer", path) &&
         obtainBuffer(buffers->scratch, plan.bufferPixels, "mask rows", path) &&
         (plan.target != GdalTarget::kHeight || obtainBuffer(buffers->heights, plan.bufferPixels, "height rows", path));
}

// Sizes the bands of the plan's pieces: their column stripes and the
// buffer that holds the widest.
void sizeBands(GdalBandPlan& plan) {
  int64_t bufferColumns = 0;
  for (const Piece& piece : plan.pieces) {
    plan.cuts.push_back(columnStripes(piece.cols.first, piece.cols.count));
    bufferColumns =
        std::max<int64_t>(bufferColumns, plan.cuts.back().count == 1 ? plan.W : widestStripe(plan.cuts.back()));
  }
  const int64_t bandRows = std::min<int64_t>(kBandRows, plan.H);
  plan.bufferPixels = static_cast<uint64_t>(bandRows) * static_cast<uint64_t>(bufferColumns);
  plan.bandBytes = plan.bufferPixels * plan.P;
}

// Plans the bands of ds, the image placed at where, for target with the
// colour layout chosen: its masks, its places and their column stripes.
// False when the image has no pixels.
bool planBands(GDALDatasetH ds, GdalTarget target, ColourLayout colour, const GdalSettings& settings,
               const WorldRect& where, GdalBandPlan* plan) {
  plan->ds = ds;
  plan->target = target;
  plan->W = GDALGetRasterXSize(ds);
  plan->H = GDALGetRasterYSize(ds);
  if (plan->W <= 0 || plan->H <= 0) {
    return false;
  }
  plan->grey = colour == ColourLayout::kGrey || colour == ColourLayout::kGreyAlpha;
  plan->masks = alphaMasks(ds, target, plan->grey);
  plan->alpha = target == GdalTarget::kHeight || !plan->masks.empty();
  plan->P = plan->alpha ? 4 : 3;
  plan->clipped = settings.windowed || antimeridianShifts(where).size() > 1;
  plan->window = settings.windowed ? settings.window : WorldRect{0.0, 0.0, 1.0, 1.0};
  plan->pieces = placesOf(where, plan->W, plan->clipped, plan->window);
  sizeBands(*plan);
  return true;
}

// The bands in the order they are inserted, as a BandReader's producer:
// piece by piece, stripe by stripe, top to bottom. A stripe (or piece)
// ends with finishImage before the next opens its own tiles, so only one
// row of tiles is ever in memory.
class GdalBands {
 public:
  // All borrowed; they must outlive the producer. opening: the sink's
  // open, which the bands after the first wait for and GDAL's messages go
  // through.
  GdalBands(const GdalBandPlan& plan, GdalBuffers& buffers, const std::string& path, SinkOpening& opening)
      : plan(plan), buffers(buffers), path(path), opening(opening) {}

  // Fills out with the next band; false at the end or on a failure (see
  // readFailure and buffersRefused).
  bool next(ReadBand& out) {
    if (started && !opening.waitForOpen()) {
      return false;
    }
    started = true;
    // Warnings are kept per thread: the reading thread keeps its own.
    const ReadWarnings warnings(opening);
    while (at.piece < plan.pieces.size()) {
      const ColumnStripes& cut = plan.cuts[at.piece];
      const int stripes = static_cast<int>(cut.count);
      // Each stripe of a striped piece ends with finishImage, and so does a
      // piece that another follows.
      const bool finishes = stripes > 1 || at.piece + 1 < plan.pieces.size();
      if (at.row >= plan.H) {
        // The stripe is over (its bands all outside the window): only its
        // end, unless it is the image's last.
        nextStripe(stripes);
        if (!finishes) {
          continue;
        }
        out.finishOnly = true;
        out.endsStripe = true;
        return true;
      }
      const int r = at.row;
      at.row += kBandRows;
      const WorldRect rows = bandRect(plan.pieces[at.piece].at, r, std::min(kBandRows, plan.H - r), plan.H);
      if (plan.clipped && !MapServer::overlaps(rows, plan.window)) {
        continue;  // reaches no tile inside the window
      }
      if (!readBand(out, r, rows, warnings)) {
        return false;
      }
      // A stripe whose last bands lie outside the window ends with a band
      // of its own (above).
      out.endsStripe = false;
      if (at.row >= plan.H) {
        out.endsStripe = finishes;
        nextStripe(stripes);
      }
      return true;
    }
    return false;
  }

  std::string readFailure;  // why rows could not be read, for the report
  bool buffersRefused = false;

 private:
  struct Cursor {
    size_t piece = 0;
    int stripe = 0;
    int row = 0;
  };

  void nextStripe(int stripes) {
    at = at.stripe + 1 < stripes ? Cursor{at.piece, at.stripe + 1, 0} : Cursor{at.piece + 1, 0, 0};
  }

  // Reads the band of rows r .. r + n - 1 over rows of the cursor's stripe
  // into out.
  bool readBand(ReadBand& out, int r, const WorldRect& rows, const ReadWarnings& warnings) {
    const Piece& piece = plan.pieces[at.piece];
    const ColumnStripes& cut = plan.cuts[at.piece];
    const bool whole = cut.count == 1;
    const StripeSpan span = stripeSpan(cut, at.stripe);
    const Columns part = whole ? piece.cols : Columns{static_cast<int>(span.first), static_cast<int>(span.count), 0};
    const int n = std::min(kBandRows, plan.H - r);
    if (out.pixels.size() != plan.bandBytes && !buffers.firstBand.empty()) {
      out.pixels.swap(buffers.firstBand);
    }
    if (out.pixels.size() != plan.bandBytes && !obtainBuffer(out.pixels, plan.bandBytes, "band buffer", path)) {
      buffersRefused = true;
      return false;
    }
    const int width = whole ? plan.W : part.count;
    const bool read =
        plan.target == GdalTarget::kHeight
            ? readHeightRows(plan.ds, width, r, n, part, out.pixels, buffers.heights, buffers.scratch)
            : readColourRows(plan.ds, plan.grey, plan.alpha, plan.masks, width, r, n, part, out.pixels,
                             buffers.scratch);
    if (!read) {
      readFailure = "GDAL cannot read rows " + std::to_string(r) + " to " + std::to_string(r + n - 1);
      return false;
    }
    if (!warnings.first().empty()) {
      readFailure = "GDAL warned while reading rows " + std::to_string(r) + " to " + std::to_string(r + n - 1) +
                    ": " + warnings.first();
      return false;
    }
    out.rect = whole ? rows : stripeRect(rows, part.first, part.count, plan.W);
    out.size = PixelSize{width, n};
    out.depth = 8 * plan.P;
    out.finishOnly = false;
    return true;
  }

  const GdalBandPlan& plan;
  GdalBuffers& buffers;
  const std::string& path;
  SinkOpening& opening;
  bool started = false;
  Cursor at;
};

}  // namespace

WorldRect lonLatGridRect(const double gt[6], int width, int height) {
  // Longitude -180..180 spans x 0..1 and latitude 90..-90 spans y 0..1; the
  // grid's top-left corner is (gt[0], gt[3]) and it extends width columns
  // of gt[1] degrees east and height rows of -gt[5] degrees south.
  return WorldRect{(gt[0] + 180.0) / 360.0, (90.0 - gt[3]) / 180.0, gt[1] * width / 360.0,
                   -gt[5] * height / 180.0};
}

ImportResult importGDAL(const std::string& path, const WorldRect* rect, const GdalSettings& settings,
                        GdalTarget target, BandSink& sink, WorldRect* placed) {
  // Drivers that decode blocks on several threads (GTiff's compressed
  // blocks) may use as many as the insertion.
  const ThreadConfigOption decodeThreads("GDAL_NUM_THREADS", gdalThreads(sink.threads()));
  // Uncompressed GeoTIFF blocks are copied straight into the band (GDAL's
  // direct I/O, chosen when the file opens) rather than through the block
  // cache, which would hold each block of a scene once and never again:
  // reading the 16 scenes of 4096^2 on one thread took a sixth of the time
  // (1.1 s against 0.17 s), with the same samples. A setting of the user's
  // own stays in force.
  const char* userDirectIo = CPLGetConfigOption("GTIFF_DIRECT_IO", nullptr);
  const ThreadConfigOption directIo("GTIFF_DIRECT_IO", userDirectIo != nullptr ? userDirectIo : "YES");
  DatasetChain chain;
  if (!openSource(path, chain, sink.log())) {
    return ImportResult::kFailed;
  }
  std::string problem = applySettings(chain, settings, target);
  ColourLayout colour = ColourLayout::kGrey;
  if (problem.empty()) {
    problem = chooseSamples(chain, target, &colour);
  }
  if (!problem.empty()) {
    return fail(path, problem);
  }
  WorldRect where{};
  if (rect != nullptr) {
    where = *rect;
  } else if (!placeImage(chain, settings, target, path, sink.threads(), sink.log(), &where)) {
    return ImportResult::kFailed;
  }
  if (placed != nullptr) {
    *placed = where;
  }

  GdalBandPlan plan;
  if (!planBands(chain.top(), target, colour, settings, where, &plan)) {
    return fail(path, "the image has no pixels");
  }
  if (plan.pieces.empty()) {
    return ImportResult::kImported;
  }
  GdalBuffers buffers;
  if (!obtainGdalBuffers(plan, path, &buffers)) {
    return ImportResult::kFailed;
  }
  // Each band read (on a thread of its own when the sink may use more
  // than one) while the one before is stored, the first while the store
  // opens (see SinkOpening).
  SinkOpening opening;
  GdalBands bands(plan, buffers, path, opening);
  BandReader reader([&bands](ReadBand& out) { return bands.next(out); }, sink.threads() > 1);
  if (!sink.open()) {
    opening.drop();
    return ImportResult::kFailed;
  }
  opening.release();
  bool stored = insertBands(reader, sink);
  if (bands.buffersRefused) {
    return ImportResult::kFailed;
  }
  if (!bands.readFailure.empty()) {
    return fail(path, bands.readFailure);
  }
  stored = sink.flush() && stored;
  return stored ? ImportResult::kImported : ImportResult::kFailed;
}

}  // namespace maptree

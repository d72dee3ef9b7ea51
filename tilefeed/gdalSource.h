// The GDAL band source: reads any raster GDAL opens (tiled and cloud-
// optimised GeoTIFF, BigTIFF, JPEG, JPEG 2000, WebP, grey or palette PNG,
// ...) 256 rows at a time into a BandSink, either over a rectangle the user
// gives or where the image's georeferencing puts it, reprojected on the fly
// to longitude/latitude (WGS 84) through a warped virtual dataset. It also
// reads elevation models into 16-bit height samples. Memory is bounded
// whatever the width (column stripes, columnStripes.h): two bands of rows
// (one read ahead on a thread of its own when the sink may use more than
// one thread, which GDAL's warp kernel and block decoders use too) and
// GDAL's block cache.
#ifndef MAPTREE_TILEFEED_GDALSOURCE_H
#define MAPTREE_TILEFEED_GDALSOURCE_H

#include <string>
#include <vector>

#include "map/worldRect.h"
#include "tilefeed/stripSource.h"

namespace maptree {

// How the user asked GDAL to read an image.
struct GdalSettings {
  // --bands: the source bands (1-based) that become grey (one) or R, G, B
  // (three); for elevation the one band of heights. Empty: by their colour
  // interpretation.
  std::vector<int> bands;
  // --scale MIN MAX: samples from min to max become 0..255 (clamped).
  bool scaled = false;
  double scaleMin = 0;
  double scaleMax = 0;
  // --resampling: GDAL's name of the warp kernel (near, bilinear, cubic,
  // cubicspline, lanczos, average, mode, ...).
  std::string resampling = "bilinear";
  // A window of the world: only the source pixels a tile inside it can
  // sample are read (the bands whose rectangle overlaps it, and within them
  // the columns under it with a margin of two pixels); bands that miss it
  // are neither read nor inserted. The bands that are inserted have the
  // same rectangle, size and, under the window, the same pixels as without
  // a window, so the tiles inside it come out as from the whole image.
  bool windowed = false;
  WorldRect window{0, 0, 0, 0};
  // --no-size-limit: kNone reads an image that declares more pixels than
  // its files can hold (see checkGdalImage).
  SizeLimit sizeLimit = SizeLimit::kFileBound;
};

// What the image is read as.
enum class GdalTarget {
  kColour,  // 8-bit colour: R, G, B (source depth 24) or R, G, B, A (32)
  kHeight,  // elevation: per pixel the height in metres rounded and clamped
            // to 0..65535 as two bytes, most significant first, then 0 and
            // an alpha byte (source depth 32; alpha 0 where there is no data)
};

// The world rectangle of a north-up longitude/latitude grid: the unit
// square of the root spans longitude -180..180 (x = (lon + 180) / 360) and
// latitude 90..-90 (y = (90 - lat) / 180). geoTransform is GDAL's six
// numbers (origin longitude, degrees per column, 0, origin latitude, 0,
// degrees per row, negative for north-up).
WorldRect lonLatGridRect(const double geoTransform[6], int width, int height);

// Reads path with GDAL and inserts it into sink band by band (256 rows; the
// world rectangle of each from bandRect). With rect given the image covers
// *rect; without (rect null) it is placed by its georeferencing: an image
// in longitude/latitude on WGS 84 (or with a world file and no coordinate
// system, taken as such) as it lies, any other through a warped virtual
// dataset to WGS 84 longitude/latitude at its own resolution with
// settings.resampling; areas the warp leaves empty are transparent. The
// rectangle used goes to *placed (when not null) and is printed on standard
// output as "placing <path> at x=%.9f y=%.9f w=%.9f h=%.9f (longitude %.6f
// to %.6f, latitude %.6f to %.6f)\n" before the sink is opened. Colour is
// taken by classifyLayout (palette expanded); nodata values and mask bands
// become alpha 0, which keeps the earlier pixels.
//
// Returns kImported when every band was stored. kFailed after a report
// naming the file when GDAL cannot open it, it has no georeferencing (and
// no rect), its bands do not make colour (refusedLayoutDetail) or heights
// (not exactly one band chosen), the settings are unusable, a buffer is
// refused, the sink cannot be opened or a row cannot be read; the sink is
// opened only after all of these checks but the last two. Bands inserted
// before a failure stay. A warning GDAL gives while rows are read (a
// decoder's word that data is missing or damaged, which it fills with grey
// or zero) fails the band it falls in like a read error. With settings.windowed, an image that does not
// overlap the window returns kImported without opening the sink. REQUIRES: GDALAllRegister() has been called.
ImportResult importGDAL(const std::string& path, const WorldRect* rect, const GdalSettings& settings,
                        GdalTarget target, BandSink& sink, WorldRect* placed);

}  // namespace maptree

#endif

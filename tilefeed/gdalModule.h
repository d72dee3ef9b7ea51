// The contract between tilefeed and its GDAL module. The GDAL reader
// (gdalSource) is built as a module of its own that the program loads only
// when an image needs GDAL: GDAL and the hundred libraries it links cost a
// process about 30 MiB of resident memory as soon as they are loaded, which
// a run of PNG or strip TIFF images would pay for nothing.
//
// The module exports one C function, named by kGdalModuleEntry, that returns
// the table below. The table is static data of the module and lives as long
// as the module is loaded.
#ifndef MAPTREE_TILEFEED_GDALMODULE_H
#define MAPTREE_TILEFEED_GDALMODULE_H

#include <string>

#include "map/worldRect.h"
#include "tilefeed/gdalSource.h"
#include "tilefeed/stripSource.h"

namespace maptree {

// Changed whenever the table or a type it passes changes, so that a module
// left from another build is refused rather than called.
constexpr int kGdalModuleVersion = 2;

struct GdalModuleFunctions {
  int version;  // kGdalModuleVersion of the build that made the module
  // GDALAllRegister(): called once, before the first image.
  void (*registerDrivers)();
  // checkGdalImage (gdalFiles.h).
  bool (*checkImage)(const std::string& path, const GdalSettings& settings);
  // importGDAL (gdalSource.h).
  ImportResult (*importImage)(const std::string& path, const WorldRect* rect, const GdalSettings& settings,
                              GdalTarget target, BandSink& sink, WorldRect* placed);
};

// The file name of the module, and of the function it exports.
constexpr const char* kGdalModuleFile = "tilefeed-gdal.so";
constexpr const char* kGdalModuleEntry = "maptreeGdalModule";

}  // namespace maptree

extern "C" const maptree::GdalModuleFunctions* maptreeGdalModule();

#endif

/*
 * Hands the program a constant table of this build's GDAL functions, whose version the loader
 * checks before calling them.
 */
#include "tilefeed/gdalModule.h"

#include <gdal.h>

#include "tilefeed/gdalFiles.h"

namespace {

void registerDrivers() { GDALAllRegister(); }

constexpr maptree::GdalModuleFunctions kFunctions{maptree::kGdalModuleVersion, &registerDrivers,
                                                  &maptree::checkGdalImage, &maptree::importGDAL};

}  // namespace

// C linkage and default visibility let dlsym find it under the exact name in kGdalModuleEntry.
extern "C" __attribute__((visibility("default"))) const maptree::GdalModuleFunctions* maptreeGdalModule() {
  return &kFunctions;
}

// The program's handle on the GDAL reader: loads tilefeed's GDAL module
// (gdalModule.h) when the first image needs it and forwards to it. The
// module is looked for beside the program and, for an installed program,
// in the library directory it was installed with; never through a search
// path the environment could change.
//
// One GdalReader per run, owned by main. The module stays loaded until the
// process ends (GDAL keeps its drivers registered for the process's life).
#ifndef MAPTREE_TILEFEED_GDALREADER_H
#define MAPTREE_TILEFEED_GDALREADER_H

#include <string>

#include "map/worldRect.h"
#include "tilefeed/gdalModule.h"
#include "tilefeed/gdalSource.h"
#include "tilefeed/stripSource.h"

namespace maptree {

class GdalReader final {
 public:
  GdalReader() = default;
  GdalReader(const GdalReader&) = delete;
  GdalReader& operator=(const GdalReader&) = delete;

  // Loads the module and registers GDAL's drivers now rather than at the
  // first image (tilefeed --serve, whose children then find them loaded);
  // false after the report importImage would give.
  bool load() { return module() != nullptr; }

  // importGDAL (gdalSource.h) through the module. kFailed, reporting the
  // module's path and why, when it cannot be loaded (missing, from another
  // build); the sink is then never opened.
  ImportResult importImage(const std::string& path, const WorldRect* rect, const GdalSettings& settings,
                           GdalTarget target, BandSink& sink, WorldRect* placed);

  // checkGdalImage (gdalFiles.h) through the module; false, after the same
  // report as importImage's, when it cannot be loaded.
  bool checkImage(const std::string& path, const GdalSettings& settings);

 private:
  // Loads the module at the first call; null after a report.
  const GdalModuleFunctions* module();

  bool tried = false;
  const GdalModuleFunctions* functions = nullptr;
};

}  // namespace maptree

#endif

// The command lines of tilepublish that export a store in an open format:
//   tilepublish [--threads N] --format gpkg OUT.gpkg TEXTURE_STORE
//   tilepublish [--threads N] --format xyz [--base-url URL] OUT_DIR TEXTURE_STORE
//   tilepublish [--threads N] --format mbtiles OUT.mbtiles TEXTURE_STORE
//   tilepublish [--threads N] --format pmtiles OUT.pmtiles TEXTURE_STORE
//   tilepublish [--threads N] --format terrain OUT_DIR HEIGHT_STORE
#ifndef MAPTREE_TILEPUBLISH_FORMATS_FORMATCOMMAND_H
#define MAPTREE_TILEPUBLISH_FORMATS_FORMATCOMMAND_H

#include "base/logger.h"

namespace maptree {

// args[0] is "--format"; count the number of args. threads as for
// MapPublisher. The store's line goes to console. Returns the exit status: 0 when the export is in place, 2
// for a wrong command line (usage printed), 1 for any reported failure
// (nothing is then left at the destination).
int runFormatCommand(int count, char** args, int threads, Logger& console);

}  // namespace maptree

#endif

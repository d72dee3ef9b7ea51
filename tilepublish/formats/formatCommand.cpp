#include "tilepublish/formats/formatCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/report.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "map/openMap.h"
#include "store/storeDirectory.h"
#include "tilepublish/formats/crs84Export.h"
#include "tilepublish/formats/gpkgWriter.h"
#include "tilepublish/formats/mbtilesWriter.h"
#include "tilepublish/formats/mercatorExport.h"
#include "tilepublish/formats/outputPlace.h"
#include "tilepublish/formats/pmtilesWriter.h"
#include "tilepublish/formats/terrainExport.h"
#include "tilepublish/formats/xyzWriter.h"

namespace maptree {
namespace {

void printFormatUsage() {
  std::printf(
      "USAGE: tilepublish [--threads N] --format gpkg OUT.gpkg TEXTURE_STORE\n"
      "       tilepublish [--threads N] --format xyz [--base-url URL] OUT_DIR TEXTURE_STORE\n"
      "       tilepublish [--threads N] --format mbtiles OUT.mbtiles TEXTURE_STORE\n"
      "       tilepublish [--threads N] --format pmtiles OUT.pmtiles TEXTURE_STORE\n"
      "       tilepublish [--threads N] --format terrain OUT_DIR HEIGHT_STORE\n");
}

// The store's last change as the contents' timestamp: the time of its
// index, which every commit rewrites. It depends on the store alone, so
// two exports of one store are the same bytes.
std::string storeTime(const std::string& store) {
  struct stat st;
  std::time_t t = 0;
  if (::stat(indexFilePath(store).c_str(), &st) == 0) {
    t = st.st_mtime;
  }
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

}  // namespace

int runFormatCommand(int count, char** args, int threads, Logger& console) {
  if (count < 2) {
    printFormatUsage();
    return 2;
  }
  const std::string kind = args[1];
  int next = 2;
  std::string baseUrl;
  if (kind == "xyz" && count > next + 1 && std::strcmp(args[next], "--base-url") == 0) {
    baseUrl = args[next + 1];
    next += 2;
  }
  const bool known = kind == "gpkg" || kind == "xyz" || kind == "mbtiles" || kind == "pmtiles" || kind == "terrain";
  if (!known || count != next + 2) {
    printFormatUsage();
    return 2;
  }
  const std::string out = args[next];
  const std::string store = args[next + 1];

  // Only a store to read: a missing or empty directory would be started by
  // opening it, and a directory of other files is no store.
  const StoreDirectory state = inspectStoreDirectory(store);
  if (state == StoreDirectory::kForeign || state == StoreDirectory::kUnreadable) {
    reportStatus(storeDirectoryRefusal(store, state));
    return 1;
  }
  if (state != StoreDirectory::kStore || posixEnv().fileSize(blockFilePath(store, kRootBlock)) < 0) {
    reportError("Cannot export store", store,
                std::string("no tile store there (no ") + kIndexFileName + " or no root block)");
    return 1;
  }

  // The destination first: a refusal leaves even the store untouched.
  OutputPlace place(out);
  const bool directory = kind == "xyz" || kind == "terrain";
  if (!place.prepare(directory)) {
    return 1;
  }
  // A texture map, or for terrain a height field map, only read: the
  // kind's compression and combiner, which only writes use, change nothing.
  const bool terrain = kind == "terrain";
  const MapKind mapKind = terrain ? heightfieldMapKind() : textureMapKind();
  const std::unique_ptr<PixelCombiner> combiner = mapKind.makeCombiner();
  const std::unique_ptr<MapServer> opened =
      openMap(mapKind, *combiner, posixEnv(), store, BlockDir::Options{false, true, false, nullptr, &console});
  if (!opened->isOpen()) {
    return 1;
  }
  MapServer& map = *opened;

  const bool progress = ::isatty(2) != 0;
  ExportResult result;
  if (kind == "gpkg") {
    GpkgWriter writer(place.temporary(), "tiles", storeTime(store));
    result = writer.isOpen() ? exportCrs84(map, store, writer, threads, progress) : ExportResult{true, false};
  } else if (kind == "mbtiles") {
    MbtilesWriter writer(place.temporary(), "tiles");
    result = writer.isOpen() ? exportMercator(map, store, writer, threads, progress) : ExportResult{true, false};
  } else if (kind == "pmtiles") {
    PmtilesWriter writer(place.temporary());
    result = writer.isOpen() ? exportMercator(map, store, writer, threads, progress) : ExportResult{true, false};
  } else if (terrain) {
    result = exportTerrain(map, store, place.temporary(), threads, progress);
  } else {
    XyzWriter writer(place.temporary(), out, baseUrl);
    result = exportCrs84(map, store, writer, threads, progress);
  }
  // A damaged store still gives what could be read (reported, status 1),
  // as the described export does; an output that could not be written
  // whole is never moved into place.
  if (!result.outputOk || !place.commit()) {
    return 1;
  }
  std::printf("Wrote %s\n", out.c_str());
  return result.storeOk ? 0 : 1;
}

}  // namespace maptree

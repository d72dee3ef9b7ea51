// The WorldCRS84Quad export pipeline: the store walked on the calling thread
// (columnWalk.h), each column decoded, halved and encoded on the pool, the
// tiles handed to the sink in walk order by one writer thread, so the output
// is the same at any thread count.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_CRS84EXPORT_H
#define MAPTREE_TILEPUBLISH_FORMATS_CRS84EXPORT_H

#include <string>

#include "map/mapServer.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

// The JPEG quality of exported tiles: a little above the described
// export's 80, since these tiles are averaged once more by the halving.
constexpr int kExportJpegQuality = 90;

// Exports every column of the map (WorldCRS84Quad levels 0 to the store's
// deepest level - 1) into sink: a tile with both halves as JPEG, a tile with
// one half as an RGBA PNG whose other half is transparent. Bounds in the
// summary: the union of the areas of the leaf tiles (the finest data of each
// branch). threads as for MapPublisher. progress: print a progress line on
// standard error. Every fault is reported; sink.finish is called in every
// case.
struct ExportResult {
  bool storeOk = true;   // false: damage in the store, its tiles left out
  bool outputOk = true;  // false: the sink could not store everything
};
ExportResult exportCrs84(MapServer& map, const std::string& storeName, TileSink& sink, int threads, bool progress);

}  // namespace maptree

#endif

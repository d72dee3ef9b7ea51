// The Web Mercator export pipeline: zoom levels 0 to the store's deepest
// level, each mercator tile resampled (mercatorColumn.h) from the store
// tiles of its column on the pool, handed to the sink in a fixed order
// (zoom, then row from the north, then column) by one writer thread.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_MERCATOREXPORT_H
#define MAPTREE_TILEPUBLISH_FORMATS_MERCATOREXPORT_H

#include <string>

#include "map/mapServer.h"
#include "tilepublish/formats/crs84Export.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

// Exports the map into sink (rows counted from the north, to +-85.0511
// degrees): a tile without transparent pixels as JPEG, one with some as an
// RGBA PNG, none where the store has nothing. Summary bounds: the leaf
// tiles' union, clamped to the mercator latitudes. threads and progress as
// for exportCrs84.
ExportResult exportMercator(MapServer& map, const std::string& storeName, TileSink& sink, int threads,
                            bool progress);

}  // namespace maptree

#endif

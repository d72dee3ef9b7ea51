// The Cesium terrain export: a directory of heightmap-1.0 tiles,
// {L}/{x}/{y}.terrain with y from the south (Cesium's TMS order), and the
// layer.json that CesiumTerrainProvider opens (geographic tiling, the
// levels and the tiles available in each). Levels 0 to the store's deepest
// level - 2 (see terrainSampling.h); both level-0 tiles always, since
// Cesium builds its globe from them (0 m where the store has nothing);
// below that only tiles that reach the store's samples. Tiles are sampled
// on the pool and written in level, row, column order by one writer.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_TERRAINEXPORT_H
#define MAPTREE_TILEPUBLISH_FORMATS_TERRAINEXPORT_H

#include <string>

#include "map/mapServer.h"
#include "tilepublish/formats/crs84Export.h"

namespace maptree {

// Exports the height map (16-bit samples, 32 x 32 tiles) into the existing
// directory root. threads and progress as for exportCrs84.
ExportResult exportTerrain(MapServer& heights, const std::string& storeName, const std::string& root, int threads,
                           bool progress);

}  // namespace maptree

#endif

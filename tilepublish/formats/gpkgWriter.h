// An OGC GeoPackage 1.3 tile pyramid in EPSG:4326 on the WorldCRS84Quad
// grid: one tiles table with its tile matrix set and one tile matrix per
// level (2^(k+1) x 2^k tiles of 256 x 256 pixels at level k).
#ifndef MAPTREE_TILEPUBLISH_FORMATS_GPKGWRITER_H
#define MAPTREE_TILEPUBLISH_FORMATS_GPKGWRITER_H

#include <string>

#include "tilepublish/formats/sqliteFile.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

class GpkgWriter final : public TileSink {
 public:
  // Creates the GeoPackage at path (which must not exist) with the table
  // name; lastChange is the contents' timestamp (ISO 8601, UTC).
  // isOpen() is false when that failed (reported).
  GpkgWriter(const std::string& path, const std::string& table, const std::string& lastChange);
  bool isOpen() const { return file.isOpen() && ready; }

  bool put(int32_t level, int64_t column, int64_t row, TileImage image, const std::vector<uint8_t>& bytes) override;
  // Writes gpkg_contents with the summary's bounds and the tile matrices of
  // levels 0 to maxLevel, then commits and closes the file.
  bool finish(const ExportSummary& summary) override;

 private:
  SqliteFile file;
  std::string table;
  std::string lastChange;
  bool ready = false;
};

}  // namespace maptree

#endif

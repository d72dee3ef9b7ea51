// An MBTiles 1.3 file: Web Mercator tiles in SQLite, rows counted from the
// south (TMS), with its metadata table.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_MBTILESWRITER_H
#define MAPTREE_TILEPUBLISH_FORMATS_MBTILESWRITER_H

#include <string>

#include "tilepublish/formats/sqliteFile.h"
#include "tilepublish/formats/tileSink.h"

namespace maptree {

class MbtilesWriter final : public TileSink {
 public:
  // Creates the file at path (which must not exist); name is the tileset's
  // name in the metadata. isOpen() is false when that failed (reported).
  MbtilesWriter(const std::string& path, const std::string& name);
  bool isOpen() const { return file.isOpen() && ready; }

  // row counts from the north, as every sink's; stored flipped.
  bool put(int32_t level, int64_t column, int64_t row, TileImage image, const std::vector<uint8_t>& bytes) override;
  bool finish(const ExportSummary& summary) override;

 private:
  SqliteFile file;
  std::string name;
  bool ready = false;
};

}  // namespace maptree

#endif

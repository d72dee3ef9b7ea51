/*
 * Stores tiles in a SQLite database with the MBTiles tables. The constructor creates the tables
 * and prepares the insert, put() flips each row number before storing, and finish() adds the
 * metadata once bounds and levels are known, then closes the file.
 */
#include "tilepublish/formats/mbtilesWriter.h"

#include "tilepublish/formats/exactNumber.h"

namespace maptree {

MbtilesWriter::MbtilesWriter(const std::string& path, const std::string& tilesetName)
    : file(path), name(tilesetName) {
  ready = file.exec("CREATE TABLE metadata (name TEXT, value TEXT);"
                    "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
                    " tile_data BLOB);"
                    "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);") &&
          file.prepareInsert("INSERT INTO tiles VALUES (?, ?, ?, ?)");
}

// At level 3, row 0 from the north is stored as 8 - 1 - 0 = 7, and row 7 as 0.
bool MbtilesWriter::put(int32_t level, int64_t column, int64_t row, TileImage, const std::vector<uint8_t>& bytes) {
  // MBTiles counts rows from the south: row 0 of 2^level is the last one.
  const int64_t tmsRow = (int64_t{1} << level) - 1 - row;
  return file.insertTile(level, column, tmsRow, bytes);
}

bool MbtilesWriter::finish(const ExportSummary& s) {
  if (!isOpen()) {
    return false;
  }
  const bool any = s.maxLevel >= 0;
  const auto row = [](const std::string& key, const std::string& value) {
    return "INSERT INTO metadata VALUES (" + sqlText(key) + ", " + sqlText(value) + ");";
  };
  std::string sql = row("name", name) + row("format", "jpg") + row("type", "baselayer") + row("version", "1.3") +
                    row("description", "partly empty tiles are PNG with alpha");
  // An export without tiles has no bounds or levels to state, so these keys are left out.
  if (any) {
    sql += row("bounds", exactNumber(s.west) + "," + exactNumber(s.south) + "," + exactNumber(s.east) + "," + exactNumber(s.north));
    // The midpoint of the bounds and the shallowest level: west -10 and east 30 give longitude 10.
    sql += row("center", exactNumber((s.west + s.east) / 2) + "," + exactNumber((s.south + s.north) / 2) + "," +
                             std::to_string(s.minLevel));
    sql += row("minzoom", std::to_string(s.minLevel)) + row("maxzoom", std::to_string(s.maxLevel));
  }
  const bool written = file.exec(sql);
  // Closes even after a failed exec, whose result written still carries.
  return file.close() && written;
}

}  // namespace maptree

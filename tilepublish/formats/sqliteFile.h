// A small owner of one SQLite database for the file exports (GeoPackage,
// MBTiles): opening, statements, and errors reported with the file's name.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_SQLITEFILE_H
#define MAPTREE_TILEPUBLISH_FORMATS_SQLITEFILE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace maptree {

class SqliteFile final {
 public:
  // Creates the database file path (which must not exist). Writing goes
  // without a journal and without syncs: the file is a temporary that is
  // synced and moved into place whole (OutputPlace). isOpen() tells.
  explicit SqliteFile(const std::string& path);
  // Finalizes the statement, closes the database.
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  bool isOpen() const { return db != nullptr; }
  // Runs SQL text (several statements); false, reported, on failure.
  bool exec(const std::string& sql);
  // Prepares the one statement that insertTile runs (four ? parameters:
  // three integers and a blob).
  bool prepareInsert(const std::string& sql);
  bool insertTile(int64_t a, int64_t b, int64_t c, const std::vector<uint8_t>& blob);
  // Commits the open transaction and closes the file; false, reported,
  // when that failed.
  bool close();

 private:
  bool fail(const std::string& what);

  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
};

// text with every ' doubled, inside quotes: an SQL string literal.
std::string sqlText(const std::string& text);

}  // namespace maptree

#endif

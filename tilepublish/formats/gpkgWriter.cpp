/*
 * Writes a tile pyramid into a SQLite database laid out as a GeoPackage. The constructor creates
 * the fixed tables and the tile table, then prepares the one insert statement that put() runs for
 * each tile. The rows describing the pyramid come last, in finish(), because bounds and deepest
 * level are known only from the summary. The ready flag links these stages: while it is false,
 * isOpen() is false and finish() writes nothing.
 */
#include "tilepublish/formats/gpkgWriter.h"

#include "tilepublish/formats/exactNumber.h"

namespace maptree {
namespace {

// The three spatial reference systems every GeoPackage holds (the two
// undefined ones and WGS 84); the WKT is EPSG's own for 4326.
constexpr char kSchema[] =
    "PRAGMA application_id = 1196444487;"  // "GPKG"
    "PRAGMA user_version = 10300;"         // version 1.3.0
    "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER PRIMARY KEY,"
    " organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL,"
    " description TEXT);"
    "INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined cartesian SRS', -1, 'NONE', -1, 'undefined',"
    " 'undefined cartesian coordinate reference system');"
    "INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined',"
    " 'undefined geographic coordinate reference system');"
    "INSERT INTO gpkg_spatial_ref_sys VALUES ('WGS 84 geodetic', 4326, 'EPSG', 4326,"
    " 'GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,"
    "AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,"
    "AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]',"
    " 'longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid');"
    "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,"
    " identifier TEXT UNIQUE, description TEXT DEFAULT '',"
    " last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
    " min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,"
    " CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));"
    "CREATE TABLE gpkg_tile_matrix_set (table_name TEXT NOT NULL PRIMARY KEY, srs_id INTEGER NOT NULL,"
    " min_x DOUBLE NOT NULL, min_y DOUBLE NOT NULL, max_x DOUBLE NOT NULL, max_y DOUBLE NOT NULL,"
    " CONSTRAINT fk_gtms_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),"
    " CONSTRAINT fk_gtms_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));"
    "CREATE TABLE gpkg_tile_matrix (table_name TEXT NOT NULL, zoom_level INTEGER NOT NULL,"
    " matrix_width INTEGER NOT NULL, matrix_height INTEGER NOT NULL, tile_width INTEGER NOT NULL,"
    " tile_height INTEGER NOT NULL, pixel_x_size DOUBLE NOT NULL, pixel_y_size DOUBLE NOT NULL,"
    " CONSTRAINT pk_ttm PRIMARY KEY (table_name, zoom_level),"
    " CONSTRAINT fk_tmm_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name));";

}  // namespace

GpkgWriter::GpkgWriter(const std::string& path, const std::string& tableName, const std::string& change)
    : file(path), table(tableName), lastChange(change) {
  // The order matters: the insert can only be prepared once its table exists, and && stops at the
  // first failure, leaving ready false. The insert names its columns so that SQLite assigns id
  // itself. The UNIQUE constraint makes SQLite refuse a second tile at the same place.
  ready = file.exec(kSchema) &&
          file.exec("CREATE TABLE \"" + table +
                    "\" (id INTEGER PRIMARY KEY AUTOINCREMENT, zoom_level INTEGER NOT NULL,"
                    " tile_column INTEGER NOT NULL, tile_row INTEGER NOT NULL, tile_data BLOB NOT NULL,"
                    " UNIQUE (zoom_level, tile_column, tile_row));") &&
          file.prepareInsert("INSERT INTO \"" + table +
                             "\" (zoom_level, tile_column, tile_row, tile_data) VALUES (?, ?, ?, ?)");
}

bool GpkgWriter::put(int32_t level, int64_t column, int64_t row, TileImage, const std::vector<uint8_t>& bytes) {
  // GeoPackage counts rows from the top, as we do; JPEG and PNG tiles may
  // be mixed in one table.
  return file.insertTile(level, column, row, bytes);
}

bool GpkgWriter::finish(const ExportSummary& summary) {
  if (!isOpen()) {
    return false;
  }
  // A maxLevel below zero means an export without tiles: the contents row then gets NULL bounds
  // and the loop below adds no matrix rows.
  const bool empty = summary.maxLevel < 0;
  // Without a column list the values must follow the column order in kSchema. The table name
  // doubles as the identifier, and giving lastChange keeps the column's default, the current time,
  // out of the file.
  std::string sql = "INSERT INTO gpkg_contents VALUES (" + sqlText(table) + ", 'tiles', " + sqlText(table) +
                    ", '', " + sqlText(lastChange) + ", ";
  // The + binds tighter than ?:, so the whole chain of numbers is the else branch; either way four
  // values fill min_x, min_y, max_x and max_y.
  sql += empty ? "NULL, NULL, NULL, NULL" : exactNumber(summary.west) + ", " + exactNumber(summary.south) + ", " +
                                              exactNumber(summary.east) + ", " + exactNumber(summary.north);
  sql += ", 4326);";
  // The matrix set spans the whole world, not the summary's bounds, because tile columns and rows
  // are counted from its top left corner.
  sql += "INSERT INTO gpkg_tile_matrix_set VALUES (" + sqlText(table) + ", 4326, -180, -90, 180, 90);";
  // Level k: 2^(k+1) x 2^k tiles, pixels of 180 / 2^k / 256 degrees both
  // ways (exact in doubles). Every level from 0 is described, also one that
  // received no tiles, so that the levels stay the WorldCRS84Quad ones.
  for (int32_t k = 0; k <= summary.maxLevel; ++k) {
    // Level 3, for example, has pixels of 180 / 8 / 256 = 0.087890625 degrees in 16 columns and 8
    // rows of tiles.
    const double pixel = 180.0 / static_cast<double>(int64_t{1} << k) / 256.0;
    sql += "INSERT INTO gpkg_tile_matrix VALUES (" + sqlText(table) + ", " + std::to_string(k) + ", " +
           std::to_string(int64_t{2} << k) + ", " + std::to_string(int64_t{1} << k) + ", 256, 256, " +
           exactNumber(pixel) + ", " + exactNumber(pixel) + ");";
  }
  const bool written = file.exec(sql);
  // close() stands first so that it runs even when exec failed.
  return file.close() && written;
}

}  // namespace maptree

/*
 * Fills one SQLite database inside a single transaction, which the constructor begins and only
 * close commits. Between them come exec for other statements, then prepareInsert once and
 * insertTile for each tile. When opening fails the handle is null, and the later calls return
 * false.
 */
#include "tilepublish/formats/sqliteFile.h"

#include "base/report.h"

namespace maptree {

SqliteFile::SqliteFile(const std::string& filePath) : path(filePath) {
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; the message must be read from it
    // before it is closed.
    fail("Cannot create database");
    sqlite3_close(db);
    db = nullptr;
    return;
  }
  if (!exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;")) {
    sqlite3_close(db);
    db = nullptr;
  }
}

SqliteFile::~SqliteFile() {
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

bool SqliteFile::fail(const std::string& what) {
  reportError(what, path, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  return false;
}

bool SqliteFile::exec(const std::string& sql) {
  if (db == nullptr) {
    return false;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    reportError("Cannot write database", path, message != nullptr ? message : "unknown error");
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool SqliteFile::prepareInsert(const std::string& sql) {
  if (db == nullptr) {
    return false;
  }
  sqlite3_finalize(insert);
  insert = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
    return fail("Cannot write database");
  }
  return true;
}

bool SqliteFile::insertTile(int64_t a, int64_t b, int64_t c, const std::vector<uint8_t>& blob) {
  if (insert == nullptr) {
    return false;
  }
  // A statement that has been stepped must be reset before new values can be bound.
  sqlite3_reset(insert);
  sqlite3_bind_int64(insert, 1, a);
  sqlite3_bind_int64(insert, 2, b);
  sqlite3_bind_int64(insert, 3, c);
  // SQLITE_STATIC makes no copy, so blob must stay unchanged until the step is done; clearing the
  // bindings then drops the pointer.
  sqlite3_bind_blob64(insert, 4, blob.data(), blob.size(), SQLITE_STATIC);
  const bool ok = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_clear_bindings(insert);
  return ok || fail("Cannot write tile into database");
}

bool SqliteFile::close() {
  if (db == nullptr) {
    return false;
  }
  // sqlite3_close refuses a connection that still has an unfinalized statement.
  sqlite3_finalize(insert);
  insert = nullptr;
  bool ok = exec("COMMIT;");
  if (sqlite3_close(db) != SQLITE_OK) {
    ok = fail("Cannot close database");
  }
  db = nullptr;
  return ok;
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string sqlText(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

}  // namespace maptree

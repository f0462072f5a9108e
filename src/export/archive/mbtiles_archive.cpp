/*
 * Writes a tile pyramid into an SQLite database that is built under a temporary name and takes its
 * final name on commit. The constructor creates the tables, fills in the metadata and prepares the
 * two insert statements that add reuses. An image is stored when its bytes first appear, while
 * each added tile gets a position row; the spool's offset for the content, as text, is the key
 * joining the two. The inserts share one transaction, opened by the constructor and ended by
 * commit. Nothing may be added after commit, which finalizes the statements and closes the
 * database.
 */
#include <sqlite3.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "export/archive/archive_writers.h"
#include "export/archive/tile_spool.h"
#include "export/pyramid/pyramid_layer.h"
#include "formats/json.h"
#include "formats/tile_json.h"
#include "image/output_file.h"
#include "image/temporary_files.h"

namespace terragram::exporter {
namespace {

// MBTiles 1.3: tiles in TMS row order (row 0 at the bottom), stored once
// per content in `images` and listed in `map`, with the `tiles` view that
// readers query.
class MbtilesArchive final : public TileArchive {
 public:
  // path_ is the first member, so the comma expression in its initialiser runs
  // ignoreFileSizeSignal before the temporary file and the spool are created.
  MbtilesArchive(const std::string& path, const std::string& metadata, const TileSet& set)
      : path_((ignoreFileSizeSignal(), path)), temporary_(directoryOf(path), 0666, path), spool_(directoryOf(path), path),
        zoomOffset_(set.zoomOffset()) {
    // Without SQLITE_OPEN_CREATE this opens only an existing file, so temporary_ must have made it
    // by now.
    if (sqlite3_open_v2(temporary_.path().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      fail(path);
    }
    // With no journal and no syncing, an interrupted run can leave a broken database, but only
    // under the temporary name. The page size has to be set before the first table is created,
    // while the database is still empty.
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
         "PRAGMA page_size=4096; BEGIN;"
         "CREATE TABLE metadata (name TEXT, value TEXT);"
         "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
         " tile_id TEXT);"
         "CREATE TABLE images (tile_data BLOB, tile_id TEXT);"
         "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level,"
         " map.tile_column AS tile_column, map.tile_row AS tile_row,"
         " images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id;");
    const MapView b = mapViewOf(set);
    const auto e7 = degreesText;
    // The JSON must hold name, description and version, whose lookups are dereferenced directly;
    // only encoding is optional.
    const json::Value doc = json::parse(metadata);
    std::vector<std::pair<std::string, std::string>> rows = {
        {"name", doc.find("name")->text},
        {"description", doc.find("description")->text},
        {"version", doc.find("version")->text},
        {"type", "baselayer"},
        {"format", "png"},
        {"minzoom", std::to_string(b.minZoom)},
        {"maxzoom", std::to_string(b.maxZoom)},
        {"bounds", e7(b.minLon) + "," + e7(b.minLat) + "," + e7(b.maxLon) + "," + e7(b.maxLat)},
        {"center", e7(b.centerLon) + "," + e7(b.centerLat) + "," + std::to_string(b.centerZoom)},
        {"json", metadata},
    };
    // Elevation tiles name their encoding, as in the JSON.
    if (const json::Value* encoding = doc.find("encoding")) {
      rows.emplace_back("encoding", encoding->text);
    }
    sqlite3_stmt* insert = prepare("INSERT INTO metadata VALUES (?, ?)");
    for (const auto& [name, value] : rows) {
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      step(insert);
    }
    sqlite3_finalize(insert);
    // Preparing compiles the SQL against the schema, so the tables must exist first.
    insertMap_ = prepare("INSERT INTO map VALUES (?, ?, ?, ?)");
    insertImage_ = prepare("INSERT INTO images VALUES (?, ?)");
  }

  // After a successful commit the handles are null and these calls do nothing. Otherwise the
  // statements must go first, because sqlite3_close refuses a database that still has live ones.
  ~MbtilesArchive() override {
    sqlite3_finalize(insertMap_);
    sqlite3_finalize(insertImage_);
    sqlite3_close(db_);
  }

  void add(const PyramidTile& tile, std::string_view png) override {
    const TileSpool::Place place = spool_.store(png);
    ++tiles_;
    const std::string id = std::to_string(place.offset);
    // Equal content comes back with its earlier offset and added false, so only the position row
    // below is written for it.
    if (place.added) {
      ++contents_;
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. They need to last only
      // until step returns, and the next add binds new values before stepping again.
      sqlite3_bind_blob(insertImage_, 1, png.data(), static_cast<int>(png.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertImage_, 2, id.c_str(), -1, SQLITE_STATIC);
      step(insertImage_);
    }
    // Pyramid tiles count from the middle of the map, so half the grid is added, and the row is
    // then flipped for TMS. At Z = 3, half is 4: tile (-4, -4) becomes column 0, row 7 - 0 = 7. Z
    // must be at least 1 for the shift.
    const int Z = tile.z + zoomOffset_;
    const std::int64_t half = std::int64_t{1} << (Z - 1);
    sqlite3_bind_int(insertMap_, 1, Z);
    sqlite3_bind_int64(insertMap_, 2, tile.x + half);
    sqlite3_bind_int64(insertMap_, 3, (std::int64_t{1} << Z) - 1 - (tile.y + half));
    sqlite3_bind_text(insertMap_, 4, id.c_str(), -1, SQLITE_STATIC);
    step(insertMap_);
  }

  void commit() override {
    // Building the indexes after the inserts saves updating them per row. They also check the
    // data: a position added twice makes this throw, before the file gets its final name.
    exec("CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
         "CREATE UNIQUE INDEX images_id ON images (tile_id);"
         "CREATE UNIQUE INDEX name ON metadata (name);"
         "COMMIT;");
    sqlite3_finalize(insertMap_);
    sqlite3_finalize(insertImage_);
    insertMap_ = insertImage_ = nullptr;
    // db_ is cleared only after a successful close, so fail can still read the error and the
    // destructor can still close it.
    if (sqlite3_close(db_) != SQLITE_OK) fail("closing the archive");
    db_ = nullptr;
    // Only the last path component is passed: "out/a.db" gives "a.db". Without a slash, npos + 1
    // wraps to 0 and the whole path is used.
    temporary_.renameOver(path_.substr(path_.rfind('/') + 1));
  }

 private:
  // A failed write is the file's, with the system's reason ("File too
  // large", "No space left on device"), as every other writer says it.
  [[noreturn]] void fail(const std::string& what) {
    if (db_ != nullptr) {
      // The low byte is the primary result code; extended codes add detail above it, as in 778 for
      // a failed write, which becomes 10, SQLITE_IOERR.
      const int code = sqlite3_errcode(db_) & 0xff;
      // The file's own last errno: the database's is read from errno
      // later, when other calls may have changed it.
      int error = 0;
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
      if (error == 0) error = sqlite3_system_errno(db_);
      if (code == SQLITE_FULL) {
        throw std::system_error(error != 0 ? error : ENOSPC, std::generic_category(), path_);
      }
      if (code == SQLITE_IOERR && error != 0) {
        throw std::system_error(error, std::generic_category(), path_);
      }
    }
    // An I/O error without an errno also ends here, with SQLite's own message. db_ is null if
    // SQLite could not even allocate the handle.
    throw std::runtime_error(what + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open"));
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("SQLite");
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail("SQLite");
    return s;
  }
  void step(sqlite3_stmt* s) {
    // The statements passed here return no rows, so SQLITE_DONE is the one success. The reset
    // makes the statement ready for new bindings.
    if (sqlite3_step(s) != SQLITE_DONE) fail("writing the archive");
    sqlite3_reset(s);
  }

  std::string path_;
  TemporaryFile temporary_;  // SQLite writes it by name
  TileSpool spool_;
  int zoomOffset_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insertMap_ = nullptr;
  sqlite3_stmt* insertImage_ = nullptr;
};

}  // namespace

std::unique_ptr<TileArchive> createMbtilesArchive(const std::string& path,
                                                  const std::string& metadata,
                                                  const TileSet& set) {
  return std::make_unique<MbtilesArchive>(path, metadata, set);
}

}  // namespace terragram::exporter

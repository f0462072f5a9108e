/*
 * Writes tiles into a PMTiles or MBTiles archive, chosen by the file name's ending. Both writers
 * pass each PNG through a TileSpool, whose place tells whether the content is new, so equal tiles
 * are stored once. The PMTiles writer gathers entries in memory and writes the output in commit();
 * the MBTiles writer fills a temporary SQLite database as tiles arrive, and commit() indexes it,
 * closes it and renames it over the target. The calls go create, add for each tile, then commit
 * once.
 */
#include "export/tile_archive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "export/command_line.h"
#include "export/json.h"
#include "export/pmtiles.h"
#include "export/pyramid_layer.h"
#include "export/tile_spool.h"
#include "image/output_file.h"
#include "image/temporary_files.h"

namespace terragram::exporter {
namespace {

// Gives "." for a bare name and "/" for a file in the root, where cutting at the slash would leave
// an empty string.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PmtilesArchive final : public TileArchive {
 public:
  PmtilesArchive(const std::string& path, std::string metadata, const TileSet& set)
      : path_(path), metadata_(std::move(metadata)), view_(mapViewOf(set)),
        spool_(directoryOf(path), path) {
    // Fail on an unwritable name now, not after hours of rendering.
    openOutputFile(path_);
  }

  // Merging relies on tiles arriving in rising id order. Ids 5, 6 and 7 with the same content
  // become one entry at 5 with run length 3; a gap in the ids or another content starts a new
  // entry.
  void add(const PyramidTile& tile, std::string_view png) override {
    const TileSpool::Place place = spool_.store(png);
    ++tiles_;
    if (place.added) ++contents_;
    if (!entries_.empty()) {
      pmtiles::Entry& last = entries_.back();
      if (last.offset == place.offset && last.tileId + last.runLength == tile.id &&
          last.runLength < UINT32_MAX) {
        ++last.runLength;
        return;
      }
    }
    entries_.push_back({tile.id, place.offset, place.length, 1});
  }

  // The directories and the compressed metadata are made first because the header, which leads the
  // file, needs their lengths. Each section's offset is the end of the one before: root, metadata,
  // leaves, tile data.
  void commit() override {
    const std::string metadata = pmtiles::gzip(metadata_);
    const pmtiles::Directories dirs = pmtiles::buildDirectories(entries_);
    pmtiles::Header h;
    h.rootOffset = pmtiles::kHeaderSize;
    h.rootLength = dirs.root.size();
    h.metadataOffset = h.rootOffset + h.rootLength;
    h.metadataLength = metadata.size();
    h.leafOffset = h.metadataOffset + h.metadataLength;
    h.leafLength = dirs.leaves.size();
    h.dataOffset = h.leafOffset + h.leafLength;
    h.dataLength = spool_.size();
    // The three counts differ: tiles 5, 6 and 9 sharing one content are 3 addressed tiles, 2
    // entries and 1 content.
    h.addressedTiles = tiles_;
    h.tileEntries = entries_.size();
    h.tileContents = contents_;
    h.minZoom = static_cast<std::uint8_t>(view_.minZoom);
    h.maxZoom = static_cast<std::uint8_t>(view_.maxZoom);
    h.minLon = view_.minLon;
    h.minLat = view_.minLat;
    h.maxLon = view_.maxLon;
    h.maxLat = view_.maxLat;
    h.centerZoom = static_cast<std::uint8_t>(view_.centerZoom);
    h.centerLon = view_.centerLon;
    h.centerLat = view_.centerLat;
    const auto sink = openOutputFile(path_);
    // The writing order must match the offsets set above, with the header going out just before
    // the root directory.
    for (const std::string* part : {&dirs.root, &metadata, &dirs.leaves}) {
      if (part == &dirs.root) {
        const std::string header = pmtiles::encodeHeader(h);
        sink->write(reinterpret_cast<const unsigned char*>(header.data()), header.size());
      }
      sink->write(reinterpret_cast<const unsigned char*>(part->data()), part->size());
    }
    // Entries carry the spool's own offsets, so its bytes must be copied unchanged and in order.
    spool_.copyTo(*sink);
    sink->commit();
  }

 private:
  std::string path_;
  std::string metadata_;
  MapView view_;
  TileSpool spool_;
  std::vector<pmtiles::Entry> entries_;
};

// A file name beside the target that the signal handlers remove until it
// is renamed over the target.
class ListedTemporary {
 public:
  // The temporary is made in the target's own directory because rename works only within one file
  // system.
  explicit ListedTemporary(const std::string& target) : target_(target) {
    const std::string dir = directoryOf(target);
    // Kept open for the object's life: the listing and the final unlink name the file relative to
    // this descriptor.
    dirFd_ = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dirFd_ < 0) throw std::system_error(errno, std::generic_category(), target);
    // Listed before a handler could see it: a signal then finds either
    // nothing or the file.
    std::string path = dir + "/.tgXXXXXX";
    // Both are declared outside the block so that errno is saved before the signals are unblocked,
    // which might change it.
    int fd, error;
    {
      TerminationSignalsBlocked blocked;
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      error = errno;
      if (fd >= 0) {
        // mkostemp's 0600 would outlive the rename: a new file gets what
        // any other output gets, 0666 less the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        ::close(fd);
        name_ = path.substr(dir.size() + 1);
        path_ = path;
        listing_ = listTemporary(dirFd_, name_.c_str());
      }
    }
    // A constructor that throws gets no destructor call, so the directory is closed here by hand.
    if (fd < 0) {
      ::close(dirFd_);
      throw std::system_error(error, std::generic_category(), target);
    }
  }
  // The file is removed before it is unlisted, so a signal in between still finds it on the list.
  // After a rename the temporary name no longer exists and there is nothing to unlink.
  ~ListedTemporary() {
    if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
    unlistTemporary(listing_);
    ::close(dirFd_);
  }
  ListedTemporary(const ListedTemporary&) = delete;
  ListedTemporary& operator=(const ListedTemporary&) = delete;

  const std::string& path() const { return path_; }

  // The data is synced before the rename, so that a system crash can't leave the target's name on
  // a file whose contents never reached the disk. The database itself runs with synchronous=OFF
  // and doesn't do this. The database must be closed by now.
  void renameOverTarget() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      // Saved at once, as close may overwrite errno.
      const int error = errno;
      if (fd >= 0) ::close(fd);
      throw std::system_error(error, std::generic_category(), target_);
    }
    ::close(fd);
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), target_);
    }
    renamed_ = true;
  }

 private:
  std::string target_, name_, path_;
  int dirFd_ = -1;
  int listing_ = -1;
  bool renamed_ = false;
};

// MBTiles 1.3: tiles in TMS row order (row 0 at the bottom), stored once
// per content in `images` and listed in `map`, with the `tiles` view that
// readers query.
class MbtilesArchive final : public TileArchive {
 public:
  // path_ is the first member, so the comma expression runs ignoreFileSizeSignal before temporary_
  // and spool_ are constructed. Keep path_ declared first.
  MbtilesArchive(const std::string& path, const std::string& metadata, const TileSet& set)
      : path_((ignoreFileSizeSignal(), path)), temporary_(path), spool_(directoryOf(path), path),
        zoomOffset_(set.zoomOffset()) {
    // No create flag is needed: the temporary already exists, and SQLite takes an empty file as a
    // new database.
    if (sqlite3_open_v2(temporary_.path().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      fail(path);
    }
    // Rollback and syncing can be off because a failed build discards the whole temporary file.
    // The page size must be set before the first table is created. BEGIN opens one transaction
    // that lasts until commit(), which spares a transaction for each tile.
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
    const json::Value doc = json::parse(metadata);
    // The metadata must hold name, description and version, since their lookups are dereferenced
    // at once; only encoding is optional.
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
    // Prepared once and then reused for each tile.
    insertMap_ = prepare("INSERT INTO map VALUES (?, ?, ?, ?)");
    insertImage_ = prepare("INSERT INTO images VALUES (?, ?)");
  }

  // Closes the database before the members are destroyed, so temporary_ then removes a file no
  // longer in use. After commit() all three pointers are null, which these SQLite calls accept as
  // no-ops.
  ~MbtilesArchive() override {
    sqlite3_finalize(insertMap_);
    sqlite3_finalize(insertImage_);
    sqlite3_close(db_);
  }

  // The content's spool offset, written as text, is its tile_id: tiles with equal content get the
  // same id, and just the first adds a row to images.
  void add(const PyramidTile& tile, std::string_view png) override {
    const TileSpool::Place place = spool_.store(png);
    ++tiles_;
    const std::string id = std::to_string(place.offset);
    if (place.added) {
      ++contents_;
      // SQLITE_STATIC makes no copy, which is enough here because step() runs while png and id are
      // still alive.
      sqlite3_bind_blob(insertImage_, 1, png.data(), static_cast<int>(png.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertImage_, 2, id.c_str(), -1, SQLITE_STATIC);
      step(insertImage_);
    }
    const int Z = tile.z + zoomOffset_;
    const std::int64_t half = std::int64_t{1} << (Z - 1);
    sqlite3_bind_int(insertMap_, 1, Z);
    sqlite3_bind_int64(insertMap_, 2, tile.x + half);
    // Turns the row upside down for TMS. At Z = 1, half is 1: tile.y -1 is row 0 from the top and
    // is stored as 1, and tile.y 0 is stored as 0.
    sqlite3_bind_int64(insertMap_, 3, (std::int64_t{1} << Z) - 1 - (tile.y + half));
    sqlite3_bind_text(insertMap_, 4, id.c_str(), -1, SQLITE_STATIC);
    step(insertMap_);
  }

  void commit() override {
    // Indexing after the inserts is cheaper than updating the indexes for each tile. Being unique,
    // they also make a tile added twice fail here.
    exec("CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
         "CREATE UNIQUE INDEX images_id ON images (tile_id);"
         "CREATE UNIQUE INDEX name ON metadata (name);"
         "COMMIT;");
    // sqlite3_close refuses while statements are open, so they are finalized first; nulling them
    // keeps the destructor from finalizing them again.
    sqlite3_finalize(insertMap_);
    sqlite3_finalize(insertImage_);
    insertMap_ = insertImage_ = nullptr;
    if (sqlite3_close(db_) != SQLITE_OK) fail("closing the archive");
    db_ = nullptr;
    temporary_.renameOverTarget();
  }

 private:
  // A failed write is the file's, with the system's reason ("File too
  // large", "No space left on device"), as every other writer says it.
  [[noreturn]] void fail(const std::string& what) {
    // The mask reduces an extended result code to its primary one, so every kind of I/O error
    // compares equal to SQLITE_IOERR.
    if (db_ != nullptr) {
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
  // These inserts return no rows, so SQLITE_DONE is the one good result. The reset readies the
  // statement for the next binding.
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) fail("writing the archive");
    sqlite3_reset(s);
  }

  std::string path_;
  ListedTemporary temporary_;
  TileSpool spool_;
  int zoomOffset_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insertMap_ = nullptr;
  sqlite3_stmt* insertImage_ = nullptr;
};

}  // namespace

// The match is case-sensitive: a name ending in .PMTILES is refused.
ArchiveFormat archiveFormatFor(const std::string& path) {
  if (path.ends_with(".pmtiles")) return ArchiveFormat::PMTiles;
  if (path.ends_with(".mbtiles")) return ArchiveFormat::MBTiles;
  throw UsageError("cannot tell the archive's format from '" + path +
                   "': its name must end in .pmtiles or .mbtiles");
}

std::unique_ptr<TileArchive> createTileArchive(const std::string& path,
                                               const std::string& metadata, const TileSet& set) {
  if (archiveFormatFor(path) == ArchiveFormat::PMTiles) {
    return std::make_unique<PmtilesArchive>(path, metadata, set);
  }
  return std::make_unique<MbtilesArchive>(path, metadata, set);
}

}  // namespace terragram::exporter

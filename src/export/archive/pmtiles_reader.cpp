/*
 * Opens an archive, checks its header against the file's real size, and then walks its directory
 * tree to hand each tile to a callback. The constructor leaves the header and the uncompressed
 * metadata ready; forEachTile may follow, each call with a Walk of its own. Directories come
 * through readDirectory, and walk calls itself for a leaf with the same Walk, so that its budgets
 * cover the whole tree. The constructor's section checks must come first, because later sums of
 * section and entry offsets rely on them.
 */
#include "export/archive/pmtiles_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace terragram::exporter {
namespace {

std::string bytesText(std::uint64_t offset, std::uint64_t length) {
  return "offset " + std::to_string(offset) + ", length " + std::to_string(length);
}

}  // namespace

// What one forEachTile may still spend.
struct PmtilesReader::Walk {
  std::uint64_t leafBytesLeft;  // leaf directory bytes not read yet
  std::uint64_t heldLeft;       // entries the directories on the path may add
  std::uint64_t entriesLeft;    // tile entries the header counts
  std::uint64_t tilesLeft;      // tiles the header counts
  std::uint64_t nextId = 0;     // the lowest tile number the next entry may have
};

PmtilesReader::PmtilesReader(const std::string& path) : path_(path) {
  // Looked at before it is opened: opening a named pipe waits for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (!S_ISREG(st.st_mode)) throw MalformedArchive(path + ": not a regular file");
  // Without blocking, should it have been replaced by a pipe meanwhile.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    // close() may change errno, so the cause is saved first.
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(error, std::generic_category(), path);
  }
  // The path may name another file than the one stat saw, so the type is checked again on the open
  // descriptor.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw MalformedArchive(path + ": not a regular file");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  // A destructor does not run for an object whose constructor throws, so the handler at the end of
  // this block has to close fd_ itself.
  try {
    const std::string head = readAt(0, std::min<std::uint64_t>(size_, pmtiles::kHeaderSize));
    if (head.substr(0, 8) != std::string_view("PMTiles\3", 8)) {
      throw MalformedArchive(path + ": not a PMTiles version 3 archive");
    }
    if (size_ < pmtiles::kHeaderSize) {
      malformed("header", "the file is " + std::to_string(size_) +
                              " bytes, shorter than a PMTiles header (127 bytes)");
    }
    header_ = pmtiles::decodeHeader(head);
    const pmtiles::Header& h = header_;
    if (h.internalCompression != 2) {
      malformed("header", "internal compression " + std::to_string(h.internalCompression) +
                              ", not gzip (2)");
    }
    checkSection("the root directory", h.rootOffset, h.rootLength);
    checkSection("the metadata", h.metadataOffset, h.metadataLength);
    checkSection("the leaf directories", h.leafOffset, h.leafLength);
    checkSection("the tile data", h.dataOffset, h.dataLength);
    if (h.rootOffset + h.rootLength > pmtiles::kRootLimit) {
      malformed("header", "the root directory (" + bytesText(h.rootOffset, h.rootLength) +
                              ") is not within the first " + std::to_string(pmtiles::kRootLimit) +
                              " bytes");
    }
    if (h.metadataLength > pmtiles::kMetadataLimit) {
      malformed("header", "the metadata's length " + std::to_string(h.metadataLength) +
                              " is over the limit of " + std::to_string(pmtiles::kMetadataLimit) +
                              " bytes");
    }
    // Every entry addresses a tile, and every distinct content is one entry's.
    if (h.tileEntries > h.addressedTiles || h.tileContents > h.tileEntries ||
        h.tileContents > h.dataLength) {
      // Three equal tiles in a row can be one entry with a run of 3: 3 addressed tiles, 1 entry, 1
      // content. Counts of 3, 1 and 2 are refused here.
      malformed("header", "counts " + std::to_string(h.addressedTiles) + " addressed tiles, " +
                              std::to_string(h.tileEntries) + " tile entries and " +
                              std::to_string(h.tileContents) + " tile contents in " +
                              std::to_string(h.dataLength) + " bytes of tile data");
    }
    // std::system_error and MalformedArchive both derive from std::runtime_error, so they are
    // caught ahead of it and pass unchanged: a read failure stays a read failure, and a message
    // that already names the file is not wrapped again.
    try {
      metadata_ = pmtiles::gunzip(readAt(h.metadataOffset, h.metadataLength), pmtiles::kMetadataLimit);
    } catch (const std::system_error&) {
      throw;
    } catch (const MalformedArchive&) {
      throw;
    } catch (const std::runtime_error& e) {
      malformed("metadata", e.what());
    }
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

PmtilesReader::~PmtilesReader() {
  if (fd_ >= 0) ::close(fd_);
}

void PmtilesReader::malformed(const std::string& where, const std::string& what) const {
  throw MalformedArchive(path_ + ": " + where + ": " + what);
}

// Subtracting from size_ keeps the test free of overflow. With a size of 4096, offset 200 and
// length 2^64 - 100, the sum would wrap to 100 and pass, whereas here the length is compared with
// 3896 and refused.
void PmtilesReader::checkSection(const char* name, std::uint64_t offset,
                                 std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    malformed("header", std::string(name) + " (" + bytesText(offset, length) +
                            ") reaches past the end of the file (" + std::to_string(size_) +
                            " bytes)");
  }
}

std::string PmtilesReader::readAt(std::uint64_t offset, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) {
    malformed("bytes " + std::to_string(offset) + " to " + std::to_string(offset + length),
              "past the end of the file (" + std::to_string(size_) + " bytes)");
  }
  // Allocated only after the check above, so a claimed length larger than the file never reaches
  // the allocator.
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // The file shrank since it was opened: as good as truncated.
    if (n == 0) malformed("bytes " + std::to_string(offset + done), "the file ends early");
    if (n < 0) throw std::system_error(errno, std::generic_category(), path_);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// `maxEntries` is the caller's remaining heldLeft. The callers subtract the returned size from it,
// so a directory with more entries would wrap the unsigned budget.
std::vector<pmtiles::Entry> PmtilesReader::readDirectory(const std::string& where,
                                                         std::uint64_t offset,
                                                         std::uint64_t length,
                                                         std::uint64_t maxEntries) {
  if (length > pmtiles::kDirectoryLimit) {
    malformed(where, "its length " + std::to_string(length) + " is over the limit of " +
                         std::to_string(pmtiles::kDirectoryLimit) + " bytes");
  }
  // Read outside the try block, so that an I/O error is not turned into a malformed directory.
  const std::string compressed = readAt(offset, length);
  try {
    return pmtiles::decodeDirectory(pmtiles::gunzip(compressed, pmtiles::kDirectoryLimit),
                                    maxEntries);
  } catch (const std::runtime_error& e) {
    malformed(where, e.what());
  }
}

void PmtilesReader::walk(const std::vector<pmtiles::Entry>& entries, int depth, Walk& state,
                         const std::function<void(std::uint64_t, std::string_view)>& visit) {
  const pmtiles::Header& h = header_;
  for (const pmtiles::Entry& e : entries) {
    if (e.tileId < state.nextId) {
      malformed("tile " + std::to_string(e.tileId),
                "out of order (the tiles before reach " + std::to_string(state.nextId) + ")");
    }
    if (e.runLength == 0) {
      const std::string where = "leaf directory at " + bytesText(h.leafOffset + e.offset, e.length);
      // The root is walked at depth 0 and its leaves at 1, so a directory at depth 3 may hold
      // tiles but no further leaves.
      if (depth == 3) malformed(where, "directories nest more than 3 deep");
      if (e.offset > h.leafLength || e.length > h.leafLength - e.offset) {
        malformed(where, "outside the leaf directories (" + bytesText(h.leafOffset, h.leafLength) + ")");
      }
      // Leaves that overlap or are read twice exhaust this long before
      // any real work is done.
      if (e.length > state.leafBytesLeft) {
        malformed(where, "the directories point at more leaf directory bytes than the " +
                             std::to_string(h.leafLength) + " there are");
      }
      // With a leaf section of 1000 bytes, one 600-byte leaf leaves 400, so a second pointer to it
      // is refused.
      state.leafBytesLeft -= e.length;
      const std::vector<pmtiles::Entry> leaf =
          readDirectory(where, h.leafOffset + e.offset, e.length, state.heldLeft);
      state.heldLeft -= leaf.size();
      walk(leaf, depth + 1, state, visit);
      // The leaf is freed at the end of this pass, so its entries go back to the budget: siblings
      // do not add up, only directories held at the same time do.
      state.heldLeft += leaf.size();
      continue;
    }
    const std::string where = "tile " + std::to_string(e.tileId);
    // Tested before the subtractions below, which would otherwise wrap. With 2 tiles left, a run
    // of 3 stops here.
    if (state.entriesLeft == 0 || e.runLength > state.tilesLeft) {
      malformed(where, "more tile entries or tiles than the header counts (" +
                           std::to_string(h.tileEntries) + " entries, " +
                           std::to_string(h.addressedTiles) + " tiles)");
    }
    if (e.tileId > UINT64_MAX - e.runLength) malformed(where, "its run passes the last tile number");
    if (e.length > pmtiles::kTileLimit) {
      malformed(where, "its length " + std::to_string(e.length) + " is over the limit of " +
                           std::to_string(pmtiles::kTileLimit) + " bytes");
    }
    if (e.offset > h.dataLength || e.length > h.dataLength - e.offset) {
      malformed(where, "its bytes (" + bytesText(e.offset, e.length) +
                           ") reach past the tile data (" + std::to_string(h.dataLength) +
                           " bytes)");
    }
    --state.entriesLeft;
    state.tilesLeft -= e.runLength;
    // A run of 3 at tile 5 covers 5, 6 and 7 and sets nextId to 8, so a following entry for tile 7
    // is refused.
    state.nextId = e.tileId + e.runLength;
    // Read once for the whole run. The view passed to `visit` ends with this entry, so a visitor
    // that keeps the bytes has to copy them.
    const std::string tile = readAt(h.dataOffset + e.offset, e.length);
    for (std::uint32_t i = 0; i < e.runLength; ++i) visit(e.tileId + i, tile);
  }
}

void PmtilesReader::forEachTile(const std::function<void(std::uint64_t, std::string_view)>& visit) {
  const pmtiles::Header& h = header_;
  Walk state{h.leafLength, pmtiles::kDirectoryLimit / 4, h.tileEntries, h.addressedTiles};
  std::vector<pmtiles::Entry> root =
      readDirectory("root directory", h.rootOffset, h.rootLength, state.heldLeft);
  state.heldLeft -= root.size();
  walk(root, 0, state, visit);
  // walk has already refused any excess, so only a shortfall is left to find. By now `visit` has
  // seen the tiles that were there, so a caller must not take its results as complete until this
  // returns.
  if (state.entriesLeft != 0 || state.tilesLeft != 0) {
    malformed("directories", "hold " + std::to_string(h.tileEntries - state.entriesLeft) +
                                 " tile entries and " +
                                 std::to_string(h.addressedTiles - state.tilesLeft) +
                                 " tiles; the header counts " + std::to_string(h.tileEntries) +
                                 " and " + std::to_string(h.addressedTiles));
  }
}

}  // namespace terragram::exporter

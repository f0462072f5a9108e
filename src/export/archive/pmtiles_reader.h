// Reads a PMTiles archive back tile by tile, in tile number order: what
// merge does with the parts of a sharded build, and what site and pyramid
// do to read an archive's metadata.
//
// Any file may be handed to it, so the work and memory it spends are
// bounded by the file, not by what the file claims: a named pipe or a
// device is refused before anything waits on it; metadata and directories
// inflate to at most pmtiles::kMetadataLimit and kDirectoryLimit bytes;
// directories nest at most three deep, hold at most kDirectoryLimit / 4
// entries along one path, and the walk reads no more leaf directory bytes
// than the leaf section holds (leaves that all point at one leaf are
// refused, not walked again and again); the tile entries and tiles it
// visits may not outnumber the header's counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "export/commands/command_line.h"
#include "export/archive/pmtiles.h"

namespace terragram::exporter {

// A file that is not a well-formed archive: bad input, like a malformed
// argument (exit status 2). The message names the file and the part of it
// at fault: "parts/3.pmtiles: header: the metadata (bytes 200 to 9000)
// reaches past the end of the file (4096 bytes)".
class MalformedArchive : public UsageError {
 public:
  using UsageError::UsageError;
};

class PmtilesReader {
 public:
  // Throws MalformedArchive when `path` is not a regular file or not a
  // PMTiles version 3 archive with gzip-compressed metadata within the
  // limits, and std::system_error naming `path` when it cannot be read.
  explicit PmtilesReader(const std::string& path);
  ~PmtilesReader();
  PmtilesReader(const PmtilesReader&) = delete;
  PmtilesReader& operator=(const PmtilesReader&) = delete;

  const pmtiles::Header& header() const { return header_; }
  // The JSON metadata, uncompressed.
  const std::string& metadata() const { return metadata_; }
  std::uint64_t fileSize() const { return size_; }

  // Calls `visit(tileId, bytes)` for every tile, runs expanded, in order.
  // Throws MalformedArchive on a malformed directory, a tile out of order
  // or out of its section, or counts other than the header's.
  void forEachTile(const std::function<void(std::uint64_t, std::string_view)>& visit);

 private:
  struct Walk;
  [[noreturn]] void malformed(const std::string& where, const std::string& what) const;
  std::string readAt(std::uint64_t offset, std::uint64_t length);
  void checkSection(const char* name, std::uint64_t offset, std::uint64_t length) const;
  std::vector<pmtiles::Entry> readDirectory(const std::string& where, std::uint64_t offset,
                                            std::uint64_t length, std::uint64_t maxEntries);
  void walk(const std::vector<pmtiles::Entry>& entries, int depth, Walk& state,
            const std::function<void(std::uint64_t, std::string_view)>& visit);

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  pmtiles::Header header_;
  std::string metadata_;
};

}  // namespace terragram::exporter

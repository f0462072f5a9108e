// Reads a PMTiles archive back tile by tile, in tile number order: what
// merge does with the parts of a sharded build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "export/pmtiles.h"

namespace terragram::exporter {

class PmtilesReader {
 public:
  // Throws std::runtime_error naming `path` when it cannot be read or is
  // not a PMTiles version 3 archive.
  explicit PmtilesReader(const std::string& path);
  ~PmtilesReader();
  PmtilesReader(const PmtilesReader&) = delete;
  PmtilesReader& operator=(const PmtilesReader&) = delete;

  const pmtiles::Header& header() const { return header_; }
  // The JSON metadata, uncompressed.
  const std::string& metadata() const { return metadata_; }

  // Calls `visit(tileId, bytes)` for every tile, runs expanded, in order.
  void forEachTile(const std::function<void(std::uint64_t, std::string_view)>& visit);

 private:
  std::string readAt(std::uint64_t offset, std::uint64_t length);
  void walk(const std::vector<pmtiles::Entry>& entries, int depth,
            const std::function<void(std::uint64_t, std::string_view)>& visit);

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  pmtiles::Header header_;
  std::string metadata_;
};

}  // namespace terragram::exporter

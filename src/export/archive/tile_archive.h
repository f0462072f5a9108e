// Where a pyramid's tiles go: a PMTiles or an MBTiles archive, chosen by
// the file name's extension. Tiles arrive in the archive's order (tile
// numbers rising); a tile equal to one already stored is stored once.
// Nothing appears under the file's name until commit(): a writer dropped
// before, or a signal that ends the process, leaves nothing behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "export/pyramid/tile_set.h"

namespace terragram::exporter {

enum class ArchiveFormat { PMTiles, MBTiles };

// From the extension (.pmtiles, .mbtiles); UsageError for anything else.
ArchiveFormat archiveFormatFor(const std::string& path);

class TileArchive {
 public:
  virtual ~TileArchive() = default;
  // The next tile, its number above the previous one's.
  virtual void add(const PyramidTile& tile, std::string_view png) = 0;
  // Writes the directories and metadata and puts the file in place.
  virtual void commit() = 0;

  // How many tiles were added and how many distinct ones were stored.
  std::uint64_t tiles() const { return tiles_; }
  std::uint64_t contents() const { return contents_; }

 protected:
  std::uint64_t tiles_ = 0, contents_ = 0;
};

// `metadata` is the JSON document (metadataJson); `set` gives the bounds.
std::unique_ptr<TileArchive> createTileArchive(const std::string& path,
                                               const std::string& metadata, const TileSet& set);

}  // namespace terragram::exporter

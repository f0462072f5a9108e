/*
 * Chooses between the PMTiles and MBTiles writers by the ending of the archive's name and creates
 * the matching one.
 */
#include "export/archive/tile_archive.h"

#include "export/archive/archive_writers.h"
#include "export/commands/command_line.h"

namespace terragram::exporter {

// The ending is compared case-sensitively, so `map.PMTILES` is refused.
ArchiveFormat archiveFormatFor(const std::string& path) {
  if (path.ends_with(".pmtiles")) return ArchiveFormat::PMTiles;
  if (path.ends_with(".mbtiles")) return ArchiveFormat::MBTiles;
  throw UsageError("cannot tell the archive's format from '" + path +
                   "': its name must end in .pmtiles or .mbtiles");
}

std::unique_ptr<TileArchive> createTileArchive(const std::string& path,
                                               const std::string& metadata, const TileSet& set) {
  if (archiveFormatFor(path) == ArchiveFormat::PMTiles) {
    return createPmtilesArchive(path, metadata, set);
  }
  // An unknown ending has thrown by now, so what remains is MBTiles.
  return createMbtilesArchive(path, metadata, set);
}

}  // namespace terragram::exporter

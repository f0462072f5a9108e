// The two archive writers behind createTileArchive (tile_archive.h).
#pragma once

#include <memory>
#include <string>

#include "export/archive/tile_archive.h"

namespace terragram::exporter {

// PMTiles 3: tiles spooled to an unnamed scratch file beside the archive,
// then header, directories, metadata and tiles written in one pass.
std::unique_ptr<TileArchive> createPmtilesArchive(const std::string& path,
                                                  const std::string& metadata,
                                                  const TileSet& set);

// MBTiles 1.3, an SQLite database written under a temporary name.
std::unique_ptr<TileArchive> createMbtilesArchive(const std::string& path,
                                                  const std::string& metadata,
                                                  const TileSet& set);

}  // namespace terragram::exporter

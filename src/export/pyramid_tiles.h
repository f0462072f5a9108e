// The explorer's tile for a pyramid tile, encoded for an archive.
#pragma once

#include <string>

#include "export/tile_set.h"
#include "map/terrain.h"

namespace terragram::exporter {

// libdeflate's level for archive tiles (see pyramid_tiles.cpp).
extern const int kArchiveDeflateLevel;

std::string pyramidTilePng(const PyramidTile& tile, int palette, SpiralKind spiral,
                           int level = kArchiveDeflateLevel);

}  // namespace terragram::exporter

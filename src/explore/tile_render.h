// A tile of the server's grid as its PNG: the one tile renderer
// (formats/tile_images.h) that the exporter's archives use too, so a
// served tile and an archived one are the same bytes.
#pragma once

#include <string>

#include "explore/routes.h"
#include "formats/tile_images.h"

namespace terragram::explore {

// The tile at libdeflate's `level` (-1: the kind's own, kTileDeflateLevel
// or kDemDeflateLevel).
std::string renderTilePng(const TileKey& key, int level = -1);

}  // namespace terragram::explore

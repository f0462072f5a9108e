// The explorer's tile for a pyramid tile, encoded for an archive.
#pragma once

#include <string>

#include "export/pyramid_layer.h"
#include "export/tile_set.h"
#include "map/tile_images.h"

namespace terragram::exporter {

// The tile's PNG: palette indices deflated at libdeflate's `level`, or for
// an elevation layer Terrarium RGB as the explorer serves it under /dem
// (`level` is then not used). Archive tiles are the explorer's bytes at
// its level (map/tile_images.h).
std::string pyramidTilePng(const PyramidTile& tile, const PyramidLayer& layer,
                           int level = kTileDeflateLevel);

}  // namespace terragram::exporter

// A pyramid tile, encoded for an archive by the explorer's own tile
// renderer (formats/tile_images.h): archive tiles are the explorer's bytes.
#pragma once

#include <string>

#include "export/pyramid/pyramid_layer.h"
#include "export/pyramid/tile_set.h"
#include "formats/tile_images.h"

namespace terragram::exporter {

// The tile's PNG: palette indices deflated at libdeflate's `level` (-1:
// kTileDeflateLevel), or for an elevation layer Terrarium RGB as the
// explorer serves it under /dem (`level` is then not used).
std::string pyramidTilePng(const PyramidTile& tile, const PyramidLayer& layer, int level = -1);

}  // namespace terragram::exporter

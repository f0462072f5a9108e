#include "export/pyramid_tiles.h"

#include "explore/tile_render.h"

namespace terragram::exporter {

// The explorer's own level: archive tiles are the explorer's bytes.
const int kArchiveDeflateLevel = 4;

std::string pyramidTilePng(const PyramidTile& tile, int palette, SpiralKind spiral, int level) {
  explore::TileKey key;
  key.palette = palette;
  key.spiral = spiral;
  key.z = tile.z;
  key.x = tile.x;
  key.y = tile.y;
  return explore::renderTilePng(key, level);
}

}  // namespace terragram::exporter

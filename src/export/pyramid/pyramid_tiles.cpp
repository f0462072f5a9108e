/*
 * Finds the plane window of a tile number and renders that square at the layer's tile size;
 * elevation layers pass level -1 whatever the caller asked for.
 */
#include "export/pyramid/pyramid_tiles.h"

#include "platform/runtime_config.h"

namespace terragram::exporter {

std::string pyramidTilePng(const PyramidTile& tile, const PyramidLayer& layer, int level) {
  const TileWindow w = tileWindow(tile.z, tile.x, tile.y);
  return renderTilePng(Window{w.xmin, w.ymin, w.width, layer.tileSize},
                       TileStyle{layer.palette, layer.spiral, layer.dem},
                       TileEncoding{layer.dem ? -1 : level, runtimeConfig().scalar});
}

}  // namespace terragram::exporter

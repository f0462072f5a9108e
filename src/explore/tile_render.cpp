/*
 * Draws a tile by turning its key into a window and passing that, the key's style and the deflate
 * level to the shared renderer.
 */
#include "explore/tile_render.h"

#include "platform/runtime_config.h"

namespace terragram::explore {

std::string renderTilePng(const TileKey& key, int level) {
  const Window w = tileWindow(key);
  return terragram::renderTilePng(terragram::Window{w.xmin, w.ymin, w.width, w.samples},
                                  TileStyle{key.palette, key.spiral, key.dem},
                                  TileEncoding{level, runtimeConfig().scalar});
}

}  // namespace terragram::explore

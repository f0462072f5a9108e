// Renders one tile, or any small window, to an encoded PNG on the calling
// thread, with the map command's engine: the same samples, stages and
// palette, so the pixels are exactly the map command's.
#pragma once

#include <string>

#include "explore/routes.h"
#include "map/tile_images.h"

namespace terragram::explore {

std::string renderWindowPng(const Window& window, int palette, SpiralKind spiral,
                            int level = kTileDeflateLevel);

// The window's shaped heights as a Terrarium RGB PNG (map/tile_images.h).
std::string renderWindowDemPng(const Window& window, SpiralKind spiral,
                               int level = kDemDeflateLevel);

// A palette tile at `level`, or an elevation tile at kDemDeflateLevel.
inline std::string renderTilePng(const TileKey& key, int level = kTileDeflateLevel) {
  return key.dem ? renderWindowDemPng(tileWindow(key), key.spiral)
                 : renderWindowPng(tileWindow(key), key.palette, key.spiral, level);
}

}  // namespace terragram::explore

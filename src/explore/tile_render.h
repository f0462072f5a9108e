// Renders one tile, or any small window, to an encoded PNG on the calling
// thread, with the map command's engine: the same samples, stages and
// palette, so the pixels are exactly the map command's.
#pragma once

#include <string>

#include "explore/routes.h"

namespace terragram::explore {

// libdeflate level for tiles: within 15% of libpng's size at a quarter of its time.
inline constexpr int kTileDeflateLevel = 4;

std::string renderWindowPng(const Window& window, int palette, SpiralKind spiral,
                            int level = kTileDeflateLevel);

inline std::string renderTilePng(const TileKey& key, int level = kTileDeflateLevel) {
  return renderWindowPng(tileWindow(key), key.palette, key.spiral, level);
}

}  // namespace terragram::explore

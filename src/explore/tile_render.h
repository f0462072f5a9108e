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

// Elevation tiles are stored, not deflated: Terrarium's third byte holds
// the height's 1/256 steps, which look like noise, so deflate (level 1)
// saves only a third of the bytes, at a third of the render's time on top
// (bench/explore_bench.cpp, ExploreTileEncodeElevation).
inline constexpr int kDemDeflateLevel = 0;

// The window's shaped heights as a Terrarium RGB PNG (map/height_codes.h).
std::string renderWindowDemPng(const Window& window, SpiralKind spiral,
                               int level = kDemDeflateLevel);

// A palette tile at `level`, or an elevation tile at kDemDeflateLevel.
inline std::string renderTilePng(const TileKey& key, int level = kTileDeflateLevel) {
  return key.dem ? renderWindowDemPng(tileWindow(key), key.spiral)
                 : renderWindowPng(tileWindow(key), key.palette, key.spiral, level);
}

}  // namespace terragram::explore

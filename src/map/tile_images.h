// The images of web-map tiles, as the tile server serves them and tile
// archives store them: the same bytes wherever a tile is made.
#pragma once

#include <string>

#include "map/render.h"

namespace terragram {

// libdeflate level for palette tiles: within 15% of libpng's size at a
// quarter of its time.
inline constexpr int kTileDeflateLevel = 4;

// Elevation tiles are stored, not deflated: Terrarium's third byte holds
// the height's 1/256 steps, which look like noise, so deflate (level 1)
// saves only a third of the bytes, at a third of the render's time on top
// (bench/explore_bench.cpp, ExploreColdElevationTile).
inline constexpr int kDemDeflateLevel = 0;

// The window's shaped heights as a Terrarium RGB PNG (map/height_codes.h),
// deflated at libdeflate's `level` (0: stored).
std::string renderTerrariumPng(const Window& window, SpiralKind spiral,
                               const RenderContext& context, int level = kDemDeflateLevel);

}  // namespace terragram

// The images of web-map tiles, as the tile server serves them and tile
// archives store them: one renderer, so a tile has the same bytes wherever
// it is made.
#pragma once

#include <cstdint>
#include <string>

#include "map/render.h"

namespace terragram {

// libdeflate level for palette tiles: within 15% of libpng's size at a
// quarter of its time.
inline constexpr int kTileDeflateLevel = 4;

// libdeflate level for elevation tiles, rows filtered with Paeth: with the
// heights in steps of 1/16 (formats/height_codes.h), level 2 is within
// 0.5% of levels 3 to 9 at less time, and 3% smaller than level 1
// (docs/performance.md, "Elevation tiles").
inline constexpr int kDemDeflateLevel = 2;

// What a tile shows.
struct TileStyle {
  int palette = 1;  // 0..15; not used by elevation tiles
  SpiralKind spiral = SpiralKind::Logarithmic;
  bool dem = false;  // the shaped heights as Terrarium RGB instead of palette indices
};

struct TileEncoding {
  // libdeflate's level, 0 (stored) to 12; -1 takes the kind's own:
  // kTileDeflateLevel for palette tiles, kDemDeflateLevel for elevation.
  int level = -1;
  bool scalar = false;  // the plain reference kernels (same bits, slower)
};

// A tile, or any small window, as a PNG rendered on the calling thread (the
// server and the exporter render many tiles at once, one on each thread).
// Palette tiles hold the map command's pixels and colour table; elevation
// tiles the window's shaped heights as Terrarium RGB (formats/height_codes.h).
std::string renderTilePng(const Window& window, const TileStyle& style,
                          const TileEncoding& encoding = {});

}  // namespace terragram

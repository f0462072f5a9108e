// The web-map tile grid over the plane, shared by the tile server and the
// exporter: tile (z, x, y) covers rows y * w .. (y + 1) * w and columns
// x * w .. (x + 1) * w of the plane with w = 2^(16 - z), so screen right
// follows the map's columns and screen down its rows. A power of two
// times an integer below 2^24 is exact in single precision.
#pragma once

#include <cmath>
#include <cstdint>

namespace terragram {

inline constexpr int kMaxTileZoom = 24;
inline constexpr std::int64_t kTileIndexLimit = std::int64_t{1} << 24;  // |x|, |y| below this
inline constexpr std::uint32_t kTileSamples = 256;

// The side w of a tile at zoom z, in plane units.
inline double tileSpan(int z) { return std::ldexp(1.0, 16 - z); }

// The window of tile (z, x, y): xmin = y * w, ymin = x * w, width w.
struct TileWindow {
  float xmin, ymin, width;
};
TileWindow tileWindow(int z, std::int32_t x, std::int32_t y);

}  // namespace terragram

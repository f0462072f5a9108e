/*
 * Gives a tile's window in single precision; at zoom 17 it is half a unit wide.
 */
#include "formats/tile_grid.h"

#include <cmath>

namespace terragram {

TileWindow tileWindow(int z, std::int32_t x, std::int32_t y) {
  const float w = std::ldexp(1.0f, 16 - z);
  return TileWindow{static_cast<float>(y) * w, static_cast<float>(x) * w, w};
}

}  // namespace terragram

// Web-map tile numbers along Hilbert curves, the order of a PMTiles archive:
// zoom 0's one tile is 0, zoom 1's four tiles follow, and so on, each zoom
// along the Hilbert curve over its 2^z x 2^z tiles. Neighbouring numbers are
// neighbouring tiles, so a run of numbers is a compact patch of the map.
#pragma once

#include <cstdint>

namespace terragram::exporter {

// The deepest zoom whose numbers fit 64 bits.
inline constexpr int kMaxHilbertZoom = 31;

struct ZoomTile {
  int z = 0;
  std::uint32_t x = 0, y = 0;  // column and row, 0 .. 2^z - 1, row 0 at the top
  bool operator==(const ZoomTile&) const = default;
};

// The number of the first tile of zoom z: (4^z - 1) / 3.
std::uint64_t firstTileId(int z);

// The position of (x, y) on zoom z's curve, 0 .. 4^z - 1.
std::uint64_t hilbertIndex(int z, std::uint32_t x, std::uint32_t y);

// The tile at position d of zoom z's curve.
ZoomTile hilbertTile(int z, std::uint64_t d);

inline std::uint64_t tileId(const ZoomTile& t) { return firstTileId(t.z) + hilbertIndex(t.z, t.x, t.y); }

}  // namespace terragram::exporter

#include "export/archive/hilbert.h"

#include <utility>

namespace terragram::exporter {
namespace {

// Turns the quadrant just left so that the curve inside it starts where
// the next finer level expects: the two lower quadrants are transposed,
// the lower right one also mirrored.
void rotate(std::uint32_t side, std::uint32_t& x, std::uint32_t& y, bool right, bool lower) {
  if (lower) return;
  if (right) {
    x = side - 1 - x;
    y = side - 1 - y;
  }
  std::swap(x, y);
}

}  // namespace

std::uint64_t firstTileId(int z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

std::uint64_t hilbertIndex(int z, std::uint32_t x, std::uint32_t y) {
  std::uint64_t d = 0;
  for (std::uint32_t s = z == 0 ? 0 : std::uint32_t{1} << (z - 1); s > 0; s >>= 1) {
    const bool right = (x & s) != 0;
    const bool lower = (y & s) != 0;
    d += std::uint64_t{s} * s * ((3u * right) ^ static_cast<unsigned>(lower));
    rotate(s, x, y, right, lower);
  }
  return d;
}

ZoomTile hilbertTile(int z, std::uint64_t d) {
  std::uint32_t x = 0, y = 0;
  for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s <<= 1) {
    const bool right = ((d / 2) & 1) != 0;
    const bool lower = ((d ^ static_cast<std::uint64_t>(right)) & 1) != 0;
    rotate(static_cast<std::uint32_t>(s), x, y, right, lower);
    x += right ? static_cast<std::uint32_t>(s) : 0;
    y += lower ? static_cast<std::uint32_t>(s) : 0;
    d /= 4;
  }
  return {z, x, y};
}

}  // namespace terragram::exporter

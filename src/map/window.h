// The window of the plane a map covers, the grid of samples laid over it,
// and the rectangles (regions) of that grid a render may ask for.
//
// Sample i of an axis is i * step + min in single precision, with step =
// ((min + width) - min) / size: the first sample lies on min and the far edge
// is never sampled. A region of a window holds exactly the samples the whole
// window has there, so a map can be rendered in pieces (chunks, tiles,
// shards) that join bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace terragram {

struct Window {
  float xmin = 0, ymin = 0;  // rows follow x, columns follow y
  float width = 0;
  std::uint64_t size = 0;    // samples per axis
};

// Rows row .. row + rows - 1 and columns col .. col + cols - 1 of a window.
struct Region {
  std::uint64_t row = 0, col = 0;
  std::uint64_t rows = 0, cols = 0;
};

inline Region wholeWindow(const Window& window) {
  return Region{0, 0, window.size, window.size};
}

// The largest window a PNG holds (and the map command renders).
inline constexpr std::uint64_t kMaxPngSamples = 65535;

// Samples first .. first + count - 1 of an axis of `size` samples.
std::vector<float> sampleCoordinates(float min, float width, std::uint64_t size,
                                     std::uint64_t first, std::uint64_t count);

// All `size` samples of an axis.
inline std::vector<float> sampleCoordinates(float min, float width, std::uint64_t size) {
  return sampleCoordinates(min, width, size, 0, size);
}

// Throw std::invalid_argument naming the argument at fault: a window whose
// xmin, ymin or width is not finite or whose size is 0; a region that is
// empty or reaches outside the window, or whose cell count does not fit in
// memory sizes.
void checkWindow(const Window& window);
void checkRegion(const Window& window, const Region& region);

}  // namespace terragram

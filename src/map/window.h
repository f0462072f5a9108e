// The window of the plane a map covers, the grid of samples laid over it,
// and the rectangles (regions) of that grid a render may ask for.
//
// Sample i of an axis is i * step + min in single precision, with step =
// ((min + width) - min) / size: the first sample lies on min and the far edge
// is never sampled. A region of a window holds exactly the samples the whole
// window has there, so a map can be rendered in pieces (chunks, tiles,
// shards) that join bit for bit.
#pragma once

#include <terragram/terragram.hpp>

#include <cstdint>
#include <vector>

namespace terragram {

// Window, Region, wholeWindow, kMaxPngSamples and sampleCoordinates of a
// part of an axis: terragram/terragram.hpp.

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

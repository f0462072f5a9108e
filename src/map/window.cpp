/*
 * Computes sample positions along one axis and rejects windows and regions that break the grid's
 * rules. The checks throw on the first violation, and the region check runs the window check
 * first. The sampler does no checking itself, so its size must already be nonzero.
 */
#include "map/window.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace terragram {

std::vector<float> sampleCoordinates(float min, float width, std::uint64_t size,
                                     std::uint64_t first, std::uint64_t count) {
  std::vector<float> samples(count);
  if (count == 0) return samples;
  const float max = min + width;
  // The spacing comes from the stored sum, so its rounding carries over.
  const float step = (max - min) / static_cast<float>(size);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Multiplies the absolute index instead of adding up steps, so a part matches the whole axis:
    // min 0, width 1, size 4, first 2 gives 0.5, then 0.75.
    samples[i] = static_cast<float>(first + i) * step + min;
  }
  return samples;
}

void checkWindow(const Window& window) {
  if (!std::isfinite(window.xmin)) throw std::invalid_argument("window.xmin: not a finite number");
  if (!std::isfinite(window.ymin)) throw std::invalid_argument("window.ymin: not a finite number");
  if (!std::isfinite(window.width)) {
    throw std::invalid_argument("window.width: not a finite number");
  }
  if (window.size == 0) throw std::invalid_argument("window.size: must be at least 1");
}

void checkRegion(const Window& window, const Region& region) {
  checkWindow(window);
  if (region.rows == 0) throw std::invalid_argument("region.rows: must be at least 1");
  // Also keeps the cell-count test at the end from dividing by zero.
  if (region.cols == 0) throw std::invalid_argument("region.cols: must be at least 1");
  const std::string size = std::to_string(window.size);
  // Subtracting avoids the wrap that row + rows could suffer, and the first test keeps the
  // difference positive: with size 256 and row 200, at most 56 rows fit.
  if (region.row >= window.size || region.rows > window.size - region.row) {
    throw std::invalid_argument("region.row, region.rows: outside the window's " + size + " rows");
  }
  if (region.col >= window.size || region.cols > window.size - region.col) {
    throw std::invalid_argument("region.col, region.cols: outside the window's " + size +
                                " columns");
  }
  // Heights take four bytes a cell: the caller's buffer size must be sayable.
  if (region.rows > std::numeric_limits<std::size_t>::max() / 4 / region.cols) {
    throw std::invalid_argument("region.rows, region.cols: too many cells");
  }
}

}  // namespace terragram

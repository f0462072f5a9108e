// Array_2D: a small width x height grid in one contiguous block, stored row
// after row (element (x, y) at y * width + x, x varying fastest).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace terragram {

template <typename T>
class Array_2D {
 public:
  Array_2D(std::uint32_t width, std::uint32_t height, const T& value = T{})
      : width_(width),
        height_(height),
        // Never empty: an out-of-range access falls back to the first
        // element, which must exist even for a 0 x n array.
        storage_(std::max<std::size_t>(1, std::size_t{width} * height), value) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Element (x, y); any position outside the grid yields element (0, 0)
  // rather than failing.
  T& operator()(int x, int y) { return storage_[index(x, y)]; }
  const T& operator()(int x, int y) const { return storage_[index(x, y)]; }

 private:
  std::size_t index(int x, int y) const {
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width_ ||
        static_cast<std::uint32_t>(y) >= height_) {
      return 0;
    }
    return static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x);
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<T> storage_;
};

}  // namespace terragram

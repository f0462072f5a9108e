// The JavaScript package's view of the library: the C interface
// (terragram/terragram.h) with scalar arguments that JavaScript passes
// as numbers. Sizes and sample numbers arrive as doubles, which hold every
// whole number the package allows (up to 2^53) exactly; the package checks
// them before they get here, and the C interface checks them again.
#include <emscripten/emscripten.h>
#include <terragram/terragram.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "formats/terrarium.h"

namespace {

terragram_window windowOf(float xmin, float ymin, float width, double size) {
  return terragram_window{xmin, ymin, width, static_cast<std::uint64_t>(size)};
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* tg_version() { return terragram_version(); }

EMSCRIPTEN_KEEPALIVE const char* tg_last_error() { return terragram_last_error(); }

// Palette indices (heights 0) or shaped heights (heights 1) of rows
// row .. row + rows - 1 and columns col .. col + cols - 1 into `out`, which
// holds `capacity` elements. One thread: the package runs one engine per
// worker.
EMSCRIPTEN_KEEPALIVE int tg_render(int heights, float xmin, float ymin, float width, double size,
                                   double row, double col, double rows, double cols, int spiral,
                                   void* out, double capacity) {
  const terragram_window window = windowOf(xmin, ymin, width, size);
  const terragram_region region{static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col),
                                static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)};
  const auto count = static_cast<std::size_t>(capacity);
  if (heights != 0) {
    return terragram_render_heights(&window, &region, spiral, 1, static_cast<float*>(out), count);
  }
  return terragram_render_indices(&window, &region, spiral, 1, static_cast<std::uint8_t*>(out),
                                  count);
}

// The shaped heights of the same region as elevation-tile pixels: Terrarium
// RGB with alpha 255, four bytes a sample into `out` (`capacity` bytes),
// each height rounded to the step the tiles use for samples this far apart
// (formats/height_codes.h), so that a region of a whole tile's window is
// the elevation tile's pixels.
EMSCRIPTEN_KEEPALIVE int tg_render_terrarium(float xmin, float ymin, float width, double size,
                                             double row, double col, double rows, double cols,
                                             int spiral, std::uint8_t* out, double capacity) {
  const terragram_window window = windowOf(xmin, ymin, width, size);
  const terragram_region region{static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col),
                                static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)};
  const auto cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (static_cast<std::size_t>(capacity) / 4 < cells) return TERRAGRAM_ERROR_BUFFER_TOO_SMALL;
  std::vector<float> heights;
  try {
    heights.resize(cells);
  } catch (const std::bad_alloc&) {
    return TERRAGRAM_ERROR_OUT_OF_MEMORY;
  }
  const int status =
      terragram_render_heights(&window, &region, spiral, 1, heights.data(), heights.size());
  if (status != TERRAGRAM_OK) return status;
  const double step =
      terragram::terrariumStep(std::abs(static_cast<double>(width)) / static_cast<double>(size));
  for (std::size_t i = 0; i < cells; ++i) {
    terragram::terrariumPixel(heights[i], out + 4 * i, step);
    out[4 * i + 3] = 255;
  }
  return TERRAGRAM_OK;
}

EMSCRIPTEN_KEEPALIVE double tg_png_bound(double size) {
  return static_cast<double>(terragram_png_bound(static_cast<std::uint64_t>(size)));
}

// The map command's PNG of the whole window into `out` (`capacity` bytes);
// its length into *length.
EMSCRIPTEN_KEEPALIVE int tg_render_png(float xmin, float ymin, float width, double size, int spiral,
                                       int palette, std::uint8_t* out, double capacity,
                                       std::size_t* length) {
  const terragram_window window = windowOf(xmin, ymin, width, size);
  return terragram_render_png(&window, spiral, palette, 1, out, static_cast<std::size_t>(capacity),
                              length);
}

EMSCRIPTEN_KEEPALIVE int tg_palette(int palette, std::uint8_t* out) {
  return terragram_palette(palette, out, 768);
}

}  // extern "C"

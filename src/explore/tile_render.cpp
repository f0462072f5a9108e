#include "explore/tile_render.h"

#include <vector>

#include "image/byte_sink.h"
#include "image/tile_png.h"
#include "map/height_codes.h"
#include "map/render.h"
#include "shell/runtime_config.h"

namespace terragram::explore {
namespace {

// One thread per tile: tiles are small, and the server renders many at once.
RenderContext tileContext() {
  RenderContext context;
  context.threads = 1;
  context.scalar = runtimeConfig().scalar;
  return context;
}

terragram::Window engineWindow(const Window& window) {
  return terragram::Window{window.xmin, window.ymin, window.width, window.samples};
}

}  // namespace

std::string renderWindowPng(const Window& window, int palette, SpiralKind spiral, int level) {
  StringSink sink;
  renderPng(engineWindow(window), spiral, PngOptions{palette, level}, tileContext(), sink);
  return std::move(sink.bytes);
}

std::string renderWindowDemPng(const Window& window, SpiralKind spiral, int level) {
  const terragram::Window w = engineWindow(window);
  const std::uint32_t n = window.samples;
  // Kept for the thread's life: a rendering thread does one tile after another.
  thread_local std::vector<float> heights;
  heights.resize(std::size_t{n} * n);
  renderHeights(w, wholeWindow(w), spiral, tileContext(), heights.data());
  TilePngEncoder encoder(n, n, 3);
  for (std::uint32_t r = 0; r < n; ++r) {
    std::uint8_t* row = encoder.row(r);
    const float* h = &heights[std::size_t{r} * n];
    for (std::uint32_t c = 0; c < n; ++c) terrariumPixel(h[c], row + 3 * c);
  }
  return encoder.encodeRgb(level);
}

}  // namespace terragram::explore

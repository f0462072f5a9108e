/*
 * Renders a window's heights into a per-thread buffer, packs each one as three bytes directly into
 * the encoder's rows, then returns the encoded PNG.
 */
#include "map/tile_images.h"

#include <stdexcept>
#include <vector>

#include "image/tile_png.h"
#include "map/height_codes.h"

namespace terragram {

std::string renderTerrariumPng(const Window& window, SpiralKind spiral,
                               const RenderContext& context, int level) {
  checkWindow(window);
  // Must come before the narrowing to 32 bits below: unchecked, a size of 2^32 + 1 would become 1.
  if (window.size > kMaxPngSamples) {
    throw std::invalid_argument("window.size: a PNG holds at most " +
                                std::to_string(kMaxPngSamples) + " samples a side");
  }
  const auto n = static_cast<std::uint32_t>(window.size);
  // Kept for the thread's life: a rendering thread does one tile after another.
  thread_local std::vector<float> heights;
  // Values from the thread's previous tile can remain here, so renderHeights has to write every
  // cell.
  heights.resize(std::size_t{n} * n);
  renderHeights(window, wholeWindow(window), spiral, context, heights.data());
  TilePngEncoder encoder(n, n, 3);
  for (std::uint32_t r = 0; r < n; ++r) {
    std::uint8_t* row = encoder.row(r);
    const float* h = &heights[std::size_t{r} * n];
    for (std::uint32_t c = 0; c < n; ++c) terrariumPixel(h[c], row + 3 * c);
  }
  return encoder.encodeRgb(level);
}

}  // namespace terragram

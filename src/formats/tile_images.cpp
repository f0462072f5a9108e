/*
 * Renders one window's samples on the calling thread and packs them as a PNG. renderTilePng checks
 * the window and level first, since both helpers size their buffers from window.size, then picks a
 * helper by style.dem. Each helper renders into a buffer kept per thread and moves it row by row
 * into a TilePngEncoder.
 */
#include "formats/tile_images.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "formats/height_codes.h"
#include "formats/tile_png.h"
#include "map/palette.h"

namespace terragram {
namespace {

void checkTileWindow(const Window& window) {
  checkWindow(window);
  if (window.size > kMaxPngSamples) {
    throw std::invalid_argument("window.size: a PNG holds at most " +
                                std::to_string(kMaxPngSamples) + " samples a side");
  }
}

std::string palettePng(const Window& window, const TileStyle& style, const RenderContext& context,
                       int level) {
  // Checked here rather than in renderTilePng, so an elevation tile accepts whatever palette
  // number its style holds.
  if (style.palette < 0 || style.palette >= numMaps) {
    throw std::invalid_argument("palette: must be 0 to " + std::to_string(numMaps - 1));
  }
  const auto n = static_cast<std::uint32_t>(window.size);
  // Kept for the thread's life: a rendering thread does one tile after another.
  thread_local std::vector<std::uint8_t> indices;
  indices.resize(std::size_t{n} * n);
  renderIndices(window, wholeWindow(window), style.spiral, context, indices.data());
  TilePngEncoder encoder(n, n);
  // The encoder keeps a filter byte before each row, so its rows lie n + 1 bytes apart and one
  // copy of the whole block would misplace them.
  for (std::uint32_t r = 0; r < n; ++r) std::memcpy(encoder.row(r), &indices[std::size_t{r} * n], n);
  return encoder.encode(genColorMap(style.palette), level);
}

std::string terrariumPng(const Window& window, const TileStyle& style, const RenderContext& context,
                         int level) {
  const auto n = static_cast<std::uint32_t>(window.size);
  thread_local std::vector<float> heights;
  heights.resize(std::size_t{n} * n);
  renderHeights(window, wholeWindow(window), style.spiral, context, heights.data());
  // Spacing is the window's width over its samples, sign dropped: 256 units over 256 samples gives
  // 1 and a step of 1/16.
  const double step = terrariumStep(std::abs(static_cast<double>(window.width)) / n);
  TilePngEncoder encoder(n, n, 3);
  for (std::uint32_t r = 0; r < n; ++r) {
    std::uint8_t* row = encoder.row(r);
    const float* h = &heights[std::size_t{r} * n];
    for (std::uint32_t c = 0; c < n; ++c) terrariumPixel(h[c], row + 3 * c, step);
  }
  return encoder.encodeRgb(level);
}

}  // namespace

std::string renderTilePng(const Window& window, const TileStyle& style,
                          const TileEncoding& encoding) {
  checkTileWindow(window);
  if (encoding.level < -1 || encoding.level > 12) {
    throw std::invalid_argument("level: must be 0 to 12, or -1 for the tile kind's own");
  }
  RenderContext context;
  context.threads = 1;
  context.scalar = encoding.scalar;
  // Of the levels below zero only -1 gets this far, and it takes the kind's default; an explicit 0
  // is passed on and stores the data uncompressed.
  if (style.dem) {
    return terrariumPng(window, style, context,
                        encoding.level < 0 ? kDemDeflateLevel : encoding.level);
  }
  return palettePng(window, style, context, encoding.level < 0 ? kTileDeflateLevel : encoding.level);
}

}  // namespace terragram

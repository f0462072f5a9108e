// The library's C++ interface (terragram/terragram.hpp) over the engine's
// render entry point.
#include <terragram/terragram.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>

#include "image/byte_sink.h"
#include "image/output_file.h"
#include "map/palette.h"
#include "api/context.h"
#include "map/render.h"

namespace terragram {

RenderContext contextOf(const RenderOptions& options) {
  RenderContext context;
  context.threads = options.threads;
  if (context.threads == 0) context.threads = std::max(1u, std::thread::hardware_concurrency());
  context.cancel = options.cancel;
  context.observer = options.observer;
  return context;
}

void renderIndices(const Window& window, const Region& region, SpiralKind spiral,
                   std::uint8_t* out, const RenderOptions& options) {
  renderIndices(window, region, spiral, contextOf(options), out);
}

void renderHeights(const Window& window, const Region& region, SpiralKind spiral, float* out,
                   const RenderOptions& options) {
  renderHeights(window, region, spiral, contextOf(options), out);
}

std::vector<std::uint8_t> renderPng(const Window& window, SpiralKind spiral, int palette,
                                    const RenderOptions& options) {
  StringSink sink;
  renderPng(window, spiral, PngOptions{palette}, contextOf(options), sink);
  return std::vector<std::uint8_t>(sink.bytes.begin(), sink.bytes.end());
}

void writePng(const std::string& path, const Window& window, SpiralKind spiral, int palette,
              const RenderOptions& options) {
  if (path.empty()) throw std::invalid_argument("path: empty");
  // Checked before the file is opened, so a bad window leaves no file.
  renderPngCheck(window, spiral, PngOptions{palette});
  const std::unique_ptr<ByteSink> sink = openOutputFile(path);
  renderPng(window, spiral, PngOptions{palette}, contextOf(options), *sink);
  sink->commit();
}

std::array<std::uint8_t, 768> paletteColours(int palette) {
  if (palette < 0 || palette >= numMaps) {
    throw std::invalid_argument("palette: must be 0 to " + std::to_string(numMaps - 1));
  }
  const png::palette colours = genColorMap(palette);
  std::array<std::uint8_t, 768> out{};
  for (std::size_t i = 0; i < 256; ++i) {
    out[3 * i] = colours[i].red;
    out[3 * i + 1] = colours[i].green;
    out[3 * i + 2] = colours[i].blue;
  }
  return out;
}

}  // namespace terragram

// The library's C++ interface (terragram/terragram.hpp) over the engine's
// render entry point.
#include <terragram/terragram.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>
#include <cmath>

#include "image/byte_sink.h"
#include "image/output_file.h"
#include "map/palette.h"
#include "api/context.h"
#include "map/render.h"
#include "map/window.h"

namespace terragram {

// A requested count above the limit is refused, not reduced, while the count chosen here for 0 is
// fitted to the limit. The cancel and observer settings pass through unchanged.
RenderContext contextOf(const RenderOptions& options) {
  if (options.threads > kMaxThreads) {
    throw std::invalid_argument("threads: at most " + std::to_string(kMaxThreads) + ", got " +
                                std::to_string(options.threads));
  }
  RenderContext context;
  context.threads = options.threads;
  if (context.threads == 0) {
    // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
    // 1.
    context.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  }
  context.cancel = options.cancel;
  context.observer = options.observer;
  return context;
}

void checkLibraryWindow(const Window& window) {
  checkWindow(window);
  // Summed in single precision, as the samples are.
  const float xmax = window.xmin + window.width, ymax = window.ymin + window.width;
  // Two finite numbers can still add up to infinity: 3e38 + 1e38 passes the single-precision limit
  // of about 3.4e38.
  if (!std::isfinite(xmax) || !std::isfinite(ymax)) {
    throw std::invalid_argument(
        "window.width: the far edge (xmin + width or ymin + width) is not a finite number");
  }
}

void renderIndices(const Window& window, const Region& region, SpiralKind spiral,
                   std::uint8_t* out, const RenderOptions& options) {
  checkLibraryWindow(window);
  // The engine's overload is picked by argument order: the RenderContext comes fourth, before the
  // buffer. The window has been checked by now, so a bad window is reported ahead of a bad thread
  // count.
  renderIndices(window, region, spiral, contextOf(options), out);
}

void renderHeights(const Window& window, const Region& region, SpiralKind spiral, float* out,
                   const RenderOptions& options) {
  checkLibraryWindow(window);
  renderHeights(window, region, spiral, contextOf(options), out);
}

std::vector<std::uint8_t> renderPng(const Window& window, SpiralKind spiral, int palette,
                                    const RenderOptions& options) {
  checkLibraryWindow(window);
  StringSink sink;
  renderPng(window, spiral, PngOptions{palette}, contextOf(options), sink);
  // The sink holds the whole PNG, so two copies are in memory until this returns.
  return std::vector<std::uint8_t>(sink.bytes.begin(), sink.bytes.end());
}

void writePng(const std::string& path, const Window& window, SpiralKind spiral, int palette,
              const RenderOptions& options) {
  if (path.empty()) throw std::invalid_argument("path: empty");
  // A C string would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("path: embedded null byte");
  }
  // Checked before the file is opened, so bad arguments leave no file.
  checkLibraryWindow(window);
  const RenderContext context = contextOf(options);
  renderPngCheck(window, spiral, PngOptions{palette});
  const std::unique_ptr<ByteSink> sink = openOutputFile(path);
  renderPng(window, spiral, PngOptions{palette}, context, *sink);
  // Reached only when renderPng returned without an exception; on a throw the sink is destroyed
  // uncommitted.
  sink->commit();
}

std::array<std::uint8_t, 768> paletteColours(int palette) {
  if (palette < 0 || palette >= numMaps) {
    throw std::invalid_argument("palette: must be 0 to " + std::to_string(numMaps - 1));
  }
  const png::palette colours = genColorMap(palette);
  std::array<std::uint8_t, 768> out{};
  // Flattens 256 entries of three bytes into 768: entry 2 fills positions 6, 7 and 8 with its red,
  // green and blue.
  for (std::size_t i = 0; i < 256; ++i) {
    out[3 * i] = colours[i].red;
    out[3 * i + 1] = colours[i].green;
    out[3 * i + 2] = colours[i].blue;
  }
  return out;
}

}  // namespace terragram

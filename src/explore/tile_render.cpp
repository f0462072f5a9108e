#include "explore/tile_render.h"

#include "image/byte_sink.h"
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
  return renderTerrariumPng(engineWindow(window), spiral, tileContext(), level);
}

}  // namespace terragram::explore

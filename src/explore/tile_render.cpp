#include "explore/tile_render.h"

#include "image/byte_sink.h"
#include "map/render.h"
#include "shell/runtime_config.h"

namespace terragram::explore {

std::string renderWindowPng(const Window& window, int palette, SpiralKind spiral, int level) {
  // One thread per tile: tiles are small, and the server renders many at once.
  RenderContext context;
  context.threads = 1;
  context.scalar = runtimeConfig().scalar;
  StringSink sink;
  renderPng(terragram::Window{window.xmin, window.ymin, window.width, window.samples}, spiral,
            PngOptions{palette, level}, context, sink);
  return std::move(sink.bytes);
}

}  // namespace terragram::explore

#include "explore/tile_render.h"

#include <cstring>

#include "image/tile_png.h"
#include "shell/map_arguments.h"
#include "map/map_render.h"
#include "map/palette.h"
#include "shell/runtime_config.h"

namespace terragram::explore {

std::string renderWindowPng(const Window& window, int palette, SpiralKind spiral, int level) {
  const auto samples = static_cast<std::uint16_t>(window.samples);
  const std::vector<float> xs = sampleCoordinates(window.xmin, window.width, samples);
  const std::vector<float> ys = sampleCoordinates(window.ymin, window.width, samples);
  TilePngEncoder encoder(samples, samples);
  std::uint32_t next = 0;
  // One thread per tile: tiles are small, and the server renders many at once.
  MapRenderSettings settings;
  settings.threads = 1;
  settings.scalar = runtimeConfig().scalar;
  renderMap(xs, ys, spiral, settings,
            [&](const std::uint8_t* pixels, std::size_t rows) {
              for (std::size_t r = 0; r < rows; ++r, ++next) {
                std::memcpy(encoder.row(next), pixels + r * samples, samples);
              }
            });
  return encoder.encode(genColorMap(palette), level);
}

}  // namespace terragram::explore

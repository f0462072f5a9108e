#include "export/pyramid_tiles.h"

#include "image/byte_sink.h"
#include "map/render.h"
#include "shell/runtime_config.h"

namespace terragram::exporter {

std::string pyramidTilePng(const PyramidTile& tile, const PyramidLayer& layer, int level) {
  const TileWindow w = tileWindow(tile.z, tile.x, tile.y);
  const Window window{w.xmin, w.ymin, w.width, layer.tileSize};
  // One thread per tile: the build renders a tile on each of its threads.
  RenderContext context;
  context.threads = 1;
  context.scalar = runtimeConfig().scalar;
  if (layer.dem) return renderTerrariumPng(window, layer.spiral, context, kDemDeflateLevel);
  StringSink sink;
  renderPng(window, layer.spiral, PngOptions{layer.palette, level}, context, sink);
  return std::move(sink.bytes);
}

}  // namespace terragram::exporter

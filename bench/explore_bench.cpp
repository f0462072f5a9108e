// The explorer's cold path: one tile rendered and encoded on one core, as a
// cache miss costs it. Every iteration takes a tile not seen before (a walk
// over zoom 16 around the origin), so nothing is reused between them.
//
//   build-bench/bench/terragram_bench --benchmark_filter=Explore
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// ExploreColdTile/<samples>/<deflate level>, ExploreColdElevationTile the
// same for elevation tiles; ExploreTileEncode/<level> is
// the encoding alone, with ExploreTileEncodeLibpng as the map command's
// encoder on the same pixels. Cached tiles are measured over HTTP by
// bench/explore_load.sh.
#include <benchmark/benchmark.h>

#include <cstring>

#include "explore/routes.h"
#include "formats/tile_png.h"
#include "explore/tile_render.h"
#include "image/byte_sink.h"
#include "image/png_writer.h"
#include "shell/map_arguments.h"
#include "map/window.h"
#include "map/map_render.h"
#include "formats/height_codes.h"
#include "map/palette.h"
#include "map/render.h"

namespace terragram::explore {
namespace {

TileKey walk(std::int64_t i, bool hiDpi, bool dem = false) {
  TileKey key;
  key.dem = dem;
  key.z = 16;
  key.x = static_cast<std::int32_t>(i % 97) - 48;
  key.y = static_cast<std::int32_t>(i / 97) - 48;
  key.hiDpi = hiDpi;
  return key;
}

void coldTiles(benchmark::State& state, bool dem) {
  const bool hiDpi = state.range(0) == 512;
  const int level = static_cast<int>(state.range(1));
  std::int64_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const TileKey key = walk(i++, hiDpi, dem);
    const std::string png = renderTilePng(key, level);
    bytes += png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["bytes/tile"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
void ExploreColdTile(benchmark::State& state) { coldTiles(state, false); }
BENCHMARK(ExploreColdTile)
    ->Args({256, 1})->Args({256, 4})->Args({256, 6})->Args({512, 6})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Elevation tiles (Terrarium RGB) of the same windows, as served (level
// kDemDeflateLevel, rows filtered with Up) and stored (level 0) for
// comparison.
void ExploreColdElevationTile(benchmark::State& state) { coldTiles(state, true); }
BENCHMARK(ExploreColdElevationTile)
    ->Args({256, kDemDeflateLevel})->Args({256, 0})->Args({512, kDemDeflateLevel})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The pixels of one real tile, for the encoders alone.
std::vector<std::uint8_t> tilePixels() {
  const Window w = tileWindow(walk(0, false));
  const std::vector<float> xs = sampleCoordinates(w.xmin, w.width, 256);
  const std::vector<float> ys = sampleCoordinates(w.ymin, w.width, 256);
  std::vector<std::uint8_t> pixels;
  renderMap(xs, ys, SpiralKind::Logarithmic, MapRenderSettings{},
            [&](const std::uint8_t* p, std::size_t rows) { pixels.insert(pixels.end(), p, p + rows * 256); });
  return pixels;
}

void ExploreTileEncode(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = tilePixels();
  const png::palette palette = genColorMap(1);
  std::size_t size = 0;
  for (auto _ : state) {
    TilePngEncoder encoder(256, 256);
    for (std::uint32_t r = 0; r < 256; ++r) std::memcpy(encoder.row(r), &pixels[r * 256], 256);
    size = encoder.encode(palette, static_cast<int>(state.range(0))).size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(ExploreTileEncode)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMicrosecond);

// An elevation tile's encoding alone: Terrarium bytes, Up filter, deflate.
void ExploreTileEncodeElevation(benchmark::State& state) {
  const terragram::Window w{0, -65536, 256, 256};
  std::vector<float> heights(256 * 256);
  renderHeights(w, wholeWindow(w), SpiralKind::Logarithmic, RenderContext{}, heights.data());
  std::size_t size = 0;
  for (auto _ : state) {
    TilePngEncoder encoder(256, 256, 3);
    for (std::uint32_t r = 0; r < 256; ++r) {
      for (std::uint32_t c = 0; c < 256; ++c) terrariumPixel(heights[r * 256 + c], encoder.row(r) + 3 * c);
    }
    size = encoder.encodeRgb(static_cast<int>(state.range(0))).size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(ExploreTileEncodeElevation)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void ExploreTileEncodeLibpng(benchmark::State& state) {
  const std::vector<std::uint8_t> pixels = tilePixels();
  const png::palette palette = genColorMap(1);
  std::size_t size = 0;
  for (auto _ : state) {
    StringSink sink;
    PngWriter png(sink, 256, 256, palette);
    png.writeRows(pixels.data(), 256);
    png.finish();
    size = sink.bytes.size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(ExploreTileEncodeLibpng)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace terragram::explore

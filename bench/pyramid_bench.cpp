// Archive tiles: one tile rendered and encoded on one core at a given
// libdeflate level, over the tiles of the README's sample window at zoom 8
// (a pyramid's typical mix of land, sea and snow), with the bytes each
// level gives. Level 4 is the explorer's own.
//
//   build-bench/bench/terragram_bench --benchmark_filter=PyramidTile
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <vector>

#include "export/pyramid/pyramid_tiles.h"
#include "export/pyramid/tile_set.h"

namespace terragram::exporter {
namespace {

void PyramidTile(benchmark::State& state) {
  const TileSet set({-2000, -2000, 4000}, 8, 8);
  std::vector<terragram::exporter::PyramidTile> tiles;
  set.forEach({0, set.size()}, [&](const auto& t) { tiles.push_back(t); });
  const int level = static_cast<int>(state.range(0));
  const PyramidLayer layer;  // palette 1, logarithmic spiral
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string png = pyramidTilePng(tiles[i++ % tiles.size()], layer, level);
    bytes += png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["bytes/tile"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(PyramidTile)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace terragram::exporter

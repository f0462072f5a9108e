// Throughput of the fractal noise field in million make_point evaluations per
// second on one core: the scalar reference, and the SIMD kernel on every
// target this processor runs (the first listed is the one maps use).
//
//   cmake --preset bench && cmake --build build-bench -j2
//   build-bench/bench/terragram_bench --benchmark_filter=NoiseField --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "map_band.h"
#include "noise/SimplexNoise.h"
#include "noise/noise_simd.h"

namespace terragram {
namespace {

void report(const MapBand& band, benchmark::State& state) {
  state.counters["Mevals/s"] =
      benchmark::Counter(band.evaluations() * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_NoiseFieldScalar(benchmark::State& state) {
  MapBand band;
  for (auto _ : state) {
    band.noise.fillField(band.xs.data(), band.kRows, band.ys.data(), band.kColumns, 5867,
                         band.out.data());
    benchmark::DoNotOptimize(band.out.data());
  }
  report(band, state);
}
BENCHMARK(BM_NoiseFieldScalar)->Unit(benchmark::kMillisecond);

void BM_NoiseFieldSimd(benchmark::State& state, std::int64_t target) {
  MapBand band;
  for (auto _ : state) {
    fillNoiseFieldOn(target, band.noise, band.xs.data(), band.kRows, band.ys.data(),
                     band.kColumns, 5867, band.out.data());
    benchmark::DoNotOptimize(band.out.data());
  }
  report(band, state);
}

const int registered = [] {
  for (std::int64_t target : noiseFieldTargets()) {
    const std::string name = std::string("BM_NoiseFieldSimd/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(name.c_str(), BM_NoiseFieldSimd, target)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
}  // namespace terragram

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

#include "noise/SimplexNoise.h"
#include "noise/noise_simd.h"

namespace terragram {
namespace {

// A band of rows of the map window -2000 -2000 4000 at 4096 samples a side.
struct MapBand {
  static constexpr std::size_t kRows = 4;
  static constexpr std::size_t kColumns = 4096;
  SimplexNoise noise{20, 0.65f, 2.06f, 0.0009f, 65.0f};
  std::vector<float> xs, ys, out;

  MapBand() : xs(kRows), ys(kColumns), out(kRows * kColumns) {
    const float step = 4000.0f / 4096.0f;
    for (std::size_t i = 0; i < kRows; ++i) xs[i] = static_cast<float>(i + 1000) * step - 2000.0f;
    for (std::size_t j = 0; j < kColumns; ++j) ys[j] = static_cast<float>(j) * step - 2000.0f;
  }

  void report(benchmark::State& state) const {
    const double evaluations = static_cast<double>(kRows * kColumns) * noise.maxOctaves();
    state.counters["Mevals/s"] = benchmark::Counter(
        evaluations * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  }
};

void BM_NoiseFieldScalar(benchmark::State& state) {
  MapBand band;
  for (auto _ : state) {
    band.noise.fillField(band.xs.data(), band.kRows, band.ys.data(), band.kColumns, 5867,
                         band.out.data());
    benchmark::DoNotOptimize(band.out.data());
  }
  band.report(state);
}
BENCHMARK(BM_NoiseFieldScalar)->Unit(benchmark::kMillisecond);

void BM_NoiseFieldSimd(benchmark::State& state, std::int64_t target) {
  MapBand band;
  for (auto _ : state) {
    fillNoiseFieldOn(target, band.noise, band.xs.data(), band.kRows, band.ys.data(),
                     band.kColumns, 5867, band.out.data());
    benchmark::DoNotOptimize(band.out.data());
  }
  band.report(state);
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

// Throughput of the fractal noise field in million make_point evaluations per
// second on one core: the scalar reference, and the SIMD kernel on every
// target this processor runs (the first listed is the one maps use).
//
//   cmake --preset bench && cmake --build build-bench -j2
//   build-bench/bench/terragram_bench --benchmark_filter=NoiseField --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The same band with its inputs and outputs placed `offset` floats past a
// 64-byte boundary: whether the kernel's speed depends on where the
// caller's buffers lie (a load that straddles two cache lines costs more).
void BM_NoiseFieldSimdPlacement(benchmark::State& state, std::int64_t target) {
  MapBand band;
  const auto offset = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kLine = 64 / sizeof(float);
  std::vector<float> ys_store(band.kColumns + 2 * kLine), out_store(band.out.size() + 2 * kLine);
  const auto place = [&](std::vector<float>& store) {
    const auto address = reinterpret_cast<std::uintptr_t>(store.data());
    const std::size_t skip = (kLine - address / sizeof(float) % kLine) % kLine;
    return store.data() + skip + offset;
  };
  float* ys = place(ys_store);
  float* out = place(out_store);
  std::copy(band.ys.begin(), band.ys.end(), ys);
  for (auto _ : state) {
    fillNoiseFieldOn(target, band.noise, band.xs.data(), band.kRows, ys, band.kColumns, 5867, out);
    benchmark::DoNotOptimize(out);
  }
  report(band, state);
}

const int registered = [] {
  for (std::int64_t target : noiseFieldTargets()) {
    const std::string name = std::string("BM_NoiseFieldSimd/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(name.c_str(), BM_NoiseFieldSimd, target)
        ->Unit(benchmark::kMillisecond);
    const std::string placed = std::string("BM_NoiseFieldSimdPlacement/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(placed.c_str(), BM_NoiseFieldSimdPlacement, target)
        ->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Arg(15)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
}  // namespace terragram

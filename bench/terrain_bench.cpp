// Shaping stages, reference against fast, in time per pixel, on every 64th
// row of the large map (window -2000 -2000 4000 at 4096 pixels) with its real
// noise. The fast double-precision stages also report the share of cells
// handed back to the C library (fallback_rate).
//
// ApproximationError/<target> reports the approximations' measured error.
//
//   build-bench/bench/terragram_bench --benchmark_filter=Stage
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// (add /fast/AVX3 etc. to the filter for one instruction set).
#include <benchmark/benchmark.h>

#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "map/terrain.h"
#include "map/terrain_fast.h"
#include "noise/SimplexNoise.h"

namespace terragram {
namespace {

struct MapRows {
  std::vector<float> xs, ys, noise, rho, theta, height;
  std::vector<std::uint8_t> pixels;

  MapRows() {
    const float xmin = -2000.0f, width = 4000.0f;
    const unsigned tile = 4096;
    const float diff = ((xmin + width) - xmin) / static_cast<float>(tile);
    for (unsigned i = 0; i < tile; ++i) {
      const float v = static_cast<float>(static_cast<int>(i)) * diff + xmin;
      ys.push_back(v);
      if (i % 64 == 0) xs.push_back(v);
    }
    const std::size_t n = xs.size() * ys.size();
    noise.resize(n);
    SimplexNoise(20, 0.65f, 2.06f, 0.0009f, 65.0f)
        .fillField(xs.data(), xs.size(), ys.data(), ys.size(), 5867, noise.data());
    rho.resize(n);
    theta.resize(n);
    height = noise;
    pixels.resize(n);
  }
  std::size_t cells() const { return noise.size(); }
  TerrainBand band() {
    return {xs.data(),     ys.data(),  xs.size(),    ys.size(),
            height.data(), rho.data(), theta.data(), pixels.data()};
  }
  // Inputs of a stage as the pipeline hands them over.
  void prepare(int stage, SpiralKind kind) {
    height = noise;
    const TerrainBand b = band();
    polarGrid(b);
    if (stage > 2) relevel(b);
    if (stage > 3) spiral(b, kind);
    if (stage > 4) plateauRing(b);
  }
};

MapRows& rows() {
  static MapRows r;
  return r;
}

void perPixel(benchmark::State& state, std::size_t fallbacks) {
  const double cells = static_cast<double>(rows().cells());
  // Seconds per pixel (shown as e.g. 2.5ns), from CPU time.
  state.counters["per_pixel"] = benchmark::Counter(
      cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (fallbacks != SIZE_MAX) {
    state.counters["fallback_rate"] = static_cast<double>(fallbacks) / cells;
  }
}

// The in-place stages restart from their input each time, outside the clock.
template <class Stage>
void runStage(benchmark::State& state, int stage, SpiralKind kind, Stage run) {
  MapRows& r = rows();
  r.prepare(stage, kind);
  const std::vector<float> input = r.height;
  std::size_t fallbacks = SIZE_MAX;
  for (auto _ : state) {
    state.PauseTiming();
    r.height = input;
    state.ResumeTiming();
    fallbacks = run(r.band());
    benchmark::DoNotOptimize(r.height.data());
    benchmark::DoNotOptimize(r.pixels.data());
  }
  perPixel(state, fallbacks);
}

constexpr std::size_t kNoCount = SIZE_MAX;

struct StageCase {
  const char* name;
  int stage;
  SpiralKind kind;
  std::size_t (*reference)(const TerrainBand&);
  std::size_t (*fast)(const TerrainBand&);
};

const StageCase kStages[] = {
    {"Stage1_PolarGrid", 1, SpiralKind::Linear,
     [](const TerrainBand& b) { polarGrid(b); return kNoCount; },
     [](const TerrainBand& b) { return polarGridFast(b); }},
    {"Stage2_Relevel", 2, SpiralKind::Linear,
     [](const TerrainBand& b) { relevel(b); return kNoCount; },
     [](const TerrainBand& b) { relevelFast(b); return kNoCount; }},
    {"Stage3_Spiral_linear", 3, SpiralKind::Linear,
     [](const TerrainBand& b) { spiral(b, SpiralKind::Linear); return kNoCount; },
     [](const TerrainBand& b) { return spiralFast(b, SpiralKind::Linear); }},
    {"Stage3_Spiral_logarithmic", 3, SpiralKind::Logarithmic,
     [](const TerrainBand& b) { spiral(b, SpiralKind::Logarithmic); return kNoCount; },
     [](const TerrainBand& b) { return spiralFast(b, SpiralKind::Logarithmic); }},
    {"Stage4_PlateauRing", 4, SpiralKind::Logarithmic,
     [](const TerrainBand& b) { plateauRing(b); return kNoCount; },
     [](const TerrainBand& b) { plateauRingFast(b); return kNoCount; }},
    {"Stage5_Quantise", 5, SpiralKind::Logarithmic,
     [](const TerrainBand& b) { quantise(b); return kNoCount; },
     [](const TerrainBand& b) { quantiseFast(b); return kNoCount; }},
};

// Not a timing: how far the approximations stray from the C library over
// the map rows: the worst error (theta relative, spiral values absolute) and
// the worst share of the bound (the exactness check needs it below 1).
void approximationError(benchmark::State& state, std::int64_t target) {
  hwy::SetSupportedTargetsForTest(target);
  MapRows& r = rows();
  r.prepare(3, SpiralKind::Linear);  // rho, theta, re-levelled heights
  const std::size_t n = r.cells();
  std::vector<float> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = r.xs[i / r.ys.size()];
    ys[i] = r.ys[i % r.ys.size()];
  }
  std::vector<double> value(n), bound(n);
  // Worst error and worst share of the bound, for theta, linear and logarithmic spiral.
  double error[3] = {}, share[3] = {};
  auto record = [&](int k, double got, double want, double allowed, double scale) {
    error[k] = std::max(error[k], std::fabs(got - want) / scale);
    share[k] = std::max(share[k], std::fabs(got - want) / allowed);
  };
  for (auto _ : state) {
    approximateTheta(xs.data(), ys.data(), n, value.data(), bound.data());
    for (std::size_t i = 0; i < n; ++i) {
      const double want = std::atan2(static_cast<double>(xs[i]), static_cast<double>(ys[i]));
      if (!std::isinf(bound[i]) && want != 0) record(0, value[i], want, bound[i], std::fabs(want));
    }
    for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
      approximateSpiral(r.rho.data(), r.theta.data(), r.height.data(), n, kind, value.data(),
                        bound.data());
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isinf(bound[i])) continue;
        const double want = static_cast<double>(r.height[i]) +
                            spiralTerm(spiralPhase(r.rho[i], r.theta[i], kind));
        record(kind == SpiralKind::Linear ? 1 : 2, value[i], want, bound[i], 1.0);
      }
    }
  }
  const char* names[3] = {"theta_rel", "linear_abs", "log_abs"};
  for (int k = 0; k < 3; ++k) {
    state.counters[std::string(names[k]) + "_error"] = error[k];
    state.counters[std::string(names[k]) + "_share"] = share[k];
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Stage<k>_<name>/reference, then /fast/<target> for every instruction set
// the processor supports.
const bool kRegistered = [] {
  for (const StageCase& c : kStages) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/reference").c_str(),
                                 [&c](benchmark::State& s) {
                                   hwy::SetSupportedTargetsForTest(0);
                                   runStage(s, c.stage, c.kind, c.reference);
                                 })
        ->Unit(benchmark::kMillisecond);
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      benchmark::RegisterBenchmark(
          (std::string(c.name) + "/fast/" + hwy::TargetName(target)).c_str(),
          [&c, target](benchmark::State& s) {
            hwy::SetSupportedTargetsForTest(target);
            runStage(s, c.stage, c.kind, c.fast);
            hwy::SetSupportedTargetsForTest(0);
          })
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    benchmark::RegisterBenchmark(
        (std::string("ApproximationError/") + hwy::TargetName(target)).c_str(),
        [target](benchmark::State& s) { approximationError(s, target); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace terragram

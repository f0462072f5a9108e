// Million make_point evaluations per second on one core, of the scalar
// reference and of the SIMD kernel on every target this build has, for the
// map band of bench/map_band.h. Plain C++, so that the same program builds
// natively and for WebAssembly (bench/wasm_noise.sh runs both in turns).
//
//   noise_speed [SECONDS]   one line per path: "<path> <Mevals/s>"
#include <hwy/targets.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "../map_band.h"
#include "noise/noise_simd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Evaluations per second of `fill` over about `seconds` of repeated fills.
double rate(const terragram::MapBand& band, double seconds, const std::function<void()>& fill) {
  fill();  // warm up
  std::size_t fills = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    fill();
    ++fills;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return band.evaluations() * static_cast<double>(fills) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  terragram::MapBand band;
  const auto& b = band;
  std::printf("scalar %.2f\n", rate(band, seconds, [&] {
                band.noise.fillField(b.xs.data(), b.kRows, b.ys.data(), b.kColumns, 5867,
                                     band.out.data());
              }));
  for (std::int64_t target : terragram::noiseFieldTargets()) {
    std::printf("%s %.2f\n", hwy::TargetName(target), rate(band, seconds, [&] {
                  terragram::fillNoiseFieldOn(target, band.noise, b.xs.data(), b.kRows, b.ys.data(),
                                              b.kColumns, 5867, band.out.data());
                }));
  }
  return 0;
}

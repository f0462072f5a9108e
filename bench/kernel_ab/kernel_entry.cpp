// Built into each side's shared library by bench/kernel_ab.sh, from that
// side's sources: the map band of the noise benchmark (4 x 4096 samples of
// the window -2000 -2000 4000, 20 octaves) on one named target.
#include <cstdint>
#include <cstring>
#include <vector>

#include <hwy/targets.h>

#include "noise/SimplexNoise.h"
#include "noise/noise_simd.h"

namespace {

struct MapBand {
  static constexpr std::size_t kRows = 4;
  static constexpr std::size_t kColumns = 4096;
  terragram::SimplexNoise noise{20, 0.65f, 2.06f, 0.0009f, 65.0f};
  std::vector<float> xs, ys;

  MapBand() : xs(kRows), ys(kColumns) {
    const float step = 4000.0f / 4096.0f;
    for (std::size_t i = 0; i < kRows; ++i) xs[i] = static_cast<float>(i + 1000) * step - 2000.0f;
    for (std::size_t j = 0; j < kColumns; ++j) ys[j] = static_cast<float>(j) * step - 2000.0f;
  }
};

}  // namespace

// Fills out[4 * 4096]; false if this build has no target of that name.
extern "C" bool kernel_ab_fill(const char* target_name, float* out) {
  static const MapBand band;
  for (std::int64_t target : terragram::noiseFieldTargets()) {
    if (std::strcmp(hwy::TargetName(target), target_name) == 0) {
      return terragram::fillNoiseFieldOn(target, band.noise, band.xs.data(), band.kRows,
                                         band.ys.data(), band.kColumns, 5867, out);
    }
  }
  return false;
}

extern "C" double kernel_ab_evaluations() {
  return static_cast<double>(MapBand::kRows * MapBand::kColumns) * 20.0;
}

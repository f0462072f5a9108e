// The noise benchmarks' workload: a band of 4 rows of the map window
// -2000 -2000 4000 at 4096 samples a side, 20 octaves a sample.
#pragma once

#include <cstddef>
#include <vector>

#include "noise/SimplexNoise.h"

namespace terragram {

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

  // make_point evaluations in one fill of the band.
  double evaluations() const { return static_cast<double>(kRows * kColumns) * noise.maxOctaves(); }
};

}  // namespace terragram

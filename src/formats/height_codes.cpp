#include "formats/height_codes.h"

#include <algorithm>
#include <cmath>

#include "map/map_render.h"
#include "map/terrain.h"

namespace terragram {
namespace {

// The nearest integer to `scaled`, halves up, kept within [0, top].
std::int64_t roundedWithin(double scaled, std::int64_t top) {
  const double r = std::floor(scaled + 0.5);
  return static_cast<std::int64_t>(std::clamp(r, 0.0, static_cast<double>(top)));
}

}  // namespace

std::uint16_t heightCode(float height) {
  const float h = std::isnan(height) ? kNanHeightStandIn : height;
  // Exact in double: a float plus a power of two, times a power of two.
  return static_cast<std::uint16_t>(
      roundedWithin((static_cast<double>(h) + kHeightCodeOffset) * kHeightCodeScale, 65535));
}

void terrariumPixel(float height, std::uint8_t* rgb) {
  const float h = std::isnan(height) ? kNanHeightStandIn : height;
  const std::int64_t q =
      roundedWithin((static_cast<double>(h) + 32768.0) * 256.0, (std::int64_t{1} << 24) - 1);
  rgb[0] = static_cast<std::uint8_t>(q >> 16);
  rgb[1] = static_cast<std::uint8_t>(q >> 8);
  rgb[2] = static_cast<std::uint8_t>(q);
}

HeightBounds provenHeightBounds() {
  const double r2 = 0.6 / 9.0;
  const double point = 32.0 * 4.0 * std::pow(0.6 - r2, 4) * std::sqrt(r2) * std::sqrt(3.0);
  double amplitudes = 0;
  float amplitude = map_amplitude;
  for (std::uint32_t k = 0; k < map_octaves; ++k) {
    amplitudes += amplitude;
    amplitude = amplitude * map_gain;
  }
  const double noise = point * amplitudes * 1.2799999713897705;  // mBias
  const double relevel = static_cast<double>(noise_scale);
  const double centre = (137.0 - noise_hinge) * relevel + sea_adjustment;
  const double sLow = (0.0 - spiral_negative_bias) * static_cast<double>(spiral_strength);
  const double sHigh = (spiral_flatness * std::pow(2.0, static_cast<double>(spiral_sharpness)) -
                        spiral_negative_bias) *
                       static_cast<double>(spiral_strength);
  const double tLow = (0.0 - plt_l10n_adj) * plt_height_a;
  const double tHigh = (1.0 - plt_l10n_adj) * plt_height_a;
  return HeightBounds{centre - noise * relevel + sLow + tLow - 1.0,
                      centre + noise * relevel + sHigh + tHigh + 1.0};
}

}  // namespace terragram

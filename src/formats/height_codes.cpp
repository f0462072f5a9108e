#include "formats/height_codes.h"

#include <charconv>
#include <cmath>

#include "map/map_render.h"
#include "map/terrain.h"

namespace terragram {
std::uint16_t heightCode(float height) {
  const float h = std::isnan(height) ? kNanHeightStandIn : height;
  // Exact in double: a float plus a power of two, times a power of two.
  return static_cast<std::uint16_t>(
      roundedWithin((static_cast<double>(h) + kHeightCodeOffset) * kHeightCodeScale, 65535));
}

// Returns nothing just for a real height outside a range that doesn't clip. A missing height skips
// that test and still gets a code.
std::optional<std::uint16_t> HeightCoder::code(float height) const {
  if (!range_) return heightCode(height);
  const bool missing = std::isnan(height);
  const double h = missing ? kNanHeightStandIn : height;
  if (!missing && !range_->clip && (h < range_->low || h > range_->high)) return std::nullopt;
  // With a range of 0 to 100, height 20 gives 0.2 * 65535 = 13107, and heightOf() turns 13107 back
  // into 20. The range's ends must differ.
  return static_cast<std::uint16_t>(
      roundedWithin((h - range_->low) / (range_->high - range_->low) * 65535.0, 65535));
}

double HeightCoder::heightOf(std::uint16_t code) const {
  if (!range_) return heightOfCode(code);
  return range_->low + code * (range_->high - range_->low) / 65535.0;
}

std::string HeightCoder::mapping() const {
  if (!range_) {
    return "height = code / 16 - 2048 (code = round((height + 2048) * 16)); code 32768 "
           "(height 0) also stands for the one sample without a height";
  }
  const std::string low = heightText(range_->low);
  const std::string span = heightText(range_->high - range_->low);
  // Writes the subtraction without a double sign: a low of -100 reads "height + 100".
  const std::string minusLow = range_->low < 0 ? " + " + heightText(-range_->low) : " - " + low;
  // Dereferencing the code is fine because a NaN always gets one.
  return "height = " + low + " + code * " + span + " / 65535 (code = round((height" + minusLow +
         ") / " + span + " * 65535), heights " + low + " to " + heightText(range_->high) +
         (range_->clip ? ", others clipped" : "") + "); code " +
         std::to_string(*code(std::nanf(""))) +
         " (the code of height 0) also stands for the one sample without a height";
}

std::string heightText(double height) {
  char text[32];
  // A float's own shortest digits when the value is one (as parsed heights are).
  const float single = static_cast<float>(height);
  // The float 0.1 prints as "0.1", where its widened double would print as 0.10000000149011612.
  const auto shortest = static_cast<double>(single) == height
                            ? std::to_chars(text, text + sizeof text, single)
                            : std::to_chars(text, text + sizeof text, height);
  return std::string(text, shortest.ptr);
}

// Bounds the height by adding up the lowest and the highest value of each term, so the bounds hold
// even if those extremes never meet at one point.
HeightBounds provenHeightBounds() {
  // The squared distance at which (0.6 - r2)^4 * sqrt(r2) peaks: setting its derivative to 0 gives
  // 0.6 - r2 = 8 * r2.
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
  // The extra 1.0 at each end is a margin beyond the computed extremes.
  return HeightBounds{centre - noise * relevel + sLow + tLow - 1.0,
                      centre + noise * relevel + sHigh + tHigh + 1.0};
}

}  // namespace terragram

/*
 * Reference versions of the shaping stages, working cell by cell on the caller's arrays. polarGrid
 * must run before spiral and plateauRing, which read its rho and theta; relevel, spiral and
 * plateauRing then rewrite height in turn, and quantise reads the result. The fast kernels fall
 * back to this code and must match its bits, so precision and order of operations matter.
 */
#include "map/terrain.h"

#include <cmath>

namespace terragram {
namespace {

template <typename CellFn>
void forEachCell(const TerrainBand& band, CellFn fn) {
  for (std::size_t r = 0; r < band.rows; ++r) {
    for (std::size_t c = 0; c < band.cols; ++c) fn(r, c, r * band.cols + c);
  }
}

}  // namespace

float plateau(float r) {
  float square = r * r;
  return (r * r) / (square + 1.0f);
}

void polarGrid(const TerrainBand& band) {
  forEachCell(band, [&](std::size_t r, std::size_t c, std::size_t i) {
    float x = band.xs[r];
    float y = band.ys[c];
    double theta = std::atan2(static_cast<double>(x), static_cast<double>(y));
    // Each square is scaled before the sum, as in the fast kernel; factoring out radius_scale
    // could round differently.
    float s = (x * x) * radius_scale + (y * y) * radius_scale;
    double rho = std::sqrt(static_cast<double>(s));
    band.rho[i] = static_cast<float>(rho);
    band.theta[i] = static_cast<float>(theta);
  });
}

void relevel(const TerrainBand& band) {
  const std::size_t n = band.rows * band.cols;
  for (std::size_t i = 0; i < n; ++i) {
    band.height[i] = ((band.height[i] - noise_hinge) * noise_scale) + sea_adjustment;
  }
}

// The base 1 + sin(phase) stays within 0 to 2, so the fractional power is defined. The term runs
// from -72 at sine -1 to about 54.7 at sine 1.
double spiralTerm(double phase) {
  return ((static_cast<double>(spiral_flatness) *
           std::pow(1.0 + std::sin(phase), static_cast<double>(spiral_sharpness))) -
          static_cast<double>(spiral_negative_bias)) *
         static_cast<double>(spiral_strength);
}

double spiralPhase(float rho, float theta, SpiralKind kind) {
  if (kind == SpiralKind::Linear) {
    // Computed in float and widened afterwards; the fast kernel relies on this exact float.
    return static_cast<double>(spiral_tightness * rho + theta);
  }
  return static_cast<double>(spiral_curviness_x) * std::log(static_cast<double>(rho)) +
         static_cast<double>(theta);
}

void spiral(const TerrainBand& band, SpiralKind kind) {
  const std::size_t n = band.rows * band.cols;
  for (std::size_t i = 0; i < n; ++i) {
    double s = spiralTerm(spiralPhase(band.rho[i], band.theta[i], kind));
    band.height[i] = static_cast<float>(static_cast<double>(band.height[i]) + s);
  }
}

void plateauRing(const TerrainBand& band) {
  const std::size_t n = band.rows * band.cols;
  for (std::size_t i = 0; i < n; ++i) {
    // At rho 150, u and p are 0 and the cell gains about 58.9; at rho 350, u is -5 and it gains
    // about 82.
    float u = (plt_radius - band.rho[i]) * plt_cliffiness_x;
    float p = plateau(u);
    float t = (p - plt_l10n_adj) * plt_height_a;
    band.height[i] = band.height[i] + t;
  }
}

void quantise(const TerrainBand& band) {
  const std::size_t n = band.rows * band.cols;
  for (std::size_t i = 0; i < n; ++i) {
    float v = band.height[i];
    std::uint8_t index;
    // Range tests come before the cast, which then truncates: 131.9 gives 131.
    if (v < 0.5f) {
      index = 0;
    } else if (v > 254.5f) {
      index = 255;
    } else if (v == v) {
      index = static_cast<std::uint8_t>(static_cast<int>(v));
    } else {
      index = 0;  // NaN fails both comparisons; never convert it
    }
    band.pixels[i] = index;
  }
}

}  // namespace terragram

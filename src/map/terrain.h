// The five shaping stages that turn a band of noise into palette indices:
// polar grid, re-levelling, spiral, plateau ring and quantisation.
//
// A band is a run of consecutive image rows. Row r of the band holds the
// samples at first coordinate xs[r]; column c holds second coordinate ys[c].
// All per-cell arrays are row-major: cell (r, c) is at r * cols + c.
#pragma once

#include <terragram/terragram.hpp>

#include <cstddef>
#include <cstdint>

namespace terragram {

// SpiralKind: terragram/terragram.hpp.

struct TerrainBand {
  const float* xs = nullptr;  // first coordinate of each row (rows entries)
  const float* ys = nullptr;  // second coordinate of each column (cols entries)
  std::size_t rows = 0;
  std::size_t cols = 0;
  float* height = nullptr;    // noise on entry; shaped in place by stages 2 to 4
  float* rho = nullptr;       // radius, written by the polar grid
  float* theta = nullptr;     // angle, written by the polar grid
  std::uint8_t* pixels = nullptr;  // palette indices, written by quantisation
};

// Tuning constants of the shaping stages, all single precision. Where a
// stage works in double precision they enter as these values widened.
inline constexpr float noise_hinge = 144.0f;
inline constexpr float noise_scale = 1.2f;
inline constexpr float sea_adjustment = 96.0f;

inline constexpr float spiral_strength = 60.0f;
inline constexpr float spiral_tightness = 0.05f;
// 1 / ln(1.12f), evaluated in double and stored in single precision.
inline constexpr float spiral_curviness_x = 8.823890686035156f;
inline constexpr float spiral_sharpness = 1.4f;
inline constexpr float spiral_flatness = 0.8f;
inline constexpr float spiral_negative_bias = 1.2f;

inline constexpr float plt_radius = 150.0f;
inline constexpr float plt_cliffiness_x = 0.025f;  // 1 / plt_cliffiness (40)
inline constexpr float plt_l10n_adj = -2.4558777809143066f;
inline constexpr float plt_height_a = 24.0f;

inline constexpr float radius_scale = 0.1f;

// r*r / (r*r + 1) in single precision.
float plateau(float r);

// Reference implementations: one cell at a time, C library maths.
void polarGrid(const TerrainBand& band);
void relevel(const TerrainBand& band);
void spiral(const TerrainBand& band, SpiralKind kind);
// The spiral's phase and its term S for one cell (double precision).
double spiralPhase(float rho, float theta, SpiralKind kind);
double spiralTerm(double phase);
void plateauRing(const TerrainBand& band);
void quantise(const TerrainBand& band);

}  // namespace terragram

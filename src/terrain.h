// The five shaping stages that turn a band of noise into palette indices:
// polar grid, re-levelling, spiral, plateau ring and quantisation.
//
// A band is a run of consecutive image rows. Row r of the band holds the
// samples at first coordinate xs[r]; column c holds second coordinate ys[c].
// All per-cell arrays are row-major: cell (r, c) is at r * cols + c.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terragram {

enum class SpiralKind { Linear, Logarithmic };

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

// r*r / (r*r + 1) in single precision.
float plateau(float r);

// Reference implementations: one cell at a time, C library maths.
void polarGrid(const TerrainBand& band);
void relevel(const TerrainBand& band);
void spiral(const TerrainBand& band, SpiralKind kind);
void plateauRing(const TerrainBand& band);
void quantise(const TerrainBand& band);

}  // namespace terragram

#include "noise/SimplexNoise.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "noise/fnv.h"

namespace terragram {
namespace {

// Float to int by truncation, as the x86 conversion instruction does it: a
// NaN or a value outside the int range gives INT32_MIN (the "integer
// indefinite" value) instead of undefined behaviour.
std::int32_t truncateToInt(float value) {
  if (value >= -2147483648.0f && value < 2147483648.0f) {
    return static_cast<std::int32_t>(value);
  }
  return std::numeric_limits<std::int32_t>::min();
}

// Cell coordinates of far-away points exceed the int range when summed or
// offset; such sums wrap modulo 2^32, as the hardware's adds do.
std::int32_t wrappingSum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

SimplexNoise::SimplexNoise(std::uint32_t Octaves, float Gain, float Lacunarity, float Frequency,
                           float Amplitude)
    : max_octaves(Octaves),
      lacunarity(Lacunarity),
      gain(Gain),
      start_frequency(Frequency),
      start_amplitude(Amplitude) {
  for (std::uint32_t i = 0; i < 256; ++i) permutation_table[i] = i;
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t j = FNV32a(i) & 255u;
    std::swap(permutation_table[i], permutation_table[j]);
  }
  for (int i = 0; i < 8; ++i) {
    for (int a = 0; a < 3; ++a) gradient_table[i][a] = (i >> a) & 1 ? -1.0f : 1.0f;
  }
}

int SimplexNoise::myfloor(float value) {
  std::int32_t truncated = truncateToInt(value);
  return value >= 0 ? truncated : wrappingSum(truncated, -1);
}

float SimplexNoise::radial_attenuation(const float* distances, int gradient_index) const {
  const float d0 = distances[0];
  const float d1 = distances[1];
  const float d2 = distances[2];
  float test_product = ((attenuation_radius - d0 * d0) - d1 * d1) - d2 * d2;
  if (test_product < 0) return 0.0f;
  const std::array<float, 3>& g = gradient_table[gradient_index];
  float dot_product = (d0 * g[0] + d1 * g[1]) + d2 * g[2];
  test_product = test_product * test_product;
  return (test_product * test_product) * dot_product;
}

float SimplexNoise::make_point(float x, float y, float z) const {
  int corners[4][3];
  float distances[4][3];
  int gradient_index[4];

  // Skew to the cubic lattice and find the cell.
  float specific_skew = ((x + y) + z) * general_skew;
  corners[0][0] = myfloor(x + specific_skew);
  corners[0][1] = myfloor(y + specific_skew);
  corners[0][2] = myfloor(z + specific_skew);
  const int i0 = corners[0][0];
  const int j0 = corners[0][1];
  const int k0 = corners[0][2];

  // Unskew: offset of the point from the cell's origin corner.
  float specific_unskew =
      static_cast<float>(wrappingSum(wrappingSum(i0, j0), k0)) * general_unskew;
  distances[0][0] = (x - static_cast<float>(i0)) + specific_unskew;
  distances[0][1] = (y - static_cast<float>(j0)) + specific_unskew;
  distances[0][2] = (z - static_cast<float>(k0)) + specific_unskew;
  const float x0 = distances[0][0];
  const float y0 = distances[0][1];
  const float z0 = distances[0][2];

  // Pick the simplex: strict comparisons, ties take the later branch.
  auto set = [&corners](int c, int a, int b, int d) {
    corners[c][0] = a;
    corners[c][1] = b;
    corners[c][2] = d;
  };
  if (x0 < y0) {
    if (y0 < z0) {
      set(1, 0, 0, 1), set(2, 0, 1, 1);
    } else if (x0 < z0) {
      set(1, 0, 1, 0), set(2, 0, 1, 1);
    } else {
      set(1, 0, 1, 0), set(2, 1, 1, 0);
    }
  } else {
    if (x0 < z0) {
      set(1, 0, 0, 1), set(2, 1, 0, 1);
    } else if (y0 < z0) {
      set(1, 1, 0, 0), set(2, 1, 0, 1);
    } else {
      set(1, 1, 0, 0), set(2, 1, 1, 0);
    }
  }
  set(3, 1, 1, 1);

  for (int c = 1; c < 4; ++c) {
    const float corner_unskew = static_cast<float>(c) * general_unskew;
    for (int a = 0; a < 3; ++a) {
      distances[c][a] = (distances[0][a] - static_cast<float>(corners[c][a])) + corner_unskew;
    }
  }

  // Gradient choice: only the low 8 bits of each (wrapped) sum reach the table.
  const auto& P = permutation_table;
  auto lookup = [&P](int n, std::uint32_t inner) {
    return P[(static_cast<std::uint32_t>(n) + inner) & 255u];
  };
  gradient_index[0] = static_cast<int>(lookup(i0, lookup(j0, lookup(k0, 0))) & 7u);
  for (int c = 1; c < 4; ++c) {
    const int ci = wrappingSum(i0, corners[c][0]);
    const int cj = wrappingSum(j0, corners[c][1]);
    const int ck = wrappingSum(k0, corners[c][2]);
    gradient_index[c] = static_cast<int>(lookup(ci, lookup(cj, lookup(ck, 0))) & 7u);
  }

  float final_sum = 0.0f;
  for (int c = 0; c < 4; ++c) {
    final_sum = final_sum + radial_attenuation(distances[c], gradient_index[c]);
  }
  return final_sum * point_scale;
}

float SimplexNoise::octaveSum(float x, float y, float z) const {
  float frequency = start_frequency;
  float amplitude = start_amplitude;
  float final_val = 0.0f;
  for (std::uint32_t octave = 0; octave < max_octaves; ++octave) {
    final_val = final_val + make_point(x * frequency, y * frequency, z * frequency) * amplitude;
    frequency = frequency * lacunarity;
    amplitude = amplitude * gain;
  }
  return final_val;
}

void SimplexNoise::fillField(const float* xs, std::size_t nx, const float* ys, std::size_t ny,
                             int z, float* out) const {
  const float zf = static_cast<float>(z);
  for (std::size_t i = 0; i < nx; ++i) {
    for (std::size_t j = 0; j < ny; ++j) {
      out[i * ny + j] = (octaveSum(xs[i], ys[j], zf) * mBias) + aBias;
    }
  }
}

SimplexNoise::HeightMap SimplexNoise::genNoise(std::vector<float> xgrid, std::vector<float> ygrid,
                                               int z) const {
  HeightMap height_map(xgrid.size(), std::vector<float>(ygrid.size(), 0.0f));
  for (std::size_t x = 0; x < xgrid.size(); ++x) {
    fillField(&xgrid[x], 1, ygrid.data(), ygrid.size(), z, height_map[x].data());
  }
  return height_map;
}

void SimplexNoise::makeSomeNoise(Array_2D<float>& height_map, int z) const {
  const std::uint32_t width = height_map.width();
  const std::uint32_t height = height_map.height();
  if (width == 0 || height == 0) return;
  const float zf = static_cast<float>(z);
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      height_map(static_cast<int>(x), static_cast<int>(y)) =
          octaveSum(static_cast<float>(x), static_cast<float>(y), zf);
    }
  }
  float min = height_map(0, 0);
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const float cell = height_map(static_cast<int>(x), static_cast<int>(y));
      if (min > cell) min = cell;
    }
  }
  // The last pass subtracts the minimum, so the lowest cell lands on exactly
  // 0 and the whole field is non-negative. (Adding it instead, the other
  // reading of "offset by the minimum", would move the lowest cell to twice
  // the minimum, which serves no purpose.)
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t y = 0; y < height; ++y) {
      float& cell = height_map(static_cast<int>(x), static_cast<int>(y));
      cell = cell - min;
    }
  }
}

}  // namespace terragram

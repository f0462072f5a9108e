// SimplexNoise: single-precision 3D simplex noise with a fixed, hash-shuffled
// permutation table, and the fractal (multi-octave) field samplers built on it.
//
// Every operation is IEEE single precision, rounded in a fixed order, so that
// equal inputs give bit-identical results on every build. The scalar code in
// SimplexNoise.cpp is the reference any vectorised sampler must match bit for
// bit; the public constants and tables below are what such code needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "noise/Array2D.h"

namespace terragram {

class SimplexNoise {
 public:
  // Height map returned by genNoise: one column per x coordinate.
  using HeightMap = std::vector<std::vector<float>>;

  static constexpr float general_skew = 1.0f / 3.0f;    // 0.3333333432674408
  static constexpr float general_unskew = 1.0f / 6.0f;  // 0.1666666716337204
  static constexpr float attenuation_radius = 0.6f;     // 0.6000000238418579
  static constexpr float point_scale = 32.0f;
  // Affine step genNoise applies to each octave sum.
  static constexpr float mBias = 1.28f;  // 1.2799999713897705
  static constexpr float aBias = 137.0f;

  // Gain comes before lacunarity here, unlike the field order.
  SimplexNoise(std::uint32_t Octaves, float Gain, float Lacunarity, float Frequency,
               float Amplitude);

  // Samples the fractal field at every (xgrid[x], ygrid[y]) on the plane z:
  // height_map[x][y] = octave sum * mBias + aBias.
  HeightMap genNoise(std::vector<float> xgrid, std::vector<float> ygrid, int z) const;

  // The same field in flat memory: out[i * ny + j] is bit for bit the value
  // genNoise gives at (xs[i], ys[j]). genNoise is built on it.
  void fillField(const float* xs, std::size_t nx, const float* ys, std::size_t ny, int z,
                 float* out) const;

  // Fills height_map with the octave sums at whole-number coordinates (x, y)
  // on the plane z, then shifts every cell down by the smallest one, so the
  // minimum becomes 0. An empty array is left alone.
  void makeSomeNoise(Array_2D<float>& height_map, int z) const;

  // One noise sample, exactly as the samplers compute it. make_point stays
  // private; this public door exists for tests and vectorised samplers that
  // must reproduce it.
  float point(float x, float y, float z) const { return make_point(x, y, z); }

  const std::array<std::uint32_t, 256>& permutationTable() const { return permutation_table; }
  const std::array<std::array<float, 3>, 8>& gradientTable() const { return gradient_table; }
  std::uint32_t maxOctaves() const { return max_octaves; }
  float lacunarityFactor() const { return lacunarity; }
  float gainFactor() const { return gain; }
  float startFrequency() const { return start_frequency; }
  float startAmplitude() const { return start_amplitude; }

 private:
  // Tests reach the private helpers through this; it is defined only there.
  friend struct SimplexNoiseProbe;

  float make_point(float x, float y, float z) const;
  float radial_attenuation(const float* distances, int gradient_index) const;
  // Truncation-based floor: a negative whole number n gives n - 1.
  static int myfloor(float value);
  // Sum of max_octaves octaves of make_point at (x, y, z), each coordinate
  // scaled by the octave's frequency.
  float octaveSum(float x, float y, float z) const;

  std::array<std::uint32_t, 256> permutation_table;
  std::array<std::array<float, 3>, 8> gradient_table;
  std::uint32_t max_octaves;
  float lacunarity;
  float gain;
  float start_frequency;
  float start_amplitude;
};

}  // namespace terragram

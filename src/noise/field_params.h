// The noise kernel's parameters (noise_simd.cpp), the same for every SIMD
// target.
#pragma once

#include <cstdint>

namespace terragram::noise_simd_detail {

// What the kernel reads of a generator, laid out for vector loads.
struct FieldParams {
  alignas(64) std::int32_t perm32[256];  // the permutation table, for gathers
  alignas(64) std::uint8_t perm8[256];   // the same, one byte per entry
  std::uint32_t octaves;
  float lacunarity;
  float gain;
  float frequency;
  float amplitude;
};

}  // namespace terragram::noise_simd_detail

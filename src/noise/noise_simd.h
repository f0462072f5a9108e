// Vectorised fractal noise field: the same values as SimplexNoise::fillField,
// bit for bit, computed several samples at a time with the widest SIMD
// instruction set the processor offers (chosen at run time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace terragram {

class SimplexNoise;

// out[i * ny + j] = the fractal field of `noise` at (xs[i], ys[j]) on the
// plane z, exactly as noise.fillField writes it (bit for bit; only NaNs passed
// in with other bits than the default NaN may come out as NaNs with other
// bits). Neither throws nor allocates; may be called from several threads at
// once.
void fillNoiseField(const SimplexNoise& noise, const float* xs, std::size_t nx, const float* ys,
                    std::size_t ny, int z, float* out);

// The SIMD targets compiled into this kernel that this processor can run
// (Highway target bits, best first): hwy::SupportedAndGeneratedTargets() as
// seen by the kernel's own translation unit.
std::vector<std::int64_t> noiseFieldTargets();

// fillNoiseField on one given target, for tests and benchmarks. Returns false
// (and writes nothing) when `target` is not one of noiseFieldTargets().
bool fillNoiseFieldOn(std::int64_t target, const SimplexNoise& noise, const float* xs,
                      std::size_t nx, const float* ys, std::size_t ny, int z, float* out);

// make_point of `noise` at (xs[i], ys[i], zs[i]) for i < n, one per lane, on
// one given target: the kernel's single evaluation, exposed for tests.
// Returns false (and writes nothing) when `target` is not one of
// noiseFieldTargets().
bool makePointsOn(std::int64_t target, const SimplexNoise& noise, const float* xs,
                  const float* ys, const float* zs, std::size_t n, float* out);

}  // namespace terragram

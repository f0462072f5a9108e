// Fast versions of the shaping stages in terrain.h, bit for bit equal to them.
//
// The stages are Highway kernels built for several instruction sets; the
// best one the processor supports is chosen at run time. The double-precision
// stages (polar grid, spiral) evaluate vectorised approximations of atan2,
// log, sin and pow together with an error bound, and keep a result only when
// every value within the bound narrows to the same float; the remaining cells
// (near a rounding boundary, non-finite inputs, ρ = 0, huge phases) are
// handed to the reference code of terrain.cpp, so the C library decides them.
#pragma once

#include <cstddef>

#include "map/terrain.h"

namespace terragram {

// Same results as polarGrid / spiral. Each returns the number of cells that
// were computed by the reference code (the fallback count): all of them on
// instruction sets with fewer than four double lanes, where the C library is
// as fast as the approximations.
std::size_t polarGridFast(const TerrainBand& band);
std::size_t spiralFast(const TerrainBand& band, SpiralKind kind);

// Same results as relevel / plateauRing / quantise (the same single-precision
// operations in the same order, in vector lanes).
void relevelFast(const TerrainBand& band);
void plateauRingFast(const TerrainBand& band);
void quantiseFast(const TerrainBand& band);

// Name of the instruction set the fast stages dispatch to right now.
const char* fastStagesTarget();

// The approximations behind the fast stages, before the exactness check, for
// measuring their error. For cell i, value[i] approximates the double that
// the reference narrows to float and bound[i] is the error the check allows
// for it; bound[i] is +infinity where the fast stage always falls back.
//   theta: atan2(xs[i], ys[i]);
//   spiral: (double)height[i] + S(phase(rho[i], theta[i])).
void approximateTheta(const float* xs, const float* ys, std::size_t n, double* value,
                      double* bound);
void approximateSpiral(const float* rho, const float* theta, const float* height, std::size_t n,
                       SpiralKind kind, double* value, double* bound);

}  // namespace terragram

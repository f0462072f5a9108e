// SIMD kernel of the fractal noise field (interface in noise_simd.h).
//
// One lane per sample, several samples of one row at a time; octaves stay
// sequential per lane. Each lane performs the scalar reference's sequence of
// single-precision operations: a multiply followed by an add is never fused,
// comparisons are the same strict ones, float-to-int conversion gives
// INT32_MIN for NaN and out-of-range values, and integer sums wrap. Where a
// lane does something else, the result is the same bit for bit, for reasons
// given there: adds of +0.0 that cannot change the sum are skipped, the point
// scale and the amplitude are multiplied first when that product is finite,
// and AVX-512 compares offsets by the sign of their difference. Hence the
// results equal SimplexNoise::fillField bit for bit on every target.
//
// The one thing source code cannot pin down is which NaN an operation returns
// when both operands are NaNs of different bit patterns: x86 returns the
// first operand's, and the compiler orders the operands of an add or a
// multiply as it likes, in the reference as here. Arithmetic only ever
// creates the default NaN, so this concerns only callers that pass in NaNs
// of other bit patterns: their results are NaN in the same cells, with
// unspecified bits.
//
// This file is compiled once per SIMD target (Highway's foreach_target); the
// best target the processor supports is chosen at run time.

// Also build the AVX-512 target with VBMI, whose byte permutes hash four
// corners at once; this must precede every Highway header.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#include "noise/noise_simd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "noise/SimplexNoise.h"
#include "noise/field_params.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "noise/noise_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// Per target: the lane operations, the target's corner hash and the
// one-cell batches; what follows is the octave loop over them.
#include "noise/lanes-inl.h"
#include "noise/corner_hash_avx3_dl-inl.h"
#include "noise/corner_hash_avx2-inl.h"
#include "noise/corner_hash_gather-inl.h"
#include "noise/one_cell-inl.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// How many vectors of samples one pass of the row loop evaluates side by
// side. An evaluation is a long chain of dependent operations (and gathers
// are slow); interleaving independent ones lets the core fill its pipes
// instead of waiting on that chain, until spills outweigh the gain (measured
// per target; in WebAssembly only since each corner's work has a block of
// its own, see AddCorner).
// The loops over the interleaved vectors must be unrolled for that, hence
// the unroll pragmas on them.
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
constexpr std::size_t kInterleave = 3;
#elif (HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2 ||    \
                        HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)) || \
    HWY_TARGET == HWY_WASM
constexpr std::size_t kInterleave = 2;
#else
constexpr std::size_t kInterleave = 1;
#endif

// Whether octaves near the origin find their cells by whole floats (see
// LocateCells): on WebAssembly, where V8 guards the saturating float-to-int
// conversion against NaN and overflow, so that MyFloor takes about fifteen
// instructions (x86: three), a whole float's floor four.
#if HWY_TARGET == HWY_WASM
constexpr bool kWholeFloatCells = true;
#else
constexpr bool kWholeFloatCells = false;
#endif

constexpr float kSkew = SimplexNoise::general_skew;
constexpr float kUnskew1 = 1.0f * SimplexNoise::general_unskew;
constexpr float kUnskew2 = 2.0f * SimplexNoise::general_unskew;
constexpr float kUnskew3 = 3.0f * SimplexNoise::general_unskew;

// Adds corner kCorner's radial_attenuation to `sum` (corner 0 starts it).
// Where the attenuation is negative the reference adds +0.0; the sum is never
// -0.0 after its first add, so that add changes nothing and is skipped. The
// one thing this changes is the sign of a zero sum, which the caller settles.
// kNotNaN: no offset d0, d1, d2 is NaN.
template <int kCorner, bool kNotNaN>
HWY_INLINE void AddCorner(VF& sum, VF d0, VF d1, VF d2, const CornerGradients& gradients) {
  const DF df;
  const VF test_product = hn::Sub(
      hn::Sub(hn::Sub(hn::Set(df, SimplexNoise::attenuation_radius), hn::Mul(d0, d0)),
              hn::Mul(d1, d1)),
      hn::Mul(d2, d2));
  const VF dot_product =
      hn::Add(hn::Add(gradients.template Times<kCorner, 0, kNotNaN>(d0),
                      gradients.template Times<kCorner, 1, kNotNaN>(d1)),
              gradients.template Times<kCorner, 2, kNotNaN>(d2));
  const VF squared = hn::Mul(test_product, test_product);
  const VF fourth = hn::Mul(squared, squared);
#if TERRAGRAM_NOISE_MASK_REGISTERS
  const __mmask16 counts =
      _mm512_cmp_ps_mask(test_product.raw, _mm512_setzero_ps(), _CMP_NLT_UQ);
  if (kCorner == 0) {
    sum = VF{_mm512_maskz_mul_ps(counts, fourth.raw, dot_product.raw)};
  } else {
    sum = VF{_mm512_mask_add_ps(sum.raw, counts, sum.raw,
                                _mm512_mul_ps(fourth.raw, dot_product.raw))};
  }
#elif HWY_TARGET == HWY_WASM
  // Where no lane lies within the corner's radius the corner is skipped:
  // every add would be of +0.0. The point is the branch itself: it splits
  // the loop into a block per corner, and V8 schedules each corner's work
  // in its block, where in one block it interleaves all four corners and
  // spills about a hundred vectors an iteration. With kNotNaN,
  // test_product is never NaN nor -0.0, so that its sign bits tell the
  // lanes outside, in one instruction (all_true: four).
  const MF outside = hn::Lt(test_product, hn::Zero(df));
  if (kCorner == 0) {
    sum = hn::AndNot(MaskVec(df, outside), hn::Mul(fourth, dot_product));
  } else if (kNotNaN ? wasm_i32x4_bitmask(test_product.raw) != 0xF : !hn::AllTrue(df, outside)) {
    sum = hn::Add(sum, hn::AndNot(MaskVec(df, outside), hn::Mul(fourth, dot_product)));
  }
#else
  const VF contribution =
      hn::IfThenZeroElse(hn::Lt(test_product, hn::Zero(df)), hn::Mul(fourth, dot_product));
  sum = kCorner == 0 ? contribution : hn::Add(sum, contribution);
#endif
}

// All ones where u < v, for the offsets from a cell's origin: neither is
// ever -0.0 (an offset is a sum whose second term, the unskew, is never
// -0.0). Where both are finite, u - v is negative exactly when u < v, and
// its sign bit spread over the lane is the mask, without a mask register.
// Where one is infinite or NaN, that axis is infinite or NaN at every corner,
// which makes every corner's attenuation -inf (no contribution) or NaN (a
// NaN sum), whichever simplex is picked; so the comparison's outcome there
// does not matter.
HWY_INLINE VI IsLess(VF u, VF v) {
#if TERRAGRAM_NOISE_MASK_REGISTERS
  return VI{_mm512_srai_epi32(_mm512_castps_si512(_mm512_sub_ps(u.raw, v.raw)), 31)};
#else
  const DF df;
  const DI di;
  return hn::BitCast(di, MaskVec(df, hn::Lt(u, v)));
#endif
}

// Which simplex corners step along which axis, from the offsets from the
// cell's origin: the reference's branches on x0 < y0, y0 < z0, x0 < z0 as
// per-lane masks; every combination of the three outcomes (NaN makes all
// three false) maps to the branch the reference takes.
HWY_INLINE CornerSteps SimplexSteps(VF x0, VF y0, VF z0) {
  const VI a = IsLess(x0, y0);
  const VI b = IsLess(y0, z0);
  const VI c = IsLess(x0, z0);
  const VI b_or_c = hn::Or(b, c);
  CornerSteps steps;
  steps.i1 = hn::Not(hn::Or(a, c));
  steps.j1 = hn::AndNot(b, a);
  steps.k1 = hn::Or(hn::And(a, b), hn::AndNot(a, c));
  steps.i2 = hn::Not(hn::And(a, b_or_c));
  steps.j2 = hn::Or(a, hn::Not(b_or_c));
  steps.k2 = b_or_c;
  return steps;
}

// What make_point knows of n points once it has found their cells: the
// offsets from each cell's origin, the simplex's corners and their
// gradients.
template <std::size_t n>
struct Cells {
  VF x0[n], y0[n], z0[n];
  CornerSteps steps[n];
  CornerGradients gradients[n];
};

// The cell's origin along one axis from the skewed coordinate v: `cell`,
// and `origin`, its float. Converted right after the floor, the float is
// ready when the unskew needs it (AVX3: 8 % faster than converting there).
template <bool kSmall>
HWY_INLINE void CellOrigin(VF v, VI& cell, VF& origin) {
  if constexpr (kSmall) {
    origin = WholeFloor(v);
    cell = WholeToInt(origin);
  } else {
    cell = MyFloor(v);
    origin = hn::ConvertTo(DF(), cell);
  }
}

// The first half of make_point at n points: skew, cell, unskew, simplex
// choice and gradient hashes. Each step runs over all n points before the
// next starts, so that n independent chains interleave. kSmall: every point
// is finite and its skewed coordinates lie within 2^22 of the origin; then
// the cell's origin is found as whole floats, which equal the reference's
// ints converted, as does their sum (exact below 2^24), so that only the
// hash needs ints.
template <std::size_t n, bool kSmall = false>
HWY_INLINE void LocateCells(const VF (&x)[n], const VF (&y)[n], const VF (&z)[n], VI (&i0)[n],
                            VI (&j0)[n], VI (&k0)[n], Cells<n>& cells) {
  const DF df;
  VF fi[n], fj[n], fk[n];
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Skew to the cubic lattice and find the cell.
    const VF skew = hn::Mul(hn::Add(hn::Add(x[p], y[p]), z[p]), hn::Set(df, kSkew));
    CellOrigin<kSmall>(hn::Add(x[p], skew), i0[p], fi[p]);
    CellOrigin<kSmall>(hn::Add(y[p], skew), j0[p], fj[p]);
    CellOrigin<kSmall>(hn::Add(z[p], skew), k0[p], fk[p]);
  }
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Unskew: offset of the point from the cell's origin corner.
    const VF sum = kSmall ? hn::Add(hn::Add(fi[p], fj[p]), fk[p])
                          : hn::ConvertTo(df, hn::Add(hn::Add(i0[p], j0[p]), k0[p]));
    const VF unskew = hn::Mul(sum, hn::Set(df, SimplexNoise::general_unskew));
    cells.x0[p] = hn::Add(hn::Sub(x[p], fi[p]), unskew);
    cells.y0[p] = hn::Add(hn::Sub(y[p], fj[p]), unskew);
    cells.z0[p] = hn::Add(hn::Sub(z[p], fk[p]), unskew);
    cells.steps[p] = SimplexSteps(cells.x0[p], cells.y0[p], cells.z0[p]);
  }
}

template <std::size_t n, bool kSmall = false>
HWY_INLINE void FindCells(const CornerHash& hash, const VF (&x)[n], const VF (&y)[n],
                          const VF (&z)[n], Cells<n>& cells) {
  VI i0[n], j0[n], k0[n];
  LocateCells<n, kSmall>(x, y, z, i0, j0, k0, cells);
  hash(i0, j0, k0, cells.steps, cells.gradients);
}

// An offset from a corner one step further along an axis where `step`
// (v minus one), else the offset v from the cell's origin.
HWY_INLINE VF Step(VI step, VF v, VF v_minus_one) {
#if HWY_TARGET == HWY_WASM
  // v minus the step as a float, 1.0 or +0.0, as the reference subtracts
  // it: an and and a subtraction, where V8 makes a select three operations.
  const DF df;
  (void)v_minus_one;
  return hn::Sub(v, hn::And(hn::BitCast(df, step), hn::Set(df, 1.0f)));
#else
  return Select(step, v_minus_one, v);
#endif
}

// The second half: the sum of the four corner terms at n points, before the
// final scaling: equal to the reference's final_sum, except that a zero may
// have either sign (the reference's is +0.0). kNotNaN: no offset is NaN,
// which holds where the points are finite (see Octave::finite).
template <std::size_t n, bool kNotNaN = false>
HWY_INLINE void SumCorners(const Cells<n>& cells, VF (&sum)[n]) {
  const DF df;
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Offsets from the other corners. Subtracting the offset 0.0 leaves a
    // value unchanged bit for bit, so only the lanes with offset 1 subtract.
    const VF one = hn::Set(df, 1.0f);
    const VF u1 = hn::Set(df, kUnskew1);
    const VF u2 = hn::Set(df, kUnskew2);
    const VF u3 = hn::Set(df, kUnskew3);
    const VF x0 = cells.x0[p];
    const VF y0 = cells.y0[p];
    const VF z0 = cells.z0[p];
    const VF x0m1 = hn::Sub(x0, one);
    const VF y0m1 = hn::Sub(y0, one);
    const VF z0m1 = hn::Sub(z0, one);
    const CornerSteps& s = cells.steps[p];
    const CornerGradients& gradients = cells.gradients[p];
    AddCorner<0, kNotNaN>(sum[p], x0, y0, z0, gradients);
    AddCorner<1, kNotNaN>(sum[p], hn::Add(Step(s.i1, x0, x0m1), u1),
                          hn::Add(Step(s.j1, y0, y0m1), u1), hn::Add(Step(s.k1, z0, z0m1), u1),
                          gradients);
    AddCorner<2, kNotNaN>(sum[p], hn::Add(Step(s.i2, x0, x0m1), u2),
                          hn::Add(Step(s.j2, y0, y0m1), u2), hn::Add(Step(s.k2, z0, z0m1), u2),
                          gradients);
    AddCorner<3, kNotNaN>(sum[p], hn::Add(x0m1, u3), hn::Add(y0m1, u3), hn::Add(z0m1, u3),
                          gradients);
  }
}

// make_point's corner sums at n points in one go.
template <std::size_t n, bool kNotNaN = false, bool kSmall = false>
HWY_INLINE void CornerSums(const CornerHash& hash, const VF (&x)[n], const VF (&y)[n],
                           const VF (&z)[n], VF (&sum)[n]) {
  Cells<n> cells;
  FindCells<n, kSmall>(hash, x, y, z, cells);
  SumCorners<n, kNotNaN>(cells, sum);
}

// What one octave of a row shares: the octave's x and z (every sample of a
// row has the same x, and the map the same z), its frequency, and the factor
// from a corner sum to the octave's term.
struct Octave {
  VF x, z, frequency;
  // With `fused`, the term is sum * scale, scale = point_scale * amplitude:
  // the reference's (sum * point_scale) * amplitude rounds once too, because
  // multiplying by 32 is exact while nothing overflows. Otherwise scale is
  // the amplitude, for the two multiplications.
  VF scale;
  bool fused;
  // Whether most batches of samples lie in one cell each (a guess, which
  // only chooses the faster way to the same result).
  bool one_cell_likely;
  // Whether every point of the octave (x, y and z) is finite. Then no
  // offset from a corner is NaN: the cell's origin is a finite float and
  // the unskew a finite one, so an offset is at worst infinite.
  bool finite;
};

// The octave's points at n vectors of samples (y values at ys).
template <std::size_t n>
HWY_INLINE void OctavePoints(const Octave& octave, const float* HWY_RESTRICT ys, VF (&x)[n],
                             VF (&y)[n], VF (&z)[n]) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    x[p] = octave.x;
    y[p] = hn::Mul(hn::LoadU(df, ys + p * lanes), octave.frequency);
    z[p] = octave.z;
  }
}

// Adds the octave's terms, from the corner sums of n vectors of samples, to
// the partial sums at acc.
template <std::size_t n, bool kFused>
HWY_INLINE void AddTerms(const Octave& octave, const VF (&sum)[n], float* HWY_RESTRICT acc) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // The sign of a zero term never shows: the partial sum it is added to
    // is never -0.0, so adding either zero leaves it unchanged.
    const VF term = kFused ? hn::Mul(sum[p], octave.scale)
                           : hn::Mul(hn::Mul(sum[p], hn::Set(df, SimplexNoise::point_scale)),
                                     octave.scale);
    hn::StoreU(hn::Add(hn::LoadU(df, acc + p * lanes), term), df, acc + p * lanes);
  }
}

// Adds the octave's term at n vectors of samples (y values at ys) to the
// partial sums at acc.
template <std::size_t n, bool kFused, bool kFinite, bool kSmall = false>
HWY_INLINE void AddOctave(const CornerHash& hash, const Octave& octave,
                          const float* HWY_RESTRICT ys, float* HWY_RESTRICT acc) {
  VF x[n], y[n], z[n], sum[n];
  OctavePoints(octave, ys, x, y, z);
  CornerSums<n, kFinite, kSmall>(hash, x, y, z, sum);
  AddTerms<n, kFused>(octave, sum, acc);
}

#if TERRAGRAM_NOISE_ONE_CELL
// AddOctave, kept out of line for the loop below, whose batches mostly take
// the short way.
template <bool kFused, bool kFinite>
HWY_NOINLINE void AddOctaveBatch(const CornerHash& hash, const Octave& octave,
                                 const float* HWY_RESTRICT ys, float* HWY_RESTRICT acc) {
  AddOctave<kInterleave, kFused, kFinite>(hash, octave, ys, acc);
}

// AddOctave where the batch most likely lies in one cell: then its corners
// are hashed once for all lanes.
template <bool kFused, bool kFinite>
HWY_INLINE void AddOctaveInOneCell(const CornerHash& hash, const Octave& octave,
                                   const float* HWY_RESTRICT ys, float* HWY_RESTRICT acc) {
  constexpr std::size_t n = kInterleave;
  VF x[n], y[n], z[n], sum[n];
  VI i0[n], j0[n], k0[n];
  Cells<n> cells;
  OctavePoints(octave, ys, x, y, z);
  LocateCells(x, y, z, i0, j0, k0, cells);
  if (!InOneCell(i0, j0, k0)) {
    AddOctaveBatch<kFused, kFinite>(hash, octave, ys, acc);
    return;
  }
  OneCellGradients(hash.permutation(), i0[0], j0[0], k0[0], cells.steps, cells.gradients);
  SumCorners<n, kFinite>(cells, sum);
  AddTerms<n, kFused>(octave, sum, acc);
}
#endif

// Adds one octave's terms to the partial sums of a row: full vectors in
// place, the last few samples through the zero-padded tail buffers.
template <bool kFused, bool kFinite, bool kSmall = false>
void AddOctaveToRow(const CornerHash& hash, const Octave& octave, const float* HWY_RESTRICT ys,
                    std::size_t full, float* HWY_RESTRICT row, const float* HWY_RESTRICT tail_ys,
                    float* HWY_RESTRICT tail_acc, bool has_tail) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t j = 0;
#if TERRAGRAM_NOISE_ONE_CELL
  if (octave.one_cell_likely) {
    for (; j + kInterleave * lanes <= full; j += kInterleave * lanes) {
      AddOctaveInOneCell<kFused, kFinite>(hash, octave, ys + j, row + j);
    }
  }
#endif
  for (; j + kInterleave * lanes <= full; j += kInterleave * lanes) {
    AddOctave<kInterleave, kFused, kFinite, kSmall>(hash, octave, ys + j, row + j);
  }
  for (; j < full; j += lanes) {
    AddOctave<1, kFused, kFinite, kSmall>(hash, octave, ys + j, row + j);
  }
  if (has_tail) AddOctave<1, kFused, kFinite, kSmall>(hash, octave, tail_ys, tail_acc);
}

void FillNoiseRows(const FieldParams& params, const float* HWY_RESTRICT xs, std::size_t nx,
                   const float* HWY_RESTRICT ys, std::size_t ny, int z,
                   float* HWY_RESTRICT out) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  const CornerHash hash(params);
  const float zf = static_cast<float>(z);
  // About the lattice distance one batch of samples spans per unit of
  // frequency: the skew adds a third along each axis.
  const float batch_span = ny > 1 ? 2.0f * std::fabs(ys[ny - 1] - ys[0]) /
                                        static_cast<float>(ny - 1) *
                                        static_cast<float>(kInterleave * lanes - 1)
                                  : 0.0f;
  const std::size_t full = ny - ny % lanes;
  const std::size_t rest = ny - full;
  HWY_ALIGN float tail_ys[HWY_MAX_BYTES / sizeof(float)] = {};
  HWY_ALIGN float tail_acc[HWY_MAX_BYTES / sizeof(float)];
  std::memcpy(tail_ys, ys + full, rest * sizeof(float));
  // The largest |y| (the tail's padding is 0), for whether an octave's
  // points are finite: |y * frequency| rounds from |y| * |frequency|, and
  // rounding keeps the order, so the largest product is largest_y's.
  bool ys_finite = true;
  float largest_y = 0.0f;
  for (std::size_t j = 0; j < ny; ++j) {
    ys_finite = ys_finite && std::isfinite(ys[j]);
    largest_y = std::max(largest_y, std::fabs(ys[j]));
  }
  for (std::size_t i = 0; i < nx; ++i) {
    const float x = xs[i];
    float* HWY_RESTRICT row = out + i * ny;
    // The octave loop runs outside the loop over the row, so what an octave
    // shares is set up once per row, and the row's partial sums (starting
    // at +0.0, as the reference's) stay in the cache between octaves.
    std::fill(row, row + ny, 0.0f);
    std::fill(tail_acc, tail_acc + lanes, 0.0f);
    float frequency = params.frequency;
    float amplitude = params.amplitude;
    for (std::uint32_t o = 0; o < params.octaves; ++o) {
      const float scale = SimplexNoise::point_scale * amplitude;
      const bool fused = std::isfinite(scale);
      const bool finite = std::isfinite(x * frequency) && std::isfinite(zf * frequency) &&
                          ys_finite && std::isfinite(largest_y * std::fabs(frequency));
      // Whether, besides, |x| + |y| + |z| < 3e6 at every point, so that the
      // skewed coordinates (at most 4/3 of that) lie within 2^22, as
      // LocateCells with kSmall needs.
      const bool small = finite && static_cast<double>(std::fabs(x * frequency)) +
                                           static_cast<double>(largest_y) * std::fabs(frequency) +
                                           static_cast<double>(std::fabs(zf * frequency)) <
                                       3.0e6;
      const Octave octave{hn::Set(df, x * frequency), hn::Set(df, zf * frequency),
                          hn::Set(df, frequency), hn::Set(df, fused ? scale : amplitude), fused,
                          batch_span * std::fabs(frequency) < 0.8f, finite};
      const bool has_tail = rest != 0;
      if (kWholeFloatCells && fused && small) {
        AddOctaveToRow<true, true, kWholeFloatCells>(hash, octave, ys, full, row, tail_ys, tail_acc,
                                                     has_tail);
      } else if (fused && finite) {
        AddOctaveToRow<true, true>(hash, octave, ys, full, row, tail_ys, tail_acc, has_tail);
      } else if (fused) {
        AddOctaveToRow<true, false>(hash, octave, ys, full, row, tail_ys, tail_acc, has_tail);
      } else if (finite) {
        AddOctaveToRow<false, true>(hash, octave, ys, full, row, tail_ys, tail_acc, has_tail);
      } else {
        AddOctaveToRow<false, false>(hash, octave, ys, full, row, tail_ys, tail_acc, has_tail);
      }
      frequency = frequency * params.lacunarity;
      amplitude = amplitude * params.gain;
    }
    std::memcpy(row + full, tail_acc, rest * sizeof(float));
    const VF m_bias = hn::Set(df, SimplexNoise::mBias);
    const VF a_bias = hn::Set(df, SimplexNoise::aBias);
    std::size_t j = 0;
    for (; j < full; j += lanes) {
      hn::StoreU(hn::Add(hn::Mul(hn::LoadU(df, row + j), m_bias), a_bias), df, row + j);
    }
    for (; j < ny; ++j) row[j] = (row[j] * SimplexNoise::mBias) + SimplexNoise::aBias;
  }
}

// make_point at n separate points (for tests of the single evaluation).
void MakePoints(const FieldParams& params, const float* HWY_RESTRICT xs,
                const float* HWY_RESTRICT ys, const float* HWY_RESTRICT zs, std::size_t n,
                float* HWY_RESTRICT out) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  const CornerHash hash(params);
  for (std::size_t j = 0; j < n; j += lanes) {
    const std::size_t count = n - j < lanes ? n - j : lanes;
    HWY_ALIGN float x[HWY_MAX_BYTES / sizeof(float)] = {};
    HWY_ALIGN float y[HWY_MAX_BYTES / sizeof(float)] = {};
    HWY_ALIGN float z[HWY_MAX_BYTES / sizeof(float)] = {};
    std::memcpy(x, xs + j, count * sizeof(float));
    std::memcpy(y, ys + j, count * sizeof(float));
    std::memcpy(z, zs + j, count * sizeof(float));
    const VF px[1] = {hn::Load(df, x)};
    const VF py[1] = {hn::Load(df, y)};
    const VF pz[1] = {hn::Load(df, z)};
    VF sum[1];
    CornerSums(hash, px, py, pz, sum);
    // Adding +0.0 gives a zero sum the reference's sign and changes nothing else.
    const VF point = hn::Mul(hn::Add(sum[0], hn::Zero(df)), hn::Set(df, SimplexNoise::point_scale));
    hn::Store(point, df, x);
    std::memcpy(out + j, x, count * sizeof(float));
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace terragram {

HWY_EXPORT(FillNoiseRows);
HWY_EXPORT(MakePoints);

namespace {

// Index of `target` in a table made by HWY_EXPORT: entry 0 picks the target
// on first use, then one entry per dynamic target in the order of the target
// bits, then the fallback. -1 when the target is not one of
// noiseFieldTargets().
int dispatchIndex(std::int64_t target) {
  bool known = false;
  for (std::int64_t t : noiseFieldTargets()) known = known || t == target;
  if (!known) return -1;
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
  return 0;  // the table holds the only target
#else
  const std::int64_t slot = HWY_CHOSEN_TARGET_SHIFT(target) | HWY_CHOSEN_TARGET_MASK_SCALAR;
  return static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<std::uint64_t>(slot)));
#endif
}

noise_simd_detail::FieldParams fieldParams(const SimplexNoise& noise) {
  noise_simd_detail::FieldParams params;
  const auto& table = noise.permutationTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    params.perm32[i] = static_cast<std::int32_t>(table[i]);
    params.perm8[i] = static_cast<std::uint8_t>(table[i]);
  }
  params.octaves = noise.maxOctaves();
  params.lacunarity = noise.lacunarityFactor();
  params.gain = noise.gainFactor();
  params.frequency = noise.startFrequency();
  params.amplitude = noise.startAmplitude();
  return params;
}

}  // namespace

void fillNoiseField(const SimplexNoise& noise, const float* xs, std::size_t nx, const float* ys,
                    std::size_t ny, int z, float* out) {
  const noise_simd_detail::FieldParams params = fieldParams(noise);
  HWY_DYNAMIC_DISPATCH(FillNoiseRows)(params, xs, nx, ys, ny, z, out);
}

std::vector<std::int64_t> noiseFieldTargets() {
#if HWY_TARGETS == HWY_STATIC_TARGET
  // Built for its one target alone (WebAssembly), without run-time
  // detection, which is Highway's library rather than its headers.
  return {HWY_STATIC_TARGET};
#else
  return hwy::SupportedAndGeneratedTargets();
#endif
}

bool fillNoiseFieldOn(std::int64_t target, const SimplexNoise& noise, const float* xs,
                      std::size_t nx, const float* ys, std::size_t ny, int z, float* out) {
  const int index = dispatchIndex(target);
  if (index < 0) return false;
  const noise_simd_detail::FieldParams params = fieldParams(noise);
  HWY_DISPATCH_TABLE(FillNoiseRows)[index](params, xs, nx, ys, ny, z, out);
  return true;
}

bool makePointsOn(std::int64_t target, const SimplexNoise& noise, const float* xs,
                  const float* ys, const float* zs, std::size_t n, float* out) {
  const int index = dispatchIndex(target);
  if (index < 0) return false;
  const noise_simd_detail::FieldParams params = fieldParams(noise);
  HWY_DISPATCH_TABLE(MakePoints)[index](params, xs, ys, zs, n, out);
  return true;
}

}  // namespace terragram
#endif  // HWY_ONCE

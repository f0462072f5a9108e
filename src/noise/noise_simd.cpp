// SIMD kernel of the fractal noise field (interface in noise_simd.h).
//
// One lane per sample, several samples of one row at a time; octaves stay
// sequential per lane. Each lane performs exactly the scalar reference's
// sequence of single-precision operations: a multiply followed by an add is
// never fused, comparisons are the same strict ones, float-to-int conversion
// gives INT32_MIN for NaN and out-of-range values, integer sums wrap, and a
// corner whose attenuation is negative contributes a literal +0.0. Hence the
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
// simplex corners at once; this must precede every Highway header.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#include "noise/noise_simd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "noise/SimplexNoise.h"

#ifndef TERRAGRAM_NOISE_SIMD_PARAMS
#define TERRAGRAM_NOISE_SIMD_PARAMS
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
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "noise/noise_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using noise_simd_detail::FieldParams;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using MF = hn::Mask<DF>;

constexpr float kSkew = SimplexNoise::general_skew;
constexpr float kUnskew1 = 1.0f * SimplexNoise::general_unskew;
constexpr float kUnskew2 = 2.0f * SimplexNoise::general_unskew;
constexpr float kUnskew3 = 3.0f * SimplexNoise::general_unskew;

// Truncation toward zero; NaN and values outside the int range give
// INT32_MIN, which is what the x86 conversion instructions produce.
// (Highway's ConvertTo saturates positive overflow instead.)
HWY_INLINE VI TruncateToInt(VF v) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
  return VI{_mm512_cvttps_epi32(v.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return VI{_mm256_cvttps_epi32(v.raw)};
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
  return VI{_mm_cvttps_epi32(v.raw)};
#else
  const DF df;
  const DI di;
  const MF in_range = hn::And(hn::Ge(v, hn::Set(df, -2147483648.0f)),
                              hn::Lt(v, hn::Set(df, 2147483648.0f)));
  // Out-of-range lanes are zeroed before the conversion, which must not see them.
  const VI truncated = hn::ConvertTo(di, hn::IfThenElseZero(in_range, v));
  return hn::IfThenElse(hn::RebindMask(di, in_range), truncated,
                        hn::Set(di, INT32_MIN));
#endif
}

// myfloor: truncation, minus one unless v >= 0 (so a negative whole number n
// gives n - 1, and NaN gives INT32_MIN - 1, wrapped to INT32_MAX).
HWY_INLINE VI MyFloor(VF v) {
  const DF df;
  const DI di;
  const VI truncated = TruncateToInt(v);
  return hn::IfThenElse(hn::RebindMask(di, hn::Ge(v, hn::Zero(df))), truncated,
                        hn::Sub(truncated, hn::Set(di, 1)));
}

// Which of simplex corners 1 and 2 lie one step further along each axis than
// the cell's origin (corner 0 is the origin, corner 3 is one step along all).
struct CornerSteps {
  MF i1, j1, k1, i2, j2, k2;
};

// Per corner c, the permutation-table entry whose low three bits choose
// corner c's gradient: P[(i0 + ci + P[(j0 + cj + P[(k0 + ck) & 255]) & 255]) & 255].
// The bits above the lowest eight are unspecified.
struct CornerGradients {
  VI g0, g1, g2, g3;
};

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
// Only the low byte of each sum reaches the table, so the four corners are
// hashed together in the four bytes of each 32-bit lane, with byte adds (no
// carries between corners), and each level is one 64-byte table lookup.
class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params)
      : t0_(_mm512_load_si512(params.perm8)),
        t1_(_mm512_load_si512(params.perm8 + 64)),
        t2_(_mm512_load_si512(params.perm8 + 128)),
        t3_(_mm512_load_si512(params.perm8 + 192)) {}

  HWY_INLINE CornerGradients operator()(VI i0, VI j0, VI k0, const CornerSteps& s) const {
    const __m512i level1 = lookup(_mm512_add_epi8(spread(k0), steps(s.k1, s.k2)));
    const __m512i level2 =
        lookup(_mm512_add_epi8(_mm512_add_epi8(spread(j0), steps(s.j1, s.j2)), level1));
    const __m512i level3 =
        lookup(_mm512_add_epi8(_mm512_add_epi8(spread(i0), steps(s.i1, s.i2)), level2));
    return {VI{level3}, VI{_mm512_srli_epi32(level3, 8)}, VI{_mm512_srli_epi32(level3, 16)},
            VI{_mm512_srli_epi32(level3, 24)}};
  }

 private:
  // The low byte of each lane, copied into all four bytes.
  static HWY_INLINE __m512i spread(VI v) {
    const __m512i low_byte = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0x00000000);
    return _mm512_shuffle_epi8(v.raw, low_byte);
  }

  // Byte c of each lane: corner c's step (0 or 1) along one axis.
  static HWY_INLINE __m512i steps(MF corner1, MF corner2) {
    const __m512i corner3 = _mm512_set1_epi32(0x01000000);
    const __m512i with1 =
        _mm512_mask_or_epi32(corner3, corner1.raw, corner3, _mm512_set1_epi32(0x00000100));
    return _mm512_mask_or_epi32(with1, corner2.raw, with1, _mm512_set1_epi32(0x00010000));
  }

  // P[b] for every byte b: the two two-register byte permutes cover entries
  // 0..127 and 128..255, and bit 7 of the index picks between them.
  HWY_INLINE __m512i lookup(__m512i index) const {
    const __m512i low_half = _mm512_permutex2var_epi8(t0_, index, t1_);
    const __m512i high_half = _mm512_permutex2var_epi8(t2_, index, t3_);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low_half, high_half);
  }

  __m512i t0_, t1_, t2_, t3_;
};
#else
// One gather per corner and level.
class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params) : table_(params.perm32) {}

  HWY_INLINE CornerGradients operator()(VI i0, VI j0, VI k0, const CornerSteps& s) const {
    const DI di;
    const VI pk0 = lookup(k0);
    const VI pk1 = lookup(hn::Add(k0, hn::Set(di, 1)));
    const VI pk_1 = hn::IfThenElse(hn::RebindMask(di, s.k1), pk1, pk0);
    const VI pk_2 = hn::IfThenElse(hn::RebindMask(di, s.k2), pk1, pk0);
    return {lookup(hn::Add(i0, lookup(hn::Add(j0, pk0)))),
            lookup(hn::Add(stepIf(s.i1, i0), lookup(hn::Add(stepIf(s.j1, j0), pk_1)))),
            lookup(hn::Add(stepIf(s.i2, i0), lookup(hn::Add(stepIf(s.j2, j0), pk_2)))),
            lookup(hn::Add(hn::Add(i0, hn::Set(di, 1)),
                           lookup(hn::Add(hn::Add(j0, hn::Set(di, 1)), pk1))))};
  }

 private:
  static HWY_INLINE VI stepIf(MF condition, VI v) {
    const DI di;
    return hn::IfThenElse(hn::RebindMask(di, condition), hn::Add(v, hn::Set(di, 1)), v);
  }

  // P[n & 255] in every lane.
  HWY_INLINE VI lookup(VI n) const {
    const DI di;
    return hn::GatherIndex(di, table_, hn::And(n, hn::Set(di, 255)));
  }

  const std::int32_t* table_;
};
#endif

// Component kAxis of the gradient chosen by the low three bits of `gradient`:
// -1.0 where bit kAxis is set, else +1.0. The components multiply, like the
// reference's table entries do (flipping the sign bit would differ on NaN).
template <int kAxis>
HWY_INLINE VF GradientComponent(VI gradient) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2)
  constexpr auto g = [](int index) { return (index >> kAxis) & 1 ? -1.0f : 1.0f; };
#endif
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
  // The permute reads the low four bits: entries 8..15 repeat 0..7.
  const __m512 table = _mm512_setr_ps(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7), g(0), g(1),
                                      g(2), g(3), g(4), g(5), g(6), g(7));
  return VF{_mm512_permutexvar_ps(gradient.raw, table)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  // The permute reads the low three bits.
  const __m256 table = _mm256_setr_ps(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7));
  return VF{_mm256_permutevar8x32_ps(table, gradient.raw)};
#else
  const DF df;
  const DU du;
  const auto sign = hn::And(hn::ShiftLeft<31 - kAxis>(hn::BitCast(du, gradient)),
                            hn::Set(du, 0x80000000u));
  return hn::BitCast(df, hn::Or(hn::BitCast(du, hn::Set(df, 1.0f)), sign));
#endif
}

// radial_attenuation of one corner in every lane: +0.0 where the attenuation
// is negative, else attenuation^4 times the dot product with the gradient
// chosen by the low three bits of `gradient`.
HWY_INLINE VF Contribution(VF d0, VF d1, VF d2, VI gradient) {
  const DF df;
  const VF test_product = hn::Sub(
      hn::Sub(hn::Sub(hn::Set(df, SimplexNoise::attenuation_radius), hn::Mul(d0, d0)),
              hn::Mul(d1, d1)),
      hn::Mul(d2, d2));
  const VF g0 = GradientComponent<0>(gradient);
  const VF g1 = GradientComponent<1>(gradient);
  const VF g2 = GradientComponent<2>(gradient);
  const VF dot_product =
      hn::Add(hn::Add(hn::Mul(d0, g0), hn::Mul(d1, g1)), hn::Mul(d2, g2));
  const VF squared = hn::Mul(test_product, test_product);
  return hn::IfThenZeroElse(hn::Lt(test_product, hn::Zero(df)),
                            hn::Mul(hn::Mul(squared, squared), dot_product));
}

// make_point in every lane.
HWY_INLINE VF MakePoint(const CornerHash& hash, VF x, VF y, VF z) {
  const DF df;

  // Skew to the cubic lattice and find the cell.
  const VF skew = hn::Mul(hn::Add(hn::Add(x, y), z), hn::Set(df, kSkew));
  const VI i0 = MyFloor(hn::Add(x, skew));
  const VI j0 = MyFloor(hn::Add(y, skew));
  const VI k0 = MyFloor(hn::Add(z, skew));

  // Unskew: offset of the point from the cell's origin corner.
  const VF unskew = hn::Mul(hn::ConvertTo(df, hn::Add(hn::Add(i0, j0), k0)),
                            hn::Set(df, SimplexNoise::general_unskew));
  const VF x0 = hn::Add(hn::Sub(x, hn::ConvertTo(df, i0)), unskew);
  const VF y0 = hn::Add(hn::Sub(y, hn::ConvertTo(df, j0)), unskew);
  const VF z0 = hn::Add(hn::Sub(z, hn::ConvertTo(df, k0)), unskew);

  // The reference's branches on x0 < y0, y0 < z0, x0 < z0, as per-lane
  // masks of the corner offsets; every combination of the three outcomes
  // (NaN makes all three false) maps to the branch the reference takes.
  const MF a = hn::Lt(x0, y0);
  const MF b = hn::Lt(y0, z0);
  const MF c = hn::Lt(x0, z0);
  const MF b_or_c = hn::Or(b, c);
  CornerSteps steps;
  steps.i1 = hn::Not(hn::Or(a, c));
  steps.j1 = hn::AndNot(b, a);
  steps.k1 = hn::Or(hn::And(a, b), hn::AndNot(a, c));
  steps.i2 = hn::Not(hn::And(a, b_or_c));
  steps.j2 = hn::Or(a, hn::Not(b_or_c));
  steps.k2 = b_or_c;

  // Offsets from the other corners. Subtracting the offset 0.0 leaves a
  // value unchanged bit for bit, so only the lanes with offset 1 subtract.
  const VF one = hn::Set(df, 1.0f);
  const VF u1 = hn::Set(df, kUnskew1);
  const VF u2 = hn::Set(df, kUnskew2);
  const VF u3 = hn::Set(df, kUnskew3);
  const VF x0m1 = hn::Sub(x0, one);
  const VF y0m1 = hn::Sub(y0, one);
  const VF z0m1 = hn::Sub(z0, one);
  const VF x1 = hn::Add(hn::IfThenElse(steps.i1, x0m1, x0), u1);
  const VF y1 = hn::Add(hn::IfThenElse(steps.j1, y0m1, y0), u1);
  const VF z1 = hn::Add(hn::IfThenElse(steps.k1, z0m1, z0), u1);
  const VF x2 = hn::Add(hn::IfThenElse(steps.i2, x0m1, x0), u2);
  const VF y2 = hn::Add(hn::IfThenElse(steps.j2, y0m1, y0), u2);
  const VF z2 = hn::Add(hn::IfThenElse(steps.k2, z0m1, z0), u2);
  const VF x3 = hn::Add(x0m1, u3);
  const VF y3 = hn::Add(y0m1, u3);
  const VF z3 = hn::Add(z0m1, u3);

  const CornerGradients gradients = hash(i0, j0, k0, steps);
  VF final_sum = hn::Zero(df);
  final_sum = hn::Add(final_sum, Contribution(x0, y0, z0, gradients.g0));
  final_sum = hn::Add(final_sum, Contribution(x1, y1, z1, gradients.g1));
  final_sum = hn::Add(final_sum, Contribution(x2, y2, z2, gradients.g2));
  final_sum = hn::Add(final_sum, Contribution(x3, y3, z3, gradients.g3));
  return hn::Mul(final_sum, hn::Set(df, SimplexNoise::point_scale));
}

// The field value at (x, y[lane]) on the plane zf, as fillField computes it.
HWY_INLINE VF FieldValue(const FieldParams& params, const CornerHash& hash, float x,
                         VF y, float zf) {
  const DF df;
  float frequency = params.frequency;
  float amplitude = params.amplitude;
  VF final_val = hn::Zero(df);
  for (std::uint32_t octave = 0; octave < params.octaves; ++octave) {
    const VF point = MakePoint(hash, hn::Set(df, x * frequency),
                               hn::Mul(y, hn::Set(df, frequency)), hn::Set(df, zf * frequency));
    final_val = hn::Add(final_val, hn::Mul(point, hn::Set(df, amplitude)));
    frequency = frequency * params.lacunarity;
    amplitude = amplitude * params.gain;
  }
  return hn::Add(hn::Mul(final_val, hn::Set(df, SimplexNoise::mBias)),
                 hn::Set(df, SimplexNoise::aBias));
}

void FillNoiseRows(const FieldParams& params, const float* HWY_RESTRICT xs, std::size_t nx,
                   const float* HWY_RESTRICT ys, std::size_t ny, int z,
                   float* HWY_RESTRICT out) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  const CornerHash hash(params);
  const float zf = static_cast<float>(z);
  for (std::size_t i = 0; i < nx; ++i) {
    const float x = xs[i];
    float* HWY_RESTRICT row = out + i * ny;
    std::size_t j = 0;
    for (; j + lanes <= ny; j += lanes) {
      hn::StoreU(FieldValue(params, hash, x, hn::LoadU(df, ys + j), zf), df, row + j);
    }
    if (j < ny) {
      // The last few samples of the row go through a zero-padded vector.
      HWY_ALIGN float tail[HWY_MAX_BYTES / sizeof(float)] = {};
      const std::size_t rest = ny - j;
      std::memcpy(tail, ys + j, rest * sizeof(float));
      hn::Store(FieldValue(params, hash, x, hn::Load(df, tail), zf), df, tail);
      std::memcpy(row + j, tail, rest * sizeof(float));
    }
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
    hn::Store(MakePoint(hash, hn::Load(df, x), hn::Load(df, y), hn::Load(df, z)), df, x);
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
  for (std::int64_t t : hwy::SupportedAndGeneratedTargets()) known = known || t == target;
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

std::vector<std::int64_t> noiseFieldTargets() { return hwy::SupportedAndGeneratedTargets(); }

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

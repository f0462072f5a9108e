// The kernel's lane types and the few lane operations that every corner
// hash and the octave driver share: truncation and floor with the x86
// conversions' results, the gradient's +-1 components, and selects that
// keep masks in vector registers.
//
// Compiled once per SIMD target with noise_simd.cpp (Highway's
// foreach_target), hence the toggling guard instead of #pragma once.
#if defined(TERRAGRAM_NOISE_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TERRAGRAM_NOISE_LANES_INL_H_
#undef TERRAGRAM_NOISE_LANES_INL_H_
#else
#define TERRAGRAM_NOISE_LANES_INL_H_
#endif

#include <hwy/highway.h>
#include "noise/field_params.h"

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

#undef TERRAGRAM_NOISE_MASK_REGISTERS
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
#define TERRAGRAM_NOISE_MASK_REGISTERS 1
#else
#define TERRAGRAM_NOISE_MASK_REGISTERS 0
#endif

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
#elif HWY_TARGET == HWY_WASM
  // The saturating conversion gives INT32_MIN below the range already;
  // lanes at or above 2^31 and NaN lanes (neither is below 2^31) get it too.
  const v128_t below = wasm_f32x4_lt(v.raw, wasm_f32x4_splat(2147483648.0f));
  return VI{
      wasm_v128_bitselect(wasm_i32x4_trunc_sat_f32x4(v.raw), wasm_i32x4_splat(INT32_MIN), below)};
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
#if TERRAGRAM_NOISE_MASK_REGISTERS
  const __mmask16 below = _mm512_cmp_ps_mask(v.raw, _mm512_setzero_ps(), _CMP_NGE_UQ);
  const __m512i truncated = _mm512_cvttps_epi32(v.raw);
  return VI{_mm512_mask_sub_epi32(truncated, below, truncated, _mm512_set1_epi32(1))};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  // The comparison's all-ones lanes are -1.
  const __m256 below = _mm256_cmp_ps(v.raw, _mm256_setzero_ps(), _CMP_NGE_UQ);
  return VI{_mm256_add_epi32(_mm256_cvttps_epi32(v.raw), _mm256_castps_si256(below))};
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
  const __m128 below = _mm_cmpnge_ps(v.raw, _mm_setzero_ps());
  return VI{_mm_add_epi32(_mm_cvttps_epi32(v.raw), _mm_castps_si128(below))};
#elif HWY_TARGET == HWY_WASM
  // Not (v >= 0), all ones (-1) also for NaN.
  const v128_t below = wasm_v128_not(wasm_f32x4_ge(v.raw, wasm_f32x4_splat(0.0f)));
  return VI{wasm_i32x4_add(TruncateToInt(v).raw, below)};
#else
  const DF df;
  const DI di;
  const VI truncated = TruncateToInt(v);
  return hn::IfThenElse(hn::RebindMask(di, hn::Ge(v, hn::Zero(df))), truncated,
                        hn::Sub(truncated, hn::Set(di, 1)));
#endif
}

// A comparison's lanes as a vector, all ones where true. On WebAssembly the
// vector is hidden from the compiler, which otherwise turns bitwise
// operations on it into selects (v128.bitselect, three instructions in V8
// where an and or an andnot is one).
template <class D>
HWY_INLINE hn::Vec<D> MaskVec(D d, hn::Mask<D> mask) {
  hn::Vec<D> v = hn::VecFromMask(d, mask);
#if HWY_TARGET == HWY_WASM
  __asm__("" : "+r"(v.raw));
#endif
  return v;
}

// MyFloor as a whole float, for finite v with |v| < 2^22: truncation,
// minus one where v < 0. Never -0.0: a truncated -0.0 gets +0.0 added.
HWY_INLINE VF WholeFloor(VF v) {
  const DF df;
  return hn::Add(hn::Trunc(v), hn::And(MaskVec(df, hn::Lt(v, hn::Zero(df))), hn::Set(df, -1.0f)));
}

// The int of a whole float w with |w| <= 2^22: w + 1.5 * 2^23 is exact, and
// its bits are those of 1.5 * 2^23 plus w.
HWY_INLINE VI WholeToInt(VF w) {
  const DF df;
  const DI di;
  constexpr float kBias = 12582912.0f;  // 1.5 * 2^23
  return hn::Sub(hn::BitCast(di, hn::Add(w, hn::Set(df, kBias))), hn::Set(di, 0x4B400000));
}

// d times component kAxis of the gradient chosen by the low three bits of
// `gradient` (the bits above them are ignored): -1.0 where bit kAxis is set,
// else +1.0. The components multiply, like the reference's table entries do:
// on a NaN the multiply keeps the sign, where flipping the sign bit would
// not. With kNotNaN the caller knows that d is never NaN (see
// Octave::finite); then multiplying by -1.0 is exactly flipping the sign bit,
// and by +1.0 changes nothing, so the sign is XORed in, which runs on any of
// the vector pipes instead of the two that multiply.
template <int kAxis, bool kNotNaN = false>
HWY_INLINE VF TimesGradient(VF d, VI gradient) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2)
  constexpr auto g = [](int index) { return (index >> kAxis) & 1 ? -1.0f : 1.0f; };
#endif
#if TERRAGRAM_NOISE_MASK_REGISTERS
  // The permute reads the low four bits: entries 8..15 repeat 0..7.
  if constexpr (kNotNaN) {
    constexpr auto sign = [](int index) { return (index >> kAxis) & 1 ? -0.0f : 0.0f; };
    const __m512 signs =
        _mm512_setr_ps(sign(0), sign(1), sign(2), sign(3), sign(4), sign(5), sign(6), sign(7),
                       sign(0), sign(1), sign(2), sign(3), sign(4), sign(5), sign(6), sign(7));
    return VF{_mm512_xor_ps(d.raw, _mm512_permutexvar_ps(gradient.raw, signs))};
  } else {
    const __m512 table = _mm512_setr_ps(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7), g(0),
                                        g(1), g(2), g(3), g(4), g(5), g(6), g(7));
    return hn::Mul(d, VF{_mm512_permutexvar_ps(gradient.raw, table)});
  }
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  // The permute reads the low three bits.
  if constexpr (kNotNaN) {
    // The sign bits alone: -0.0 where bit kAxis is set, else +0.0.
    constexpr auto sign = [](int index) { return (index >> kAxis) & 1 ? -0.0f : 0.0f; };
    const __m256 signs = _mm256_setr_ps(sign(0), sign(1), sign(2), sign(3), sign(4), sign(5),
                                        sign(6), sign(7));
    return VF{_mm256_xor_ps(d.raw, _mm256_permutevar8x32_ps(signs, gradient.raw))};
  } else {
    const __m256 table = _mm256_setr_ps(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7));
    return hn::Mul(d, VF{_mm256_permutevar8x32_ps(table, gradient.raw)});
  }
#else
  const DF df;
  const DU du;
  const auto sign = hn::And(hn::ShiftLeft<31 - kAxis>(hn::BitCast(du, gradient)),
                            hn::Set(du, 0x80000000u));
  if constexpr (kNotNaN) {
    return hn::Xor(d, hn::BitCast(df, sign));
  } else {
    return hn::Mul(d, hn::BitCast(df, hn::Or(hn::BitCast(du, hn::Set(df, 1.0f)), sign)));
  }
#endif
}

// Lane masks are vectors here, all ones where true: on AVX-512 this keeps
// them out of the mask registers, which the core writes only about once per
// cycle. yes where `mask`, else no, bit by bit.
template <class V>
HWY_INLINE V Select(VI mask, V yes, V no) {
#if TERRAGRAM_NOISE_MASK_REGISTERS
  const DI di;
  const hn::DFromV<V> d;
  return hn::BitCast(d, VI{_mm512_ternarylogic_epi32(mask.raw, hn::BitCast(di, yes).raw,
                                                     hn::BitCast(di, no).raw, 0xca)});
#else
  const hn::DFromV<V> d;
  return hn::IfThenElse(hn::MaskFromVec(hn::BitCast(d, mask)), yes, no);
#endif
}

// Which of simplex corners 1 and 2 lie one step further along each axis than
// the cell's origin (corner 0 is the origin, corner 3 is one step along all).
struct CornerSteps {
  VI i1, j1, k1, i2, j2, k2;
};

// The gradient bits of a simplex's four corners, corner c's in byte c of
// each lane: what the byte-wise hashes (AVX-512 with VBMI, AVX2) produce.
struct PackedCornerGradients {
  VI packed;
  template <int kCorner, int kAxis, bool kNotNaN>
  HWY_INLINE VF Times(VF d) const {
    return TimesGradient<kAxis, kNotNaN>(d, hn::ShiftRight<8 * kCorner>(packed));
  }
  // From corner c's gradient bits in byte c of each lane.
  static HWY_INLINE PackedCornerGradients FromPacked(VI packed) { return {packed}; }
};

}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#endif  // TERRAGRAM_NOISE_LANES_INL_H_

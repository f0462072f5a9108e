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

#undef TERRAGRAM_NOISE_MASK_REGISTERS
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
#define TERRAGRAM_NOISE_MASK_REGISTERS 1
#else
#define TERRAGRAM_NOISE_MASK_REGISTERS 0
#endif

// How many vectors of samples one pass of the row loop evaluates side by
// side. An evaluation is a long chain of dependent operations (and gathers
// are slow); interleaving independent ones lets the core fill its pipes
// instead of waiting on that chain, until spills outweigh the gain (measured
// per target).
// The loops over the interleaved vectors must be unrolled for that, hence
// the unroll pragmas on them.
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
constexpr std::size_t kInterleave = 3;
#elif HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2 || \
                       HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
constexpr std::size_t kInterleave = 2;
#else
constexpr std::size_t kInterleave = 1;
#endif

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
#else
  const DF df;
  const DI di;
  const VI truncated = TruncateToInt(v);
  return hn::IfThenElse(hn::RebindMask(di, hn::Ge(v, hn::Zero(df))), truncated,
                        hn::Sub(truncated, hn::Set(di, 1)));
#endif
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
  // (AVX-512 keeps the multiply: the sign flip has not been measured there.)
  // The permute reads the low four bits: entries 8..15 repeat 0..7.
  const __m512 table = _mm512_setr_ps(g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7), g(0), g(1),
                                      g(2), g(3), g(4), g(5), g(6), g(7));
  return hn::Mul(d, VF{_mm512_permutexvar_ps(gradient.raw, table)});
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

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
// Only the low byte of each sum reaches the table, so four hashes share each
// 32-bit lane, one per byte, with byte adds (no carries between them), and
// each level is one 64-byte table lookup. The lookups hash all eight corners
// of the cell, which needs only i0, j0 and k0 and so runs while the simplex
// is still being chosen; the simplex's four corners are then picked out of
// the eight with one byte permute. Byte c of the result holds corner c's
// gradient bits.
struct CornerGradients {
  VI packed;
  template <int kCorner, int kAxis, bool kNotNaN>
  HWY_INLINE VF Times(VF d) const {
    return TimesGradient<kAxis, kNotNaN>(d, hn::ShiftRight<8 * kCorner>(packed));
  }
};

class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params)
      : t0_(_mm512_load_si512(params.perm8)),
        t1_(_mm512_load_si512(params.perm8 + 64)),
        t2_(_mm512_load_si512(params.perm8 + 128)),
        t3_(_mm512_load_si512(params.perm8 + 192)),
        // Each byte of lane l: 4 * l, the lane's own first byte; corner 3
        // (byte 3) steps along all three axes: 64 + 2 + 1.
        pick3_(_mm512_add_epi32(
            _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                                1, 0),
                               _mm512_set1_epi32(0x04040404)),
            _mm512_set1_epi32(0x43000000))) {}

  HWY_INLINE CornerGradients operator()(VI i0, VI j0, VI k0, const CornerSteps& s) const {
    // Byte b of a lane stands for the step (b >> 1) & 1 along y and b & 1
    // along z: P[k0 + ck], then P[j0 + cj + P[k0 + ck]].
    const __m512i pk = lookup(_mm512_add_epi8(spread(k0), _mm512_set1_epi32(0x01000100)));
    const __m512i pjk = lookup(
        _mm512_add_epi8(_mm512_add_epi8(spread(j0), _mm512_set1_epi32(0x01010000)), pk));
    // The cell's eight corners, with no step and with a step along x.
    const __m512i near = _mm512_add_epi8(spread(i0), pjk);
    const __m512i x_near = lookup(near);
    const __m512i x_far = lookup(_mm512_add_epi8(near, _mm512_set1_epi32(0x01010101)));
    // Byte c of each lane of the picking permute: the lane's own first byte,
    // plus 2 for a step along y, 1 along z and 64 (the second table) along x.
    // Corner 0 takes no step.
    __m512i pick = orIf(s.i1, 0x00004000, pick3_);
    pick = orIf(s.j1, 0x00000200, pick);
    pick = orIf(s.k1, 0x00000100, pick);
    pick = orIf(s.i2, 0x00400000, pick);
    pick = orIf(s.j2, 0x00020000, pick);
    pick = orIf(s.k2, 0x00010000, pick);
    return {VI{_mm512_permutex2var_epi8(x_near, pick, x_far)}};
  }

  template <std::size_t n>
  HWY_INLINE void operator()(const VI (&i0)[n], const VI (&j0)[n], const VI (&k0)[n],
                             const CornerSteps (&s)[n], CornerGradients (&out)[n]) const {
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < n; ++p) out[p] = (*this)(i0[p], j0[p], k0[p], s[p]);
  }

 private:
  // The low byte of each lane, copied into all four bytes.
  static HWY_INLINE __m512i spread(VI v) {
    const __m512i low_byte = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0x00000000);
    return _mm512_shuffle_epi8(v.raw, low_byte);
  }

  // v | (mask & bits): one three-input logic instruction.
  static HWY_INLINE __m512i orIf(VI mask, int bits, __m512i v) {
    return _mm512_ternarylogic_epi32(mask.raw, _mm512_set1_epi32(bits), v, 0xea);
  }

  // P[b] for every byte b: the two two-register byte permutes cover entries
  // 0..127 and 128..255, and bit 7 of the index picks between them.
  HWY_INLINE __m512i lookup(__m512i index) const {
    const __m512i low_half = _mm512_permutex2var_epi8(t0_, index, t1_);
    const __m512i high_half = _mm512_permutex2var_epi8(t2_, index, t3_);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low_half, high_half);
  }

  __m512i t0_, t1_, t2_, t3_;
  __m512i pick3_;
};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
// The same byte-wise hashing as with AVX-512's byte permutes, four hashes
// per 32-bit lane, but the table lookups are byte shuffles of 16-entry
// slices of the table held in registers (see ByteTable) instead of gathers,
// which cost as much as a dozen simple operations each. The simplex's four
// corners are picked before the last level, which is then looked up once.
// Byte c of the result holds corner c's gradient bits.
struct CornerGradients {
  VI packed;
  template <int kCorner, int kAxis, bool kNotNaN>
  HWY_INLINE VF Times(VF d) const {
    return TimesGradient<kAxis, kNotNaN>(d, hn::ShiftRight<8 * kCorner>(packed));
  }
  // From corner c's gradient bits in byte c of each lane.
  static HWY_INLINE CornerGradients FromPacked(VI packed) { return {packed}; }
};

using DU8 = hn::Repartition<std::uint8_t, DI>;
using DI8 = hn::Repartition<std::int8_t, DI>;
using VU8 = hn::Vec<DU8>;
using VI8 = hn::Vec<DI8>;
using DU16 = hn::Repartition<std::uint16_t, DI>;

// A table of up to 256 bytes looked up by byte shuffles, 16 entries each.
// Every slice of 16 entries is shuffled by the index's low four bits, and
// the index's upper bits then pick among the slices' results: one of them
// through the shuffles' own zeroing (a shuffle gives 0 where its index has
// bit 7 set) and an OR, the others by a tree of byte blends. The tree is
// shallow, so the lookup adds little to the chain of dependent operations
// an evaluation is. Each entry comes out exactly, bit for bit: the ORs and
// blends only move bytes.
template <std::size_t kSlices>
class ByteTable {
  static_assert(kSlices == 8 || kSlices == 16);

 public:
  // entries[0 .. 16 * kSlices - 1]
  explicit ByteTable(const std::uint8_t* entries) {
    for (std::size_t s = 0; s < kSlices; ++s) {
      for (std::size_t b = 0; b < sizeof(slices_[s]); ++b) slices_[s][b] = entries[16 * s + b % 16];
    }
  }

  // entries[index[p]] in every byte of out[p], for m independent vectors of
  // indices below 16 * kSlices: each slice is loaded once for all of them.
  template <std::size_t m>
  HWY_INLINE void operator()(const VU8 (&index)[m], VU8 (&out)[m]) const {
    if constexpr (kSlices == 16) {
      lookup256(index, out);
    } else {
      lookup128(index, out);
    }
  }

 private:
  // Slice t (t < 8) is shuffled by the index itself and slice t + 8 by the
  // index with bit 7 flipped, so ORing the two picks between them by bit 7;
  // bits 4, 5 and 6, each shifted up to bit 7, then pick among the eight.
  template <std::size_t m>
  HWY_INLINE void lookup256(const VU8 (&index)[m], VU8 (&out)[m]) const {
    __m256i flipped[m], picked[m][8];
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < m; ++p) {
      flipped[p] = _mm256_xor_si256(index[p].raw, _mm256_set1_epi8(static_cast<char>(0x80)));
    }
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < 8; ++t) {
      const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(slices_[t]));
      const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(slices_[t + 8]));
      #pragma GCC unroll 4
      for (std::size_t p = 0; p < m; ++p) {
        picked[p][t] = _mm256_or_si256(_mm256_shuffle_epi8(low, index[p].raw),
                                       _mm256_shuffle_epi8(high, flipped[p]));
      }
    }
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < m; ++p) {
      __m256i* level = picked[p];
      // The 16-bit shifts carry bits across bytes, but only into bits below
      // bit 7, which the blends do not read.
      const __m256i bit4 = _mm256_slli_epi16(index[p].raw, 3);
      const __m256i bit5 = _mm256_slli_epi16(index[p].raw, 2);
      const __m256i bit6 = _mm256_slli_epi16(index[p].raw, 1);
      #pragma GCC unroll 4
      for (std::size_t t = 0; t < 4; ++t) {
        level[t] = _mm256_blendv_epi8(level[2 * t], level[2 * t + 1], bit4);
      }
      level[0] = _mm256_blendv_epi8(level[0], level[1], bit5);
      level[1] = _mm256_blendv_epi8(level[2], level[3], bit5);
      out[p] = VU8{_mm256_blendv_epi8(level[0], level[1], bit6)};
    }
  }

  // Indices below 128, whose bit 7 is clear: the shuffles of even slices
  // see the index's low four bits with bit 7 set where bit 4 is (so they
  // give 0 there), those of odd slices where it is not; ORing the two picks
  // between neighbouring slices, and bits 5 and 6 pick among the four.
  template <std::size_t m>
  HWY_INLINE void lookup128(const VU8 (&index)[m], VU8 (&out)[m]) const {
    __m256i even_index[m], odd_index[m], picked[m][4];
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < m; ++p) {
      const __m256i low = _mm256_and_si256(index[p].raw, _mm256_set1_epi8(0x0f));
      const __m256i bit4 = _mm256_and_si256(_mm256_slli_epi16(index[p].raw, 3),
                                            _mm256_set1_epi8(static_cast<char>(0x80)));
      even_index[p] = _mm256_or_si256(low, bit4);
      odd_index[p] = _mm256_xor_si256(even_index[p], _mm256_set1_epi8(static_cast<char>(0x80)));
    }
    #pragma GCC unroll 4
    for (std::size_t t = 0; t < 4; ++t) {
      const __m256i even = _mm256_load_si256(reinterpret_cast<const __m256i*>(slices_[2 * t]));
      const __m256i odd = _mm256_load_si256(reinterpret_cast<const __m256i*>(slices_[2 * t + 1]));
      #pragma GCC unroll 4
      for (std::size_t p = 0; p < m; ++p) {
        picked[p][t] = _mm256_or_si256(_mm256_shuffle_epi8(even, even_index[p]),
                                       _mm256_shuffle_epi8(odd, odd_index[p]));
      }
    }
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < m; ++p) {
      __m256i* level = picked[p];
      const __m256i bit5 = _mm256_slli_epi16(index[p].raw, 2);
      const __m256i bit6 = _mm256_slli_epi16(index[p].raw, 1);
      level[0] = _mm256_blendv_epi8(level[0], level[1], bit5);
      level[1] = _mm256_blendv_epi8(level[2], level[3], bit5);
      out[p] = VU8{_mm256_blendv_epi8(level[0], level[1], bit6)};
    }
  }

  // Each slice twice over, for the two 128-bit halves of an AVX2 register.
  alignas(32) std::uint8_t slices_[kSlices][32];
};

class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params)
      : perm_(params.perm8), table_(params.perm8), low_bits_(lowBitPairs(params).data()) {
    const DU8 du8;
    alignas(32) std::uint8_t spread[32], pick3[32];
    for (std::size_t b = 0; b < 32; ++b) {
      spread[b] = static_cast<std::uint8_t>(b / 4 * 4 % 16);
      // Corner 3 (byte 3) steps along all three axes: bytes 2 + 1 of the
      // lane's level-two hashes.
      pick3[b] = static_cast<std::uint8_t>(spread[b] + (b % 4 == 3 ? 3 : 0));
    }
    spread_ = hn::Load(du8, spread);
    pick3_ = hn::Load(du8, pick3);
    alignas(32) std::uint8_t spread_pair[32], pick_first[32], pick_second[32];
    for (std::size_t b = 0; b < 32; ++b) {
      spread_pair[b] = static_cast<std::uint8_t>(spread[b] + (b % 4 < 2 ? 0 : 2));
      pick_first[b] = static_cast<std::uint8_t>(spread[b] + b % 2);
      pick_second[b] = static_cast<std::uint8_t>(spread[b] + 2 + b % 2);
    }
    spread_pair_ = hn::Load(du8, spread_pair);
    pick_first_ = hn::Load(du8, pick_first);
    pick_second_ = hn::Load(du8, pick_second);
  }

  // The permutation table, one byte per entry.
  const std::uint8_t* permutation() const { return perm_; }

  template <std::size_t n>
  HWY_INLINE void operator()(const VI (&i0)[n], const VI (&j0)[n], const VI (&k0)[n],
                             const CornerSteps (&s)[n], CornerGradients (&out)[n]) const {
    const DI di;
    const DU8 du8;
    // The first level, P[k0] and P[k0 + 1], for two vectors at once: bytes
    // 0 and 1 of a lane for vector 2q, bytes 2 and 3 for vector 2q + 1 (or
    // again for 2q when n is odd).
    constexpr std::size_t kPairs = (n + 1) / 2;
    VU8 pair_index[kPairs], pair_entries[kPairs];
    #pragma GCC unroll 4
    for (std::size_t q = 0; q < kPairs; ++q) {
      const VI second = 2 * q + 1 < n ? k0[2 * q + 1] : k0[2 * q];
      const DU16 du16;
      const VU8 low_bytes = hn::BitCast(
          du8, hn::OddEven(hn::BitCast(du16, hn::ShiftLeft<16>(second)), hn::BitCast(du16, k0[2 * q])));
      pair_index[q] = hn::Add(hn::TableLookupBytes(low_bytes, spread_pair_), bytes(0x01000100));
    }
    table_(pair_index, pair_entries);
    // Byte b of a lane stands for the step (b >> 1) & 1 along y and b & 1
    // along z: P[j0 + cj + P[k0 + ck]].
    VU8 index[n], entries[n];
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < n; ++p) {
      const VU8 pk = hn::TableLookupBytes(pair_entries[p / 2], p % 2 ? pick_second_ : pick_first_);
      index[p] = hn::Add(hn::Add(spread(j0[p]), bytes(0x01010000)), pk);
    }
    table_(index, entries);
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < n; ++p) {
      // Byte c of each lane of the picking shuffle: the lane's own first
      // byte, plus 2 for a step along y and 1 along z. Corner 0 takes no step.
      VI pick = hn::BitCast(di, pick3_);
      pick = hn::Or(pick, hn::And(s[p].j1, hn::Set(di, 0x00000200)));
      pick = hn::Or(pick, hn::And(s[p].k1, hn::Set(di, 0x00000100)));
      pick = hn::Or(pick, hn::And(s[p].j2, hn::Set(di, 0x00020000)));
      pick = hn::Or(pick, hn::And(s[p].k2, hn::Set(di, 0x00010000)));
      const VU8 picked = hn::TableLookupBytes(entries[p], hn::BitCast(du8, pick));
      // Then the step along x, for the last level: P[i0 + ci + ...].
      VI steps_x = hn::Or(hn::And(s[p].i1, hn::Set(di, 0x00000100)),
                          hn::And(s[p].i2, hn::Set(di, 0x00010000)));
      steps_x = hn::Or(steps_x, hn::Set(di, 0x01000000));
      const VU8 step_x = hn::Add(spread(i0[p]), hn::BitCast(du8, steps_x));
      index[p] = hn::Add(picked, step_x);
      // Only the low three bits of the last level count, so entries b and
      // b + 128 share a byte of the smaller table, as its low and high four
      // bits.
      entries[p] = hn::And(index[p], hn::Set(du8, 0x7f));
    }
    VU8 pairs[n];
    low_bits_(entries, pairs);
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < n; ++p) out[p] = {hn::BitCast(di, lowBits(pairs[p], index[p]))};
  }

 private:
  // The low byte of each lane, copied into all four bytes.
  HWY_INLINE VU8 spread(VI v) const {
    const DU8 du8;
    return hn::TableLookupBytes(hn::BitCast(du8, v), spread_);
  }

  static HWY_INLINE VU8 bytes(std::uint32_t lane) {
    const DU8 du8;
    const DI di;
    return hn::BitCast(du8, hn::Set(di, static_cast<std::int32_t>(lane)));
  }

  // Only the low three bits of the last level count, so entries b and
  // b + 128 share a byte, as its low and high four bits: half the slices.
  struct LowBitPairs {
    std::uint8_t bytes[128];
    const std::uint8_t* data() const { return bytes; }
  };
  static LowBitPairs lowBitPairs(const FieldParams& params) {
    LowBitPairs pairs;
    for (std::size_t b = 0; b < 128; ++b) {
      pairs.bytes[b] =
          static_cast<std::uint8_t>((params.perm8[b] & 7) | (params.perm8[b + 128] & 7) << 4);
    }
    return pairs;
  }

  // P[index] & 7 in the low three bits of every byte (the bits above them
  // are not cleared), from the byte pair = entries [index & 127] of the
  // smaller table: shifted down four bits where the index is 128 or more.
  // The 16-bit shift moves the next byte's bits into the top four bits only.
  static HWY_INLINE VU8 lowBits(VU8 pair, VU8 index) {
    const DU8 du8;
    const DI8 di8;
    const DU16 du16;
    const VU8 high = hn::BitCast(du8, hn::ShiftRight<4>(hn::BitCast(du16, pair)));
    return hn::BitCast(du8, hn::IfNegativeThenElse(hn::BitCast(di8, index), hn::BitCast(di8, high),
                                                   hn::BitCast(di8, pair)));
  }

  const std::uint8_t* perm_;
  ByteTable<16> table_;
  ByteTable<8> low_bits_;
  VU8 spread_, pick3_, spread_pair_, pick_first_, pick_second_;
};
#else
// Per corner c, the permutation-table entry whose low three bits choose
// corner c's gradient: P[(i0 + ci + P[(j0 + cj + P[(k0 + ck) & 255]) & 255]) & 255].
struct CornerGradients {
  VI g[4];
  template <int kCorner, int kAxis, bool kNotNaN>
  HWY_INLINE VF Times(VF d) const {
    return TimesGradient<kAxis, kNotNaN>(d, g[kCorner]);
  }
  // From corner c's gradient bits in byte c of each lane.
  static HWY_INLINE CornerGradients FromPacked(VI packed) {
    return {{packed, hn::ShiftRight<8>(packed), hn::ShiftRight<16>(packed),
             hn::ShiftRight<24>(packed)}};
  }
};

// Two levels of the hash are folded into one table, row b holding
// P[(a + P[b]) & 255] at column a (for a up to 259, so that four bytes read
// at any column below 256 stay in the row). A corner's gradient is then
// rows[A][i0 + ci] with A = (j0 + cj + P[k0 + ck]) & 255, and one four-byte
// read at column i0 serves the corners with and without the step along x.
// Along the simplex, the step along x comes first, second or last, so two
// of the four corners differ only in it: three gathers serve all four,
// plus one for the pair P[k0], P[k0 + 1]. Only the low bits of a byte count.
class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params) : perm_(params.perm8) {
    for (std::size_t i = 0; i < sizeof(doubled_); ++i) doubled_[i] = params.perm8[i & 255];
    for (std::size_t b = 0; b < 256; ++b) {
      std::memcpy(rows_ + b * kRow, doubled_ + params.perm8[b], kRow);
    }
  }

  HWY_INLINE CornerGradients operator()(VI i0, VI j0, VI k0, const CornerSteps& s) const {
    const DI di;
    const VI low_byte = hn::Set(di, 255);
    const VI column = hn::And(i0, low_byte);
    const VI pair = gather(doubled_, hn::And(k0, low_byte));
    const VI pk0 = hn::And(pair, low_byte);
    const VI pk1 = hn::And(hn::ShiftRight<8>(pair), low_byte);
    // The corners without the step along x: (0, 0, 0), (0, 1, 1) and the
    // middle one, (0, 1, 0) or (0, 0, 1): corner 1's if it steps along y or
    // z, else corner 2's. Lane masks are -1, so subtracting one adds 1.
    const VI middle_y = Select(s.i1, s.j2, s.j1);
    const VI none = entries(hn::Add(j0, pk0), column);
    const VI both = entries(hn::Add(hn::Add(j0, hn::Set(di, 1)), pk1), column);
    const VI middle = entries(hn::Add(hn::Sub(j0, middle_y), Select(middle_y, pk0, pk1)), column);
    return {{none, Select(s.i1, hn::ShiftRight<8>(none), middle),
             Select(s.i2, hn::ShiftRight<8>(middle), both), hn::ShiftRight<8>(both)}};
  }

  template <std::size_t n>
  HWY_INLINE void operator()(const VI (&i0)[n], const VI (&j0)[n], const VI (&k0)[n],
                             const CornerSteps (&s)[n], CornerGradients (&out)[n]) const {
    #pragma GCC unroll 4
    for (std::size_t p = 0; p < n; ++p) out[p] = (*this)(i0[p], j0[p], k0[p], s[p]);
  }

  // The permutation table, one byte per entry.
  const std::uint8_t* permutation() const { return perm_; }

 private:
  static constexpr std::size_t kRow = 260;
  const std::uint8_t* perm_;

  // Four bytes of row a & 255 from column `column` on.
  HWY_INLINE VI entries(VI a, VI column) const {
    const DI di;
    const VI row = hn::And(a, hn::Set(di, 255));
    // row * 260, as shifts.
    return gather(rows_, hn::Add(hn::Add(hn::ShiftLeft<8>(row), hn::ShiftLeft<2>(row)), column));
  }

  // The four bytes at table + offset in every lane.
  static HWY_INLINE VI gather(const std::uint8_t* table, VI offset) {
    const DI di;
    return hn::GatherOffset(di, reinterpret_cast<const std::int32_t*>(table), offset);
  }

  // The permutation table twice over and a little more, as far as the last
  // row's copy reaches; the folded table.
  alignas(64) std::uint8_t doubled_[256 + kRow];
  alignas(64) std::uint8_t rows_[256 * kRow];
};
#endif

#undef TERRAGRAM_NOISE_ONE_CELL
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3)
#define TERRAGRAM_NOISE_ONE_CELL 1
#else
#define TERRAGRAM_NOISE_ONE_CELL 0
#endif

#if TERRAGRAM_NOISE_ONE_CELL
// True when every lane of the n vectors lies in the same cell, as most do
// in the low octaves, whose cells span many samples.
template <std::size_t n>
HWY_INLINE bool InOneCell(const VI (&i0)[n], const VI (&j0)[n], const VI (&k0)[n]) {
  const DI di;
#if HWY_TARGET == HWY_AVX2
  // Lane 0 in every lane by one permute, and one test at the end.
  const VI first = hn::Zero(di);
  const VI i{_mm256_permutevar8x32_epi32(i0[0].raw, first.raw)};
  const VI j{_mm256_permutevar8x32_epi32(j0[0].raw, first.raw)};
  const VI k{_mm256_permutevar8x32_epi32(k0[0].raw, first.raw)};
#else
  const VI i = hn::Set(di, hn::GetLane(i0[0]));
  const VI j = hn::Set(di, hn::GetLane(j0[0]));
  const VI k = hn::Set(di, hn::GetLane(k0[0]));
#endif
  VI differ = hn::Zero(di);
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    differ = hn::Or(differ, hn::Xor(i0[p], i));
    differ = hn::Or(differ, hn::Xor(j0[p], j));
    differ = hn::Or(differ, hn::Xor(k0[p], k));
  }
#if HWY_TARGET == HWY_AVX2
  return _mm256_testz_si256(differ.raw, differ.raw) != 0;
#else
  return hn::AllTrue(di, hn::Eq(differ, hn::Zero(di)));
#endif
}

// The gradients where every lane lies in the cell (i0, j0, k0) of lane 0:
// its eight corners are hashed once, by scalar loads (which run beside the
// vector work), into one byte each of a 64-bit table, byte 4 ci + 2 cj + ck
// for the corner that steps ci, cj, ck from the origin; one byte shuffle
// then picks each lane's four corners. Only the low eight bits of each sum
// index the table, as the reference's & 255 has it.
template <std::size_t n>
HWY_INLINE void OneCellGradients(const std::uint8_t* perm, VI i0, VI j0, VI k0,
                                 const CornerSteps (&s)[n], CornerGradients (&out)[n]) {
  const DI di;
  const hn::Repartition<std::uint64_t, DI> du64;
  const auto i = static_cast<std::uint8_t>(hn::GetLane(i0));
  const auto j = static_cast<std::uint8_t>(hn::GetLane(j0));
  const auto k = static_cast<std::uint8_t>(hn::GetLane(k0));
  std::uint64_t corners = 0;
  for (unsigned ck = 0; ck < 2; ++ck) {
    const std::uint8_t pk = perm[static_cast<std::uint8_t>(k + ck)];
    for (unsigned cj = 0; cj < 2; ++cj) {
      const std::uint8_t pjk = perm[static_cast<std::uint8_t>(j + cj + pk)];
      for (unsigned ci = 0; ci < 2; ++ci) {
        const std::uint64_t entry = perm[static_cast<std::uint8_t>(i + ci + pjk)];
        corners |= entry << (8 * (4 * ci + 2 * cj + ck));
      }
    }
  }
  const VI table = hn::BitCast(di, hn::Set(du64, corners));
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Byte c of each lane: corner c's place in the table. Corner 0 takes
    // no step, corner 3 all three.
    VI pick = hn::Set(di, 0x07000000);
    pick = hn::Or(pick, hn::And(s[p].i1, hn::Set(di, 0x00000400)));
    pick = hn::Or(pick, hn::And(s[p].j1, hn::Set(di, 0x00000200)));
    pick = hn::Or(pick, hn::And(s[p].k1, hn::Set(di, 0x00000100)));
    pick = hn::Or(pick, hn::And(s[p].i2, hn::Set(di, 0x00040000)));
    pick = hn::Or(pick, hn::And(s[p].j2, hn::Set(di, 0x00020000)));
    pick = hn::Or(pick, hn::And(s[p].k2, hn::Set(di, 0x00010000)));
    out[p] = CornerGradients::FromPacked(hn::TableLookupBytes(table, pick));
  }
}
#endif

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
  return hn::BitCast(di, hn::VecFromMask(df, hn::Lt(u, v)));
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

// The first half of make_point at n points: skew, cell, unskew, simplex
// choice and gradient hashes. Each step runs over all n points before the
// next starts, so that n independent chains interleave.
template <std::size_t n>
HWY_INLINE void LocateCells(const VF (&x)[n], const VF (&y)[n], const VF (&z)[n], VI (&i0)[n],
                            VI (&j0)[n], VI (&k0)[n], Cells<n>& cells) {
  const DF df;
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Skew to the cubic lattice and find the cell.
    const VF skew = hn::Mul(hn::Add(hn::Add(x[p], y[p]), z[p]), hn::Set(df, kSkew));
    i0[p] = MyFloor(hn::Add(x[p], skew));
    j0[p] = MyFloor(hn::Add(y[p], skew));
    k0[p] = MyFloor(hn::Add(z[p], skew));
  }
  #pragma GCC unroll 4
  for (std::size_t p = 0; p < n; ++p) {
    // Unskew: offset of the point from the cell's origin corner.
    const VF unskew = hn::Mul(hn::ConvertTo(df, hn::Add(hn::Add(i0[p], j0[p]), k0[p])),
                              hn::Set(df, SimplexNoise::general_unskew));
    cells.x0[p] = hn::Add(hn::Sub(x[p], hn::ConvertTo(df, i0[p])), unskew);
    cells.y0[p] = hn::Add(hn::Sub(y[p], hn::ConvertTo(df, j0[p])), unskew);
    cells.z0[p] = hn::Add(hn::Sub(z[p], hn::ConvertTo(df, k0[p])), unskew);
    cells.steps[p] = SimplexSteps(cells.x0[p], cells.y0[p], cells.z0[p]);
  }
}

template <std::size_t n>
HWY_INLINE void FindCells(const CornerHash& hash, const VF (&x)[n], const VF (&y)[n],
                          const VF (&z)[n], Cells<n>& cells) {
  VI i0[n], j0[n], k0[n];
  LocateCells(x, y, z, i0, j0, k0, cells);
  hash(i0, j0, k0, cells.steps, cells.gradients);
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
    AddCorner<1, kNotNaN>(sum[p], hn::Add(Select(s.i1, x0m1, x0), u1),
                          hn::Add(Select(s.j1, y0m1, y0), u1), hn::Add(Select(s.k1, z0m1, z0), u1),
                          gradients);
    AddCorner<2, kNotNaN>(sum[p], hn::Add(Select(s.i2, x0m1, x0), u2),
                          hn::Add(Select(s.j2, y0m1, y0), u2), hn::Add(Select(s.k2, z0m1, z0), u2),
                          gradients);
    AddCorner<3, kNotNaN>(sum[p], hn::Add(x0m1, u3), hn::Add(y0m1, u3), hn::Add(z0m1, u3),
                          gradients);
  }
}

// make_point's corner sums at n points in one go.
template <std::size_t n, bool kNotNaN = false>
HWY_INLINE void CornerSums(const CornerHash& hash, const VF (&x)[n], const VF (&y)[n],
                           const VF (&z)[n], VF (&sum)[n]) {
  Cells<n> cells;
  FindCells(hash, x, y, z, cells);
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
template <std::size_t n, bool kFused, bool kFinite>
HWY_INLINE void AddOctave(const CornerHash& hash, const Octave& octave,
                          const float* HWY_RESTRICT ys, float* HWY_RESTRICT acc) {
  VF x[n], y[n], z[n], sum[n];
  OctavePoints(octave, ys, x, y, z);
  CornerSums<n, kFinite>(hash, x, y, z, sum);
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
template <bool kFused, bool kFinite>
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
    AddOctave<kInterleave, kFused, kFinite>(hash, octave, ys + j, row + j);
  }
  for (; j < full; j += lanes) AddOctave<1, kFused, kFinite>(hash, octave, ys + j, row + j);
  if (has_tail) AddOctave<1, kFused, kFinite>(hash, octave, tail_ys, tail_acc);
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
      const Octave octave{hn::Set(df, x * frequency), hn::Set(df, zf * frequency),
                          hn::Set(df, frequency), hn::Set(df, fused ? scale : amplitude), fused,
                          batch_span * std::fabs(frequency) < 0.8f, finite};
      const bool has_tail = rest != 0;
      if (fused && finite) {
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

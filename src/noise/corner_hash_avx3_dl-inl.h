// The corner hash on AVX-512 with VBMI: the permutation table's lookups are
// byte permutes, four corners to a 32-bit lane.
//
// Compiled once per SIMD target with noise_simd.cpp (Highway's
// foreach_target), hence the toggling guard instead of #pragma once.
#if defined(TERRAGRAM_NOISE_CORNER_HASH_AVX3_DL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TERRAGRAM_NOISE_CORNER_HASH_AVX3_DL_INL_H_
#undef TERRAGRAM_NOISE_CORNER_HASH_AVX3_DL_INL_H_
#else
#define TERRAGRAM_NOISE_CORNER_HASH_AVX3_DL_INL_H_
#endif

#include <hwy/highway.h>
#include "noise/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
// Only the low byte of each sum reaches the table, so four hashes share each
// 32-bit lane, one per byte, with byte adds (no carries between them), and
// each level is one 64-byte table lookup. The lookups hash all eight corners
// of the cell, which needs only i0, j0 and k0 and so runs while the simplex
// is still being chosen; the simplex's four corners are then picked out of
// the eight with one byte permute. Byte c of the result holds corner c's
// gradient bits.
using CornerGradients = PackedCornerGradients;

class CornerHash {
 public:
  explicit CornerHash(const FieldParams& params)
      : perm_(params.perm8),
        t0_(_mm512_load_si512(params.perm8)),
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

  // The permutation table, one byte per entry.
  const std::uint8_t* permutation() const { return perm_; }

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

  const std::uint8_t* perm_;
  __m512i t0_, t1_, t2_, t3_;
  __m512i pick3_;
};
#endif  // HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL

}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#endif  // TERRAGRAM_NOISE_CORNER_HASH_AVX3_DL_INL_H_

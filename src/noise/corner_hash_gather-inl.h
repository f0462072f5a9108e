// The corner hash on every other target: gathers from a folded table that
// serves two levels of the hash at once.
//
// Compiled once per SIMD target with noise_simd.cpp (Highway's
// foreach_target), hence the toggling guard instead of #pragma once.
#if defined(TERRAGRAM_NOISE_CORNER_HASH_GATHER_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TERRAGRAM_NOISE_CORNER_HASH_GATHER_INL_H_
#undef TERRAGRAM_NOISE_CORNER_HASH_GATHER_INL_H_
#else
#define TERRAGRAM_NOISE_CORNER_HASH_GATHER_INL_H_
#endif

#include <hwy/highway.h>
#include <cstring>

#include "noise/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if !(HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2))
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
#if HWY_TARGET == HWY_WASM
    // WebAssembly has no gather: four loads straight into the lanes, where
    // Highway's version goes through memory twice.
    const v128_t o = offset.raw;
    v128_t v = wasm_i32x4_splat(0);
    v = wasm_v128_load32_lane(table + wasm_i32x4_extract_lane(o, 0), v, 0);
    v = wasm_v128_load32_lane(table + wasm_i32x4_extract_lane(o, 1), v, 1);
    v = wasm_v128_load32_lane(table + wasm_i32x4_extract_lane(o, 2), v, 2);
    v = wasm_v128_load32_lane(table + wasm_i32x4_extract_lane(o, 3), v, 3);
    return VI{v};
#else
    const DI di;
    return hn::GatherOffset(di, reinterpret_cast<const std::int32_t*>(table), offset);
#endif
  }

  // The permutation table twice over and a little more, as far as the last
  // row's copy reaches; the folded table.
  alignas(64) std::uint8_t doubled_[256 + kRow];
  alignas(64) std::uint8_t rows_[256 * kRow];
};
#endif  // !(HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2))

}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#endif  // TERRAGRAM_NOISE_CORNER_HASH_GATHER_INL_H_

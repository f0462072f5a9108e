// The corner hash on AVX2: the permutation table's lookups are byte
// shuffles of 16-entry slices held in registers, four corners to a lane.
//
// Compiled once per SIMD target with noise_simd.cpp (Highway's
// foreach_target), hence the toggling guard instead of #pragma once.
#if defined(TERRAGRAM_NOISE_CORNER_HASH_AVX2_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TERRAGRAM_NOISE_CORNER_HASH_AVX2_INL_H_
#undef TERRAGRAM_NOISE_CORNER_HASH_AVX2_INL_H_
#else
#define TERRAGRAM_NOISE_CORNER_HASH_AVX2_INL_H_
#endif

#include <hwy/highway.h>
#include <cstring>

#include "noise/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
// The same byte-wise hashing as with AVX-512's byte permutes, four hashes
// per 32-bit lane, but the table lookups are byte shuffles of 16-entry
// slices of the table held in registers (see ByteTable) instead of gathers,
// which cost as much as a dozen simple operations each. The simplex's four
// corners are picked before the last level, which is then looked up once.
// Byte c of the result holds corner c's gradient bits.
using CornerGradients = PackedCornerGradients;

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
#endif  // HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2

}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#endif  // TERRAGRAM_NOISE_CORNER_HASH_AVX2_INL_H_

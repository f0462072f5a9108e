// One-cell batches: where every lane of the interleaved vectors lies in one
// cell of the noise lattice, as most do in the low octaves, the cell's eight
// corners are hashed once for all of them.
//
// Compiled once per SIMD target with noise_simd.cpp (Highway's
// foreach_target), hence the toggling guard instead of #pragma once.
#if defined(TERRAGRAM_NOISE_ONE_CELL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TERRAGRAM_NOISE_ONE_CELL_INL_H_
#undef TERRAGRAM_NOISE_ONE_CELL_INL_H_
#else
#define TERRAGRAM_NOISE_ONE_CELL_INL_H_
#endif

#include <hwy/highway.h>

#include "noise/corner_hash_avx3_dl-inl.h"
#include "noise/corner_hash_avx2-inl.h"
#include "noise/corner_hash_gather-inl.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef TERRAGRAM_NOISE_ONE_CELL
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || \
                     HWY_TARGET == HWY_SSSE3)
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

}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#endif  // TERRAGRAM_NOISE_ONE_CELL_INL_H_

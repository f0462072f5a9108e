// FNV32a: the 32-bit FNV-1a hash, the program's only source of
// pseudo-random values (noise permutation, hashed palette).
#pragma once

#include <cstddef>
#include <cstdint>

namespace terragram {

inline constexpr std::uint32_t FNV_32_OFFSET_BASIS = 0x811C9DC5u;  // 2166136261
inline constexpr std::uint32_t FNV_32_PRIME = 0x01000193u;         // 16777619

// Hashes len bytes starting at data, in address order. Zero bytes give the
// offset basis.
inline std::uint32_t FNV32a(const void* data, std::size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t hval = FNV_32_OFFSET_BASIS;
  for (std::size_t i = 0; i < len; ++i) {
    hval ^= bytes[i];
    hval *= FNV_32_PRIME;
  }
  return hval;
}

// The four bytes of value, least significant first, whatever the host's
// byte order: multi-byte integers are always hashed little-endian.
inline std::uint32_t FNV32a(std::uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return FNV32a(bytes, sizeof bytes);
}

}  // namespace terragram

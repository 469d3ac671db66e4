// The slicing-by-8 engine as an inline function over a given table set: the
// library's instances (crc32_slice.cpp) and the tool's scanner, which inlines
// CRC32C2_8slice into its per-key loop, share this one implementation. Not
// installed: users call the functions of crc32_slice.h.
//
// The byte-wise table T_0 advances the register by one byte; T_k advances a
// byte by k further zero bytes, so the register after an 8-byte block is the
// XOR of 8 independent lookups, one per block byte, byte j of the block
// indexing row T_{7-j} (the first four bytes XORed with the register first).
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarn/crc32_slice.h>
#include "load_le.h"

namespace tarn::detail::crc {

using tarn::detail::load_le16;
using tarn::detail::load_le32;

// The register starts as all ones and the result is complemented, so leading
// and trailing zero bytes change the CRC.
constexpr std::uint32_t kCrcXor = 0xFFFFFFFFu;

inline std::uint32_t byte_step(const std::uint32_t* t0, std::uint32_t r,
                               unsigned char v) {
  return (r >> 8) ^ t0[(r ^ v) & 0xFF];
}

inline std::uint32_t crc_8slice(const CrcTableSet<8>& set, const void* data,
                                std::uint32_t length) {
  const auto& t = set.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;

  // Head: bytes up to the next multiple of 4, so that each block's words are
  // aligned. The boundary may lie past the end of a short input.
  std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(p)) & 3;
  if (head > length) head = length;
  std::size_t remaining = length - head;
  for (; head != 0; --head) r = byte_step(t[0], r, *p++);

  for (std::size_t blocks = remaining / 8; blocks != 0; --blocks, p += 8) {
    // The second word's lookups do not depend on the register, so they are
    // combined apart and stay off the loop's dependency chain; the
    // register's four lookups are then combined as a tree, not a chain.
    const std::uint32_t w1 = load_le32(p + 4);
    const std::uint32_t high = (t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF]) ^
                               (t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24]);
    const std::uint32_t x = r ^ load_le32(p);
    r = ((t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF]) ^
         (t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24])) ^
        high;
  }
  for (remaining %= 8; remaining != 0; --remaining) {
    r = byte_step(t[0], r, *p++);
  }
  return r ^ kCrcXor;
}

}  // namespace tarn::detail::crc

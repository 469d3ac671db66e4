// SPDX-License-Identifier: MIT
// The slicing-by-8 engine as an inline function over a given table set: the
// library's instances (crc32_slice.cpp) and the tool's scanner, which inlines
// CRC32C2_8slice into its per-key loop, share this one implementation. Not
// installed: users call the functions of crc32_slice.h.
//
// The byte-wise table T_0 advances the register by one byte; T_k advances a
// byte by k further zero bytes, so the register after an 8-byte block is the
// XOR of 8 independent lookups, one per block byte, byte j of the block
// indexing row T_{7-j} (the first four bytes XORed with the register first).
//
// Since the CRC is linear, the same lookups take a partial block of m bytes
// in one step: with the m bytes placed at the top of the 8 block positions
// and zeros below (entry 0 of every row is 0), byte j lands in row
// T_{m-1-j}, and the register's bytes that m bytes do not reach move down by
// m bytes. The input is taken as whole blocks from its first byte, at any
// alignment (the loads are unaligned ones), and its last 1 to 7 bytes in
// such a step: the number of bytes after the blocks, and the address, steer
// no branch. The number of blocks does (the loop), and so does a length
// that is a multiple of 8 (no last step) or below 4 (byte steps).
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarn/crc32_slice.h>
#include "load_le.h"

namespace tarn::detail::crc {

using tarn::detail::at_least;
using tarn::detail::load_le32;

// The register starts as all ones and the result is complemented, so leading
// and trailing zero bytes change the CRC.
constexpr std::uint32_t kCrcXor = 0xFFFFFFFFu;

// Byte j of x (little-endian) looked up in row T_{3-j} of `rows`, that is
// the rows from `rows[0]` = T_{k+3} down to T_k.
inline std::uint32_t word_lookups(const std::uint32_t (*rows)[256],
                                  std::uint32_t x) {
  return (rows[3][x & 0xFF] ^ rows[2][(x >> 8) & 0xFF]) ^
         (rows[1][(x >> 16) & 0xFF] ^ rows[0][x >> 24]);
}

// One byte through the byte-wise table T_0.
inline std::uint32_t byte_step(const std::uint32_t* t0, std::uint32_t r,
                               unsigned char v) {
  return (r >> 8) ^ t0[(r ^ v) & 0xFF];
}

// The lookups of a block: byte j of y (little-endian) in row T_{7-j}.
inline std::uint32_t block_lookups(const std::uint32_t (&t)[8][256],
                                   std::uint64_t y) {
  return word_lookups(&t[4], static_cast<std::uint32_t>(y)) ^
         word_lookups(&t[0], static_cast<std::uint32_t>(y >> 32));
}

// The register after the 8-byte block at p. The second word's lookups do
// not depend on the register and stay off the dependency chain of a loop of
// blocks.
inline std::uint32_t block_step(const std::uint32_t (&t)[8][256],
                                std::uint32_t r, const unsigned char* p) {
  const std::uint32_t high = word_lookups(&t[0], load_le32(p + 4));
  return word_lookups(&t[4], r ^ load_le32(p)) ^ high;
}

// The partial step over the last m bytes (m = 1 to 7), given at the top of
// `high` (the bits below them, `low` = 8 * (8 - m) of them, are dropped):
// r ^ the m bytes, moved up by 8 - m bytes, puts byte j where byte 8 - m + j
// of a block is looked up, row T_{m-1-j}, with zeros below it (entry 0 of
// every row is 0) and the register's bytes that m bytes do not reach moved
// out at the top; those move down by m bytes instead.
inline std::uint32_t last_step(const std::uint32_t (&t)[8][256],
                               std::uint32_t r, std::uint64_t high,
                               std::uint32_t m, std::uint32_t low) {
  const auto rest = static_cast<std::uint32_t>(std::uint64_t{r} >> (8 * m));
  return rest ^ block_lookups(t, ((high >> low) ^ r) << low);
}

inline std::uint32_t crc_8slice(const CrcTableSet<8>& set, const void* data,
                                std::uint32_t length) {
  const auto& t = set.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;
  if (length < 4) {
    // No word can be read: byte steps. Such keys are rare, and with a
    // length that repeats the loop is predicted.
    for (std::uint32_t i = length; i != 0; --i, ++p) r = byte_step(t[0], r, *p);
    return r ^ kCrcXor;
  }
  for (std::uint32_t i = length / 8; i != 0; --i, p += 8) r = block_step(t, r, p);
  // A length that is a multiple of 8 ends here; among keys of mixed lengths
  // one in eight does, so this branch is mostly predicted either way.
  const std::uint32_t last = length % 8;
  if (last == 0) return r ^ kCrcXor;
  // The last 1 to 7 bytes at the top of a word: the last four, and four
  // before them (the 8th to 5th last from 8 bytes on; else the first four,
  // moved up to meet the last four; where they overlap their bytes agree).
  const std::uint32_t low = 8 * (8 - last);
  const std::uint32_t long_input = at_least(length, 8);
  const unsigned char* end = p + last;
  const std::uint64_t last_bytes =
      std::uint64_t{load_le32(end - 4)} << 32 |
      std::uint64_t{load_le32(p - ((8 - last) & (0 - long_input)))}
          << (low & (long_input - 1));
  return last_step(t, r, last_bytes, last, low) ^ kCrcXor;
}

// Bytes that crc_8slice_slack may read after the input's last byte.
constexpr std::uint32_t kCrcSlack = 7;

// The same CRC for a caller that can let kCrcSlack bytes after the input be
// read (their values do not matter; nothing before the input is read): the
// last 1 to 7 bytes come from one 8-byte load, which makes inputs below 4
// bytes and the two-word assembly of the last bytes unnecessary. The tool's
// scanner may use it on its key buffer if the buffer keeps kCrcSlack
// readable bytes after its longest key; everyone else calls the library's
// functions, which read exactly the input.
[[gnu::always_inline]] inline std::uint32_t crc_8slice_slack(const CrcTableSet<8>& set,
                                      const void* data, std::uint32_t length) {
  const auto& t = set.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;
  for (std::uint32_t i = length / 8; i != 0; --i, p += 8) r = block_step(t, r, p);
  const std::uint32_t last = length % 8;
  if (last == 0) return r ^ kCrcXor;
  // The last bytes and the slack after them, XORed with the register and
  // moved up by 8 - last bytes: the slack and the register's unreached
  // bytes leave the word at the top, as in last_step.
  const std::uint64_t window =
      std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
  const auto rest = static_cast<std::uint32_t>(std::uint64_t{r} >> (8 * last));
  return (rest ^ block_lookups(t, (window ^ r) << (8 * (8 - last)))) ^ kCrcXor;
}

}  // namespace tarn::detail::crc

// SPDX-License-Identifier: MIT
// Tarn's three hashes of one key, for the scanner, which may read a few
// bytes past each key.
//
// Each of the three is one dependency chain through its loop: the CRC's
// table lookups, the FNV lanes' multiplications. Called one after the other
// on a long key, each chain runs alone, and the core has room for the
// others. So from kJointLength bytes on, their loops run as one: every round
// takes 48 bytes of each (three FNV1A_Brisvalen iterations, two
// FNV1A_CalderwispTRIADii iterations, three 16-byte CRC steps), and what is
// left of each loop and its last steps follow. The FNV hashes take the same
// steps in the same order as alone.
//
// The CRC is the longest chain: each step waits for the register of the one
// before, a lookup and the XORs after it, however many bytes the step takes.
// A 16-byte step is the slicing-by-8 step widened (byte j of the block looks
// up row T_{15-j}), with rows T_8 to T_15 built by the same definition as
// the library's T_1 to T_7 (CrcRows16): the same register, for half as many
// steps on the chain. Short keys keep the library's 8-byte steps.
#pragma once

#include <algorithm>
#include <cstdint>

#include <tarn/crc32_slice.h>
#include "crc32_slice_impl.h"
#include "fnv1a_lanes_impl.h"
#include "load_le.h"

namespace tarn {

// Bytes that key_hashes_slack may read after the key's last byte.
inline constexpr std::uint32_t kKeyHashesSlack =
    std::max(detail::fnv::kFnvSlack, detail::crc::kCrcSlack);

// FNV1A_Brisvalen, FNV1A_CalderwispTRIADii and CRC32C2_8slice, in order.
struct KeyHashes {
  std::uint32_t value[3];
};

// CRC32C2_8slice's rows T_0 to T_15: the library's T_0 to T_7 in `low`, and
// T_8 to T_15 in `high`, each T_k[i] = (T_{k-1}[i] >> 8) ^ T_0[T_{k-1}[i] &
// 0xFF], the register after the byte i and k zero bytes.
struct CrcRows16 {
  CrcTableSet<8> low;
  alignas(64) std::uint32_t high[8][256];
};

// Copies CRC32C2_8slice's set (built) into rows.low and extends it.
inline void build_crc_rows16(CrcRows16& rows) {
  rows.low = crc32c2_8slice_tables();
  const std::uint32_t(&t0)[256] = rows.low.rows[0];
  for (int k = 8; k < 16; ++k) {
    const std::uint32_t* before = k == 8 ? rows.low.rows[7] : rows.high[k - 9];
    for (int i = 0; i < 256; ++i) {
      rows.high[k - 8][i] = (before[i] >> 8) ^ t0[before[i] & 0xFF];
    }
  }
}

namespace detail {

// The shortest key whose loops run as one: one round of all three.
inline constexpr std::uint32_t kJointLength = 48;

// The register after the 16-byte block at p: as crc::block_step, the three
// words that the register does not enter looked up off its chain.
inline std::uint32_t crc_step16(const CrcRows16& rows, std::uint32_t r,
                                const unsigned char* p) {
  using crc::word_lookups;
  const std::uint32_t rest = word_lookups(&rows.high[0], load_le32(p + 4)) ^
                             (word_lookups(&rows.low.rows[4], load_le32(p + 8)) ^
                              word_lookups(&rows.low.rows[0], load_le32(p + 12)));
  return word_lookups(&rows.high[4], r ^ load_le32(p)) ^ rest;
}

// The key's three hashes, their loops run as one (n >= kJointLength).
[[gnu::always_inline]] inline KeyHashes joint_hashes(const CrcRows16& rows,
                                                     const unsigned char* key,
                                                     std::uint32_t n) {
  using fnv::kOffsetBasis;
  using fnv::mix;
  using fnv::pair;
  const auto& t = rows.low.rows;
  // FNV1A_Brisvalen: k + 1 iterations, a front track from the first byte and
  // a back track that ends at the last (as in fnv::brisvalen).
  const std::uint32_t k1 = n / 16;
  const unsigned char* front1 = key;
  const unsigned char* back1 = key + (n - 8 * k1 - 8);
  std::uint32_t left1 = k1 + 1;
  std::uint32_t a1 = kOffsetBasis, b1 = kOffsetBasis;
  // FNV1A_CalderwispTRIADii: the same with three lanes and 12-byte steps.
  const std::uint32_t k2 = n / 24;
  const unsigned char* front2 = key;
  const unsigned char* back2 = key + (n - 12 * k2 - 12);
  std::uint32_t left2 = k2 + 1;
  std::uint32_t a2 = kOffsetBasis, b2 = kOffsetBasis, c2 = kOffsetBasis;
  // CRC32C2_8slice: n / 8 whole 8-byte blocks, two to a 16-byte step, then
  // the last 0 to 7 bytes.
  const unsigned char* block = key;
  std::uint32_t left_blocks = n / 8;
  std::uint32_t r = crc::kCrcXor;

  const auto brisvalen_step = [&] {
    a1 = mix(a1, pair(front1, back1));
    b1 = mix(b1, pair(back1 + 4, front1 + 4));
    front1 += 8;
    back1 += 8;
  };
  const auto calderwisp_step = [&] {
    a2 = mix(a2, pair(front2, back2));
    b2 = mix(b2, pair(back2 + 4, front2 + 4));
    c2 = mix(c2, pair(front2 + 8, back2 + 8));
    front2 += 12;
    back2 += 12;
  };

  std::uint32_t rounds = std::min({left1 / 3, left2 / 2, left_blocks / 6});
  left1 -= 3 * rounds;
  left2 -= 2 * rounds;
  left_blocks -= 6 * rounds;
  for (; rounds != 0; --rounds) {
    for (int i = 0; i < 3; ++i, block += 16) r = crc_step16(rows, r, block);
    brisvalen_step();
    brisvalen_step();
    brisvalen_step();
    calderwisp_step();
    calderwisp_step();
  }
  for (; left1 != 0; --left1) brisvalen_step();
  for (; left2 != 0; --left2) calderwisp_step();
  for (; left_blocks >= 2; left_blocks -= 2, block += 16) {
    r = crc_step16(rows, r, block);
  }
  if (left_blocks != 0) {
    r = crc::block_step(t, r, block);
    block += 8;
  }
  a2 = mix(a2, fnv::rot(c2));

  // The CRC's last bytes and the slack after them, as in
  // crc::crc_8slice_slack.
  std::uint32_t crc = r;
  const std::uint32_t last = n % 8;
  if (last != 0) {
    const std::uint64_t window = std::uint64_t{load_le32(block)} |
                                 std::uint64_t{load_le32(block + 4)} << 32;
    const auto rest = static_cast<std::uint32_t>(std::uint64_t{r} >> (8 * last));
    crc = rest ^ crc::block_lookups(t, (window ^ r) << (8 * (8 - last)));
  }
  return KeyHashes{{fnv::finish(a1, b1), fnv::finish(a2, b2), crc ^ crc::kCrcXor}};
}

}  // namespace detail

// The three hashes of the n bytes at key, for a caller that lets
// kKeyHashesSlack bytes after them be read (their values do not matter;
// nothing before the key is read). `rows` are built (build_crc_rows16).
[[gnu::always_inline]] inline KeyHashes key_hashes_slack(
    const CrcRows16& rows, const unsigned char* key, std::uint32_t n) {
  if (n >= detail::kJointLength) return detail::joint_hashes(rows, key, n);
  return KeyHashes{{detail::fnv::brisvalen_slack(key, n),
                    detail::fnv::calderwisp_triadii_slack(key, n),
                    detail::crc::crc_8slice_slack(rows.low, key, n)}};
}

}  // namespace tarn

// SPDX-License-Identifier: MIT
// The hash functions as they were before their length handling went
// branch-free: the tail steps one branch per bit of the remaining count, the
// CRC's head and tail one byte per step. Kept in the benchmark only, so that
// one run can put the library beside what it replaced; it reads the library's
// table sets and must give the library's values (the benchmark checks).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tarn/crc32_slice.h>

namespace tarn_bench::prev {

inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline std::uint32_t load_le16(const unsigned char* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

constexpr std::uint32_t kOffsetBasis = 2166136261u;  // 32-bit FNV offset basis
constexpr std::uint32_t kLaneMultiplier = 709607u;   // not the FNV prime
constexpr int kRotation = 5;

inline std::uint32_t mix(std::uint32_t lane, std::uint32_t value) {
  return (lane ^ value) * kLaneMultiplier;
}

inline std::uint32_t rot(std::uint32_t x) { return std::rotl(x, kRotation); }

// Word pair: the word at `rotated` is rotated, the one at `plain` is not.
inline std::uint32_t pair(const unsigned char* rotated,
                          const unsigned char* plain) {
  return rot(load_le32(rotated)) ^ load_le32(plain);
}

// Tail steps on the r bytes at p; each step runs when its bit of r is set.
inline void tail(std::uint32_t& a, std::uint32_t& b, const unsigned char* p,
                 std::uint32_t r) {
  if (r & 16) {
    a = mix(a, pair(p, p + 4));
    b = mix(b, pair(p + 8, p + 12));
    p += 16;
  }
  if (r & 8) {
    a = mix(a, load_le32(p));
    b = mix(b, load_le32(p + 4));
    p += 8;
  }
  if (r & 4) {
    a = mix(a, load_le16(p));
    b = mix(b, load_le16(p + 2));
    p += 4;
  }
  if (r & 2) {
    a = mix(a, load_le16(p));
    p += 2;
  }
  if (r & 1) {
    // The last byte enters sign-extended: 0x80..0xFF become 0xFFFFFF80..
    a = mix(a, static_cast<std::uint32_t>(
                   static_cast<std::int32_t>(static_cast<std::int8_t>(*p))));
  }
}

inline std::uint32_t finish(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t x = (a ^ rot(b)) * kLaneMultiplier;
  return x ^ (x >> 16);
}

inline std::uint32_t brisvalen(const void* key, std::uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(key);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  if (n < 16) {
    tail(a, b, p, n);
    return finish(a, b);
  }
  // Front track: bytes 0 .. 8k+7; back track: bytes d .. n-1.
  const std::uint32_t k = n / 16;
  const unsigned char* back = p + (n - 8 * k - 8);
  for (std::uint32_t i = 0; i <= k; ++i, p += 8, back += 8) {
    a = mix(a, pair(p, back));
    b = mix(b, pair(back + 4, p + 4));
  }
  return finish(a, b);
}

inline std::uint32_t calderwisp_triadii(const void* key, std::uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(key);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  if (n < 24) {
    tail(a, b, p, n);
    return finish(a, b);
  }
  std::uint32_t c = kOffsetBasis;
  // Front track: bytes 0 .. 12k+11; back track: bytes d .. n-1.
  const std::uint32_t k = n / 24;
  const unsigned char* back = p + (n - 12 * k - 12);
  for (std::uint32_t i = 0; i <= k; ++i, p += 12, back += 12) {
    a = mix(a, pair(p, back));
    b = mix(b, pair(back + 4, p + 4));
    c = mix(c, pair(p + 8, back + 8));
  }
  a = mix(a, rot(c));
  return finish(a, b);
}

inline std::uint32_t pair16(const void* key, std::uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(key);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  for (std::uint32_t blocks = n / 16; blocks != 0; --blocks, p += 16) {
    a = mix(a, pair(p, p + 4));
    b = mix(b, pair(p + 8, p + 12));
  }
  tail(a, b, p, n % 16);
  return finish(a, b);
}

inline std::uint32_t triad24(const void* key, std::uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(key);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  std::uint32_t c = kOffsetBasis;
  for (std::uint32_t blocks = n / 24; blocks != 0; --blocks, p += 24) {
    a = mix(a, pair(p, p + 4));
    b = mix(b, pair(p + 8, p + 12));
    c = mix(c, pair(p + 16, p + 20));
  }
  if (n >= 24) a = mix(a, rot(c));
  tail(a, b, p, n % 24);
  return finish(a, b);
}

constexpr std::uint32_t kCrcXor = 0xFFFFFFFFu;

inline std::uint32_t byte_step(const std::uint32_t* t0, std::uint32_t r,
                               unsigned char v) {
  return (r >> 8) ^ t0[(r ^ v) & 0xFF];
}

inline std::uint32_t crc_8slice(const tarn::CrcTableSet<8>& set, const void* data,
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

inline std::uint32_t crc_4slice(const tarn::CrcTableSet<4>& set,
                                const void* data, std::uint32_t length) {
  const auto& t = set.rows;
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = kCrcXor;
  for (std::uint32_t words = length / 4; words != 0; --words, p += 4) {
    const std::uint32_t x = r ^ load_le32(p);
    r = t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^
        t[0][x >> 24];
  }
  if (length & 2) {
    const std::uint32_t x = r ^ load_le16(p);
    r = (r >> 16) ^ t[1][x & 0xFF] ^ t[0][(x >> 8) & 0xFF];
    p += 2;
  }
  if (length & 1) r = byte_step(t[0], r, *p);
  return r ^ kCrcXor;
}

// Copies of the library's table sets in this file's own static storage, so
// that these forms reach their tables as directly as the library does.
inline tarn::CrcTableSet<8> g_c2, g_castagnoli, g_ba0dc66b, g_90022004;
inline tarn::CrcTableSet<4> g_standard;

// Call after the library's builds.
inline void copy_tables() {
  g_c2 = tarn::crc32c2_8slice_tables();
  g_castagnoli = tarn::crc32c_8slice_tables();
  g_ba0dc66b = tarn::crc32_ba0dc66b_8slice_tables();
  g_90022004 = tarn::crc32_90022004_8slice_tables();
  g_standard = tarn::crc32_4slice_tables();
}

// Out-of-line entry points with the library's signatures: called, not
// inlined, as the library's own definitions are.
#define TARN_PREV_ENTRY(name, body)                                  \
  [[gnu::noinline]] inline std::uint32_t name(const void* key,       \
                                              std::uint32_t n) {     \
    return body;                                                     \
  }
TARN_PREV_ENTRY(FNV1A_Brisvalen, brisvalen(key, n))
TARN_PREV_ENTRY(FNV1A_CalderwispTRIADii, calderwisp_triadii(key, n))
TARN_PREV_ENTRY(FNV1A_Pair16, pair16(key, n))
TARN_PREV_ENTRY(FNV1A_Triad24, triad24(key, n))
TARN_PREV_ENTRY(CRC32C2_8slice, crc_8slice(g_c2, key, n))
TARN_PREV_ENTRY(CRC32C_8slice, crc_8slice(g_castagnoli, key, n))
TARN_PREV_ENTRY(CRC32_BA0DC66B_8slice, crc_8slice(g_ba0dc66b, key, n))
TARN_PREV_ENTRY(CRC32_90022004_8slice, crc_8slice(g_90022004, key, n))
TARN_PREV_ENTRY(CRC32_4slice, crc_4slice(g_standard, key, n))
#undef TARN_PREV_ENTRY

}  // namespace tarn_bench::prev

// The FNV-1a lane hashes as inline functions: the library's definitions
// (fnv1a_lanes.cpp) and the tool's scanner, which inlines them into its
// per-key loop, share this one implementation. Not installed: users call the
// functions of fnv1a_lanes.h.
//
// The four members share the lane step, the tail steps and the finish; they
// differ only in how their main loop walks the key. The two-track members
// compute their iteration count k + 1 and track offset d once per key; the
// lanes of one iteration are independent, so their multiplications overlap.
#pragma once

#include <bit>
#include <cstdint>

#include "load_le.h"

namespace tarn::detail::fnv {

using tarn::detail::load_le16;
using tarn::detail::load_le32;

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

}  // namespace tarn::detail::fnv

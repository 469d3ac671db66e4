// SPDX-License-Identifier: MIT
// The FNV-1a lane hashes as inline functions: the library's definitions
// (fnv1a_lanes.cpp) and the tool's scanner, which inlines them into its
// per-key loop, share this one implementation. Not installed: users call the
// functions of fnv1a_lanes.h.
//
// The four members share the lane step, the tail steps and the finish; they
// differ only in how their main loop walks the key. The two-track members
// compute their iteration count k + 1 and track offset d once per key; the
// lanes of one iteration are independent, so their multiplications overlap.
// The tail steps take no branch on most remaining counts (below): short keys
// of mixed lengths would mispredict one branch per bit of the count.
#pragma once

#include <bit>
#include <cstdint>

#include "load_le.h"

namespace tarn::detail::fnv {

using tarn::detail::load_le16;
using tarn::detail::load_le32;
using tarn::detail::load_le64;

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

// The tail steps take r remaining bytes (r = 0 to 23): T16, T8, T4, T2 and
// T1, each when its bit of r is set. T16 and tails of 1 to 3 bytes (after
// T16, if it ran) take branches; they are rare among short keys. From 4 to
// 15 bytes, T8 to T1 run whatever r is, so that no branch depends on the
// key's length: a step whose bit is clear reads the first tail bytes (which
// are there), masks them to zero and multiplies by 1, which leaves its lanes
// as they were. One row per r gives each step where it reads, its mask and
// its multiplier; only the lane multiplications wait on each other, the row
// and the addresses are known from r at once.
struct alignas(64) TailPlan {
  // All ones when the step's bit of r is set, else 0.
  std::uint32_t mask[4];
  // M when the step runs, else 1.
  std::uint32_t multiplier[4];
  // Where the steps read, from the first byte after T16: after the bytes
  // that the larger steps took (0 when the step does not run). T8 reads
  // two words, at[0] for lane A and at[4] for lane B.
  std::uint8_t at[5];
};

constexpr TailPlan tail_plan(std::uint32_t r) {
  TailPlan plan{};
  const std::uint32_t bits[4] = {8, 4, 2, 1};
  const std::uint32_t at[4] = {0, r & 8, r & 12, r & 14};
  for (int step = 0; step < 4; ++step) {
    const bool runs = (r & bits[step]) != 0;
    plan.mask[step] = runs ? ~0u : 0;
    plan.multiplier[step] = runs ? kLaneMultiplier : 1;
    plan.at[step] = static_cast<std::uint8_t>(runs ? at[step] : 0);
  }
  plan.at[4] = static_cast<std::uint8_t>((r & 8) != 0 ? at[0] + 4 : 0);
  return plan;
}

inline constexpr TailPlan kTailPlans[16] = {
    tail_plan(0),  tail_plan(1),  tail_plan(2),  tail_plan(3),
    tail_plan(4),  tail_plan(5),  tail_plan(6),  tail_plan(7),
    tail_plan(8),  tail_plan(9),  tail_plan(10), tail_plan(11),
    tail_plan(12), tail_plan(13), tail_plan(14), tail_plan(15)};

inline std::uint32_t sign_extended(unsigned char byte) {
  // 0x80..0xFF become 0xFFFFFF80..
  return static_cast<std::uint32_t>(
      static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
}

// Tail steps on the r bytes at p (r below 24; below 16 unless `kSixteen`).
template <bool kSixteen>
inline void tail(std::uint32_t& a, std::uint32_t& b, const unsigned char* p,
                 std::uint32_t r) {
  // T16 runs only for 16 to 23 remaining bytes: on the short path of the
  // three-lane members, keys of 16 to 23 bytes, which are few among short
  // keys; the branch is rarely mispredicted and the other keys save a step.
  if (kSixteen && (r & 16) != 0) {
    a = mix(a, pair(p, p + 4));
    b = mix(b, pair(p + 8, p + 12));
    p += 16;
    r -= 16;
  }
  // Below 4 bytes there is no word to read in place of a step not taken.
  // Such tails are rare among short keys (keys of 1 to 3 bytes, or 16 to 19
  // after T16), and they take T2 and T1 only.
  if (r < 4) {
    if (r & 2) a = mix(a, load_le16(p));
    if (r & 1) a = mix(a, sign_extended(p[r & 2]));
    return;
  }
  const TailPlan& plan = kTailPlans[r];
  a = (a ^ (load_le32(p + plan.at[0]) & plan.mask[0])) * plan.multiplier[0];
  b = (b ^ (load_le32(p + plan.at[4]) & plan.mask[0])) * plan.multiplier[0];
  {
    const unsigned char* q = p + plan.at[1];
    a = (a ^ (load_le16(q) & plan.mask[1])) * plan.multiplier[1];
    b = (b ^ (load_le16(q + 2) & plan.mask[1])) * plan.multiplier[1];
  }
  a = (a ^ (load_le16(p + plan.at[2]) & plan.mask[2])) * plan.multiplier[2];
  a = (a ^ (sign_extended(p[plan.at[3]]) & plan.mask[3])) * plan.multiplier[3];
}

// Bytes that the _slack members may read after the key's last byte.
constexpr std::uint32_t kFnvSlack = 8;

// The tail steps for a caller that lets kFnvSlack bytes after the key be
// read (r below 16): the steps' words come from two 8-byte loads, the first
// tail bytes and the 8 from where T4 starts, and are cut out of them with
// shifts and the plan's masks. No branch on r and no load depends on the
// plan's row, so the loads issue with the key's address; the bytes past the
// key that the loads take are masked off or shifted out.
[[gnu::always_inline]] inline void tail_slack(std::uint32_t& a, std::uint32_t& b,
                       const unsigned char* p, std::uint32_t r) {
  const TailPlan& plan = kTailPlans[r];
  const std::uint64_t first = load_le64(p);
  const std::uint64_t after8 = load_le64(p + (r & 8));  // T4's, T2's, T1's
  a = (a ^ (static_cast<std::uint32_t>(first) & plan.mask[0])) *
      plan.multiplier[0];
  b = (b ^ (static_cast<std::uint32_t>(first >> 32) & plan.mask[0])) *
      plan.multiplier[0];
  const auto t4 = static_cast<std::uint32_t>(after8);
  a = (a ^ (t4 & 0xFFFFu & plan.mask[1])) * plan.multiplier[1];
  b = (b ^ (t4 >> 16 & plan.mask[1])) * plan.multiplier[1];
  // T2 starts 4 bytes into after8 when T4 runs, T1 2 more when T2 runs.
  const auto t2 = static_cast<std::uint32_t>(after8 >> (8 * (r & 4)));
  a = (a ^ (t2 & 0xFFFFu & plan.mask[2])) * plan.multiplier[2];
  const auto t1 = static_cast<unsigned char>(after8 >> (8 * (r & 6)));
  a = (a ^ (sign_extended(t1) & plan.mask[3])) * plan.multiplier[3];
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
    tail<false>(a, b, p, n);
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
    tail<true>(a, b, p, n);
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
  // Keys of a multiple of 16 bytes have no tail; this branch is predicted
  // for them and for short keys, which always have one.
  if (n % 16 != 0) tail<false>(a, b, p, n % 16);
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
  if (n % 24 != 0) tail<true>(a, b, p, n % 24);
  return finish(a, b);
}

// FNV1A_Brisvalen and FNV1A_CalderwispTRIADii for a caller that lets
// kFnvSlack bytes after the key be read (their values do not matter; nothing
// before the key is read): keys shorter than the main loop's take
// tail_slack, which has no branch on the length. The tool's scanner uses
// them on its key buffer, which keeps the slack after its longest key;
// everyone else calls the library's functions, which read exactly the key.
[[gnu::always_inline]] inline std::uint32_t brisvalen_slack(const void* key, std::uint32_t n) {
  if (n >= 16) return brisvalen(key, n);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  tail_slack(a, b, static_cast<const unsigned char*>(key), n);
  return finish(a, b);
}

[[gnu::always_inline]] inline std::uint32_t calderwisp_triadii_slack(const void* key,
                                              std::uint32_t n) {
  if (n >= 24) return calderwisp_triadii(key, n);
  const auto* p = static_cast<const unsigned char*>(key);
  std::uint32_t a = kOffsetBasis;
  std::uint32_t b = kOffsetBasis;
  // T16 keeps its branch, as in tail (keys of 16 to 23 bytes are few).
  if ((n & 16) != 0) {
    a = mix(a, pair(p, p + 4));
    b = mix(b, pair(p + 8, p + 12));
    p += 16;
    n -= 16;
  }
  tail_slack(a, b, p, n);
  return finish(a, b);
}

}  // namespace tarn::detail::fnv

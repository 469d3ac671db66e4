// SPDX-License-Identifier: MIT
// The collisions' test: how far a table's collision count C (equally, its
// free slots F = C + m - n) lies from a random hash's, as a deviation and as
// a tail probability. The means and the variance are free_slots.h's.
//
//   collisions' z     (C - E[C]) / sd; where n > m from the free slots,
//                     (F - m q1) / sd, the same deviation (C = n - m + F)
//                     without n - m's cancellation
//
// z is given only where it means something: absent where the variance is
// below kCertainVariance (the count then takes one value with probability
// above 1 - 4e-12: m = 1, n <= 1, or a table so full that no slot is free
// but with odds like 2^-99). Where n > m the deviation is F - m q1, which
// keeps every digit of m q1 however small it is.
#pragma once

#include <cstdint>
#include <optional>

#include "expectation.h"

namespace tarn::stats {

// Deviation of an observed collision count from the random hash, in standard
// deviations, from the free slots where n > m (the collisions are then
// n - m + free). Absent where the count is certain (variance below
// kCertainVariance), where a deviation would be rounding divided by nothing.
std::optional<double> collisions_z(std::uint64_t collisions, const RandomExpectation& expected);

// How surprising an observed collision count is for a random hash: the
// two-sided tail probability 2 min(P(C >= c), P(C <= c)), at most 1 (1 where
// the count is certain: m = 1 or n <= 1). The normal law puts far too little
// weight in the tails where the count is small and skewed (one collision
// among 1,000 keys in 2^31 slots has probability 2.3e-4, not the 1e-900 of
// z = 65), so the tails come from the law of the occupied slots O = n - C,
//     P(O = k) = m (m-1) ... (m-k+1) S(n, k) / m^n,
// S(n, k) the ways to split n keys into k sets (Stirling's second kind):
//   - where n * min(n, m) <= 2^22, exactly, key by key (each takes a new
//     slot with probability (m - j)/m);
//   - else each P(O = k) by the saddlepoint of S(n, k) (collisions.cpp has
//     the form), exact for n - k <= 2 and k = 1, n; the tail away from the
//     mean summed outwards from the observed count, every count where the
//     terms' decay length (min(sd, sd^2 / deviation)) is under 16, else on a
//     grid of an 8th of it by the trapezoid rule with its end correction;
//     the other tail as 1 less that one.
// Where the variance underflows (more than about 700 keys a slot) but a
// slot is left free, the tail is as small as it truly is (3 keys 40,000
// times each in 16 slots leave 13 free with odds below 1e-300), never the
// certain count's 1.
// Against the exact law at m = 1024 .. 2^20, n = m/300 .. 30 m, from -8 to
// +12 standard deviations: within 6e-5 of the exact tail (relative; the
// most where C is 3 to 5, a point probability's 1e-4), within 1e-9 past
// 3 sd of large tables (the grid's 2e-5 lies within 2 sd, p above 0.05);
// the free slots' upper tail where the variance underflows within 1e-12 of
// the exact one (mpmath), or below 1e-300 where that is (tests/
// stats_oracle_test.py; the binomial law of the rarer count with the exact
// mean and variance gives as little as 0.66 of the collisions' upper tail
// at +7 sd in tables of 2^12 and 2^14 slots, 0.52 at 1e-202, and 1 where
// the variance underflows). At most some 25
// microseconds a call (an observed count near the mean, the longest sum).
double collisions_p_value(std::uint64_t collisions, const RandomExpectation& expected);

// The most heap memory collisions_p_value takes for n keys in m slots.
std::uint64_t collisions_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

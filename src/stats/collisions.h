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
// the count is certain). The normal law puts far too little weight in the
// tails where the count is small and skewed (one collision among 1,000 keys
// in 2^31 slots has probability 2.3e-4, not the 1e-900 of z = 65), so:
//   - where n * min(n, m) <= 2^22, the law of the occupied slots exactly,
//     key by key (each takes a new slot with probability (m - j)/m);
//   - else the rarer of the two counts, collisions C or free slots
//     F = C + m - n (the one with the smaller mean mu), as binomial with the
//     exact mean and variance: p = 1 - Var/mu, N = mu/p (N need not be
//     whole: P(X >= x) = I_p(x, N - x + 1), the regularized incomplete beta
//     function). That is the Poisson law of rare collisions in a sparse
//     table and of rare free slots in a full one;
//   - but where Var < mu / 2 (n near m: neither count is rare), the normal
//     law, which is closer there than the binomial, skewed the wrong way.
// Against the exact law at m = 4096 and 8192, from n = m/20 to 8m, at up to
// 7 standard deviations: within a factor 1.6 of the exact tail (1.25 at 5),
// mostly within 3%; the normal law alone is 100 times too thin at n = m/10.
double collisions_p_value(std::uint64_t collisions, const RandomExpectation& expected);

// The most heap memory collisions_p_value takes for n keys in m slots.
std::uint64_t collisions_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

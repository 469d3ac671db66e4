// SPDX-License-Identifier: MIT
// The colliding pairs: the pairs of keys that share a slot, what a chained
// table pays in comparisons beyond one a key.
//
//   colliding pairs   P = sum over slots of c (c - 1) / 2; the pair
//                     indicators are pairwise independent, each with
//                     probability 1/m, so
//                     E[P] = C(n,2) / m, Var[P] = C(n,2) (1/m) (1 - 1/m)
//   pairs' z          (P - E[P]) / sd = D / (2 m sd), D = 2 m P - n (n-1)
//   dispersion        X^2 = sum over slots (c - n/m)^2 / (n/m) = D/n + m - 1,
//                     the slot counts' Pearson statistic: mean m - 1,
//                     variance 2 (m-1) (1 - 1/n)
//
// How they are evaluated:
//   - D = 2 m P - n (n-1) in 128-bit integers (n below 2^46), else in long
//     double; E[P] and sd[P] in double.
//   - The law of P, for its two tails:
//       * where n <= m, P <= 4096 and m P(c >= 3) <= 64, by the table's
//         shapes (b_c slots holding c keys, K = sum c b_c, B = sum b_c):
//             P(shape) = n! / ((n-K)! prod (c!^b_c b_c!))
//                        * m (m-1) ... (m-B-n+K+1) / m^n,
//         summed over the shapes with at most P pairs, leaving out those
//         whose counts b_c (c >= 3) have Poisson(m P(c)) odds below e^-46;
//         for each choice of the b_c (c >= 3) the b_2 terms are summed
//         outwards from the largest by their ratio, to 1e-20 of the sum
//         (the last b_2 counted below P where the keys run out before the
//         pairs do). At most 2^18 steps (about 1 ms; more and the row is
//         dropped to the next form): 3,000 keys in 2^16 slots and sparser
//         tables;
//       * else exactly where the work m (n+1) (P+1) (sqrt(2P) + 2) + m n^2
//         is at most kExactPairsWork, from the slots' counts as independent
//         Poisson(n/m) values conditioned on their sum being n:
//             P(P = p) = P(S_m = n, P_m = p) / P(S_m = n),
//         the joint law of (keys, pairs) built one slot at a time, pairs
//         beyond the observed count kept in one cell (each of the m steps
//         rounds: about m 1e-16 of each tail, which is why the shapes go
//         first: 3e-11 at 2^20 slots);
//       * else, each tail the larger of two laws': the gamma law with P's
//         exact mean, variance and third cumulant
//             k3 = C(n,2) (1/m)(1 - 1/m)(1 - 2/m) + 6 C(n,3) (1/m^2)(1 - 1/m)
//         (the pair indicators are independent but for triangles: three
//         keys in one slot), and the chi-square law with m - 1 degrees of
//         freedom of X^2 (the counts' chi-square, whose skewness is right
//         only where the slots are full), half a pair of continuity
//         correction on either side. The upper tail is then the gamma law's
//         (the chi-square law's is too thin: 0.44 and 0.25 of the exact one
//         at +5 and +6 sd for 2,000 keys in 4,096 slots, where the gamma
//         law gives 0.92 and 0.84; 0.85 and 0.72 for 1,000 keys in 1,024
//         slots, 0.80 and 0.64 for 500 in 128), the
//         lower the chi-square law's (the gamma law's is too thin below the
//         mean: 0.09 at -5 sd for 500 keys in 128 slots; the chi-square's is
//         1.2 to 3 times the exact one from -3 to -5 sd).
//     bench/README.md ("Statistics' calibration") has the false-alarm rates
//     of both tails at 1e-2 .. 1e-6 by simulation.
//     The upper tail of the exact forms is 1 - P(P < p): good to 1e-12
//     absolute (2e-16 against the exact law of 2 to 7 keys in 2^20 to 2^32
//     slots, tests/stats_oracle_test.py).
#pragma once

#include <cstdint>
#include <optional>

#include "expectation.h"

namespace tarn::stats {

// The number of colliding pairs, sum over slots of c (c - 1) / 2; at most
// C(n,2), so it needs 128 bits past n = 2^32.
using Pairs = unsigned __int128;

// E[P] and sd[P] for n keys in m slots (m >= 1); both 0 for n <= 1, and the
// sd 0 for m = 1.
struct PairsMoments {
  double mean = 0, sd = 0;
};
PairsMoments pairs_moments(std::uint64_t keys, std::uint64_t slots);

// Deviation of an observed pair count from the random hash, in standard
// deviations; absent where the count is certain (n <= 1 or m = 1).
std::optional<double> pairs_z(Pairs pairs, const RandomExpectation& expected);

// The random hash's tails at an observed pair count p: P(P >= p) and
// P(P <= p), each at most 1, and the two-sided p-value
// min(1, 2 min(upper, lower)); all 1 where the count is certain. Exact for
// small and for very sparse tables, else the gamma and chi-square laws
// (the opening comment says where, and how good they are).
struct Tails {
  double upper, lower, two_sided;
};
Tails pairs_tails(Pairs pairs, const RandomExpectation& expected);

// Above this work (see the opening comment) the pairs' law is not computed
// exactly.
inline constexpr double kExactPairsWork = 1 << 26;

// The most heap memory pairs_tails takes for n keys in m slots, whatever
// the count: the larger of the joint law's and the shapes' tables.
std::uint64_t pairs_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

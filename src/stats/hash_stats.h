// SPDX-License-Identifier: MIT
// What a uniformly random hash gives when n keys go into m slots, and the
// tests that compare a real function's table with it.
//
// The model: each of n keys lands in one of m slots, uniformly and
// independently. With q1 = (1 - 1/m)^n (a given slot stays free) and
// q2 = (1 - 2/m)^n (two given slots both stay free):
//
//   free slots F      E[F] = m q1
//   occupied O = m-F  E[O] = m (1 - q1)
//   collisions C      C = n - O, keys that found their slot taken;
//                     E[C] = n - m (1 - q1)
//   variance          Var[O] = Var[F] = Var[C]
//                            = m (m-1) q2 + m q1 - m^2 q1^2
//   a slot's count    Binomial(n, 1/m): P(k) = C(n,k) m^-k (1 - 1/m)^(n-k)
//   histogram         E[slots holding k keys] = m P(k)
//   fullest slot      E[max] = sum over k >= 0 of P(max > k)
//
// How they are evaluated (all in double, for m up to 2^32 and n up to 2^53;
// every mean and variance to within a few units in the last place):
//   - q1 and q2 as exp(n log1p(-1/m)), so that 1/m is not lost against 1.
//   - E[C] as m g(n L) - m n (L + 1/m), L = log1p(-1/m), g(t) = e^t - 1 - t;
//     g and L + 1/m by their series where they are small. Never n - E[O],
//     which for n much smaller than m loses every digit.
//   - Var for n <= m as the sum of positive terms
//         m * sum over j = 2..n of C(n,j) m^-j (1 - 2/m)^(n-j) (1 - m^(1-j)),
//     the expansion of the three terms above in which the j = 0 and j = 1
//     terms cancel exactly (the three terms are each about n and their sum
//     about n^2/2m, so the direct form loses log2(2m/n) bits: 32 at
//     m = 2^31, n = 2). For n > m as m q1 (1 - q2/q1) - m^2 q1^2 (1 - q2/q1^2)
//     with q2/q1 = (1 - 1/(m-1))^n and q2/q1^2 = (1 - 1/(m-1)^2)^n, both
//     through log1p and expm1: there the difference is at least 0.4 of the
//     first term, so at most a bit and a half goes.
//   - E[max] exactly for n <= kExactLargestKeys, from
//         P(max <= k) = n! m^-n [x^n] (sum over i = 0..k of x^i / i!)^m,
//     the power taken by squaring in a form whose terms are all probabilities.
//     Above, for m >= 16 by the Poisson approximation corrected for the
//     fixed total:
//         P(max <= k) = F(k)^m * P(S_k = n) / P(S = n),
//     F the Poisson(n/m) distribution function, S the sum of m Poisson(n/m)
//     counts and S_k the same sum with each count conditioned to be at most
//     k, both point probabilities from the normal law with the sums' means
//     and variances; P(max > k) as -expm1(m log1p(F(k) - 1) + log of the
//     correction), so that a tiny tail keeps its digits. For m < 16, from
//     the normal law of the counts: n/m + sqrt(n/m) E[Z_(m)] +
//     (E[Z_(m)^2] - 1)/6, Z_(m) the largest of m standard normal values (the
//     last term is the counts' skew). Either way within 0.03 of the exact
//     value in every case checked (n = 257 .. 5000, m = 2 .. 2^31). Terms
//     below ceil(n/m) are 1: some slot holds at least that many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::stats {

// Up to this many keys the expected fullest slot is computed exactly.
inline constexpr std::uint64_t kExactLargestKeys = 256;

// The random hash's figures for n keys in m slots (m >= 1). Variances are
// exact; occupied_variance is also the variance of the free slots and of the
// collisions; collisions_sd is its square root.
struct RandomExpectation {
  double occupied_mean;
  double occupied_variance;
  double free_mean;
  double collisions_mean;
  double collisions_sd;
  double largest_mean;
  std::uint64_t keys, slots;  // n and m
};

// n keys thrown uniformly and independently into m slots (m >= 1).
RandomExpectation random_expectation(std::uint64_t keys, std::uint64_t slots);

// Deviation of an observed collision count from the random hash, in standard
// deviations: (collisions - collisions_mean) / collisions_sd. Where the count
// is certain (sd 0: m = 1 or n <= 1) it is 0.
double collisions_z(std::uint64_t collisions, const RandomExpectation& expected);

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

// The expected occupancy histogram: [k] = m * P(k), the number of slots that
// hold exactly k keys, for k = 0 .. up_to - 1 (0 past k = n).
std::vector<double> expected_occupancy(std::uint64_t keys, std::uint64_t slots,
                                       std::size_t up_to);

// Pearson's chi-square of an observed occupancy histogram against m * P(k).
// Cells are pooled so that every expected count is at least
// kMinExpectedCount: the first cell holds k = 0 .. a, a the least k whose
// cumulative expectation reaches 5; then neighbouring k are joined from left
// to right until a cell's expectation reaches 5, and a cell is closed only
// if the k above it expect at least 5 too: otherwise it takes them all and
// is the last cell, the upper tail.
//
// dof = cells - 2: the slots' counts add up to n exactly, one constraint
// more than the binomial law of each slot knows (with cells - 1 the
// statistic's mean on random tables is one below dof, and the p-values too
// large). With fewer than 3 cells (no keys, fewer than 15 slots, or so few
// keys that the histogram says no more than the collisions) or without a
// histogram (an empty span) there is nothing to test: statistic 0, dof 0,
// p_value 1.
inline constexpr double kMinExpectedCount = 5.0;

struct ChiSquare {
  double statistic;
  double dof;
  double p_value;  // upper tail: P(chi-square(dof) >= statistic)
};

// slots_holding[k] is the number of slots that hold k keys (entries past the
// end are 0); the entries must add up to m and the keys they hold to n.
ChiSquare occupancy_chi_square(std::span<const std::uint64_t> slots_holding,
                               std::uint64_t keys, std::uint64_t slots);

enum class Verdict { ok, worse_than_random, better_than_random };

// "ok", "worse than random", "better than random".
const char* verdict_text(Verdict verdict);

// A family-wise significance level alpha over `rows` rows (functions times
// table sizes), Bonferroni-corrected: each row is tested at alpha / rows, so
// that a random hash gets a verdict other than ok in any of the rows with
// probability at most alpha.
inline constexpr double kDefaultAlpha = 0.001;

struct Threshold {
  double alpha;
  std::uint64_t rows;
  double per_row() const { return rows == 0 ? alpha : alpha / static_cast<double>(rows); }
};

// The verdict of one row. Two tests share the row's level a = per_row(), a/2
// each: the collision count, two-sided (collisions_p_value < a/2), and the
// chi-square of the histogram (p_value < a/2).
//   better than random  the collisions significantly below a random hash's
//                       (an even spread may then fit the binomial histogram
//                       badly; that is not held against it);
//   worse than random   the collisions significantly above, or the histogram
//                       fitting significantly badly;
//   ok                  otherwise.
Verdict verdict(std::uint64_t collisions, const RandomExpectation& expected,
                const ChiSquare& chi_square, const Threshold& threshold);

}  // namespace tarn::stats

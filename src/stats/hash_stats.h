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
//   collisions' z     (C - E[C]) / sd; where n > m from the free slots,
//                     (F - m q1) / sd, the same deviation (C = n - m + F)
//                     without n - m's cancellation
//   colliding pairs   P = sum over slots of c (c - 1) / 2, the pairs of keys
//                     that share a slot (what a chained table pays in
//                     comparisons, beyond one a key); the pair indicators are
//                     pairwise independent, each with probability 1/m, so
//                     E[P] = C(n,2) / m, Var[P] = C(n,2) (1/m) (1 - 1/m)
//   pairs' z          (P - E[P]) / sd = D / (2 m sd), D = 2 m P - n (n-1)
//   dispersion        X^2 = sum over slots (c - n/m)^2 / (n/m) = D/n + m - 1,
//                     the slot counts' Pearson statistic: mean m - 1,
//                     variance 2 (m-1) (1 - 1/n)
//   a slot's count    Binomial(n, 1/m): P(k) = C(n,k) m^-k (1 - 1/m)^(n-k)
//   histogram         E[slots holding k keys] = m P(k)
//   fullest slot      E[max] = sum over k >= 0 of P(max > k)
//
// How they are evaluated (all in double, for m up to 2^32 and n up to 2^53;
// every mean and variance to within a few units in the last place):
//   - q1 and q2 as exp(n log1p(-1/m)), so that 1/m is not lost against 1.
//   - E[C] for n <= m as m g(n L) - m n (L + 1/m), L = log1p(-1/m),
//     g(t) = e^t - 1 - t; g and L + 1/m by their series where they are
//     small. Never n - E[O], which for n much smaller than m loses every
//     digit. For n > m as (n - m) + m q1.
//   - z only where it means something: absent where the variance is below
//     kCertainVariance (the count then takes one value with probability
//     above 1 - 4e-12: m = 1, n <= 1, or a table so full that no slot is
//     free but with odds like 2^-99). Where n > m the deviation is F - m q1,
//     which keeps every digit of m q1 however small it is.
//   - D = 2 m P - n (n-1) in 128-bit integers (n below 2^46), else in long
//     double; E[P] and sd[P] in double.
//   - The law of P, for its two tails:
//       * exactly where the work m (n+1) (P+1) (sqrt(2P) + 2) + m n^2 is at
//         most kExactPairsWork, from the slots' counts as independent
//         Poisson(n/m) values conditioned on their sum being n:
//             P(P = p) = P(S_m = n, P_m = p) / P(S_m = n),
//         the joint law of (keys, pairs) built one slot at a time, pairs
//         beyond the observed count kept in one cell;
//       * else, where n <= m, P <= 4096 and m P(c >= 3) <= 64, by the
//         table's shapes (b_c slots holding c keys, K = sum c b_c,
//         B = sum b_c):
//             P(shape) = n! / ((n-K)! prod (c!^b_c b_c!))
//                        * m (m-1) ... (m-B-n+K+1) / m^n,
//         summed over the shapes with at most P pairs, leaving out those
//         whose counts b_c (c >= 3) have Poisson(m P(c)) odds below e^-46;
//         for each choice of the b_c (c >= 3) the b_2 terms are summed
//         outwards from the largest by their ratio, to 1e-20 of the sum. At
//         most 2^18 steps (about 1 ms; more and the row is dropped to the
//         next form): 3,000 keys in 2^16 slots and sparser tables;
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
//     The upper tail of the exact forms is 1 - P(P < p): good to about
//     1e-12 absolute.
//   - The law of the histogram's Pearson statistic X^2 over its pooled cells
//     (occupancy_chi_square below), for its p-value. A random hash's cells
//     that expect few slots have counts with a long right tail (a top cell
//     expecting 5 slots holds 17 or more with odds 2e-5 as a Poisson count,
//     where chi-square(2) puts 5.6e-7), which the chi-square law misses:
//     with cells - 2 degrees of freedom alone a random hash crossed 1e-6
//     up to 10 times too often (1,000 and 2,000 keys in 4,096 slots) and
//     2.3 to 3.9 times on tables of 32 to 256 slots. So:
//       * the normal model of the cells' standardized counts
//         Z_c = (O_c - E_c) / sqrt(E_c) has covariance I - u u' - v v',
//         u_c = sqrt(p_c) (the slots add up to m) and
//         v_c = sqrt(p_c) (mu_c - n/m) / sd (the keys add up to n; mu_c the
//         cell's mean keys a slot, sd^2 = (n/m)(1 - 1/m)), |v|^2 = rho <= 1
//         the cells' share of the keys' variance; then X^2 is
//         chi-square(cells - 2) plus (1 - rho) chi-square(1) (rho is near
//         1 where the cells are single counts, lower where they are wide,
//         on few slots);
//       * each cell expecting fewer than 200 slots is taken exactly: its
//         count h from Binomial(m, p_c), narrowed by a normal factor to the
//         model's variance E_c (1 - p_c - v_c^2), and given h the others'
//         sum from the model conditioned on Z_c: chi-square(cells - 3)
//         scaled by (m - h)/(m - E_c), a fixed part (the slots' constraint,
//         z^2 p_c / (1 - p_c)) and one normal term with a mean in
//         proportion to z (the keys'), by Gauss-Hermite or Gauss-Legendre
//         quadrature; at most 32 counts a cell (Simpson's rule over every
//         k-th where the cell expects more and the rest has 2 degrees of
//         freedom or more);
//       * P(X^2 >= x) = G(x) + sum over the exact cells of (P_c(x) - G(x)),
//         G the normal model's law, P_c the law with cell c exact, in
//         [0, 1]: each small cell's tail added once (two cells far out
//         together are rarer than either alone by orders of magnitude).
//     Measured (bench/README.md, "Statistics' calibration", 10^7 random
//     tables a load, 10^8 for two): P(p < L) within 0.86 and 1.15 L at
//     L = 1e-2 .. 1e-5 and 0.58 and 1.4 L at 1e-6 for sparse tables (1,000
//     keys in 4,096 slots to 20,000 in 2^18; the chi-square law alone: up
//     to 10 L); on 16 to 256 slots at most 1.18 L, but conservative on 32
//     and 64 slots (0.45 to 0.75 L at 1e-4 and 1e-5). Against the exact
//     law of the cells of 25 to 70 keys in 25 to 50 slots, within 0.3 and
//     1.5 L (tests/stats_oracle_test.py).
//     At most about 2 ms a row (m = 256, 39 cells, all small).
//   - E[max] exactly for n <= kExactLargestKeys, from
//         P(max <= k) = n! m^-n [x^n] (sum over i = 0..k of x^i / i!)^m,
//     the power taken by squaring in a form whose terms are all probabilities.
//     Above, for most tables by the Poisson approximation corrected for the
//     fixed total:
//         P(max <= k) = F(k)^m * P(S_k = n) / P(S = n),
//     F the Poisson(n/m) distribution function, S the sum of m Poisson(n/m)
//     counts and S_k the same sum with each count conditioned to be at most
//     k, both point probabilities from the normal law with the sums' means
//     and variances and their Edgeworth terms (third and fourth cumulants;
//     a sum of few truncated counts is skewed), up to 2^26 keys a slot;
//     P(max > k) as -expm1(m log1p(F(k) - 1) + log of the correction), so
//     that a tiny tail keeps its digits, and at most m (1 - F(k)). For
//     m < 5, for m < 16 past 256 keys a slot, for m <= 32 past 4,096 keys a
//     slot and m <= 256 past 2^26, from the normal law of the counts:
//     n/m + sqrt(n/m) E[Z_(m)] + (E[Z_(m)^2] - 1)/6, Z_(m) the largest of m
//     standard normal values (the last term is the counts' skew; this
//     form's error falls as the slots fill, the other's grows). Within 0.03
//     of the exact value in every case checked (n = 257 .. 5000 for
//     m = 2 .. 2^31), and within 0.008 from 2 to 256 slots for n = 257 ..
//     100,000. Terms below ceil(n/m) are 1: some slot holds at least that
//     many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  double pairs_mean;  // E[P] = C(n,2) / m
  double pairs_sd;    // sqrt(C(n,2) (1/m) (1 - 1/m))
  std::uint64_t keys, slots;  // n and m
};

// n keys thrown uniformly and independently into m slots (m >= 1).
RandomExpectation random_expectation(std::uint64_t keys, std::uint64_t slots);

// Below this variance a count is taken as certain, and has no z.
inline constexpr double kCertainVariance = 1e-12;

// Deviation of an observed collision count from the random hash, in standard
// deviations, from the free slots where n > m (the collisions are then
// n - m + free). Absent where the count is certain (variance below
// kCertainVariance), where a deviation would be rounding divided by nothing.
std::optional<double> collisions_z(std::uint64_t collisions, const RandomExpectation& expected);

// The number of colliding pairs, sum over slots of c (c - 1) / 2; at most
// C(n,2), so it needs 128 bits past n = 2^32.
using Pairs = unsigned __int128;

// Deviation of an observed pair count from the random hash, in standard
// deviations; absent where the count is certain (n <= 1 or m = 1).
std::optional<double> pairs_z(Pairs pairs, const RandomExpectation& expected);

// The random hash's tails at an observed pair count p: P(P >= p) and
// P(P <= p), each at most 1, and the two-sided p-value
// min(1, 2 min(upper, lower)); all 1 where the count is certain. Exact for
// small and for very sparse tables, else the gamma and chi-square laws
// (hash_stats.h's opening comment says where, and how good they are).
struct Tails {
  double upper, lower, two_sided;
};
Tails pairs_tails(Pairs pairs, const RandomExpectation& expected);

// Above this work (see the opening comment) the pairs' law is not computed
// exactly.
inline constexpr double kExactPairsWork = 1 << 26;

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
// The same for k = from .. from + out.size() - 1, into `out`: a long
// histogram in pieces. P(k) rises to its mode and falls past it, so the
// entries beyond the first that underflows to 0, on either side of the mode,
// are 0 and are not computed.
void expected_occupancy(std::uint64_t keys, std::uint64_t slots, std::uint64_t from,
                        std::span<double> out);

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
// large). The p-value is not chi-square(dof)'s but occupancy_p_value()'s,
// which takes the cells expecting few slots exactly (the opening comment
// says how, and how good it is). With fewer than 3 cells (no keys, fewer than 15 slots, or so few
// keys that the histogram says no more than the collisions) or without a
// histogram (an empty span) there is nothing to test: statistic 0, dof 0,
// p_value 1.
inline constexpr double kMinExpectedCount = 5.0;

struct ChiSquare {
  double statistic;
  double dof;
  double p_value;  // upper tail: P(X^2 >= statistic), occupancy_p_value()
};

// One cell of the pooled histogram: the slots holding first .. last keys
// (last is the largest uint64_t for the upper tail) and their expected
// number, m P(first <= X <= last).
struct OccupancyCell {
  std::uint64_t first, last;
  double expected;
};

// The cells of n keys in m slots, pooled as above; empty where there is
// nothing to test (fewer than 3 cells).
std::vector<OccupancyCell> occupancy_cells(std::uint64_t keys, std::uint64_t slots);

// P(X^2 >= statistic) for a random hash's table of n keys in m slots, X^2
// the Pearson statistic over these cells (occupancy_cells(n, m)); 1 with
// fewer than 3 cells. Decreasing in the statistic, so that a simulation can
// turn a level into a threshold once (bench/stats_calibration.cpp).
double occupancy_p_value(double statistic, std::span<const OccupancyCell> cells,
                         std::uint64_t keys, std::uint64_t slots);

// slots_holding[k] is the number of slots that hold k keys (entries past the
// end are 0); the entries must add up to m and the keys they hold to n.
ChiSquare occupancy_chi_square(std::span<const std::uint64_t> slots_holding,
                               std::uint64_t keys, std::uint64_t slots);

// One entry of a sparse occupancy histogram: `slots` slots hold `keys` keys
// each. A table of few slots with very many keys each has a histogram of
// millions of entries, nearly all 0; its sparse form has at most one entry
// per slot, and at most d + 1 for n keys, d(d + 1) / 2 <= n (d distinct
// counts above 0 hold at least 1 + 2 + ... + d keys).
struct SlotCount {
  std::uint64_t keys = 0;
  std::uint64_t slots = 0;
  bool operator==(const SlotCount&) const = default;
};

// The sparse form of a histogram: its entries above 0, ascending.
std::vector<SlotCount> sparse_histogram(std::span<const std::uint64_t> slots_holding);

// The same test from a sparse histogram (entries ascending by keys, each
// with slots > 0; empty: no histogram, nothing to test): equal to the dense
// form's, bit for bit.
ChiSquare occupancy_chi_square(std::span<const SlotCount> histogram, std::uint64_t keys,
                               std::uint64_t slots);

// What one table's occupancy histogram says: the counts (slots = sum of
// slots_holding[k], keys = sum of k slots_holding[k]).
struct Tally {
  std::uint64_t keys = 0, slots = 0;
  std::uint64_t free = 0;
  std::uint64_t collisions = 0;  // keys - slots in use
  std::uint64_t largest = 0;     // keys in the fullest slot
  std::uint64_t largest_slots = 0;  // slots holding that many
  Pairs pairs = 0;
};

// The counts of a histogram: [k] = slots holding k keys, k = 0 .. largest
// (trailing zeros allowed). The sums must fit 64 bits (and pairs 128).
Tally tally(std::span<const std::uint64_t> slots_holding);
// The same from a sparse histogram.
Tally tally(std::span<const SlotCount> histogram);

// Every figure of one table against the random hash's.
struct Occupancy {
  Tally observed;
  RandomExpectation expected;
  std::optional<double> collisions_z, pairs_z;  // absent where certain
  double collisions_p_value = 1;  // collisions_p_value()
  Tails pairs_test{1, 1, 1};      // pairs_tails()
  ChiSquare chi_square{0, 0, 1};  // dof 0 without a histogram
};

// The figures of a table with n keys in m slots from its occupancy
// histogram (as for tally(); its sums must be n and m). This is the one call
// per table: a histogram of any length will do (the work is linear in it).
Occupancy analyse_occupancy(std::span<const std::uint64_t> slots_holding,
                            std::uint64_t keys, std::uint64_t slots);
// The same from a sparse histogram; the work is linear in its entries.
Occupancy analyse_occupancy(std::span<const SlotCount> histogram, std::uint64_t keys,
                            std::uint64_t slots);

// The most heap memory one analyse_occupancy call takes for n keys in m
// slots beside the histogram it is given, whatever the counts: the largest
// of the tables of its exact laws (the fullest slot's up to
// kExactLargestKeys keys, the occupied slots', the pairs' joint law and
// their shapes, the chi-square's cells), each given back before the next
// is made.
std::uint64_t analysis_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

// The same without a histogram, from counts taken elsewhere (a table whose
// histogram was not kept: its chi-square has dof 0 and is not tested; the
// collisions and pairs are).
Occupancy analyse_occupancy(const Tally& counts);

// What a row's tests say, in the order they are decided:
//   worse than random   the spread is significantly less even than a random
//                       hash's: collisions significantly above (fewer slots
//                       in use), or pairs significantly above (a chained
//                       table pays more), or a histogram that fits
//                       significantly badly while its pairs lie above the
//                       random hash's mean;
//   better than random  significantly fewer collisions (more slots in use)
//                       and nothing worse;
//   more even than random  pairs significantly below a random hash's (the
//                       slot counts vary less), or a histogram that fits
//                       significantly badly with pairs at or below the mean,
//                       but the collisions not significantly below (they may
//                       be fixed at n - m, as with many keys a slot);
//   ok                  otherwise.
// An even spread is never "worse": the chi-square only says that the
// histogram is not the binomial's, and the pairs say which way.
enum class Verdict { ok, worse_than_random, better_than_random, more_even_than_random };

// "ok", "worse than random", "better than random", "more even than random".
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

// The tests a row uses share its level per_row() equally: the collision
// count (two-sided) where it is not certain, the pair count (two-sided)
// where it is not certain, the chi-square where it has dof > 0.
int tests_used(const Occupancy& figures);

// The verdict of one row, each test at per_row() / tests_used().
Verdict verdict(const Occupancy& figures, const Threshold& threshold);

}  // namespace tarn::stats

// SPDX-License-Identifier: MIT
// The pooled chi-square: Pearson's statistic of a table's occupancy
// histogram against the random hash's (histogram.h), over cells pooled so
// that each expects at least kMinExpectedCount slots, and its law for the
// p-value.
//
// How the p-value is evaluated: the law of the histogram's Pearson
// statistic X^2 over its pooled cells. A random hash's cells that expect few
// slots have counts with a long right tail (a top cell expecting 5 slots
// holds 17 or more with odds 2e-5 as a Poisson count, where chi-square(2)
// puts 5.6e-7), which the chi-square law misses: with cells - 2 degrees of
// freedom alone a random hash crossed 1e-6 up to 10 times too often (1,000
// and 2,000 keys in 4,096 slots) and 2.3 to 3.9 times on tables of 32 to
// 256 slots. So:
//   - the normal model of the cells' standardized counts
//     Z_c = (O_c - E_c) / sqrt(E_c) has covariance I - u u' - v v',
//     u_c = sqrt(p_c) (the slots add up to m) and
//     v_c = sqrt(p_c) (mu_c - n/m) / sd (the keys add up to n; mu_c the
//     cell's mean keys a slot, sd^2 = (n/m)(1 - 1/m)), |v|^2 = rho <= 1
//     the cells' share of the keys' variance; then X^2 is
//     chi-square(cells - 2) plus (1 - rho) chi-square(1) (rho is near
//     1 where the cells are single counts, lower where they are wide,
//     on few slots);
//   - each cell expecting fewer than 200 slots is taken exactly: its
//     count h from Binomial(m, p_c), narrowed by a normal factor to the
//     model's variance E_c (1 - p_c - v_c^2), and given h the others'
//     sum from the model conditioned on Z_c: chi-square(cells - 3)
//     scaled by (m - h)/(m - E_c), a fixed part (the slots' constraint,
//     z^2 p_c / (1 - p_c)) and one normal term with a mean in
//     proportion to z (the keys'), by Gauss-Hermite or Gauss-Legendre
//     quadrature; at most 32 counts a cell (Simpson's rule over every
//     k-th where the cell expects more and the rest has 2 degrees of
//     freedom or more);
//   - P(X^2 >= x) = G(x) + sum over the exact cells of (P_c(x) - G(x)),
//     G the normal model's law, P_c the law with cell c exact, in
//     [0, 1]: each small cell's tail added once (two cells far out
//     together are rarer than either alone by orders of magnitude).
// Measured (bench/README.md, "Statistics' calibration", 10^7 random
// tables a load, 10^8 for two): P(p < L) within 0.86 and 1.15 L at
// L = 1e-2 .. 1e-5 and 0.58 and 1.4 L at 1e-6 for sparse tables (1,000
// keys in 4,096 slots to 20,000 in 2^18; the chi-square law alone: up
// to 10 L); on 16 to 256 slots at most 1.18 L, but conservative on 32
// and 64 slots (0.45 to 0.75 L at 1e-4 and 1e-5). Against the exact
// law of the cells of 25 to 70 keys in 25 to 50 slots, within 0.3 and
// 1.5 L (tests/stats_oracle_test.py).
// At most about 2 ms a row (m = 256, 39 cells, all small).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "histogram.h"

namespace tarn::stats {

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

// The same test from a sparse histogram (entries ascending by keys, each
// with slots > 0; empty: no histogram, nothing to test): equal to the dense
// form's, bit for bit.
ChiSquare occupancy_chi_square(std::span<const SlotCount> histogram, std::uint64_t keys,
                               std::uint64_t slots);

// The most heap memory occupancy_chi_square takes for n keys in m slots
// beside the histogram: the pooled cells and their law.
std::uint64_t chi_square_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

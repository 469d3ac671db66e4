// SPDX-License-Identifier: MIT
// The fullest slot: the expected number of keys in the fullest of m slots
// that n random keys fill,
//
//   E[max] = sum over k >= 0 of P(max > k),
//
// each slot's count Binomial(n, 1/m), the counts adding up to n.
//
// How it is evaluated:
//   - exactly for n <= kExactLargestKeys, from
//         P(max <= k) = n! m^-n [x^n] (sum over i = 0..k of x^i / i!)^m,
//     the power taken by squaring in a form whose terms are all probabilities;
//     and for m = 2 at every n: max = n/2 + |X - n/2|, X Binomial(n, 1/2),
//     whose mean absolute deviation is de Moivre's v C(n, v) / 2^n,
//     v = floor(n/2) + 1.
//   - Above, for most tables by the Poisson approximation corrected for the
//     fixed total:
//         P(max <= k) = F(k)^m * P(S_k = n) / P(S = n),
//     F the Poisson(n/m) distribution function, S the sum of m Poisson(n/m)
//     counts and S_k the same sum with each count conditioned to be at most
//     k, both point probabilities from the normal law with the sums' means
//     and variances and their Edgeworth series to the order of 1/m^2 (third
//     to sixth cumulants; a sum of few truncated counts is skewed); the
//     truncated count's moments in closed form from F(k) and P(k) alone;
//     P(max > k) as -expm1(m log1p(F(k) - 1) + log of the correction), so
//     that a tiny tail keeps its digits, and at most m (1 - F(k)). The sum
//     over k on a grid of sqrt(n/m)/64 by the trapezoid rule.
//   - For m = 3, past about 10^5 (m/16)^3.45 keys a slot and past 10^10,
//     from the normal law of the counts:
//     n/m + sqrt(n/m) E[Z_(m)] + (E[Z_(m)^2] - 1)/6, Z_(m) the largest of m
//     standard normal values (the last term is the counts' skew). This
//     form's error falls as c(m) / sqrt(n/m), the other's grows as
//     a(m) sqrt(n/m) (c = 0.048, 0.13, 0.26 and a = 3.4e-5, 1.3e-6, 2.0e-8
//     for 5, 16 and 64 slots; fullest_slot.cpp): each where it is the
//     closer.
//   - Terms below ceil(n/m) are 1: some slot holds at least that many.
// Accuracy: within 0.0025 of the exact value for every n above 256 and
// every m, the most (2.2e-3) at 3 slots of 86 keys each and where the forms
// cross (1.5e-3 at 5 slots of 1,800); within 5e-4 from 16 slots up, and
// 1e-5 in sparse tables (n = 257 .. 1,000, m = 20 .. 2^31). 10^8 keys in 64
// slots: 2.6e-5 (the Edgeworth terms to 1/m alone: -7.1e-3, and -1.8e-2 at
// 6.4 10^8). Against the exact law (tests/stats_oracle_test.py): counting
// placements, FFT powers of the Poisson law, and for millions of keys a
// slot the characteristic function of S_k.
#pragma once

#include <cstdint>

namespace tarn::stats {

// Up to this many keys the expected fullest slot is computed exactly.
inline constexpr std::uint64_t kExactLargestKeys = 256;

// E[max] for n keys in m slots (m >= 1; 0 for no keys). The last few
// results are kept, per thread: a report asks for each n and m once per
// function, and the exact form takes milliseconds.
double largest_mean(std::uint64_t keys, std::uint64_t slots);

// The most heap memory largest_mean takes for n keys in m slots.
std::uint64_t largest_mean_scratch_bytes(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

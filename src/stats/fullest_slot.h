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
//     the power taken by squaring in a form whose terms are all probabilities.
//   - Above, for most tables by the Poisson approximation corrected for the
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
//     form's error falls as the slots fill, the other's grows).
//   - Terms below ceil(n/m) are 1: some slot holds at least that many.
// Accuracy: within 0.03 of the exact value in every case checked (n = 257
// .. 5000 for m = 2 .. 2^31), and within 0.008 from 2 to 256 slots for
// n = 257 .. 100,000.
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

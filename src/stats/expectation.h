// SPDX-License-Identifier: MIT
// The random hash's figures for one table of n keys in m slots, gathered
// from the laws that give them: the free slots and collisions
// (free_slots.h), the fullest slot (fullest_slot.h) and the colliding pairs
// (pairs.h). Each law's tests take this summary.
#pragma once

#include <cstdint>

namespace tarn::stats {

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

// Below this variance a count is taken as certain, and has no z (neither
// the collisions' nor the pairs').
inline constexpr double kCertainVariance = 1e-12;

// n keys thrown uniformly and independently into m slots (m >= 1).
RandomExpectation random_expectation(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

// SPDX-License-Identifier: MIT
// The free slots: how many of m slots n random keys leave free, and the
// counts that follow from it (the slots in use, the keys that found their
// slot taken). With q1 = (1 - 1/m)^n (a given slot stays free) and
// q2 = (1 - 2/m)^n (two given slots both stay free):
//
//   free slots F      E[F] = m q1
//   occupied O = m-F  E[O] = m (1 - q1)
//   collisions C      C = n - O, keys that found their slot taken;
//                     E[C] = n - m (1 - q1)
//   variance          Var[O] = Var[F] = Var[C]
//                            = m (m-1) q2 + m q1 - m^2 q1^2
//
// How they are evaluated (in double, for m up to 2^32 and n up to 2^53;
// every mean and the variance to within a few units in the last place):
//   - q1 and q2 as exp(n log1p(-1/m)), so that 1/m is not lost against 1.
//   - E[C] for n <= m as m g(n L) - m n (L + 1/m), L = log1p(-1/m),
//     g(t) = e^t - 1 - t; g and L + 1/m by their series where they are
//     small. Never n - E[O], which for n much smaller than m loses every
//     digit. For n > m as (n - m) + m q1.
//   - Var for n <= m as the series m sum_{j>=2} C(n,j) m^-j (1-2/m)^(n-j)
//     (1 - m^(1-j)), every term positive; above as
//     m q1 (1 - q2/q1) - m^2 q1^2 (1 - q2/q1^2), each bracket by expm1.
// The collisions' own law, for their test, is in collisions.h.
#pragma once

#include <cstdint>

namespace tarn::stats {

// The means of the free, occupied and colliding counts of n keys in m slots
// (m >= 1), and their common variance, exact (0 for n <= 1 and for m = 1).
struct FreeSlots {
  double occupied_mean = 0;
  double occupied_variance = 0;
  double free_mean = 0;
  double collisions_mean = 0;
};

FreeSlots free_slots(std::uint64_t keys, std::uint64_t slots);

}  // namespace tarn::stats

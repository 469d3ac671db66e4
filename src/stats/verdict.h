// SPDX-License-Identifier: MIT
// A row's verdict: what one table's tests (occupancy.h) say together, at a
// level shared over the rows of a run.
#pragma once

#include <cstdint>

#include "occupancy.h"

namespace tarn::stats {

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

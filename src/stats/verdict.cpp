// SPDX-License-Identifier: MIT
#include "verdict.h"

namespace tarn::stats {

// Turns one row's test results into a verdict and its text. The tests that apply are counted
// first, since that count divides the row's level, and the significant ones are then checked from
// worst outcome to mildest.
const char* verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::worse_than_random: return "worse than random";
    case Verdict::better_than_random: return "better than random";
    case Verdict::more_even_than_random: return "more even than random";
  }
  return "ok";
}

int tests_used(const Occupancy& f) {
  return int(f.collisions_z.has_value()) + int(f.pairs_z.has_value()) +
         int(f.chi_square.dof > 0.0);
}

Verdict verdict(const Occupancy& f, const Threshold& threshold) {
  const int used = tests_used(f);
  if (used == 0) return Verdict::ok;
  // With alpha 0.001, 10 rows and three tests, each p-value must fall below 0.0001 / 3, about
  // 0.000033. The return above keeps the divisor from being zero.
  const double level = threshold.per_row() / used;
  const bool collisions = f.collisions_z && f.collisions_p_value < level;
  const bool pairs = f.pairs_z && f.pairs_test.two_sided < level;
  const bool shape = f.chi_square.dof > 0.0 && f.chi_square.p_value < level;
  const bool pairs_above = f.pairs_z && *f.pairs_z > 0.0;
  if ((collisions && *f.collisions_z > 0.0) || (pairs && pairs_above) || (shape && pairs_above))
    return Verdict::worse_than_random;
  // Collisions significantly above the mean have already returned, so these lie below it.
  if (collisions) return Verdict::better_than_random;
  // A significant shape also lands here when pairs_z is empty, as pairs_above is then false.
  if (pairs || shape) return Verdict::more_even_than_random;
  return Verdict::ok;
}

}  // namespace tarn::stats

// SPDX-License-Identifier: MIT
// The forms the collisions' tails are evaluated in, and where each is used,
// are stated in collisions.h.
#include "collisions.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "numerics.h"

namespace tarn::stats {

std::optional<double> collisions_z(std::uint64_t collisions, const RandomExpectation& e) {
  if (!(e.occupied_variance >= kCertainVariance)) return std::nullopt;
  // C - E[C] = F - E[F] where n > m, and F = C + m - n keeps its digits.
  const double deviation = e.keys > e.slots
                               ? double(collisions) - double(e.keys - e.slots) - e.free_mean
                               : double(collisions) - e.collisions_mean;
  return deviation / e.collisions_sd;
}

namespace {

using detail::Policy;

// P(X >= x) and P(X <= x) for X binomial(N, p) with a real N, or Poisson(mu).
struct CountTails {
  double upper, lower;
};

CountTails count_tails(double x, double mu, double variance) {
  if (variance >= mu) {
    return {x <= 0.0 ? 1.0 : boost::math::gamma_p(x, mu, Policy()),
            boost::math::gamma_q(x + 1.0, mu, Policy())};
  }
  const double p = 1.0 - variance / mu;
  const double trials = mu / p;
  CountTails t{};
  t.upper = x <= 0.0 ? 1.0 : x >= trials + 1.0 ? 0.0
                                               : boost::math::ibeta(x, trials - x + 1.0, p, Policy());
  t.lower = x >= trials ? 1.0 : boost::math::ibetac(x + 1.0, trials - x, p, Policy());
  return t;
}

// The two-sided probability and whether the collisions lie above the mean.
struct CollisionTest {
  double p_value;
  bool high;
};

// The law of the occupied slots, exactly: each key takes a new slot with
// probability (m - j)/m when j are taken. For small tables only, where the
// binomial form's bounded support would cut the tails short.
constexpr std::uint64_t kExactCollisionWork = 1ull << 22;  // keys * min(keys, slots)

// Below this ratio of variance to the rarer count's mean, the normal law.
constexpr double kNormalBelowRatio = 0.5;

CountTails exact_collision_tails(std::uint64_t collisions, std::uint64_t n, std::uint64_t m) {
  const std::uint64_t top = std::min(n, m);
  std::vector<double> p(top + 1, 0.0);
  p[0] = 1.0;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = std::min(t + 1, top); j > 0; --j)
      p[j] = p[j] * double(j) / double(m) + p[j - 1] * double(m - j + 1) / double(m);
    p[0] = 0.0;
  }
  // C >= c  <=>  O <= n - c.
  CountTails t{0.0, 0.0};
  for (std::uint64_t j = 0; j <= top; ++j) {
    const std::uint64_t c = n - j;
    if (c >= collisions) t.upper += p[j];
    if (c <= collisions) t.lower += p[j];
  }
  return t;
}

CollisionTest collision_test(std::uint64_t collisions, const RandomExpectation& e) {
  const double variance = e.occupied_variance;
  const bool high = double(collisions) > e.collisions_mean;
  if (!(variance > 0.0)) return {1.0, high};
  if (double(e.keys) * double(std::min(e.keys, e.slots)) <= double(kExactCollisionWork)) {
    const CountTails t = exact_collision_tails(collisions, e.keys, e.slots);
    return {std::min(1.0, 2.0 * std::min(t.upper, t.lower)), high};
  }
  // free = collisions + m - n; a count inconsistent with n and m is as
  // unlikely as can be.
  const bool by_free = e.free_mean < e.collisions_mean;
  double x = double(collisions), mu = e.collisions_mean;
  if (by_free) {
    if (collisions + e.slots < e.keys) return {0.0, false};
    x = double(collisions + e.slots - e.keys);
    mu = e.free_mean;
  }
  if (variance < kNormalBelowRatio * mu) {
    // Neither count is rare (n near m): the normal law, whose tails are
    // closer there than the binomial's, skewed the wrong way.
    const double z = (double(collisions) - e.collisions_mean) / std::sqrt(variance);
    return {std::erfc(std::fabs(z) / std::sqrt(2.0)), high};
  }
  const CountTails t = count_tails(x, mu, variance);
  const double p = 2.0 * std::min(t.upper, t.lower);
  return {std::isfinite(p) ? std::min(1.0, p) : 1.0, high};
}

}  // namespace

double collisions_p_value(std::uint64_t collisions, const RandomExpectation& expected) {
  return collision_test(collisions, expected).p_value;
}

std::uint64_t collisions_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t least = std::min(keys, slots);
  if (keys == 0 || slots <= 1 || double(keys) * double(least) > double(kExactCollisionWork))
    return 0;
  return (least + 1) * sizeof(double);
}

}  // namespace tarn::stats

// SPDX-License-Identifier: MIT
// The forms the collisions' tails are evaluated in, and where each is used,
// are stated in collisions.h.
#include "collisions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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

// P(C >= c) and P(C <= c).
struct CountTails {
  double upper, lower;
};

// The law of the occupied slots, exactly: each key takes a new slot with
// probability (m - j)/m when j are taken. For small tables only: its work
// is n min(n, m).
constexpr std::uint64_t kExactCollisionWork = 1ull << 22;  // keys * min(keys, slots)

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

// A Poisson(lambda) count X given X >= 1: E[X] - 1 and the cumulants
// k2, k3, k4. Below lambda = 1 from the series of Y = X - 1,
// P(Y = i) = lambda^i / (i+1)! * lambda / (e^lambda - 1), whose moments
// have no cancellation; above from the Poisson law's central moments, less
// the share of 0 (q = e^-lambda) and moved to the mean lambda / (1 - q).
struct ZeroTruncated {
  double excess, k2, k3, k4;
};

ZeroTruncated zero_truncated(double lambda) {
  double m2, m3, m4, excess;
  if (lambda < 1.0) {
    std::array<double, 5> a{};  // sum of i^r lambda^i / (i+1)!
    double power = 1.0;          // lambda^i / i!
    for (int i = 0; i < 60; ++i) {
      const double w = power / (i + 1);
      double ir = 1.0;
      for (double& s : a) {
        s += ir * w;
        ir *= i;
      }
      if (w < detail::kSeriesEpsilon * a[0]) break;
      power *= lambda / (i + 1);
    }
    const double norm = lambda / std::expm1(lambda);
    const double a1 = a[1] * norm, a2 = a[2] * norm, a3 = a[3] * norm, a4 = a[4] * norm;
    excess = a1;
    m2 = a2 - a1 * a1;
    m3 = a3 - 3.0 * a1 * a2 + 2.0 * a1 * a1 * a1;
    m4 = a4 - 4.0 * a1 * a3 + 6.0 * a1 * a1 * a2 - 3.0 * a1 * a1 * a1 * a1;
  } else {
    const double q = std::exp(-lambda), kept = -std::expm1(-lambda);
    if (q == 0.0) return {lambda - 1.0, lambda, lambda, lambda};
    const double mean = lambda / kept, shift = lambda * q / kept;
    excess = mean - 1.0;
    m2 = mean * (1.0 - shift);
    m3 = (lambda - 3.0 * shift * lambda - shift * shift * shift + q * mean * mean * mean) / kept;
    m4 = (3.0 * lambda * lambda + lambda - 4.0 * shift * lambda + 6.0 * shift * shift * lambda +
          shift * shift * shift * shift - q * mean * mean * mean * mean) /
         kept;
  }
  return {excess, m2, m3, m4 - 3.0 * m2 * m2};
}

// The lambda whose zero-truncated count has E[X] - 1 = t > 0, with that
// count's law: Newton's method, E[X] being convex and increasing in lambda
// (d E[X] / d lambda = k2 / lambda), from `start` (a step from the left
// lands right of the root, and from there it falls to it monotonically).
struct Saddlepoint {
  double lambda;
  ZeroTruncated count;
};

Saddlepoint saddlepoint(double t, double start) {
  double lambda = start;
  ZeroTruncated z = zero_truncated(lambda);
  for (int i = 0; i < 100; ++i) {
    const double step = (z.excess - t) * lambda / z.k2;
    lambda -= step;
    z = zero_truncated(lambda);
    if (!(std::fabs(step) > 1e-15 * lambda)) break;
  }
  return {lambda, z};
}

// log((e^x - 1) / x) for x > 0: x/2 + log(sinh(x/2) / (x/2)), the last by
// log1p of its series where x is small.
long double log_expm1_over(double x) {
  if (x > 40.0) return (long double)x - std::log((long double)x) + std::log1p(-std::exp(-x));
  const long double h = x / 2.0L;
  long double rest;  // sinh(h) / h - 1
  if (h < 1.0L) {
    rest = 0.0L;
    long double term = h * h / 6.0L;
    for (int j = 2; term > 1e-21L * rest || j < 3; ++j) {
      rest += term;
      term *= h * h / ((2.0L * j) * (2.0L * j + 1.0L));
    }
  } else {
    rest = std::sinh(h) / h - 1.0L;
  }
  return h + std::log1p(rest);
}

// log P(O = k) for n keys in m slots, 1 <= k <= min(n, m):
//   P(O = k) = m (m-1) ... (m-k+1) S(n, k) / m^n,
// S(n, k) the Stirling number of the second kind (the ways to split n keys
// into k sets). Exactly where S is simple (k = n, 1; n - k = 1, 2), else by
// the saddlepoint of S(n, k) = n!/k! [x^n] (e^x - 1)^k:
//   [x^n] (e^x - 1)^k = (e^lambda - 1)^k lambda^-n P(T_k = n),
// T_k a sum of k zero-truncated Poisson(lambda) counts, lambda chosen so
// that E[T_k] = n, and P(T_k = n) = exp(A / k) / sqrt(2 pi k k2),
// A = k4 / (8 k2^2) - 5 k3^2 / (24 k2^3), the Edgeworth term at the mean
// (in the exponent: where the counts are near Poisson it is then Stirling's
// series to its second term). In long double: the factorials' logs reach
// 1e11 for n = 2^32. Neighbouring counts start Newton's method from the
// last one's lambda.
class OccupiedLaw {
 public:
  OccupiedLaw(std::uint64_t n, std::uint64_t m)
      : n_(n), m_(m), log_m_(std::log((long double)m)),
        log_m_factorial_(std::lgamma((long double)m + 1.0L)),
        log_n_factorial_(std::lgamma((long double)n + 1.0L)) {}

  long double log_point(std::uint64_t k) {
    const std::uint64_t c = n_ - k;
    // log of m (m-1) ... (m-k+1) / m^n
    const long double base =
        log_m_factorial_ - std::lgamma((long double)(m_ - k) + 1.0L) - (long double)n_ * log_m_;
    const long double nl = n_;
    if (c == 0 || k == 1) return base;
    if (c == 1) return base + std::log(nl * (nl - 1.0L) / 2.0L);
    // S(n, n-2) = C(n,3) + 3 C(n,4)
    if (c == 2)
      return base + std::log(nl * (nl - 1.0L) * (nl - 2.0L) / 6.0L * (3.0L * nl - 5.0L) / 4.0L);
    const double t = double(c) / double(k);
    const Saddlepoint s = saddlepoint(t, lambda_ > 0.0 ? lambda_ : std::min(2.0 * t, t + 1.0));
    lambda_ = s.lambda;
    const ZeroTruncated& z = s.count;
    const double a = z.k4 / (8.0 * z.k2 * z.k2) - 5.0 * z.k3 * z.k3 / (24.0 * z.k2 * z.k2 * z.k2);
    const long double kl = k;
    return base + log_n_factorial_ - std::lgamma(kl + 1.0L) + kl * log_expm1_over(s.lambda) -
           (long double)c * std::log((long double)s.lambda) -
           0.5L * std::log(2.0L * (long double)M_PI * kl * z.k2) + a / double(k);
  }

 private:
  std::uint64_t n_, m_;
  long double log_m_, log_m_factorial_, log_n_factorial_;
  double lambda_ = 0.0;  // the last saddlepoint
};

// P(C >= c) and P(C <= c) from the point probabilities of O = n - c: the
// tail away from the mean is summed outwards from the observed count until
// its terms fall below 1e-12 of the sum a term's decay length, L = min(sd,
// sd^2 / |deviation|) (the normal law's); where L is 16 counts or more,
// every s-th term, s = L / 8, by the trapezoid rule with its end
// correction ((s^2 - 1)/12 of the first difference). The other tail is 1
// less this one plus the observed count's own probability.
CountTails saddlepoint_collision_tails(std::uint64_t collisions, const RandomExpectation& e) {
  const std::uint64_t n = e.keys, m = e.slots, top = std::min(n, m);
  // O = n - C must lie in 1 .. min(n, m): else as unlikely as can be.
  if (collisions >= n || n - collisions > top) return {0.0, 0.0};
  const std::uint64_t k0 = n - collisions;
  const double deviation = double(k0) - e.occupied_mean;
  const bool down = deviation < 0.0;  // fewer slots in use: collisions above
  const double sd = e.collisions_sd, distance = std::fabs(deviation);
  const double length = distance <= sd ? sd : sd * sd / distance;
  const std::uint64_t step = length < 16.0 ? 1 : std::uint64_t(length / 8.0);
  OccupiedLaw law(n, m);
  auto point = [&](std::uint64_t k) { return double(std::exp(law.log_point(k))); };
  const double first = point(k0);
  double sum = first;
  // Away from the mean the terms only fall (the law is log-concave): one
  // that underflows ends the sum, however far the table's edge.
  for (std::uint64_t k = k0; first > 0.0;) {
    if (down ? k <= step : k + step > top) break;
    k = down ? k - step : k + step;
    const double term = point(k);
    sum += term;
    if (term == 0.0 || term * length < 1e-12 * sum) break;
  }
  double far = sum;
  if (step > 1) {
    const bool inside = down ? k0 > 1 : k0 < top;
    const double next = inside ? point(down ? k0 - 1 : k0 + 1) : 0.0;
    const double s = double(step);
    far = s * sum - (s - 1.0) / 2.0 * first + (s * s - 1.0) / 12.0 * (next - first);
  }
  far = std::clamp(far, 0.0, 1.0);
  const double near = std::clamp(1.0 - far + first, 0.0, 1.0);
  // O <= k0  <=>  C >= c.
  return down ? CountTails{far, near} : CountTails{near, far};
}

}  // namespace

double collisions_p_value(std::uint64_t collisions, const RandomExpectation& e) {
  // One slot, or one key: the count is certain.
  if (e.slots <= 1 || e.keys <= 1) return 1.0;
  const CountTails t =
      double(e.keys) * double(std::min(e.keys, e.slots)) <= double(kExactCollisionWork)
          ? exact_collision_tails(collisions, e.keys, e.slots)
          : saddlepoint_collision_tails(collisions, e);
  return std::min(1.0, 2.0 * std::min(t.upper, t.lower));
}

std::uint64_t collisions_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t least = std::min(keys, slots);
  if (keys == 0 || slots <= 1 || double(keys) * double(least) > double(kExactCollisionWork))
    return 0;
  return (least + 1) * sizeof(double);
}

}  // namespace tarn::stats

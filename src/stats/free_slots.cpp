// SPDX-License-Identifier: MIT
// The formulas and the forms they are evaluated in are stated in
// free_slots.h.
#include "free_slots.h"

#include <algorithm>
#include <cmath>

#include "numerics.h"

namespace tarn::stats {
namespace {

using detail::kSeriesEpsilon;

// e^t - 1 - t for t <= 0, without the cancellation of the direct form near 0.
double exp_minus_linear(double t) {
  if (t < -1.0) return std::expm1(t) - t;
  double term = t * t / 2.0;
  double sum = 0.0;
  for (int j = 3; std::fabs(term) > kSeriesEpsilon * std::fabs(sum) || j < 5; ++j) {
    sum += term;
    term *= t / j;
  }
  return sum;
}

// log1p(-x) + x for 0 < x <= 1/2: -(x^2/2 + x^3/3 + ...).
double log1p_minus_plus(double x) {
  double power = x * x;
  double sum = 0.0;
  for (int j = 2; power / j > kSeriesEpsilon * sum; ++j) {
    sum += power / j;
    power *= x;
  }
  return -sum;
}

// Var[occupied] for m >= 2, n >= 2.
double occupied_variance(double n, double m) {
  const double log_q1 = n * std::log1p(-1.0 / m);
  if (m == 2.0) {
    const double q1 = std::exp(log_q1);  // q2 = 0
    return 2.0 * q1 * (1.0 - 2.0 * q1);
  }
  if (n <= m) {
    // m * sum_{j>=2} C(n,j) m^-j (1-2/m)^(n-j) (1 - m^(1-j)): every term
    // positive; successive terms differ by (n-j)/((j+1)(m-2)).
    double term = n * (n - 1.0) / 2.0 / (m * m) * std::exp((n - 2.0) * std::log1p(-2.0 / m));
    double power = 1.0 / m;  // m^(1-j)
    double sum = 0.0;
    for (double j = 2.0; j <= n; ++j) {
      const double part = term * (1.0 - power);
      sum += part;
      if (part <= kSeriesEpsilon * sum) break;
      term *= (n - j) / ((j + 1.0) * (m - 2.0));
      power /= m;
    }
    return m * sum;
  }
  // m q1 (1 - q2/q1) - m^2 q1^2 (1 - q2/q1^2).
  const double a = std::log1p(-1.0 / (m - 1.0));
  const double b = std::log1p(-1.0 / ((m - 1.0) * (m - 1.0)));
  const double first = m * std::exp(log_q1) * -std::expm1(n * a);
  const double second = std::exp(2.0 * (std::log(m) + log_q1)) * -std::expm1(n * b);
  return std::max(0.0, first - second);
}

}  // namespace

FreeSlots free_slots(std::uint64_t keys, std::uint64_t slots) {
  FreeSlots f;
  const double n = double(keys), m = double(slots);
  if (keys == 0) {
    f.free_mean = m;
    return f;
  }
  if (slots == 1) {
    f.occupied_mean = 1.0;
    f.collisions_mean = n - 1.0;
    return f;
  }
  const double log_free = std::log1p(-1.0 / m);
  f.free_mean = m * std::exp(n * log_free);
  f.occupied_mean = -m * std::expm1(n * log_free);
  if (keys >= 2) {
    f.collisions_mean = keys > slots ? double(keys - slots) + f.free_mean
                                     : m * exp_minus_linear(n * log_free) +
                                           m * n * log1p_minus_plus(1.0 / m);
    f.occupied_variance = occupied_variance(n, m);
  }
  return f;
}

}  // namespace tarn::stats

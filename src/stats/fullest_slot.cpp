// SPDX-License-Identifier: MIT
// The forms the fullest slot's mean is evaluated in, and where each is
// used, are stated in fullest_slot.h.
#include "fullest_slot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "numerics.h"

namespace tarn::stats {
namespace {

using detail::Binomial;
using detail::kSeriesEpsilon;
using detail::Poisson;

// P(max <= k) for every k in [k_low, k_high], exactly, for small n:
// P(j keys in a slots all <= k) = P_a(j), and a + b slots combine as
//   P_{a+b}(j) = sum_i C(j,i) w^i (1-w)^(j-i) P_a(i) P_b(j-i),  w = a/(a+b),
// the binomial split of j keys between the two groups. Powers by squaring.
std::vector<double> exact_largest_cdf(std::uint64_t keys, std::uint64_t slots,
                                      std::uint64_t k_low, std::uint64_t k_high) {
  const std::size_t n = keys;
  const std::size_t ks = k_high - k_low + 1;
  std::vector<double> log_factorial(n + 1, 0.0);
  for (std::size_t j = 2; j <= n; ++j) log_factorial[j] = log_factorial[j - 1] + std::log(double(j));

  // weights[j * (n + 1) + i] = C(j,i) w^i (1-w)^(j-i)
  std::vector<double> weights((n + 1) * (n + 1));
  auto set_weights = [&](double log_w, double log_1mw) {
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= j; ++i)
        weights[j * (n + 1) + i] = std::exp(log_factorial[j] - log_factorial[i] -
                                            log_factorial[j - i] + double(i) * log_w +
                                            double(j - i) * log_1mw);
  };
  // One row per k: P_a(j) for the slots combined so far; P_1(j) = [j <= k].
  std::vector<double> p(ks * (n + 1)), next(ks * (n + 1));
  for (std::size_t r = 0; r < ks; ++r)
    for (std::size_t j = 0; j <= n; ++j) p[r * (n + 1) + j] = j <= k_low + r ? 1.0 : 0.0;

  auto combine = [&](bool with_one) {  // a + a, or a + 1
    for (std::size_t r = 0; r < ks; ++r) {
      const double* pa = &p[r * (n + 1)];
      const std::size_t k = k_low + r;
      for (std::size_t j = 0; j <= n; ++j) {
        const double* w = &weights[j * (n + 1)];
        double sum = 0.0;
        for (std::size_t i = 0; i <= j; ++i) {
          const double other = with_one ? (j - i <= k ? 1.0 : 0.0) : pa[j - i];
          sum += w[i] * pa[i] * other;
        }
        next[r * (n + 1) + j] = sum;
      }
    }
    p.swap(next);
  };

  int top = 63;
  while (!((slots >> top) & 1)) --top;
  std::uint64_t a = 1;
  bool halves = false;  // weights hold w = 1/2
  for (int bit = top - 1; bit >= 0; --bit) {
    if (!halves) set_weights(std::log(0.5), std::log(0.5));
    halves = true;
    combine(false);
    a *= 2;
    if ((slots >> bit) & 1) {
      const double ad = double(a);
      set_weights(-std::log1p(1.0 / ad), -std::log1p(ad));
      halves = false;
      combine(true);
      a += 1;
    }
  }
  std::vector<double> cdf(ks);
  for (std::size_t r = 0; r < ks; ++r) cdf[r] = std::min(1.0, p[r * (n + 1) + n]);
  return cdf;
}

// The third to sixth cumulants of a Poisson(lambda) count Y conditioned to
// be at most k, from F = P(Y <= k) and p = P(Y = k) alone: the truncated
// moments about lambda, T_r = E[(Y - lambda)^r; Y <= k], follow from
// E[(Y - lambda) g(Y)] = lambda E[g(Y + 1) - g(Y)] (g = (y - lambda)^(r-1)
// below k + 1) as
//   T_0 = F,  T_r = lambda (sum over j <= r-2 of C(r-1, j) T_j
//                           - p (k - lambda + 1)^(r-1)),
// each of the size lambda^(r/2) of its terms: no sum over the counts, and
// no cancellation however many keys a slot.
struct TruncatedCumulants {
  double third, fourth, fifth, sixth;
};

TruncatedCumulants truncated_poisson_cumulants(double lambda, double k, double below,
                                                double point) {
  std::array<double, 7> t{below};
  const double step = k - lambda + 1.0;
  for (std::size_t r = 1; r < t.size(); ++r) {
    double sum = 0.0, binomial = 1.0;  // C(r-1, j)
    for (std::size_t j = 0; j + 2 <= r; ++j) {
      sum += binomial * t[j];
      binomial = binomial * double(r - 1 - j) / double(j + 1);
    }
    t[r] = lambda * (sum - point * std::pow(step, double(r - 1)));
  }
  // Moments about lambda, then about the mean a1.
  std::array<double, 7> a{};
  for (std::size_t r = 0; r < a.size(); ++r) a[r] = t[r] / t[0];
  std::array<double, 7> c{};  // central moments
  for (std::size_t r = 2; r < c.size(); ++r) {
    double binomial = 1.0, power = 1.0;  // C(r, j), (-a1)^(r-j) from j = r down
    for (std::size_t j = r + 1; j-- > 0;) {
      c[r] += binomial * a[j] * power;
      binomial = binomial * double(j) / double(r - j + 1);
      power *= -a[1];
    }
  }
  return {c[3], c[4] - 3.0 * c[2] * c[2], c[5] - 10.0 * c[3] * c[2],
          c[6] - 15.0 * c[4] * c[2] - 10.0 * c[3] * c[3] + 30.0 * c[2] * c[2] * c[2]};
}

// P(max > k) from the Poisson approximation with the fixed-total correction.
double largest_above_poisson(double n, double m, double k) {
  const double lambda = n / m;
  const Poisson law(lambda);
  const double upper = cdf(complement(law, k));  // 1 - F(k)
  const double lower = 1.0 - upper;
  const double log_f = upper < 0.5 ? std::log1p(-upper) : std::log(cdf(law, k));
  if (!(lower > 0.0) || !std::isfinite(log_f)) return 1.0;
  // Y = a Poisson(lambda) count given Y <= k; h = P(Y = k): E[Y] = lambda (1 - h),
  // Var[Y] = lambda (1 - h (1 + k - lambda + lambda h)).
  const double h = pdf(law, k) / lower;
  const double variance = lambda * (1.0 - h * (1.0 + k - lambda + lambda * h));
  if (!(variance > 0.0)) return 1.0;
  const double deficit = n * h;  // n - m E[Y]
  // Both point probabilities from the normal law with the sums' means and
  // variances, so that their common lattice corrections cancel...
  double log_correction = 0.5 * std::log(lambda / variance) -
                          deficit * deficit / (2.0 * m * variance);
  {
    // ... and the Edgeworth terms of each (S's cumulants are all n, S_k's m
    // times Y's): the truncated counts are skewed, and a sum of few of them
    // is not normal.
    const TruncatedCumulants y = truncated_poisson_cumulants(lambda, k, lower, h * lower);
    const double sd = std::sqrt(m * variance), x = deficit / sd;
    const double g3 = m * y.third / std::pow(sd, 3), g4 = m * y.fourth / std::pow(sd, 4);
    const double g5 = m * y.fifth / std::pow(sd, 5), g6 = m * y.sixth / std::pow(sd, 6);
    std::array<double, 13> he{1.0, x};  // He_j(x), by He_(j+1) = x He_j - j He_(j-1)
    for (std::size_t j = 1; j + 1 < he.size(); ++j) he[j + 1] = x * he[j] - double(j) * he[j - 1];
    // The Edgeworth series to the order of 1/m^2 (the 1/m terms alone left
    // an error in P(max <= k) that grows with sqrt(n/m) in E[max]).
    const double numerator = 1.0 + g3 / 6.0 * he[3] + (g4 / 24.0 * he[4] + g3 * g3 / 72.0 * he[6]) +
                             (g5 / 120.0 * he[5] + g3 * g4 / 144.0 * he[7] +
                              g3 * g3 * g3 / 1296.0 * he[9]) +
                             (g6 / 720.0 * he[6] + (g4 * g4 / 1152.0 + g3 * g5 / 720.0) * he[8] +
                              g3 * g3 * g4 / 1728.0 * he[10] + g3 * g3 * g3 * g3 / 31104.0 * he[12]);
    if (!(numerator > 0.0)) return 1.0;  // S_k = n far out of reach: max > k surely
    log_correction += std::log(numerator) - std::log1p(-1.0 / (12.0 * n));
  }
  // Never above the union bound m P(Y > k), which also ends the sum where
  // the two corrections' rounding would not.
  return std::clamp(-std::expm1(m * log_f + log_correction), 0.0, std::min(1.0, m * upper));
}

// For few slots and many keys: the counts are about n/m + sqrt(n/m) (Z_i - Z),
// Z_i independent standard normal and Z their mean, so that E[max] is about
// n/m + sqrt(n/m) E[Z_(m)], Z_(m) the largest of m; the counts' skew, 1/sqrt
// of n/m, adds (E[Z_(m)^2] - 1) / 6 (the Edgeworth term of the largest).
double largest_mean_normal(double n, double m) {
  // E[Z_(m)^p] = integral of x^p m phi(x) Phi(x)^(m-1), Simpson's rule.
  const int steps = 4000;
  const double low = -12.0, width = 24.0 / steps;
  double first = 0.0, second = 0.0;
  for (int i = 0; i <= steps; ++i) {
    const double x = low + i * width;
    const double weight = (i == 0 || i == steps) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    const double density = m * std::exp(-x * x / 2.0) / std::sqrt(2.0 * M_PI) *
                           std::pow(0.5 * std::erfc(-x / std::sqrt(2.0)), m - 1.0);
    first += weight * x * density;
    second += weight * x * x * density;
  }
  first *= width / 3.0;
  second *= width / 3.0;
  const double lambda = n / m;
  return lambda + std::sqrt(lambda) * first + (second - 1.0) / 6.0;
}

// Whether the normal form is the closer for m slots of n/m keys each. The
// Poisson form's error grows as a(m) sqrt(n/m), the normal form's falls as
// c(m) / sqrt(n/m) (against the exact law: a = 3.4e-5, 1.3e-6, 2.0e-8 and
// c = 0.048, 0.13, 0.26 for 5, 16 and 64 slots; a falls as about m^-3.4);
// they cross near 10^5 (m/16)^3.45 keys a slot. With 3 slots the normal
// form is the closer from 86 keys a slot (n > 256) on. Past 10^10 keys a
// slot always the normal form (at most 2e-5 off there): the Poisson law's
// far tails drift from 10^11 on (3% at 2 10^12, 4.5 sd).
bool normal_form_better(std::uint64_t slots, double per_slot) {
  return slots <= 3 || per_slot > std::min(1e10, 1e5 * std::pow(double(slots) / 16.0, 3.45));
}

// The last count exact_largest_cdf takes for E[max]: where the union bound
// m P(Binomial(n, 1/m) > k) makes the rest negligible.
std::uint64_t exact_largest_high(std::uint64_t keys, std::uint64_t slots) {
  const double m = double(slots);
  const Binomial slot(double(keys), 1.0 / m);
  std::uint64_t high = (keys + slots - 1) / slots;
  while (high + 1 < keys && m * cdf(complement(slot, double(high))) > 1e-18) ++high;
  return high;
}

double largest_mean_uncached(std::uint64_t keys, std::uint64_t slots) {
  if (keys == 0) return 0.0;
  if (slots == 1) return double(keys);
  const std::uint64_t least = (keys + slots - 1) / slots;  // ceil(n/m)
  const double n = double(keys), m = double(slots);
  if (slots == 2) {
    // max = n/2 + |X - n/2|, X Binomial(n, 1/2), whose mean absolute
    // deviation is de Moivre's v C(n, v) / 2^n, v = floor(n/2) + 1.
    const double v = double(keys / 2 + 1);
    return n / 2.0 + v * pdf(Binomial(n, 0.5), v);
  }
  if (keys <= kExactLargestKeys) {
    const std::uint64_t high = exact_largest_high(keys, slots);
    const std::vector<double> below = exact_largest_cdf(keys, slots, least, high);
    double sum = double(least);
    for (double p : below) sum += 1.0 - p;
    return sum;
  }
  const double per_slot = n / m;
  if (normal_form_better(slots, per_slot)) return largest_mean_normal(n, m);
  // Sum P(max > k) from k = ceil(n/m); where it falls over a range wider than
  // a hundred counts, on a grid of `step` with the trapezoid rule (the terms
  // change on the scale of sqrt(n/m), so the rule's error stays near 1e-5
  // of that).
  const double lambda = n / m;
  const double step = std::max(1.0, std::floor(std::sqrt(lambda) / 64.0));
  double k = double(least);
  double sum = double(least);
  const double first = largest_above_poisson(n, m, k);
  double grid = 0.0;
  for (double g = first; g > kSeriesEpsilon || k <= lambda;
       g = largest_above_poisson(n, m, k)) {
    grid += g;
    k += step;
    if (k > n) break;
  }
  return sum + step * grid - (step - 1.0) * first / 2.0;
}

}  // namespace

// A report asks for the same n and m once per function: the last few
// results are kept (the exact form takes milliseconds).
double largest_mean(std::uint64_t keys, std::uint64_t slots) {
  struct Entry {
    std::uint64_t keys = 0, slots = 0;
    double value = 0.0;
  };
  thread_local std::array<Entry, 64> cache{};
  thread_local std::size_t next = 0;
  for (const Entry& e : cache)
    if (e.slots == slots && e.keys == keys) return e.value;
  const double value = largest_mean_uncached(keys, slots);
  cache[next] = {keys, slots, value};
  next = (next + 1) % cache.size();
  return value;
}

std::uint64_t largest_mean_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t n = keys, m = slots;
  if (n == 0 || m <= 2 || n > kExactLargestKeys) return 0;
  // exact_largest_cdf: a factorial a key, the binomial weights, and two
  // rows of n + 1 for each fullest-slot count it takes.
  const std::uint64_t counts = exact_largest_high(n, m) - (n + m - 1) / m + 1;
  return ((n + 1) + (n + 1) * (n + 1) + 2 * counts * (n + 1) + counts) * sizeof(double);
}

}  // namespace tarn::stats

// SPDX-License-Identifier: MIT
// The formulas are stated, with the forms they are evaluated in, in
// hash_stats.h. Boost.Math supplies the binomial, Poisson and chi-square
// laws; its errors are turned into quiet NaN / infinity / 0 results rather
// than exceptions, and the edge cases that would reach them are taken first.
#include "hash_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace tarn::stats {
namespace {

namespace bp = boost::math::policies;
using Policy = bp::policy<bp::domain_error<bp::ignore_error>, bp::pole_error<bp::ignore_error>,
                          bp::overflow_error<bp::ignore_error>,
                          bp::evaluation_error<bp::ignore_error>>;
using Binomial = boost::math::binomial_distribution<double, Policy>;
using Poisson = boost::math::poisson_distribution<double, Policy>;
using ChiSquared = boost::math::chi_squared_distribution<double, Policy>;

// Series are summed until a term falls below this share of the sum.
constexpr double kSeriesEpsilon = 1e-18;

// Below this many slots (and above kExactLargestKeys keys) the fullest slot
// is estimated from the normal law rather than the Poisson one where the
// slots hold more than 256 keys each.
constexpr std::uint64_t kFewSlots = 16;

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

// The third and fourth cumulants of a Poisson(lambda) count conditioned to
// be at most k, for k rising: the sums of (c - lambda)^r P(c), r = 0..4, over
// c <= k, kept as k moves (from 20 standard deviations below lambda, where
// the terms are below e^-200 of the largest, and above the smallest double:
// the Poisson law's lower tail is thinner than the normal one's).
class TruncatedPoisson {
 public:
  explicit TruncatedPoisson(double lambda)
      : lambda_(lambda), c_(std::max(0.0, std::floor(lambda - 20.0 * std::sqrt(lambda) - 20.0))),
        point_(pdf(Poisson(lambda), c_)) {}

  struct Cumulants {
    double third, fourth;
  };

  Cumulants at(double k) {
    for (; c_ <= k; c_ += 1.0) {
      const double d = c_ - lambda_;
      double term = point_;
      for (double& s : sums_) {
        s += term;
        term *= d;
      }
      point_ *= lambda_ / (c_ + 1.0);
    }
    const double a1 = sums_[1] / sums_[0], a2 = sums_[2] / sums_[0];
    const double a3 = sums_[3] / sums_[0], a4 = sums_[4] / sums_[0];
    const double m2 = a2 - a1 * a1;
    const double m3 = a3 - 3.0 * a1 * a2 + 2.0 * a1 * a1 * a1;
    const double m4 = a4 - 4.0 * a1 * a3 + 6.0 * a1 * a1 * a2 - 3.0 * a1 * a1 * a1 * a1;
    return {m3, m4 - 3.0 * m2 * m2};
  }

 private:
  double lambda_, c_, point_;
  std::array<double, 5> sums_{};
};

// Past this many keys a slot the cumulants' sums take too long; the
// point probability is then the normal law's alone.
constexpr double kEdgeworthLambda = double(1 << 26);

// P(max > k) from the Poisson approximation with the fixed-total correction.
double largest_above_poisson(double n, double m, double k, TruncatedPoisson* moments) {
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
  if (moments != nullptr) {
    // ... and the Edgeworth terms of each (S's cumulants are all n, S_k's m
    // times Y's): the truncated counts are skewed, and a sum of few of them
    // is not normal.
    const TruncatedPoisson::Cumulants y = moments->at(k);
    const double sd = std::sqrt(m * variance), x = deficit / sd;
    const double g3 = m * y.third / (sd * sd * sd), g4 = m * y.fourth / (sd * sd * sd * sd);
    const double x2 = x * x;
    const double he3 = x * (x2 - 3.0), he4 = x2 * x2 - 6.0 * x2 + 3.0;
    const double he6 = x2 * x2 * x2 - 15.0 * x2 * x2 + 45.0 * x2 - 15.0;
    const double numerator = 1.0 + g3 / 6.0 * he3 + g4 / 24.0 * he4 + g3 * g3 / 72.0 * he6;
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

double largest_mean_uncached(std::uint64_t keys, std::uint64_t slots);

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

double largest_mean_uncached(std::uint64_t keys, std::uint64_t slots) {
  if (keys == 0) return 0.0;
  if (slots == 1) return double(keys);
  const std::uint64_t least = (keys + slots - 1) / slots;  // ceil(n/m)
  const double n = double(keys), m = double(slots);
  if (keys <= kExactLargestKeys) {
    // Stop where the union bound m P(Binomial(n, 1/m) > k) makes the rest negligible.
    const Binomial slot(n, 1.0 / m);
    std::uint64_t high = least;
    while (high + 1 < keys && m * cdf(complement(slot, double(high))) > 1e-18) ++high;
    const std::vector<double> below = exact_largest_cdf(keys, slots, least, high);
    double sum = double(least);
    for (double p : below) sum += 1.0 - p;
    return sum;
  }
  // The normal form's error falls as the slots fill, the Edgeworth-corrected
  // Poisson form's grows (as (n/m)^(1/3), from 0.006 at 16 slots of 6,250
  // keys): each where it is the better.
  const double per_slot = n / m;
  if (slots < 5 || (slots < kFewSlots && per_slot > 256) || (slots <= 32 && per_slot >= 4096) ||
      (slots <= 256 && per_slot > kEdgeworthLambda))
    return largest_mean_normal(n, m);
  // Sum P(max > k) from k = ceil(n/m); where it falls over a range wider than
  // a hundred counts, on a grid of `step` with the trapezoid rule (the terms
  // change on the scale of sqrt(n/m), so the rule's error stays near 1e-5
  // of that).
  const double lambda = n / m;
  const double step = std::max(1.0, std::floor(std::sqrt(lambda) / 64.0));
  double k = double(least);
  double sum = double(least);
  std::optional<TruncatedPoisson> moments;
  if (lambda <= kEdgeworthLambda) moments.emplace(lambda);
  TruncatedPoisson* cumulants = moments ? &*moments : nullptr;
  const double first = largest_above_poisson(n, m, k, cumulants);
  double grid = 0.0;
  for (double g = first; g > kSeriesEpsilon || k <= lambda;
       g = largest_above_poisson(n, m, k, cumulants)) {
    grid += g;
    k += step;
    if (k > n) break;
  }
  return sum + step * grid - (step - 1.0) * first / 2.0;
}

}  // namespace

RandomExpectation random_expectation(std::uint64_t keys, std::uint64_t slots) {
  RandomExpectation e{};
  e.keys = keys;
  e.slots = slots;
  const double n = double(keys), m = double(slots);
  if (keys == 0) {
    e.free_mean = m;
    return e;
  }
  e.largest_mean = largest_mean(keys, slots);
  if (slots == 1) {
    e.occupied_mean = 1.0;
    e.collisions_mean = n - 1.0;
    e.pairs_mean = n * (n - 1.0) / 2.0;
    return e;
  }
  const double log_free = std::log1p(-1.0 / m);
  e.free_mean = m * std::exp(n * log_free);
  e.occupied_mean = -m * std::expm1(n * log_free);
  if (keys >= 2) {
    e.collisions_mean = keys > slots ? double(keys - slots) + e.free_mean
                                     : m * exp_minus_linear(n * log_free) +
                                           m * n * log1p_minus_plus(1.0 / m);
    e.occupied_variance = occupied_variance(n, m);
    e.collisions_sd = std::sqrt(e.occupied_variance);
    const double pairs = n * (n - 1.0) / 2.0;
    e.pairs_mean = pairs / m;
    e.pairs_sd = std::sqrt(pairs / m * (1.0 - 1.0 / m));
  }
  return e;
}

std::optional<double> collisions_z(std::uint64_t collisions, const RandomExpectation& e) {
  if (!(e.occupied_variance >= kCertainVariance)) return std::nullopt;
  // C - E[C] = F - E[F] where n > m, and F = C + m - n keeps its digits.
  const double deviation = e.keys > e.slots
                               ? double(collisions) - double(e.keys - e.slots) - e.free_mean
                               : double(collisions) - e.collisions_mean;
  return deviation / e.collisions_sd;
}

std::vector<double> expected_occupancy(std::uint64_t keys, std::uint64_t slots,
                                       std::size_t up_to) {
  std::vector<double> expected(up_to, 0.0);
  if (slots == 0) return expected;
  const Binomial slot(double(keys), 1.0 / double(slots));
  for (std::size_t k = 0; k < up_to && k <= keys; ++k)
    expected[k] = double(slots) * pdf(slot, double(k));
  return expected;
}

ChiSquare occupancy_chi_square(std::span<const std::uint64_t> slots_holding,
                               std::uint64_t keys, std::uint64_t slots) {
  const ChiSquare nothing{0.0, 0.0, 1.0};
  const double m = double(slots), n = double(keys);
  if (keys == 0 || slots_holding.empty() || m < 3.0 * kMinExpectedCount) return nothing;
  auto observed = [&](std::uint64_t k) {
    return k < slots_holding.size() ? double(slots_holding[k]) : 0.0;
  };
  auto observed_from = [&](std::uint64_t k) {
    double sum = 0.0;
    for (std::uint64_t j = k; j < slots_holding.size(); ++j) sum += double(slots_holding[j]);
    return sum;
  };
  const Binomial slot(n, 1.0 / m);

  // The first cell: k = 0 .. a, a the least k with m P(X <= a) >= 5.
  const double target = kMinExpectedCount / m;
  std::uint64_t a = std::uint64_t(std::max(0.0, quantile(slot, target)));
  while (a > 0 && m * cdf(slot, double(a - 1)) >= kMinExpectedCount) --a;
  while (a < keys && m * cdf(slot, double(a)) < kMinExpectedCount) ++a;

  struct Cell {
    double expected, observed;
  };
  std::vector<Cell> cells;
  Cell current{m * cdf(slot, double(a)), 0.0};
  for (std::uint64_t j = 0; j <= a && j < slots_holding.size(); ++j)
    current.observed += double(slots_holding[j]);
  std::uint64_t k = a + 1;
  double tail = m * cdf(complement(slot, double(a)));  // m P(X >= k)
  double point = k <= keys ? m * pdf(slot, double(k)) : 0.0;
  for (;;) {
    if (current.expected >= kMinExpectedCount && tail >= kMinExpectedCount) {
      cells.push_back(current);
      current = {0.0, 0.0};
    }
    if (tail < kMinExpectedCount || k > keys) {
      current.expected += k > keys ? 0.0 : m * cdf(complement(slot, double(k - 1)));
      current.observed += observed_from(k);
      cells.push_back(current);
      break;
    }
    current.expected += point;
    current.observed += observed(k);
    tail -= point;
    // P(k+1) = P(k) (n-k) / ((k+1) (m-1))
    point *= (n - double(k)) / ((double(k) + 1.0) * (m - 1.0));
    ++k;
  }
  if (cells.size() < 3) return nothing;

  ChiSquare result{0.0, double(cells.size() - 2), 1.0};
  for (const Cell& c : cells) {
    const double d = c.observed - c.expected;
    result.statistic += d * d / c.expected;
  }
  result.p_value = cdf(complement(ChiSquared(result.dof), result.statistic));
  return result;
}

const char* verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::worse_than_random: return "worse than random";
    case Verdict::better_than_random: return "better than random";
    case Verdict::more_even_than_random: return "more even than random";
  }
  return "ok";
}

namespace {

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

namespace {

// D = 2 m P - n (n-1), the pairs' deviation from their mean times 2m.
long double pairs_deviation_2m(Pairs pairs, std::uint64_t n, std::uint64_t m) {
  if (n < (std::uint64_t{1} << 46)) {
    // 2 m P <= m n^2 < 2^125: exact.
    using Wide = __int128;
    const Wide d = Wide(2) * Wide(m) * Wide(pairs) - Wide(n) * Wide(n - 1);
    return static_cast<long double>(d);
  }
  const long double nl = n;
  return 2.0L * static_cast<long double>(m) * static_cast<long double>(pairs) - nl * (nl - 1.0L);
}

// P(P <= obs) and P(P >= obs), exactly (see the opening comment of
// hash_stats.h): the slots' counts as independent Poisson(n/m) values, the
// joint law of (keys, pairs) over the slots taken so far, pairs above obs in
// one cell, divided at the end by P(sum = n).
Tails exact_pairs_tails(std::uint64_t obs, std::uint64_t keys, std::uint64_t slots) {
  const std::size_t n = keys, top = obs + 1;  // cells 0 .. obs, and "above obs"
  const std::size_t width = top + 1;
  const Poisson law(double(keys) / double(slots));
  std::vector<double> weight(n + 1);
  for (std::size_t c = 0; c <= n; ++c) weight[c] = pdf(law, double(c));
  std::vector<double> d((n + 1) * width, 0.0), next(d.size()), above(width + 1);
  d[0] = 1.0;
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    std::fill(next.begin(), next.end(), 0.0);
    for (std::size_t j = 0; j <= n; ++j) {
      const double* row = &d[j * width];
      // above[t] = sum of row[t ..], for the counts that push a row past obs
      above[width] = 0.0;
      for (std::size_t t = width; t > 0; --t) above[t - 1] = above[t] + row[t - 1];
      if (above[0] == 0.0) continue;
      for (std::size_t c = 0; j + c <= n; ++c) {
        const double w = weight[c];
        if (w == 0.0) continue;
        const std::size_t add = c * (c - 1) / 2;
        double* out = &next[(j + c) * width];
        if (add <= obs) {
          for (std::size_t p = 0; p + add <= obs; ++p) out[p + add] += w * row[p];
          out[top] += w * above[obs + 1 - add];
        } else {
          out[top] += w * above[0];
        }
      }
    }
    d.swap(next);
  }
  const double total = pdf(Poisson(double(keys)), double(keys));  // P(S_m = n)
  const double* row = &d[n * width];
  double lower = 0.0;
  for (std::size_t p = 0; p <= obs; ++p) lower += row[p];
  Tails t{};
  t.lower = std::min(1.0, lower / total);
  t.upper = std::min(1.0, (row[obs] + row[top]) / total);
  return t;
}

// P(P <= obs) and P(P >= obs) by the tables' shapes: which slots hold two
// keys or more and how many, b_c slots with c keys (sum of C(c,2) b_c <= obs).
// K = sum c b_c keys fill B = sum b_c such slots; the other n - K keys each
// have a slot to themselves. Choosing the keys and then the B + n - K slots:
//   P(shape) = n! / ((n-K)! prod (c!^b_c b_c!)) * m (m-1) ... (m-B-n+K+1) / m^n.
// Empty where the shapes are more than kPairShapes.
constexpr std::uint64_t kPairShapes = 1 << 18;
// Above this many pairs, or this many slots expected to hold three keys or
// more, the shapes are not counted at all (far too many).
constexpr long double kPairShapesAt = 4096;
constexpr double kPairShapesTriples = 64;
constexpr double kPairShapesNegligible = -80.0;

std::optional<Tails> pair_shapes_tails(std::uint64_t obs, std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t n = keys;
  const double log_m = std::log(double(slots));
  // falling[r] = log of m (m-1) ... (m-r+1) / m^r, -inf past m.
  std::vector<double> falling(n + 1, 0.0);
  for (std::uint64_t r = 1; r <= n; ++r)
    falling[r] = r - 1 >= slots ? -std::numeric_limits<double>::infinity()
                                : falling[r - 1] + std::log1p(-double(r - 1) / double(slots));
  auto log_factorial = [](double x) { return std::lgamma(x + 1.0); };
  std::uint64_t top = 2;
  while (top + 1 <= n && (top + 1) * top / 2 <= obs) ++top;
  const double log_n = log_factorial(double(n));
  double below = 0.0, at = 0.0;  // P(P < obs), P(P = obs)
  std::uint64_t shapes = 0;
  bool overflow = false;
  // c from top down to 2; at c = 2 the count b_2 takes every value left.
  // A branch is left out where the Poisson laws of the slots holding c keys
  // (means m P(c)) give its counts of slots for c >= 3 less than e^-80
  // together: what is left out is below 1e-34 a shape, 1e-28 in all.
  const Poisson slot_law(double(keys) / double(slots));
  auto visit = [&](auto&& self, std::uint64_t c, std::uint64_t pairs, std::uint64_t used_keys,
                   std::uint64_t blocks, double log_weight, double log_likely) -> void {
    if (overflow) return;
    const std::uint64_t size = c * (c - 1) / 2;
    if (c == 2) {
      const double mean = double(slots) * pdf(slot_law, 2.0), log_mean = std::log(mean);
      for (std::uint64_t b = 0; pairs + b <= obs && used_keys + 2 * b <= n; ++b) {
        if (log_likely + double(b) * log_mean - mean - log_factorial(double(b)) <
            kPairShapesNegligible) {
          if (double(b) >= mean) break;
          continue;
        }
        if (++shapes > kPairShapes) {
          overflow = true;
          return;
        }
        const std::uint64_t k = used_keys + 2 * b, bl = blocks + b;
        const double log_p = log_n - log_factorial(double(n - k)) + log_weight -
                             double(b) * std::log(2.0) - log_factorial(double(b)) +
                             falling[bl + n - k] + (double(bl) - double(k)) * log_m;
        (pairs + b < obs ? below : at) += std::exp(log_p);
      }
      return;
    }
    const double log_c = log_factorial(double(c));
    const double mean = double(slots) * pdf(slot_law, double(c));
    const double log_mean = std::log(mean);
    for (std::uint64_t b = 0; pairs + b * size <= obs && used_keys + b * c <= n; ++b) {
      const double likely = log_likely + double(b) * log_mean - mean - log_factorial(double(b));
      if (likely < kPairShapesNegligible) {
        if (double(b) >= mean) break;  // past the mode: only less likely above
        continue;
      }
      // The keys left need slots of c - 1 keys at most: a shape that cannot
      // fit in m slots has no weight, nor has any below it.
      const std::uint64_t left = n - used_keys - b * c;
      if (blocks + b + (left + c - 2) / (c - 1) > slots) continue;
      self(self, c - 1, pairs + b * size, used_keys + b * c, blocks + b,
           log_weight - double(b) * log_c - log_factorial(double(b)), likely);
      if (overflow) return;
    }
  };
  visit(visit, std::max<std::uint64_t>(top, 2), 0, 0, 0, 0.0, 0.0);
  if (overflow) return std::nullopt;
  Tails t{};
  t.lower = std::min(1.0, below + at);
  t.upper = std::clamp(1.0 - below, 0.0, 1.0);
  return t;
}

}  // namespace

std::optional<double> pairs_z(Pairs pairs, const RandomExpectation& e) {
  if (!(e.pairs_sd * e.pairs_sd >= kCertainVariance)) return std::nullopt;
  const long double d = pairs_deviation_2m(pairs, e.keys, e.slots);
  return double(d / (2.0L * static_cast<long double>(e.slots)) / e.pairs_sd);
}

Tails pairs_tails(Pairs pairs, const RandomExpectation& e) {
  const Tails certain{1.0, 1.0, 1.0};
  if (!(e.pairs_sd * e.pairs_sd >= kCertainVariance)) return certain;
  const double n = double(e.keys), m = double(e.slots);
  const long double p = static_cast<long double>(pairs);
  const double work = m * (n + 1.0) * (double(p) + 1.0) * (std::sqrt(2.0 * double(p)) + 2.0) +
                      m * n * n;
  Tails t{};
  // The shapes are few where slots of three keys or more are (they multiply
  // the choices); slots of two only make one sum.
  std::optional<Tails> shapes;
  const double triples = m * cdf(complement(Poisson(n / m), 2.0));
  if (work > kExactPairsWork && p <= kPairShapesAt && triples <= kPairShapesTriples)
    shapes = pair_shapes_tails(std::uint64_t(pairs), e.keys, e.slots);
  if (work <= kExactPairsWork) {
    t = exact_pairs_tails(std::uint64_t(pairs), e.keys, e.slots);
  } else if (shapes) {
    t = *shapes;
  } else {
    // X^2 = D/n + m - 1 at P -/+ 1/2: D moves by m.
    const long double d = pairs_deviation_2m(pairs, e.keys, e.slots);
    const double low = double((d - m) / n) + (m - 1.0);
    const double high = double((d + m) / n) + (m - 1.0);
    const ChiSquared chi(m - 1.0);
    t.upper = low <= 0.0 ? 1.0 : cdf(complement(chi, low));
    t.lower = high <= 0.0 ? 0.0 : cdf(chi, high);
  }
  t.two_sided = std::min(1.0, 2.0 * std::min(t.upper, t.lower));
  return t;
}

Tally tally(std::span<const std::uint64_t> slots_holding) {
  Tally t;
  for (std::size_t k = 0; k < slots_holding.size(); ++k) {
    const std::uint64_t h = slots_holding[k];
    if (h == 0) continue;
    t.slots += h;
    t.keys += h * k;
    if (k >= 2) t.collisions += h * (k - 1);
    t.pairs += Pairs(h) * (Pairs(k) * (k - 1) / 2);
    t.largest = k;
    t.largest_slots = h;
  }
  t.free = slots_holding.empty() ? 0 : slots_holding[0];
  return t;
}

Occupancy analyse_occupancy(const Tally& counts) {
  Occupancy o;
  o.observed = counts;
  o.expected = random_expectation(counts.keys, counts.slots);
  o.collisions_z = collisions_z(counts.collisions, o.expected);
  o.pairs_z = pairs_z(counts.pairs, o.expected);
  o.collisions_p_value = collisions_p_value(counts.collisions, o.expected);
  o.pairs_test = pairs_tails(counts.pairs, o.expected);
  return o;
}

Occupancy analyse_occupancy(std::span<const std::uint64_t> slots_holding,
                            std::uint64_t keys, std::uint64_t slots) {
  Tally counts = tally(slots_holding);
  counts.keys = keys;
  counts.slots = slots;
  Occupancy o = analyse_occupancy(counts);
  o.chi_square = occupancy_chi_square(slots_holding, keys, slots);
  return o;
}

int tests_used(const Occupancy& f) {
  return int(f.collisions_z.has_value()) + int(f.pairs_z.has_value()) +
         int(f.chi_square.dof > 0.0);
}

Verdict verdict(const Occupancy& f, const Threshold& threshold) {
  const int used = tests_used(f);
  if (used == 0) return Verdict::ok;
  const double level = threshold.per_row() / used;
  const bool collisions = f.collisions_z && f.collisions_p_value < level;
  const bool pairs = f.pairs_z && f.pairs_test.two_sided < level;
  const bool shape = f.chi_square.dof > 0.0 && f.chi_square.p_value < level;
  const bool pairs_above = f.pairs_z && *f.pairs_z > 0.0;
  if ((collisions && *f.collisions_z > 0.0) || (pairs && pairs_above) || (shape && pairs_above))
    return Verdict::worse_than_random;
  if (collisions) return Verdict::better_than_random;
  if (pairs || shape) return Verdict::more_even_than_random;
  return Verdict::ok;
}

}  // namespace tarn::stats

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
  if (keys <= kExactLargestKeys) {
    const std::uint64_t high = exact_largest_high(keys, slots);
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
  expected_occupancy(keys, slots, 0, expected);
  return expected;
}

void expected_occupancy(std::uint64_t keys, std::uint64_t slots, std::uint64_t from,
                        std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  if (slots == 0 || out.empty() || from > keys) return;
  const Binomial slot(double(keys), 1.0 / double(slots));
  const double m = double(slots);
  const std::uint64_t to = std::min<std::uint64_t>(from + out.size() - 1, keys);
  // The mode, floor((n + 1) / m), clamped into [from, to]: outward from it,
  // each side stops at its first 0 (the underflow of a falling law).
  const std::uint64_t mode = std::clamp<std::uint64_t>((keys + 1) / slots, from, to);
  for (std::uint64_t k = mode; k <= to; ++k) {
    out[k - from] = m * pdf(slot, double(k));
    if (out[k - from] == 0.0) break;
  }
  for (std::uint64_t k = mode; k-- > from;) {
    out[k - from] = m * pdf(slot, double(k));
    if (out[k - from] == 0.0) break;
  }
}

std::vector<OccupancyCell> occupancy_cells(std::uint64_t keys, std::uint64_t slots) {
  const double m = double(slots), n = double(keys);
  std::vector<OccupancyCell> cells;
  if (keys == 0 || m < 3.0 * kMinExpectedCount) return cells;
  const Binomial slot(n, 1.0 / m);

  // The first cell: k = 0 .. a, a the least k with m P(X <= a) >= 5.
  const double target = kMinExpectedCount / m;
  std::uint64_t a = std::uint64_t(std::max(0.0, quantile(slot, target)));
  while (a > 0 && m * cdf(slot, double(a - 1)) >= kMinExpectedCount) --a;
  while (a < keys && m * cdf(slot, double(a)) < kMinExpectedCount) ++a;

  constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
  OccupancyCell current{0, a, m * cdf(slot, double(a))};
  std::uint64_t k = a + 1;
  double tail = m * cdf(complement(slot, double(a)));  // m P(X >= k)
  double point = k <= keys ? m * pdf(slot, double(k)) : 0.0;
  for (;;) {
    if (current.expected >= kMinExpectedCount && tail >= kMinExpectedCount) {
      cells.push_back(current);
      current = {k, k - 1, 0.0};
    }
    if (tail < kMinExpectedCount || k > keys) {
      current.expected += k > keys ? 0.0 : m * cdf(complement(slot, double(k - 1)));
      current.last = kNoEnd;
      cells.push_back(current);
      break;
    }
    current.expected += point;
    current.last = k;
    tail -= point;
    // P(k+1) = P(k) (n-k) / ((k+1) (m-1))
    point *= (n - double(k)) / ((double(k) + 1.0) * (m - 1.0));
    ++k;
  }
  if (cells.size() < 3) cells.clear();
  return cells;
}

std::vector<SlotCount> sparse_histogram(std::span<const std::uint64_t> slots_holding) {
  std::vector<SlotCount> sparse;
  for (std::size_t k = 0; k < slots_holding.size(); ++k) {
    if (slots_holding[k] != 0) sparse.push_back({k, slots_holding[k]});
  }
  return sparse;
}

ChiSquare occupancy_chi_square(std::span<const std::uint64_t> slots_holding,
                               std::uint64_t keys, std::uint64_t slots) {
  // The entries add up to m >= 1 slots: a histogram has an entry above 0.
  return occupancy_chi_square(sparse_histogram(slots_holding), keys, slots);
}

ChiSquare occupancy_chi_square(std::span<const SlotCount> histogram, std::uint64_t keys,
                               std::uint64_t slots) {
  const ChiSquare nothing{0.0, 0.0, 1.0};
  if (histogram.empty()) return nothing;
  const std::vector<OccupancyCell> cells = occupancy_cells(keys, slots);
  if (cells.empty()) return nothing;
  ChiSquare result{0.0, double(cells.size() - 2), 1.0};
  std::size_t c = 0;
  double observed = 0.0;
  auto close = [&] {
    const double d = observed - cells[c].expected;
    result.statistic += d * d / cells[c].expected;
    observed = 0.0;
    ++c;
  };
  // The entries left out are 0: adding them would not change the sums.
  for (const SlotCount& entry : histogram) {
    while (entry.keys > cells[c].last) close();
    observed += double(entry.slots);
  }
  while (c < cells.size()) close();
  result.p_value = occupancy_p_value(result.statistic, cells, keys, slots);
  return result;
}

namespace {

// Gauss-Legendre nodes and weights on [-1, 1].
template <int N>
struct Legendre {
  std::array<double, N> x, w;
};

template <int N>
const Legendre<N>& legendre() {
  static const Legendre<N> rule = [] {
    Legendre<N> g{};
    for (int i = 0; i < N; ++i) {
      double x = std::cos(M_PI * (i + 0.75) / (N + 0.5)), derivative = 1.0;
      for (int step = 0; step < 100; ++step) {
        double p0 = 1.0, p1 = x;  // P_0, P_1, ... by the three-term recurrence
        for (int k = 2; k <= N; ++k) {
          const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        derivative = N * (x * p1 - p0) / (x * x - 1.0);
        const double dx = p1 / derivative;
        x -= dx;
        if (std::fabs(dx) < 1e-16) break;
      }
      g.x[i] = x;
      g.w[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
    return g;
  }();
  return rule;
}

// P(chi-square(d) >= y).
double chi_square_upper(double d, double y) {
  if (y <= 0.0) return 1.0;
  return boost::math::gamma_q(d / 2.0, y / 2.0, Policy());
}

// P(s W + (a Y + b)^2 >= y), W chi-square(d) (none for d = 0) and Y
// standard normal, independent; s > 0, a >= 0. Where (aY + b)^2 < y, over
// t = aY + b = sqrt(y) sin(theta), which leaves the integrand smooth at
// t = +-sqrt(y), where the chi-square's tail reaches 1.
double quadratic_upper(double d, double s, double a, double b, double y) {
  if (y <= 0.0) return 1.0;
  if (s <= 0.0) d = 0.0;
  if (a < 1e-9) {
    const double left = y - b * b;
    if (d == 0.0) return left <= 2e-9 * (1.0 + y) ? 1.0 : 0.0;
    return chi_square_upper(d, left / s);
  }
  const double r = std::sqrt(y);
  double p = 0.5 * std::erfc((r - b) / (a * M_SQRT2)) + 0.5 * std::erfc((r + b) / (a * M_SQRT2));
  if (d == 0.0) return std::min(1.0, p);
  if (2.0 * a * (std::fabs(b) + a) * 3.0 < 0.5 * s && std::fabs(b) + 4.0 * a < r) {
    // (aY + b)^2 moves the chi-square's argument by less than 1/2 over
    // |Y| < 3: Gauss-Hermite's rule of 3 nodes (exact to degree 5).
    const double t = std::sqrt(3.0) * a;
    return std::clamp(p + (4.0 * chi_square_upper(d, (y - b * b) / s) +
                           chi_square_upper(d, (y - (b + t) * (b + t)) / s) +
                           chi_square_upper(d, (y - (b - t) * (b - t)) / s)) / 6.0,
                      0.0, 1.0);
  }
  if (std::fabs(b) + 5.6 * a < r) {
    // Every node of Gauss-Hermite's rule (weight exp(-Y^2/2), 12 nodes, out
    // to 5.5) inside: the integrand is smooth there.
    static constexpr double x[] = {0.44440300194413895, 1.3403751971516167, 2.2594644510007988,
                                   3.2237098287700974, 4.2718258479322815, 5.500901704467748};
    static constexpr double w[] = {0.32166436151283001, 0.14696704804532998,
                                   0.029116687912364176, 0.0022033806875332005,
                                   4.8371849225906449e-05, 1.4999271676371626e-07};
    for (int i = 0; i < 6; ++i)
      for (double t : {b + a * x[i], b - a * x[i]}) p += w[i] * chi_square_upper(d, (y - t * t) / s);
    return std::clamp(p, 0.0, 1.0);
  }
  // Else over the part of +-6.5 a about b inside (-sqrt(y), sqrt(y)).
  const double lo = std::max(-r, b - 6.5 * a), hi = std::min(r, b + 6.5 * a);
  if (!(lo < hi)) return std::min(1.0, p);
  const double theta_lo = std::asin(std::clamp(lo / r, -1.0, 1.0));
  const double theta_hi = std::asin(std::clamp(hi / r, -1.0, 1.0));
  const double mid = (theta_lo + theta_hi) / 2.0, half = (theta_hi - theta_lo) / 2.0;
  const Legendre<16>& g = legendre<16>();
  double inside = 0.0;
  for (int i = 0; i < 16; ++i) {
    const double theta = mid + half * g.x[i];
    const double c = std::cos(theta), t = r * std::sin(theta), u = (t - b) / a;
    inside += g.w[i] * c * std::exp(-0.5 * u * u) * chi_square_upper(d, y * c * c / s);
  }
  p += inside * half * r / (a * std::sqrt(2.0 * M_PI));
  return std::clamp(p, 0.0, 1.0);
}

// Below this expectation a cell's count is taken exactly (see the opening
// comment of hash_stats.h).
constexpr double kExactCellExpected = 200.0;
// At most this many of a cell's counts are evaluated.
constexpr std::size_t kExactCellPoints = 32;
// More counts than a cell expecting fewer than kExactCellExpected slots has
// within 1e-18 of its mode's: up to 201 below the mode, about 130 above.
constexpr std::size_t kExactCellRawPoints = 512;

// The law of the pooled histogram's Pearson statistic for n keys in m slots.
class OccupancyLaw {
 public:
  OccupancyLaw(std::span<const OccupancyCell> cells, std::uint64_t keys, std::uint64_t slots)
      : cells_(cells.size()) {
    const double n = double(keys), m = double(slots), lambda = n / m;
    const Binomial less(n - 1.0, 1.0 / m);  // k P(k) = lambda P(Y = k - 1)
    std::vector<double> u(cells_), v(cells_);
    const double sd = std::sqrt(lambda * (1.0 - 1.0 / m));
    double rho = 0.0;
    for (std::size_t c = 0; c < cells_; ++c) {
      const OccupancyCell& cell = cells[c];
      const double p = cell.expected / m;
      double mean = double(cell.first);  // keys a slot of the cell holds on average
      if (cell.first != cell.last) {
        double below;  // P(first - 1 <= Y <= last - 1)
        if (cell.last == std::numeric_limits<std::uint64_t>::max())
          below = cell.first < 2 ? 1.0 : cdf(complement(less, double(cell.first - 2)));
        else
          below = cdf(less, double(cell.last - 1)) -
                  (cell.first < 2 ? 0.0 : cdf(less, double(cell.first - 2)));
        mean = lambda * below / p;
      }
      u[c] = std::sqrt(p);
      v[c] = u[c] * (mean - lambda) / sd;
      rho += v[c] * v[c];
    }
    rho = std::min(rho, 1.0);
    spread_ = std::sqrt(1.0 - rho);
    for (std::size_t c = 0; c < cells_; ++c)
      if (cells[c].expected < kExactCellExpected) add_exact(cells[c].expected, m, u[c], v[c], rho);
  }

  // The most bytes the law of `cells` cells holds while it is made: a
  // cell's weights and exact counts (at most kExactCellPoints + 1 of them
  // from five cells up, else every count within 1e-18 of the mode's, fewer
  // than kExactCellRawPoints), the list of exact cells doubling, and the
  // counts being gathered for one cell.
  static std::uint64_t bytes_for(std::size_t cells) {
    const std::uint64_t counts = cells >= 5 ? kExactCellPoints + 1 : kExactCellRawPoints;
    return cells * (2 * sizeof(double) + 2 * sizeof(Exact) + counts * sizeof(Count)) +
           3 * kExactCellRawPoints * sizeof(std::pair<double, double>);
  }

  double upper(double x) const {
    if (x <= 0.0) return 1.0;
    const double dof = double(cells_ - 2);
    const double gaussian = quadratic_upper(dof, 1.0, spread_, 0.0, x);
    double p = gaussian;
    for (const Exact& e : exact_) {
      double cell = 0.0;
      for (const Count& h : e.counts) {
        const double left = x - h.statistic;
        // (a tolerance for the rounding of the observed statistic, which may
        // be this very value)
        cell += h.weight * (left <= 1e-9 * (1.0 + x)
                                ? 1.0
                                : quadratic_upper(dof - 1.0, h.scale, h.spread, h.shift,
                                                  left + 1e-9 * (1.0 + x)));
      }
      p += cell - gaussian;
    }
    return std::clamp(p, 0.0, 1.0);
  }

 private:
  // One value of a small cell's count, the rest given it.
  struct Count {
    double weight;     // its probability
    double statistic;  // its own term and the rest's fixed part
    double scale, spread, shift;  // the rest: scale W + (spread Y + shift)^2
  };
  struct Exact {
    std::vector<Count> counts;
  };

  // A cell of expectation E, u = sqrt(p), v its share of the keys'
  // deviation. The normal model of the standardized counts Z has covariance
  // I - u u' - v v' (the slots and the keys add up); given Z_c = z the
  // others' squares are chi-square(cells - 3) plus two terms in the plane of
  // the others' u and v: one fixed (the slots, (h - E)^2 / (m - E)), one
  // normal with a mean in proportion to z (the keys).
  void add_exact(double expected, double m, double u, double v, double rho) {
    const double p = u * u;
    const double own = 1.0 - p - v * v;  // Var[Z_c]
    if (!(own > 1e-9)) return;
    // The others' u and v: |u_R|^2, |v_R|^2, u_R.v_R, in an orthonormal basis.
    const double a = 1.0 - p, b = std::max(0.0, rho - v * v), g = -u * v;
    const double b11 = std::sqrt(a), b12 = g / b11, r2 = b - b12 * b12;
    const double b22 = r2 > 1e-14 ? std::sqrt(r2) : 0.0;
    // K = I + (u, v)'(u, v) / own; covariance A = I - B K B', mean z w.
    const double k11 = 1.0 + u * u / own, k12 = u * v / own, k22 = 1.0 + v * v / own;
    // B K B' with B = [[b11, b12], [0, b22]]
    const double m11 = b11 * b11 * k11 + 2.0 * b11 * b12 * k12 + b12 * b12 * k22;
    const double m12 = b11 * b22 * k12 + b12 * b22 * k22;
    const double m22 = b22 * b22 * k22;
    const double a11 = 1.0 - m11, a12 = -m12, a22 = 1.0 - m22;
    const double w1 = -(b11 * u + b12 * v) / own, w2 = -(b22 * v) / own;
    // Eigenvalues of [[a11, a12], [a12, a22]], the larger with its vector.
    const double mean_diag = (a11 + a22) / 2.0;
    const double root = std::hypot((a11 - a22) / 2.0, a12);
    const double big = mean_diag + root, small = std::max(0.0, mean_diag - root);
    double q1 = 1.0, q2 = 0.0;  // eigenvector of big
    if (root > 1e-15) {
      if (a11 >= a22) {
        q1 = a11 - small; q2 = a12;
      } else {
        q1 = a12; q2 = a22 - small;
      }
      const double len = std::hypot(q1, q2);
      q1 /= len;
      q2 /= len;
    }
    const double along = q1 * w1 + q2 * w2, across = -q2 * w1 + q1 * w2;  // w on big, on small
    // Var of the fixed direction (small) is ~0; whatever is left joins big's.
    const double spread2 = std::max(0.0, big) + small;

    // The count's law: Binomial(m, p), narrowed to variance E own by the
    // keys' constraint (a normal factor about E).
    const Binomial law(m, p);
    const double tilt = 1.0 / (expected * own) - 1.0 / (expected * (1.0 - p));
    const double mode = std::floor((m + 1.0) * p);
    const double top = pdf(law, mode);
    std::vector<std::pair<double, double>> points;  // (h, weight)
    auto weight = [&](double h, double pmf) {
      const double d = h - expected;
      return pmf * std::exp(-0.5 * tilt * d * d);
    };
    // Outwards from the mode by the pmf's recurrence, to 1e-18 of its top.
    {
      double pmf = top;
      for (double h = mode; h >= 0.0 && pmf > 1e-18 * top; h -= 1.0) {
        points.push_back({h, weight(h, pmf)});
        pmf *= h / (m - h + 1.0) * (1.0 - p) / p;
      }
      std::reverse(points.begin(), points.end());
      pmf = top * (m - mode) / (mode + 1.0) * p / (1.0 - p);
      for (double h = mode + 1.0; h <= m && pmf > 1e-18 * top; h += 1.0) {
        points.push_back({h, weight(h, pmf)});
        pmf *= (m - h) / (h + 1.0) * p / (1.0 - p);
      }
    }
    // Many counts (a cell expecting tens or more): every step-th, weighted by
    // Simpson's rule, where the rest's chi-square of two degrees of freedom
    // or more smooths the law on that scale (with fewer the statistic is
    // almost a function of this count, and every count counts).
    if (points.size() > kExactCellPoints && cells_ >= 5) {
      const std::size_t step = (points.size() + kExactCellPoints - 1) / kExactCellPoints;
      std::vector<std::pair<double, double>> coarse;
      for (std::size_t i = 0, j = 0; i < points.size(); i += step, ++j)
        coarse.push_back({points[i].first, points[i].second * double(step) *
                                               (j == 0 ? 1.0 : j % 2 ? 4.0 : 2.0) / 3.0});
      if (coarse.size() % 2 == 0) coarse.pop_back();  // Simpson's rule takes an odd count
      coarse.back().second *= 0.5;  // the last point's weight is 1/3, not 2/3
      points.swap(coarse);
    }
    double total = 0.0;
    for (const auto& [h, w] : points) total += w;
    Exact e;
    e.counts.reserve(points.size());
    for (const auto& [h, w] : points) {
      const double z = (h - expected) / std::sqrt(expected);
      const double scale = (m - h) / (m - expected);
      if (scale < 0.0 || w == 0.0) continue;  // (every slot in this cell: the rest is fixed)
      e.counts.push_back({w / total, z * z + z * z * across * across, scale,
                          std::sqrt(scale * spread2), z * along});
    }
    exact_.push_back(std::move(e));
  }

  std::size_t cells_;
  double spread_ = 0.0;  // sqrt(1 - rho): the keys' direction's share left free
  std::vector<Exact> exact_;
};

}  // namespace

double occupancy_p_value(double statistic, std::span<const OccupancyCell> cells,
                         std::uint64_t keys, std::uint64_t slots) {
  if (cells.size() < 3) return 1.0;
  return OccupancyLaw(cells, keys, slots).upper(std::max(0.0, statistic));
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

// The work of exact_pairs_tails at p pairs (see the opening comment of
// hash_stats.h), which grows with p.
double exact_pairs_work(std::uint64_t keys, std::uint64_t slots, double p) {
  const double n = double(keys), m = double(slots);
  return m * (n + 1.0) * (p + 1.0) * (std::sqrt(2.0 * p) + 2.0) + m * n * n;
}

// The bytes exact_pairs_tails holds at obs pairs.
std::uint64_t exact_pairs_bytes(std::uint64_t keys, std::uint64_t obs) {
  return ((keys + 1) * (2 * (obs + 2) + 1) + obs + 3) * sizeof(double);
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
constexpr std::uint64_t kPairShapes = std::uint64_t(1) << 18;
// Above this many pairs, or this many slots expected to hold three keys or
// more, the shapes are not counted at all (far too many).
constexpr long double kPairShapesAt = 4096;
constexpr double kPairShapesTriples = 64;
constexpr double kPairShapesNegligible = -46.0;

// Values at 0 .. n of which only the two ends are read: [0, low] and
// [n - high, n]. A shape has K <= 2P keys in its slots of two or more (c <=
// c (c - 1) for c >= 2), so the sums below read factorials of b, c <= P + 2
// and of n - K, and falling factorials of B + n - K, within 2P of n: the
// ends hold 3P values where a whole table would hold n (millions).
class TwoEnds {
 public:
  TwoEnds(std::uint64_t n, std::uint64_t low, std::uint64_t high)
      : n_(n), low_end_(std::min(n, low)), high_start_(n - std::min(n, high)),
        low_(low_end_ + 1), high_(n - high_start_ + 1) {}
  std::uint64_t size() const { return n_ + 1; }
  void set(std::uint64_t i, double value) {
    if (i <= low_end_) low_[i] = value;
    if (i >= high_start_) high_[i - high_start_] = value;
  }
  double operator[](std::uint64_t i) const {
    return i <= low_end_ ? low_[i] : high_[i - high_start_];
  }
  // Bytes held for these ends.
  static std::uint64_t bytes_for(std::uint64_t n, std::uint64_t low, std::uint64_t high) {
    return (std::min(n, low) + std::min(n, high) + 2) * sizeof(double);
  }

 private:
  std::uint64_t n_, low_end_, high_start_;
  std::vector<double> low_, high_;
};

// The ends pair_shapes_tails keeps for obs pairs.
std::uint64_t shapes_low_end(std::uint64_t obs) { return obs + 2; }
std::uint64_t shapes_high_end(std::uint64_t obs) { return 2 * obs; }

std::optional<Tails> pair_shapes_tails(std::uint64_t obs, std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t n = keys;
  const double m = double(slots), log_m = std::log(m);
  // falling[r] = log of m (m-1) ... (m-r+1) / m^r, -inf past m.
  TwoEnds falling(n, shapes_low_end(obs), shapes_high_end(obs));
  TwoEnds log_factorial(n, shapes_low_end(obs), shapes_high_end(obs));
  falling.set(0, 0.0);
  log_factorial.set(0, 0.0);
  double falling_r = 0.0, log_factorial_r = 0.0;  // at r - 1, then r
  for (std::uint64_t r = 1; r <= n; ++r) {
    falling_r = r - 1 >= slots ? -std::numeric_limits<double>::infinity()
                               : falling_r + std::log1p(-double(r - 1) / m);
    log_factorial_r = log_factorial_r + std::log(double(r));
    falling.set(r, falling_r);
    log_factorial.set(r, log_factorial_r);
  }
  std::uint64_t top = 2;
  while (top + 1 <= n && (top + 1) * top / 2 <= obs) ++top;
  const double log_n = log_factorial[n];
  double below = 0.0, at = 0.0;  // P(P < obs), P(P = obs)
  std::uint64_t work = 0;
  bool overflow = false;
  // The Poisson means m P(c) of the slots holding c keys, for the pruning.
  const Poisson slot_law(double(keys) / m);
  std::vector<double> mean(top + 1), log_mean(top + 1);
  for (std::uint64_t c = 2; c <= top; ++c) {
    mean[c] = m * pdf(slot_law, double(c));
    log_mean[c] = std::log(mean[c]);
  }
  // c from top down to 3; then b_2 takes every value left, its terms summed
  // outwards from the largest by their ratio
  //   P(b+1) / P(b) = (n-k) (n-k-1) / (2 (b+1) (m - R + b + 1)),
  // k = K + 2b the keys in slots of two or more, R = B + n - K, to 1e-20 of
  // the sum. A branch for c >= 3 is left out where the Poisson laws of the
  // slots holding c keys give its counts less than e^-80 together: what is
  // left out is below 1e-34 a shape, 1e-28 in all.
  auto pairs_of_two = [&](std::uint64_t pairs, std::uint64_t used_keys, std::uint64_t blocks,
                          double log_weight) {
    const std::uint64_t free_keys = n - used_keys;
    const double r_all = double(blocks + free_keys);  // R
    const std::uint64_t last = std::min(obs - pairs, free_keys / 2);
    // the falling factorial needs R - b <= m
    const std::uint64_t first = r_all > m ? std::uint64_t(r_all - m) : 0;
    if (first > last) return;
    auto ratio = [&](std::uint64_t b) {  // P(b+1) / P(b)
      const double left = double(free_keys - 2 * b);
      return left * (left - 1.0) / (2.0 * (double(b) + 1.0) * (m - r_all + double(b) + 1.0));
    };
    auto log_p = [&](std::uint64_t b) {
      const std::uint64_t k = used_keys + 2 * b, bl = blocks + b;
      return log_n - log_factorial[n - k] + log_weight - double(b) * std::log(2.0) -
             log_factorial[b] + falling[bl + n - k] + (double(bl) - double(k)) * log_m;
    };
    // The largest term at or below last: the law is unimodal in b.
    std::uint64_t mode = std::clamp<std::uint64_t>(std::uint64_t(mean[2]), first, last);
    while (mode < last && ratio(mode) > 1.0) ++mode, ++work;
    while (mode > first && ratio(mode - 1) < 1.0) --mode, ++work;
    const double scale = log_p(mode);
    double sum = 0.0, term = 1.0, at_last = mode == last ? 1.0 : 0.0;
    for (std::uint64_t b = mode;; --b) {  // downwards, mode included
      if (b < last) sum += term;
      ++work;
      if (b == first || term < 1e-20 * sum) break;
      term /= ratio(b - 1);
    }
    term = 1.0;
    for (std::uint64_t b = mode; b < last; ++b) {  // upwards
      term *= ratio(b);
      ++work;
      if (b + 1 < last) {
        sum += term;
      } else {
        at_last = term;
      }
      if (term < 1e-20 * sum) break;
    }
    below += std::exp(scale) * sum;
    if (pairs + last == obs) at += std::exp(scale) * at_last;
  };
  auto visit = [&](auto&& self, std::uint64_t c, std::uint64_t pairs, std::uint64_t used_keys,
                   std::uint64_t blocks, double log_weight, double log_likely) -> void {
    if (overflow) return;
    if (++work > kPairShapes) {
      overflow = true;
      return;
    }
    if (c == 2) {
      pairs_of_two(pairs, used_keys, blocks, log_weight);
      return;
    }
    const std::uint64_t size = c * (c - 1) / 2;
    const double log_c = log_factorial[c];
    for (std::uint64_t b = 0; pairs + b * size <= obs && used_keys + b * c <= n; ++b) {
      const double likely = log_likely + double(b) * log_mean[c] - mean[c] - log_factorial[b];
      if (likely < kPairShapesNegligible) {
        if (double(b) >= mean[c]) break;  // past the mode: only less likely above
        continue;
      }
      // The keys left need slots of c - 1 keys at most: a shape that cannot
      // fit in m slots has no weight, nor has any below it.
      const std::uint64_t left = n - used_keys - b * c;
      if (blocks + b + (left + c - 2) / (c - 1) > slots) continue;
      self(self, c - 1, pairs + b * size, used_keys + b * c, blocks + b,
           log_weight - double(b) * log_c - log_factorial[b], likely);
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
  const double work = exact_pairs_work(e.keys, e.slots, double(p));
  Tails t{};
  // The shapes are few where slots of three keys or more are (they multiply
  // the choices); slots of two only make one sum.
  std::optional<Tails> shapes;
  const double triples = m * cdf(complement(Poisson(n / m), 2.0));
  // Past one key a slot the shapes are too many to finish (300 keys in 16
  // slots spent 2.7 s reaching kPairShapes): only sparse tables try.
  if (work > kExactPairsWork && e.keys <= e.slots && p <= kPairShapesAt &&
      triples <= kPairShapesTriples)
    shapes = pair_shapes_tails(std::uint64_t(pairs), e.keys, e.slots);
  if (work <= kExactPairsWork) {
    t = exact_pairs_tails(std::uint64_t(pairs), e.keys, e.slots);
  } else if (shapes) {
    t = *shapes;
  } else {
    // Each tail the larger of two laws' (see the opening comment of
    // hash_stats.h): the gamma law with P's exact mean, variance and third
    // cumulant, and the chi-square law with m - 1 degrees of freedom of the
    // dispersion X^2 = D/n + m - 1; half a pair of continuity correction on
    // either side. P - E[P] = D / 2m keeps its digits.
    const long double d = pairs_deviation_2m(pairs, e.keys, e.slots);
    const double low = double((d - m) / n) + (m - 1.0);
    const double high = double((d + m) / n) + (m - 1.0);
    const ChiSquared chi(m - 1.0);
    t.upper = low <= 0.0 ? 1.0 : cdf(complement(chi, low));
    t.lower = high <= 0.0 ? 0.0 : cdf(chi, high);
    const double inv = 1.0 / m;
    const double third = n * (n - 1.0) / 2.0 * inv * (1.0 - inv) * (1.0 - 2.0 * inv) +
                         n * (n - 1.0) * (n - 2.0) * inv * inv * (1.0 - inv);
    const double sd = e.pairs_sd, skew = third / (sd * sd * sd);
    const double deviation = double(d / (2.0L * m));
    if (skew > 1e-9) {
      const double shape = 4.0 / (skew * skew), scale = sd * skew / 2.0;
      const double from = 2.0 * sd / skew;  // E[P] less the gamma law's least value
      const double above = (deviation - 0.5 + from) / scale;
      const double below = (deviation + 0.5 + from) / scale;
      t.upper = std::max(t.upper, above <= 0.0 ? 1.0 : boost::math::gamma_q(shape, above, Policy()));
      t.lower = std::max(t.lower, below <= 0.0 ? 0.0 : boost::math::gamma_p(shape, below, Policy()));
    }
  }
  t.two_sided = std::min(1.0, 2.0 * std::min(t.upper, t.lower));
  return t;
}

std::uint64_t analysis_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t n = keys, m = slots;
  if (n == 0 || m <= 1) return 0;
  std::uint64_t most = 0;
  if (n <= kExactLargestKeys) {
    // exact_largest_cdf: a factorial a key, the binomial weights, and two
    // rows of n + 1 for each fullest-slot count it takes.
    const std::uint64_t counts = exact_largest_high(n, m) - (n + m - 1) / m + 1;
    most = std::max(most,
                    ((n + 1) + (n + 1) * (n + 1) + 2 * counts * (n + 1) + counts) * sizeof(double));
  }
  const std::uint64_t least = std::min(n, m);
  if (double(n) * double(least) <= double(kExactCollisionWork))
    most = std::max(most, (least + 1) * sizeof(double));
  // The joint law of the pairs: the most pairs a table of n keys in m slots
  // can hold with its work within kExactPairsWork, if any table can (it
  // holds at least the pairs of the most even spread).
  if (double(m) * double(n) * double(n) <= kExactPairsWork) {
    const std::uint64_t q = n / m, r = n % m;
    const std::uint64_t fewest = r * (q + 1) * q / 2 + (m - r) * q * (q - 1) / 2;
    std::uint64_t low = fewest, high = n * (n - 1) / 2;
    if (exact_pairs_work(n, m, double(low)) <= kExactPairsWork) {
      while (low < high) {
        const std::uint64_t mid = low + (high - low + 1) / 2;
        if (exact_pairs_work(n, m, double(mid)) <= kExactPairsWork) low = mid;
        else high = mid - 1;
      }
      most = std::max(most, exact_pairs_bytes(n, low));
    }
  }
  if (n <= m) {
    // pair_shapes_tails, at most kPairShapesAt pairs: the two ends of its
    // two tables and the means of the slots holding up to top keys.
    const auto obs = std::uint64_t(kPairShapesAt);
    most = std::max(most, 2 * TwoEnds::bytes_for(n, shapes_low_end(obs), shapes_high_end(obs)) +
                              2 * (std::min(n, obs + 2) + 1) * sizeof(double));
  }
  // The chi-square test's pooled cells (a vector that may have doubled)
  // and their law.
  const std::size_t cells = occupancy_cells(n, m).size();
  if (cells >= 3) {
    most = std::max(most, 2 * cells * sizeof(OccupancyCell) + OccupancyLaw::bytes_for(cells));
  }
  return most;
}

Tally tally(std::span<const std::uint64_t> slots_holding) {
  return tally(sparse_histogram(slots_holding));
}

Tally tally(std::span<const SlotCount> histogram) {
  Tally t;
  for (const auto& [k, h] : histogram) {
    if (h == 0) continue;
    t.slots += h;
    t.keys += h * k;
    if (k >= 2) t.collisions += h * (k - 1);
    t.pairs += Pairs(h) * (Pairs(k) * (k - 1) / 2);
    t.largest = k;
    t.largest_slots = h;
    if (k == 0) t.free = h;
  }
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
  return analyse_occupancy(sparse_histogram(slots_holding), keys, slots);
}

Occupancy analyse_occupancy(std::span<const SlotCount> histogram, std::uint64_t keys,
                            std::uint64_t slots) {
  Tally counts = tally(histogram);
  counts.keys = keys;
  counts.slots = slots;
  Occupancy o = analyse_occupancy(counts);
  o.chi_square = occupancy_chi_square(histogram, keys, slots);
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

// SPDX-License-Identifier: MIT
// The three forms the pairs' tails are evaluated in, and where each is
// used, are stated in pairs.h.
#include "pairs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

#include "numerics.h"

namespace tarn::stats {

using detail::ChiSquared;
using detail::Poisson;
using detail::Policy;

PairsMoments pairs_moments(std::uint64_t keys, std::uint64_t slots) {
  PairsMoments p;
  if (keys < 2) return p;
  const double n = double(keys), m = double(slots);
  const double pairs = n * (n - 1.0) / 2.0;
  if (slots == 1) {
    p.mean = pairs;
    return p;
  }
  p.mean = pairs / m;
  p.sd = std::sqrt(pairs / m * (1.0 - 1.0 / m));
  return p;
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
// pairs.h), which grows with p.
double exact_pairs_work(std::uint64_t keys, std::uint64_t slots, double p) {
  const double n = double(keys), m = double(slots);
  return m * (n + 1.0) * (p + 1.0) * (std::sqrt(2.0 * p) + 2.0) + m * n * n;
}

// The bytes exact_pairs_tails holds at obs pairs.
std::uint64_t exact_pairs_bytes(std::uint64_t keys, std::uint64_t obs) {
  return ((keys + 1) * (2 * (obs + 2) + 1) + obs + 3) * sizeof(double);
}

// P(P <= obs) and P(P >= obs), exactly (see the opening comment of
// pairs.h): the slots' counts as independent Poisson(n/m) values, the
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
    // b = last holds obs pairs, or fewer where the keys left run out first.
    (pairs + last == obs ? at : below) += std::exp(scale) * at_last;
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
  // slots spent 2.7 s reaching kPairShapes): only sparse tables try. They
  // go first where they apply: the joint law's m steps each round its
  // cells (3e-11 off at 2^20 slots), a shape's terms are rounded once.
  if (e.keys <= e.slots && p <= kPairShapesAt && triples <= kPairShapesTriples)
    shapes = pair_shapes_tails(std::uint64_t(pairs), e.keys, e.slots);
  if (shapes) {
    t = *shapes;
  } else if (work <= kExactPairsWork) {
    t = exact_pairs_tails(std::uint64_t(pairs), e.keys, e.slots);
  } else {
    // Each tail the larger of two laws' (see the opening comment of
    // pairs.h): the gamma law with P's exact mean, variance and third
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

std::uint64_t pairs_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  const std::uint64_t n = keys, m = slots;
  if (n == 0 || m <= 1) return 0;
  std::uint64_t most = 0;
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
  return most;
}

}  // namespace tarn::stats

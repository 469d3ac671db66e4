// SPDX-License-Identifier: MIT
// How the p-value's law is made, and how good it is, is stated in
// occupancy_chi_square.h.
#include "occupancy_chi_square.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/special_functions/gamma.hpp>

#include "numerics.h"

namespace tarn::stats {

using detail::Binomial;
using detail::Policy;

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
// comment of occupancy_chi_square.h).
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

std::uint64_t chi_square_scratch_bytes(std::uint64_t keys, std::uint64_t slots) {
  if (keys == 0 || slots <= 1) return 0;
  // The pooled cells (a vector that may have doubled) and their law.
  const std::size_t cells = occupancy_cells(keys, slots).size();
  if (cells < 3) return 0;
  return 2 * cells * sizeof(OccupancyCell) + OccupancyLaw::bytes_for(cells);
}

}  // namespace tarn::stats

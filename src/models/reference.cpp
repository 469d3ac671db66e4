#include "reference.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <thread>

namespace tarn::models {

double knuth_q(unsigned r, std::uint64_t m, std::uint64_t n) {
  double sum = 1, term = 1;
  const auto md = static_cast<double>(m);
  for (std::uint64_t k = 1; k <= n; ++k) {
    term *= static_cast<double>(n - k + 1) / md;
    if (r == 1) term *= static_cast<double>(k + 1) / static_cast<double>(k);
    const double before = sum;
    sum += term;
    if (sum == before) break;
  }
  return sum;
}

double linear_hit_probes(std::uint64_t m, std::uint64_t n) {
  return n == 0 ? 0 : 0.5 * (1 + knuth_q(0, m, n - 1));
}

double linear_miss_probes(std::uint64_t m, std::uint64_t n) {
  return 0.5 * (1 + knuth_q(1, m, n));
}

SplitMix64 run_generator(std::uint64_t seed, std::uint64_t run) {
  SplitMix64 g{seed};
  const std::uint64_t base = g.next();
  SplitMix64 r{base ^ (run * 0xD1B54A32D192ED03ULL)};
  r.next();
  return r;
}

std::uint64_t query_count(std::uint64_t keys) { return std::max(keys, kMinQueries); }

namespace {

// Mean and sample standard deviation.
Reference summarise(const std::vector<double>& v) {
  Reference out;
  if (v.empty()) return out;
  double sum = 0;
  for (const double x : v) sum += x;
  out.mean = sum / static_cast<double>(v.size());
  if (v.size() > 1) {
    double ss = 0;
    for (const double x : v) ss += (x - out.mean) * (x - out.mean);
    out.sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
  }
  return out;
}

}  // namespace

RandomFigures random_reference(const Model& model, const Config& config, unsigned runs,
                               unsigned threads, std::uint64_t seed) {
  RandomFigures out;
  out.runs = runs;
  out.seed = seed;
  out.queries = query_count(config.keys);
  std::vector<TableFigures> results(runs);
  const unsigned t_count = std::max(1u, std::min(threads, runs));
  auto worker = [&](unsigned t) {
    Workspace work;
    std::vector<std::uint64_t> keys(config.keys), queries(out.queries);
    for (unsigned r = t; r < runs; r += t_count) {
      SplitMix64 g = run_generator(seed, r);
      for (auto& k : keys) k = g.next();
      for (auto& q : queries) q = g.next();
      results[r] = simulate(model, config.capacity, keys, queries, work);
    }
  };
  if (t_count == 1) {
    worker(0);
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < t_count; ++t) pool.emplace_back(worker, t);
    for (auto& th : pool) th.join();
  }

  auto field = [&](auto get) {
    std::vector<double> v;
    v.reserve(results.size());
    for (const auto& r : results) v.push_back(static_cast<double>(get(r)));
    return summarise(v);
  };
  out.hit_probes = field([](const TableFigures& f) { return f.hit.mean_probes; });
  out.hit_comparisons = field([](const TableFigures& f) { return f.hit.mean_comparisons; });
  out.hit_tag_path = field([](const TableFigures& f) { return f.hit.tag_path_comparisons; });
  out.hit_p99 = field([](const TableFigures& f) { return f.hit.p99; });
  out.hit_max = field([](const TableFigures& f) { return f.hit.max; });
  out.miss_probes = field([](const TableFigures& f) { return f.miss.mean_probes; });
  out.miss_comparisons = field([](const TableFigures& f) { return f.miss.mean_comparisons; });
  out.miss_tag_path = field([](const TableFigures& f) { return f.miss.tag_path_comparisons; });
  out.miss_p99 = field([](const TableFigures& f) { return f.miss.p99; });
  out.miss_max = field([](const TableFigures& f) { return f.miss.max; });
  out.longest_run = field([](const TableFigures& f) { return f.longest_run; });
  out.longest_chain = field([](const TableFigures& f) {
    return f.chains.empty() ? 0 : f.chains.size() - 1;
  });
  out.hard_limit = field([](const TableFigures& f) { return f.hard_limit; });
  for (const auto& r : results) out.over_budget = out.over_budget || r.over_budget;
  out.miss_floor = model.kind == Kind::chain_prime || model.kind == Kind::chain_java ? 0
                   : model.kind == Kind::robin_ankerl                                ? 3
                                                                                     : 1;
  out.hit_histogram_mean.assign(kHistogramBins, 0);
  out.hit_histogram_sd.assign(kHistogramBins, 0);
  for (std::size_t l = 0; l < kHistogramBins; ++l) {
    std::vector<double> v;
    for (const auto& r : results) v.push_back(static_cast<double>(r.hit.histogram[l]));
    const Reference s = summarise(v);
    out.hit_histogram_mean[l] = s.mean;
    out.hit_histogram_sd[l] = s.sd;
  }

  // The exact means.
  const auto n = static_cast<double>(config.keys);
  const auto m = static_cast<double>(config.capacity);
  switch (model.kind) {
    case Kind::chain_prime:
    case Kind::chain_java: {
      out.hit_probes.exact = n == 0 ? 0 : 1 + (n - 1) / (2 * m);
      out.miss_probes.exact = n / m;
      if (model.kind == Kind::chain_prime) {
        out.hit_comparisons.exact = out.hit_probes.exact;
        out.miss_comparisons.exact = out.miss_probes.exact;
      } else {
        out.hit_comparisons.exact = n == 0 ? 0 : 1 + (n - 1) / 2 * 0x1p-32;
        out.miss_comparisons.exact = n * 0x1p-32;
      }
      const std::size_t up_to = std::max<std::size_t>(
          static_cast<std::size_t>(out.longest_chain.mean + 8 * out.longest_chain.sd) + 2, 8);
      out.chains_expected = stats::expected_occupancy(config.keys, config.capacity, up_to);
      break;
    }
    case Kind::linear:
      out.hit_probes.exact = linear_hit_probes(config.capacity, config.keys);
      out.hit_comparisons.exact = out.hit_probes.exact;
      out.miss_probes.exact = linear_miss_probes(config.capacity, config.keys);
      out.miss_comparisons.exact = out.miss_probes.exact - 1;
      break;
    case Kind::robin_tsl:
      out.hit_probes.exact = linear_hit_probes(config.capacity, config.keys);
      out.hit_comparisons.exact = out.hit_probes.exact;
      break;
    case Kind::robin_ankerl:
      out.hit_probes.exact = linear_hit_probes(config.capacity, config.keys);
      break;
    default: break;
  }
  return out;
}

namespace {

// The normal score of a count e against a law with mean mu > 0 and variance
// v > 0 (reference.h): negative binomial, Poisson or binomial by v against
// mu, the one-sided tail on e's side turned into the normal quantile with
// that tail, signed as e - mu.
double count_score(double e, double mu, double v) {
  namespace bm = boost::math;
  double upper = 1, lower = 1;  // P(X >= e), P(X <= e), continuous in e
  if (v > mu * (1 + 1e-9)) {
    const double q = mu / v, r = mu * mu / (v - mu);
    upper = e > 0 ? bm::ibetac(r, e, q) : 1;
    lower = e >= 0 ? bm::ibeta(r, e + 1, q) : 0;
  } else if (v < mu * (1 - 1e-9)) {
    const double p = 1 - v / mu, trials = mu / p;
    upper = e <= 0 ? 1 : e >= trials + 1 ? 0 : bm::ibeta(e, trials - e + 1, p);
    lower = e < 0 ? 0 : e + 1 >= trials + 1 ? 1 : bm::ibetac(e + 1, trials - e, p);
  } else {
    upper = e > 0 ? bm::gamma_p(e, mu) : 1;
    lower = e >= 0 ? bm::gamma_q(e + 1, mu) : 0;
  }
  const double tail = std::clamp(std::min(upper, lower), 1e-300, 0.5);
  const double z = -bm::quantile(bm::normal(), tail);
  return e >= mu ? z : -z;
}

}  // namespace

RowVerdict judge(const TableFigures& figures, const RandomFigures& random, double per_row) {
  RowVerdict out;
  if (figures.over_budget) {
    out.verdict = stats::Verdict::worse_than_random;
    out.p_value = 0;
    out.deciding = "work budget";
    return out;
  }
  struct Test {
    const char* name;
    double value;
    const Reference* reference;
    double floor;  // the fewest probes or comparisons one lookup can take
    std::uint64_t count;
  };
  const Test tests[] = {
      {"hit probes", figures.hit.mean_probes, &random.hit_probes, 1, figures.hit.count},
      {"hit comparisons", figures.hit.mean_comparisons, &random.hit_comparisons, 1,
       figures.hit.count},
      {"miss probes", figures.miss.mean_probes, &random.miss_probes, random.miss_floor,
       figures.miss.count},
      {"miss comparisons", figures.miss.mean_comparisons, &random.miss_comparisons, 0,
       figures.miss.count},
  };
  const double level = per_row / 4;
  const double dof = std::max(1.0, static_cast<double>(random.runs) - 1);
  const boost::math::students_t law(dof);
  bool above = false, below = false;
  for (const Test& t : tests) {
    const Reference& r = *t.reference;
    const double c = r.center();
    const double k = r.has_exact() ? 1.0 : std::sqrt(1 + 1.0 / std::max(1u, random.runs));
    if (!std::isfinite(t.value) || t.count == 0) continue;
    double z = 0, p = 1;
    const auto count = static_cast<double>(t.count);
    const double mu = (c - t.floor) * count;
    if (r.sd > 0 && mu > 0) {
      const double sd = r.sd * k * count;
      z = count_score((t.value - t.floor) * count, mu, sd * sd);
      p = std::min(1.0, 2 * boost::math::cdf(boost::math::complement(law, std::fabs(z))));
    } else if (r.sd > 0) {
      z = (t.value - c) / (r.sd * k);
      p = std::min(1.0, 2 * boost::math::cdf(boost::math::complement(law, std::fabs(z))));
    } else if (std::fabs(t.value - c) > 1e-9 * std::max(1.0, std::fabs(c))) {
      // Every run gave the same figure: R runs cannot make a different one
      // rarer than 1 in R + 1 (a rare count, such as equal 32-bit hashes
      // among a few thousand keys, is then not held against the function).
      z = t.value > c ? 1 : -1;
      p = 1.0 / (random.runs + 1.0);
    }
    if (p < out.p_value) {
      out.p_value = p;
      out.deciding = t.name;
    }
    if (p < level) (z > 0 ? above : below) = true;
  }
  out.verdict = above   ? stats::Verdict::worse_than_random
                : below ? stats::Verdict::better_than_random
                        : stats::Verdict::ok;
  return out;
}

}  // namespace tarn::models

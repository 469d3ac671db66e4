// SPDX-License-Identifier: MIT
#include "reference.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <thread>

namespace tarn::models {

// Builds the random hash's cost figures for one table configuration and judges a function's
// figures against them. random_reference settles the number of runs, draws each run's keys and
// queries from run_generator, passes them to simulate and reduces the per-run results to mean,
// spread and skew with summarise. It then adds closed-form means for the kinds that have them,
// partly through knuth_q. judge takes that result, so it must be filled first, and turns each
// tested figure into a p-value by way of skewed_score.
double knuth_q(unsigned r, std::uint64_t m, std::uint64_t n) {
  double sum = 1, term = 1;
  const auto md = static_cast<double>(m);
  for (std::uint64_t k = 1; k <= n; ++k) {
    // Each term comes from the one before, so no factorial or power can overflow. For r = 0, m =
    // 4, n = 2 the terms are 1, 0.5 and 0.125, which sum to 1.625; for r = 1 the factor (k + 1) /
    // k makes them 1, 1 and 0.375.
    term *= static_cast<double>(n - k + 1) / md;
    if (r == 1) term *= static_cast<double>(k + 1) / static_cast<double>(k);
    const double before = sum;
    sum += term;
    if (sum == before) break;
  }
  return sum;
}

double linear_hit_probes(std::uint64_t m, std::uint64_t n) {
  // Without the zero case n - 1 would wrap to 2^64 - 1. For m = 4, n = 2, Q_0(4, 1) is 1.25 and
  // the result 1.125: the second key collides one time in four.
  return n == 0 ? 0 : 0.5 * (1 + knuth_q(0, m, n - 1));
}

double linear_miss_probes(std::uint64_t m, std::uint64_t n) {
  return 0.5 * (1 + knuth_q(1, m, n));
}

SplitMix64 run_generator(std::uint64_t seed, std::uint64_t run) {
  SplitMix64 g{seed};
  const std::uint64_t base = g.next();
  // The multiplier is odd, so distinct runs give distinct products modulo 2^64 and therefore
  // distinct starting states under one seed.
  SplitMix64 r{base ^ (run * 0xD1B54A32D192ED03ULL)};
  r.next();
  return r;
}

std::uint64_t query_count(std::uint64_t keys) { return std::max(keys, kMinQueries); }

unsigned reference_runs(unsigned runs, std::uint64_t keys) {
  // Zero keys count as one, to avoid dividing by zero. With 4096 keys this is 512 runs; with 1000
  // it is 2097, which the cap cuts to 1024. The cap does not lower a larger `runs` given by the
  // caller.
  const std::uint64_t per_key = kReferenceKeys / std::max<std::uint64_t>(keys, 1);
  return static_cast<unsigned>(
      std::max<std::uint64_t>(runs, std::min<std::uint64_t>(kMaxReferenceRuns, per_key)));
}

namespace {

// Mean and sample standard deviation.
Reference summarise(const std::vector<double>& v) {
  Reference out;
  if (v.empty()) return out;
  double sum = 0;
  for (const double x : v) sum += x;
  out.mean = sum / static_cast<double>(v.size());
  // A single value leaves sd at 0, which judge handles as runs that all agreed.
  if (v.size() > 1) {
    double ss = 0, s3 = 0;
    for (const double x : v) {
      ss += (x - out.mean) * (x - out.mean);
      s3 += (x - out.mean) * (x - out.mean) * (x - out.mean);
    }
    out.sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
    const auto r = static_cast<double>(v.size());
    // The skew formula needs the moment divided by r, not the r - 1 used for sd. For 0, 0, 3 both
    // ss and s3 are 6, so sd is 1.732, m2 is 2 and the adjusted skew is 1.732. Its divisor r - 2
    // is why three values are required.
    const double m2 = ss / r;
    if (m2 > 0 && v.size() > 2) {
      out.skew = (s3 / r) / std::pow(m2, 1.5) * std::sqrt(r * (r - 1)) / (r - 2);
    }
  }
  return out;
}

}  // namespace

RandomFigures random_reference(const Model& model, const Config& config, unsigned runs,
                               unsigned threads, std::uint64_t seed) {
  RandomFigures out;
  runs = reference_runs(runs, config.keys);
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
      results[r] = simulate(model, config, keys, queries, work);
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
  out.hit_histogram_mean.assign(kHistogramBins, 0);
  out.hit_histogram_sd.assign(kHistogramBins, 0);
  for (std::size_t l = 0; l < kHistogramBins; ++l) {
    std::vector<double> v;
    v.reserve(results.size());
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
    case Kind::chain_prime_cached:
    case Kind::chain_java: {
      out.hit_probes.exact = n == 0 ? 0 : 1 + (n - 1) / (2 * m);
      out.miss_probes.exact = n / m;
      if (model.kind == Kind::chain_prime) {
        out.hit_comparisons.exact = out.hit_probes.exact;
        out.miss_comparisons.exact = out.miss_probes.exact;
      } else {
        // The stored hash: 32 bits for Java, libstdc++'s whole 64.
        const double p = model.kind == Kind::chain_java ? 0x1p-32 : 0x1p-64;
        out.hit_comparisons.exact = n == 0 ? 0 : 1 + (n - 1) / 2 * p;
        out.miss_comparisons.exact = n * p;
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

// The normal score of x against a law of mean mu, standard deviation sd and
// skewness g (reference.h): each tail from the Pearson type III law (a
// gamma law shifted and scaled to those three moments) where the skew
// makes that tail heavier than the normal one, else from the normal law;
// the lighter tail on x's side decides, turned into the normal quantile
// with that tail and signed as x - mu.
double skewed_score(double x, double mu, double sd, double g) {
  namespace bm = boost::math;
  const double w = (x - mu) / sd;
  // The upper tail P(X >= x) with skew g >= 0: Gamma(k) at k + w sqrt(k).
  auto upper_tail = [](double w, double g) {
    if (g < 1e-3) return bm::cdf(bm::complement(bm::normal(), w));
    const double k = 4 / (g * g);
    // A gamma law of shape k has mean k and deviation sqrt(k). With g = 1 and w = 2, k is 4, y is
    // 8 and the tail about 0.042, against 0.023 for the normal law. At y <= 0 the point lies below
    // the law's whole range, so the tail is 1.
    const double y = k + w * std::sqrt(k);
    return y <= 0 ? 1.0 : bm::gamma_q(k, y);
  };
  // The lower tail is the upper tail of the mirrored law, hence both signs flip. Clamping the skew
  // at 0 sends the lighter side to the normal law.
  const double tail = w >= 0 ? upper_tail(w, std::max(g, 0.0)) : upper_tail(-w, std::max(-g, 0.0));
  // A tail of 0 would have an infinite quantile, and the bound of 0.5 keeps z from going negative,
  // so the sign comes from w alone.
  const double z = -bm::quantile(bm::normal(), std::clamp(tail, 1e-300, 0.5));
  return w >= 0 ? z : -z;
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
    std::uint64_t count;
  };
  const Test tests[] = {
      {"hit probes", figures.hit.mean_probes, &random.hit_probes, figures.hit.count},
      {"hit comparisons", figures.hit.mean_comparisons, &random.hit_comparisons,
       figures.hit.count},
      {"miss probes", figures.miss.mean_probes, &random.miss_probes, figures.miss.count},
      {"miss comparisons", figures.miss.mean_comparisons, &random.miss_comparisons,
       figures.miss.count},
  };
  const double level = per_row / kRowTests;
  const double dof = std::max(1.0, static_cast<double>(random.runs) - 1);
  const boost::math::students_t law(dof);
  // The figure that decides is the most significant one on the verdict's
  // side: a row worse than random for its misses is not explained by hits
  // that are better still.
  RowVerdict worse{stats::Verdict::worse_than_random, 1, ""};
  RowVerdict better{stats::Verdict::better_than_random, 1, ""};
  bool above = false, below = false;
  for (const Test& t : tests) {
    const Reference& r = *t.reference;
    const double c = r.center();
    const double k = r.has_exact() ? 1.0 : std::sqrt(1 + 1.0 / std::max(1u, random.runs));
    if (!std::isfinite(t.value) || t.count == 0) continue;
    double z = 0, p = 1;
    if (r.sd > 0) {
      z = skewed_score(t.value, c, r.sd * k, r.skew);
      p = std::min(1.0, 2 * boost::math::cdf(boost::math::complement(law, std::fabs(z))));
    } else if (std::fabs(t.value - r.mean) > 1e-9 * std::max(1.0, std::fabs(r.mean))) {
      // Every run gave the same figure: R runs cannot make a different one
      // rarer than 1 in R + 1 (a rare count, such as equal 32-bit hashes
      // among a few thousand keys, is then not held against the function).
      // The runs' figure, not an exact mean that no single run can show.
      z = t.value > r.mean ? 1 : -1;
      p = 1.0 / (random.runs + 1.0);
    }
    if (p < out.p_value) {
      out.p_value = p;
      out.deciding = t.name;
    }
    if (p < level) (z > 0 ? above : below) = true;
    RowVerdict& side = z > 0 ? worse : better;
    if (p < level && p < side.p_value) {
      side.p_value = p;
      side.deciding = t.name;
    }
  }
  if (above) return worse;
  if (below) return better;
  out.verdict = stats::Verdict::ok;
  return out;
}

}  // namespace tarn::models

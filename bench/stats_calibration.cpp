// SPDX-License-Identifier: MIT
// How often a uniformly random hash's tables cross small levels, for the
// histogram's chi-square and the pairs' two tails: the false-alarm rate that
// the row verdicts rely on, at levels down to 1e-6 (10^7 to 10^8 tables a
// load to resolve them).
//
//   tarn_stats_calibration [--tables N] [--seed S] [--threads T] N:M ...
//
// For each load of N keys in M slots, N random tables are drawn (keys thrown
// one by one where n <= 8 m, else the slots' counts as sequential binomials),
// each from its own SplitMix64 stream: table t of a load always gets the
// same keys whatever the thread count. The p-values of the statistics
// module are monotone in the statistic for a given n and m, so each level L
// is turned once into a threshold (the least statistic with p < L) and a
// table is counted where its statistic passes it. Printed per load and
// level: hits / (tables L), the false-alarm rate over the level (1 is
// calibrated), for
//   chi2(C-2)    the plain chi-square law with cells - 2 degrees of freedom
//                (the form before the small cells were treated exactly);
//   histogram    occupancy_p_value(), what tarn-compare uses;
//   pairs upper  pairs_tails().upper, and pairs lower its lower tail.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

#include "hash_stats.h"

namespace {

using namespace tarn::stats;

struct SplitMix64 {
  using result_type = std::uint64_t;
  std::uint64_t state;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

const double kLevels[] = {1e-2, 1e-3, 1e-4, 1e-5, 1e-6};
constexpr int kLevelCount = 5;
constexpr std::uint64_t kChunk = 1 << 14;  // tables a stream

struct Load {
  std::uint64_t keys, slots;
};

// The least x (to 1e-9 relative) with p(x) < level, p decreasing.
template <class P>
double threshold(P p, double level) {
  double low = 0.0, high = 16.0;
  while (p(high) >= level) high *= 2.0;
  for (int i = 0; i < 200 && high - low > 1e-9 * high; ++i) {
    const double mid = (low + high) / 2.0;
    (p(mid) < level ? high : low) = mid;
  }
  return high;
}

struct Counts {
  std::uint64_t plain[kLevelCount] = {}, module[kLevelCount] = {};
  std::uint64_t upper[kLevelCount] = {}, lower[kLevelCount] = {};
  void add(const Counts& o) {
    for (int i = 0; i < kLevelCount; ++i) {
      plain[i] += o.plain[i];
      module[i] += o.module[i];
      upper[i] += o.upper[i];
      lower[i] += o.lower[i];
    }
  }
};

struct Plan {
  Load load;
  std::vector<OccupancyCell> cells;
  std::vector<std::uint32_t> cell_of;  // k -> cell, for k below cell_of.size()
  double plain[kLevelCount], module[kLevelCount];
  // a table's pairs p have upper tail < L where p >= upper_at, lower where p <= lower_at
  long double upper_at[kLevelCount], lower_at[kLevelCount];
};

Plan make_plan(Load load) {
  Plan plan{};
  plan.load = load;
  plan.cells = occupancy_cells(load.keys, load.slots);
  const std::uint64_t top = plan.cells.empty() ? 1 : plan.cells.back().first + 1;
  plan.cell_of.resize(top);
  for (std::uint32_t c = 0; c < plan.cells.size(); ++c)
    for (std::uint64_t k = plan.cells[c].first; k < top && k <= plan.cells[c].last; ++k)
      plan.cell_of[k] = c;
  const RandomExpectation e = random_expectation(load.keys, load.slots);
  for (int i = 0; i < kLevelCount; ++i) {
    const double level = kLevels[i];
    if (plan.cells.empty()) {
      plan.plain[i] = plan.module[i] = INFINITY;
    } else {
      const boost::math::chi_squared_distribution<double> law(double(plan.cells.size() - 2));
      plan.plain[i] = threshold([&](double x) { return cdf(complement(law, x)); }, level);
      plan.module[i] = threshold(
          [&](double x) { return occupancy_p_value(x, plan.cells, load.keys, load.slots); }, level);
    }
    // pairs: bisection over whole counts
    const std::uint64_t most = std::uint64_t(e.pairs_mean + 60.0 * e.pairs_sd + 200.0);
    std::uint64_t lo = std::uint64_t(e.pairs_mean), hi = most;  // upper: least p with upper < L
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (pairs_tails(mid, e).upper < level)
        hi = mid;
      else
        lo = mid + 1;
    }
    plan.upper_at[i] = pairs_tails(lo, e).upper < level ? (long double)lo : INFINITY;
    std::uint64_t a = 0, b = std::uint64_t(e.pairs_mean) + 1;  // lower: largest p with lower < L
    if (pairs_tails(0, e).lower >= level) {
      plan.lower_at[i] = -1.0L;
    } else {
      while (b - a > 1) {
        const std::uint64_t mid = a + (b - a) / 2;
        (pairs_tails(mid, e).lower < level ? a : b) = mid;
      }
      plan.lower_at[i] = (long double)a;
    }
  }
  return plan;
}

// One stream's tables.
void run_chunk(const Plan& plan, std::uint64_t seed, std::uint64_t chunk, std::uint64_t tables,
               Counts& counts, std::vector<std::uint32_t>& slot_count,
               std::vector<std::uint32_t>& touched) {
  const std::uint64_t n = plan.load.keys, m = plan.load.slots;
  SplitMix64 rng{seed * 0x9e3779b97f4a7c15ull ^ (n * 0xd1b54a32d192ed03ull) ^ (m << 20) ^
                 (chunk * 0x8cb92ba72f3d8dd7ull)};
  for (int i = 0; i < 8; ++i) rng();
  const std::size_t cells = plan.cells.size();
  std::vector<double> observed(cells);
  const bool throw_keys = n <= 8 * m;
  std::binomial_distribution<std::uint64_t> binomial;
  using Param = std::binomial_distribution<std::uint64_t>::param_type;
  auto add_slot = [&](std::uint64_t c, long double& pairs) {
    pairs += (long double)(c * (c - 1) / 2);
    if (cells) observed[c < plan.cell_of.size() ? plan.cell_of[c] : cells - 1] += 1.0;
  };
  for (std::uint64_t t = 0; t < tables; ++t) {
    std::fill(observed.begin(), observed.end(), 0.0);
    long double pairs = 0;
    if (throw_keys) {
      touched.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t s = std::uint64_t((unsigned __int128)rng() * m >> 64);
        if (slot_count[s]++ == 0) touched.push_back(std::uint32_t(s));
      }
      for (std::uint32_t s : touched) {
        add_slot(slot_count[s], pairs);
        slot_count[s] = 0;
      }
      if (cells) observed[plan.cell_of[0]] += double(m - touched.size());
    } else {
      std::uint64_t left = n;
      for (std::uint64_t s = 0; s < m; ++s) {
        const std::uint64_t c =
            s + 1 == m ? left : left == 0 ? 0 : binomial(rng, Param(left, 1.0 / double(m - s)));
        left -= c;
        add_slot(c, pairs);
      }
    }
    double x = 0.0;
    for (std::size_t c = 0; c < cells; ++c) {
      const double d = observed[c] - plan.cells[c].expected;
      x += d * d / plan.cells[c].expected;
    }
    for (int i = 0; i < kLevelCount; ++i) {
      counts.plain[i] += x >= plan.plain[i];
      counts.module[i] += x >= plan.module[i];
      counts.upper[i] += pairs >= plan.upper_at[i];
      counts.lower[i] += pairs <= plan.lower_at[i];
    }
  }
}

Counts simulate(const Plan& plan, std::uint64_t tables, std::uint64_t seed, unsigned threads) {
  const std::uint64_t chunks = (tables + kChunk - 1) / kChunk;
  std::atomic<std::uint64_t> next{0};
  std::vector<Counts> per_thread(threads);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      std::vector<std::uint32_t> slot_count(plan.load.keys <= 8 * plan.load.slots ? plan.load.slots : 0);
      std::vector<std::uint32_t> touched;
      for (std::uint64_t c; (c = next.fetch_add(1)) < chunks;)
        run_chunk(plan, seed, c, std::min(kChunk, tables - c * kChunk), per_thread[w], slot_count,
                  touched);
    });
  }
  for (std::thread& t : pool) t.join();
  Counts total;
  for (const Counts& c : per_thread) total.add(c);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t tables = 10000000, seed = 1;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Load> loads;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tables" && i + 1 < argc) {
      tables = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = unsigned(std::max(1ul, std::strtoul(argv[++i], nullptr, 10)));
    } else if (Load load{}; std::sscanf(arg.c_str(), "%" SCNu64 ":%" SCNu64, &load.keys,
                                        &load.slots) == 2 &&
                            load.slots > 0) {
      loads.push_back(load);
    } else {
      std::fprintf(stderr,
                   "usage: tarn_stats_calibration [--tables N] [--seed S] [--threads T] KEYS:SLOTS ...\n");
      return 2;
    }
  }
  std::printf("%" PRIu64 " tables a load, seed %" PRIu64 "; hits / (tables L) at L = 1e-2, 1e-3, 1e-4, 1e-5, 1e-6\n",
              tables, seed);
  std::printf("| keys | slots | cells | top cell expects | chi2(C-2) | histogram | pairs upper | pairs lower |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Load& load : loads) {
    const Plan plan = make_plan(load);
    const Counts c = simulate(plan, tables, seed, threads);
    auto cell = [&](const std::uint64_t* hits) {
      std::string s;
      for (int i = 0; i < kLevelCount; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%.2f", i ? " / " : "",
                      double(hits[i]) / (double(tables) * kLevels[i]));
        s += buf;
      }
      return s;
    };
    std::printf("| %" PRIu64 " | %" PRIu64 " | %zu | %.3g | %s | %s | %s | %s |\n", load.keys,
                load.slots, plan.cells.size(), plan.cells.empty() ? 0.0 : plan.cells.back().expected,
                cell(c.plain).c_str(), cell(c.module).c_str(), cell(c.upper).c_str(),
                cell(c.lower).c_str());
    std::fflush(stdout);
  }
  return 0;
}

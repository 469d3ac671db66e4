// SPDX-License-Identifier: MIT
// What a uniformly random hash costs in each table model, and the verdict on
// a function's figures against it.
//
// The random hash is uniform over the table's own width (64 bits, 32 for
// Java): a table that reads the top of a 64-bit hash gets random top bits
// from it, which a 32-bit function zero-extended cannot give. For n keys in
// m slots (load a = n/m):
//
//   chaining, uniform buckets (Java's mask; libstdc++'s % p to within
//   m / 2^64):
//     hit probes        1 + (n - 1) / (2m)          (nodes down to the key;
//                       Java's bins of 9 or more are trees, read in fewer,
//                       which a random hash makes in one bin in about 10^7
//                       at load 0.75, far inside the runs' spread)
//     miss probes       n / m                        (the whole chain)
//     libstdc++-noexcept compares every node probed: comparisons = probes;
//     Java compares the 32-bit stored hash first, libstdc++ the 64-bit
//     cached one (w = 32 or 64):
//     hit comparisons   1 + (n - 1) / 2 * 2^-w,   miss  n * 2^-w
//     buckets holding k m * Binomial(n, 1/m)(k)    (hash_stats.h)
//   linear probing, exact for finite n (Knuth, TAOCP vol. 3, 6.4), with
//     Q_r(m, n) = sum over k >= 0 of C(r + k, k) n (n-1) ... (n-k+1) / m^k:
//     hit probes        (1 + Q_0(m, n - 1)) / 2      = hit comparisons
//     miss probes       (1 + Q_1(m, n)) / 2,  miss comparisons one less
//     (m = 128, n = 112: 3.514 and 17.44, where the asymptotic 1/(1 - a)
//     forms give 4.5 and 32.5);
//   Robin Hood (tsl-robin, ankerl): the same hit probes as linear probing,
//     since the sum of the keys' displacements does not depend on which key
//     yields (tsl-robin: hit comparisons too); a random hash never comes
//     near the displacement that makes tsl-robin grow, so the capacity
//     stays the one given.
// Every other figure (group tables, perturbation, all percentiles and
// maxima, Robin Hood misses) comes from R simulated random functions on the
// same n and capacity, each with its own keys' and queries' hashes drawn
// from SplitMix64 seeded from (seed, run): mean and standard deviation over
// the runs. The runs are split over T threads; each run depends only on the
// seed and its index, so the result does not depend on T.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "hash_stats.h"
#include "models.h"
#include "simulate.h"

namespace tarn::models {

// Knuth's Q_r(m, n) (r = 0 or 1, n <= m), summed term by term until the
// terms no longer change the sum.
double knuth_q(unsigned r, std::uint64_t m, std::uint64_t n);

// Linear probing's expected probes for n keys in m slots (n < m).
double linear_hit_probes(std::uint64_t m, std::uint64_t n);
double linear_miss_probes(std::uint64_t m, std::uint64_t n);

// One statistic of the random hash: mean and spread over the runs, and the
// exact expectation where a formula exists (NaN where none does).
struct Reference {
  double mean = 0;
  double sd = 0;
  double skew = 0;  // sample skewness (adjusted Fisher-Pearson) over the runs
  double exact = std::numeric_limits<double>::quiet_NaN();
  bool has_exact() const { return !std::isnan(exact); }
  double center() const { return has_exact() ? exact : mean; }
};

struct RandomFigures {
  unsigned runs = 0;
  std::uint64_t seed = 0;
  std::uint64_t queries = 0;  // absent hashes per run
  Reference hit_probes, hit_comparisons, hit_tag_path, hit_p99, hit_max;
  Reference miss_probes, miss_comparisons, miss_tag_path, miss_p99, miss_max;
  Reference longest_run;    // open addressing
  Reference longest_chain;  // chaining
  Reference hard_limit;
  std::vector<double> hit_histogram_mean, hit_histogram_sd;  // kHistogramBins each
  std::vector<double> chains_expected;                       // chaining: m Binomial(n, 1/m)
  bool over_budget = false;                                  // a run over budget
};

// SplitMix64: the generator of every random hash and query.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

// The generator of run r (r = 0 .. R-1) for `seed`; tarn-compare's own
// absent queries use r = R, one past the runs.
SplitMix64 run_generator(std::uint64_t seed, std::uint64_t run);

// Absent lookups per configuration: max(keys, kMinQueries).
inline constexpr std::uint64_t kMinQueries = 4096;
std::uint64_t query_count(std::uint64_t keys);

// Runs of the random reference for `keys` keys: at least `runs` (R), and
// for small tables as many as kReferenceKeys keys' worth, at most
// kMaxReferenceRuns, so that the spread and skew of their figures are known
// well where they are widest; the cost stays that of 2^21 keys.
inline constexpr std::uint64_t kReferenceKeys = std::uint64_t{1} << 21;
inline constexpr unsigned kMaxReferenceRuns = 1024;
unsigned reference_runs(unsigned runs, std::uint64_t keys);

// The random hash's figures for `config` of `model` over
// reference_runs(runs, keys) runs on `threads` threads (0 or 1: this one).
RandomFigures random_reference(const Model& model, const Config& config, unsigned runs,
                               unsigned threads, std::uint64_t seed);

// A row's verdict. Four figures are tested, each two-sided at level
// per_row / 4 (Bonferroni within the row): hit probes, hit comparisons,
// miss probes, miss comparisons. Each is set against the random hash's
// figure: its center c (the exact mean where one exists, else the runs'
// mean), spread s k (s the runs' standard deviation, k = 1 with an exact
// mean, else sqrt(1 + 1/R)) and skewness g (the runs'). These means are
// skewed to the right, with heavy tails at high load (a few long clusters)
// and in small tables (a few overflows), where a normal law finds them far
// too often; so each tail comes from the Pearson type III law with that
// mean, spread and skew (a gamma law, shape 4 / g^2) wherever the skew
// makes it heavier than the normal tail, and from the normal law where it
// would make it lighter. The tail on the figure's side is turned into a
// normal score z, and the p-value is Student's two-sided tail at |z| with
// R - 1 degrees of freedom, which allows for s being estimated. Where every
// run gave the same figure (s = 0) one different from it has
// p = 1 / (R + 1), the least R runs can show: a rare count, such as two keys with one
// 32-bit hash among a few thousand, is then not mistaken for impossible.
//   worse than random   a figure significantly above the random hash's, or
//                       the table over its work budget;
//   better than random  one significantly below, none above;
//   ok                  otherwise.
inline constexpr int kRowTests = 4;  // the figures judge() tests, each at per_row / 4

struct RowVerdict {
  stats::Verdict verdict = stats::Verdict::ok;
  // The deciding figure's two-sided p-value: for a verdict worse (better)
  // than random the smallest of the figures significantly above (below)
  // the random hash's, for ok the smallest of the four.
  double p_value = 1;
  const char* deciding = "";  // the figure with that p-value
};

RowVerdict judge(const TableFigures& figures, const RandomFigures& random, double per_row);

}  // namespace tarn::models

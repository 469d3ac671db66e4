// SPDX-License-Identifier: MIT
#include "plan/plan.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "analyses/analyses.h"

namespace tarn::compare {
namespace {

std::string names_of(std::span<const HashFunction> functions, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += functions[i].name;
  }
  return text;
}

}  // namespace

unsigned random_runs_that_fit(const Options& options, const Plan& plan, std::uint64_t keys,
                              const std::function<bool(const Plan&)>& fits) {
  for (unsigned r = std::min(options.random_runs, plan.work_threads); r-- > 2;) {
    Options fewer = options;
    fewer.random_runs = r;
    Plan p = plan;
    p.model_bytes_for = models_figure(fewer);
    if (fits(plan_for(p, keys, options.hashes))) return r;
  }
  return 0;
}

namespace {

// Fewer threads hold fewer scan buffers, stacks and sort buckets, and give
// the same result: the most that fit. Each reads larger pieces of a file,
// whose keys the first read did not count: as many as a piece may post.
std::optional<std::string> fewer_threads(const Plan& plan, std::span<const HashFunction> f) {
  for (unsigned t = std::max(plan.threads, plan.work_threads); t-- > 1;) {
    Plan fewer = plan;
    fewer.threads = std::min(plan.threads, t);
    fewer.work_threads = std::min(plan.work_threads, t);
    fewer.post_bytes = std::max(plan.post_bytes, post_bound(UINT64_MAX, plan.weighted, plan.longest));
    if (plan_for(fewer, plan.keys, f).total() <= plan.limit) return "--threads " + std::to_string(t);
  }
  return std::nullopt;
}

// Without the table models, or with fewer of their random runs.
std::optional<std::string> fewer_models(const Options& options, const Plan& plan, std::span<const HashFunction> f) {
  if (!plan.keep_fingerprints) return std::nullopt;
  Plan without = plan;
  without.keep_fingerprints = false;
  if (plan_for(without, plan.keys, f).total() > plan.limit) return std::nullopt;
  std::string text = "fewer --table models (they take " + binary_size(plan.model_bytes) + ")";
  if (const unsigned runs = random_runs_that_fit(
          options, plan, plan.keys, [&](const Plan& p) { return p.total() <= plan.limit; })) {
    text += ", or --random-runs " + std::to_string(runs);
  }
  return text;
}

// The most of the functions asked, in their order, that fit.
std::optional<std::string> fewer_functions(const Options& options, const Plan& plan,
                                           std::span<const HashFunction> f) {
  for (std::size_t k = f.size() - 1; k >= 1 && k < f.size(); --k) {
    if (plan_for(plan, plan.keys, f.first(k)).total() <= plan.limit) {
      return "--hash " + names_of(options.hashes, k);
    }
  }
  return std::nullopt;
}

// Parts hold a share of the keys each; the table models need them all.
// A part counts every key of its share, without their repeats' weights.
std::optional<std::string> parts(const Plan& plan, std::span<const HashFunction> f) {
  Plan parted = plan;
  parted.weighted = false;
  const std::uint64_t whole = plan.weighted ? plan.all_keys : plan.keys;
  for (unsigned n = 2; n <= kMaxParts && !plan.keep_fingerprints; n = n < 16 ? n + 1 : n * 2) {
    const auto keys = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(whole) / n * 1.05)) + 64;
    if (plan_for(parted, keys, f).total() <= plan.limit) {
      return "--part K/" + std::to_string(n) + " for K = 1.." + std::to_string(n) +
             ", joined by 'tarn-compare merge'";
    }
  }
  return std::nullopt;
}

// Dense tables count every line: they fit where the columns do not when
// the tables are small. The table models take the distinct keys, which
// dense tables do not keep.
std::optional<std::string> dense_tables(const Options& options, const Plan& plan,
                                        std::span<const HashFunction> f) {
  Plan dense = plan;
  dense.dense = true;
  dense.distinct = false;
  dense.weighted = false;
  for (unsigned b = 31; b >= 1 && options.tables.empty(); --b) {
    dense.dense_bits = b;
    if (plan_for(dense, plan.keys, f).total() <= plan.limit) {
      return std::string(options.all_lines ? "" : "--all-lines ") + "--bits " +
             std::to_string(std::min(b, 8u)) + "-" + std::to_string(b) + " --bits-from low";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string options_that_fit(const Options& options, const Plan& plan) {
  const std::span<const HashFunction> f = options.hashes;
  std::vector<std::optional<std::string>> found = {fewer_threads(plan, f),
                                                   fewer_models(options, plan, f)};
  if (!plan.dense) {
    found.push_back(fewer_functions(options, plan, f));
    found.push_back(parts(plan, f));
  }
  found.push_back(dense_tables(options, plan, f));
  std::vector<std::string> fits;
  for (auto& text : found) {
    if (text) fits.push_back(std::move(*text));
  }
  if (fits.empty()) return "no choice of --hash, --part or --bits fits";
  std::string text = "options that fit: ";
  for (std::size_t i = 0; i < fits.size(); ++i) text += (i == 0 ? "" : "; or ") + fits[i];
  return text;
}

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
// A model run over tarn-compare's columns of hashes, and its report: a text
// block per model, a summary line per model, and the same as JSON.
//
// For each configuration of the model (models.h: model_configs) the random
// hash's reference is computed once (reference.h), then each function's
// table is built from the first `keys` hashes of its column (the columns
// are in the order the keys go in: tarn-compare's is that of their
// fingerprints): a 32-bit function's widened as asked, a 64-bit one's as
// they are. Its absent lookups are query_count(keys) uniformly random
// values from run_generator(seed, R), the same for every function of its
// width: the top 32 bits of each, widened the same way, or all 64. Java's
// table reads a 64-bit function's value as Long.hashCode folds it,
// (int)(h ^ h >>> 32).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "reference.h"
#include "simulate.h"

namespace tarn::models {

// One function's hashes of the n distinct keys, in the order they go in:
// the 32-bit values, or a 64-bit function's low halves in `hashes` and its
// high halves in `high`.
struct FunctionColumn {
  std::string_view name;
  std::span<const std::uint32_t> hashes;
  std::span<const std::uint32_t> high = {};
  unsigned bits = 32;  // the width of the function's value: 32 or 64
  bool own_default = false;  // the table's own default hasher

  // Key i's value as the model's table reads it.
  std::uint64_t value(std::uint64_t i, const Model& model, Widen how) const {
    if (bits == 32) return widen(hashes[i], how);
    const std::uint64_t h = std::uint64_t{high[i]} << 32 | hashes[i];
    return model.wide ? h : static_cast<std::uint32_t>(h ^ h >> 32);
  }
};

struct RunOptions {
  Widen widen = Widen::zero;
  std::vector<double> loads;  // --load, checked by parse_loads
  unsigned random_runs = 32;  // R, at least 2; small tables get more (reference_runs)
  unsigned threads = 1;
  std::uint64_t seed = 1;
  double per_row_alpha = stats::kDefaultAlpha;  // alpha / (all rows of the run)
  // Some columns are 64-bit: the memory figure counts their queries too.
  bool wide_functions = false;
};

struct FunctionRow {
  std::string hash;
  bool own_default = false;  // the table's own default hasher, marked in the report
  TableFigures figures;
  RowVerdict verdict;
};

struct ConfigBlock {
  Config config;
  RandomFigures random;
  std::vector<FunctionRow> rows;
};

struct ModelReport {
  const Model* model = nullptr;
  RunOptions options;
  std::vector<ConfigBlock> blocks;
};

// The rows a run of `model` adds for n keys and `functions` functions: one
// per function and configuration. The family-wise level is shared with
// every other row of the run through RunOptions::per_row_alpha.
std::size_t model_rows(const Model& model, std::uint64_t n, std::span<const double> loads,
                       std::size_t functions);

// The most bytes a run of `model` over `functions` columns of n keys
// allocates at once with `options`, its report included: at the
// configuration that needs most, either the random runs (a table with its
// keys and queries on each of their threads, and every run's figures) or
// the functions' queries and workers (a table and its keys each). The
// columns are not counted.
std::uint64_t model_memory_bytes(const Model& model, std::uint64_t n, const RunOptions& options,
                                 std::size_t functions);

// The bytes the report of that run keeps (its blocks and rows), which stay
// while later models run.
std::uint64_t model_report_bytes(const Model& model, std::uint64_t n,
                                 std::span<const double> loads, std::size_t functions);

// Runs `model` on every column (all of the same length n): the random
// reference's runs, then the functions' tables, each spread over
// options.threads threads; the result does not depend on the thread count.
ModelReport run_model(const Model& model, std::span<const FunctionColumn> columns,
                      const RunOptions& options);

// The block of one model: its parameters, then a table per configuration,
// each function beside the random hash (mean +- sd over the runs; an exact
// expectation is marked *).
std::string model_text(const ModelReport& report);

// One line per model: the verdict of each function at each configuration.
std::string models_summary_text(std::span<const ModelReport> reports);

// Everything in the report as one JSON object per model.
nlohmann::ordered_json model_json(const ModelReport& report);

}  // namespace tarn::models

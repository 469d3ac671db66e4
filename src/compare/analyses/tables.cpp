// SPDX-License-Identifier: MIT
#include "analyses/analyses.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarn::compare {
namespace {

// glibc's thresholds while the table models run (see run_tables): blocks
// of kModelsMmapThreshold bytes or more are mapped on their own, and each
// thread's arena may keep up to kModelsTrimThreshold bytes free at its top,
// which the models' figure allows for every thread.
constexpr int kModelsMmapThreshold = 1 << 20;
constexpr int kModelsTrimThreshold = 128 << 10;

}  // namespace

std::function<std::uint64_t(std::uint64_t, std::size_t, unsigned)> models_figure(
    const Options& options) {
  return [&options](std::uint64_t keys, std::size_t functions, unsigned threads) {
    models::RunOptions run;
    run.widen = options.widen;
    run.loads = options.loads;
    run.random_runs = options.random_runs;
    run.threads = threads;
    run.wide_functions = column_count(options.hashes) != options.hashes.size();
    std::uint64_t most = 0, reports = 0;
    for (const models::Model* m : options.tables) {
      const std::uint64_t report = models::model_report_bytes(*m, keys, run.loads, functions);
      most = std::max(most, models::model_memory_bytes(*m, keys, run, functions) - report);
      reports += report;
    }
    return most + reports + std::uint64_t{threads} * kModelsTrimThreshold;
  };
}

std::vector<std::size_t> model_functions(const Options& options, const models::Model& model) {
  const std::vector<std::string_view> defaults = default_hasher_names(model);
  const auto& only = options.defaults.only;
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < options.hashes.size(); ++f) {
    const std::string_view name = options.hashes[f].name;
    const bool another_tables = std::find(only.begin(), only.end(), name) != only.end() &&
                                std::find(defaults.begin(), defaults.end(), name) == defaults.end();
    if (!another_tables) out.push_back(f);
  }
  return out;
}

std::vector<models::ModelReport> run_tables(ScanResult& scan, const Options& options,
                                            unsigned threads, double per_row_alpha,
                                            Progress& progress,
                                            std::vector<std::vector<std::uint32_t>>& ordered) {
  std::vector<models::ModelReport> reports;
  {
    const std::vector<std::uint32_t> order = fingerprint_order(scan.fingerprints, threads);
    scan.fingerprints.clear();
    for (auto& column : scan.columns) ordered.push_back(gather_in_order(column, order));
  }
#if defined(__GLIBC__)
  // The scan's column blocks, freed as each column was gathered, sit in
  // the threads' heaps among blocks still held, where free() keeps them:
  // they go back before the models take their memory. And glibc raises its
  // mapping threshold to the largest block freed (up to 32 MiB), keeping
  // twice that free at the top of each arena: the models' tables, freed run
  // after run on every thread, would stay there past the models' figure.
  // Fixed thresholds map each block of 1 MiB or more on its own, given back
  // when freed, and give back what an arena frees at its top past 128 KiB.
  malloc_trim(0);
  mallopt(M_MMAP_THRESHOLD, kModelsMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kModelsTrimThreshold);
#endif
  std::vector<models::FunctionColumn> columns;
  for (std::size_t f = 0; f < options.hashes.size(); ++f) {
    const HashFunction& h = options.hashes[f];
    const std::size_t c = first_column(options.hashes, f);
    columns.push_back({h.name, ordered[c], h.bits == 64 ? std::span(ordered[c + 1])
                                                          : std::span<const std::uint32_t>{},
                       h.bits});
  }
  models::RunOptions run;
  run.wide_functions = column_count(options.hashes) != options.hashes.size();
  run.widen = options.widen;
  run.loads = options.loads;
  run.random_runs = options.random_runs;
  run.threads = threads;
  run.seed = options.seed;
  run.per_row_alpha = per_row_alpha;
  progress.phase("table models", options.tables.size(), false);
  for (const models::Model* model : options.tables) {
    std::vector<models::FunctionColumn> own;
    const std::vector<std::string_view> defaults = default_hasher_names(*model);
    for (const std::size_t f : model_functions(options, *model)) {
      own.push_back(columns[f]);
      own.back().own_default = options.defaults.asked &&
                               std::find(defaults.begin(), defaults.end(), columns[f].name) !=
                                   defaults.end();
    }
    reports.push_back(models::run_model(*model, own, run));
#if defined(__GLIBC__)
    // The model's tables, freed, stay resident where its report's rows sit
    // above them in the heap; the next model and the sort would come on top.
    malloc_trim(0);
#endif
    progress.update(reports.size());
  }
  return reports;
}

}  // namespace tarn::compare

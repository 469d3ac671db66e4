// SPDX-License-Identifier: MIT
// The analyses of a finished scan, side by side: the occupancy rows of
// every function at every size asked (occupancy.cpp), the table models run
// on the columns (tables.cpp, the models themselves in src/models), and the
// speed of each function over the sampled keys (speed.h); judge.cpp strings
// them together and gives each row its verdict.
//
// In: the scan's result (columns of hashes or dense tables, the key lengths,
// the sample), the options and the plan. Out: the report's profile, rows,
// table models and threshold (report/report.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "columns/columns.h"
#include "model_run.h"
#include "plan/plan.h"
#include "programs/options.h"
#include "report/report.h"
#include "scan/scan.h"
#include "analyses/speed.h"

namespace tarn::compare {

// Bytes the analysis takes beside the sort, for `counted` keys in columns of
// `elements` values (none: dense tables) of `functions` functions, each
// keeping `rows_kept` rows at each size: the rows kept, where they outweigh
// the columns they come from (a column is cleared as it is sorted, before
// its rows are made), the row being made, the occupancy pass's counts, and
// the tables of the statistics of the row being judged (one at a time).
std::uint64_t analysis_bytes(std::uint64_t counted, std::uint64_t elements,
                             std::span<const unsigned> sizes, std::size_t functions,
                             std::uint64_t rows_kept, unsigned threads, bool weighted);

// The table models' memory for that many keys, functions and threads, with
// the models and settings of `options` (which must outlive the result): they
// run one after another on every thread asked, each report kept while the
// later ones run.
std::function<std::uint64_t(std::uint64_t, std::size_t, unsigned)> models_figure(
    const Options& options);

// The occupancy rows of a finished scan: for each function, its column
// sorted by the bits asked for, every size from one pass. Rows by bits read,
// then size, then function. The columns are used up.
// With `encoded`, the columns are sorted on all 32 bits and each is kept,
// sorted, as encode_sorted's text. With `ordered`, the columns are those
// (one per function, released as they are used) rather than the scan's.
std::vector<Row> analyse_scan(ScanResult& scan, const Options& options,
                              std::span<const unsigned> sizes, unsigned threads,
                              Progress& progress, std::vector<std::string>* encoded = nullptr,
                              std::vector<std::vector<std::uint32_t>>* ordered = nullptr);

// The functions of `options` (indices) that `model`'s block has rows of:
// every function asked, less the other tables' default hashers that only
// --hash default asked for.
std::vector<std::size_t> model_functions(const Options& options, const models::Model& model);

// The table models (--table) on the scan's columns, taken in the order of
// the keys' fingerprints; the columns are left in `ordered`, one per column
// (a 64-bit function's two words side by side).
std::vector<models::ModelReport> run_tables(ScanResult& scan, const Options& options,
                                            unsigned threads, double per_row_alpha,
                                            Progress& progress,
                                            std::vector<std::vector<std::uint32_t>>& ordered);

// The key profile from a finished scan: keys, distinct keys, lengths (the
// line counts are the caller's: a merge takes them from its parts).
void profile_from_scan(const ScanResult& scan, bool all_lines, Profile& profile);

// The stages after the scan: the sizes (--bits, or around one key per slot
// of the keys counted), the occupancy rows, the verdicts. Returns 0, or 1
// after writing one line to env.err. With --table, `tables_done` (if any) is
// called once the models have run, before the rows are sorted: the models
// are a stage of their own in the run's times.
int judge_scan(ScanResult& scan, const Options& options, const Plan& plan,
               const Environment& env, Progress& progress, Report& report,
               const std::function<void()>& tables_done = {});

}  // namespace tarn::compare

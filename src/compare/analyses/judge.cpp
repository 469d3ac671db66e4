// SPDX-License-Identifier: MIT
#include "analyses/analyses.h"

#include <algorithm>
#include <cmath>

#include "programs/merge.h"

namespace tarn::compare {

void profile_from_scan(const ScanResult& scan, bool all_lines, Profile& profile) {
  profile.keys = scan.keys;
  profile.key_bytes = scan.key_bytes;
  profile.distinct_known = !all_lines;
  if (!all_lines) {
    profile.distinct_keys = scan.counted;
    profile.duplicates = profile.keys - profile.distinct_keys;
    const double d = static_cast<double>(profile.distinct_keys);
    // 0.0 - x, not -x: with 0 or 1 keys the exponent is 0 and -expm1 would
    // print as "-0.0e+00".
    profile.false_merge_probability = 0.0 - std::expm1(-d * (d - 1) / std::ldexp(1.0, 65));
  }
  profile.length = summarize_lengths(scan.length_counts);
}

namespace {

// The sizes of the rows: --bits, or around one key per slot of the keys
// counted; and the bits they read (the dense tables' low bits alone).
void choose_sizes(const ScanResult& scan, const Options& options, Report& report) {
  report.bits_default = options.bits.empty();
  if (!options.bits.empty()) {
    report.bits = options.bits;
  } else if (scan.counted != 0) {
    report.bits = default_bits(scan.counted, 32);
  }
  if (scan.tables) {
    report.bits_from = {BitsFrom::low};
  } else {
    if (options.bits_from != BitsChoice::high) report.bits_from.push_back(BitsFrom::low);
    if (options.bits_from != BitsChoice::low) report.bits_from.push_back(BitsFrom::high);
  }
}

// A stream's memory once its keys are known: the sort, the rows and, with
// --table, the keys' order and the models, which could not be planned for.
// False after writing the refusal.
bool stream_fits(const ScanResult& scan, const Options& options, const Plan& plan,
                 const Environment& env, Progress& progress, const Report& report) {
  // The set and the scan's buffers are gone; sorting takes two more
  // columns' worth (with counts, the counts in one array and two of 8-byte
  // elements).
  const std::uint64_t columns =
      scan.elements * (sizeof(std::uint32_t) * column_count(options.hashes) +
                       (plan.weighted ? sizeof(std::uint64_t) : 0));
  // And the long keys' lengths, which it took from the budget.
  const std::uint64_t fixed = plan.process_bytes + plan.sample_bytes + columns +
                              scan.length_counts.size() * sizeof(LengthCount);
  // And the rows, now that their sizes and keys are known.
  const std::uint64_t rows =
      report.bits.empty()
          ? 0
          : analysis_bytes(scan.counted, scan.elements, report.bits, options.hashes.size(),
                           options.json ? report.bits_from.size() : 0, plan.work_threads,
                           plan.weighted);
  const std::uint64_t need =
      fixed + rows +
      (plan.weighted ? weighted_sort_bytes(scan.elements, plan.work_threads)
                     : sort_bytes(scan.elements, plan.work_threads));
  // Before it, with --table, the keys' order and the models, which a
  // stream could not plan for.
  if (plan.keep_fingerprints) {
    const Plan models = plan_for(plan, scan.counted, options.hashes);
    const std::uint64_t models_need = fixed + std::max(models.order_bytes, models.model_bytes);
    if (models_need > plan.limit) {
      progress.finish();
      const unsigned runs =
          random_runs_that_fit(options, plan, scan.counted, [&](const Plan& p) {
            return fixed + std::max(p.order_bytes, p.model_bytes) <= plan.limit;
          });
      print_error(env, "the table models on " + group_digits(scan.counted) + " keys need " +
                           binary_size(models_need) + " but " + binary_size(plan.limit) +
                           " is available; use --memory" +
                           (runs != 0 ? ", fewer --table models or --random-runs " +
                                            std::to_string(runs)
                                      : std::string(" or fewer --table models")));
      return false;
    }
  }
  if (need > plan.limit) {
    progress.finish();
    print_error(env, "sorting the hashes of " + group_digits(scan.elements) +
                         (plan.weighted ? " distinct keys" : " keys") + " needs " +
                         binary_size(need) + " but " +
                         binary_size(plan.limit) +
                         " is available; use --memory, fewer functions (--hash) or --part K/N");
    return false;
  }
  return true;
}

}  // namespace

int judge_scan(ScanResult& scan, const Options& options, const Plan& plan,
               const Environment& env, Progress& progress, Report& report,
               const std::function<void()>& tables_done) {
  choose_sizes(scan, options, report);
  if (plan.stream && !plan.dense && !stream_fits(scan, options, plan, env, progress, report)) {
    return 1;
  }
  // Every row of the run shares the family-wise level: the occupancy rows
  // and the models'.
  const std::size_t f = options.hashes.size();
  std::uint64_t model_rows = 0;
  for (const models::Model* m : options.tables) {
    model_rows += models::model_rows(*m, scan.counted, options.loads,
                                     model_functions(options, *m).size());
  }
  const std::uint64_t occupancy_rows =
      scan.counted == 0 ? 0 : report.bits.size() * report.bits_from.size() * f;
  std::vector<std::vector<std::uint32_t>> ordered;
  if (!options.tables.empty() && scan.counted != 0) {
    const double per_row =
        stats::kDefaultAlpha / static_cast<double>(std::max<std::uint64_t>(1, occupancy_rows + model_rows));
    report.tables = run_tables(scan, options, plan.work_threads, per_row, progress, ordered);
    if (tables_done) tables_done();
  }
  std::vector<std::string> encoded;
  if (scan.counted != 0) {
    report.results = analyse_scan(scan, options, report.bits, plan.work_threads, progress,
                                  options.part.whole() ? nullptr : &encoded, &ordered);
  }
  if (!options.part.whole()) {
    encoded.resize(column_count(options.hashes), encode_sorted({}));
    report.columns = PartColumns{scan.length_counts, std::move(encoded)};
  }
  report.threshold = judge_rows(report.results, stats::kDefaultAlpha,
                                report.tables.empty() ? 0 : model_rows);
  return 0;
}

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
#include "plan/plan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include "scan/counting.h"
#include "programs/ideal.h"
#include "programs/merge.h"
#include "report/render.h"
#include "analyses/speed.h"

namespace tarn::compare {
namespace {

// Stack a thread touches at the most (the splitter and the sort keep their
// data on the heap).
constexpr std::uint64_t kThreadStackBytes = std::uint64_t{256} << 10;

// glibc's thresholds while the table models run (see run_tables): blocks
// of kModelsMmapThreshold bytes or more are mapped on their own, and each
// thread's arena may keep up to kModelsTrimThreshold bytes free at its top,
// which the models' figure allows for every thread.
constexpr int kModelsMmapThreshold = 1 << 20;
constexpr int kModelsTrimThreshold = 128 << 10;

// Room in the plan beyond the estimate of the distinct keys: the sketch's
// relative error is about 0.4%, so 2% is five times that.
constexpr double kEstimateMargin = 1.02;

// The fewest first bytes of a stream that --speed samples (1 MiB); a
// stream whose memory would not hold that much sample is refused.
constexpr std::uint64_t kLeastStreamSample = std::uint64_t{1} << 20;

// The most keys a partition of the set is expected to get when n keys are
// spread over kPartitions: the mean and four standard deviations.
std::uint64_t partition_keys(std::uint64_t n) {
  const double mean = static_cast<double>(n) / kPartitions;
  return static_cast<std::uint64_t>(std::ceil(mean + 4 * std::sqrt(mean) + 16));
}

// Bytes of the kept keys for --speed: their bytes and a length each, and
// the part-written pages of their chunks, in `samples` samples (a file's
// ranges each keep one). A sample's chunks double from the first size, and
// the largest is at least 3/4 used when the next begins (keys are shorter
// than a quarter of it).
std::uint64_t sample_bytes_for(std::uint64_t keys, std::uint64_t key_bytes,
                               std::uint64_t samples) {
  static_assert(kMaxKeyLength < KeySample::kLastChunk / 4);
  const std::uint64_t held = key_bytes + keys * sizeof(std::uint32_t);
  constexpr unsigned kDoublings =
      std::bit_width(KeySample::kLastChunk / KeySample::kFirstChunk);
  const std::uint64_t chunks =
      samples * (kDoublings + 1) + held / (KeySample::kLastChunk / 4 * 3);
  return held + chunks * KeySample::kChunkSlack;
}

// Bytes the analysis takes beside the sort, for `counted` keys in columns of
// `elements` values (none: dense tables) of `functions` functions, each
// keeping `rows_kept` rows at each size: the rows kept, where they outweigh
// the columns they come from (a column is cleared as it is sorted, before
// its rows are made), the row being made, the occupancy pass's counts, and
// the tables of the statistics of the row being judged (one at a time).
std::uint64_t analysis_bytes(std::uint64_t counted, std::uint64_t elements,
                             std::span<const unsigned> sizes, std::size_t functions,
                             std::uint64_t rows_kept, unsigned threads, bool weighted) {
  const std::uint64_t rows = rows_bytes(counted, sizes, rows_kept);
  const std::uint64_t column = elements * sizeof(std::uint32_t);
  std::uint64_t statistics = 0;
  for (const unsigned b : sizes) {
    statistics = std::max(statistics, stats::analysis_scratch_bytes(counted, std::uint64_t{1} << b));
  }
  return functions * (rows > column ? rows - column : 0) +
         rows_bytes(counted, sizes.last(1), 1) +
         occupancy_pass_bytes(counted, sizes, threads, weighted) + statistics;
}

std::string names_of(std::span<const HashFunction> functions, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += functions[i].name;
  }
  return text;
}

// Options that would fit a run that does not, one line's worth.
// The table models' memory for that many keys, functions and threads, with
// the models and settings of `options` (which must outlive the result): they
// run one after another on every thread asked, each report kept while the
// later ones run.
std::function<std::uint64_t(std::uint64_t, std::size_t, unsigned)> models_figure(
    const Options& options) {
  return [&options](std::uint64_t keys, std::size_t functions, unsigned threads) {
    models::RunOptions run;
    run.widen = options.widen;
    run.loads = options.loads;
    run.random_runs = options.random_runs;
    run.threads = threads;
    std::uint64_t most = 0, reports = 0;
    for (const models::Model* m : options.tables) {
      const std::uint64_t report = models::model_report_bytes(*m, keys, run.loads, functions);
      most = std::max(most, models::model_memory_bytes(*m, keys, run, functions) - report);
      reports += report;
    }
    return most + reports + std::uint64_t{threads} * kModelsTrimThreshold;
  };
}

// The most random runs below those asked for which fits(plan for `keys`
// keys, its models' figure recomputed), or 0. Runs hold a table each at
// once only while they are fewer than the threads: past that, fewer runs
// take no less.
unsigned random_runs_that_fit(const Options& options, const Plan& plan, std::uint64_t keys,
                              const std::function<bool(const Plan&)>& fits) {
  for (unsigned r = std::min(options.random_runs, plan.work_threads); r-- > 2;) {
    Options fewer = options;
    fewer.random_runs = r;
    Plan p = plan;
    p.model_bytes_for = models_figure(fewer);
    if (fits(plan_for(p, keys, options.hashes.size()))) return r;
  }
  return 0;
}

std::string options_that_fit(const Options& options, const Plan& plan) {
  const std::size_t f = options.hashes.size();
  std::vector<std::string> fits;
  // Fewer threads hold fewer scan buffers, stacks and sort buckets, and
  // give the same result: the most that fit. Each reads larger pieces of a
  // file, whose keys the first read did not count: as many as a piece may
  // post.
  for (unsigned t = std::max(plan.threads, plan.work_threads); t-- > 1;) {
    Plan fewer = plan;
    fewer.threads = std::min(plan.threads, t);
    fewer.work_threads = std::min(plan.work_threads, t);
    fewer.post_bytes = std::max(plan.post_bytes, post_bound(UINT64_MAX, plan.weighted, plan.longest));
    if (plan_for(fewer, plan.keys, f).total() <= plan.limit) {
      fits.push_back("--threads " + std::to_string(t));
      break;
    }
  }
  if (plan.keep_fingerprints) {
    Plan without = plan;
    without.keep_fingerprints = false;
    if (plan_for(without, plan.keys, f).total() <= plan.limit) {
      std::string text = "fewer --table models (they take " + binary_size(plan.model_bytes) + ")";
      if (const unsigned runs = random_runs_that_fit(
              options, plan, plan.keys, [&](const Plan& p) { return p.total() <= plan.limit; })) {
        text += ", or --random-runs " + std::to_string(runs);
      }
      fits.push_back(text);
    }
  }
  if (!plan.dense) {
    for (std::size_t k = f - 1; k >= 1 && k < f; --k) {
      if (plan_for(plan, plan.keys, k).total() <= plan.limit) {
        fits.push_back("--hash " + names_of(options.hashes, k));
        break;
      }
    }
    // Parts hold a share of the keys each; the table models need them all.
    // A part counts every key of its share, without their repeats' weights.
    Plan parted = plan;
    parted.weighted = false;
    const std::uint64_t whole = plan.weighted ? plan.all_keys : plan.keys;
    for (unsigned n = 2; n <= kMaxParts && !plan.keep_fingerprints; n = n < 16 ? n + 1 : n * 2) {
      const auto keys = static_cast<std::uint64_t>(
          std::ceil(static_cast<double>(whole) / n * 1.05)) + 64;
      if (plan_for(parted, keys, f).total() <= plan.limit) {
        fits.push_back("--part K/" + std::to_string(n) + " for K = 1.." + std::to_string(n) +
                       ", joined by 'tarn-compare merge'");
        break;
      }
    }
  }
  // Dense tables count every line: they fit where the columns do not when
  // the tables are small. The table models take the distinct keys, which
  // dense tables do not keep.
  Plan dense = plan;
  dense.dense = true;
  dense.distinct = false;
  dense.weighted = false;
  for (unsigned b = 31; b >= 1 && options.tables.empty(); --b) {
    dense.dense_bits = b;
    if (plan_for(dense, plan.keys, f).total() <= plan.limit) {
      fits.push_back(std::string(options.all_lines ? "" : "--all-lines ") + "--bits " +
                     std::to_string(std::min(b, 8u)) + "-" + std::to_string(b) +
                     " --bits-from low");
      break;
    }
  }
  if (fits.empty()) return "no choice of --hash, --part or --bits fits";
  std::string text = "options that fit: ";
  for (std::size_t i = 0; i < fits.size(); ++i) text += (i == 0 ? "" : "; or ") + fits[i];
  return text;
}

void print_error(const Environment& env, const std::string& text) {
  std::fprintf(env.err, "tarn-compare: %s\n", text.c_str());
}

}  // namespace

std::uint64_t memory_available() {
  std::uint64_t available = UINT64_MAX;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    while (meminfo >> name >> value) {
      std::getline(meminfo, unit);
      if (name == "MemAvailable:") {
        available = value * 1024;
        break;
      }
    }
  }
  // A cap on the address space (ulimit -v) counts what is mapped already.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t mapped = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    const std::uint64_t cap = limit.rlim_cur;
    available = std::min(available, cap > mapped ? cap - mapped : 0);
  }
  // A memory cgroup's limit (version 2), less what the group holds.
  std::ifstream cgroup("/proc/self/cgroup");
  std::string entry;
  while (std::getline(cgroup, entry)) {
    if (entry.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + entry.substr(3);
    std::ifstream max_file(dir + "/memory.max");
    std::ifstream current_file(dir + "/memory.current");
    std::string max_text;
    std::uint64_t current = 0;
    if (max_file >> max_text && max_text != "max" && current_file >> current) {
      const std::uint64_t max = std::stoull(max_text);
      available = std::min(available, max > current ? max - current : 0);
    }
  }
  return available;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::uint64_t Plan::total() const {
  // The scan's buffers are given back (and the threads' heaps trimmed) when
  // it stops reading, the set and the fingerprints before the columns are
  // ordered, the order before the models run, the models' memory before the
  // columns are sorted.
  return process_bytes + sample_bytes + table_bytes + column_bytes +
         std::max({buffer_bytes + set_bytes + fingerprint_bytes, order_bytes, model_bytes,
                   sort_bytes + row_bytes});
}

std::uint64_t Plan::budget() const {
  const std::uint64_t fixed = process_bytes + buffer_bytes + sample_bytes + table_bytes;
  if (stream) return limit > fixed ? limit - fixed : 0;
  return total() - fixed;
}

Plan plan_for(Plan plan, std::uint64_t keys, std::size_t functions) {
  plan.keys = keys;
  plan.set_bytes = plan.column_bytes = plan.sort_bytes = plan.table_bytes = 0;
  plan.fingerprint_bytes = plan.order_bytes = plan.model_bytes = 0;
  // The rows count every key of the input with weights or dense tables.
  const std::uint64_t counted = plan.weighted || plan.dense ? plan.all_keys : keys;
  const std::vector<unsigned> sizes = plan.sizes.empty() ? default_bits(counted) : plan.sizes;
  // The rows kept, and the one being made.
  plan.row_bytes = analysis_bytes(counted, plan.dense ? 0 : keys, sizes, functions,
                                  plan.rows_kept, plan.work_threads, plan.weighted);
  if (plan.dense) {
    plan.table_bytes = KeyCounter::bytes_for(functions, plan.dense_bits);
  } else if (plan.weighted) {
    // The hashes and a count a distinct key (every thread's last blocks
    // partly filled); the set with a value beside each slot; the
    // sort's 8-byte elements twice and the counts in one array.
    plan.column_bytes = keys * (functions * sizeof(std::uint32_t) + sizeof(std::uint64_t)) +
                        std::uint64_t{plan.threads} *
                            (functions * HashColumn::kBlockBytes + WeightColumn::kBlockBytes);
    const std::uint64_t set = FingerprintSet::bytes_for(partition_keys(keys));
    plan.set_bytes = kPartitions * 2 * set;
    plan.sort_bytes = weighted_sort_bytes(keys, plan.work_threads);
  } else {
    // Every thread's last block of each column is partly filled.
    plan.column_bytes = keys * functions * sizeof(std::uint32_t) +
                        std::uint64_t{plan.threads} * functions * HashColumn::kBlockBytes;
    plan.sort_bytes = sort_bytes(keys, plan.work_threads);
    if (plan.distinct) {
      plan.set_bytes = kPartitions * FingerprintSet::bytes_for(partition_keys(keys));
    }
    if (plan.keep_fingerprints) {
      // 8 bytes a key during the scan; then a 12-byte entry (16 aligned)
      // and a 4-byte index a key beside them to order them; then, gathering
      // a column in that order, the column once more and the index.
      plan.fingerprint_bytes = keys * sizeof(std::uint64_t) +
                               std::uint64_t{plan.threads} * FingerprintColumn::kBlockBytes;
      plan.order_bytes = plan.fingerprint_bytes + keys * (16 + 4);
      // Gathering each column in that order takes the order and the column
      // once more; the models start once the order is gone.
      plan.model_bytes = std::max(
          keys * (4 + 4),
          plan.model_bytes_for ? plan.model_bytes_for(keys, functions, plan.work_threads) : 0);
    }
  }
  plan.buffer_bytes = scan_buffer_bytes(plan.threads, plan.stream,
                                        plan.distinct || plan.stream || plan.weighted,
                                        plan.post_bytes, plan.longest);
  // The program itself (code, libraries, what it holds already) counts too,
  // and each thread's stack.
  plan.process_bytes = plan.resident +
                       std::max(plan.threads, plan.work_threads) * kThreadStackBytes +
                       length_count_bytes(plan.long_keys);
  return plan;
}

std::string plan_text(const Plan& plan, std::size_t functions) {
  const std::string fn = std::to_string(functions) + (functions == 1 ? " function" : " functions");
  std::string text;
  if (plan.stream) {
    // Each key counted takes 4 bytes a function, and with distinct keys
    // 8 to 17 in the set; with every key counted by its distinct keys, a
    // count of 8 bytes and 16 to 34 in the set.
    return "what is available, or --memory; about " +
           std::to_string(functions * 4 + (plan.weighted ? 32 : plan.distinct ? 12 : 0)) +
           (plan.weighted ? " bytes a distinct key" : " bytes a key counted") +
           ", checked as the input grows";
  }
  if (plan.dense) {
    text = fn + " x 2^" + std::to_string(plan.dense_bits) + " counters " +
           binary_size(plan.table_bytes);
  } else {
    text = "hashes of " + group_digits(plan.keys) +
           (plan.weighted   ? " distinct keys and their counts"
            : plan.distinct ? " distinct keys"
                            : " keys") +
           " (" + fn + ") " + binary_size(plan.column_bytes);
    if (plan.distinct || plan.weighted) text += ", fingerprint set " + binary_size(plan.set_bytes);
    if (plan.keep_fingerprints) {
      text += ", the keys' order " + binary_size(plan.order_bytes) + ", table models " +
              binary_size(plan.model_bytes);
    }
    text += ", sorting " + binary_size(plan.sort_bytes);
  }
  text += ", rows " + binary_size(plan.row_bytes);
  if (plan.sample_bytes != 0) text += ", key sample " + binary_size(plan.sample_bytes);
  text += ", scan buffers " + binary_size(plan.buffer_bytes) + ", process " +
          binary_size(plan.process_bytes);
  return text;
}

std::optional<Plan> make_plan(const Options& options, Source& source, const Environment& env,
                              Progress& progress) {
  Plan plan;
  plan.resident = resident_bytes();
  plan.threads = options.threads != 0 ? options.threads : std::max(1u, env.cores);
  plan.work_threads = plan.threads;
  plan.limit = std::min(env.memory_available, options.memory_limit.value_or(UINT64_MAX));
  plan.stream = !source.size.has_value();
  plan.distinct = !options.all_lines;
  plan.sizes = options.bits;
  // Only the JSON shows the histograms; the table keeps none.
  plan.rows_kept = options.json ? (options.bits_from == BitsChoice::both ? 2 : 1) : 0;
  if (!options.tables.empty()) {
    plan.keep_fingerprints = true;
    // The models run one after another on every thread asked, each
    // report kept while the later ones run.
    plan.model_bytes_for = models_figure(options);
  }
  if (!plan.stream) {
    plan.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
        (*source.size + env.range_bytes - 1) / std::max<std::uint64_t>(1, env.range_bytes), 1,
        plan.threads));
  }
  const std::size_t f = options.hashes.size();
  if (plan.stream) {
    // Every line of a stream counted by its distinct keys and their counts:
    // a log's repeats then take no memory.
    plan.weighted = options.all_lines && options.part.whole();
    if (plan.weighted) plan.post_bytes = post_bound(UINT64_MAX, true);
    plan = plan_for(plan, 0, f);
    if (options.speed) {
      // The sample of a stream's first bytes is planned for keys of one
      // byte and a line feed each, in chunks that start before its end (so
      // up to a chunk past it): 3 GiB for the first GiB. Where that would
      // take more than half of what the buffers leave, the sample is of
      // fewer first bytes; the timing says it was not every key.
      auto sample_for = [](std::uint64_t input) {
        return sample_bytes_for((input + kChunkBytes) / 2, input + kChunkBytes, 1);
      };
      const std::uint64_t fixed = plan.process_bytes + plan.buffer_bytes;
      const std::uint64_t room = plan.limit > fixed ? (plan.limit - fixed) / 2 : 0;
      plan.sample_input = kSampleBytes;
      while (plan.sample_input > kLeastStreamSample && sample_for(plan.sample_input) > room) {
        plan.sample_input /= 2;
      }
      plan.sample_bytes = sample_for(plan.sample_input);
    }
    const std::uint64_t buffers = plan.process_bytes + plan.buffer_bytes + plan.sample_bytes;
    if (buffers > plan.limit) {
      // What would fit: one thread's buffers, or no key sample.
      Plan one = plan;
      one.threads = one.work_threads = 1;
      one = plan_for(one, 0, f);
      const std::uint64_t fixed_one = one.process_bytes + one.buffer_bytes;
      std::vector<std::string> hints;
      if (plan.threads > 1 && fixed_one + plan.sample_bytes <= plan.limit) {
        hints.push_back("use fewer --threads");
      }
      if (options.speed && buffers - plan.sample_bytes <= plan.limit) {
        hints.push_back("leave out --speed");
      } else if (options.speed && hints.empty() && fixed_one <= plan.limit) {
        hints.push_back("use fewer --threads and leave out --speed");
      }
      std::string text = "needs " + binary_size(buffers) + " for its buffers" +
                         (options.speed ? " and key sample" : "") + " but " +
                         binary_size(plan.limit) + " is available";
      for (std::size_t i = 0; i < hints.size(); ++i) text += (i == 0 ? "; " : " or ") + hints[i];
      print_error(env, text);
      return std::nullopt;
    }
  } else if (options.all_lines && !options.bits.empty() && options.bits.back() <= 31 &&
             options.bits_from == BitsChoice::low &&
             [&] {
               // Every line counted into tables of the sizes asked, whose
               // memory is known without counting the keys: where they take
               // less than the columns could, one read of the input does.
               Plan dense = plan;
               dense.dense = true;
               dense.dense_bits = options.bits.back();
               dense.all_keys = *source.size / 2;  // a byte and a line feed a key at least
               dense.long_keys = long_lengths_in(*source.size, dense.threads);
               dense = plan_for(dense, 0, f);
               Plan columns = plan_for(plan, *source.size / 2, f);
               if (options.speed) {
                 dense.sample_bytes = sample_bytes_for(std::min(*source.size, kSampleBytes) / 2,
                                                       std::min(*source.size, kSampleBytes),
                                                       dense.threads * kRangesPerThread);
               }
               if (dense.total() > plan.limit || dense.total() > columns.total()) return false;
               plan = dense;
               return true;
             }()) {
    // Planned above.
  } else {
    progress.phase("counting keys", source.size, true);
    // Every key of a whole file may be counted by its distinct keys, with
    // their counts: the sketch says how many there are.
    const bool may_weigh = options.all_lines && options.part.whole();
    const KeyEstimate estimate =
        estimate_keys(source, plan.threads, env.range_bytes, options.part,
                      plan.distinct || may_weigh,
                      [&](std::uint64_t bytes) { progress.update(bytes); });
    if (!estimate.error.empty()) {
      progress.clear();
      print_error(env, estimate.error);
      return std::nullopt;
    }
    std::uint64_t keys = estimate.keys;
    plan.longest = estimate.longest;
    plan.long_keys = std::min(estimate.long_keys, long_lengths_in(*source.size, plan.threads));
    plan.post_bytes = post_bound(estimate.most_piece_keys, false, estimate.longest);
    if (plan.distinct) {
      keys = std::min(keys, static_cast<std::uint64_t>(
                                std::ceil(estimate.distinct * kEstimateMargin)) + 64);
    }
    if (options.speed) {
      plan.sample_bytes = sample_bytes_for(estimate.sample_keys, estimate.sample_key_bytes,
                                           plan.threads * kRangesPerThread);
    }
    const std::uint64_t sample = plan.sample_bytes;
    plan = plan_for(plan, keys, f);
    plan.sample_bytes = sample;
    if (may_weigh) {
      // The distinct keys and their counts where they take less than every
      // key's hashes (indices of 32 bits: under 2^32 distinct keys).
      const std::uint64_t distinct = std::min(
          keys, static_cast<std::uint64_t>(std::ceil(estimate.distinct * kEstimateMargin)) + 64);
      Plan weighted = plan;
      weighted.weighted = true;
      weighted.all_keys = keys;
      weighted.post_bytes = post_bound(estimate.most_piece_keys, true, estimate.longest);
      weighted = plan_for(weighted, distinct, f);
      weighted.sample_bytes = sample;
      if (distinct < (std::uint64_t{1} << 32) && weighted.total() < plan.total()) plan = weighted;
    }
    // Dense tables where the columns do not fit and the tables do: every
    // line counted, low bits only.
    if (plan.total() > plan.limit && options.all_lines && !options.bits.empty() &&
        options.bits.back() <= 31 && options.bits_from != BitsChoice::high) {
      Plan dense = plan;
      dense.dense = true;
      dense.weighted = false;
      dense.dense_bits = options.bits.back();
      dense.all_keys = keys;
      dense = plan_for(dense, keys, f);
      if (dense.total() <= plan.limit) plan = dense;
    }
    if (plan.total() > plan.limit) {
      progress.clear();
      print_error(env, "needs " + binary_size(plan.total()) + " (" + plan_text(plan, f) +
                           ") but " + binary_size(plan.limit) + " is available; " +
                           options_that_fit(options, plan));
      return std::nullopt;
    }
  }
  progress.clear();
  if (!options.quiet) {
    std::fprintf(env.err, "tarn-compare: memory %s%s (%s)\n", plan.stream ? "at most " : "up to ",
                 plan.stream ? binary_size(plan.limit).c_str() : binary_size(plan.total()).c_str(),
                 plan_text(plan, f).c_str());
  }
  return plan;
}

std::vector<Row> analyse_scan(ScanResult& scan, const Options& options,
                              std::span<const unsigned> sizes, unsigned threads,
                              Progress& progress, std::vector<std::string>* encoded,
                              std::vector<std::vector<std::uint32_t>>* ordered) {
  const std::size_t f = options.hashes.size();
  std::vector<BitsFrom> froms;
  if (scan.tables || options.bits_from != BitsChoice::high) froms.push_back(BitsFrom::low);
  if (!scan.tables && options.bits_from != BitsChoice::low) froms.push_back(BitsFrom::high);
  // [from][function] -> rows by size.
  std::vector<std::vector<std::vector<Row>>> rows(froms.size(), std::vector<std::vector<Row>>(f));
  progress.phase("sorting and analysing", f * froms.size(), false);
  // The sorts' and the occupancy's passes, a few milliseconds each on a
  // column of a few million keys, on threads started once.
  const ThreadTeam team(threads);
  std::uint64_t done = 0;
  std::optional<SortBuffers> buffers;
  std::optional<WeightedSortBuffers> weighted;
  std::vector<std::uint64_t> weights;  // with weighted columns, in the columns' order
  bool weights_fit = false;            // each fits an element's bottom half
  const unsigned top_bits =
      encoded != nullptr ? 32u : std::max(1u, sizes.empty() ? 1u : sizes.back());
  for (std::size_t i = 0; i < f; ++i) {
    if (scan.tables) {
      std::uint32_t* table = scan.tables->table(i);
      unsigned bits = scan.tables->bits();
      for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
        for (; bits > *size; --bits) fold_table(table, bits);
        rows[0][i].insert(rows[0][i].begin(), analyse_table(table, bits, scan.counted));
      }
      progress.update(++done);
      continue;
    }
    // The rows of function i in each order asked, from the column sorted in
    // the first: `occupancy` gives those of the order sorted last.
    auto rows_in_each_order = [&](auto& sorter, auto occupancy) {
      for (std::size_t k = 0; k < froms.size(); ++k) {
        // The same hashes, now in the other order.
        if (k != 0) sorter.resort_reversed(top_bits, threads);
        for (const Occupancy& occ : occupancy()) {
          rows[k][i].push_back(analyse_occupancy(occ));
          // Only the JSON shows the histogram.
          if (!options.json) rows[k][i].back().histogram = {};
        }
        progress.update(++done);
      }
    };
    if (!scan.weights.empty()) {
      // Distinct keys with their counts: each key's weight follows its
      // hash through the sorts.
      if (!weighted) {
        weights.reserve(scan.elements);
        for (WeightColumn& part : scan.weights) {
          for (std::size_t b = 0; b < part.block_count(); ++b) {
            weights.insert(weights.end(), part.block(b).begin(), part.block(b).end());
          }
          part.clear();
        }
        weighted.emplace(scan.elements, threads);
        weights_fit = std::all_of(weights.begin(), weights.end(),
                                  [](std::uint64_t w) { return w <= UINT32_MAX; });
      }
      // Weights that fit an element's bottom half travel in it; a key seen
      // 2^32 times or more needs its index and its weight looked up.
      if (weights_fit) {
        weighted->sort_column(scan.columns[i], froms.front(), top_bits, threads, weights);
        rows_in_each_order(*weighted,
                           [&] { return occupancy_of_sorted(weighted->sorted(), sizes, threads); });
        continue;
      }
      weighted->sort_column(scan.columns[i], froms.front(), top_bits, threads);
      rows_in_each_order(*weighted, [&] {
        return occupancy_of_sorted(weighted->sorted(), weighted->gather_weights(weights, threads),
                                   sizes, threads);
      });
      continue;
    }
    if (!buffers) buffers.emplace(scan.elements, threads);
    if (ordered != nullptr && !ordered->empty()) {
      buffers->sort_values((*ordered)[i], froms.front(), top_bits, threads);
      (*ordered)[i] = {};
    } else {
      buffers->sort_column(scan.columns[i], froms.front(), top_bits, threads);
    }
    rows_in_each_order(*buffers,
                       [&] {
                         return occupancy_of_sorted(buffers->sorted(), sizes, threads,
                                                    buffers->scratch());
                       });
    if (encoded != nullptr) {
      // The hashes themselves, ascending.
      if (froms.back() == BitsFrom::low) buffers->resort_reversed(32, threads);
      encoded->push_back(encode_sorted(buffers->sorted()));
    }
  }
  std::vector<Row> out;
  for (std::size_t k = 0; k < froms.size(); ++k) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      for (std::size_t i = 0; i < f; ++i) {
        Row& row = rows[k][i][s];
        row.hash = options.hashes[i].name;
        row.from = froms[k];
        out.push_back(std::move(row));
      }
    }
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
  for (std::size_t f = 0; f < ordered.size(); ++f) {
    columns.push_back({options.hashes[f].name, ordered[f]});
  }
  models::RunOptions run;
  run.widen = options.widen;
  run.loads = options.loads;
  run.random_runs = options.random_runs;
  run.threads = threads;
  run.seed = options.seed;
  run.per_row_alpha = per_row_alpha;
  progress.phase("table models", options.tables.size(), false);
  for (const models::Model* model : options.tables) {
    reports.push_back(models::run_model(*model, columns, run));
#if defined(__GLIBC__)
    // The model's tables, freed, stay resident where its report's rows sit
    // above them in the heap; the next model and the sort would come on top.
    malloc_trim(0);
#endif
    progress.update(reports.size());
  }
  return reports;
}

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

int judge_scan(ScanResult& scan, const Options& options, const Plan& plan,
               const Environment& env, Progress& progress, Report& report) {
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
  if (plan.stream && !plan.dense) {
    // The set and the scan's buffers are gone; sorting takes two more
    // columns' worth (with counts, the counts in one array and two of 8-byte
    // elements).
    const std::uint64_t columns =
        scan.elements * (sizeof(std::uint32_t) * options.hashes.size() +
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
      const Plan models = plan_for(plan, scan.counted, options.hashes.size());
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
        return 1;
      }
    }
    if (need > plan.limit) {
      progress.finish();
      print_error(env, "sorting the hashes of " + group_digits(scan.elements) +
                           (plan.weighted ? " distinct keys" : " keys") + " needs " +
                           binary_size(need) + " but " +
                           binary_size(plan.limit) +
                           " is available; use --memory, fewer functions (--hash) or --part K/N");
      return 1;
    }
  }
  // Every row of the run shares the family-wise level: the occupancy rows
  // and the models'.
  const std::size_t f = options.hashes.size();
  std::uint64_t model_rows = 0;
  for (const models::Model* m : options.tables) {
    model_rows += models::model_rows(*m, scan.counted, options.loads, f);
  }
  const std::uint64_t occupancy_rows =
      scan.counted == 0 ? 0 : report.bits.size() * report.bits_from.size() * f;
  std::vector<std::vector<std::uint32_t>> ordered;
  if (!options.tables.empty() && scan.counted != 0) {
    const double per_row =
        stats::kDefaultAlpha / static_cast<double>(std::max<std::uint64_t>(1, occupancy_rows + model_rows));
    report.tables = run_tables(scan, options, plan.work_threads, per_row, progress, ordered);
  }
  std::vector<std::string> encoded;
  if (scan.counted != 0) {
    report.results = analyse_scan(scan, options, report.bits, plan.work_threads, progress,
                                  options.part.whole() ? nullptr : &encoded, &ordered);
  }
  if (!options.part.whole()) {
    encoded.resize(f, encode_sorted({}));
    report.columns = PartColumns{scan.length_counts, std::move(encoded)};
  }
  report.threshold = judge_rows(report.results, stats::kDefaultAlpha,
                                report.tables.empty() ? 0 : model_rows);
  return 0;
}

int compare(const Options& options, Source& source, const Environment& env,
            Report& report) {
  report.path = options.path;
  report.all_lines = options.all_lines;
  report.hashes.clear();
  for (const auto& f : options.hashes) report.hashes.emplace_back(f.name);
  report.part_k = options.part.k;
  report.part_n = options.part.n;

  Progress progress(env.progress, env.err, source.size);
  auto stage_start = std::chrono::steady_clock::now();
  auto stage_done = [&](const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    report.seconds.emplace_back(stage, std::chrono::duration<double>(now - stage_start).count());
    stage_start = now;
  };
  const std::optional<Plan> plan = make_plan(options, source, env, progress);
  if (!plan) return 1;
  stage_done("plan");
  // What the run said before its scan: for standard input, the limit its
  // growth is checked against.
  report.memory_bytes = plan->stream ? plan->limit : plan->total();
  report.threads = plan->work_threads;

  try {
    MemoryBudget budget(plan->budget());
    ScanRequest request;
    request.functions = options.hashes;
    request.distinct = plan->distinct;
    request.weighted = plan->weighted;
    request.threads = plan->threads;
    request.part = options.part;
    request.sample = options.speed;
    request.dense = plan->dense;
    request.dense_bits = plan->dense_bits;
    request.budget = &budget;
    // Sets sized for the keys planned, so that they need not grow.
    request.expected_per_partition = plan->stream ? 0 : partition_keys(plan->keys);
    request.keep_fingerprints = plan->keep_fingerprints;
    request.post_bytes = plan->post_bytes;
    request.longest = plan->longest;
    request.range_bytes = env.range_bytes;
    request.sample_input = plan->sample_input;
    progress.phase("reading", source.size, true);
    ScanResult scanned = scan(source, request, [&](std::uint64_t b) { progress.update(b); });
    stage_done("scan");
    if (scanned.memory_exceeded) {
      progress.finish();
      print_error(env, std::string("the input needs more than the ") +
                           binary_size(plan->stream ? plan->limit : plan->total()) +
                           (plan->stream ? " available" : " planned") +
                           "; use --memory, fewer functions (--hash) or --part K/N");
      return 1;
    }
    if (!scanned.error.empty()) {
      progress.finish();
      print_error(env, scanned.error);
      return 1;
    }
    report.bytes = scanned.bytes;
    if (!options.part.whole()) report.key_digest = scanned.key_digest;
    report.profile.lines = scanned.lines.physical_lines;
    report.profile.long_lines = scanned.lines.long_lines;
    report.profile.empty_lines =
        scanned.lines.physical_lines - scanned.lines.keys - scanned.lines.long_lines;
    profile_from_scan(scanned, options.all_lines, report.profile);

    if (judge_scan(scanned, options, *plan, env, progress, report) != 0) return 1;
    stage_done("analyse");
    if (options.speed) {
      progress.phase("timing", std::nullopt, false);
      progress.update(0);
      report.speed = time_functions(options.hashes, scanned.samples, scanned.sample_whole);
      report.speed->first_bytes = plan->sample_input;
      stage_done("speed");
    }
    progress.finish();
  } catch (const std::length_error& e) {
    // A count past what an index of the analysis holds.
    progress.finish();
    print_error(env, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    progress.finish();
    print_error(env, "the system refused memory (the plan was " + binary_size(plan->total()) +
                         ", " + binary_size(env.memory_available) +
                         " was available at the start); use --memory, fewer functions (--hash) "
                         "or --part K/N");
    return 1;
  }
  return 0;
}

int run(const Options& options, const Environment& env) {
  Source source;
  std::string error;
  if (!open_source(options.path, source, error)) {
    std::fprintf(env.err, "tarn-compare: %s\n", error.c_str());
    return 2;
  }
  Report report;
  const int status = compare(options, source, env, report);
  if (status != 0) return status;
  if (options.json) {
    write_json(report, env.out);
  } else {
    std::fputs(table_text(report).c_str(), env.out);
  }
  if (std::fflush(env.out) != 0 || std::ferror(env.out)) {
    std::fprintf(env.err, "tarn-compare: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

int main_program(int argc, const char* const* argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ideal") return ideal_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "merge") return merge_program(argc - 1, argv + 1);
  Options options;
  std::ostringstream out;
  std::ostringstream err;
  const int status = parse_options(argc, argv, options, out, err);
  std::fputs(out.str().c_str(), stdout);
  std::fputs(err.str().c_str(), stderr);
  // --help and --version end here: their text is the whole result.
  if (!out.str().empty() && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    std::fprintf(stderr, "tarn-compare: write error: %s\n", std::strerror(errno));
    return 1;
  }
  if (status >= 0) return status;
  Environment env;
  env.memory_available = memory_available();
  env.cores = available_cores();
  env.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  return run(options, env);
}

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
#include "plan/plan.h"

#include <algorithm>
#include <cmath>

#include "analyses/analyses.h"

namespace tarn::compare {
namespace {

// Stack a thread touches at the most (the splitter and the sort keep their
// data on the heap).
constexpr std::uint64_t kThreadStackBytes = std::uint64_t{256} << 10;

// Room in the plan beyond the estimate of the distinct keys: the sketch's
// relative error is about 0.4%, so 2% is five times that.
constexpr double kEstimateMargin = 1.02;

// The fewest first bytes of a stream that --speed samples (1 MiB); a
// stream whose memory would not hold that much sample is refused.
constexpr std::uint64_t kLeastStreamSample = std::uint64_t{1} << 20;

}  // namespace

// The most keys a partition of the set is expected to get when n keys are
// spread over kPartitions: the mean and four standard deviations.
std::uint64_t partition_keys(std::uint64_t n) {
  const double mean = static_cast<double>(n) / kPartitions;
  return static_cast<std::uint64_t>(std::ceil(mean + 4 * std::sqrt(mean) + 16));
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

Plan plan_for(Plan plan, std::uint64_t keys, std::span<const HashFunction> hashes) {
  const std::size_t functions = hashes.size();
  // A column a word: two for a 64-bit function.
  const std::uint64_t columns = column_count(hashes);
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
    // And, where threads share them, what each thread posts to the others.
    plan.table_bytes = KeyCounter::bytes_for(functions, plan.dense_bits) +
                       KeyCounter::sharing_bytes(functions, plan.threads);
  } else if (plan.weighted) {
    // The hashes and a count a distinct key (every thread's last blocks
    // partly filled); the set with a value beside each slot; the
    // sort's 8-byte elements twice and the counts in one array.
    plan.column_bytes = keys * (columns * sizeof(std::uint32_t) + sizeof(std::uint64_t)) +
                        std::uint64_t{plan.threads} *
                            (columns * HashColumn::kBlockBytes + WeightColumn::kBlockBytes);
    const std::uint64_t set = FingerprintSet::bytes_for(partition_keys(keys));
    plan.set_bytes = kPartitions * 2 * set;
    plan.sort_bytes = weighted_sort_bytes(keys, plan.work_threads);
  } else {
    // Every thread's last block of each column is partly filled.
    plan.column_bytes = keys * columns * sizeof(std::uint32_t) +
                        std::uint64_t{plan.threads} * columns * HashColumn::kBlockBytes;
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
  // and each thread's stack; a cap on the address space counts their
  // stacks and heaps whole.
  const unsigned threads = std::max(plan.threads, plan.work_threads);
  plan.address_bytes = 0;
  if (plan.address_capped) {
    // And each thread's columns map their blocks a kMapBytes at a time,
    // whose pages are taken only where written: the last mapping of each
    // column is reserved whole.
    static_assert(WeightColumn::kMapBytes == HashColumn::kMapBytes &&
                  FingerprintColumn::kMapBytes == HashColumn::kMapBytes &&
                  WeightColumn::kBlockBytes == HashColumn::kBlockBytes &&
                  FingerprintColumn::kBlockBytes == HashColumn::kBlockBytes);
    const std::uint64_t mapped =
        plan.dense ? 0
                   : columns + (plan.weighted ? 1 : 0) + (plan.keep_fingerprints ? 1 : 0);
    plan.address_bytes = thread_address_bytes(threads) +
                         std::uint64_t{plan.threads} * mapped *
                             (HashColumn::kMapBytes - HashColumn::kBlockBytes);
  }
  plan.process_bytes = plan.resident + threads * kThreadStackBytes +
                       length_count_bytes(plan.long_keys) + plan.address_bytes;
  return plan;
}

std::string plan_text(const Plan& plan, std::span<const HashFunction> hashes) {
  const std::size_t functions = hashes.size();
  const std::size_t wide = column_count(hashes) - functions;
  const std::string fn = std::to_string(functions) + (functions == 1 ? " function" : " functions") +
                         (wide == 0 ? "" : ", " + std::to_string(wide) + " of 64 bits");
  std::string text;
  if (plan.stream) {
    // Each key counted takes 4 bytes a function (8 for a 64-bit one), and
    // with distinct keys 8 to 17 in the set; with every key counted by its
    // distinct keys, a count of 8 bytes and 16 to 34 in the set.
    return "what is available, or --memory; about " +
           std::to_string(column_count(hashes) * 4 +
                          (plan.weighted ? 32 : plan.distinct ? 12 : 0)) +
           (plan.weighted ? " bytes a distinct key" : " bytes a key counted") +
           ", checked as the input grows" +
           (plan.address_bytes != 0 ? "; the threads' stacks and heaps take " +
                                          binary_size(plan.address_bytes) + " of address space"
                                    : std::string());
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
          binary_size(plan.process_bytes - plan.address_bytes);
  if (plan.address_bytes != 0) {
    text += ", the threads' stacks and heaps " + binary_size(plan.address_bytes) +
            " of address space";
  }
  return text;
}

namespace {

// The choices made before anything is read: threads, the limit, what the
// rows keep, the table models' figure.
Plan first_plan(const Options& options, const Source& source, const Environment& env) {
  Plan plan;
  plan.resident = held_bytes();
  plan.threads = options.threads != 0 ? options.threads : std::max(1u, env.cores);
  plan.work_threads = plan.threads;
  plan.limit = std::min(env.memory_available, options.memory_limit.value_or(UINT64_MAX));
  plan.address_capped = env.address_capped;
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
  return plan;
}

// The sample of a stream's first bytes (--speed), planned for keys of one
// byte and a line feed each, in chunks that start before its end (so up to
// a chunk past it): 3 GiB for the first GiB. Where that would take more than
// half of what the buffers leave, the sample is of fewer first bytes; the
// timing says it was not every key.
void plan_stream_sample(Plan& plan) {
  auto sample_for = [](std::uint64_t input) {
    return KeySample::bytes_for((input + kChunkBytes) / 2, input + kChunkBytes, 1);
  };
  const std::uint64_t fixed = plan.process_bytes + plan.buffer_bytes;
  const std::uint64_t room = plan.limit > fixed ? (plan.limit - fixed) / 2 : 0;
  plan.sample_input = kSampleBytes;
  while (plan.sample_input > kLeastStreamSample && sample_for(plan.sample_input) > room) {
    plan.sample_input /= 2;
  }
  plan.sample_bytes = sample_for(plan.sample_input);
}

// A stream's plan, its growing parts checked as it grows: what must fit
// from the start is the buffers and the key sample. False after writing
// the refusal, with what would fit: one thread's buffers, or no sample.
bool plan_stream(Plan& plan, const Options& options, const Environment& env) {
  const std::span<const HashFunction> f = options.hashes;
  // Every line of a stream counted by its distinct keys and their counts:
  // a log's repeats then take no memory.
  plan.weighted = options.all_lines && options.part.whole();
  if (plan.weighted) plan.post_bytes = post_bound(UINT64_MAX, true);
  plan = plan_for(plan, 0, f);
  if (options.speed) plan_stream_sample(plan);
  const std::uint64_t buffers = plan.process_bytes + plan.buffer_bytes + plan.sample_bytes;
  if (buffers <= plan.limit) return true;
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
                     (options.speed ? " and key sample" : "") +
                     (plan.address_bytes != 0
                          ? " and its threads' stacks and heaps (" +
                                binary_size(plan.address_bytes) + " of address space)"
                          : std::string()) +
                     " but " + binary_size(plan.limit) + " is available";
  for (std::size_t i = 0; i < hints.size(); ++i) text += (i == 0 ? "; " : " or ") + hints[i];
  print_error(env, text);
  return false;
}

// Every line of a file of `size` bytes counted into tables of the sizes
// asked (--all-lines, low bits up to 31), whose memory is known without
// counting the keys: the plan where they fit and take less than the
// columns could, so that one read of the input does; else nothing.
std::optional<Plan> unread_dense_plan(const Plan& plan, const Options& options,
                                      std::uint64_t size) {
  if (!options.all_lines || options.bits.empty() || options.bits.back() > 31 ||
      options.bits_from != BitsChoice::low) {
    return std::nullopt;
  }
  const std::span<const HashFunction> f = options.hashes;
  Plan dense = plan;
  dense.dense = true;
  dense.dense_bits = options.bits.back();
  dense.all_keys = size / 2;  // a byte and a line feed a key at least
  dense.long_keys = long_lengths_in(size, dense.threads);
  dense = plan_for(dense, 0, f);
  const Plan columns = plan_for(plan, size / 2, f);
  if (options.speed) {
    dense.sample_bytes = KeySample::bytes_for(std::min(size, kSampleBytes) / 2,
                                          std::min(size, kSampleBytes),
                                          dense.threads * kRangesPerThread);
  }
  if (dense.total() > plan.limit || dense.total() > columns.total()) return std::nullopt;
  return dense;
}

// The keys of a file's first read (`keys`, the distinct ones with distinct
// keys) in the cheapest form that fits: every key's hashes; the distinct
// keys and their counts, where they take less (indices of 32 bits: under
// 2^32 distinct keys); dense tables, where the columns do not fit and the
// tables do (every line counted, low bits only).
void plan_counted(Plan& plan, const Options& options, const KeyEstimate& estimate,
                  std::uint64_t keys) {
  const std::span<const HashFunction> f = options.hashes;
  const std::uint64_t sample = plan.sample_bytes;
  plan = plan_for(plan, keys, f);
  plan.sample_bytes = sample;
  if (options.all_lines && options.part.whole()) {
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
}

// A file's plan from a first read that counts its keys and estimates the
// distinct ones. False after writing a read error, or the refusal with the
// options that would fit.
bool plan_file(Plan& plan, const Options& options, Source& source, const Environment& env,
               Progress& progress) {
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
    return false;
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
    plan.sample_bytes = KeySample::bytes_for(estimate.sample_keys, estimate.sample_key_bytes,
                                         plan.threads * kRangesPerThread);
  }
  plan_counted(plan, options, estimate, keys);
  if (plan.total() <= plan.limit) return true;
  progress.clear();
  const std::span<const HashFunction> f = options.hashes;
  print_error(env, "needs " + binary_size(plan.total()) + " (" + plan_text(plan, f) + ") but " +
                       binary_size(plan.limit) + " is available; " +
                       options_that_fit(options, plan));
  return false;
}

}  // namespace

std::optional<Plan> make_plan(const Options& options, Source& source, const Environment& env,
                              Progress& progress) {
  Plan plan = first_plan(options, source, env);
  if (plan.stream) {
    if (!plan_stream(plan, options, env)) return std::nullopt;
  } else if (std::optional<Plan> dense = unread_dense_plan(plan, options, *source.size)) {
    plan = std::move(*dense);
  } else if (!plan_file(plan, options, source, env, progress)) {
    return std::nullopt;
  }
  progress.clear();
  if (!options.quiet) {
    std::fprintf(env.err, "tarn-compare: memory %s%s (%s)\n", plan.stream ? "at most " : "up to ",
                 plan.stream ? binary_size(plan.limit).c_str() : binary_size(plan.total()).c_str(),
                 plan_text(plan, options.hashes).c_str());
  }
  return plan;
}

}  // namespace tarn::compare

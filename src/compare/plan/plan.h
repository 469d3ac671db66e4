// SPDX-License-Identifier: MIT
// The plan: what a run will take, stated and checked before its scan.
//
// In: the options, the source (a regular file's size, or a stream), the
// system (plan/system.h). Out: a Plan, the threads and the memory figure
// every later stage keeps to, or a refusal with the options that would fit.
// Each stage states its own cost beside the code that spends it (scan
// buffers, columns, sorts, rows, table models); plan_for adds them up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "plan/first_read.h"
#include "plan/system.h"
#include "programs/options.h"
#include "scan/scan.h"

namespace tarn::compare {

// What a run will take, decided before the scan. For a regular file a first
// read counts its keys and estimates the distinct ones, so that the figure
// fits the input; for standard input the growing parts are checked against
// the limit at every growth instead.
struct Plan {
  unsigned threads = 1;            // the scan's: one for each range_bytes of a file
  // Sorting, analysing and the table models: every thread asked, however
  // small the file (the models of a word list take seconds), and the
  // figure made for them; a column too small to pay for them is sorted and
  // analysed on fewer.
  unsigned work_threads = 1;
  bool stream = false;            // standard input: keys unknown
  bool distinct = true;
  bool dense = false;             // dense tables instead of columns
  unsigned dense_bits = 0;
  // Every key counted (distinct false) by its distinct keys and their counts:
  // where keys repeat, far fewer hashes to keep and sort.
  bool weighted = false;
  std::uint64_t keys = 0;         // keys planned for (an upper estimate): distinct with `weighted`
  std::uint64_t all_keys = 0;     // with `weighted` or `dense`, every key of the input (at most)
  std::uint32_t longest = kMaxKeyLength;  // the longest key
  // Lengths of kDenseLengths bytes or more that the scan counts apart (a
  // node and an entry each), at most; on standard input those of a chunk,
  // which the budget takes after.
  std::uint64_t long_keys = kLongKeysInAChunk;
  std::uint64_t post_bytes = post_bound(UINT64_MAX);
  // The rows' sizes asked (none: the default, from the keys), and the rows
  // each function keeps at each size: one an order (low bits, high or both)
  // for the JSON, none for the table.
  std::vector<unsigned> sizes;
  std::uint64_t rows_kept = 1;
  std::uint64_t resident = 0;     // what the process held when it planned, and code to come
  std::uint64_t limit = 0;        // the most the run may take
  // The parts of the figure.
  std::uint64_t set_bytes = 0;
  std::uint64_t column_bytes = 0;
  std::uint64_t sort_bytes = 0;
  std::uint64_t table_bytes = 0;
  std::uint64_t sample_bytes = 0;
  // With --speed: keys in chunks that start in the input's first this many
  // bytes are kept (fewer than kSampleBytes on a stream whose memory would
  // not hold the whole sample).
  std::uint64_t sample_input = kSampleBytes;
  // The rows and the occupancy pass's counts, beside the sort (or tables).
  std::uint64_t row_bytes = 0;
  // The scan's buffers and the keys in flight, while its threads read.
  std::uint64_t buffer_bytes = 0;
  // Held throughout: the process (what it held when it planned), the
  // threads' stacks and the counts of the key lengths; under a cap on the
  // address space, also address_bytes.
  std::uint64_t process_bytes = 0;
  // Under a cap on the address space, what the threads reserve of it
  // beside their memory (thread_address_bytes).
  bool address_capped = false;
  std::uint64_t address_bytes = 0;
  // With table models: the keys' fingerprints during the scan, their order
  // after it, and the models' own memory.
  bool keep_fingerprints = false;
  std::uint64_t fingerprint_bytes = 0;
  std::uint64_t order_bytes = 0;
  std::uint64_t model_bytes = 0;
  // The models' memory for that many keys, functions and threads.
  std::function<std::uint64_t(std::uint64_t keys, std::size_t functions, unsigned threads)>
      model_bytes_for;
  std::uint64_t total() const;    // the figure stated: at most `limit`
  std::uint64_t budget() const;   // what the set and the columns may grow to
};

// Bytes a plan for `keys` keys of `functions` takes, for the choices
// already made in `plan` (threads, distinct, dense, sample): a column of 4
// bytes a key for each 32-bit word of each function's value.
Plan plan_for(Plan plan, std::uint64_t keys, std::span<const HashFunction> functions);

// The plan stage: the memory figure and its check. Returns the plan, or
// nothing after writing one line to env.err (memory refused: the figure, what
// is available and options that fit; a read error in the first read).
std::optional<Plan> make_plan(const Options& options, Source& source, const Environment& env,
                              Progress& progress);

// The memory line on standard error.
std::string plan_text(const Plan& plan, std::span<const HashFunction> functions);

// The most keys a partition of the set is expected to get when n keys are
// spread over kPartitions: the mean and four standard deviations.
std::uint64_t partition_keys(std::uint64_t n);

// Options that would fit a run that does not, one line's worth.
std::string options_that_fit(const Options& options, const Plan& plan);

// The most random runs below those asked for which fits(plan for `keys`
// keys, its models' figure recomputed), or 0. Runs hold a table each at
// once only while they are fewer than the threads: past that, fewer runs
// take no less.
unsigned random_runs_that_fit(const Options& options, const Plan& plan, std::uint64_t keys,
                              const std::function<bool(const Plan&)>& fits);

}  // namespace tarn::compare

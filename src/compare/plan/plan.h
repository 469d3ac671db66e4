// SPDX-License-Identifier: MIT
// tarn-compare's run, as a pipeline of stages that the tests call one by
// one: the plan (memory stated and checked before the scan), the scan
// (columns of hashes, or dense tables), the columns sorted and turned into
// occupancy rows, the verdicts, the speed, and the report printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "programs/options.h"
#include "report/report.h"
#include "scan/scan.h"

namespace tarn::compare {

struct Environment {
  std::uint64_t memory_available = UINT64_MAX;  // bytes the run may take
  unsigned cores = 1;     // threads by default
  bool progress = false;  // standard error is a terminal (and no --quiet)
  // A file takes a thread for each range_bytes, and is cut into ranges of at
  // least that many bytes, several a thread.
  std::uint64_t range_bytes = kMinRangeBytes;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// MemAvailable of /proc/meminfo, in bytes; UINT64_MAX when it cannot be read.
std::uint64_t memory_available();
// The cores this process may run on.
unsigned available_cores();
// Bytes this process holds in memory now (resident pages).
std::uint64_t resident_bytes();

// What a run will take, decided before the scan. For a regular file a first
// read counts its keys and estimates the distinct ones, so that the figure
// fits the input; for standard input the growing parts are checked against
// the limit at every growth instead.
struct Plan {
  unsigned threads = 1;            // the scan's: one for each range_bytes of a file
  // Sorting, analysing and the table models: every thread asked, however
  // small the file (the models of a word list take seconds).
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
  std::uint64_t resident = 0;     // what the process held when it planned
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
  // threads' stacks and the counts of the key lengths.
  std::uint64_t process_bytes = 0;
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

// Bytes a plan for `keys` keys of `functions` functions takes, for the
// choices already made in `plan` (threads, distinct, dense, sample).
Plan plan_for(Plan plan, std::uint64_t keys, std::size_t functions);

// The plan stage: the memory figure and its check. Returns the plan, or
// nothing after writing one line to env.err (memory refused: the figure, what
// is available and options that fit; a read error in the first read).
std::optional<Plan> make_plan(const Options& options, Source& source, const Environment& env,
                              Progress& progress);

// The memory line on standard error.
std::string plan_text(const Plan& plan, std::size_t functions);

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

// The table models (--table) on the scan's columns, taken in the order of
// the keys' fingerprints; the columns are left in `ordered`.
std::vector<models::ModelReport> run_tables(ScanResult& scan, const Options& options,
                                            unsigned threads, double per_row_alpha,
                                            Progress& progress,
                                            std::vector<std::vector<std::uint32_t>>& ordered);

// The key profile from a finished scan: keys, distinct keys, lengths (the
// line counts are the caller's: a merge takes them from its parts).
void profile_from_scan(const ScanResult& scan, bool all_lines, Profile& profile);

// The stages after the scan: the sizes (--bits, or around one key per slot
// of the keys counted), the occupancy rows, the verdicts. Returns 0, or 1
// after writing one line to env.err.
int judge_scan(ScanResult& scan, const Options& options, const Plan& plan,
               const Environment& env, Progress& progress, Report& report);

// Runs the comparison on an open source. Returns 0 with `report` complete,
// or 1 after writing one line to env.err (memory refused, read error).
int compare(const Options& options, Source& source, const Environment& env,
            Report& report);

// The whole program after its options: opens the input, compares, prints.
// Returns the exit status.
int run(const Options& options, const Environment& env);

// Entry point: the command line, the environment of this process, run.
int main_program(int argc, const char* const* argv);

}  // namespace tarn::compare

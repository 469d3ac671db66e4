// SPDX-License-Identifier: MIT
// One run's result, kept in memory: the table and the JSON object are both
// rendered from it, so they cannot disagree.
//
// In: the profile, rows, table models and speed that the analyses fill in.
// Out: the text and the JSON (report/render.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columns/columns.h"
#include "functions/functions.h"
#include "input/lengths.h"
#include "hash_stats.h"
#include "model_run.h"

namespace tarn::compare {

struct LengthSummary {
  std::uint32_t min = 0;
  double q1 = 0, median = 0, q3 = 0, mean = 0;  // quartiles interpolated
  std::uint32_t max = 0;
};

struct Profile {
  std::uint64_t lines = 0;       // line feeds
  std::uint64_t keys = 0;        // lines of 1 to 1,048,577 bytes
  bool distinct_known = false;   // false with --all-lines: not looked for
  std::uint64_t distinct_keys = 0;
  std::uint64_t duplicates = 0;  // keys - distinct_keys
  std::uint64_t key_bytes = 0;
  std::uint64_t empty_lines = 0;
  std::uint64_t long_lines = 0;  // over 1,048,577 bytes, not keys
  double false_merge_probability = 0;
  LengthSummary length;          // over every key
};

// One function at one table size, the slot from the hash's low or high bits.
struct Row {
  std::string hash;
  BitsFrom from = BitsFrom::low;
  unsigned bits = 0;
  // The table's counts (keys, slots, free, collisions, fullest slot,
  // colliding pairs), the random hash's figures and the tests' outcomes.
  stats::Occupancy figures{};
  stats::Verdict verdict = stats::Verdict::ok;
  // The occupancy histogram, sparse: each count of keys that some slot holds
  // (0 for the free slots), ascending, with the number of slots holding it.
  // Empty when the fullest slot holds more than kHistogramLimit keys (a few
  // slots, each with very many), where the row has no chi-square test. The
  // report writes it out whole, k = 0 .. largest, beside the random hash's.
  std::vector<stats::SlotCount> histogram;
};

// The fullest slot of a row whose histogram is kept, and tested.
inline constexpr std::uint64_t kHistogramLimit = 1 << 20;

// Bytes that `rows_per_size` rows at each of `sizes` take for n keys: their
// sparse histograms, each of at most one entry a slot and d + 1 entries for
// d(d + 1) / 2 <= n.
std::uint64_t rows_bytes(std::uint64_t keys, std::span<const unsigned> sizes,
                         std::uint64_t rows_per_size);

struct SpeedRow {
  std::string hash;
  double ns_per_key = 0;
  double gb_per_s = 0;
  // Each round's time per key, in the order the rounds ran: every round
  // times all the functions in turn, so two functions' rounds pair up.
  std::vector<double> round_ns_per_key;
};

struct Speed {
  std::uint64_t sample_keys = 0;
  std::uint64_t sample_bytes = 0;
  bool whole_input = true;  // the sample holds every key of the input
  // Otherwise it holds the keys in chunks that start in the input's first
  // this many bytes.
  std::uint64_t first_bytes = 0;
  unsigned rounds = 0;
  std::vector<SpeedRow> results;
};

// What --part adds for `tarn-compare merge`: the key lengths of the part
// ([L] = keys of L bytes) and each column (encode_sorted): one a function,
// two for a 64-bit one (its low words, then its high words).
struct PartColumns {
  LengthCounts lengths;
  std::vector<std::string> hashes;
};

struct Report {
  std::string path;          // as given; "-" for standard input
  std::uint64_t bytes = 0;   // bytes read
  // A part's ScanResult::key_digest (the JSON's input.key_digest, which
  // merge requires the parts to share); 0 for a whole run.
  std::uint64_t key_digest = 0;
  bool all_lines = false;
  std::vector<unsigned> bits;  // the sizes of the rows
  bool bits_default = false;   // chosen from the key count
  std::vector<BitsFrom> bits_from;  // low, high or both, in that order
  std::vector<std::string> hashes;
  std::vector<unsigned> hash_bits;  // each function's width, 32 or 64
  std::vector<HashOrigin> hash_origins;  // each one's origin (empty: the registry's)
  unsigned part_k = 1, part_n = 1;  // --part K/N
  // The run's circumstances, which vary with the machine and the threads.
  unsigned threads = 1;
  std::uint64_t memory_bytes = 0;  // announced before the scan
  // Wall-clock seconds of each stage, in order ("plan", "scan", ...).
  std::vector<std::pair<std::string, double>> seconds;
  Profile profile;
  stats::Threshold threshold{stats::kDefaultAlpha, 0};
  // By bits read (low, then high), then size, then function in the order
  // asked.
  std::vector<Row> results;
  std::optional<Speed> speed;
  std::optional<PartColumns> columns;  // with --part
  // With --table: each model's report, and the settings they share.
  std::vector<tarn::models::ModelReport> tables;
};

// min, quartiles (linear interpolation between order statistics), mean and
// max of a length distribution.
LengthSummary summarize_lengths(const LengthCounts& counts);

// The default sizes: the one nearest one key per slot (log2 of the keys,
// rounded), 4 below and 4 above, within 0 .. counted_bits.
std::vector<unsigned> default_bits(std::uint64_t keys, unsigned counted_bits = 32);

// The statistics of one table (its occupancy); the verdict is left to
// judge_rows.
Row analyse_occupancy(const Occupancy& occupancy);

// The same for a table of 2^bits counters holding `keys` keys.
Row analyse_table(const std::uint32_t* table, unsigned bits, std::uint64_t keys);

// Sets each row's verdict at `alpha`, corrected for the number of rows of
// the run: these and `other_rows` (the table models').
stats::Threshold judge_rows(std::vector<Row>& rows, double alpha, std::uint64_t other_rows = 0);

}  // namespace tarn::compare

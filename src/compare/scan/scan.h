// SPDX-License-Identifier: MIT
// The scan: every line of the input read once, on every thread asked for,
// into columns of hashes (or dense tables), with the key profile.
//
// In: the source, a ScanRequest (the functions, the threads and the budget
// from the plan). Out: a ScanResult: the columns (columns/columns.h) or the
// dense tables (scan/counting.h), the keys' lengths and counts, the sample
// for --speed and, for the table models, the keys' fingerprints.
//
// Each thread's work in three parts, which the tests call one by one:
// reading (scan/reading.h), posting keys to their owners (scan/posting.h)
// and settling them into the thread's columns (scan/settling.h).
//
// Threads: a regular file is cut at line feeds into one range per thread,
// each read with pread; standard input is read by the first thread alone,
// which hands its keys on in blocks. Distinct keys are found in a
// fingerprint set of kPartitions partitions, partition p (the fingerprint's
// top bits) owned by thread p mod T, so that no two threads touch one
// partition. Each reading thread splits its next chunk and posts each key
// (fingerprint and bytes) to the owner of its partition, in a batch per
// owner; between chunks each thread settles the batches posted to it and
// hashes the keys that are new with every function into its own columns. The columns are merged by concatenation; which keys are
// counted does not depend on the number of threads, so neither does any
// figure computed from the columns' contents.
//
// With --all-lines no set is needed: each thread hashes its own keys.
// `--part K/N` keeps only the keys whose fingerprint falls in part K of N
// (its low 32 bits, times N, over 2^32), so that N runs see every key once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "columns/columns.h"
#include "scan/counting.h"
#include "functions/functions.h"
#include "input/input.h"
#include "input/lengths.h"
#include "line_splitter.h"

namespace tarn::compare {

inline constexpr unsigned kPartitionBits = 8;
inline constexpr unsigned kPartitions = 1u << kPartitionBits;
// Bytes a thread reads at a time.
inline constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
// A regular file is cut into ranges of at least this many bytes: a small
// file takes fewer threads.
inline constexpr std::uint64_t kMinRangeBytes = std::uint64_t{4} << 20;
// Ranges a file is cut into a thread, at most: the slowest thread's last
// range is then a small share of the work.
inline constexpr unsigned kRangesPerThread = 16;
// Keys in chunks that start in the input's first kSampleBytes are kept for
// --speed.
inline constexpr std::uint64_t kSampleBytes = std::uint64_t{1} << 30;

// A chunk's keys are posted to their owners after each piece of this many
// bytes: what is in flight stays small beside the columns.
inline constexpr std::size_t kPostBytes = std::size_t{64} << 10;

// The most bytes one piece's keys take when posted, for at most
// `keys_in_a_piece` keys in a piece (UINT64_MAX: as many as fit), and with
// `repeats` the repeats of keys leaving a reader's cache (one each at most).
// A key ends in the piece, but may begin before it: up to `longest` bytes.
std::uint64_t post_bound(std::uint64_t keys_in_a_piece, bool repeats = false,
                         std::uint32_t longest = kMaxKeyLength);

struct Part {
  unsigned k = 1, n = 1;  // part k of n, 1 <= k <= n
  bool whole() const { return n == 1; }
  bool holds(std::uint64_t fingerprint) const {
    return ((fingerprint & 0xFFFFFFFFu) * n >> 32) == k - 1;
  }
};

struct ScanRequest {
  std::vector<HashFunction> functions;
  bool distinct = true;      // false: every key (--all-lines)
  // With distinct false: every key counted, but hashed once a distinct key,
  // with the number of times it came beside its hashes (in `weights`).
  // A regular file, the whole input (no --part).
  bool weighted = false;
  unsigned threads = 1;
  Part part;
  bool sample = false;       // keep keys for --speed
  unsigned dense_bits = 0;   // with `dense`: count into tables of 2^dense_bits
  bool dense = false;
  MemoryBudget* budget = nullptr;  // charged for the set and the columns
  // Fingerprints each partition of the set has room for from the start
  // (0: it starts small and grows).
  std::uint64_t expected_per_partition = 0;
  // Keep each distinct key's fingerprint beside its hashes (for the order
  // of fingerprint_order).
  bool keep_fingerprints = false;
  // What one piece's keys take when posted (post_bound): the inboxes
  // hold two pieces' worth.
  std::uint64_t post_bytes = post_bound(UINT64_MAX);
  std::uint32_t longest = kMaxKeyLength;  // the longest key, which post_bytes counts
  std::uint64_t range_bytes = kMinRangeBytes;  // a file's ranges, at least
  // With `sample`: keys in chunks that start in the input's first this many
  // bytes are kept.
  std::uint64_t sample_input = kSampleBytes;
  // With `weighted`: the most distinct keys one thread may hold, whose
  // index rides in the top half of its set value (KeyCount).
  std::uint64_t most_weighted_keys = std::uint64_t{1} << 32;
};

// What the scan found. On failure `error` holds one line (without the
// program's name) and the rest is incomplete.
struct ScanResult {
  std::string error;
  bool memory_exceeded = false;  // the budget refused a growth
  std::uint64_t bytes = 0;       // bytes read
  LineStats lines;               // every line of the input
  std::uint64_t keys = 0;        // keys of the part (every key without --part)
  // With --part: the sum of the fingerprints of every key of the input,
  // which tells the parts of one input from those of another of the same
  // size and lines.
  std::uint64_t key_digest = 0;
  std::uint64_t key_bytes = 0;
  LengthCounts length_counts;
  std::uint64_t counted = 0;     // keys hashed into the columns or tables
  // Values in each column: `counted`, but the distinct keys with
  // `weighted`.
  std::uint64_t elements = 0;
  // [column][thread]: the hashes of the keys counted, a column for each
  // word of each function's value (functions/functions.h: first_column).
  std::vector<std::vector<HashColumn>> columns;
  // [thread]: with `weighted`, how many times each key of the columns came.
  std::vector<WeightColumn> weights;
  // [thread]: with keep_fingerprints, the fingerprints of the same keys.
  std::vector<FingerprintColumn> fingerprints;
  // With `dense`: one table per function, summed over the threads.
  std::optional<KeyCounter> tables;
  // With `sample`: the kept keys, in pieces in input order.
  std::vector<KeySample> samples;
  bool sample_whole = true;  // every key of the input is in them
};

// Progress reports from the scan: bytes read so far (called on one thread).
using ScanProgress = std::function<void(std::uint64_t bytes)>;

ScanResult scan(Source& source, const ScanRequest& request, const ScanProgress& progress);

// Key lengths below this are counted in an array per thread; longer ones in
// a map (a node each length met).
inline constexpr std::uint32_t kDenseLengths = 4096;
// Memory of one node of such a map: libstdc++'s three links and colour (32
// bytes) and the pair (16), in a 64-byte malloc chunk.
inline constexpr std::uint64_t kLengthNodeBytes = 64;
// Keys of kDenseLengths bytes or more in one chunk, at most.
inline constexpr std::uint64_t kLongKeysInAChunk = kChunkBytes / kDenseLengths;

// Bytes the scan takes whatever the input, until its threads stop reading
// (it then gives them back): buffers and in-flight keys, on `threads`
// threads, of which one reads a `stream` and every one a file; `exchange`
// when keys are posted to their owners (distinct keys, or standard input),
// each piece's at most `post_bytes` (post_bound) for keys of at most
// `longest` bytes.
std::uint64_t scan_buffer_bytes(unsigned threads, bool stream, bool exchange,
                                std::uint64_t post_bytes, std::uint32_t longest);

// Bytes the scan takes to count the key lengths, for at most `long_keys`
// keys of kDenseLengths bytes or more: the threads' maps, and the counts it
// returns (ScanResult::length_counts, kept to the end of the run). Standard
// input's long keys take from the budget instead, a chunk's at a time.
std::uint64_t length_count_bytes(std::uint64_t long_keys);

// The most lengths of kDenseLengths bytes or more that the threads' maps
// hold together after a scan of `bytes` bytes on `threads` threads, however
// many long keys there are (for length_count_bytes, which counts a node and
// an entry each).
std::uint64_t long_lengths_in(std::uint64_t bytes, unsigned threads);

}  // namespace tarn::compare

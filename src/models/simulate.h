// SPDX-License-Identifier: MIT
// One table built from a sequence of hashes, and what its lookups cost.
//
// The keys go in one by one, in the order given, into a table of the given
// capacity, placed by the model's own rule (models.h). Then:
//   - a successful lookup is one of every key in the table; its probe length
//     is what the table reads to find it: nodes of the chain for chaining
//     (of a Java tree bin, those on the path from its root), slots for slot
//     tables, groups or windows for group tables;
//   - an unsuccessful lookup is one of each of the absent queries given (for
//     tarn-compare, uniformly random 32-bit hashes through the same widening
//     as the keys; for the random reference, uniformly random table-width
//     hashes), with its probe length the same count up to where the table
//     stops: the empty slot it reads (linear), the first slot whose key sits
//     nearer its home (Robin Hood; ankerl reads two slots first whatever they
//     hold), the first window with a free slot (abseil, hashbrown), the first
//     group whose overflow bit or count says nothing passed it (boost-flat,
//     F14), the empty slot of its perturbation sequence (python), the whole
//     chain (chaining; 0 for an empty bucket) or the tree's descent (Java);
//   - comparisons count calls of the key's equality: every key probed for
//     linear, tsl-robin and libstdc++-noexcept; keys whose tag, fingerprint
//     and distance, or stored hash match for the others (libstdc++'s cached
//     hash is all 64 bits). False tag matches are in them.
// The tag-path figures (group tables) are the comparisons a uniformly random
// tag would give on the same probe paths: 1 (the key, for a hit) plus
// p_tag times the other full slots that the lookup checks, p_tag = 1/128
// for a 7-bit tag, 260/65536 for boost's reduced byte (254 values, two of
// them twice as likely).
//
// tsl-robin doubles wherever a displacement passes its limit, at a fixed
// capacity as well as grown (simulate_grown). Where that growth has no end
// (more than 8,192 keys on one hash) the table stops at kMaxFixedCapacity
// slots, over budget and `endless`.
//
// A table whose insertions or lookups need more than kWorkPerKey probe steps
// per key and query on average is not finished: over_budget is set and the
// figures stand for the part done. A random hash is far inside the budget.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models.h"

namespace tarn::models {

inline constexpr std::uint64_t kWorkPerKey = 256;
inline constexpr std::size_t kHistogramBins = 64;

// Mean, 99th percentile and maximum of one kind of lookup.
struct Lookups {
  std::uint64_t count = 0;
  double mean_probes = 0;
  double mean_comparisons = 0;
  double tag_path_comparisons = -1;  // < 0: no tag model
  std::uint64_t p99 = 0;             // least L with at least 99% of lookups at <= L
  std::uint64_t max = 0;
  // [L] = lookups of probe length L, for L < kHistogramBins - 1; the last
  // entry counts every longer one.
  std::vector<std::uint64_t> histogram;
};

struct TableFigures {
  std::uint64_t capacity = 0;           // the table's own, after any growth it forced
  std::uint64_t keys = 0;
  Lookups hit, miss;
  std::uint64_t longest_run = 0;        // open addressing: occupied slots in a row
  std::vector<std::uint64_t> chains;    // chaining: [k] = buckets holding k keys
  std::uint64_t hard_limit = 0;         // events of the model's hard limit
  bool over_budget = false;
  bool endless = false;                 // over budget as a growth that has no end
};

// Scratch space one simulation reuses; one per thread.
struct Workspace {
  std::vector<std::uint32_t> a, b, c, d;
  std::vector<std::uint64_t> wide, wide2;
  std::vector<std::uint8_t> bytes, bytes2, places;
};

// The table of `model` at `capacity` slots (one the model can have, more
// than the keys for open addressing) holding `hashes` (table-width, before
// the table's post-mix; Java reads the low 32 bits), probed by `queries`.
// `salt` is what a salted table (abseil-old) XORs into every position: the
// real one takes its control array's address >> 12, a value of its own for
// each allocation; tarn-compare takes 0, which permutes no position.
TableFigures simulate(const Model& model, std::uint64_t capacity,
                      std::span<const std::uint64_t> hashes,
                      std::span<const std::uint64_t> queries, Workspace& work,
                      std::uint64_t salt = 0);

// The table after inserting `hashes` one by one into a default-constructed
// one, grown by the model's rule (grown_capacity). Where a resize places
// the keys otherwise than re-inserting them in input order, the table's
// own resize is followed: abseil-old re-places them in the order of their
// old slots, with salts[i] the salt of the i-th allocation (0 past the
// end); boost-flat places the key that finds the table full first, then the
// old keys group by group; tsl-robin also doubles where a displacement
// passes its limit. The others are as simulate at grown_capacity.
TableFigures simulate_grown(const Model& model, std::span<const std::uint64_t> hashes,
                            std::span<const std::uint64_t> queries, Workspace& work,
                            std::span<const std::uint64_t> salts = {});

// A configuration's table: grown (simulate_grown) or at its capacity.
TableFigures simulate(const Model& model, const Config& config,
                      std::span<const std::uint64_t> hashes,
                      std::span<const std::uint64_t> queries, Workspace& work);

// The most bytes `simulate` (or, `grown`, simulate_grown to that capacity)
// allocates at once for n keys, u queries and `capacity` slots, the inputs
// not counted: its Workspace (which then holds
// no more, for any later table of the same size), its tallies, and the
// TableFigures it returns. It does not depend on the hashes, except that a
// chaining table's `chains` is counted up to kHistogramBins entries.
std::uint64_t simulate_bytes(const Model& model, std::uint64_t capacity, std::uint64_t n,
                             std::uint64_t u, bool grown = false);

}  // namespace tarn::models

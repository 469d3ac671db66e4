// SPDX-License-Identifier: MIT
// Columns of hashes: for each function, the 32-bit hashes of the keys
// counted (each distinct key once, or every key with --all-lines), and the
// exact occupancy of a table of every size from one sorted copy.
//
// In: the scan's columns (or the dense tables). Out: each column sorted,
// and from it the Occupancy (histogram) of every size asked, which the
// analyses turn into the report's rows.
//
// The slot of a key in a table of 2^b slots is the hash's low b bits, or its
// high b bits for a table that reads the top of the hash. Sort the column by
// the bit-reversed hash (low bits) or by the hash itself (high bits): then
// the slot is the top b bits of the sorted value at every b, and the keys of
// a slot lie together. Two neighbours whose values share their top L bits
// (L the leading zeros of their XOR) are in one slot at every b <= L and in
// two at every b > L, so one pass over the sorted values closes the runs of
// every size at once and gives each size's histogram exactly, 2^32 slots
// included, in memory proportional to the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "hash_stats.h"

namespace tarn::compare {

// Which bits of the hash a table reads.
enum class BitsFrom { low, high };

// Threads kept for the passes of the sorts and the occupancy counts while
// the team lives. A pass on `threads` threads started by the thread that
// made the team (not from inside another pass), with threads at most the
// team's, runs on them; any other pass starts threads of its own, as it
// does with no team. Between passes the team's threads wait a little
// awake, then asleep: a pass of a few milliseconds no longer pays for
// starting and joining its threads (in a virtual machine, waking virtual
// CPUs that the host may give back late). One team at a time, made and
// destroyed on one thread; other threads' passes may run across its end.
class ThreadTeam {
 public:
  explicit ThreadTeam(unsigned threads);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Maps and unmaps the memory of growing columns, so that a cleared column's
// memory goes back to the system at once. Discarding gives its pages back
// but keeps it mapped (reading it then gives zeros): threads can discard
// their memory at once, where unmapping takes them in turn.
void* map_column_block(std::uint64_t bytes);
void unmap_column_block(void* p, std::uint64_t bytes);
void discard_column_block(void* p, std::uint64_t bytes);

// A growing column of values in blocks of kBlockBytes, so that growth never
// copies nor holds two copies. The blocks are cut from mappings of
// kMapBytes, whose pages are taken only where written: a column takes the
// memory of the values it holds, and clearing it unmaps one mapping for
// every kBlocksPerMap blocks (each unmapping of a process on many threads
// costs every core a flush of its TLB).
template <class T>
class BlockColumn {
 public:
  static constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 16;
  static constexpr std::size_t kBlockValues = kBlockBytes / sizeof(T);
  static constexpr std::uint64_t kMapBytes = std::uint64_t{1} << 20;
  static constexpr std::size_t kBlocksPerMap = kMapBytes / kBlockBytes;
  struct Unmap {
    void operator()(T* p) const { unmap_column_block(p, kMapBytes); }
  };
  using Map = std::unique_ptr<T[], Unmap>;

  void push(T value) {
    if (used_ == kBlockValues || blocks_.empty()) take_block();
    blocks_.back()[used_++] = value;
    ++size_;
  }
  // The free end of the last block (a new one if it is full), which
  // filled() then says holds the next n values: a run of pushes.
  std::span<T> room() {
    if (used_ == kBlockValues || blocks_.empty()) take_block();
    return {blocks_.back() + used_, kBlockValues - used_};
  }
  void filled(std::size_t n) {
    used_ += n;
    size_ += n;
  }
  // True when the next push takes a new block.
  bool full() const { return used_ == kBlockValues || blocks_.empty(); }
  // Value i of those pushed.
  T& at(std::uint64_t i) { return blocks_[i / kBlockValues][i % kBlockValues]; }
  std::uint64_t size() const { return size_; }
  std::size_t block_count() const { return blocks_.size(); }
  // Block i and the number of values it holds.
  std::span<const T> block(std::size_t i) const {
    const std::size_t n = i + 1 == blocks_.size() ? used_ : kBlockValues;
    return {blocks_[i], n};
  }
  // Gives the column's pages back, its values becoming zero; clear() then
  // only unmaps.
  void discard() {
    for (const Map& map : maps_) discard_column_block(map.get(), kMapBytes);
  }
  void clear() {
    blocks_.clear();
    maps_.clear();
    used_ = 0;
    size_ = 0;
  }

 private:
  void take_block() {
    if (blocks_.size() % kBlocksPerMap == 0) {
      maps_.push_back(Map(static_cast<T*>(map_column_block(kMapBytes))));
    }
    blocks_.push_back(maps_.back().get() + blocks_.size() % kBlocksPerMap * kBlockValues);
    used_ = 0;
  }

  std::vector<Map> maps_;
  std::vector<T*> blocks_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
};

// A function's 32-bit hashes.
using HashColumn = BlockColumn<std::uint32_t>;
// The keys' 64-bit fingerprints, beside the hashes when the keys' order is
// needed.
using FingerprintColumn = BlockColumn<std::uint64_t>;
// How many times each distinct key came, beside the hashes, when every key
// is counted by its distinct keys (--all-lines on a file with repeats).
using WeightColumn = BlockColumn<std::uint64_t>;

// The order in which the table models insert the keys: by fingerprint, a
// pseudo-random order that is the same on any number of threads (the
// order of the scan's columns is not). Returns indices into the columns'
// concatenation (parts in order), `fingerprints` being that concatenation's
// fingerprints.
std::vector<std::uint32_t> fingerprint_order(std::span<const FingerprintColumn> fingerprints,
                                             unsigned threads);

// The values of `parts` (concatenated) in `order`; the parts are cleared.
std::vector<std::uint32_t> gather_in_order(std::span<HashColumn> parts,
                                           std::span<const std::uint32_t> order);

struct Occupancy;

// Two arrays of n elements each for sorting columns of n values, mapped
// once (on huge pages where the kernel allows) and used for every column.
// An element is a value (E = 32 bits), or a value in the top half and its
// index in the columns' concatenation in the bottom half (E = 64 bits: the
// index finds the weight of a key counted with its repeats).
template <class E>
class SortBuffersOf {
 public:
  // Their pages are taken at once, by `threads` threads.
  explicit SortBuffersOf(std::uint64_t n, unsigned threads = 1);
  ~SortBuffersOf();
  SortBuffersOf(const SortBuffersOf&) = delete;
  SortBuffersOf& operator=(const SortBuffersOf&) = delete;
  std::uint64_t capacity() const { return n_; }
  // The elements sorted last (valid after sort_column or resort).
  std::span<const E> sorted() const { return {front_, size_}; }
  // The other buffer, free until the next sort (capacity() elements).
  std::span<E> scratch() { return {back_, n_}; }

  // Gathers the values of `parts` (each a column, cleared as it is read),
  // `from` applied (bit-reversed for low bits, as they are for high bits),
  // and sorts them on their top `bits` bits (1 to 32): enough for the
  // occupancy of every table of up to 2^bits slots. The occupancy of the
  // result, on any number of threads, is the same. With 64-bit elements and
  // `weights` (one a value, in the parts' order, each at most UINT32_MAX),
  // an element's bottom half is its weight instead of its index: it then
  // follows its value through the sorts, with nothing to gather.
  void sort_column(std::span<HashColumn> parts, BitsFrom from, unsigned bits, unsigned threads,
                   std::span<const std::uint64_t> weights = {});
  // The same from values in one array (32-bit elements).
  void sort_values(std::span<const std::uint32_t> values, BitsFrom from, unsigned bits,
                   unsigned threads);
  // The values just sorted, bits reversed, sorted again: the other order.
  void resort_reversed(unsigned bits, unsigned threads);
  // With 64-bit elements: weights[index] of each element sorted, in their
  // order, in the buffer that the next sort overwrites.
  std::span<std::uint64_t> gather_weights(std::span<const std::uint64_t> weights,
                                          unsigned threads);

  // With 32-bit elements: sort_column, sort_values and resort_reversed, each
  // also giving the occupancy at `sizes` of the values it sorts, the same as
  // occupancy_of_sorted gives after it (with the other buffer for scratch).
  // One pass over memory cuts the values into buckets by their top
  // kPartitionBits bits; each bucket is then sorted and counted while it is
  // in cache, at every size from kPartitionBits up (no slot of those sizes
  // spans two buckets), and the smaller sizes come from the buckets' counts.
  static constexpr unsigned kPartitionBits = 10;
  std::vector<Occupancy> sort_and_count_column(std::span<HashColumn> parts, BitsFrom from,
                                               unsigned bits, std::span<const unsigned> sizes,
                                               unsigned threads);
  std::vector<Occupancy> sort_and_count_values(std::span<const std::uint32_t> values,
                                               BitsFrom from, unsigned bits,
                                               std::span<const unsigned> sizes, unsigned threads);
  std::vector<Occupancy> resort_reversed_and_count(unsigned bits, std::span<const unsigned> sizes,
                                                   unsigned threads);

 private:
  E* map(std::uint64_t n, unsigned threads);
  // The buckets [starts[d], starts[d + 1]) of back_ (their values to be
  // bit-reversed first if `reversed`), sorted and counted.
  std::vector<Occupancy> count_buckets(std::span<const std::uint64_t> starts, bool reversed,
                                       unsigned bits, std::span<const unsigned> sizes,
                                       unsigned threads);
  std::uint64_t n_;
  E* front_;
  E* back_;
  std::uint64_t size_ = 0;
};
using SortBuffers = SortBuffersOf<std::uint32_t>;
using WeightedSortBuffers = SortBuffersOf<std::uint64_t>;

// The analysis sorts a column of at least this many values with the
// counted sorts (sort_and_count_column and the others): a smaller one fits
// the caches whole, and its buckets would be too small to pay for the
// partition's pass.
inline constexpr std::uint64_t kCountedSortValues = std::uint64_t{1} << 20;

// Bytes a sort of n values on `threads` threads takes: SortBuffers, the
// first pass's counts (a bucket count for each piece of the work, 16
// pieces a thread), and from kCountedSortValues values, the counted sorts'
// partition and each thread's counts of a bucket's slots as it counts one.
std::uint64_t sort_bytes(std::uint64_t n, unsigned threads);
// Bytes a weighted sort of n distinct keys takes: WeightedSortBuffers, the
// keys' weights and the first pass's counts.
std::uint64_t weighted_sort_bytes(std::uint64_t n, unsigned threads);

// Reverses the bits of v: bit 0 becomes bit 31.
std::uint32_t reverse_bits(std::uint32_t v);

// The occupancy of one table: how many slots hold k keys, and the sums that
// the statistics need without the whole histogram.
struct Occupancy {
  unsigned bits = 0;
  std::uint64_t keys = 0;
  std::uint64_t occupied = 0;  // slots holding at least one key
  std::uint64_t largest = 0;
  std::uint64_t largest_slots = 0;
  unsigned __int128 pairs = 0;  // sum over slots of c (c - 1) / 2
  // [k] = slots holding k keys, for 1 <= k < kDenseCounts; larger counts
  // in `large`. Slots holding 0 keys: 2^bits - occupied.
  std::vector<std::uint64_t> small;
  std::map<std::uint64_t, std::uint64_t> large;

  static constexpr std::uint64_t kDenseCounts = 4096;
  // A slot holding count >= 1 keys; the sums are made by settle(). Inline:
  // the occupancy pass makes a call for nearly every key.
  void add_slot(std::uint64_t count) {
    if (count < small.size()) {
      ++small[count];
    } else {
      add_large_slot(count);
    }
  }
  // The sums (occupied, keys, pairs, largest) from the histogram.
  void settle();
  void merge(const Occupancy& other);  // another part of the same table; settle() after
  std::uint64_t slots() const { return std::uint64_t{1} << bits; }
  // The histogram, sparse: the counts that some slot holds (0 included),
  // ascending, with the slots holding each, in a vector of exactly that many
  // entries.
  std::vector<stats::SlotCount> sparse_histogram() const;

 private:
  void add_large_slot(std::uint64_t count);  // past `small`: sized, or in `large`
};

// The occupancy at each size in `sizes` (ascending, each 0 to 32) of the
// sorted values, in the order of `sizes`. Runs on `threads` threads, cut
// where no slot of the smallest size spans two of them. With `scratch` (an
// array of up to as many values, overwritten), the sizes of at most as many
// slots as it holds come from the keys of each slot at the largest of them,
// counted there and summed pairwise down to the others (siblings are
// neighbours), and only the larger sizes take the pass over the values: the
// same result, for the slots' cost instead of the keys' at every size.
std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint32_t> sorted,
                                           std::span<const unsigned> sizes,
                                           unsigned threads,
                                           std::span<std::uint32_t> scratch = {});
// The same for elements of a weighted sort that carry their weights (the
// keys each stands for) in their bottom halves.
std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint64_t> sorted,
                                           std::span<const unsigned> sizes, unsigned threads);
// The same for elements of a weighted sort (values in their top halves),
// weights[i] the keys that element i stands for (gather_weights).
std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint64_t> sorted,
                                           std::span<const std::uint64_t> weights,
                                           std::span<const unsigned> sizes, unsigned threads);

// Bytes that occupancy_of_sorted takes beside the sorted values, at most,
// for n keys (with weights: every key counted, distinct ones sorted) on
// `threads` threads: each thread's counts at every size, and the counts past
// the dense part, of which a size of 2^b slots has at most min(2^b, n/4096),
// and k distinct ones hold at least 4096 k + k (k - 1) / 2 keys.
std::uint64_t occupancy_pass_bytes(std::uint64_t keys, std::span<const unsigned> sizes,
                                   unsigned threads, bool weighted);

// The occupancy of a table of 2^bits counters (the dense form: every slot
// counted in place).
Occupancy occupancy_of_table(const std::uint32_t* table, unsigned bits);

}  // namespace tarn::compare

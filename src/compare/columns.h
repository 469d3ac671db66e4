// Columns of hashes: for each function, the 32-bit hashes of the keys
// counted (each distinct key once, or every key with --all-lines), and the
// exact occupancy of a table of every size from one sorted copy.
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

namespace tarn::compare {

// Which bits of the hash a table reads.
enum class BitsFrom { low, high };

// A growing column in blocks of kBlockValues values, so that growth never
// copies nor holds two copies. Blocks are mapped and unmapped one by one,
// so that a cleared column's memory goes back to the system at once.
class HashColumn {
 public:
  struct Unmap {
    void operator()(std::uint32_t* p) const;
  };
  using Block = std::unique_ptr<std::uint32_t[], Unmap>;
  static Block new_block();

  static constexpr std::size_t kBlockValues = std::size_t{1} << 16;
  static constexpr std::uint64_t kBlockBytes = kBlockValues * sizeof(std::uint32_t);

  // Appends a value; returns true when it took a new block (kBlockBytes).
  bool push(std::uint32_t value) {
    if (used_ == kBlockValues || blocks_.empty()) {
      blocks_.push_back(new_block());
      used_ = 0;
      blocks_.back()[used_++] = value;
      ++size_;
      return true;
    }
    blocks_.back()[used_++] = value;
    ++size_;
    return false;
  }
  std::uint64_t size() const { return size_; }
  std::size_t block_count() const { return blocks_.size(); }
  // Block i and the number of values it holds.
  std::span<const std::uint32_t> block(std::size_t i) const {
    const std::size_t n = i + 1 == blocks_.size() ? used_ : kBlockValues;
    return {blocks_[i].get(), n};
  }
  void clear() {
    blocks_.clear();
    used_ = 0;
    size_ = 0;
  }

 private:
  std::vector<Block> blocks_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
};

// A function's hashes, gathered from the columns of every thread of the
// scan, in one array (uninitialised storage: no page is written twice).
struct SortedColumn {
  std::unique_ptr<std::uint32_t[]> values;
  std::uint64_t size = 0;
  std::span<const std::uint32_t> view() const { return {values.get(), size}; }
};

// Bytes a sort of n values takes beyond the values themselves (the gathered
// array and the radix buffer).
std::uint64_t sort_bytes(std::uint64_t n);

// The values of `parts` (each a column, in order), transformed for
// `from` (bit-reversed for low bits, as they are for high bits) and sorted
// ascending, by a radix sort on `threads` threads (the result is the same
// for any count). The parts are cleared as they are gathered.
SortedColumn sort_column(std::span<HashColumn> parts, BitsFrom from, unsigned threads);

// Sorts an array already gathered, in place (the order `from` picks).
void sort_values(std::span<std::uint32_t> values, unsigned threads);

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
  void add_slot(std::uint64_t count);  // a slot holding count >= 1 keys
  void merge(const Occupancy& other);  // another part of the same table
  std::uint64_t slots() const { return std::uint64_t{1} << bits; }
  // [k] = slots holding k keys, k = 0 .. largest; empty if largest > limit.
  std::vector<std::uint64_t> histogram(std::uint64_t limit) const;
};

// The occupancy at each size in `sizes` (ascending, each 0 to 32) of the
// sorted values, in the order of `sizes`. Runs on `threads` threads, cut
// where no slot of the smallest size spans two of them.
std::vector<Occupancy> occupancy_of_sorted(std::span<const std::uint32_t> sorted,
                                           std::span<const unsigned> sizes,
                                           unsigned threads);

// The occupancy of a table of 2^bits counters (the dense form: every slot
// counted in place).
Occupancy occupancy_of_table(const std::uint32_t* table, unsigned bits);

}  // namespace tarn::compare

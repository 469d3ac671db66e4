// SPDX-License-Identifier: MIT
// Counting keys into slot tables, one table per hash function at the largest
// size asked; the smaller sizes come from folding it.
//
// Folding: the slot of a key at b bits is its hash's low b bits, so slot i
// of the table at b - 1 bits holds exactly the keys of slots i and
// i + 2^(b-1) at b bits. Adding the upper half of a table onto its lower
// half gives the table one bit smaller, the same counts a direct count at
// that size would give; 13 sizes cost one scan.
//
// Distinct keys: each key's 64-bit fingerprint goes into an open-addressing
// set; a key is counted only when its fingerprint is new. Two different keys
// with the same fingerprint would be merged into one: among d distinct keys
// that happens with probability about d^2 / 2^65.
//
// Large tables make every increment a cache miss, and so is every probe of a
// large fingerprint set. A key's set entry is prefetched when it arrives and
// probed kProbeDepth keys later; a new key's counters are prefetched when it
// is hashed and incremented kPipelineDepth keys later. Increments commute,
// and a key's duplicate is probed after it, so the counts are those of
// settling each key at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "hashes.h"

namespace tarn::compare {

// Memory for counters and fingerprints: zero at the start, released with the
// object; on huge pages and mapped at once where the kernel allows, so that
// page faults and zeroing are paid before the scan. Throws std::bad_alloc
// when the mapping is refused.
class ZeroedBlock {
 public:
  explicit ZeroedBlock(std::uint64_t bytes);
  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ~ZeroedBlock();

  template <class T>
  T* as() const { return static_cast<T*>(data_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void* data_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Folds a table of 2^bits counters (bits >= 1) to 2^(bits-1), in place: the
// first half receives the second. Counters are unsigned 32-bit and wrap past
// 4,294,967,295, as Tarn's do; with fewer keys than that no slot can wrap.
void fold_table(std::uint32_t* table, unsigned bits);

// The 64-bit fingerprints of the distinct keys met so far.
class FingerprintSet {
 public:
  // Room for `expected` fingerprints before the set first grows.
  explicit FingerprintSet(std::uint64_t expected);

  // Bytes a set made for `expected` fingerprints takes.
  static std::uint64_t bytes_for(std::uint64_t expected);

  void prefetch(std::uint64_t fingerprint) const {
    __builtin_prefetch(slots_ + home(fingerprint), 1);
  }
  // Adds the fingerprint; true if it was not there yet.
  bool insert(std::uint64_t fingerprint);
  std::uint64_t size() const { return size_; }

  static std::uint64_t fingerprint(const unsigned char* key, std::uint32_t length);

 private:
  std::uint64_t home(std::uint64_t fingerprint) const {
    return fingerprint >> shift_;
  }
  void grow();

  ZeroedBlock block_;
  std::uint64_t* slots_;  // 0 is an empty slot; no fingerprint is 0
  unsigned shift_;        // 64 - log2(capacity)
  std::uint64_t capacity_;
  std::uint64_t size_ = 0;
};

// The keys kept for --speed: the first ones of the input, in file order,
// up to a byte limit.
struct KeySample {
  explicit KeySample(std::uint64_t limit) : limit(limit) {}
  void add(const unsigned char* key, std::uint32_t length);

  std::uint64_t limit;
  std::vector<unsigned char> bytes;  // the keys back to back
  std::vector<std::uint32_t> lengths;
  bool complete = true;  // every key of the input is in the sample
};

// The key sink of the line splitter: counts each key (each distinct key
// unless every line is to count) in one table per function, keeps the key
// lengths and, when asked, a sample of the keys.
//
// With distinct keys, a key's fingerprint entry is prefetched when the key
// arrives and probed kProbeDepth keys later, from a copy of the key kept
// until then; only a new key is hashed by the functions. Keys too long to
// copy are probed at once. A key and its duplicates take the same road, so
// the first of them is the one counted either way.
class KeyCounter {
 public:
  static constexpr unsigned kPipelineDepth = 16;  // keys whose counters are in flight
  static constexpr unsigned kProbeDepth = 16;     // keys whose set entries are in flight
  static constexpr std::uint32_t kHeldKeyBytes = 240;

  // Tables of 2^bits counters, one per function; `fingerprints` null counts
  // every key.
  KeyCounter(std::span<const HashFunction> functions, unsigned bits,
             FingerprintSet* fingerprints, KeySample* sample);

  // No tables yet: the hashes of the keys to count are kept, room made for
  // `expected` keys (address space only, until they come), and counted by
  // count_into_tables once the keys are known, at a size chosen from them.
  struct Deferred {
    std::uint64_t expected;
  };
  KeyCounter(std::span<const HashFunction> functions, Deferred deferred,
             FingerprintSet* fingerprints, KeySample* sample);

  // After finish(), for a deferred counter: tables of 2^bits counters, one
  // per function, filled from the kept hashes, which are then released.
  void count_into_tables(unsigned bits);

  void key(const unsigned char* key, std::uint32_t length) {
    ++keys_;
    key_bytes_ += length;
    if (length >= length_counts_.size()) length_counts_.resize(length + 1);
    ++length_counts_[length];
    if (sample_ != nullptr) sample_->add(key, length);
    if (fingerprints_ == nullptr) {
      count(key, length);
      return;
    }
    const std::uint64_t fp = FingerprintSet::fingerprint(key, length);
    if (length > kHeldKeyBytes) {
      if (fingerprints_->insert(fp)) count(key, length);
      return;
    }
    fingerprints_->prefetch(fp);
    if (held_ == kProbeDepth) probe(held_next_);
    else ++held_;
    HeldKey& h = held_keys_[held_next_];
    h.fingerprint = fp;
    h.length = length;
    std::memcpy(h.bytes, key, length);
    held_next_ = (held_next_ + 1) % kProbeDepth;
  }

  // Settles the keys still in flight; call after the last key.
  void finish();

  unsigned bits() const { return bits_; }
  std::size_t function_count() const { return functions_.size(); }
  // The table of function i, 2^bits counters (folding changes it in place).
  std::uint32_t* table(std::size_t i) { return tables_[i]; }

  std::uint64_t keys() const { return keys_; }            // keys met
  std::uint64_t counted() const { return counted_; }      // keys in the tables
  std::uint64_t key_bytes() const { return key_bytes_; }
  // [L] = keys of L bytes, for L from 0 to the longest key met.
  std::span<const std::uint64_t> length_counts() const { return length_counts_; }

  // Bytes the tables and the length counts of such a counter take.
  static std::uint64_t bytes_for(std::size_t functions, unsigned bits);
  // Bytes the kept hashes of a deferred counter take for `keys` keys.
  static std::uint64_t deferred_bytes_for(std::size_t functions, std::uint64_t keys);

 private:
  struct alignas(64) HeldKey {
    unsigned char bytes[kHeldKeyBytes];
    std::uint64_t fingerprint;
    std::uint32_t length;
  };

  void probe(unsigned entry) {
    const HeldKey& h = held_keys_[entry];
    if (fingerprints_->insert(h.fingerprint)) count(h.bytes, h.length);
  }

  // Hashes a key to be counted and prefetches its counters; the increments
  // are made kPipelineDepth keys later.
  void count(const unsigned char* key, std::uint32_t length) {
    if (deferred_) {
      for (std::size_t i = 0; i < functions_.size(); ++i) {
        kept_hashes_.push_back(functions_[i].fn(key, length));
      }
      ++counted_;
      return;
    }
    if (pending_ == kPipelineDepth) increment(next_);
    else ++pending_;
    std::uint32_t* hashes = &ring_hashes_[next_ * functions_.size()];
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      hashes[i] = functions_[i].fn(key, length);
      __builtin_prefetch(tables_[i] + (hashes[i] & mask_), 1);
    }
    next_ = (next_ + 1) % kPipelineDepth;
    ++counted_;
  }

  // Tables of 2^bits zeroed counters, one per function.
  void allocate_tables(unsigned bits);

  void increment(unsigned entry) {
    const std::uint32_t* hashes = &ring_hashes_[entry * functions_.size()];
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      ++tables_[i][hashes[i] & mask_];
    }
  }

  std::vector<HashFunction> functions_;
  bool deferred_ = false;
  std::vector<std::uint32_t> kept_hashes_;  // deferred: functions per key
  unsigned bits_;
  std::uint32_t mask_;
  std::vector<ZeroedBlock> blocks_;
  std::vector<std::uint32_t*> tables_;
  FingerprintSet* fingerprints_;
  KeySample* sample_;
  std::vector<std::uint32_t> ring_hashes_;  // kPipelineDepth x functions
  unsigned next_ = 0;
  unsigned pending_ = 0;
  std::unique_ptr<HeldKey[]> held_keys_;  // kProbeDepth
  unsigned held_next_ = 0;
  unsigned held_ = 0;
  std::uint64_t keys_ = 0;
  std::uint64_t counted_ = 0;
  std::uint64_t key_bytes_ = 0;
  std::vector<std::uint64_t> length_counts_;
};

}  // namespace tarn::compare

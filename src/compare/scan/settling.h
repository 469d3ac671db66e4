// SPDX-License-Identifier: MIT
// The scan's settling: the keys a thread owns counted into its own columns
// of hashes (or into the dense tables), each distinct key once, when the
// fingerprint set finds it new; where every key counts, a distinct key's
// repeats added to its weight instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "columns/columns.h"
#include "functions/tarn_trio.h"
#include "scan/counting.h"
#include "scan/failure.h"
#include "scan/posting.h"
#include "scan/scan.h"

namespace tarn::compare {

// Keys whose set entries are prefetched ahead of the one settled.
inline constexpr std::size_t kProbeAhead = 16;

// New keys wait in a batch of up to kBatchKeys keys, kBatchBytes of their
// bytes, before each function hashes them all (functions/functions.h,
// hash_batch): one call a function for the batch instead of one a key, its
// values stored to its columns in a run, not a word to each column in turn.
// A longer key is hashed alone, after the batch.
inline constexpr std::size_t kBatchKeys = 64;
inline constexpr std::size_t kBatchBytes = std::size_t{1} << 14;

// One thread's counting, of the keys it reads itself (--all-lines on a
// file) or of the batches posted to it. Every growth of its columns is
// charged to the request's budget, which may throw BudgetExceeded.
class KeySettler {
 public:
  // The bytes its batch of keys waiting to be hashed takes.
  static constexpr std::uint64_t kBatchHeld =
      kBatchBytes + kBatchSlack + kBatchKeys * (sizeof(void*) + sizeof(std::uint32_t) + sizeof(std::uint64_t));

  // `sets`: the fingerprint set's partitions (with distinct keys or
  // weights). With `request.dense`, the first settler's tables are made and
  // left in `tables`, which the others count into. A `reader` hashes keys
  // from its key buffer, in the inlined forms where the functions are
  // Tarn's three.
  KeySettler(const ScanRequest& request, std::vector<std::unique_ptr<FingerprintSet>>& sets,
             FirstFailure& failure, KeyCounter*& tables, bool reader)
      : columns(request.dense ? 0 : column_count(request.functions)),
        request_(request),
        sets_(sets),
        failure_(failure),
        key_columns_(columns.size()) {
    if (request.dense) {
      // One set of tables, which every thread counts into.
      if (tables == nullptr) {
        dense.emplace(request.functions, request.dense_bits, std::max(1u, request.threads));
        tables = &*dense;
      } else {
        dense.emplace(request.functions, *tables);
      }
    }
    if (!request.dense && reader && is_tarn_trio(request.functions)) {
      trio_tables_ = &crc32c2_8slice_tables();
    }
    if (!request.dense) batch_bytes_.resize(kBatchBytes + kBatchSlack);
  }

  // Hashes a key into the columns (or tables).
  void count(const unsigned char* key, std::uint32_t length) {
    ++counted;
    if (dense) {
      dense->key(key, length);
      return;
    }
    if (batch_used_ + length > kBatchBytes) {
      flush();
      if (length > kBatchBytes) {
        hash_columns(request_.functions, key, length, key_columns_.data());
        for (std::size_t c = 0; c < columns.size(); ++c) push_hash(c, key_columns_[c]);
        return;
      }
    }
    unsigned char* copy = batch_bytes_.data() + batch_used_;
    std::memcpy(copy, key, length);
    batch_used_ += length;
    batch_keys_[batch_count_] = copy;
    batch_lengths_[batch_count_] = length;
    if (++batch_count_ == kBatchKeys) flush();
  }

  // Hashes the keys waiting in the batch into the columns.
  [[gnu::noinline]] void flush() {
    if (batch_count_ == 0) return;
    const std::size_t n = batch_count_;
    batch_count_ = 0;
    batch_used_ = 0;
    std::size_t c = 0;
    for (const HashFunction& f : request_.functions) {
      hash_batch(f, batch_keys_.data(), batch_lengths_.data(), n, batch_values_.data());
      append_words(c++, n, 0);
      if (f.bits == 64) append_words(c++, n, 32);
    }
  }

  // The same for a key with kTrioSlack readable bytes after it (in the key
  // buffer, where the splitter left it).
  [[gnu::always_inline]] void count_with_slack(const unsigned char* key, std::uint32_t length) {
    if (dense) {
      ++counted;
      dense->key_with_slack(key, length);
      return;
    }
    if (trio_tables_ != nullptr) {
      // In registers, not through a buffer: this is every line's path.
      std::uint32_t h[3];
      tarn_trio_slack(*trio_tables_, key, length, h);
      keep(h);
      return;
    }
    count(key, length);
  }

  // A key's words, one for each column, from a key with kTrioSlack readable
  // bytes after it: Tarn's three in their inlined forms.
  [[gnu::always_inline]] void hash_with_slack(const unsigned char* key, std::uint32_t length,
                                              std::uint32_t* out) const {
    if (trio_tables_ != nullptr) {
      tarn_trio_slack(*trio_tables_, key, length, out);
      return;
    }
    hash_columns(request_.functions, key, length, out);
  }

  // Keeps a key's hashes (one word for each column, at any alignment: a
  // batch holds them among keys' bytes) in the columns, after the keys
  // waiting in the batch.
  void keep(const void* hashes) {
    ++counted;
    // Where the functions are Tarn's three, keys come this way alone.
    if (batch_count_ != 0) [[unlikely]] flush();
    for (std::size_t f = 0; f < columns.size(); ++f) {
      std::uint32_t h;
      std::memcpy(&h, static_cast<const unsigned char*>(hashes) + f * sizeof(h), sizeof(h));
      push_hash(f, h);
    }
  }

  // Settles the batches posted to this thread so far; false if there were
  // none.
  bool settle(Inbox& inbox) {
    std::vector<std::unique_ptr<Outbox>> batches;
    {
      std::lock_guard lock(inbox.mutex);
      batches.swap(inbox.batches);
    }
    if (batches.empty()) return false;
    for (const auto& batch : batches) {
      if (!failure_.failed) settle(*batch);
      inbox.bytes.fetch_sub(batch->held(), std::memory_order_release);
    }
    return true;
  }

  // Settles the keys of one batch: each new fingerprint's key is counted.
  void settle(const Outbox& in) {
    try {
      if (request_.weighted) {
        if (settle_weighted(in)) flush();
        return;
      }
      const auto& records = in.records;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (request_.distinct) {
          if (i + kProbeAhead < records.size()) {
            const std::uint64_t ahead = records[i + kProbeAhead].fingerprint;
            sets_[ahead >> (64 - kPartitionBits)]->prefetch(ahead);
          }
          const std::uint64_t fp = records[i].fingerprint;
          if (!sets_[fp >> (64 - kPartitionBits)]->insert(fp)) continue;
          if (request_.keep_fingerprints) {
            if (fingerprints.full() && request_.budget != nullptr &&
                !request_.budget->take(FingerprintColumn::kBlockBytes)) {
              throw BudgetExceeded{};
            }
            fingerprints.push(fp);
          }
        }
        const unsigned char* key = in.bytes.data() + records[i].offset;
        if (records[i].length == Outbox::kHashedKey) {
          keep(key);
          continue;
        }
        // The keys after a key in its batch are its slack, but for the
        // last few.
        if (records[i].offset + std::uint64_t{records[i].length} + kTrioSlack <= in.bytes.size()) {
          count_with_slack(key, records[i].length);
          continue;
        }
        count(key, records[i].length);
      }
      flush();
    } catch (const BudgetExceeded&) {
      failure_.fail(0, "", true);
    }
  }

  // Fetches the set's slot of a fingerprint, ahead of settle_key. On x86
  // the instruction is written out: GCC 12 left the builtin out of the
  // reader's key path, where each settled key then waited on its slot.
  void prefetch(std::uint64_t fp) {
    const std::uint64_t* slot = sets_[fp >> (64 - kPartitionBits)]->home_slot(fp);
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
    __builtin_prefetch(slot, 1);
#endif
  }

  // Settles one key of a distinct, unweighted scan, as a posted key is
  // settled: counted if its fingerprint is new to the set. It is its hashes
  // (length Outbox::kHashedKey) or its bytes, with kTrioSlack readable
  // bytes after them, hashed by Tarn's three in their inlined forms.
  [[gnu::always_inline]] void settle_key(std::uint64_t fp, const unsigned char* bytes,
                                         std::uint32_t length) {
    if (!sets_[fp >> (64 - kPartitionBits)]->insert(fp)) return;
    if (request_.keep_fingerprints) {
      if (fingerprints.full() && request_.budget != nullptr &&
          !request_.budget->take(FingerprintColumn::kBlockBytes)) {
        throw BudgetExceeded{};
      }
      fingerprints.push(fp);
    }
    if (length == Outbox::kHashedKey) {
      keep(bytes);
      return;
    }
    count_with_slack(bytes, length);
  }

  // Ends the counting (the dense tables' keys in flight). The keys read
  // and settled by this thread itself must have been flushed before.
  void finish() {
    if (dense) dense->finish();
  }

  std::vector<HashColumn> columns;  // by function
  FingerprintColumn fingerprints;   // with keep_fingerprints, beside the columns
  WeightColumn weights;             // with weighted, beside the columns
  std::optional<KeyCounter> dense;
  std::uint64_t counted = 0;        // keys hashed

 private:
  // The same where every key counts: a new key is hashed, and its set
  // value is a KeyCount (its index in this thread's columns and its count
  // so far).
  // False if it failed.
  bool settle_weighted(const Outbox& in) {
    auto add = [this](std::uint64_t& value, std::uint64_t keys) {
      KeyCount::add(value, keys, weights);
    };
    const auto& records = in.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kProbeAhead < records.size()) {
        const std::uint64_t ahead = records[i + kProbeAhead].fingerprint;
        sets_[ahead >> (64 - kPartitionBits)]->prefetch(ahead);
      }
      const KeyRecord& record = records[i];
      FingerprintSet& set = *sets_[record.fingerprint >> (64 - kPartitionBits)];
      if (record.length == 0) {
        // Repeats of a key this poster sent before: it is in the set.
        std::uint64_t* value = set.find_value(record.fingerprint);
        if (value == nullptr) {
          failure_.fail(0, "internal error: the repeats of a key came before the key");
          return false;
        }
        add(*value, record.offset);
        continue;
      }
      bool added = false;
      std::uint64_t* value = set.insert_value(record.fingerprint, added);
      if (!added) {
        add(*value, 1);
        continue;
      }
      if (weights.size() == request_.most_weighted_keys) {
        // Standard input (a file with more distinct keys takes plain
        // columns, but for an estimate short of them on one thread): past
        // it, the keys' indexes would wrap and their counts mix.
        failure_.fail(0, "more than " + group_digits(request_.most_weighted_keys) +
                             " distinct keys on one thread with --all-lines; no result; use "
                             "more --threads or --part K/N");
        return false;
      }
      if (weights.full() && request_.budget != nullptr &&
          !request_.budget->take(WeightColumn::kBlockBytes)) {
        throw BudgetExceeded{};
      }
      *value = KeyCount::first(weights.size());
      weights.push(0);
      if (record.length == Outbox::kHashedKey) {
        keep(in.bytes.data() + record.offset);
      } else {
        count(in.bytes.data() + record.offset, record.length);
      }
    }
    return true;
  }

  // Appends the word at `shift` of each of the batch's n values to column
  // c, which takes its blocks from the budget.
  void append_words(std::size_t c, std::size_t n, unsigned shift) {
    HashColumn& column = columns[c];
    const std::uint64_t* values = batch_values_.data();
    while (n != 0) {
      if (column.full() && request_.budget != nullptr &&
          !request_.budget->take(HashColumn::kBlockBytes)) {
        throw BudgetExceeded{};
      }
      const std::span<std::uint32_t> room = column.room();
      const std::size_t k = std::min(n, room.size());
      for (std::size_t i = 0; i < k; ++i) room[i] = static_cast<std::uint32_t>(values[i] >> shift);
      column.filled(k);
      values += k;
      n -= k;
    }
  }

  // Appends a word to column c, which takes its blocks from the budget.
  [[gnu::always_inline]] void push_hash(std::size_t c, std::uint32_t h) {
    HashColumn& column = columns[c];
    if (column.full() && request_.budget != nullptr &&
        !request_.budget->take(HashColumn::kBlockBytes)) {
      throw BudgetExceeded{};
    }
    column.push(h);
  }

  const ScanRequest& request_;
  std::vector<std::unique_ptr<FingerprintSet>>& sets_;
  FirstFailure& failure_;
  std::vector<std::uint32_t> key_columns_;  // one key's words, on their way to the columns
  const CrcTableSet<8>* trio_tables_ = nullptr;  // the functions are Tarn's three
  // The keys waiting to be hashed: copies of their bytes (kBatchSlack
  // readable bytes after the last), and each one's start and length; one
  // function's values of them.
  std::vector<unsigned char> batch_bytes_;
  std::size_t batch_used_ = 0;
  std::size_t batch_count_ = 0;
  std::array<const unsigned char*, kBatchKeys> batch_keys_{};
  std::array<std::uint32_t, kBatchKeys> batch_lengths_{};
  std::array<std::uint64_t, kBatchKeys> batch_values_{};
};

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
#include "scan/scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "input/fingerprint.h"

namespace tarn::compare {
namespace {

// A key posted to the owner of its fingerprint's partition: the bytes lie
// in the poster's outbox.
struct KeyRecord {
  std::uint64_t fingerprint;
  std::uint32_t offset;
  std::uint32_t length;
};

// Memory for a batch's key bytes: large blocks (a long key's) mapped on
// their own and unmapped when freed. From malloc they would stay in the
// poster's arena once its owner frees them (glibc raises its mapping
// threshold past the largest block freed, and keeps up to twice that at
// the top of each arena), every poster's arena holding its own.
template <class T>
struct PostAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedBytes = std::size_t{128} << 10;
  PostAllocator() = default;
  template <class U>
  PostAllocator(const PostAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kMappedBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kMappedBytes) {
      ::operator delete(p);
    } else {
      munmap(p, n * sizeof(T));
    }
  }
  template <class U>
  bool operator==(const PostAllocator<U>&) const {
    return true;
  }
};

struct Outbox {
  std::vector<unsigned char, PostAllocator<unsigned char>> bytes;
  std::vector<KeyRecord> records;
  void add(std::uint64_t fingerprint, const unsigned char* key, std::uint32_t length) {
    records.push_back({fingerprint, static_cast<std::uint32_t>(bytes.size()), length});
    // A long key takes what it needs, not twice what the batch holds, and
    // room for the keys after it in its piece (kPostBytes at most), so that
    // its block does not grow again.
    if (length > kLongPost && bytes.size() + length > bytes.capacity()) {
      bytes.reserve(bytes.size() + length + kPostBytes);
    }
    bytes.insert(bytes.end(), key, key + length);
  }
  // A key posted as its hashes (kHashedKey in place of its length): the
  // owner only keeps them if the key is new. No key is that long.
  void add_hashes(std::uint64_t fingerprint, const std::uint32_t* hashes, std::size_t n) {
    records.push_back({fingerprint, static_cast<std::uint32_t>(bytes.size()), kHashedKey});
    const auto* from = reinterpret_cast<const unsigned char*>(hashes);
    bytes.insert(bytes.end(), from, from + n * sizeof(std::uint32_t));
  }
  static constexpr std::uint32_t kHashedKey = UINT32_MAX;
  static_assert(kMaxKeyLength < kHashedKey);
  static constexpr std::uint32_t kLongPost = std::uint32_t{1} << 16;
  // Repeats of a key posted before by the same thread (length 0, which no
  // key has; the count in place of the offset).
  void add_repeats(std::uint64_t fingerprint, std::uint32_t count) {
    records.push_back({fingerprint, count, 0});
  }
  void clear() {
    bytes.clear();
    records.clear();
  }
  // What the batch holds in memory: its vectors' capacity, which doubling
  // leaves at most twice what they hold.
  std::uint64_t held() const {
    return bytes.capacity() + records.capacity() * sizeof(KeyRecord);
  }
};

// Memory of the outboxes while one piece's keys (post_bytes of keys and
// records, for keys of at most `longest` bytes) go in. A key over kLongPost
// bytes can only be the piece's first (the others lie in it whole), and its
// block takes it and the rest of the piece at once; the other keys (the
// first, if short, and at most kPostBytes after it) and the records are in
// vectors that double, which while they grow hold their old block and one
// twice its size: three times what they hold.
std::uint64_t outbox_bytes(std::uint64_t post_bytes, std::uint32_t longest) {
  const std::uint64_t records = post_bytes - kPostBytes - longest;
  const std::uint64_t short_keys = 3 * (std::min(longest, Outbox::kLongPost) + kPostBytes);
  const std::uint64_t long_key =
      longest > Outbox::kLongPost ? longest + kPostBytes + 3 * kPostBytes : 0;
  return std::max(short_keys, long_key) + 3 * records;
}

// Memory of batches an inbox may hold before its posters wait for its owner
// to settle some: two pieces' keys, the longest key once; or one batch
// however large (an empty inbox takes any), which is no more: a long key's
// batch holds it, the room after it (kPostBytes) and its records, in a
// vector at most twice their size.
std::uint64_t inbox_bytes(std::uint64_t post_bytes, std::uint32_t longest) {
  return 2 * post_bytes - longest;
}

// Fingerprints a thread remembers having posted (a direct-mapped cache that
// stays in the core's own cache). It is looked up for nearly every line, so
// its latency counts more than its size: on a log of 83 M lines (5 M
// distinct, hot keys on a Pareto law) 2^13 entries pass 25.2 M keys on to
// their owners, 2^16 entries 24.7 M, and past the core's cache every lookup
// waits.
constexpr std::size_t kRecentKeys = std::size_t{1} << 13;
// Keys whose set entries are prefetched ahead of the one settled.
constexpr std::size_t kProbeAhead = 16;
// In the recent cache of every key counted: a key met again since another
// wanted its place, and the most repeats it holds before they are posted.
constexpr std::uint32_t kRepeatedLately = 0x80000000u;
constexpr std::uint32_t kMostRepeats = 0x7FFFFFFFu;
// Keys this short are posted as their bytes, longer ones as their hashes.
constexpr std::uint32_t kCopiedKey = 16;
// Keys of standard input handed to one owner in a row with --all-lines.
constexpr std::uint64_t kStreamBatch = 1024;

// A thread with nothing to do while others still read: it yields at first,
// then sleeps a little, so that waiting costs nothing on a machine with
// more threads than cores.
void idle_wait(unsigned& idle) {
  if (++idle < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::string read_error_text(const Source& source, std::uint64_t at, int error) {
  return "read error in " + source.name + " after " + group_digits(at) + " bytes: " +
         std::strerror(error) + "; no result";
}

std::string early_end_text(const Source& source, std::uint64_t at) {
  return source.name + " ended after " + group_digits(at) + " of " +
         group_digits(*source.size) + " bytes; no result";
}

// Where each thread's range of a regular file starts: right after a line
// feed at or after an even share of the file, so that no line spans two.
bool cut_ranges(Source& source, unsigned threads, std::vector<std::uint64_t>& cuts,
                std::string& error) {
  const std::uint64_t size = *source.size;
  cuts.assign(1, 0);
  // Lines are mostly short: a small window finds the line feed in one read.
  std::vector<unsigned char> window(std::size_t{16} << 10);
  for (unsigned t = 1; t < threads; ++t) {
    std::uint64_t at = std::max(cuts.back(), size / threads * t);
    // The range starts after the first line feed at or after at - 1.
    at = at == 0 ? 0 : at - 1;
    std::uint64_t cut = size;
    while (at < size) {
      const long got = source.read_at(window.data(),
                                      static_cast<std::size_t>(std::min<std::uint64_t>(
                                          window.size(), size - at)),
                                      at);
      if (got < 0) {
        error = read_error_text(source, at, errno);
        return false;
      }
      if (got == 0) {
        error = early_end_text(source, at);
        return false;
      }
      const auto* lf = static_cast<const unsigned char*>(
          std::memchr(window.data(), '\n', static_cast<std::size_t>(got)));
      if (lf != nullptr) {
        cut = at + static_cast<std::uint64_t>(lf - window.data()) + 1;
        break;
      }
      at += static_cast<std::uint64_t>(got);
    }
    cuts.push_back(std::max(cut, cuts.back()));
  }
  cuts.push_back(size);
  return true;
}

// How many ranges a file is cut into for `threads` threads: several a
// thread, taken in turn as threads come free, so that a thread slowed down
// (by a range of longer keys, or by a core it shares) holds up no other;
// each at least range_bytes.
unsigned range_count(std::uint64_t size, unsigned threads, std::uint64_t range_bytes) {
  if (threads <= 1) return 1;
  const std::uint64_t by_size =
      std::max<std::uint64_t>(1, size / std::max<std::uint64_t>(1, range_bytes));
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(by_size, threads, std::uint64_t{threads} * kRangesPerThread));
}

// What every thread of one scan shares.
struct Shared {
  Source& source;
  const ScanRequest& request;
  unsigned threads;
  bool stream;    // standard input: the first thread reads everything
  bool exchange;  // keys are posted to their owners
  std::vector<std::uint64_t> cuts;  // the file's ranges: [cuts[r], cuts[r + 1])
  std::atomic<std::size_t> next_range{0};
  // The key sample of each range (--speed), so that they join in input
  // order whichever thread read them; standard input has one.
  std::vector<std::optional<KeySample>> samples;
  std::vector<std::unique_ptr<FingerprintSet>> sets;  // by partition
  ZeroedBlock set_block{0};  // the sets' first memory, when sized up front
  KeyCounter* tables = nullptr;  // the first thread's dense tables
  // Keys posted to each thread, in batches, and the bytes they hold.
  struct alignas(64) Inbox {
    std::mutex mutex;
    std::vector<std::unique_ptr<Outbox>> batches;
    std::atomic<std::uint64_t> bytes{0};
  };
  std::vector<Inbox> inboxes;
  std::atomic<unsigned> readers{0};  // threads still reading and posting
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> unsampled{false};
  std::mutex error_mutex;
  std::string error;
  std::uint64_t error_at = UINT64_MAX;
  bool memory_exceeded = false;

  Shared(Source& s, const ScanRequest& r, unsigned t)
      : source(s), request(r), threads(t), inboxes(t) {}

  // Keeps the failure met first in the input.
  void fail(std::uint64_t at, std::string text, bool memory = false) {
    std::lock_guard lock(error_mutex);
    if (at < error_at) {
      error_at = at;
      error = std::move(text);
      memory_exceeded = memory;
    }
    failed = true;
  }
};

class Worker;

// The splitter's sink: counts the key in the profile and posts or counts it.
struct Sink {
  Worker* worker;
  void key(const unsigned char* key, std::uint32_t length);
};

class Worker {
 public:
  Worker(Shared& shared, unsigned index)
      : columns_(shared.request.dense ? 0 : column_count(shared.request.functions)),
        shared_(shared),
        index_(index),
        reader_(!shared.stream || index == 0),
        key_buffer_(reader_ ? kKeyBufferSize + kTrioSlack : 0),
        chunk_(reader_ ? kChunkBytes + kSplitSlack : 0),
        sink_{this},
        splitter_(key_buffer_.as<unsigned char>(), lines_, sink_),
        outboxes_(shared.exchange && reader_ ? shared.threads : 0) {
    for (auto& o : outboxes_) o = std::make_unique<Outbox>();
    if (shared.request.dense) {
      // One set of tables, which every thread counts into.
      if (shared.tables == nullptr) {
        dense_.emplace(shared.request.functions, shared.request.dense_bits);
        shared.tables = &*dense_;
      } else {
        dense_.emplace(shared.request.functions, *shared.tables);
      }
    }
    if (reader_) length_counts_.resize(kDenseLengths);
    const auto& functions = shared.request.functions;
    if (shared.exchange && (shared.request.distinct || shared.request.weighted) &&
        !shared.request.dense && reader_) {
      // A key at least as long as its hashes is posted as them (which then
      // take no more of a batch than the key would): its bytes stay in this
      // core's cache, where the splitter left them, instead of travelling,
      // and Tarn's three hash it in their inlined forms. But the keys posted
      // include the repeats that passed the recent cache, which the owner
      // would not hash: a key of at most kCopiedKey bytes costs less to copy
      // than to hash on each of them (on a log of short keys 5 M of the 25 M
      // keys posted are new).
      hashed_from_ = std::max(kCopiedKey + 1, static_cast<std::uint32_t>(columns_.size() *
                                                                        sizeof(std::uint32_t)));
      key_hashes_.resize(columns_.size());
    }
    key_columns_.resize(columns_.size());
    if (!shared.request.dense && reader_ && is_tarn_trio(functions)) {
      trio_tables_ = &crc32c2_8slice_tables();
    }
  }

  // Gives back what only reading needs, once every thread has stopped
  // reading: the chunk, the key buffer, the cache of recent keys and the
  // (emptied) outboxes.
  void release_reading_buffers() {
    chunk_ = ZeroedBlock(0);
    key_buffer_ = ZeroedBlock(0);
    // The vectors swapped with empty ones: assigning {} would keep their
    // blocks.
    std::vector<std::unique_ptr<Outbox>>().swap(outboxes_);
    std::vector<std::uint64_t>().swap(recent_);
    std::vector<std::uint32_t>().swap(recent_repeats_);
  }

  // The key, as the splitter hands it on.
  void key(const unsigned char* key, std::uint32_t length) {
    const ScanRequest& r = shared_.request;
    if (sampling_) shared_.samples[range_]->add(key, length);
    std::uint64_t fp = 0;
    if (r.distinct || r.weighted || !r.part.whole()) {
      fp = key_fingerprint(key, length);
      key_digest_ += fp;
      if (!r.part.holds(fp)) return;
    }
    ++keys_;
    key_bytes_ += length;
    if (length < kDenseLengths) {
      ++length_counts_[length];
    } else {
      ++long_lengths_[length];
    }
    if (!shared_.exchange) {
      // Straight from the key buffer, which keeps kTrioSlack bytes after
      // the key.
      if (dense_) {
        ++counted_;
        dense_->key_with_slack(key, length);
        return;
      }
      if (trio_tables_ != nullptr) {
        // In registers, not through key_hashes_: this is every line's path.
        std::uint32_t h[3];
        tarn_trio_slack(*trio_tables_, key, length, h);
        keep(h);
        return;
      }
      count(key, length);
      return;
    }
    if (r.distinct) {
      // A key this thread has posted before is in the set already, or will
      // be by the time it could matter: repeats of the hot keys of a log
      // stop here, in a small cache of the last fingerprints met, instead of
      // travelling to their owner.
      std::uint64_t& recent = recent_[(fp >> 16) & (kRecentKeys - 1)];
      if (recent == fp) return;
      recent = fp;
    } else if (r.weighted) {
      // The same cache, with the repeats met since the key was posted:
      // they go to its owner when the key leaves the cache, or at the end,
      // after the key itself (an owner settles each poster's keys in the
      // order posted). A key met again since another key last wanted its
      // place keeps it (kRepeatedLately): the hot keys of a log stay, and a
      // key met once passes through without pushing them out.
      const std::size_t slot = (fp >> 16) & (kRecentKeys - 1);
      std::uint32_t& repeats = recent_repeats_[slot];
      if (recent_[slot] == fp) {
        repeats = (repeats + 1) | kRepeatedLately;
        if ((repeats & ~kRepeatedLately) == kMostRepeats) post_repeats(slot);
        return;
      }
      if ((repeats & kRepeatedLately) != 0) {
        repeats &= ~kRepeatedLately;
      } else {
        post_repeats(slot);
        recent_[slot] = fp;
      }
    }
    if (length >= hashed_from_) {
      hash_with_slack(key, length, key_hashes_.data());
      outboxes_[owner_of(fp)]->add_hashes(fp, key_hashes_.data(), key_hashes_.size());
      return;
    }
    outboxes_[owner_of(fp)]->add(fp, key, length);
  }

  // Posts the repeats held for the key in a slot of the recent cache.
  void post_repeats(std::size_t slot) {
    const std::uint32_t count = recent_repeats_[slot] & ~kRepeatedLately;
    if (count != 0) outboxes_[owner_of(recent_[slot])]->add_repeats(recent_[slot], count);
    recent_repeats_[slot] &= kRepeatedLately;
  }

  // Posts the repeats still held, after the last key read, a piece's worth
  // of records at a time.
  void post_all_repeats() {
    if (!shared_.request.weighted || !reader_) return;
    for (std::size_t slot = 0; slot < kRecentKeys; ++slot) {
      post_repeats(slot);
      if ((slot + 1) % 1024 == 0) post();
    }
  }

  unsigned owner_of(std::uint64_t fp) {
    const ScanRequest& r = shared_.request;
    return r.distinct || r.weighted
               ? static_cast<unsigned>((fp >> (64 - kPartitionBits)) % shared_.threads)
               : static_cast<unsigned>((posted_++ / kStreamBatch) % shared_.threads);
  }

  // Reads and splits this thread's next piece of the input; false when
  // there is no more (or the scan failed).
  bool read_next() {
    if (shared_.failed) return false;
    if (shared_.stream) {
      if (index_ != 0) return false;
      const long got = shared_.source.read(chunk_.as<unsigned char>(), kChunkBytes);
      if (got < 0) {
        shared_.fail(position_, read_error_text(shared_.source, position_, errno));
        return false;
      }
      if (got == 0) return false;
      feed(static_cast<std::size_t>(got));
      charge_long_lengths();
      return true;
    }
    while (position_ >= range_end_) {
      const std::size_t r = shared_.next_range.fetch_add(1, std::memory_order_relaxed);
      if (r + 1 >= shared_.cuts.size()) return false;
      range_ = r;
      position_ = shared_.cuts[r];
      range_end_ = shared_.cuts[r + 1];
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, range_end_ - position_));
    const long got = shared_.source.read_at(chunk_.as<unsigned char>(), want, position_);
    if (got < 0) {
      shared_.fail(position_, read_error_text(shared_.source, position_, errno));
      return false;
    }
    if (got == 0) {
      // The file is shorter than it was when it was opened.
      shared_.fail(position_, early_end_text(shared_.source, position_));
      return false;
    }
    feed(static_cast<std::size_t>(got));
    return true;
  }

  // Standard input's long keys were not planned for: each length first met
  // takes its node from the budget, a chunk's at a time.
  void charge_long_lengths() {
    if (long_lengths_.size() == charged_lengths_ || shared_.request.budget == nullptr) return;
    if (!shared_.request.budget->take((long_lengths_.size() - charged_lengths_) *
                                      kLengthNodeBytes)) {
      shared_.fail(0, "", true);
      return;
    }
    charged_lengths_ = long_lengths_.size();
  }

  // Hands each owner the keys posted to it since the last call; waits
  // (settling its own keys meanwhile) while an owner's inbox is full.
  void post() {
    for (unsigned o = 0; o < outboxes_.size(); ++o) {
      if (outboxes_[o]->records.empty()) continue;
      Shared::Inbox& inbox = shared_.inboxes[o];
      const std::uint64_t held = outboxes_[o]->held();
      const std::uint64_t limit =
          inbox_bytes(shared_.request.post_bytes, shared_.request.longest);
      // The room is taken before the batch goes in, so that posters racing
      // for one inbox cannot overfill it together.
      unsigned idle = 0;
      for (std::uint64_t in = inbox.bytes.load(std::memory_order_acquire);;) {
        if (shared_.failed) {
          inbox.bytes.fetch_add(held, std::memory_order_acq_rel);
          break;
        }
        if ((in == 0 || in + held <= limit) &&
            inbox.bytes.compare_exchange_weak(in, in + held, std::memory_order_acq_rel)) {
          break;
        }
        if (in != 0 && in + held > limit) {
          if (!settle()) idle_wait(idle);
          in = inbox.bytes.load(std::memory_order_acquire);
        }
      }
      {
        std::lock_guard lock(inbox.mutex);
        inbox.batches.push_back(std::move(outboxes_[o]));
      }
      outboxes_[o] = std::make_unique<Outbox>();
    }
  }

  // Settles the keys posted to this thread so far; false if there were
  // none.
  bool settle() {
    Shared::Inbox& inbox = shared_.inboxes[index_];
    std::vector<std::unique_ptr<Outbox>> batches;
    {
      std::lock_guard lock(inbox.mutex);
      batches.swap(inbox.batches);
    }
    if (batches.empty()) return false;
    for (const auto& batch : batches) {
      if (!shared_.failed) settle(*batch);
      inbox.bytes.fetch_sub(batch->held(), std::memory_order_release);
    }
    return true;
  }

  // Settles the keys of one batch: each new fingerprint's key is counted.
  void settle(const Outbox& in) {
    try {
      const auto& records = in.records;
      if (shared_.request.weighted) {
        settle_weighted(in);
        return;
      }
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (shared_.request.distinct) {
          if (i + kProbeAhead < records.size()) {
            const std::uint64_t ahead = records[i + kProbeAhead].fingerprint;
            shared_.sets[ahead >> (64 - kPartitionBits)]->prefetch(ahead);
          }
          const std::uint64_t fp = records[i].fingerprint;
          if (!shared_.sets[fp >> (64 - kPartitionBits)]->insert(fp)) continue;
          if (shared_.request.keep_fingerprints) {
            if (fingerprints_.full() && shared_.request.budget != nullptr &&
                !shared_.request.budget->take(FingerprintColumn::kBlockBytes)) {
              throw BudgetExceeded{};
            }
            fingerprints_.push(fp);
          }
        }
        if (records[i].length == Outbox::kHashedKey) {
          keep(in.bytes.data() + records[i].offset);
          continue;
        }
        count(in.bytes.data() + records[i].offset, records[i].length);
      }
    } catch (const BudgetExceeded&) {
      shared_.fail(0, "", true);
    }
  }

  // The same where every key counts: a new key is hashed, and its set
  // value is a KeyCount (its index in this thread's columns and its count
  // so far).
  void settle_weighted(const Outbox& in) {
    auto add = [this](std::uint64_t& value, std::uint64_t keys) {
      KeyCount::add(value, keys, weights_);
    };
    const auto& records = in.records;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kProbeAhead < records.size()) {
        const std::uint64_t ahead = records[i + kProbeAhead].fingerprint;
        shared_.sets[ahead >> (64 - kPartitionBits)]->prefetch(ahead);
      }
      const KeyRecord& record = records[i];
      FingerprintSet& set = *shared_.sets[record.fingerprint >> (64 - kPartitionBits)];
      if (record.length == 0) {
        // Repeats of a key this poster sent before: it is in the set.
        std::uint64_t* value = set.find_value(record.fingerprint);
        if (value == nullptr) {
          shared_.fail(0, "internal error: the repeats of a key came before the key");
          return;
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
      if (weights_.size() == shared_.request.most_weighted_keys) {
        // Standard input (a file with more distinct keys takes plain
        // columns, but for an estimate short of them on one thread): past
        // it, the keys' indexes would wrap and their counts mix.
        shared_.fail(0, "more than " + group_digits(shared_.request.most_weighted_keys) +
                            " distinct keys on one thread with --all-lines; no result; use "
                            "more --threads or --part K/N");
        return;
      }
      if (weights_.full() && shared_.request.budget != nullptr &&
          !shared_.request.budget->take(WeightColumn::kBlockBytes)) {
        throw BudgetExceeded{};
      }
      *value = KeyCount::first(weights_.size());
      weights_.push(0);
      if (record.length == Outbox::kHashedKey) {
        keep(in.bytes.data() + record.offset);
      } else {
        count(in.bytes.data() + record.offset, record.length);
      }
    }
  }

  void finish() {
    if (dense_) dense_->finish();
  }

  // Hashes a key into this thread's columns (or tables).
  void count(const unsigned char* key, std::uint32_t length) {
    ++counted_;
    if (dense_) {
      dense_->key(key, length);
      return;
    }
    hash_columns(shared_.request.functions, key, length, key_columns_.data());
    for (std::size_t c = 0; c < columns_.size(); ++c) push_hash(c, key_columns_[c]);
  }

  // The same for a key with kTrioSlack readable bytes after it (in the key
  // buffer, where the splitter left it): Tarn's three in their inlined forms.
  [[gnu::always_inline]] void hash_with_slack(const unsigned char* key, std::uint32_t length,
                                              std::uint32_t* out) {
    if (trio_tables_ != nullptr) {
      tarn_trio_slack(*trio_tables_, key, length, out);
      return;
    }
    hash_columns(shared_.request.functions, key, length, out);
  }

  // Keeps a key's hashes (one word for each column, at any alignment: a
  // batch holds them among keys' bytes) in this thread's columns.
  void keep(const void* hashes) {
    ++counted_;
    for (std::size_t f = 0; f < columns_.size(); ++f) {
      std::uint32_t h;
      std::memcpy(&h, static_cast<const unsigned char*>(hashes) + f * sizeof(h), sizeof(h));
      push_hash(f, h);
    }
  }

  // Appends a word to column c, which takes its blocks from the budget.
  void push_hash(std::size_t c, std::uint32_t h) {
    HashColumn& column = columns_[c];
    if (column.full() && shared_.request.budget != nullptr &&
        !shared_.request.budget->take(HashColumn::kBlockBytes)) {
      throw BudgetExceeded{};
    }
    column.push(h);
  }

  LineStats lines_;
  std::uint64_t key_digest_ = 0;  // the sum of every key's fingerprint, the part's or not
  std::uint64_t keys_ = 0;
  std::uint64_t key_bytes_ = 0;
  std::uint64_t counted_ = 0;
  std::vector<std::uint64_t> length_counts_;  // [L] for L < kDenseLengths
  std::map<std::uint32_t, std::uint64_t> long_lengths_;
  std::vector<HashColumn> columns_;
  FingerprintColumn fingerprints_;  // with keep_fingerprints, beside the columns
  WeightColumn weights_;            // with weighted, beside the columns
  std::optional<KeyCounter> dense_;

 private:
  void feed(std::size_t n) {
    const bool want_sample = shared_.request.sample && position_ < shared_.request.sample_input;
    if (shared_.request.sample && !want_sample) shared_.unsampled = true;
    if (want_sample && !shared_.samples[range_]) shared_.samples[range_].emplace(UINT64_MAX);
    sampling_ = want_sample;
    try {
      // A piece at a time, each piece's keys posted before the next is
      // split (and this thread's own settled).
      for (std::size_t at = 0; at < n; at += kPostBytes) {
        const std::size_t piece = std::min(kPostBytes, n - at);
        splitter_.feed(chunk_.as<unsigned char>() + at, piece);
        if (shared_.exchange && at + piece < n) {
          post();
          settle();
        }
      }
    } catch (const BudgetExceeded&) {
      shared_.fail(0, "", true);
    }
    position_ += n;
    shared_.bytes.fetch_add(n, std::memory_order_relaxed);
  }

  Shared& shared_;
  unsigned index_;
  // It reads: every thread of a file, the first of standard input (the
  // others only settle the keys posted to them).
  bool reader_;
  ZeroedBlock key_buffer_;
  // On a page of its own: the kernel's copy into a buffer whose lines it
  // writes whole (not split between two) takes half the time.
  ZeroedBlock chunk_;
  Sink sink_;
  LineSplitter<Sink> splitter_;
  std::vector<std::unique_ptr<Outbox>> outboxes_;  // by owner
  std::vector<std::uint64_t> recent_ =
      std::vector<std::uint64_t>(shared_.exchange && reader_ ? kRecentKeys : 0);
  // With weighted: the repeats of each recent key not yet posted.
  std::vector<std::uint32_t> recent_repeats_ =
      std::vector<std::uint32_t>(shared_.request.weighted && reader_ ? kRecentKeys : 0);
  std::uint64_t position_ = 0;
  std::uint64_t range_end_ = 0;  // of the range being read; 0 before the first
  std::size_t range_ = 0;        // its index
  bool sampling_ = false;
  std::uint64_t posted_ = 0;
  std::size_t charged_lengths_ = 0;  // nodes of long_lengths_ taken from the budget
  // Keys of at least this many bytes are posted as their hashes.
  std::uint32_t hashed_from_ = UINT32_MAX;
  std::vector<std::uint32_t> key_hashes_;  // one key's, on their way to an owner
  std::vector<std::uint32_t> key_columns_;  // one key's words, on their way to the columns
  const CrcTableSet<8>* trio_tables_ = nullptr;  // the functions are Tarn's three
};

void Sink::key(const unsigned char* key, std::uint32_t length) { worker->key(key, length); }

// Runs every worker to the end of its input.
void drive(Shared& shared, std::vector<std::unique_ptr<Worker>>& workers,
           const ScanProgress& progress) {
  const unsigned threads = shared.threads;
  if (!shared.exchange) {
    std::vector<std::jthread> others;
    for (unsigned t = 1; t < threads; ++t) {
      others.emplace_back([&, t] {
        while (workers[t]->read_next()) {
        }
      });
    }
    while (workers[0]->read_next()) progress(shared.bytes.load());
    others.clear();
    progress(shared.bytes.load());
    return;
  }
  // Each thread reads its range, posting each chunk's keys to their owners'
  // inboxes and settling its own inbox between chunks; no thread waits for
  // another but where an inbox is full. Once every thread has stopped
  // reading, each settles what is left for it.
  shared.readers = threads;
  auto body = [&](unsigned t) {
    Worker& w = *workers[t];
    while (w.read_next()) {
      w.post();
      w.settle();
      if (t == 0) progress(shared.bytes.load());
    }
    w.post_all_repeats();
    w.post();
    shared.readers.fetch_sub(1, std::memory_order_acq_rel);
    for (unsigned idle = 0;;) {
      const bool reading = shared.readers.load(std::memory_order_acquire) != 0;
      if (w.settle()) {
        idle = 0;
        continue;
      }
      if (!reading) break;
      idle_wait(idle);
    }
  };
  std::vector<std::jthread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(body, t);
  body(0);
  others.clear();
  progress(shared.bytes.load());
}

// Hands the pages of freed memory back to the system. The keys posted
// between threads are allocated by their poster and freed by their owner,
// and glibc keeps what a thread's arena frees (up to twice its mmap
// threshold at the top of each arena, which rises to the largest block
// freed): after the scan, that would stay resident under the sort.
void give_back_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

std::uint64_t post_bound(std::uint64_t keys_in_a_piece, bool repeats, std::uint32_t longest) {
  // Keys of at least one byte and a line feed each.
  const std::uint64_t keys = std::min<std::uint64_t>(keys_in_a_piece, kPostBytes / 2 + 1);
  return kPostBytes + longest + (repeats ? 2 : 1) * keys * sizeof(KeyRecord);
}

std::uint64_t scan_buffer_bytes(unsigned threads, bool stream, bool exchange,
                                std::uint64_t post_bytes, std::uint32_t longest) {
  // Per reader (every thread of a file, one of standard input): the chunk,
  // the key buffer, the length counts, the cache of recent fingerprints
  // (and their repeats) and its outboxes (one piece's keys). Per thread, its
  // inbox; a thread alone settles each batch it posts before it fills the
  // next, so that one batch is alive at a time.
  const std::uint64_t readers = stream ? 1 : threads;
  const std::uint64_t chunk = kChunkBytes + kSplitSlack;
  const std::uint64_t posted =
      !exchange      ? 0
      : threads == 1 ? std::max(outbox_bytes(post_bytes, longest), inbox_bytes(post_bytes, longest))
                     : readers * outbox_bytes(post_bytes, longest) +
                           std::uint64_t{threads} * inbox_bytes(post_bytes, longest);
  return readers * (chunk + kKeyBufferSize + kTrioSlack + kDenseLengths * sizeof(std::uint64_t) +
                    (exchange ? kRecentKeys * (sizeof(std::uint64_t) + sizeof(std::uint32_t))
                              : 0)) +
         posted + kPartitions * sizeof(void*);
}

std::uint64_t long_lengths_in(std::uint64_t bytes, unsigned threads) {
  // d lengths of K = kDenseLengths bytes or more, with their line feeds,
  // take at least d (K + 1) + d (d - 1) / 2 = d^2 / 2 + d (K + 1/2) bytes.
  // Each thread's map holds the lengths of the bytes it read, and the most
  // lengths in b bytes is concave in b: the threads together count no more
  // than each reading an even share (one more each for the rounding).
  threads = std::max(1u, threads);
  const double a = kDenseLengths + 0.5;
  const double share = static_cast<double>(bytes) / threads;
  return threads * (static_cast<std::uint64_t>(std::sqrt(a * a + 2 * share) - a) + 1);
}

std::uint64_t length_count_bytes(std::uint64_t long_keys) {
  // The short lengths summed in one array, then an entry each; a node and
  // an entry for each long key at most.
  return kDenseLengths * (sizeof(std::uint64_t) + sizeof(LengthCount)) +
         long_keys * (kLengthNodeBytes + sizeof(LengthCount));
}

ScanResult scan(Source& source, const ScanRequest& request, const ScanProgress& progress) {
  ScanResult result;
  const bool stream = !source.size.has_value();
  const unsigned threads = std::max(1u, request.threads);
  Shared shared(source, request, threads);
  shared.stream = stream;
  shared.exchange = request.distinct || request.weighted || stream;
  if (!stream &&
      !cut_ranges(source, range_count(*source.size, threads, request.range_bytes), shared.cuts,
                  result.error)) {
    return result;
  }
  shared.samples.resize(stream ? 1 : shared.cuts.size() - 1);
  try {
    if (request.distinct || request.weighted) {
      shared.sets.resize(kPartitions);
      if (request.expected_per_partition != 0) {
        // Sized for the keys planned: the partitions side by side in one
        // block, on huge pages where the kernel allows, so that their
        // probes rarely miss the TLB (with weighted, slots of two words:
        // each fingerprint and its value).
        const std::uint64_t slots =
            FingerprintSet::bytes_for(request.expected_per_partition) / sizeof(std::uint64_t);
        const std::uint64_t words = request.weighted ? 2 : 1;
        const std::uint64_t bytes = slots * words * kPartitions * sizeof(std::uint64_t);
        if (request.budget != nullptr && !request.budget->take(bytes)) throw BudgetExceeded{};
        // Their pages are taken where the owners first write, not all before
        // the first read: taking them up front is the kernel's (and, in a
        // virtual machine, the host's) work on one or two cores at a time,
        // which the other threads would wait for; taken as the keys come,
        // it overlaps the threads' reading and hashing.
        shared.set_block = ZeroedBlock(bytes, ZeroedBlock::Lazy{});
        for (unsigned p = 0; p < kPartitions; ++p) {
          shared.sets[p] = std::make_unique<FingerprintSet>(
              shared.set_block.as<std::uint64_t>() + p * slots * words, slots, kPartitionBits,
              request.budget, request.weighted);
        }
      } else {
        for (auto& set : shared.sets) {
          set = request.weighted
                    ? std::make_unique<FingerprintSet>(FingerprintSet::WithValues{}, 0,
                                                       kPartitionBits, request.budget)
                    : std::make_unique<FingerprintSet>(0, kPartitionBits, request.budget);
        }
      }
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(shared, t));
    drive(shared, workers, progress);
    for (auto& w : workers) w->release_reading_buffers();
    give_back_freed_memory();
    if (shared.failed) {
      result.error = shared.error;
      result.memory_exceeded = shared.memory_exceeded;
      return result;
    }
    if (request.weighted) {
      // The counts left in the sets join their keys' weights, each thread
      // those of the partitions it owns.
      std::vector<std::jthread> others;
      auto gather = [&](unsigned t) {
        for (unsigned p = t; p < kPartitions; p += threads) {
          shared.sets[p]->for_each_value([&](std::uint64_t value) {
            KeyCount::settle(value, workers[t]->weights_);
          });
        }
      };
      for (unsigned t = 1; t < threads; ++t) others.emplace_back(gather, t);
      gather(0);
    }
    // The sets are done with: their memory goes back before the key
    // lengths are gathered and the columns sorted.
    shared.sets.clear();
    if (request.budget != nullptr) {
      request.budget->give(shared.set_block.bytes());
    }
    shared.set_block = ZeroedBlock(0);
    result.bytes = shared.bytes.load();
    result.columns.resize(request.dense ? 0 : column_count(request.functions));
    std::vector<std::uint64_t> short_counts(kDenseLengths);
    for (auto& w : workers) {
      w->finish();
      result.lines.keys += w->lines_.keys;
      result.lines.physical_lines += w->lines_.physical_lines;
      result.lines.long_lines += w->lines_.long_lines;
      result.lines.shortest = std::min(result.lines.shortest, w->lines_.shortest);
      result.lines.longest = std::max(result.lines.longest, w->lines_.longest);
      result.keys += w->keys_;
      result.key_digest += w->key_digest_;
      result.key_bytes += w->key_bytes_;
      result.elements += w->counted_;
      for (std::size_t l = 0; l < w->length_counts_.size(); ++l) {
        short_counts[l] += w->length_counts_[l];
      }
      for (std::size_t f = 0; f < w->columns_.size(); ++f) {
        result.columns[f].push_back(std::move(w->columns_[f]));
      }
      if (request.keep_fingerprints) result.fingerprints.push_back(std::move(w->fingerprints_));
      if (request.weighted) result.weights.push_back(std::move(w->weights_));
    }
    // The long keys' lengths: the threads' counts join in one map, whose
    // nodes move from theirs (a length met by several threads adds to the
    // node moved first).
    std::map<std::uint32_t, std::uint64_t> long_counts;
    for (const auto& w : workers) {
      long_counts.merge(w->long_lengths_);
      for (const auto& [l, n] : w->long_lengths_) long_counts[l] += n;
      w->long_lengths_.clear();
    }
    const auto lengths_met = static_cast<std::uint64_t>(
        std::count_if(short_counts.begin(), short_counts.end(),
                      [](std::uint64_t n) { return n != 0; }) +
        long_counts.size());
    // Standard input's were not planned for: they take from the budget.
    if (stream && request.budget != nullptr &&
        !request.budget->take(lengths_met * sizeof(LengthCount))) {
      throw BudgetExceeded{};
    }
    result.length_counts.reserve(lengths_met);
    for (std::size_t l = 0; l < short_counts.size(); ++l) {
      if (short_counts[l] != 0) {
        result.length_counts.push_back({static_cast<std::uint32_t>(l), short_counts[l]});
      }
    }
    for (const auto& [l, n] : long_counts) result.length_counts.push_back({l, n});
    // The samples in input order: by range, and the stream has one.
    for (auto& sample : shared.samples) {
      if (sample) result.samples.push_back(std::move(*sample));
    }
    result.counted = request.weighted ? result.keys : result.elements;
    result.sample_whole = !shared.unsampled;
    if (request.dense) result.tables = std::move(workers[0]->dense_);
  } catch (const BudgetExceeded&) {
    result.memory_exceeded = true;
  }
  return result;
}

KeyEstimate estimate_keys(Source& source, unsigned threads, std::uint64_t range_bytes, Part part,
                          bool distinct,
                          const ScanProgress& progress) {
  constexpr unsigned kSketchBatch = 64;
  KeyEstimate estimate;
  threads = std::max(1u, threads);
  std::vector<std::uint64_t> cuts;
  if (!cut_ranges(source, range_count(*source.size, threads, range_bytes), cuts, estimate.error)) {
    return estimate;
  }
  std::atomic<std::size_t> next_range{0};
  constexpr std::size_t kRegisters = std::size_t{1} << kSketchBits;
  // Each thread's counts on cache lines of their own: they change at every
  // key, and a line shared between two threads would bounce between cores.
  struct alignas(64) Counter {
    std::vector<std::uint8_t> registers = std::vector<std::uint8_t>(kRegisters);
    std::uint64_t keys = 0;
    std::uint64_t sample_keys = 0;
    std::uint64_t sample_key_bytes = 0;
    std::uint32_t longest = 0;
    std::uint64_t long_keys = 0;
    std::uint64_t piece_keys = 0;  // keys whose line feed lies in this piece
    std::uint64_t most_piece_keys = 0;
    bool sampling = false;
    Part part;
    bool distinct = false;
    void key(const unsigned char* key, std::uint32_t length) {
      if (sampling) {
        ++sample_keys;
        sample_key_bytes += length;
      }
      longest = std::max(longest, length);
      if (length >= kDenseLengths) ++long_keys;
      ++piece_keys;
      if (!distinct && part.whole()) {
        ++keys;
        return;
      }
      const std::uint64_t fp = key_fingerprint(key, length);
      if (!part.holds(fp)) return;
      ++keys;
      pending[pending_count++] = fp;
      if (pending_count == kSketchBatch) sketch();
    }
    // The registers take the fingerprints a batch at a time, away from the
    // split: their loads (the registers are past the core's first cache)
    // then overlap, where one a line stood in the hash's chain of waits.
    std::uint64_t pending[kSketchBatch];
    unsigned pending_count = 0;
    void sketch() {
      for (unsigned i = 0; i < pending_count; ++i) {
        const std::uint64_t fp = pending[i];
        // The register from the top bits, the rank from the rest.
        const std::uint64_t rest = (fp << kSketchBits) | (std::uint64_t{1} << (kSketchBits - 1));
        const auto rank = static_cast<std::uint8_t>(__builtin_clzll(rest) + 1);
        std::uint8_t& r = registers[fp >> (64 - kSketchBits)];
        r = std::max(r, rank);
      }
      pending_count = 0;
    }
  };
  std::vector<Counter> counters(threads);
  std::atomic<std::uint64_t> bytes{0};
  std::mutex error_mutex;
  std::uint64_t error_at = UINT64_MAX;
  auto body = [&](unsigned t) {
    Counter& c = counters[t];
    c.part = part;
    c.distinct = distinct;
    ZeroedBlock key_buffer(kKeyBufferSize);
    const ZeroedBlock chunk_block(kChunkBytes + kSplitSlack);  // aligned, as the scan's
    unsigned char* const chunk = chunk_block.as<unsigned char>();
    LineStats lines;
    LineSplitter<Counter> splitter(key_buffer.as<unsigned char>(), lines, c);
    for (std::size_t r = next_range++; r + 1 < cuts.size(); r = next_range++) {
      for (std::uint64_t at = cuts[r]; at < cuts[r + 1];) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, cuts[r + 1] - at));
        const long got = source.read_at(chunk, want, at);
        if (got <= 0) {
          std::lock_guard lock(error_mutex);
          if (at < error_at) {
            error_at = at;
            estimate.error =
                got < 0 ? read_error_text(source, at, errno) : early_end_text(source, at);
          }
          return;
        }
        c.sampling = at < kSampleBytes;
        for (std::size_t piece = 0; piece < static_cast<std::size_t>(got); piece += kPostBytes) {
          c.piece_keys = 0;
          splitter.feed(chunk + piece,
                        std::min(kPostBytes, static_cast<std::size_t>(got) - piece));
          c.most_piece_keys = std::max(c.most_piece_keys, c.piece_keys);
        }
        at += static_cast<std::uint64_t>(got);
        bytes += static_cast<std::uint64_t>(got);
        if (t == 0) progress(bytes.load());
      }
    }
    c.sketch();
  };
  {
    std::vector<std::jthread> others;
    for (unsigned t = 1; t < threads; ++t) others.emplace_back(body, t);
    body(0);
  }
  give_back_freed_memory();
  if (!estimate.error.empty()) return estimate;
  estimate.bytes = bytes.load();
  std::vector<std::uint8_t> registers(kRegisters);
  for (const auto& c : counters) {
    estimate.keys += c.keys;
    estimate.sample_keys += c.sample_keys;
    estimate.sample_key_bytes += c.sample_key_bytes;
    estimate.longest = std::max(estimate.longest, c.longest);
    estimate.long_keys += c.long_keys;
    estimate.most_piece_keys = std::max(estimate.most_piece_keys, c.most_piece_keys);
    for (std::size_t i = 0; i < kRegisters; ++i) registers[i] = std::max(registers[i], c.registers[i]);
  }
  if (!distinct) {
    estimate.distinct = static_cast<double>(estimate.keys);
    return estimate;
  }
  // The harmonic mean of 2^-register, with the sketch's bias constant; where
  // many registers are still 0, linear counting, which is closer there.
  const double m = static_cast<double>(kRegisters);
  double sum = 0;
  std::size_t zeros = 0;
  for (const std::uint8_t r : registers) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  const double alpha = 0.7213 / (1 + 1.079 / m);
  double e = alpha * m * m / sum;
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  estimate.distinct = std::min(e, static_cast<double>(estimate.keys));
  return estimate;
}

}  // namespace tarn::compare

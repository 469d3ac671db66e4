// SPDX-License-Identifier: MIT
// The scan's posting: a reading thread hands each key on to the thread that
// owns its fingerprint's partition of the set (or, on standard input with
// --all-lines, to the threads in turn), in a batch per owner. A small cache
// of the fingerprints it posted lately keeps the repeats of a log's hot keys
// from travelling at all; where every key counts, their number travels
// instead, after the key.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "scan/failure.h"
#include "scan/scan.h"

namespace tarn::compare {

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

// One batch of keys for one owner.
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

// The batches posted to one thread, and the bytes they hold.
struct alignas(64) Inbox {
  std::mutex mutex;
  std::vector<std::unique_ptr<Outbox>> batches;
  std::atomic<std::uint64_t> bytes{0};
};

// Memory of the outboxes while one piece's keys (post_bytes of keys and
// records, for keys of at most `longest` bytes) go in. A key over kLongPost
// bytes can only be the piece's first (the others lie in it whole), and its
// block takes it and the rest of the piece at once; the other keys (the
// first, if short, and at most kPostBytes after it) and the records are in
// vectors that double, which while they grow hold their old block and one
// twice its size: three times what they hold.
std::uint64_t outbox_bytes(std::uint64_t post_bytes, std::uint32_t longest);

// Memory of batches an inbox may hold before its posters wait for its owner
// to settle some: two pieces' keys, the longest key once; or one batch
// however large (an empty inbox takes any), which is no more: a long key's
// batch holds it, the room after it (kPostBytes) and its records, in a
// vector at most twice their size.
std::uint64_t inbox_bytes(std::uint64_t post_bytes, std::uint32_t longest);

// Fingerprints a thread remembers having posted (a direct-mapped cache that
// stays in the core's own cache). It is looked up for nearly every line, so
// its latency counts more than its size: on a log of 83 M lines (5 M
// distinct, hot keys on a Pareto law) 2^13 entries pass 25.2 M keys on to
// their owners, 2^16 entries 24.7 M, and past the core's cache every lookup
// waits.
inline constexpr std::size_t kRecentKeys = std::size_t{1} << 13;
// Keys of standard input handed to one owner in a row with --all-lines.
inline constexpr std::uint64_t kStreamBatch = 1024;

// A thread with nothing to do while others still read: it yields at first,
// then sleeps a little, so that waiting costs nothing on a machine with
// more threads than cores.
void idle_wait(unsigned& idle);

// One reading thread's posting to `inboxes.size()` owners.
//   distinct  the owner of a key is its fingerprint's partition's; a key
//             posted lately is not posted again
//   weighted  the same, and the repeats of a key go after it, counted
//   neither   keys go to the owners in turn, kStreamBatch at a time
class KeyPoster {
 public:
  // Where few keys come back (distinct keys), a lookup costs more than the
  // repeats it stops (a line of the cache out of the core's first cache for
  // each key): each kRecentCycle keys begin with kRecentTrial through the
  // cache, and the rest go through it only if 1 in kRecentShare of those
  // was a repeat. A repeat let through is found in the set as any other;
  // a stale entry still names a key posted before.
  static constexpr std::uint32_t kRecentTrial = 1u << 16, kRecentCycle = 1u << 20,
                                 kRecentShare = 16;

  KeyPoster(std::vector<Inbox>& inboxes, const std::atomic<bool>& failed, bool distinct,
            bool weighted, std::uint64_t inbox_limit)
      : inboxes_(inboxes),
        failed_(failed),
        distinct_(distinct),
        weighted_(weighted),
        inbox_limit_(inbox_limit),
        outboxes_(inboxes.size()),
        recent_(distinct || weighted ? kRecentKeys : 0),
        recent_repeats_(weighted ? kRecentKeys : 0) {
    for (auto& o : outboxes_) o = std::make_unique<Outbox>();
  }

  // Whether the key of fingerprint `fp` is to be posted: not if this thread
  // posted it lately (with `weighted`, its repeat is counted, to be posted
  // after it).
  bool admit(std::uint64_t fp) {
    if (distinct_) {
      // A key this thread has posted before is in the set already, or will
      // be by the time it could matter: repeats of the hot keys of a log
      // stop here, in a small cache of the last fingerprints met, instead of
      // travelling to their owner.
      if (!recent_wanted()) return true;
      std::uint64_t& recent = recent_[(fp >> 16) & (kRecentKeys - 1)];
      if (recent == fp) return false;
      recent = fp;
      ++recent_misses_;  // on the rarer side in a log of hot keys
    } else if (weighted_) {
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
        return false;
      }
      if ((repeats & kRepeatedLately) != 0) {
        repeats &= ~kRepeatedLately;
      } else {
        post_repeats(slot);
        recent_[slot] = fp;
      }
    }
    return true;
  }

  // Posts a key as its bytes, or as its hashes (one for each function).
  void add(std::uint64_t fp, const unsigned char* key, std::uint32_t length) {
    outboxes_[owner_of(fp)]->add(fp, key, length);
  }
  void add_hashes(std::uint64_t fp, const std::uint32_t* hashes, std::size_t n) {
    outboxes_[owner_of(fp)]->add_hashes(fp, hashes, n);
  }

  // Hands each owner the keys posted to it since the last call; while an
  // owner's inbox is full, waits, calling settle_own() (true if it settled
  // any of this thread's own inbox) meanwhile.
  template <class SettleOwn>
  void hand_on(SettleOwn&& settle_own) {
    for (std::size_t o = 0; o < outboxes_.size(); ++o) {
      if (outboxes_[o]->records.empty()) continue;
      Inbox& inbox = inboxes_[o];
      const std::uint64_t held = outboxes_[o]->held();
      // The room is taken before the batch goes in, so that posters racing
      // for one inbox cannot overfill it together.
      unsigned idle = 0;
      for (std::uint64_t in = inbox.bytes.load(std::memory_order_acquire);;) {
        if (failed_) {
          inbox.bytes.fetch_add(held, std::memory_order_acq_rel);
          break;
        }
        if ((in == 0 || in + held <= inbox_limit_) &&
            inbox.bytes.compare_exchange_weak(in, in + held, std::memory_order_acq_rel)) {
          break;
        }
        if (in != 0 && in + held > inbox_limit_) {
          if (!settle_own()) idle_wait(idle);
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

  // With `weighted`, posts the repeats still held, after the last key read,
  // handing them on a piece's worth of records at a time.
  template <class SettleOwn>
  void post_all_repeats(SettleOwn&& settle_own) {
    if (!weighted_) return;
    for (std::size_t slot = 0; slot < kRecentKeys; ++slot) {
      post_repeats(slot);
      if ((slot + 1) % 1024 == 0) hand_on(settle_own);
    }
  }

 private:
  // In the recent cache of every key counted: a key met again since another
  // wanted its place, and the most repeats it holds before they are posted.
  static constexpr std::uint32_t kRepeatedLately = 0x80000000u;
  static constexpr std::uint32_t kMostRepeats = 0x7FFFFFFFu;

  bool recent_wanted() {
    if (--recent_until_ == 0) next_recent_stage();
    return recent_on_;
  }
  // The end of a cycle's trial (the cache stays on if it found repeats
  // enough) or of the cycle (the next trial begins, through the cache).
  [[gnu::noinline]] void next_recent_stage() {
    if (recent_trial_) {
      const std::uint32_t hits = kRecentTrial - recent_misses_;
      recent_on_ = std::uint64_t{hits} * kRecentShare >= kRecentTrial;
      recent_until_ = kRecentCycle - kRecentTrial;
    } else {
      recent_on_ = true;
      recent_misses_ = 0;
      recent_until_ = kRecentTrial;
    }
    recent_trial_ = !recent_trial_;
  }

  unsigned owner_of(std::uint64_t fp) {
    const auto owners = static_cast<unsigned>(outboxes_.size());
    return distinct_ || weighted_ ? static_cast<unsigned>((fp >> (64 - kPartitionBits)) % owners)
                                  : static_cast<unsigned>((posted_++ / kStreamBatch) % owners);
  }

  // Posts the repeats held for the key in a slot of the recent cache.
  void post_repeats(std::size_t slot) {
    const std::uint32_t count = recent_repeats_[slot] & ~kRepeatedLately;
    if (count != 0) outboxes_[owner_of(recent_[slot])]->add_repeats(recent_[slot], count);
    recent_repeats_[slot] &= kRepeatedLately;
  }

  std::vector<Inbox>& inboxes_;
  const std::atomic<bool>& failed_;
  bool distinct_;
  bool weighted_;
  std::uint64_t inbox_limit_;
  std::vector<std::unique_ptr<Outbox>> outboxes_;  // by owner
  std::vector<std::uint64_t> recent_;
  // With weighted: the repeats of each recent key not yet posted.
  std::vector<std::uint32_t> recent_repeats_;
  std::uint64_t posted_ = 0;
  // With distinct: whether the cache is in use, whether this cycle is in
  // its trial, the keys to the trial's or the cycle's end and the keys the
  // cache did not hold in this cycle.
  bool recent_on_ = true;
  bool recent_trial_ = true;
  std::uint32_t recent_until_ = kRecentTrial + 1;  // each stage ends at its next key
  std::uint32_t recent_misses_ = 0;
};

}  // namespace tarn::compare

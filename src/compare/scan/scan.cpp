// SPDX-License-Identifier: MIT
#include "scan/scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "input/fingerprint.h"
#include "scan/posting.h"
#include "scan/reading.h"
#include "scan/settling.h"

namespace tarn::compare {
namespace {

// Keys this short are posted as their bytes, longer ones as their hashes.
constexpr std::uint32_t kCopiedKey = 16;
// With dense tables a key is never hashed before it is known to be new: one
// thread alone keeps keys up to this long while their set slots are
// fetched, and settles a longer one at once.
constexpr std::uint32_t kWaitingCopy = 64;

// What every thread of one scan shares.
struct Shared {
  const ScanRequest& request;
  unsigned threads;
  bool exchange;  // keys are posted to their owners
  FirstFailure failure;
  ReadShare read;
  // The key sample of each range (--speed), so that they join in input
  // order whichever thread read them; standard input has one.
  std::vector<std::optional<KeySample>> samples;
  std::vector<std::unique_ptr<FingerprintSet>> sets;  // by partition
  ZeroedBlock set_block{0};  // the sets' first memory, when sized up front
  KeyCounter* tables = nullptr;  // the first thread's dense tables
  std::vector<Inbox> inboxes;    // keys posted to each thread
  std::atomic<unsigned> readers{0};  // threads still reading and posting
  std::atomic<bool> unsampled{false};

  Shared(Source& s, const ScanRequest& r, unsigned t)
      : request(r),
        threads(t),
        exchange(r.distinct || r.weighted || !s.size.has_value()),
        read{s, failure, !s.size.has_value()},
        inboxes(t) {}
};

// One thread of the scan: it reads its share of the input (a reader), and
// counts each key itself or posts it to its owner; it settles the keys
// posted to it. The key profile (keys, bytes, lengths) is each reader's.
class Worker {
 public:
  Worker(Shared& shared, unsigned index)
      : shared_(shared),
        index_(index),
        reader_(!shared.read.stream || index == 0),
        reading_(shared.read, *this, reader_),
        settler(shared.request, shared.sets, shared.failure, shared.tables, reader_) {
    const ScanRequest& r = shared.request;
    if (reader_) length_counts_.resize(kDenseLengths);
    if (!shared.exchange || !reader_) return;
    poster_.emplace(shared.inboxes, shared.failure.failed, r.distinct, r.weighted,
                    inbox_bytes(r.post_bytes, r.longest));
    if ((r.distinct || r.weighted) && !r.dense) {
      // A key at least as long as its hashes is posted as them (which then
      // take no more of a batch than the key would): its bytes stay in this
      // core's cache, where the splitter left them, instead of travelling,
      // and Tarn's three hash it in their inlined forms. But the keys posted
      // include the repeats that passed the recent cache, which the owner
      // would not hash: a key of at most kCopiedKey bytes costs less to copy
      // than to hash on each of them (on a log of short keys 5 M of the 25 M
      // keys posted are new).
      const std::size_t words = column_count(r.functions);
      hashed_from_ =
          std::max(kCopiedKey + 1, static_cast<std::uint32_t>(words * sizeof(std::uint32_t)));
      key_hashes_.resize(words);
    }
    if (shared.threads == 1 && r.distinct && !r.weighted) {
      // The one thread owns every partition: its keys need no outbox.
      solo_ = true;
      copied_up_to_ = hashed_from_ == UINT32_MAX ? kWaitingCopy : hashed_from_ - 1;
      const std::size_t bytes = std::max<std::size_t>(
          copied_up_to_ + kTrioSlack, column_count(r.functions) * sizeof(std::uint32_t));
      stride_ = (bytes + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t);
      waiting_.resize(kProbeAhead * stride_);
    }
  }

  // Reads and splits this thread's next piece of the input; false when
  // there is no more (or the scan failed).
  bool read_next() {
    if (shared_.failure.failed) return false;
    if (!reading_.read_next()) return false;
    if (shared_.read.stream) charge_long_lengths();
    return true;
  }

  // Hands each owner the keys posted to it since the last call; waits
  // (settling its own keys meanwhile) while an owner's inbox is full.
  void post() {
    if (poster_) poster_->hand_on([this] { return settle(); });
  }

  // Settles the keys still waiting after the last key read (the reading
  // loop's own failures are caught where the keys are split).
  void finish_reading() {
    if (!solo_ || shared_.failure.failed) return;
    try {
      settle_waiting();
    } catch (const BudgetExceeded&) {
      shared_.failure.fail(0, "", true);
    }
  }

  // Posts the repeats still held, after the last key read.
  void post_all_repeats() {
    if (poster_) poster_->post_all_repeats([this] { return settle(); });
  }

  // Settles the keys posted to this thread so far; false if there were
  // none.
  bool settle() { return settler.settle(shared_.inboxes[index_]); }

  // Gives back what only reading needs, once every thread has stopped
  // reading: the chunk, the key buffer, the cache of recent keys and the
  // (emptied) outboxes.
  void release_reading_buffers() {
    reading_.release();
    poster_.reset();
    std::vector<std::uint32_t>().swap(waiting_);
  }

  // The reader's handler: each chunk, each key, each piece's end.
  void chunk(std::size_t range, std::uint64_t position) {
    const ScanRequest& r = shared_.request;
    const bool want_sample = r.sample && position < r.sample_input;
    if (r.sample && !want_sample) shared_.unsampled = true;
    if (want_sample && !shared_.samples[range]) shared_.samples[range].emplace(UINT64_MAX);
    sample_ = want_sample ? &*shared_.samples[range] : nullptr;
  }

  void key(const unsigned char* key, std::uint32_t length) {
    const ScanRequest& r = shared_.request;
    if (sample_ != nullptr) sample_->add(key, length);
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
      settler.count_with_slack(key, length);
      return;
    }
    if (!poster_->admit(fp)) return;
    if (solo_) {
      wait(fp, key, length);
      return;
    }
    if (length >= hashed_from_) {
      settler.hash_with_slack(key, length, key_hashes_.data());
      poster_->add_hashes(fp, key_hashes_.data(), key_hashes_.size());
      return;
    }
    poster_->add(fp, key, length);
  }

  // Between the pieces of a chunk, its keys are posted before the next is
  // split (and this thread's own settled).
  void piece_end(bool last) {
    if (shared_.exchange && !last) {
      post();
      settle();
    }
  }

  const LineStats& lines() const { return reading_.lines(); }

  std::uint64_t key_digest_ = 0;  // the sum of every key's fingerprint, the part's or not
  std::uint64_t keys_ = 0;
  std::uint64_t key_bytes_ = 0;
  std::vector<std::uint64_t> length_counts_;  // [L] for L < kDenseLengths
  std::map<std::uint32_t, std::uint64_t> long_lengths_;

 private:
  // A key of the thread that owns every partition: it waits among the last
  // kProbeAhead keys while its slot of the set is fetched, and the oldest
  // is settled, so that the keys reach the columns in the order read. A key
  // is kept as its hashes or its bytes, as it would be posted; a longer key
  // (only with dense tables) is settled at once, after those waiting.
  void wait(std::uint64_t fp, const unsigned char* key, std::uint32_t length) {
    if (length < hashed_from_ && length > copied_up_to_) {
      settle_waiting();
      settler.settle_key(fp, key, length);
      return;
    }
    settler.prefetch(fp);
    if (waiting_count_ == kProbeAhead) settle_oldest();
    const std::size_t at = (waiting_first_ + waiting_count_) % kProbeAhead;
    std::uint32_t* slot = waiting_.data() + at * stride_;
    if (length >= hashed_from_) {
      settler.hash_with_slack(key, length, slot);
      length = Outbox::kHashedKey;
    } else {
      std::memcpy(slot, key, length);
    }
    waiting_fp_[at] = fp;
    waiting_length_[at] = length;
    ++waiting_count_;
  }

  void settle_oldest() {
    const std::size_t at = waiting_first_;
    waiting_first_ = (waiting_first_ + 1) % kProbeAhead;
    --waiting_count_;
    settler.settle_key(waiting_fp_[at],
                       reinterpret_cast<const unsigned char*>(waiting_.data() + at * stride_),
                       waiting_length_[at]);
  }

  void settle_waiting() {
    while (waiting_count_ != 0) settle_oldest();
  }

  // Standard input's long keys were not planned for: each length first met
  // takes its node from the budget, a chunk's at a time.
  void charge_long_lengths() {
    if (long_lengths_.size() == charged_lengths_ || shared_.request.budget == nullptr) return;
    if (!shared_.request.budget->take((long_lengths_.size() - charged_lengths_) *
                                      kLengthNodeBytes)) {
      shared_.failure.fail(0, "", true);
      return;
    }
    charged_lengths_ = long_lengths_.size();
  }

  Shared& shared_;
  unsigned index_;
  // It reads: every thread of a file, the first of standard input (the
  // others only settle the keys posted to them).
  bool reader_;
  KeyReader<Worker> reading_;
  std::optional<KeyPoster> poster_;  // a reader whose keys go to their owners
  KeySample* sample_ = nullptr;      // keeping the keys of this chunk
  std::size_t charged_lengths_ = 0;  // nodes of long_lengths_ taken from the budget
  // Keys of at least this many bytes are posted as their hashes.
  std::uint32_t hashed_from_ = UINT32_MAX;
  std::vector<std::uint32_t> key_hashes_;  // one key's, on their way to an owner
  // The only thread of a scan of distinct keys: its keys wait in a ring of
  // kProbeAhead slots of stride_ words (their hashes, or their bytes up to
  // copied_up_to_ and kTrioSlack after them) instead of being posted.
  bool solo_ = false;
  std::uint32_t copied_up_to_ = 0;
  std::size_t stride_ = 0;
  std::vector<std::uint32_t> waiting_;
  std::array<std::uint64_t, kProbeAhead> waiting_fp_{};
  std::array<std::uint32_t, kProbeAhead> waiting_length_{};
  std::size_t waiting_first_ = 0;
  std::size_t waiting_count_ = 0;

 public:
  KeySettler settler;  // the columns of the keys this thread counts
};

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
    while (workers[0]->read_next()) progress(shared.read.bytes.load());
    others.clear();
    progress(shared.read.bytes.load());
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
      if (t == 0) progress(shared.read.bytes.load());
    }
    w.finish_reading();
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
  // The others wait on this thread's inbox and its count as a reader: an
  // exception in its share (memory refused) ends the run as one in theirs
  // does, where unwinding would join threads that wait for it.
  [&]() noexcept { body(0); }();
  others.clear();
  progress(shared.read.bytes.load());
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

// The fingerprint set's partitions. Sized for the keys planned, they lie
// side by side in one block, on huge pages where the kernel allows, so that
// their probes rarely miss the TLB (with weighted, slots of two words: each
// fingerprint and its value); else each starts small and grows.
void make_sets(Shared& shared) {
  const ScanRequest& request = shared.request;
  shared.sets.resize(kPartitions);
  if (request.expected_per_partition == 0) {
    for (auto& set : shared.sets) {
      set = request.weighted
                ? std::make_unique<FingerprintSet>(FingerprintSet::WithValues{}, 0,
                                                   kPartitionBits, request.budget)
                : std::make_unique<FingerprintSet>(0, kPartitionBits, request.budget);
    }
    return;
  }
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
}

// Where every key counts: the counts left in the sets join their keys'
// weights, each thread those of the partitions it owns.
void gather_weights(Shared& shared, std::vector<std::unique_ptr<Worker>>& workers) {
  const unsigned threads = shared.threads;
  std::vector<std::jthread> others;
  auto gather = [&](unsigned t) {
    for (unsigned p = t; p < kPartitions; p += threads) {
      shared.sets[p]->for_each_value([&](std::uint64_t value) {
        KeyCount::settle(value, workers[t]->settler.weights);
      });
    }
  };
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(gather, t);
  gather(0);
}

// The threads' lines, profiles and columns into the result, their key
// lengths into one ascending list of lengths met.
void gather_results(Shared& shared, std::vector<std::unique_ptr<Worker>>& workers,
                    ScanResult& result) {
  const ScanRequest& request = shared.request;
  result.columns.resize(request.dense ? 0 : column_count(request.functions));
  std::vector<std::uint64_t> short_counts(kDenseLengths);
  for (auto& w : workers) {
    w->settler.finish();
    const LineStats& lines = w->lines();
    result.lines.keys += lines.keys;
    result.lines.physical_lines += lines.physical_lines;
    result.lines.long_lines += lines.long_lines;
    result.lines.shortest = std::min(result.lines.shortest, lines.shortest);
    result.lines.longest = std::max(result.lines.longest, lines.longest);
    result.keys += w->keys_;
    result.key_digest += w->key_digest_;
    result.key_bytes += w->key_bytes_;
    result.elements += w->settler.counted;
    for (std::size_t l = 0; l < w->length_counts_.size(); ++l) {
      short_counts[l] += w->length_counts_[l];
    }
    for (std::size_t f = 0; f < w->settler.columns.size(); ++f) {
      result.columns[f].push_back(std::move(w->settler.columns[f]));
    }
    if (request.keep_fingerprints) {
      result.fingerprints.push_back(std::move(w->settler.fingerprints));
    }
    if (request.weighted) result.weights.push_back(std::move(w->settler.weights));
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
  if (shared.read.stream && request.budget != nullptr &&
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
  const unsigned threads = std::max(1u, request.threads);
  Shared shared(source, request, threads);
  if (!shared.read.stream &&
      !cut_ranges(source, range_count(*source.size, threads, request.range_bytes),
                  shared.read.cuts, result.error)) {
    return result;
  }
  shared.samples.resize(shared.read.stream ? 1 : shared.read.cuts.size() - 1);
  try {
    if (request.distinct || request.weighted) make_sets(shared);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(shared, t));
    drive(shared, workers, progress);
    for (auto& w : workers) w->release_reading_buffers();
    give_back_freed_memory();
    if (shared.failure.failed) {
      result.error = shared.failure.error;
      result.memory_exceeded = shared.failure.memory_exceeded;
      return result;
    }
    if (request.weighted) gather_weights(shared, workers);
    // The sets are done with: their memory goes back before the key
    // lengths are gathered and the columns sorted.
    shared.sets.clear();
    if (request.budget != nullptr) {
      request.budget->give(shared.set_block.bytes());
    }
    shared.set_block = ZeroedBlock(0);
    result.bytes = shared.read.bytes.load();
    gather_results(shared, workers, result);
    // The samples in input order: by range, and the stream has one.
    for (auto& sample : shared.samples) {
      if (sample) result.samples.push_back(std::move(*sample));
    }
    result.counted = request.weighted ? result.keys : result.elements;
    result.sample_whole = !shared.unsampled;
    if (request.dense) result.tables = std::move(workers[0]->settler.dense);
  } catch (const BudgetExceeded&) {
    result.memory_exceeded = true;
  }
  return result;
}

}  // namespace tarn::compare

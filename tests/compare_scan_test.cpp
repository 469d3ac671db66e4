// SPDX-License-Identifier: MIT
// The scan's three parts called one by one, on one thread: reading (ranges
// cut at line feeds, each key handed on once), posting (each key to its
// owner, its repeats after it) and settling (each new key counted once,
// every key in its weight).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functions/functions.h"
#include "input/fingerprint.h"
#include "memory_source.h"
#include "scan/posting.h"
#include "scan/reading.h"
#include "scan/settling.h"

namespace tarn::compare {
namespace {

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

HashFunction function_named(std::string_view name) {
  for (const auto& f : available_hashes()) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no function " << name;
  return {};
}

// What a reader hands its handler.
struct Taken {
  std::vector<std::string> keys;
  std::vector<std::uint64_t> chunk_starts;
  std::vector<std::size_t> chunk_ranges;
  std::size_t last_pieces = 0;
  void chunk(std::size_t range, std::uint64_t position) {
    chunk_ranges.push_back(range);
    chunk_starts.push_back(position);
  }
  void key(const unsigned char* key, std::uint32_t length) {
    keys.emplace_back(reinterpret_cast<const char*>(key), length);
  }
  void piece_end(bool last) { last_pieces += last ? 1 : 0; }
};

// However a file is cut and however many readers take its ranges, every
// line is handed on once, each chunk within its range; a stream is read by
// its first reader alone, in order.
TEST(CompareScanParts, ReadersHandOnEveryKeyOnce) {
  std::vector<std::string> lines;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40000; ++i) lines.push_back(std::to_string(rng()) + std::string(i % 40, 'k'));
  // Longer than a chunk and than a range's share: some ranges are empty.
  lines.insert(lines.begin() + 20000, std::string(300000, 'L'));
  const std::string text = text_of(lines);
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  for (const bool stream : {false, true}) {
    for (const unsigned ranges : {1u, 4u, 37u}) {
      for (const unsigned readers : {1u, 3u}) {
        const std::string what = std::string(stream ? "stream" : "file") + ", " +
                                 std::to_string(ranges) + " ranges, " +
                                 std::to_string(readers) + " readers";
        Source source;
        MemoryFile how;
        how.stream = stream;
        memory_source(source, text, how);
        FirstFailure failure;
        ReadShare share(source, failure, stream);
        if (!stream) {
          std::string error;
          ASSERT_TRUE(cut_ranges(source, ranges, share.cuts, error)) << error;
          ASSERT_EQ(share.cuts.size(), ranges + 1) << what;
          EXPECT_EQ(share.cuts.front(), 0u) << what;
          EXPECT_EQ(share.cuts.back(), text.size()) << what;
          for (std::size_t r = 1; r < ranges; ++r) {
            EXPECT_LE(share.cuts[r - 1], share.cuts[r]) << what;
            const std::uint64_t cut = share.cuts[r];
            EXPECT_TRUE(cut == text.size() || text[cut - 1] == '\n') << what << ", cut " << r;
          }
        }
        std::vector<Taken> taken(readers);
        std::vector<std::unique_ptr<KeyReader<Taken>>> reading;
        for (unsigned i = 0; i < readers; ++i) {
          reading.push_back(std::make_unique<KeyReader<Taken>>(share, taken[i], !stream || i == 0));
        }
        // The readers in turn, a chunk each, as threads would take them.
        for (bool more = true; more;) {
          more = false;
          for (auto& r : reading) more = r->read_next() || more;
        }
        EXPECT_FALSE(failure.failed) << what;
        EXPECT_EQ(share.bytes.load(), text.size()) << what;
        std::vector<std::string> got;
        std::uint64_t keys = 0, line_feeds = 0;
        for (unsigned i = 0; i < readers; ++i) {
          const Taken& t = taken[i];
          got.insert(got.end(), t.keys.begin(), t.keys.end());
          keys += reading[i]->lines().keys;
          line_feeds += reading[i]->lines().physical_lines;
          EXPECT_EQ(t.last_pieces, t.chunk_starts.size()) << what;  // each chunk ends once
          if (stream) {
            EXPECT_EQ(t.keys, i == 0 ? lines : std::vector<std::string>{}) << what;
            continue;
          }
          for (std::size_t c = 0; c < t.chunk_starts.size(); ++c) {
            EXPECT_GE(t.chunk_starts[c], share.cuts[t.chunk_ranges[c]]) << what;
            EXPECT_LT(t.chunk_starts[c], share.cuts[t.chunk_ranges[c] + 1]) << what;
          }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, sorted) << what;
        EXPECT_EQ(keys, lines.size()) << what;
        EXPECT_EQ(line_feeds, lines.size()) << what;
        if (stream) break;  // the ranges are a file's
      }
    }
  }
}

// Every key reaches the owner of its partition (or the owners in turn,
// kStreamBatch keys each), with its repeats after it where every key
// counts, whether an inbox takes any batch or its poster waits for room.
// Each inbox's byte count is what its batches hold.
TEST(CompareScanParts, PostersSendEachKeyToItsOwner) {
  constexpr unsigned kOwners = 3;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> distinct(5000);
  for (auto& fp : distinct) fp = rng() | 1;
  std::vector<std::uint64_t> sequence;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    sequence.push_back(distinct[i]);
    if (i % 3 == 0) sequence.push_back(distinct[i]);      // at once
    if (i % 5 == 0) sequence.push_back(distinct[i / 2]);  // later
  }
  std::map<std::uint64_t, std::uint64_t> times;
  for (const std::uint64_t fp : sequence) ++times[fp];
  struct Mode {
    const char* name;
    bool distinct, weighted;
  };
  for (const Mode m : {Mode{"distinct", true, false}, Mode{"weighted", false, true},
                       Mode{"in turn", false, false}}) {
    for (const std::uint64_t limit : {UINT64_MAX, std::uint64_t{1}}) {
      const std::string what = std::string(m.name) + ", inbox limit " + std::to_string(limit);
      std::vector<Inbox> inboxes(kOwners);
      std::atomic<bool> failed{false};
      KeyPoster poster(inboxes, failed, m.distinct, m.weighted, limit);
      // What an owner has taken from its inbox, in order.
      std::vector<std::vector<std::unique_ptr<Outbox>>> settled(kOwners);
      unsigned waits = 0;
      auto settle_own = [&] {
        ++waits;
        for (unsigned o = 0; o < kOwners; ++o) {
          for (auto& batch : inboxes[o].batches) {
            inboxes[o].bytes -= batch->held();
            settled[o].push_back(std::move(batch));
          }
          inboxes[o].batches.clear();
        }
        return true;
      };
      for (std::size_t i = 0; i < sequence.size(); ++i) {
        const std::uint64_t fp = sequence[i];
        const bool again = i > 0 && sequence[i - 1] == fp;
        if (!poster.admit(fp)) {
          EXPECT_TRUE(m.distinct || m.weighted) << what;
          continue;
        }
        // (With weights a key may pass again where a hotter one keeps its
        // place in the cache: its owner then counts it as a repeat.)
        EXPECT_FALSE(again && m.distinct) << what << ": a repeat at once posted";
        unsigned char key[8];
        std::memcpy(key, &fp, 8);
        poster.add(fp, key, 8);
        if (i % 100 == 99) poster.hand_on(settle_own);
      }
      poster.post_all_repeats(settle_own);
      poster.hand_on(settle_own);
      EXPECT_EQ(waits != 0, limit == 1) << what;
      std::map<std::uint64_t, std::uint64_t> got;  // a key and its repeats
      std::vector<std::uint64_t> records(kOwners);
      for (unsigned o = 0; o < kOwners; ++o) {
        std::uint64_t held = 0;
        for (const auto& batch : inboxes[o].batches) held += batch->held();
        EXPECT_EQ(inboxes[o].bytes.load(), held) << what;
        for (auto& batch : inboxes[o].batches) settled[o].push_back(std::move(batch));
        for (const auto& batch : settled[o]) {
          for (const KeyRecord& r : batch->records) {
            ++records[o];
            if (m.distinct || m.weighted) {
              EXPECT_EQ((r.fingerprint >> (64 - kPartitionBits)) % kOwners, o) << what;
            }
            if (r.length == 0) {
              EXPECT_TRUE(m.weighted) << what;
              EXPECT_NE(got.count(r.fingerprint), 0u) << what << ": repeats before their key";
              got[r.fingerprint] += r.offset;
              continue;
            }
            ASSERT_EQ(r.length, 8u) << what;
            std::uint64_t fp;
            std::memcpy(&fp, batch->bytes.data() + r.offset, 8);
            EXPECT_EQ(fp, r.fingerprint) << what;
            ++got[fp];
          }
        }
      }
      if (m.distinct) {
        EXPECT_EQ(got.size(), distinct.size()) << what;
        for (const auto& [fp, n] : got) EXPECT_LE(n, times.at(fp)) << what;
      } else {
        EXPECT_EQ(got, times) << what;
      }
      if (!m.distinct && !m.weighted) {
        for (unsigned o = 0; o < kOwners; ++o) {
          std::uint64_t want = 0;
          for (std::uint64_t n = 0; n < sequence.size(); ++n) {
            want += (n / kStreamBatch) % kOwners == o ? 1 : 0;
          }
          EXPECT_EQ(records[o], want) << what << ", owner " << o;
        }
      }
    }
  }
}

// Batches of keys as bytes and as hashes, each key several times: the
// columns hold each distinct key's hashes once (and, where every key counts,
// its weight beside them), whichever way it came.
// With distinct keys, a trial of keys without a repeat turns the cache of
// recent keys off for the rest of its cycle (a repeat then passes, for the
// set to find); a trial that meets repeats keeps it on.
TEST(CompareScanParts, PostersLookUpRecentKeysWhereTheyRepeat) {
  std::vector<Inbox> inboxes(1);
  std::atomic<bool> failed{false};
  KeyPoster poster(inboxes, failed, true, false, UINT64_MAX);
  std::uint64_t next = 0;
  auto fresh = [&] { return (++next * 0x9E3779B97F4A7C15u) | 1; };
  std::uint64_t looked = 0;
  for (; looked < KeyPoster::kRecentTrial; ++looked) ASSERT_TRUE(poster.admit(fresh()));
  const std::uint64_t again = fresh();
  EXPECT_TRUE(poster.admit(again));
  EXPECT_TRUE(poster.admit(again)) << "the cache is off after a trial without repeats";
  looked += 2;
  for (; looked < KeyPoster::kRecentCycle; ++looked) poster.admit(fresh());
  // The next cycle's trial: one key, over and over.
  const std::uint64_t hot = fresh();
  EXPECT_TRUE(poster.admit(hot));
  for (looked = 1; looked < KeyPoster::kRecentTrial; ++looked) ASSERT_FALSE(poster.admit(hot));
  EXPECT_FALSE(poster.admit(hot)) << "the cache stays on after a trial of repeats";
}

TEST(CompareScanParts, SettlersCountEachKeyOnce) {
  const std::vector<HashFunction> functions = {function_named("XXH32"),
                                               function_named("MurmurHash3_x86_32")};
  std::vector<std::string> distinct;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) distinct.push_back(std::to_string(rng()) + std::string(i % 30, 'v'));
  auto fingerprint = [](const std::string& k) {
    return key_fingerprint(reinterpret_cast<const unsigned char*>(k.data()),
                           static_cast<std::uint32_t>(k.size()));
  };
  auto hashes_of = [&](const std::string& k) {
    std::vector<std::uint32_t> h;
    for (const auto& f : functions) h.push_back(f.fn(k.data(), static_cast<std::uint32_t>(k.size())));
    return h;
  };
  for (const bool weighted : {false, true}) {
    const std::string what = weighted ? "weighted" : "distinct";
    ScanRequest request;
    request.functions = functions;
    request.distinct = !weighted;
    request.weighted = weighted;
    request.keep_fingerprints = !weighted;
    std::vector<std::unique_ptr<FingerprintSet>> sets(kPartitions);
    for (auto& set : sets) {
      set = weighted ? std::make_unique<FingerprintSet>(FingerprintSet::WithValues{}, 0,
                                                        kPartitionBits, nullptr)
                     : std::make_unique<FingerprintSet>(0, kPartitionBits, nullptr);
    }
    // Two batches: each key as bytes or as hashes, some again in the
    // second, and with weights some repeats counted after their key.
    std::map<std::uint64_t, std::uint64_t> times;
    Inbox inbox;
    for (int b = 0; b < 2; ++b) {
      auto batch = std::make_unique<Outbox>();
      for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (b == 1 && i % 4 != 0) continue;
        const std::string& k = distinct[i];
        const std::uint64_t fp = fingerprint(k);
        if (i % 2 == 0) {
          batch->add(fp, reinterpret_cast<const unsigned char*>(k.data()),
                     static_cast<std::uint32_t>(k.size()));
        } else {
          const auto h = hashes_of(k);
          batch->add_hashes(fp, h.data(), h.size());
        }
        ++times[fp];
        if (weighted && i % 3 == 0) {
          batch->add_repeats(fp, 5);
          times[fp] += 5;
        }
      }
      inbox.bytes += batch->held();
      inbox.batches.push_back(std::move(batch));
    }
    FirstFailure failure;
    KeyCounter* tables = nullptr;
    KeySettler settler(request, sets, failure, tables, false);
    EXPECT_TRUE(settler.settle(inbox)) << what;
    EXPECT_FALSE(settler.settle(inbox)) << what;  // nothing left
    EXPECT_EQ(inbox.bytes.load(), 0u) << what;
    ASSERT_FALSE(failure.failed) << what << ": " << failure.error;
    EXPECT_EQ(settler.counted, distinct.size()) << what;
    if (weighted) {
      for (const auto& set : sets) {
        set->for_each_value([&](std::uint64_t v) { KeyCount::settle(v, settler.weights); });
      }
    }
    for (std::size_t f = 0; f < functions.size(); ++f) {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> want, got;
      for (const auto& k : distinct) want.push_back({hashes_of(k)[f], weighted ? times.at(fingerprint(k)) : 0});
      const HashColumn& column = settler.columns[f];
      ASSERT_EQ(column.size(), distinct.size()) << what;
      for (std::uint64_t i = 0; i < column.size(); ++i) {
        const std::uint32_t h =
            column.block(i / HashColumn::kBlockValues)[i % HashColumn::kBlockValues];
        const std::uint64_t n =
            weighted ? settler.weights.block(i / WeightColumn::kBlockValues)
                           [i % WeightColumn::kBlockValues]
                     : 0;
        got.push_back({h, n});
      }
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << what << ", " << functions[f].name;
    }
    if (!weighted) {
      std::vector<std::uint64_t> want, got;
      for (const auto& k : distinct) want.push_back(fingerprint(k));
      for (std::uint64_t i = 0; i < settler.fingerprints.size(); ++i) {
        got.push_back(settler.fingerprints.block(i / FingerprintColumn::kBlockValues)
                          [i % FingerprintColumn::kBlockValues]);
      }
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << what;
    }
  }
}

// A function of the user's own, as --hash-lib loads it: no batch form, so a
// batch calls it through its pointer, a key at a time.
std::uint32_t own_sum_hash(const void* data, std::uint32_t length) {
  std::uint32_t h = length;
  for (std::uint32_t i = 0; i < length; ++i) h = h * 131 + static_cast<const unsigned char*>(data)[i];
  return h;
}

// Every function's batch form gives its values of each key, whatever the
// batch's size (past the lanes of those that hash keys side by side), the
// mix of lengths in it and the bytes of the slack after each key.
TEST(CompareScanParts, BatchFormsGiveEachKeysValue) {
  // Keys of lengths 0 to 80, of random bytes and of ASCII letters (which
  // the runtimes' string hashes take as they are), each followed by
  // kBatchSlack random bytes.
  std::mt19937_64 rng(5);
  std::vector<unsigned char> buffer;
  std::vector<std::size_t> starts;
  std::vector<std::uint32_t> lengths;
  for (const bool ascii : {false, true}) {
    for (std::uint32_t length = 0; length <= 80; ++length) {
      starts.push_back(buffer.size());
      lengths.push_back(length);
      for (std::uint32_t i = 0; i < length; ++i) {
        buffer.push_back(static_cast<unsigned char>(ascii ? 'a' + rng() % 26 : rng()));
      }
      for (std::uint32_t i = 0; i < kBatchSlack; ++i) buffer.push_back(static_cast<unsigned char>(rng()));
    }
  }
  std::vector<const unsigned char*> bytes;
  for (const std::size_t start : starts) bytes.push_back(buffer.data() + start);
  const std::size_t key_count = lengths.size();
  std::vector<HashFunction> functions(available_hashes().begin(), available_hashes().end());
  functions.push_back({"own_sum", own_sum_hash});
  for (const HashFunction& f : functions) {
    for (const std::size_t n : {1, 2, 3, 4, 5, 7, 9, 64, 81}) {
      // Batches of n keys from each start, lengths rising and falling.
      for (std::size_t start = 0; start + n <= key_count; start += 13) {
        std::vector<std::uint64_t> got(n);
        std::vector<const unsigned char*> b(bytes.begin() + start, bytes.begin() + start + n);
        std::vector<std::uint32_t> l(lengths.begin() + start, lengths.begin() + start + n);
        if (start % 2 == 1) {
          std::reverse(b.begin(), b.end());
          std::reverse(l.begin(), l.end());
        }
        hash_batch(f, b.data(), l.data(), n, got.data());
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t want = f.bits == 32 ? f.fn(b[i], l[i]) : f.wide(b[i], l[i]);
          ASSERT_EQ(got[i], want) << f.name << ", batch of " << n << " from " << start
                                  << ", key " << i << " of length " << l[i];
        }
      }
    }
  }
}

// Keys wait in a settler's batch but keep their order: each key's words
// lie in one row of the columns, the rows in the order the keys came, across
// batch boundaries, keys posted as their hashes between keys waiting, and a
// key longer than a batch holds.
TEST(CompareScanParts, SettlersKeepEachKeysWordsInOneRow) {
  std::vector<HashFunction> functions(available_hashes().begin(), available_hashes().end());
  functions.push_back({"own_sum", own_sum_hash});
  const std::size_t words = column_count(functions);
  std::vector<std::string> keys;
  std::mt19937_64 rng(17);
  for (std::size_t i = 0; i < 5 * kBatchKeys + 3; ++i) {
    // Lengths of every class, a long run of short ones, and one key past
    // what a batch holds.
    const std::size_t length = i == 150 ? kBatchBytes + 100 : i < 100 ? i % 40 : (i * 37) % 300;
    std::string k = std::to_string(i) + ":";
    while (k.size() < length) k += static_cast<char>('a' + rng() % 26);
    keys.push_back(k);
  }
  auto words_of = [&](const std::string& k) {
    std::vector<std::uint32_t> h(words);
    hash_columns(functions, k.data(), static_cast<std::uint32_t>(k.size()), h.data());
    return h;
  };
  ScanRequest request;
  request.functions = functions;
  request.distinct = true;
  std::vector<std::unique_ptr<FingerprintSet>> sets(kPartitions);
  for (auto& set : sets) set = std::make_unique<FingerprintSet>(0, kPartitionBits, nullptr);
  auto batch = std::make_unique<Outbox>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    const auto* bytes = reinterpret_cast<const unsigned char*>(k.data());
    const auto length = static_cast<std::uint32_t>(k.size());
    if (i % 29 == 5) {
      const auto h = words_of(k);
      batch->add_hashes(key_fingerprint(bytes, length), h.data(), h.size());
    } else {
      batch->add(key_fingerprint(bytes, length), bytes, length);
    }
  }
  Inbox inbox;
  inbox.bytes += batch->held();
  inbox.batches.push_back(std::move(batch));
  FirstFailure failure;
  KeyCounter* tables = nullptr;
  KeySettler settler(request, sets, failure, tables, false);
  EXPECT_TRUE(settler.settle(inbox));
  ASSERT_FALSE(failure.failed) << failure.error;
  ASSERT_EQ(settler.columns.size(), words);
  for (std::size_t c = 0; c < words; ++c) ASSERT_EQ(settler.columns[c].size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::uint32_t> row(words);
    for (std::size_t c = 0; c < words; ++c) row[c] = settler.columns[c].at(i);
    ASSERT_EQ(row, words_of(keys[i])) << "key " << i << " of length " << keys[i].size();
  }
}

// What stops a settler: repeats of a key it has not met, more distinct keys
// than their indexes hold, a budget that refuses the columns.
TEST(CompareScanParts, SettlersFailWhereTheyMust) {
  struct Case {
    const char* name;
    bool repeats_first;
    std::uint64_t most_weighted_keys;
    std::uint64_t budget;
    const char* error;  // empty: memory exceeded
  };
  const Case cases[] = {
      {"repeats first", true, std::uint64_t{1} << 32, UINT64_MAX,
       "internal error: the repeats of a key came before the key"},
      {"too many keys", false, 10, UINT64_MAX,
       "more than 10 distinct keys on one thread with --all-lines; no result"},
      {"budget", false, std::uint64_t{1} << 32, 0, ""},
  };
  for (const Case& c : cases) {
    ScanRequest request;
    request.functions = {function_named("XXH32")};
    request.distinct = false;
    request.weighted = true;
    request.most_weighted_keys = c.most_weighted_keys;
    MemoryBudget budget(c.budget);
    request.budget = &budget;
    std::vector<std::unique_ptr<FingerprintSet>> sets(kPartitions);
    for (auto& set : sets) {
      set = std::make_unique<FingerprintSet>(FingerprintSet::WithValues{}, 0, kPartitionBits,
                                             nullptr);
    }
    Outbox batch;
    if (c.repeats_first) batch.add_repeats(12345, 2);
    for (int i = 0; i < 20; ++i) {
      const std::string k = "key" + std::to_string(i);
      batch.add(key_fingerprint(reinterpret_cast<const unsigned char*>(k.data()),
                                static_cast<std::uint32_t>(k.size())),
                reinterpret_cast<const unsigned char*>(k.data()),
                static_cast<std::uint32_t>(k.size()));
    }
    FirstFailure failure;
    KeyCounter* tables = nullptr;
    KeySettler settler(request, sets, failure, tables, false);
    settler.settle(batch);
    EXPECT_TRUE(failure.failed) << c.name;
    EXPECT_EQ(failure.memory_exceeded, std::string(c.error).empty()) << c.name;
    EXPECT_EQ(failure.error.find(c.error), 0u) << c.name << ": " << failure.error;
  }
}

}  // namespace
}  // namespace tarn::compare

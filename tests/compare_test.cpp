// SPDX-License-Identifier: MIT
// tarn-compare's core: the registry, columns sorted into the occupancy of
// every size, dense tables and folding, distinct keys, the scan on any
// number of threads, verdicts on functions whose quality is known, the key
// profile, the memory plan and read failures; and the program's bad inputs.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <bit>
#include <set>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "analyses/analyses.h"
#include "memory_source.h"
#include "columns/columns.h"
#include "scan/counting.h"
#include "scan/posting.h"
#include "input/fingerprint.h"
#include "functions/functions.h"
#include "input/input.h"
#include "line_splitter.h"
#include "programs/merge.h"
#include "programs/options.h"
#include "process.h"
#include "report/render.h"
#include "report/report.h"
#include "plan/plan.h"
#include "programs/programs.h"
#include "scan/scan.h"
#include "scan/reading.h"

namespace tarn::compare {
namespace {

// Captures what a run writes to its error stream.
struct Captured {
  Captured() : file(open_memstream(&text, &size)) {}
  ~Captured() {
    std::fclose(file);
    std::free(text);
  }
  std::string str() {
    std::fflush(file);
    return std::string(text, size);
  }
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file;
};

std::string lines_of(const std::vector<std::string>& keys, const char* end = "\n") {
  std::string text;
  for (const auto& k : keys) text += k + end;
  return text;
}

std::vector<std::string> random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  char text[24];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
    keys.emplace_back(text);
  }
  return keys;
}

// Rows from the low bits only, unless a test asks for more.
Options options_for(std::vector<HashFunction> hashes, std::vector<unsigned> bits,
                    bool all_lines = false) {
  Options o;
  o.path = "memory";
  o.hashes = std::move(hashes);
  o.bits = std::move(bits);
  o.all_lines = all_lines;
  o.bits_from = BitsChoice::low;
  o.threads = 1;
  o.quiet = true;
  o.json = true;  // the rows keep their histograms
  return o;
}

// Runs the core on `text`; fails the test on a failed run.
Report compare_text(const Options& options, std::string text, MemoryFile how = {},
                    std::uint64_t range_bytes = kMinRangeBytes) {
  Source source;
  memory_source(source, std::move(text), how);
  Captured err;
  Environment env;
  env.err = err.file;
  env.range_bytes = range_bytes;
  Report report;
  EXPECT_EQ(compare(options, source, env, report), 0) << err.str();
  return report;
}

// The JSON of a report less the run's circumstances (threads, memory,
// times) and the speed figures: what must not depend on the threads.
std::string result_json(const Report& report) {
  Report r = report;
  r.threads = 0;
  r.memory_bytes = 0;
  r.seconds.clear();
  if (r.speed) {
    for (auto& row : r.speed->results) {
      row.ns_per_key = row.gb_per_s = 0;
      row.round_ns_per_key.assign(row.round_ns_per_key.size(), 0);
    }
  }
  return json_text(r);
}

// The slot of a hash in a table of 2^bits slots that reads its low or high
// bits, written out directly.
std::uint64_t slot_of(std::uint32_t h, unsigned bits, BitsFrom from) {
  if (bits == 0) return 0;
  return from == BitsFrom::low ? (h & ((std::uint64_t{1} << bits) - 1))
                               : (std::uint64_t{h} >> (32 - bits));
}

// The same for a function's value, 32 or 64 bits wide: a 64-bit value's
// top bits are those of the whole value.
std::uint64_t slot_of(const HashFunction& f, std::string_view key, unsigned bits, BitsFrom from) {
  const auto length = static_cast<std::uint32_t>(key.size());
  if (f.bits == 32) return slot_of(f.fn(key.data(), length), bits, from);
  const std::uint64_t h = f.wide(key.data(), length);
  if (bits == 0) return 0;
  return from == BitsFrom::low ? (h & ((std::uint64_t{1} << bits) - 1)) : h >> (64 - bits);
}

HashFunction by_name(std::string_view name) {
  for (const auto& f : available_hashes()) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no function " << name;
  return {};
}

TEST(CompareRegistry, PeersGiveTheirPublishedValues) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    const char* name;
    std::string key;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"MurmurHash3_x86_32", "", 0x00000000},
      {"MurmurHash3_x86_32", "hello", 0x248BFA47},
      {"MurmurHash3_x86_32", fox, 0x2E4FF723},
      {"XXH32", "", 0x02CC5D05},
      {"XXH3_low32", "", 0x38D394C2},  // low half of 0x2D06800538D394C2
      {"CRC32C2_8slice", "123456789", 0xAE1FA5B5},
      {"CRC32_4slice", "123456789", 0xCBF43926},
  };
  for (const auto& c : cases) {
    const HashFunction f = by_name(c.name);
    ASSERT_NE(f.fn, nullptr);
    EXPECT_EQ(f.fn(c.key.data(), static_cast<std::uint32_t>(c.key.size())), c.want)
        << c.name << " of \"" << c.key << "\"";
  }
  // The whole size_t, not its low half.
  const HashFunction std_hash = by_name("std_hash");
  ASSERT_EQ(std_hash.bits, 64u);
  EXPECT_EQ(std_hash.wide(fox.data(), static_cast<std::uint32_t>(fox.size())),
            std::hash<std::string_view>{}(fox));
}

TEST(CompareRegistry, HardwareCrcOnlyWhereTheCpuHasIt) {
  bool listed = false;
  for (const auto& f : available_hashes()) listed |= f.name == "CRC32C_sse42";
#if defined(__x86_64__)
  EXPECT_EQ(listed, __builtin_cpu_supports("sse4.2") != 0);
#endif
  if (!listed) GTEST_SKIP() << "no SSE4.2 here";
  const HashFunction hw = by_name("CRC32C_sse42");
  const HashFunction table = by_name("CRC32C_8slice");
  // Every length across the 8-byte steps and the byte tail, at odd addresses.
  std::vector<unsigned char> bytes(200);
  std::mt19937 rng(5);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  for (std::uint32_t n = 0; n < 100; ++n) {
    EXPECT_EQ(hw.fn(bytes.data() + 3, n), table.fn(bytes.data() + 3, n)) << n;
  }
}

TEST(CompareRegistry, ResolvesListsAndNamesTheValidOnes) {
  std::vector<HashFunction> out;
  std::string error;
  ASSERT_TRUE(resolve_hashes("tarn", out, error));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "FNV1A_Brisvalen");
  EXPECT_EQ(out[2].name, "CRC32C2_8slice");
  ASSERT_TRUE(resolve_hashes("all", out, error));
  EXPECT_EQ(out.size(), available_hashes().size());
  ASSERT_TRUE(resolve_hashes("xxh32,tarn,XXH32", out, error));
  ASSERT_EQ(out.size(), 4u);  // each once, in the order asked
  EXPECT_EQ(out[0].name, "XXH32");
  EXPECT_EQ(out[1].name, "FNV1A_Brisvalen");
  EXPECT_FALSE(resolve_hashes("tarn,nosuch", out, error));
  EXPECT_NE(error.find("'nosuch'"), std::string::npos) << error;
  EXPECT_NE(error.find("MurmurHash3_x86_32"), std::string::npos) << error;
  EXPECT_FALSE(resolve_hashes("tarn,", out, error));
}

TEST(CompareOptions, BitsLists) {
  struct Case {
    const char* text;
    std::vector<unsigned> want;  // empty: refused
  };
  const Case cases[] = {
      {"20", {20}},
      {"16,20,24", {16, 20, 24}},
      {"12-15", {12, 13, 14, 15}},
      {"24,8,10-11,8", {8, 10, 11, 24}},
      {"0", {0}},
      {"31", {31}},
      {"32", {32}},
      {"33", {}},
      {"-1", {}},
      {"5-3", {}},
      {"", {}},
      {"16,", {}},
      {"x", {}},
      {"1-2-3", {}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> out;
    std::string error;
    const bool ok = parse_bits(c.text, out, error);
    EXPECT_EQ(ok, !c.want.empty()) << c.text;
    if (ok) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_NE(error.find("--bits"), std::string::npos) << c.text;
    }
  }
}

// --threads, --random-runs and --seed as a user writes them: decimal, also
// with leading zeros (which CLI11 alone reads as octal), up to the largest
// (the models' settings with a model to run).
TEST(CompareOptions, WholeNumbersAreDecimal) {
  struct Case {
    std::vector<const char*> args;
    unsigned threads;
    unsigned random_runs;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {{"-j", "010"}, 10, 32, 1},
      {{"--threads", "1024"}, 1024, 32, 1},
      {{"--random-runs", "0100"}, 0, 100, 1},
      {{"--seed", "010"}, 0, 32, 10},
      {{"--seed", "0"}, 0, 32, 0},
      {{"--seed", "18446744073709551615"}, 0, 32, UINT64_MAX},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tarn-compare"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--table", "linear", "keys.txt"});
    Options options;
    std::ostringstream out, err;
    const std::string what = std::string(c.args[0]) + " " + c.args[1];
    ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options, out, err), -1)
        << what << ": " << err.str();
    EXPECT_EQ(options.threads, c.threads) << what;
    EXPECT_EQ(options.random_runs, c.random_runs) << what;
    EXPECT_EQ(options.seed, c.seed) << what;
  }
}

// --bits-from as the other names an option takes, without regard to case;
// a --load runs in the models that take it and is named in those that do
// not, in their text and their JSON.
TEST(CompareOptions, NamesIgnoreCaseAndEachModelTakesTheLoadsItCan) {
  for (const auto& [text, choice] : {std::pair{"LOW", BitsChoice::low},
                                     std::pair{" High ", BitsChoice::high},
                                     std::pair{"Both", BitsChoice::both}}) {
    BitsChoice parsed = BitsChoice::both;
    EXPECT_TRUE(parse_bits_from(text, parsed)) << text;
    EXPECT_EQ(parsed, choice) << text;
  }
  char name[] = "/tmp/tarn-compare-loads-XXXXXX";
  ::close(mkstemp(name));
  std::ofstream(name) << lines_of(random_keys(3000, 31));
  const auto run = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "--json", "--bits", "10",
                                           "--table", "tsl-robin,linear", "--load", "0.75", name});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json tables = nlohmann::json::parse(run.out)["tables"];
  auto asked = [](const nlohmann::json& model) {
    std::vector<double> loads;
    for (const auto& c : model["configs"]) {
      if (!c["asked_load"].is_null()) loads.push_back(c["asked_load"].get<double>());
    }
    return loads;
  };
  EXPECT_EQ(tables[0]["model"], "tsl-robin");
  EXPECT_EQ(asked(tables[0]), std::vector<double>{});
  EXPECT_EQ(tables[0]["loads_left_out"], nlohmann::json({0.75}));
  EXPECT_EQ(asked(tables[1]), (std::vector<double>{0.5, 0.75, 0.9}));
  EXPECT_EQ(tables[1]["loads_left_out"], nlohmann::json::array());
  const auto text = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "--bits", "10", "--table",
                                            "tsl-robin,linear", "--load", "0.75", name});
  std::remove(name);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  left out    --load 0.75: above tsl-robin's max load 0.5\n"),
            std::string::npos)
      << text.out;
  // Linear takes it: no such line in its block.
  EXPECT_EQ(text.out.find("left out"), text.out.rfind("left out")) << text.out;
}

// Tarn's three counted from a buffer with bytes after each key (their
// inlined forms read past the key) give the tables of the library's
// functions, for keys of every length from 1 to 80 and junk of every value
// after them.
TEST(CompareCounting, TarnFunctionsFromTheKeyBufferCountAsTheLibrarys) {
  const std::vector<HashFunction> trio = tarn_hashes();
  ASSERT_TRUE(is_tarn_trio(trio));
  constexpr unsigned kBits = 12;
  KeyCounter inlined(trio, kBits);
  std::vector<std::vector<std::uint32_t>> want(trio.size(),
                                               std::vector<std::uint32_t>(1u << kBits));
  std::mt19937 rng(9);
  std::vector<unsigned char> buffer(80 + kTrioSlack);
  for (int round = 0; round < 40; ++round) {
    for (std::uint32_t length = 1; length <= 80; ++length) {
      for (auto& b : buffer) b = static_cast<unsigned char>(rng());
      inlined.key_with_slack(buffer.data(), length);
      for (std::size_t f = 0; f < trio.size(); ++f) {
        ++want[f][trio[f].fn(buffer.data(), length) & ((1u << kBits) - 1)];
      }
    }
  }
  inlined.finish();
  for (std::size_t f = 0; f < trio.size(); ++f) {
    EXPECT_TRUE(std::equal(want[f].begin(), want[f].end(), inlined.table(f))) << trio[f].name;
  }
  // Any other list: key_with_slack is key().
  EXPECT_FALSE(is_tarn_trio(std::vector<HashFunction>{trio[1], trio[0], trio[2]}));
}

// The fingerprint's short path is XXH3's own: the same value as the
// library's entry point at every length across the paths' bounds (0, 16,
// 17, 128, 240), 1 standing for 0. The set's partitions, --part and the
// table models' order all rest on it.
// Counters sharing one set of tables, each on a thread of its own, count
// every key, whether their caches of hot keys hold it or not: distinct keys
// (where the cache steps aside), then a few hot keys on most lines, then
// distinct keys again, in Tarn's three's inlined forms and through the
// functions. The last counter stops early, so that the others add what
// they post to its slice themselves; with 2 bits, 8 counters share 4
// slots (some own none).
TEST(CompareCounting, SharedTablesCountEveryKeyThroughTheHotCache) {
  const std::vector<HashFunction> trio = tarn_hashes();
  struct Case {
    unsigned sharers, bits;
  };
  for (const Case c : {Case{2, 20}, Case{8, 16}, Case{8, 2}}) {
    for (const auto& functions : {trio, std::vector<HashFunction>{trio[1], trio[0], trio[2]}}) {
      const std::string what = std::to_string(c.sharers) + " counters, " +
                               std::to_string(c.bits) + " bits, " + std::string(functions[0].name) + " first";
      std::vector<std::unique_ptr<KeyCounter>> counters;
      counters.push_back(std::make_unique<KeyCounter>(functions, c.bits, c.sharers));
      for (unsigned t = 1; t < c.sharers; ++t) {
        counters.push_back(std::make_unique<KeyCounter>(functions, *counters[0]));
      }
      std::mt19937 rng(12);
      const std::vector<std::string> hot = random_keys(30, 16);
      std::vector<std::string> keys;
      for (int i = 0; i < 600000; ++i) {
        const bool hot_phase = i >= 200000 && i < 400000;
        keys.push_back(hot_phase && rng() % 8 != 0 ? hot[rng() % (1 + rng() % hot.size())]
                                                   : std::to_string(rng()) + "k");
      }
      // Counter t takes keys t, t + sharers, ...; the last only its first 1,000.
      std::vector<std::jthread> threads;
      for (unsigned t = 0; t < c.sharers; ++t) {
        threads.emplace_back([&, t] {
          std::vector<unsigned char> buffer(64 + kTrioSlack);
          const std::size_t end = t + 1 == c.sharers ? 1000 * c.sharers : keys.size();
          for (std::size_t i = t; i < end; i += c.sharers) {
            std::memcpy(buffer.data(), keys[i].data(), keys[i].size());
            counters[t]->key_with_slack(buffer.data(), static_cast<std::uint32_t>(keys[i].size()));
          }
        });
      }
      threads.clear();
      std::vector<std::vector<std::uint32_t>> want(functions.size(),
                                                   std::vector<std::uint32_t>(1u << c.bits));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i % c.sharers == c.sharers - 1 && i >= 1000 * c.sharers) continue;
        for (std::size_t f = 0; f < functions.size(); ++f) {
          ++want[f][functions[f].fn(keys[i].data(), static_cast<std::uint32_t>(keys[i].size())) &
                    ((1u << c.bits) - 1)];
        }
      }
      for (auto& counter : counters) counter->finish();
      for (std::size_t f = 0; f < functions.size(); ++f) {
        EXPECT_TRUE(std::equal(want[f].begin(), want[f].end(), counters[0]->table(f)))
            << what << ": " << functions[f].name;
      }
    }
  }
}

TEST(CompareCounting, FingerprintIsSeededXXH3AtEveryLength) {
  std::mt19937 rng(15);
  std::vector<unsigned char> key(300);
  for (int round = 0; round < 20; ++round) {
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (std::uint32_t length = 0; length <= key.size(); ++length) {
      const std::uint64_t want = XXH3_64bits_withSeed(key.data(), length, kFingerprintSeed);
      ASSERT_EQ(key_fingerprint(key.data(), length), want == 0 ? 1 : want) << length;
    }
  }
}

// Every size from the largest down: the folded table equals a count made
// directly at that size.
TEST(CompareCounting, FoldingEqualsADirectCountAtEverySize) {
  const auto keys = random_keys(50000, 1);
  std::vector<HashFunction> functions = {by_name("FNV1A_Brisvalen"), by_name("XXH32"),
                                         by_name("CRC32_4slice")};
  constexpr unsigned kBits = 18;
  KeyCounter counter(functions, kBits);
  for (const auto& k : keys) {
    counter.key(reinterpret_cast<const unsigned char*>(k.data()),
                static_cast<std::uint32_t>(k.size()));
  }
  counter.finish();
  for (std::size_t f = 0; f < functions.size(); ++f) {
    std::uint32_t* table = counter.table(f);
    for (unsigned bits = kBits;; --bits) {
      std::vector<std::uint32_t> direct(std::size_t{1} << bits);
      for (const auto& k : keys) {
        const std::uint32_t h = functions[f].fn(k.data(), static_cast<std::uint32_t>(k.size()));
        ++direct[h & (direct.size() - 1)];
      }
      ASSERT_TRUE(std::equal(direct.begin(), direct.end(), table))
          << functions[f].name << " at " << bits << " bits";
      if (bits == 0) break;
      fold_table(table, bits);
    }
  }
}

// The occupancy of one sorted column, at every size from 0 to 32 bits and
// from either end of the hash, equals a direct count of each slot. The
// hashes are clustered (many share their low or high bits, some repeat) so
// that slots of every size hold from none to all of the keys. Without a
// scratch array every size takes the pass over the values; with one, the
// sizes it holds are folded from the largest of them and the rest counted
// by their runs: with the whole array (the runs short), and with 1,000
// entries (sizes of up to 2^9 slots folded, the runs long).
TEST(CompareColumns, SortedColumnGivesEverySizeExactly) {
  std::mt19937_64 rng(21);
  std::vector<std::uint32_t> hashes;
  for (int i = 0; i < 30000; ++i) {
    const auto r = static_cast<std::uint32_t>(rng());
    switch (i % 4) {
      case 0: hashes.push_back(r); break;
      case 1: hashes.push_back(r & 0xFFFF0000u); break;          // low bits all 0
      case 2: hashes.push_back((r & 0x000003FFu) | 0xABC00000u); break;  // high bits shared
      case 3: hashes.push_back(hashes[rng() % hashes.size()]); break;    // a repeat
    }
  }
  hashes.push_back(0xFFFFFFFFu);
  hashes.push_back(0);
  // Every size; sizes all below the cut that 8 threads make (their slots
  // then come from the counts at the largest); sizes that skip some.
  std::vector<unsigned> every;
  for (unsigned b = 0; b <= 32; ++b) every.push_back(b);
  const std::vector<std::vector<unsigned>> size_lists = {every, {2, 3}, {1, 7, 20, 32}};
  for (const std::vector<unsigned>& sizes : size_lists) {
  for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
    for (const unsigned threads : {1u, 3u, 8u}) {
      std::vector<HashColumn> parts(3);
      for (std::size_t i = 0; i < hashes.size(); ++i) parts[i % 3].push(hashes[i]);
      SortBuffers buffers(hashes.size());
      buffers.sort_column(parts, from, 32, threads);
      for (const std::size_t scratch : {std::size_t{0}, hashes.size(), std::size_t{1000}}) {
      const std::vector<Occupancy> got = occupancy_of_sorted(
          buffers.sorted(), sizes, threads, buffers.scratch().first(scratch));
      ASSERT_EQ(got.size(), sizes.size());
      for (std::size_t j = 0; j < sizes.size(); ++j) {
        const unsigned b = sizes[j];
        std::map<std::uint64_t, std::uint64_t> slot_counts;
        for (const std::uint32_t h : hashes) {
          const std::uint64_t slot = slot_of(h, b, from);
          ++slot_counts[slot];
        }
        std::map<std::uint64_t, std::uint64_t> want_histogram;  // count -> slots
        unsigned __int128 pairs = 0;
        for (const auto& [slot, c] : slot_counts) {
          ++want_histogram[c];
          pairs += static_cast<unsigned __int128>(c) * (c - 1) / 2;
        }
        const Occupancy& occ = got[j];
        const std::string what = std::string(from == BitsFrom::low ? "low" : "high") + " " +
                                 std::to_string(b) + " bits, " + std::to_string(threads) +
                                 " threads, scratch " + std::to_string(scratch);
        EXPECT_EQ(occ.bits, b) << what;
        EXPECT_EQ(occ.keys, hashes.size()) << what;
        EXPECT_EQ(occ.occupied, slot_counts.size()) << what;
        EXPECT_TRUE(occ.pairs == pairs) << what;
        EXPECT_EQ(occ.largest, want_histogram.rbegin()->first) << what;
        EXPECT_EQ(occ.largest_slots, want_histogram.rbegin()->second) << what;
        std::vector<stats::SlotCount> want_sparse;
        if (occ.slots() != slot_counts.size()) {
          want_sparse.push_back({0, occ.slots() - slot_counts.size()});
        }
        for (const auto& [c, n] : want_histogram) want_sparse.push_back({c, n});
        EXPECT_EQ(occ.sparse_histogram(), want_sparse) << what;
      }
      }
    }
  }
  }
}

// The sorts that count as they sort give the occupancy that a direct
// count of each slot gives, at every size, in either order, from a column,
// from values and re-sorted from the other end; sorted on all 32 bits they
// are ascending. The cases: clustered values (slots of every size from none
// to all of the keys), every key in one bucket of the first pass at either
// end, one key, and enough keys that a bucket's slots are counted at 2^18
// before the runs take the larger sizes; sizes around the buckets' bits,
// and more threads than buckets.
TEST(CompareColumns, CountedSortsGiveEverySizeExactly) {
  std::mt19937_64 rng(55);
  auto clustered = [&] {
    std::vector<std::uint32_t> v;
    for (int i = 0; i < 30000; ++i) {
      const auto r = static_cast<std::uint32_t>(rng());
      switch (i % 4) {
        case 0: v.push_back(r); break;
        case 1: v.push_back(r & 0xFFFF0000u); break;
        case 2: v.push_back((r & 0x000003FFu) | 0xABC00000u); break;
        case 3: v.push_back(v[rng() % v.size()]); break;
      }
    }
    return v;
  };
  auto one_bucket = [&] {
    // The top 11 bits and the low 11 bits the same in every value: more
    // than the first pass's buckets take from either end.
    std::vector<std::uint32_t> v;
    for (int i = 0; i < 40000; ++i) {
      v.push_back((static_cast<std::uint32_t>(rng()) & 0x001FF800u) | 0xABE00005u);
    }
    return v;
  };
  auto many = [&] {
    std::vector<std::uint32_t> v(1u << 18);
    for (auto& x : v) x = static_cast<std::uint32_t>(rng());
    return v;
  };
  std::vector<unsigned> every;
  for (unsigned b = 0; b <= 32; ++b) every.push_back(b);
  constexpr unsigned p = SortBuffers::kPartitionBits;
  static_assert(p <= 11, "one bucket's values share 11 bits at either end");
  struct Case {
    const char* name;
    std::vector<std::uint32_t> values;
    std::vector<std::vector<unsigned>> size_lists;
    std::vector<unsigned> threads;
  };
  const std::vector<Case> cases = {
      {"clustered", clustered(), {every, {2, 3}, {p - 1, p, p + 1}, {1, 7, 20, 32}}, {1, 3}},
      {"one bucket", one_bucket(), {every, {p, p + 1, 31}}, {1, 3}},
      {"one key", {0x12345678u}, {every, {p}}, {1, 2050}},
      {"many", many(), {{9, 10, 11, 17, 18, 19, 20, 24, 32}}, {1, 4}},
  };
  // slots[k]: the slots holding k keys, by sorting the keys' slots.
  auto want_of = [](const std::vector<std::uint32_t>& values, unsigned b, BitsFrom from) {
    std::vector<std::uint64_t> slots;
    for (const std::uint32_t h : values) slots.push_back(slot_of(h, b, from));
    std::sort(slots.begin(), slots.end());
    std::map<std::uint64_t, std::uint64_t> want;  // keys in a slot -> slots
    for (std::size_t i = 0; i < slots.size();) {
      std::size_t j = i;
      while (j < slots.size() && slots[j] == slots[i]) ++j;
      ++want[j - i];
      i = j;
    }
    std::uint64_t occupied = 0;
    for (const auto& [keys, n] : want) occupied += n;
    if (occupied != (std::uint64_t{1} << b)) want[0] = (std::uint64_t{1} << b) - occupied;
    return want;
  };
  for (const Case& c : cases) {
    SortBuffers buffers(c.values.size());
    for (const std::vector<unsigned>& sizes : c.size_lists) {
      std::map<std::pair<unsigned, int>, std::map<std::uint64_t, std::uint64_t>> wants;
      for (const unsigned b : sizes) {
        for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
          wants[{b, static_cast<int>(from)}] = want_of(c.values, b, from);
        }
      }
      for (const unsigned threads : c.threads) {
        for (const unsigned bits : {sizes.back(), 32u}) {
          for (const BitsFrom first : {BitsFrom::low, BitsFrom::high}) {
            for (const bool from_values : {false, true}) {
              // Values in one array take the same path past the first pass.
              if (from_values && bits != 32) continue;
              const BitsFrom second = first == BitsFrom::low ? BitsFrom::high : BitsFrom::low;
              std::vector<HashColumn> parts(3);
              for (std::size_t i = 0; i < c.values.size(); ++i) parts[i % 3].push(c.values[i]);
              const std::string what = std::string(c.name) + ", sizes to " +
                                       std::to_string(sizes.back()) + ", " +
                                       std::to_string(threads) + " threads, on " +
                                       std::to_string(bits) + " bits" +
                                       (from_values ? ", from values" : "");
              const std::vector<Occupancy> got[2] = {
                  from_values
                      ? buffers.sort_and_count_values(c.values, first, bits, sizes, threads)
                      : buffers.sort_and_count_column(parts, first, bits, sizes, threads),
                  buffers.resort_reversed_and_count(bits, sizes, threads)};
              for (int k = 0; k < 2; ++k) {
                const BitsFrom from = k == 0 ? first : second;
                ASSERT_EQ(got[k].size(), sizes.size()) << what;
                for (std::size_t j = 0; j < sizes.size(); ++j) {
                  const Occupancy& occ = got[k][j];
                  std::map<std::uint64_t, std::uint64_t> have;
                  for (const auto& [count, slots] : occ.sparse_histogram()) have[count] = slots;
                  const std::string at = what + ", " + (from == BitsFrom::low ? "low " : "high ") +
                                         std::to_string(sizes[j]) + " bits";
                  EXPECT_EQ(occ.bits, sizes[j]) << at;
                  EXPECT_EQ(occ.keys, c.values.size()) << at;
                  EXPECT_EQ(have, (wants[{sizes[j], static_cast<int>(from)}])) << at;
                }
              }
              if (bits == 32) {
                std::vector<std::uint32_t> want;
                for (const std::uint32_t v : c.values) {
                  want.push_back(second == BitsFrom::low ? reverse_bits(v) : v);
                }
                std::sort(want.begin(), want.end());
                EXPECT_TRUE(std::equal(want.begin(), want.end(), buffers.sorted().begin(),
                                       buffers.sorted().end()))
                    << what;
              }
            }
          }
        }
      }
    }
  }
}

// Columns long enough to take several mappings each, sorted on one thread
// (several blocks to each piece of the first pass) and on more (a piece of
// the work each block), come out as the whole array sorted, and the
// columns are cleared.
TEST(CompareColumns, ColumnsOfManyMappingsSortAsOneArray) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> values(700000);
  for (auto& v : values) v = static_cast<std::uint32_t>(rng());
  std::vector<std::uint32_t> want;
  for (const std::uint32_t v : values) want.push_back(reverse_bits(v));
  std::sort(want.begin(), want.end());
  for (const unsigned threads : {1u, 3u, 8u}) {
    // The first part spans three mappings, the second one.
    std::vector<HashColumn> parts(2);
    for (std::size_t i = 0; i < values.size(); ++i) parts[i < 600000 ? 0 : 1].push(values[i]);
    std::vector<std::uint32_t> stored;
    for (const HashColumn& part : parts) {
      for (std::size_t b = 0; b < part.block_count(); ++b) {
        stored.insert(stored.end(), part.block(b).begin(), part.block(b).end());
      }
    }
    ASSERT_TRUE(stored == values) << threads << " threads";
    SortBuffers buffers(values.size(), threads);
    buffers.sort_column(parts, BitsFrom::low, 32, threads);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buffers.sorted().begin(),
                           buffers.sorted().end()))
        << threads << " threads";
    EXPECT_EQ(parts[0].size() + parts[1].size(), 0u);
    EXPECT_EQ(parts[0].block_count() + parts[1].block_count(), 0u);
  }
}

// With a team of threads alive, passes of at most its size on the thread
// that made it run on the team, others (more threads, another thread's)
// start their own, at the same time: every sort, pass after pass, comes
// out the whole array sorted. Another thread's sorts run on while teams
// start and end, so that under the thread sanitizer its passes are seen
// never to touch a team's state.
TEST(CompareColumns, SortsOnATeamAsWithout) {
  std::mt19937 rng(8);
  std::vector<std::uint32_t> values(300000);
  for (auto& v : values) v = static_cast<std::uint32_t>(rng());
  std::vector<std::uint32_t> want;
  for (const std::uint32_t v : values) want.push_back(reverse_bits(v));
  std::sort(want.begin(), want.end());
  auto sorts_right = [&](unsigned threads) {
    std::vector<HashColumn> parts(3);
    for (std::size_t i = 0; i < values.size(); ++i) parts[i % 3].push(values[i]);
    SortBuffers buffers(values.size(), threads);
    buffers.sort_column(parts, BitsFrom::low, 32, threads);
    return std::equal(want.begin(), want.end(), buffers.sorted().begin(), buffers.sorted().end());
  };
  std::atomic<bool> teams_done{false};
  int other_sorts = 0;
  bool other_right = true;
  std::thread other([&] {
    // Until the teams are gone, and once more after.
    for (bool last = false; !last; ++other_sorts) {
      last = teams_done.load();
      other_right = sorts_right(4) && other_right;
    }
  });
  for (const unsigned team_size : {3u, 8u}) {
    const ThreadTeam team(team_size);
    for (const unsigned threads : {1u, 3u, 8u, 3u, 12u}) {
      EXPECT_TRUE(sorts_right(threads)) << "team of " << team_size << ", " << threads << " threads";
    }
  }
  teams_done = true;
  other.join();
  EXPECT_TRUE(other_right) << "another thread's sorts, over " << other_sorts;
}

// Distinct values with weights (the keys each stands for), sorted with
// their indices: every size's occupancy equals a direct count of each
// slot's keys, weights of 1, of a few and past 2^32 included, on any number
// of threads; and sorted carrying their weights, the heavy ones cut to the
// most an element carries (UINT32_MAX).
TEST(CompareColumns, WeightedSortGivesEverySizeExactly) {
  std::mt19937_64 rng(33);
  std::vector<std::uint32_t> hashes;
  std::vector<std::uint64_t> weights;
  for (int i = 0; i < 20000; ++i) {
    const auto r = static_cast<std::uint32_t>(rng());
    // Some values shared by two keys, some clustered at either end.
    const std::uint32_t h = i % 5 == 0 && i > 0   ? hashes[rng() % hashes.size()]
                            : i % 5 == 1 ? (r & 0xFFFF0000u)
                            : i % 5 == 2 ? ((r & 0x3FFu) | 0xABC00000u)
                                         : r;
    hashes.push_back(h);
    const std::uint64_t pick = rng() % 10;
    weights.push_back(pick < 6 ? 1 : pick < 9 ? 2 + rng() % 40 : (std::uint64_t{1} << 33) + rng() % 7);
  }
  std::vector<unsigned> every;
  for (unsigned b = 0; b <= 32; ++b) every.push_back(b);
  const std::vector<std::vector<unsigned>> size_lists = {every, {2, 3}, {1, 7, 20, 32}};
  std::vector<std::uint64_t> light = weights;
  for (std::uint64_t& w : light) w = std::min<std::uint64_t>(w, UINT32_MAX);
  for (const std::vector<unsigned>& sizes : size_lists) {
    for (const unsigned threads : {1u, 3u, 8u}) {
    for (const bool carried : {false, true}) {
      const std::vector<std::uint64_t>& weights_of = carried ? light : weights;
      std::vector<HashColumn> parts(3);
      // Parts in order: the indices are those of the concatenation.
      for (std::size_t i = 0; i < hashes.size(); ++i) parts[i * 3 / hashes.size()].push(hashes[i]);
      WeightedSortBuffers buffers(hashes.size());
      if (carried) {
        buffers.sort_column(parts, BitsFrom::low, 32, threads, light);
      } else {
        buffers.sort_column(parts, BitsFrom::low, 32, threads);
      }
      for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
        if (from == BitsFrom::high) buffers.resort_reversed(32, threads);
        const std::vector<Occupancy> got =
            carried ? occupancy_of_sorted(buffers.sorted(), sizes, threads)
                    : occupancy_of_sorted(buffers.sorted(), buffers.gather_weights(weights, threads),
                                          sizes, threads);
        ASSERT_EQ(got.size(), sizes.size());
        for (std::size_t j = 0; j < sizes.size(); ++j) {
          const unsigned b = sizes[j];
          std::map<std::uint64_t, std::uint64_t> slot_keys;
          for (std::size_t i = 0; i < hashes.size(); ++i) {
            const std::uint32_t h = hashes[i];
            const std::uint64_t slot = slot_of(h, b, from);
            slot_keys[slot] += weights_of[i];
          }
          std::map<std::uint64_t, std::uint64_t> want;  // keys in a slot -> slots
          for (const auto& [slot, c] : slot_keys) ++want[c];
          const Occupancy& occ = got[j];
          const std::string what = std::string(from == BitsFrom::low ? "low " : "high ") +
                                   std::to_string(b) + " bits, " + std::to_string(threads) +
                                   " threads" + (carried ? ", carried" : "");
          EXPECT_EQ(occ.occupied, slot_keys.size()) << what;
          EXPECT_EQ(occ.largest, want.rbegin()->first) << what;
          std::map<std::uint64_t, std::uint64_t> have;
          for (std::size_t k = 1; k < occ.small.size(); ++k) {
            if (occ.small[k] != 0) have[k] = occ.small[k];
          }
          for (const auto& [k, n] : occ.large) have[k] = n;
          EXPECT_EQ(have, want) << what;
        }
      }
    }
    }
  }
}

// The rows that analyse_scan makes of distinct keys with weights (the keys
// each stands for; hashes[f][i] is function f's hash of key i), against
// each slot's keys summed directly: the counts, the fullest slot, the
// colliding pairs and, where it is kept, the histogram, at sizes from both
// ends, read from the low bits and from the high. The keys are two
// threads' columns, in order.
void expect_weighted_rows(const std::vector<std::vector<std::uint32_t>>& hashes,
                          const std::vector<std::uint64_t>& weights, unsigned threads,
                          const std::string& what) {
  static constexpr std::string_view kNames[] = {"first", "second"};
  const std::size_t n = weights.size();
  const std::size_t f = hashes.size();
  ASSERT_LE(f, std::size(kNames));
  ScanResult scan;
  scan.columns.resize(f);
  for (auto& column : scan.columns) column.resize(2);
  scan.weights.resize(2);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t h = 0; h < f; ++h) scan.columns[h][i * 2 / n].push(hashes[h][i]);
    scan.weights[i * 2 / n].push(weights[i]);
    total += weights[i];
  }
  scan.elements = n;
  scan.counted = scan.keys = total;
  Options options;
  options.all_lines = true;
  options.json = true;  // the histograms kept
  for (std::size_t h = 0; h < f; ++h) options.hashes.push_back({kNames[h], nullptr});
  const std::vector<unsigned> sizes = {0, 1, 2, 3, 16, 30, 31, 32};
  Progress progress(false, stderr, std::nullopt);
  const std::vector<Row> rows = analyse_scan(scan, options, sizes, threads, progress);
  ASSERT_EQ(rows.size(), 2 * sizes.size() * f) << what;
  std::size_t r = 0;
  for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
    for (const unsigned b : sizes) {
      for (std::size_t h = 0; h < f; ++h) {
        const Row& row = rows[r++];
        const std::string where = what + ", " + std::string(kNames[h]) +
                                  (from == BitsFrom::low ? ", low " : ", high ") +
                                  std::to_string(b) + " bits, " + std::to_string(threads) +
                                  " threads";
        ASSERT_EQ(row.hash, kNames[h]) << where;
        ASSERT_EQ(row.from, from) << where;
        ASSERT_EQ(row.bits, b) << where;
        std::map<std::uint64_t, std::uint64_t> slot_keys;
        for (std::size_t i = 0; i < n; ++i) slot_keys[slot_of(hashes[h][i], b, from)] += weights[i];
        std::map<std::uint64_t, std::uint64_t> want;  // keys in a slot -> slots
        stats::Pairs pairs = 0;
        for (const auto& [slot, c] : slot_keys) {
          ++want[c];
          pairs += static_cast<stats::Pairs>(c) * (c - 1) / 2;
        }
        const std::uint64_t slots = std::uint64_t{1} << b;
        const stats::Tally& t = row.figures.observed;
        EXPECT_EQ(t.keys, total) << where;
        EXPECT_EQ(t.slots, slots) << where;
        EXPECT_EQ(t.free, slots - slot_keys.size()) << where;
        EXPECT_EQ(t.collisions, total - slot_keys.size()) << where;
        EXPECT_EQ(t.largest, want.rbegin()->first) << where;
        EXPECT_EQ(t.largest_slots, want.rbegin()->second) << where;
        EXPECT_TRUE(t.pairs == pairs) << where;
        std::vector<stats::SlotCount> histogram;
        if (want.rbegin()->first <= kHistogramLimit) {
          if (slots != slot_keys.size()) histogram.push_back({0, slots - slot_keys.size()});
          for (const auto& [c, k] : want) histogram.push_back({c, k});
        }
        EXPECT_EQ(row.histogram, histogram) << where;
      }
    }
  }
}

// Hashes of `n` keys for two functions: random, some shared with an
// earlier key, some with their low bits or their high bits alike, and the
// two extremes.
std::vector<std::vector<std::uint32_t>> clustered_hashes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint32_t>> hashes(2);
  for (auto& column : hashes) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<std::uint32_t>(rng());
      column.push_back(i == 0                ? 0u
                       : i == 1              ? 0xFFFFFFFFu
                       : i % 7 == 0          ? column[rng() % i]
                       : i % 7 == 1          ? (r & 0xFFFF0000u)
                       : i % 7 == 2          ? ((r & 0x3FFu) | 0xABC00000u)
                                             : r);
    }
  }
  return hashes;
}

// A distinct key counted 2^32 times or more does not fit an element's
// bottom half: the weighted sort then carries the key's index and looks its
// weight up. Weights at either side of that limit, alone and mixed with
// small ones (two heavy keys in one slot at every size), give the rows of
// each slot's keys summed.
TEST(CompareColumns, WeightsPastAnElementsHalfGiveTheSameRows) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  const auto hashes = clustered_hashes(4000, 71);
  std::mt19937_64 rng(72);
  std::vector<std::uint64_t> light;
  for (std::size_t i = 0; i < hashes[0].size(); ++i) {
    light.push_back(rng() % 10 < 6 ? 1 : 2 + rng() % 40);
  }
  struct Heavy {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint64_t>> keys;  // index, weight
  };
  const Heavy cases[] = {
      {"light weights", {}},
      {"the most an element carries", {{5, k32 - 1}}},
      {"the least it does not", {{5, k32}}},
      {"mixed", {{0, k32}, {1, 3 * k32 + 5}, {5, k32 - 1}, {9, (k32 << 8) + 1}, {10, k32 << 4}}},
  };
  for (const Heavy& c : cases) {
    std::vector<std::uint64_t> weights = light;
    auto same_hashes = hashes;
    for (const auto& [i, w] : c.keys) weights[i] = w;
    // Keys 9 and 10 share their hashes.
    for (auto& column : same_hashes) column[10] = column[9];
    for (const unsigned threads : {1u, 4u}) {
      expect_weighted_rows(same_hashes, weights, threads, c.what);
    }
  }
}

// A set's count beside a fingerprint, taken past 2^32 - 1 by single keys
// and by the reader's largest batches of repeats (2^31 - 1), interleaved,
// while the set grows around it: each key's weight is every key added, and
// the rows of those weights are the keys summed per slot.
TEST(CompareCounting, KeyCountsPast2To32MoveToTheirWeights) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t kBatch = 0x7FFFFFFFu;  // the most repeats a reader holds
  struct Heavy {
    const char* what;
    std::vector<std::uint64_t> adds;  // after the key itself
  };
  const Heavy heavy[] = {
      {"2^32 - 1, kept in the set", {k32 - 2}},
      {"2^32 by one more", {k32 - 2, 1}},
      {"2^32 at once", {k32 - 1}},
      {"batches past 2^33", {kBatch, kBatch, 1, kBatch, kBatch, kBatch}},
      {"a batch onto 2^32 - 1", {k32 - 2, kBatch}},
      {"2^40 in batches", std::vector<std::uint64_t>(513, kBatch)},
  };
  FingerprintSet set(FingerprintSet::WithValues{}, 0, 0, nullptr);
  WeightColumn weights;
  std::vector<std::uint64_t> fingerprints, want;
  std::mt19937_64 rng(81);
  auto insert = [&] {
    const std::uint64_t fp = rng() | 1;  // never 0, an empty slot
    bool added = false;
    std::uint64_t* value = set.insert_value(fp, added);
    ASSERT_TRUE(added);
    *value = KeyCount::first(weights.size());
    weights.push(0);
    fingerprints.push_back(fp);
    want.push_back(1);
  };
  for (std::size_t h = 0; h < std::size(heavy); ++h) insert();
  // The heavy keys' adds in turn, new light keys and a repeat of one between
  // each: the set grows from its least capacity several times.
  std::vector<std::size_t> next(std::size(heavy));
  for (bool more = true; more;) {
    more = false;
    for (std::size_t h = 0; h < std::size(heavy); ++h) {
      if (next[h] == heavy[h].adds.size()) continue;
      more = true;
      const std::uint64_t keys = heavy[h].adds[next[h]++];
      KeyCount::add(*set.find_value(fingerprints[h]), keys, weights);
      want[h] += keys;
      for (int i = 0; i < 4; ++i) insert();
      const std::size_t k = std::size(heavy) + rng() % (fingerprints.size() - std::size(heavy));
      bool added = true;
      KeyCount::add(*set.insert_value(fingerprints[k], added), 1, weights);
      ASSERT_FALSE(added);
      ++want[k];
    }
  }
  ASSERT_GT(set.size(), 2 * FingerprintSet::kMinCapacity);
  set.for_each_value([&](std::uint64_t value) { KeyCount::settle(value, weights); });
  std::vector<std::uint64_t> got;
  for (std::size_t b = 0; b < weights.block_count(); ++b) {
    got.insert(got.end(), weights.block(b).begin(), weights.block(b).end());
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t h = 0; h < std::size(heavy); ++h) EXPECT_EQ(got[h], want[h]) << heavy[h].what;
  EXPECT_TRUE(got == want);
  // Two heavy keys share a slot at every size.
  auto hashes = clustered_hashes(got.size(), 82);
  for (auto& column : hashes) column[3] = column[2];
  for (const unsigned threads : {1u, 4u}) {
    expect_weighted_rows(hashes, got, threads, "set's counts");
  }
}

// A column too small for every thread asked is sorted, counted and
// analysed on fewer: 3 * 2^18 values and a few take one thread at -j 1,
// two at -j 2 and three at -j 8, and give the same rows on each.
TEST(CompareColumns, ColumnOnFewerThreadsThanAskedGivesTheSameRows) {
  const std::size_t n = (std::size_t{3} << 18) + 5;
  std::mt19937 rng(21);
  std::vector<std::uint32_t> hashes(n);
  for (auto& h : hashes) h = static_cast<std::uint32_t>(rng());
  const std::vector<unsigned> sizes = {4, 12, 18, 20, 26, 32};
  std::vector<Row> first;
  for (const unsigned threads : {1u, 2u, 8u}) {
    ScanResult scan;
    scan.columns.resize(1);
    scan.columns[0].resize(2);
    for (std::size_t i = 0; i < n; ++i) scan.columns[0][i * 2 / n].push(hashes[i]);
    scan.elements = n;
    scan.counted = scan.keys = n;
    Options options;
    options.json = true;  // the histograms kept
    options.hashes.push_back({"only", nullptr});
    Progress progress(false, stderr, std::nullopt);
    const std::vector<Row> rows = analyse_scan(scan, options, sizes, threads, progress);
    ASSERT_EQ(rows.size(), 2 * sizes.size()) << threads << " threads";
    if (first.empty()) {
      first = rows;
      continue;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::string what = std::to_string(threads) + " threads, row " + std::to_string(r);
      const stats::Tally& got = rows[r].figures.observed;
      const stats::Tally& want = first[r].figures.observed;
      EXPECT_EQ(rows[r].bits, first[r].bits) << what;
      EXPECT_EQ(got.keys, want.keys) << what;
      EXPECT_EQ(got.free, want.free) << what;
      EXPECT_EQ(got.collisions, want.collisions) << what;
      EXPECT_EQ(got.largest, want.largest) << what;
      EXPECT_EQ(got.largest_slots, want.largest_slots) << what;
      EXPECT_TRUE(got.pairs == want.pairs) << what;
      EXPECT_EQ(rows[r].histogram, first[r].histogram) << what;
      EXPECT_EQ(rows[r].figures.collisions_p_value, first[r].figures.collisions_p_value) << what;
    }
  }
}

// A column sorted on its top bits only is grouped by those bits, which is
// all the occupancy needs; sorted on all 32 it is ascending.
TEST(CompareColumns, SortsOnTheBitsAsked) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> values(200000);
  for (auto& v : values) v = rng();
  for (const unsigned bits : {4u, 11u, 15u, 22u, 23u, 32u}) {
    std::vector<HashColumn> parts(1);
    for (const auto v : values) parts[0].push(v);
    SortBuffers buffers(values.size());
    buffers.sort_column(parts, BitsFrom::high, bits, 2);
    const auto sorted = buffers.sorted();
    ASSERT_EQ(sorted.size(), values.size());
    std::vector<std::uint32_t> want = values;
    std::sort(want.begin(), want.end());
    std::vector<std::uint32_t> got(sorted.begin(), sorted.end());
    const std::uint32_t mask = bits == 32 ? ~0u : ~(~0u >> bits);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [mask](std::uint32_t a, std::uint32_t b) { return (a & mask) < (b & mask); }))
        << bits;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << bits;  // the same values
  }
  EXPECT_EQ(reverse_bits(1u), 0x80000000u);
  EXPECT_EQ(reverse_bits(0x12345678u), 0x1E6A2C48u);
}

// The rows through the whole run equal those of dense tables counted at
// their own size, and the high-bit rows those of tables indexed by the top
// bits: of a 64-bit value, the top of the whole value.
TEST(CompareCounting, RowsEqualTablesCountedAtTheirSize) {
  const auto keys = random_keys(20000, 2);
  const std::vector<HashFunction> functions = {by_name("FNV1A_Pair16"), by_name("std_hash"),
                                               by_name("XXH64")};
  const std::vector<unsigned> sizes = {0, 3, 9, 14, 15, 17, 32};
  Options options = options_for(functions, sizes);
  options.bits_from = BitsChoice::both;
  const Report report = compare_text(options, lines_of(keys));
  ASSERT_EQ(report.results.size(), 2 * sizes.size() * functions.size());
  std::size_t at = 0;
  for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
    for (const unsigned bits : sizes) {
      for (std::size_t f = 0; f < functions.size(); ++f, ++at) {
        std::map<std::uint64_t, std::uint32_t> table;
        for (const auto& k : keys) ++table[slot_of(functions[f], k, bits, from)];
        std::uint64_t collisions = 0, largest = 0;
        for (const auto& [slot, c] : table) {
          collisions += c - 1;
          largest = std::max<std::uint64_t>(largest, c);
        }
        const Row& got = report.results[at];
        const std::string what = std::string(functions[f].name) + " " + std::to_string(bits);
        EXPECT_EQ(got.hash, functions[f].name);
        EXPECT_EQ(got.bits, bits);
        EXPECT_EQ(got.from, from) << what;
        EXPECT_EQ(got.figures.observed.collisions, collisions) << what;
        EXPECT_EQ(got.figures.observed.free, (std::uint64_t{1} << bits) - table.size()) << what;
        EXPECT_EQ(got.figures.observed.largest, largest) << what;
        if (bits <= 17 && from == BitsFrom::low) {
          std::vector<std::uint32_t> dense(std::size_t{1} << bits);
          for (const auto& [slot, c] : table) dense[slot] = c;
          EXPECT_EQ(got.histogram, analyse_table(dense.data(), bits, keys.size()).histogram)
              << what;
        }
      }
    }
  }
}

// Every line of a file with repeats counted by its distinct keys and their
// counts: the plan takes that form, and the rows are those of counting
// every line, at every size from both ends, on one thread or several with
// many ranges each (hot keys that stay in the readers' caches, keys met
// once that pass through them, repeats posted when a key leaves).
TEST(CompareRun, EveryLineCountedByItsDistinctKeys) {
  // Far more lines than distinct keys, so that the plan takes the weights.
  // Half the keys longer than 16 bytes, which their readers post as hashes.
  auto distinct = random_keys(30000, 17);
  for (std::size_t d = 1; d < distinct.size(); d += 2) distinct[d] += std::string(1 + d % 40, 'k');
  std::vector<std::uint64_t> times(distinct.size(), 1);
  std::vector<std::string> keys = distinct;
  std::mt19937 rng(4);
  for (int i = 0; i < 600000; ++i) {
    const std::size_t k = i % 3 == 0 ? rng() % distinct.size() : rng() % 300;
    keys.push_back(distinct[k]);
    ++times[k];
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::string text = lines_of(keys);
  // A 64-bit function's two words travel together: posted, weighted, sorted.
  const std::vector<HashFunction> functions = {by_name("XXH32"), by_name("CRC32C2_8slice"),
                                               by_name("XXH64")};
  const std::vector<unsigned> sizes = {0, 4, 11, 16, 22, 32};
  Options options = options_for(functions, sizes, true);
  options.bits_from = BitsChoice::both;
  for (const bool stream : {false, true}) {
    Source source;
    MemoryFile how;
    how.stream = stream;
    memory_source(source, text, how);
    Environment env;
    Progress progress(false, env.err, source.size);
    const auto plan = make_plan(options, source, env, progress);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->weighted) << (stream ? "stream" : "file");
  }
  for (const bool stream : {false, true}) {
  for (const unsigned threads : {1u, 4u}) {
    options.threads = threads;
    MemoryFile how;
    how.stream = stream;
    const Report report = compare_text(options, text, how, 64 << 10);
    ASSERT_EQ(report.results.size(), 2 * sizes.size() * functions.size());
    std::size_t at = 0;
    for (const BitsFrom from : {BitsFrom::low, BitsFrom::high}) {
      for (const unsigned bits : sizes) {
        for (std::size_t f = 0; f < functions.size(); ++f, ++at) {
          // Each distinct key's slot takes the times it was written.
          std::map<std::uint64_t, std::uint64_t> table;
          for (std::size_t d = 0; d < distinct.size(); ++d) {
            table[slot_of(functions[f], distinct[d], bits, from)] += times[d];
          }
          std::map<std::uint64_t, std::uint64_t> want;  // keys in a slot -> slots
          for (const auto& [slot, c] : table) ++want[c];
          const Row& got = report.results[at];
          const std::string what = std::string(functions[f].name) + " " + std::to_string(bits) +
                                   ", " + std::to_string(threads) + " threads" +
                                   (stream ? ", stream" : "");
          EXPECT_EQ(got.bits, bits) << what;
          EXPECT_EQ(got.from, from) << what;
          EXPECT_EQ(got.figures.observed.keys, keys.size()) << what;
          EXPECT_EQ(got.figures.observed.free, (std::uint64_t{1} << bits) - table.size()) << what;
          EXPECT_EQ(got.figures.observed.largest, want.rbegin()->first) << what;
          if (!got.histogram.empty()) {
            std::map<std::uint64_t, std::uint64_t> have;
            for (const auto& [k, slots] : got.histogram) {
              if (k != 0) have[k] = slots;
            }
            EXPECT_EQ(have, want) << what;
          }
        }
      }
    }
  }
  }
}

// Without --bits the sizes are chosen from the keys counted: the same rows
// as asking for those sizes.
TEST(CompareRun, DefaultSizesGiveTheRowsAskedFor) {
  auto distinct = random_keys(40000, 12);
  std::vector<std::string> keys = distinct;
  keys.insert(keys.end(), distinct.begin(), distinct.begin() + 30000);  // duplicates
  std::vector<HashFunction> functions = {by_name("CRC32C2_8slice"), by_name("XXH3_low32")};
  const std::string text = lines_of(keys);
  const Report chosen = compare_text(options_for(functions, {}), text);
  EXPECT_EQ(chosen.bits, (std::vector<unsigned>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  const Report asked = compare_text(options_for(functions, chosen.bits), text);
  ASSERT_EQ(chosen.results.size(), asked.results.size());
  for (std::size_t i = 0; i < chosen.results.size(); ++i) {
    EXPECT_EQ(chosen.results[i].histogram, asked.results[i].histogram) << i;
  }
}

// A row's numbers on tables whose answer is known by hand.
TEST(CompareCounting, RowsOfKnownTables) {
  struct Case {
    std::vector<std::uint32_t> table;
    std::uint64_t free, collisions, largest, largest_slots;
    std::vector<std::uint64_t> histogram;  // empty: not kept
  };
  const std::uint32_t huge = (1u << 20) + 5;
  const Case cases[] = {
      {{0, 3, 1, 0, 0, 3, 1, 0}, 4, 4, 3, 2, {4, 2, 0, 2}},
      // Eight empty slots, then counts from 64 up.
      {{0, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 70, 0, 0, 64, 2}, 11, 63 + 69 + 63 + 1, 70, 1,
       [] {
         std::vector<std::uint64_t> h(71);
         h[0] = 11, h[1] = 1, h[2] = 1, h[64] = 2, h[70] = 1;
         return h;
       }()},
      // Either side of the dense part of the histogram (4,096).
      {{4095, 4096, 0, 1}, 1, 4094 + 4095, 4096, 1,
       [] {
         std::vector<std::uint64_t> h(4097);
         h[0] = 1, h[1] = 1, h[4095] = 1, h[4096] = 1;
         return h;
       }()},
      {{0, 0}, 2, 0, 0, 2, {2}},
      {{7}, 0, 6, 7, 1, {0, 0, 0, 0, 0, 0, 0, 1}},
      // A count past the histogram's limit: no histogram, no test.
      {{huge, 3}, 0, huge - 1 + 2, huge, 1, {}},
  };
  for (const auto& c : cases) {
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < c.table.size()) ++bits;
    std::uint64_t keys = 0;
    for (const auto k : c.table) keys += k;
    const Row row = analyse_table(c.table.data(), bits, keys);
    const std::string what = std::to_string(c.table.size()) + " slots, " + std::to_string(keys) + " keys";
    EXPECT_EQ(row.figures.observed.slots, c.table.size()) << what;
    EXPECT_EQ(row.figures.observed.free, c.free) << what;
    EXPECT_EQ(row.figures.observed.collisions, c.collisions) << what;  // keys - slots in use
    EXPECT_EQ(row.figures.observed.collisions, keys - (row.figures.observed.slots - row.figures.observed.free)) << what;
    EXPECT_EQ(row.figures.observed.largest, c.largest) << what;
    EXPECT_EQ(row.figures.observed.largest_slots, c.largest_slots) << what;
    EXPECT_EQ(row.histogram, stats::sparse_histogram(c.histogram)) << what;
    // The report writes the histogram out whole, and the random hash's
    // beside it, as long.
    Report report;
    report.results = {row};
    const auto json = nlohmann::json::parse(json_text(report));
    EXPECT_EQ(json["results"][0]["histogram"].get<std::vector<std::uint64_t>>(), c.histogram)
        << what;
    EXPECT_EQ(json["results"][0]["histogram_expected"].get<std::vector<double>>(),
              stats::expected_occupancy(keys, c.table.size(), c.histogram.size()))
        << what;
    if (c.histogram.empty()) {
      EXPECT_EQ(row.figures.chi_square.dof, 0) << what;
    }
  }
}

// The rows' memory bound holds at its extreme: slots holding 1, 2, ..., d
// keys (a distinct count each, every one a histogram entry), where slots
// outnumber the counts and where the counts outnumber the slots.
TEST(CompareCounting, RowsHistogramsWithinTheirBound) {
  struct Case {
    unsigned bits;
    std::uint64_t d;  // the staircase's height: d (d + 1) / 2 keys
  };
  for (const Case c : {Case{4, 10}, Case{20, 100}, Case{2, 10}, Case{0, 5}, Case{12, 1500}}) {
    const std::uint64_t slots = std::uint64_t{1} << c.bits;
    std::vector<std::uint32_t> sorted;
    std::uint64_t keys = 0;
    // Count j + 1 in slot j while slots last; the rest piles into the last.
    for (std::uint64_t j = 0; j < c.d; ++j) {
      const std::uint64_t slot = std::min(j, slots - 1);
      for (std::uint64_t i = 0; i <= j; ++i, ++keys) {
        sorted.push_back(static_cast<std::uint32_t>((slot << (32 - c.bits)) + keys % 1000));
      }
    }
    std::sort(sorted.begin(), sorted.end());
    const unsigned size[] = {c.bits};
    const Row row = analyse_occupancy(occupancy_of_sorted(sorted, size, 1)[0]);
    const std::uint64_t bound = rows_bytes(keys, size, 1) / sizeof(stats::SlotCount);
    const std::string what = std::to_string(keys) + " keys in 2^" + std::to_string(c.bits);
    ASSERT_EQ(row.figures.observed.keys, keys) << what;
    EXPECT_LE(row.histogram.size(), bound) << what;
    // With slots to spare the staircase fills the bound: d counts and 0.
    if (slots > c.d) {
      EXPECT_EQ(row.histogram.size(), bound) << what;
    }
  }
}

// Each distinct key counts once, whether its repeats come right after it
// (inside the prefetch window) or long after, on any number of threads,
// from a file or a stream (where the set starts small and grows), and
// whether the reader's cache of recent keys is on or off: a first trial of
// distinct keys turns it off, and the repeats after it reach the set.
// Each distinct key hashed once, by the library's functions: keys of up to
// 16 bytes travel to their owner as bytes, longer ones as the hashes their
// reader took (Tarn's three in their inlined forms), on every path.
TEST(CompareScan, DuplicatesCountedOnce) {
  std::vector<std::string> distinct;
  {
    std::set<std::string> seen;
    const auto hex = random_keys(30000, 3);
    for (std::size_t i = 0; i < hex.size(); ++i) {
      // 1 to 63 bytes: both sides of the copied keys' bound and of the
      // inlined forms' tails.
      std::string k = i % 4 == 0 ? hex[i].substr(0, 1 + i % 15) : hex[i] + std::string(i % 48, 'x');
      if (seen.insert(k).second) distinct.push_back(k);
    }
  }
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < KeyPoster::kRecentTrial; ++i) {
    keys.push_back("trial-" + std::to_string(i));  // no hex key
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    keys.push_back(distinct[i]);
    if (i % 3 == 0) keys.push_back(distinct[i]);            // at once
    if (i % 5 == 0) keys.push_back(distinct[i / 2]);        // much later
    if (i % 7 == 0 && i >= 9) keys.push_back(distinct[i - 9]);  // inside the window
  }
  distinct.insert(distinct.end(), keys.begin(), keys.begin() + KeyPoster::kRecentTrial);
  const std::string text = lines_of(keys);
  for (const auto& functions : {std::vector<HashFunction>{by_name("XXH32")}, tarn_hashes()}) {
  std::vector<std::vector<std::uint32_t>> want(functions.size());
  for (std::size_t f = 0; f < functions.size(); ++f) {
    for (const auto& k : distinct) {
      want[f].push_back(functions[f].fn(k.data(), static_cast<std::uint32_t>(k.size())));
    }
    std::sort(want[f].begin(), want[f].end());
  }
  std::vector<std::uint32_t> first_in_order;
  for (const bool stream : {false, true}) {
    for (const unsigned threads : {1u, 2u, 5u}) {
    // One range a thread, or many (taken in turn as threads come free).
    for (const std::uint64_t range_bytes : {kMinRangeBytes, std::uint64_t{4096}}) {
      Source source;
      MemoryFile how;
      how.stream = stream;
      memory_source(source, text, how);
      MemoryBudget budget(UINT64_MAX);
      ScanRequest request;
      request.functions = functions;
      request.threads = threads;
      request.range_bytes = range_bytes;
      request.budget = &budget;
      request.keep_fingerprints = true;
      ScanResult result = scan(source, request, [](std::uint64_t) {});
      const std::string what = std::string(functions[0].name) + (stream ? ", stream" : ", file") + ", " +
                               std::to_string(threads) + " threads, ranges of " +
                               std::to_string(range_bytes);
      ASSERT_EQ(result.error, "") << what;
      EXPECT_EQ(result.bytes, text.size()) << what;
      EXPECT_EQ(result.keys, keys.size()) << what;
      EXPECT_EQ(result.counted, distinct.size()) << what;
      for (std::size_t f = 0; f < functions.size(); ++f) {
        std::vector<std::uint32_t> got;
        for (const HashColumn& part : result.columns[f]) {
          for (std::size_t b = 0; b < part.block_count(); ++b) {
            got.insert(got.end(), part.block(b).begin(), part.block(b).end());
          }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want[f]) << what << ", " << functions[f].name;
      }
      // In the fingerprints' order the column is the same whatever the
      // threads.
      const auto order = fingerprint_order(result.fingerprints, threads);
      const auto in_order = gather_in_order(result.columns[0], order);
      if (first_in_order.empty()) first_in_order = in_order;
      EXPECT_EQ(in_order, first_in_order) << what;
    }
    }
  }
  }
}

// Past the distinct keys a thread's weights can index, the scan fails
// rather than mix their counts; up to it, every key is there.
TEST(CompareScan, WeightedKeysPastTheirIndexFail) {
  const auto distinct = random_keys(5000, 21);
  std::vector<std::string> keys = distinct;
  keys.insert(keys.end(), distinct.begin(), distinct.begin() + 2000);
  const std::string text = lines_of(keys);
  for (const unsigned threads : {1u, 3u}) {
    for (const std::uint64_t most : {std::uint64_t{1000}, std::uint64_t{5000}}) {
      Source source;
      MemoryFile how;
      how.stream = true;
      memory_source(source, text, how);
      ScanRequest request;
      request.functions = {by_name("XXH32")};
      request.distinct = false;
      request.weighted = true;
      request.threads = threads;
      request.most_weighted_keys = most;
      const ScanResult result = scan(source, request, [](std::uint64_t) {});
      const std::string what = std::to_string(threads) + " threads, at most " + std::to_string(most);
      if (most < distinct.size() / threads) {
        EXPECT_NE(result.error.find("more than " + group_digits(most) +
                                    " distinct keys on one thread with --all-lines; no result"),
                  std::string::npos)
            << what << ": " << result.error;
      } else {
        EXPECT_EQ(result.error, "") << what;
        EXPECT_EQ(result.keys, keys.size()) << what;
        EXPECT_EQ(result.elements, distinct.size()) << what;
      }
    }
  }
}

// Inboxes with room for one batch: a post to an inbox that holds one waits,
// settling its poster's own, while the other posters race for the room. No
// key is lost or counted twice: each distinct key's hash once, with the
// number of times it came where every key counts, on 2 to 8 threads, from
// a file and a stream, round after round (the thread sanitizer's build
// runs it too).
TEST(CompareScan, InboxesOfOneBatchLoseNoKey) {
  const auto distinct = random_keys(20000, 21);
  std::vector<std::string> keys = distinct;
  std::mt19937 rng(21);
  for (int i = 0; i < 60000; ++i) keys.push_back(distinct[rng() % 500]);  // hot keys
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::string text = lines_of(keys);
  const HashFunction xxh32 = by_name("XXH32");
  std::map<std::string, std::uint64_t> times;
  for (const auto& k : keys) ++times[k];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> want;
  for (const auto& [k, n] : times) {
    want.push_back({xxh32.fn(k.data(), static_cast<std::uint32_t>(k.size())), n});
  }
  std::sort(want.begin(), want.end());
  // Where each key counts once, its count comes from the key its hash
  // names (XXH32 has no collision among these keys).
  std::map<std::uint32_t, std::string> key_of_hash;
  for (const auto& [k, n] : times) {
    key_of_hash[xxh32.fn(k.data(), static_cast<std::uint32_t>(k.size()))] = k;
  }
  ASSERT_EQ(key_of_hash.size(), times.size());
  struct Mode {
    const char* name;
    bool stream, weighted;
  };
  for (const Mode m : {Mode{"distinct, file", false, false}, Mode{"distinct, stream", true, false},
                       Mode{"weighted, file", false, true}}) {
    for (int round = 0; round < 3; ++round) {
      for (const unsigned threads : {2u, 5u, 8u}) {
        const std::string what =
            std::string(m.name) + ", " + std::to_string(threads) + " threads";
        Source source;
        MemoryFile how;
        how.stream = m.stream;
        memory_source(source, text, how);
        ScanRequest request;
        request.functions = {xxh32};
        request.threads = threads;
        request.distinct = !m.weighted;
        request.weighted = m.weighted;
        request.range_bytes = 4096;
        request.longest = 16;
        request.post_bytes = request.longest + 1;  // inboxes of longest + 2 bytes
        const ScanResult result = scan(source, request, [](std::uint64_t) {});
        ASSERT_EQ(result.error, "") << what;
        EXPECT_EQ(result.keys, keys.size()) << what;
        // Each thread's hashes, and with weighted its weights beside them.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
        for (std::size_t t = 0; t < result.columns[0].size(); ++t) {
          const HashColumn& hashes = result.columns[0][t];
          for (std::uint64_t i = 0; i < hashes.size(); ++i) {
            const std::uint32_t h =
                hashes.block(i / HashColumn::kBlockValues)[i % HashColumn::kBlockValues];
            const std::uint64_t n =
                m.weighted ? result.weights[t].block(i / WeightColumn::kBlockValues)
                                 [i % WeightColumn::kBlockValues]
                           : times.at(key_of_hash.at(h));
            got.push_back({h, n});
          }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << what;
      }
    }
  }
}

// The whole result, less the run's circumstances, is the same on any number
// of threads, from a file or a stream, in every mode.
TEST(CompareScan, SameResultOnAnyNumberOfThreads) {
  auto distinct = random_keys(60000, 13);
  std::vector<std::string> keys = distinct;
  std::mt19937 rng(3);
  for (int i = 0; i < 90000; ++i) keys.push_back(distinct[rng() % 2000]);  // hot keys
  keys.push_back("");
  keys.push_back(std::string(300000, 'q'));  // longer than a chunk
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::string text = lines_of(keys, "\r\n") + "no line feed";
  struct Mode {
    const char* name;
    bool all_lines, stream, speed;
    std::vector<unsigned> bits;
  };
  const Mode modes[] = {{"distinct", false, false, true, {}},
                        {"all lines", true, false, false, {10, 16}},
                        {"stream", false, true, false, {}},
                        {"stream, all lines", true, true, true, {0, 20}}};
  for (const auto& m : modes) {
    std::string first;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      Options options = options_for(tarn_hashes(), m.bits, m.all_lines);
      options.threads = threads;
      options.speed = m.speed;
      options.bits_from = BitsChoice::both;
      MemoryFile how;
      how.stream = m.stream;
      // Ranges of 64 KiB: the file's 3 MB take every thread asked, several
      // ranges each.
      const std::string json = result_json(compare_text(options, text, how, 64 << 10));
      if (first.empty()) first = json;
      EXPECT_EQ(json, first) << m.name << ", " << threads << " threads";
    }
  }
}

// Dense tables where columns would not fit: every line counted, the same
// rows as the columns give, on threads that share the tables. Hot keys (a
// few keys on most lines, as in a log) are counted in each thread's cache
// of hot counters before they reach the tables.
TEST(CompareRun, DenseTablesWhereColumnsDoNotFit) {
  std::vector<std::string> keys = random_keys(300000, 14);
  const std::vector<std::string> hot = random_keys(40, 15);
  std::mt19937 rng(4);
  for (int i = 0; i < 200000; ++i) keys.push_back(hot[rng() % (1 + rng() % hot.size())]);
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::string text = lines_of(keys);
  // Tarn's three (counted in their inlined forms), and with a 64-bit
  // function, whose table counts its value's low bits.
  std::vector<HashFunction> wide = tarn_hashes();
  wide.push_back(by_name("XXH64"));
  for (const auto& functions : {tarn_hashes(), wide}) {
    Options options = options_for(functions, {8, 12}, true);
    const Report columns = compare_text(options, text);
    for (const unsigned threads : {2u, 8u}) {
      Source source;
      memory_source(source, text);
      Captured err;
      Environment env;
      env.err = err.file;
      // The scan's buffers (about 1.25 MiB a thread) and room for the dense
      // tables, not for the columns' 500,000 x 16 or 24 bytes.
      env.memory_available = held_bytes() + threads * (std::uint64_t{5} << 18) + (6 << 20);
      env.range_bytes = 64 << 10;  // the file's 8 MB take every thread asked
      Report dense;
      options.threads = threads;
      ASSERT_EQ(compare(options, source, env, dense), 0) << err.str();
      EXPECT_EQ(dense.threads, threads);
      ASSERT_EQ(dense.results.size(), columns.results.size());
      for (std::size_t i = 0; i < dense.results.size(); ++i) {
        EXPECT_EQ(dense.results[i].histogram, columns.results[i].histogram)
            << i << ", " << threads << " threads";
      }
      EXPECT_LE(dense.memory_bytes, env.memory_available);
    }
  }
}

// The speed sample is the input's first keys, in order, up to its limit.
TEST(CompareCounting, SampleKeepsTheFirstKeysInOrder) {
  KeySample sample(9);
  const std::string keys[] = {"abcd", "ef", "ghij", "k", "l"};
  for (const auto& k : keys) {
    sample.add(reinterpret_cast<const unsigned char*>(k.data()), static_cast<std::uint32_t>(k.size()));
  }
  // "ghij" would pass the limit: the sample ends before it, and "k" and "l",
  // which would fit, are not taken either.
  EXPECT_FALSE(sample.complete());
  std::vector<std::string> kept;
  sample.for_each([&](const unsigned char* key, std::uint32_t length) {
    kept.emplace_back(reinterpret_cast<const char*>(key), length);
  });
  EXPECT_EQ(kept, (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(sample.key_bytes(), 6u);
  // Keys of every length up to the longest, over many chunks (some longer
  // than the chunk in use), come back in order.
  std::mt19937_64 rng(5);
  KeySample many(UINT64_MAX);
  std::vector<std::string> added;
  for (int i = 0; i < 3000; ++i) {
    const std::size_t length = i % 100 == 7 ? kMaxKeyLength - rng() % 1000 : 1 + rng() % 300;
    added.emplace_back(length, static_cast<char>('a' + i % 26));
    added.back()[0] = static_cast<char>(i);
    many.add(reinterpret_cast<const unsigned char*>(added.back().data()),
             static_cast<std::uint32_t>(length));
  }
  kept.clear();
  many.for_each([&](const unsigned char* key, std::uint32_t length) {
    kept.emplace_back(reinterpret_cast<const char*>(key), length);
  });
  EXPECT_TRUE(many.complete());
  EXPECT_TRUE(kept == added);
  EXPECT_GE(many.chunks(), 5u);

  const Report r = [] {
    Options o = options_for({by_name("XXH32"), by_name("FNV1A_Brisvalen")}, {8});
    o.speed = true;
    return compare_text(o, "one\ntwo\nthree\none\n");
  }();
  ASSERT_TRUE(r.speed.has_value());
  EXPECT_TRUE(r.speed->whole_input);
  EXPECT_EQ(r.speed->sample_keys, 4u);  // every key, duplicates included
  EXPECT_EQ(r.speed->sample_bytes, 14u);
  EXPECT_EQ(r.speed->rounds, 5u);
  ASSERT_EQ(r.speed->results.size(), 2u);
  EXPECT_EQ(r.speed->results[0].hash, "XXH32");
  EXPECT_EQ(r.speed->results[1].hash, "FNV1A_Brisvalen");
}

TEST(CompareRun, DuplicatesInTheProfileAndTheRows) {
  const auto distinct = random_keys(1000, 4);
  std::vector<std::string> keys = distinct;
  keys.insert(keys.end(), distinct.begin(), distinct.begin() + 250);
  const Report once = compare_text(options_for({by_name("XXH32")}, {10}), lines_of(keys));
  EXPECT_EQ(once.profile.keys, 1250u);
  EXPECT_TRUE(once.profile.distinct_known);
  EXPECT_EQ(once.profile.distinct_keys, 1000u);
  EXPECT_EQ(once.profile.duplicates, 250u);
  ASSERT_EQ(once.results.size(), 1u);
  EXPECT_EQ(once.results[0].figures.observed.keys, 1000u);
  EXPECT_GT(once.profile.false_merge_probability, 0.0);
  EXPECT_LT(once.profile.false_merge_probability, 1e-12);

  const Report every = compare_text(options_for({by_name("XXH32")}, {10}, true), lines_of(keys));
  EXPECT_FALSE(every.profile.distinct_known);
  ASSERT_EQ(every.results.size(), 1u);
  EXPECT_EQ(every.results[0].figures.observed.keys, 1250u);
}

// Deliberately poor functions, compiled only into this test.
std::uint32_t first_byte(const void* data, std::uint32_t length) {
  return length == 0 ? 0 : *static_cast<const unsigned char*>(data);
}
std::uint32_t byte_sum(const void* data, std::uint32_t length) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum += static_cast<const unsigned char*>(data)[i];
  return sum;
}
// Too good: the number in "key<n>" spreads n keys over n slots without a
// single collision.
std::uint32_t key_number(const void* data, std::uint32_t length) {
  return static_cast<std::uint32_t>(
      std::stoul(std::string(static_cast<const char*>(data) + 3, length - 3)));
}

std::vector<std::string> word_list() {
  // Pronounceable words of 3 to 10 letters, each once.
  std::mt19937 rng(7);
  const char* const syllables[] = {"ka", "lo", "mi", "ne", "tur", "sa", "pe", "ri", "do",
                                   "gan", "vel", "o", "u", "str", "ith", "an"};
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  while (words.size() < 60000) {
    std::string w;
    const int parts = 2 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) w += syllables[rng() % 16];
    if (w.size() >= 3 && w.size() <= 10 && seen.insert(w).second) words.push_back(w);
  }
  return words;
}

TEST(CompareVerdicts, KnownGoodAndBadFunctions) {
  std::vector<std::string> numbered;
  for (int i = 0; i < 65536; ++i) numbered.push_back("key" + std::to_string(i));
  const std::vector<std::string> words = word_list();
  struct Case {
    HashFunction function;
    const std::vector<std::string>* keys;
    std::vector<unsigned> bits;
    stats::Verdict want;  // in every row
  };
  const Case cases[] = {
      {{"first_byte", first_byte}, &words, {8, 12, 16}, stats::Verdict::worse_than_random},
      {{"byte_sum", byte_sum}, &words, {12, 16, 18}, stats::Verdict::worse_than_random},
      {{"key_number", key_number}, &numbered, {15, 16, 17}, stats::Verdict::better_than_random},
      // A CRC spreads numbered keys more evenly than random: 256 to 16 keys
      // a slot, none free, so that the collisions cannot tell; the pairs can.
      {by_name("CRC32C2_8slice"), &numbered, {8, 10, 12}, stats::Verdict::more_even_than_random},
      {by_name("XXH3_low32"), &words, {12, 16, 18}, stats::Verdict::ok},
  };
  for (const auto& c : cases) {
    const Report report = compare_text(options_for({c.function}, c.bits), lines_of(*c.keys));
    ASSERT_EQ(report.results.size(), c.bits.size());
    for (const Row& row : report.results) {
      EXPECT_EQ(row.verdict, c.want)
          << c.function.name << " at " << row.bits << " bits: pairs z " << row.figures.pairs_z.value_or(0)
          << ", p " << row.figures.chi_square.p_value;
    }
  }
}

TEST(CompareVerdicts, XXH3OnAMillionRandomKeysIsOk) {
  const Report report =
      compare_text(options_for({by_name("XXH3_low32")}, {}), lines_of(random_keys(1000000, 11)));
  EXPECT_EQ(report.profile.distinct_keys, 1000000u);
  // The default sizes: 2^20 is nearest one key per slot; 4 below, 4 above.
  EXPECT_EQ(report.bits, (std::vector<unsigned>{16, 17, 18, 19, 20, 21, 22, 23, 24}));
  ASSERT_EQ(report.results.size(), 9u);
  for (const Row& row : report.results) {
    EXPECT_EQ(row.verdict, stats::Verdict::ok)
        << row.bits << " bits: pairs z " << row.figures.pairs_z.value_or(0) << ", p " << row.figures.chi_square.p_value;
  }
  EXPECT_EQ(report.threshold.rows, 9u);
}

TEST(CompareRun, ProfileOfKnownLines) {
  // Keys of 1, 2, 2, 3, 10 bytes (one of them CRLF), an empty line, a line
  // over the key limit, and bytes after the last LF.
  std::string text = "a\nbb\r\ncc\n\nddd\n0123456789\n";
  text += std::string(kMaxKeyLength + 1, 'x') + "\n" + "tail";
  const Report r = compare_text(options_for({by_name("XXH32")}, {4}), text);
  EXPECT_EQ(r.bytes, text.size());
  EXPECT_EQ(r.profile.lines, 7u);
  EXPECT_EQ(r.profile.keys, 5u);
  EXPECT_EQ(r.profile.empty_lines, 1u);
  EXPECT_EQ(r.profile.long_lines, 1u);
  EXPECT_EQ(r.profile.key_bytes, 18u);
  EXPECT_EQ(r.profile.length.min, 1u);
  EXPECT_EQ(r.profile.length.max, 10u);
  EXPECT_DOUBLE_EQ(r.profile.length.q1, 2.0);
  EXPECT_DOUBLE_EQ(r.profile.length.median, 2.0);
  EXPECT_DOUBLE_EQ(r.profile.length.q3, 3.0);
  EXPECT_DOUBLE_EQ(r.profile.length.mean, 3.6);
  // Quartiles between order statistics: lengths 1, 2, 3, 4 give 1.75, 2.5, 3.25.
  const Report four = compare_text(options_for({by_name("XXH32")}, {4}), "a\nbb\nccc\ndddd\n");
  EXPECT_DOUBLE_EQ(four.profile.length.q1, 1.75);
  EXPECT_DOUBLE_EQ(four.profile.length.median, 2.5);
  EXPECT_DOUBLE_EQ(four.profile.length.q3, 3.25);
  // The table says one key as one.
  struct Words {
    std::string text, lines, row;
  };
  for (const Words& w : {Words{"a\n", "1 key of 1 byte,", "1 slot from the low bits, 1 key, 1 key per slot"},
                         Words{"ab\ncd\n", "2 keys of 4 bytes,", "1 slot from the low bits, 2 keys, 2 keys per slot"}}) {
    const std::string table =
        table_text(compare_text(options_for({by_name("XXH32")}, {0}), w.text));
    EXPECT_NE(table.find(w.lines), std::string::npos) << table;
    EXPECT_NE(table.find(w.row), std::string::npos) << table;
  }
}

TEST(CompareRun, EmptyInputGivesTheProfileAndNoRows) {
  for (const char* text : {"", "\n\n\r\n", "no line feed"}) {
    const Report r = compare_text(options_for(tarn_hashes(), {}), text);
    EXPECT_EQ(r.profile.keys, 0u) << text;
    EXPECT_TRUE(r.results.empty()) << text;
    EXPECT_TRUE(r.bits.empty()) << text;
  }
  // No merge is possible below two keys, and the text says so with 0, not -0.
  for (const char* text : {"", "one\n"}) {
    const Report r = compare_text(options_for(tarn_hashes(), {8}), text);
    EXPECT_FALSE(std::signbit(r.profile.false_merge_probability)) << text;
    EXPECT_NE(table_text(r).find("false merge 0.0e+00"), std::string::npos) << text;
  }
  const Report asked = compare_text(options_for(tarn_hashes(), {8, 16}), "");
  EXPECT_TRUE(asked.results.empty());
}

// The default sizes follow the keys counted, even where the estimate from
// the first bytes was off.
TEST(CompareRun, DefaultSizesAroundOneKeyPerSlot) {
  EXPECT_EQ(default_bits(1, 10), (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(default_bits(100, 20), (std::vector<unsigned>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(default_bits(1000, 12), (std::vector<unsigned>{6, 7, 8, 9, 10, 11, 12}));
  // Short lines first, long lines later: far fewer keys than the first
  // bytes suggest.
  std::string text = lines_of(random_keys(300000, 6));  // 5.1 MB
  text += lines_of({std::string(2000000, 'y')});
  const Report r = compare_text(options_for({by_name("XXH32")}, {}), text);
  EXPECT_EQ(r.profile.distinct_keys, 300000u);
  EXPECT_EQ(r.bits.front(), 14u);
  EXPECT_EQ(r.bits.back(), 22u);
}

// The memory figure is checked after a first read that counts the keys and
// before the scan: one read of the input, one line naming the figure, what is
// available and options that fit.
TEST(CompareRun, MemoryRefusedBeforeTheScan) {
  const std::string text = lines_of(random_keys(600000, 8));
  MemoryFile how;
  Source source;
  memory_source(source, text, how);
  Captured err;
  Environment env;
  env.err = err.file;
  // What the test process holds counts as the run's own.
  env.memory_available = held_bytes() + (13 << 20);
  Report report;
  const Options options = options_for({by_name("XXH32"), by_name("std_hash")}, {24});
  EXPECT_EQ(compare(options, source, env, report), 1);
  const std::string message = err.str();
  EXPECT_NE(message.find("hashes of 600,000 distinct keys"), std::string::npos) << message;
  EXPECT_NE(message.find("but " + binary_size(env.memory_available) +
                         " is available; options that fit: "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("--part K/"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(*how.delivered, text.size());  // the first read only
  EXPECT_TRUE(report.results.empty());
  // An option the message names fits.
  const auto at = message.find("--part K/") + 9;
  Options part = options;
  part.part = {1, static_cast<unsigned>(std::stoul(message.substr(at)))};
  Source again;
  memory_source(again, text);
  Report fitted;
  env.memory_available = held_bytes() + (13 << 20);  // the same room beyond what it holds now
  EXPECT_EQ(compare(part, again, env, fitted), 0) << err.str();
  EXPECT_LE(fitted.memory_bytes, env.memory_available);
}

// Standard input cannot be counted first: every growth is checked against
// the memory available, and the run stops at the first that does not fit.
// The fixed part of the plan for `text` through a pipe (the buffers, less
// what the process held), from the plan itself: what the process holds
// grows from test to test. 0 if the plan fails.
std::uint64_t stream_fixed_bytes(const Options& options, const std::string& text) {
  Source source;
  MemoryFile how;
  how.stream = true;
  memory_source(source, text, how);
  Environment env;
  Progress progress(false, env.err, source.size);
  const auto plan = make_plan(options, source, env, progress);
  return plan ? plan->process_bytes + plan->buffer_bytes - plan->resident : 0;
}

// --speed on a stream whose memory would not hold a sample of its first
// GiB samples fewer first bytes, and says how many; with the memory, the
// whole stream.
TEST(CompareRun, StreamSampleFitsItsMemory) {
  // 20 MB of lines, 50,000 distinct keys: the sample takes every line.
  const auto distinct = random_keys(50000, 23);
  std::vector<std::string> keys;
  for (int round = 0; round < 24; ++round) keys.insert(keys.end(), distinct.begin(), distinct.end());
  const std::string text = lines_of(keys);
  Options options = options_for({by_name("XXH32")}, {16});
  options.speed = true;
  options.threads = 2;
  MemoryFile how;
  how.stream = true;
  const std::uint64_t fixed = stream_fixed_bytes(options, text);
  ASSERT_NE(fixed, 0u);
  for (const std::uint64_t room : {std::uint64_t{30} << 20, std::uint64_t{8} << 30}) {
    Source source;
    memory_source(source, text, how);
    Captured err;
    Environment env;
    env.err = err.file;
    env.memory_available = held_bytes() + fixed + room;
    Report report;
    ASSERT_EQ(compare(options, source, env, report), 0) << err.str();
    ASSERT_TRUE(report.speed.has_value());
    const Speed& speed = *report.speed;
    const std::uint64_t first = speed.first_bytes;
    if (room > (std::uint64_t{4} << 30)) {
      EXPECT_EQ(first, kSampleBytes);
      EXPECT_TRUE(speed.whole_input);
      EXPECT_EQ(speed.sample_keys, keys.size());
      continue;
    }
    // 30 MiB to grow in, less what the process takes meanwhile: half of it
    // holds a sample of a few MiB, planned for keys of one byte (three
    // times the bytes, and a chunk).
    EXPECT_GE(first, std::uint64_t{1} << 20);
    EXPECT_LE(first, std::uint64_t{4} << 20);
    EXPECT_TRUE(std::has_single_bit(first)) << first;
    EXPECT_FALSE(speed.whole_input);
    // The keys of the chunks that start in the first bytes: those that end
    // there, and at most a chunk's more.
    const std::uint64_t line = keys[0].size() + 1;
    EXPECT_GE(speed.sample_keys, first / line);
    EXPECT_LE(speed.sample_keys, (first + kChunkBytes) / line + 1);
    EXPECT_NE(table_text(report).find("the keys in the input's first " +
                                      std::to_string(first >> 20) + " MiB"),
              std::string::npos);
  }
}

TEST(CompareRun, MemoryRefusedAsAStreamGrows) {
  const std::string text = lines_of(random_keys(600000, 8));
  const Options options = options_for({by_name("XXH32")}, {});
  auto stream = [&](Source& source) {
    MemoryFile how;
    how.stream = true;
    memory_source(source, text, how);
  };
  const std::uint64_t fixed = stream_fixed_bytes(options, text);
  ASSERT_NE(fixed, 0u);
  // The 600,000 keys' set and column take over 10 MB: 2 MiB to grow in is
  // refused, 200 MiB is not.
  for (const std::uint64_t room : {std::uint64_t{2} << 20, std::uint64_t{200} << 20}) {
    Source source;
    stream(source);
    Captured err;
    Environment env;
    env.err = err.file;
    env.memory_available = held_bytes() + fixed + room;
    Report report;
    const std::string message = [&] {
      const int status = compare(options, source, env, report);
      EXPECT_EQ(status, room < (100 << 20) ? 1 : 0) << room;
      return err.str();
    }();
    if (room > (100 << 20)) {
      EXPECT_EQ(report.profile.keys, 600000u) << message;
      EXPECT_FALSE(report.results.empty()) << message;
      continue;
    }
    EXPECT_NE(message.find("the input needs more than the " +
                           binary_size(env.memory_available) + " available"),
              std::string::npos)
        << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_TRUE(report.results.empty());
  }
}

// A read that fails, or a file that ends before the size it had when it was
// opened, in the first read or in the scan: a message and no result.
TEST(CompareRun, ReadFailuresGiveNoResult) {
  const std::string text = lines_of(random_keys(600000, 9));  // 10.2 MB
  struct Case {
    std::size_t fail_at, ends_at;
    bool second_read;  // the first read goes well
    std::string message;
  };
  const Case cases[] = {
      {100, std::string::npos, false, "read error in memory after 100 bytes"},
      {6 << 20, std::string::npos, false, "read error in memory after 6,291,456 bytes"},
      {6 << 20, std::string::npos, true, "read error in memory after 6,291,456 bytes"},
      {std::string::npos, 5 << 20, false, "memory ended after 5,242,880 of 10,200,000 bytes"},
      {std::string::npos, 5 << 20, true, "memory ended after 5,242,880 of 10,200,000 bytes"},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {1u, 4u}) {
      MemoryFile how;
      how.fail_at = c.fail_at;
      how.ends_at = c.ends_at;
      if (c.second_read) how.faults_after = text.size();
      Source source;
      memory_source(source, text, how);
      Captured err;
      Environment env;
      env.err = err.file;
      Report report;
      Options options = options_for(tarn_hashes(), {12});
      options.threads = threads;
      EXPECT_EQ(compare(options, source, env, report), 1);
      const std::string message = err.str();
      // On several threads the first failure met may lie in another range.
      const std::string want =
          threads == 1 ? c.message : c.message.substr(0, c.message.find(" after ") + 7);
      EXPECT_NE(message.find(want), std::string::npos) << message;
      EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
      EXPECT_TRUE(report.results.empty());
    }
  }
}

// Lines of every kind around the first read's block edges: random lines of
// 0 to 40 bytes, a quarter of them ending in a CR; a line whose LF is a
// chunk's last byte; a CR that ends one chunk and its LF that starts the
// next; a stretch of one-byte keys across a piece's end, whose piece holds
// the most keys; keys of 4095, 4096 and more bytes; a key longer than a
// chunk; keys of kMaxKeyLength bytes with and without a CR, lines a byte
// longer with and without one, and a line longer than any key by megabytes.
std::string first_read_text(bool final_line_feed) {
  std::mt19937_64 rng(5);
  std::string text;
  auto random_lines = [&](std::size_t until) {
    while (text.size() < until) {
      const std::size_t n = rng() % 41;
      for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + rng() % 26);
      if (rng() % 4 == 0) text += '\r';
      text += '\n';
    }
  };
  random_lines(kChunkBytes - 100);
  text.append(kChunkBytes - 1 - text.size(), 'x');
  text += '\n';
  random_lines(2 * kChunkBytes - 100);
  text.append(2 * kChunkBytes - 1 - text.size(), 'y');
  text += "\r\n";
  random_lines(11 * kPostBytes - 30000);
  while (text.size() < 11 * kPostBytes + 4000) text += "k\n";
  random_lines(text.size() + 100000);
  text += std::string(4095, 'l') + "\n" + std::string(4096, 'l') + "\r\n" +
          std::string(5000, 'l') + "\n" + std::string(600000, 'm') + "\n";
  random_lines(text.size() + 100000);
  for (const std::uint32_t length : {kMaxKeyLength, kMaxKeyLength + 1}) {
    text += std::string(length, 'p') + "\r\n" + std::string(length, 'q') + "\n";
  }
  text += std::string(std::size_t{3} << 20, 't') + "\n";
  random_lines(text.size() + 300000);
  if (!final_line_feed) text += "no line feed";
  return text;
}

// The first read's figures as the line rules and the scan's pieces define
// them, a byte at a time: each range's lines in order, a key counted in
// the piece of its LF, its fingerprint's register the top bits and its rank
// the leading zeros of the rest, plus one.
KeyEstimate plain_estimate(const std::string& text, const std::vector<std::uint64_t>& cuts,
                           Part part, bool distinct) {
  KeyEstimate e;
  std::vector<std::uint8_t> registers(std::size_t{1} << kSketchBits);
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
    std::map<std::uint64_t, std::uint64_t> piece_keys;
    std::uint64_t start = cuts[r];
    for (std::uint64_t at = cuts[r]; at < cuts[r + 1]; ++at) {
      if (text[at] != '\n') continue;
      std::uint64_t n = at - start;
      const char* line = text.data() + start;
      start = at + 1;
      if (n >= 1 && n <= kKeyBufferSize && line[n - 1] == '\r') --n;
      if (n == 0 || n > kMaxKeyLength) continue;
      ++e.sample_keys;
      e.sample_key_bytes += n;
      e.longest = std::max(e.longest, static_cast<std::uint32_t>(n));
      if (n >= kDenseLengths) ++e.long_keys;
      ++piece_keys[(at - cuts[r]) / kPostBytes];
      const std::uint64_t fp = key_fingerprint(reinterpret_cast<const unsigned char*>(line),
                                               static_cast<std::uint32_t>(n));
      if (!part.holds(fp)) continue;
      ++e.keys;
      const auto rank = static_cast<std::uint8_t>(
          std::min(std::countl_zero(fp << kSketchBits), 64 - static_cast<int>(kSketchBits)) + 1);
      std::uint8_t& reg = registers[fp >> (64 - kSketchBits)];
      reg = std::max(reg, rank);
    }
    for (const auto& [piece, keys] : piece_keys) {
      e.most_piece_keys = std::max(e.most_piece_keys, keys);
    }
  }
  e.bytes = text.size();
  e.distinct = distinct ? sketch_estimate(registers, e.keys) : static_cast<double>(e.keys);
  return e;
}

// The first read splits each block where it lies, moving a line that goes
// on in front of the next block: its figures are those of the line rules
// however the lines fall on the blocks, on any threads, for every key or
// for a part's.
TEST(ComparePlan, FirstReadCountsAsTheLineRulesSay) {
  for (const bool final_line_feed : {true, false}) {
    const std::string text = first_read_text(final_line_feed);
    for (const unsigned threads : {1u, 3u}) {
      for (const auto& [part, distinct] : {std::pair{Part{1, 1}, true}, std::pair{Part{1, 1}, false},
                                          std::pair{Part{2, 3}, true}, std::pair{Part{1, 2}, false}}) {
        SCOPED_TRACE(testing::Message() << "final LF " << final_line_feed << ", " << threads
                                        << " threads, part " << part.k << "/" << part.n
                                        << (distinct ? ", distinct" : ""));
        const std::uint64_t range_bytes = std::uint64_t{1} << 20;
        Source source;
        memory_source(source, text);
        std::vector<std::uint64_t> cuts;
        std::string error;
        ASSERT_TRUE(cut_ranges(source, range_count(text.size(), threads, range_bytes), cuts, error));
        const KeyEstimate want = plain_estimate(text, cuts, part, distinct);
        const KeyEstimate got =
            estimate_keys(source, threads, range_bytes, part, distinct, [](std::uint64_t) {});
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.keys, want.keys);
        EXPECT_EQ(got.distinct, want.distinct);
        EXPECT_EQ(got.sample_keys, want.sample_keys);
        EXPECT_EQ(got.sample_key_bytes, want.sample_key_bytes);
        EXPECT_EQ(got.longest, want.longest);
        EXPECT_EQ(got.long_keys, want.long_keys);
        EXPECT_EQ(got.most_piece_keys, want.most_piece_keys);
      }
    }
  }
}

// A column's text gives back its values; anything else is refused.
TEST(CompareMerge, ColumnTextRoundTrips) {
  std::mt19937 rng(8);
  std::vector<std::uint32_t> values = {0, 0, 1, 127, 128, 16383, 16384, 0xFFFFFFFFu};
  for (int i = 0; i < 5000; ++i) values.push_back(rng());
  std::sort(values.begin(), values.end());
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, values.size()}) {
    const std::span<const std::uint32_t> want(values.data(), n);
    HashColumn column;
    std::string error;
    ASSERT_TRUE(decode_sorted(encode_sorted(want), n, column, error)) << n << ": " << error;
    std::vector<std::uint32_t> got;
    for (std::size_t b = 0; b < column.block_count(); ++b) {
      got.insert(got.end(), column.block(b).begin(), column.block(b).end());
    }
    EXPECT_EQ(got, std::vector<std::uint32_t>(want.begin(), want.end())) << n;
  }
  const std::string good = encode_sorted(values);
  const std::string bad[] = {good.substr(0, good.size() - 4), good + "AAAA", "@@@@", "abc",
                             encode_sorted(std::vector<std::uint32_t>{5})};
  for (const auto& text : bad) {
    HashColumn column;
    std::string error;
    EXPECT_FALSE(decode_sorted(text, values.size(), column, error)) << text.substr(0, 20);
    EXPECT_FALSE(error.empty());
  }
  // Deltas that add up past 2^32 - 1.
  HashColumn column;
  std::string error;
  const std::uint32_t two[] = {0xFFFFFFFFu, 0xFFFFFFFEu};  // not ascending
  EXPECT_FALSE(decode_sorted(encode_sorted(two), 2, column, error));
}

// Parts run as separate processes, merged: the rows and the profile of one
// run on the whole input, and every part-level mistake refused.
TEST(CompareMerge, PartsJoinedGiveTheWholeRun) {
  char dir_name[] = "/tmp/tarn-compare-merge-XXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  const std::string dir = dir_name;
  const std::string input = dir + "/keys.txt";
  {
    auto keys = random_keys(30000, 16);
    for (int i = 0; i < 5000; ++i) keys.push_back(keys[static_cast<std::size_t>(i) * 3]);
    keys.push_back(std::string(5000, 'z'));
    std::FILE* f = std::fopen(input.c_str(), "w");
    const std::string text = lines_of(keys) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto json_of = [](const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text);
    j.erase("run");
    j.erase("columns");
    j["options"].erase("part");
    return j;
  };
  for (const bool all_lines : {false, true}) {
    // With 64-bit functions, whose parts carry both words of each value.
    std::vector<std::string> args = {TARN_COMPARE_BINARY, "-q",   "--json",
                                     "--hash",            "tarn,XXH32,XXH64,std_hash"};
    if (all_lines) args.push_back("--all-lines");
    auto whole_args = args;
    whole_args.push_back(input);
    const auto whole = tarn_test::run_program(whole_args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> merge = {TARN_COMPARE_BINARY, "merge", "--json"};
    std::uint64_t keys = 0;
    for (int k = 1; k <= 3; ++k) {
      auto part_args = args;
      part_args.insert(part_args.end(), {"--part", std::to_string(k) + "/3", input});
      const std::string out = dir + "/part" + std::to_string(k) + ".json";
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      tarn_test::ProcessOptions to_file;
      to_file.stdout_fd = fd;
      const auto part = tarn_test::run_program(part_args, to_file);
      ::close(fd);
      ASSERT_EQ(part.status, 0) << part.err;
      std::ifstream in(out);
      keys += nlohmann::json::parse(in)["profile"]["keys"].get<std::uint64_t>();
      merge.push_back(out);
    }
    const auto merged = tarn_test::run_program(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(json_of(merged.out), json_of(whole.out)) << (all_lines ? "all lines" : "distinct");
    // A part from standard input, given as -, as tarn-compare reads its FILE.
    {
      tarn_test::ProcessOptions from_stdin;
      from_stdin.stdin_fd = ::open(merge[4].c_str(), O_RDONLY);
      const auto piped =
          tarn_test::run_program({TARN_COMPARE_BINARY, "merge", "--json", merge[3], "-", merge[5]},
                                 from_stdin);
      ::close(from_stdin.stdin_fd);
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(json_of(piped.out), json_of(whole.out)) << "standard input";
    }
    EXPECT_EQ(keys, json_of(whole.out)["profile"]["keys"].get<std::uint64_t>());
    // Part 1 changed: numbered outside 1..N (the three numbers still
    // distinct), a count below 0, a member missing, a schema not a name.
    auto part1_with = [&](const std::string& name, auto change) {
      std::ifstream in(merge[3]);
      nlohmann::json doc = nlohmann::json::parse(in);
      change(doc);
      const std::string path = dir + "/" + name;
      std::ofstream(path) << doc.dump();
      return path;
    };
    const std::string k5 = part1_with("k5.json", [](auto& d) { d["options"]["part"]["k"] = 5; });
    const std::string negative = part1_with(
        "negative.json", [](auto& d) { d["columns"]["lengths"][0][1] = -1; });
    const std::string cut = part1_with("cut.json", [](auto& d) { d.erase("profile"); });
    // Lengths that are not the part's keys: one key more, and 2^63 more
    // keys at each of two lengths of the same parity, which 64-bit sums of
    // the keys and of their bytes would wrap back to the part's.
    // A count of parts no run makes, whose missing ones would take hours to list.
    const std::string many = part1_with("many.json", [](auto& d) {
      d["options"]["part"]["n"] = std::uint64_t{1000000000000};
    });
    const std::string more = part1_with("more.json", [](auto& d) {
      auto& first = d["columns"]["lengths"][0][1];
      first = first.template get<std::uint64_t>() + 1;
    });
    const std::string wrapped = part1_with("wrapped.json", [](auto& d) {
      auto& lengths = d["columns"]["lengths"];
      const std::uint64_t length = lengths[0][0].template get<std::uint64_t>();
      lengths[0][1] = lengths[0][1].template get<std::uint64_t>() + (std::uint64_t{1} << 63);
      lengths.push_back({length + 2, std::uint64_t{1} << 63});
    });
    const std::string schema = part1_with("schema.json", [](auto& d) { d["schema"] = 2; });
    const std::string no_high = part1_with(
        "no-high.json", [](auto& d) { d["columns"]["high_words"].erase("XXH64"); });
    // Part 2 of the input edited in place, its size and lines unchanged:
    // one key's first digit changed.
    const std::string edited = dir + "/edited.json";
    {
      std::string text;
      {
        std::ifstream in(input, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
      std::string changed = text;
      changed[0] = changed[0] == '0' ? '1' : '0';
      std::ofstream(input, std::ios::binary | std::ios::trunc) << changed;
      auto part_args = args;
      part_args.insert(part_args.end(), {"--part", "2/3", input});
      const int fd = ::open(edited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      tarn_test::ProcessOptions to_file;
      to_file.stdout_fd = fd;
      const auto part = tarn_test::run_program(part_args, to_file);
      ::close(fd);
      std::ofstream(input, std::ios::binary | std::ios::trunc) << text;
      ASSERT_EQ(part.status, 0) << part.err;
    }
    struct Refused {
      std::vector<std::string> files;
      std::string names;  // in the message
      std::string stdin_path = {};  // standard input's file, for -
    };
    const std::string whole_json = dir + "/whole.json";
    std::ofstream(whole_json) << whole.out;
    const Refused refused[] = {
        {{merge[3], merge[4]}, "1 of 3 parts missing: 3"},
        {{whole_json, merge[4], merge[5]}, whole_json + " has no columns"},
        {{merge[3], merge[3], merge[5]}, "repeats part 1"},
        {{input}, "not tarn-compare --json output"},
        {{schema, merge[4], merge[5]}, schema + " is not tarn-compare --json output"},
        {{merge[3], "-", merge[5]}, "standard input is not tarn-compare --json output", input},
        {{merge[3], merge[4], "-"}, "standard input repeats part 2", merge[4]},
        {{k5, merge[4], merge[5]}, k5 + " is part 5 of 3"},
        {{negative, merge[4], merge[5]}, negative + " is not complete"},
        {{merge[4], cut, merge[5]}, cut + " is not complete"},
        {{no_high, merge[4], merge[5]}, no_high + " is not complete"},
        {{many, merge[4], merge[5]}, many + " is a part of 1000000000000, more than a run makes"},
        {{more, merge[4], merge[5]}, more + ": the key lengths do not add up"},
        {{wrapped, merge[4], merge[5]}, wrapped + ": the key lengths do not add up"},
        {{merge[3], edited, merge[5]}, edited + " is a part of another run"},
    };
    for (const auto& r : refused) {
      std::vector<std::string> bad = {TARN_COMPARE_BINARY, "merge", "-q"};
      bad.insert(bad.end(), r.files.begin(), r.files.end());
      tarn_test::ProcessOptions options;
      if (!r.stdin_path.empty()) options.stdin_fd = ::open(r.stdin_path.c_str(), O_RDONLY);
      const auto run = tarn_test::run_program(bad, options);
      if (options.stdin_fd >= 0) ::close(options.stdin_fd);
      EXPECT_EQ(run.status, 1) << r.names << ": " << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.rfind("tarn-compare merge: ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(r.names), std::string::npos) << run.err;
      // The message is merge's own, never the JSON library's.
      EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
    }
  }
  std::filesystem::remove_all(dir);
}

// merge as the parts were asked for: their --bits and --bits-from kept, the
// same --hash functions in another order and one input named by different
// paths are one run; a refusal names what differs, and missing parts are
// counted, with the first few listed.
TEST(CompareMerge, KeepsThePartsOptionsAndNamesWhatDiffers) {
  char dir_name[] = "/tmp/tarn-compare-merge-XXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  const std::string dir = dir_name;
  const std::string input = dir + "/keys.txt";
  const std::string text = lines_of(random_keys(6000, 7));
  std::ofstream(input) << text;
  // The same input named from the test's folder and with "./" before that.
  const std::string relative = std::filesystem::relative(input).string();
  // The parts' options, of which a part may change some or add a flag.
  const std::map<std::string, std::string> options = {
      {"--bits", "10-13"}, {"--bits-from", "low"}, {"--hash", "tarn,XXH32"}};
  auto run_to = [&](const std::map<std::string, std::string>& changed,
                    std::vector<std::string> args, const std::string& out) {
    std::map<std::string, std::string> given = options;
    for (const auto& [name, value] : changed) given[name] = value;
    for (const auto& [name, value] : given) args.insert(args.begin(), {name, value});
    args.insert(args.begin(), {TARN_COMPARE_BINARY, "-q", "--json"});
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    tarn_test::ProcessOptions to_file;
    to_file.stdout_fd = fd;
    const auto run = tarn_test::run_program(args, to_file);
    ::close(fd);
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
  };
  // Part k of n of `path`, with options changed or added.
  auto part = [&](const std::string& name, int k, int n, const std::string& path,
                  const std::map<std::string, std::string>& changed = {},
                  std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--part", std::to_string(k) + "/" + std::to_string(n), path});
    return run_to(changed, flags, dir + "/" + name);
  };
  auto merge = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TARN_COMPARE_BINARY, "merge", "-q"});
    return tarn_test::run_program(args);
  };
  auto json_of = [](const std::string& out) {
    nlohmann::json j = nlohmann::json::parse(out);
    j.erase("run");
    j.erase("columns");
    j["options"].erase("part");
    return j;
  };
  std::ifstream whole_file(run_to({}, {input}, dir + "/whole.json"));
  const std::string whole(std::istreambuf_iterator<char>(whole_file), {});
  const std::string p1 = part("p1.json", 1, 3, input);
  const std::string p2 = part("p2.json", 2, 3, "./" + relative, {{"--hash", "XXH32,tarn"}});
  const std::string p3 = part("p3.json", 3, 3, relative);
  const auto merged = merge({"--json", p1, p2, p3});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(json_of(merged.out), json_of(whole));
  // Told otherwise, merge judges at its own sizes and bits.
  const auto told = merge({"--json", "--bits", "12", "--bits-from", "both", p1, p2, p3});
  ASSERT_EQ(told.status, 0) << told.err;
  const nlohmann::json options_told = nlohmann::json::parse(told.out)["options"];
  EXPECT_EQ(options_told["bits"], nlohmann::json({12}));
  EXPECT_EQ(options_told["bits_from"], nlohmann::json({"low", "high"}));

  std::ofstream(dir + "/other.txt") << text.substr(0, text.size() - 17);
  const struct {
    std::vector<std::string> files;
    std::string message;
  } refused[] = {
      {{p1, part("input.json", 2, 3, dir + "/other.txt"), p3},
       "input.json is a part of another run than " + p1 + ": its input is " + dir +
           "/other.txt (101,983 bytes"},
      {{p1, part("all.json", 2, 3, input, {}, {"--all-lines"}), p3},
       "it was run with --all-lines, " + p1 + " without"},
      {{p1, part("hash.json", 2, 3, input, {{"--hash", "tarn"}}), p3},
       "its --hash is FNV1A_Brisvalen,FNV1A_CalderwispTRIADii,CRC32C2_8slice, not "
       "FNV1A_Brisvalen,FNV1A_CalderwispTRIADii,CRC32C2_8slice,XXH32"},
      {{p1, part("n.json", 2, 4, input), p3}, "it is a part of 4, not of 3"},
      {{p1, part("bits.json", 2, 3, input, {{"--bits", "8,10-12"}}), p3},
       "bits.json was run at --bits 8,10-12, " + p1 + " at --bits 10-13; give merge the --bits"},
      {{p1, part("from.json", 2, 3, input, {{"--bits-from", "both"}}), p3},
       "from.json was run with --bits-from both, " + p1 + " with low"},
      {{part("many.json", 1, 65536, input)}, "65,535 of 65,536 parts missing: 2-65536"},
      {{part("odd.json", 1, 40, input), part("odd3.json", 3, 40, input),
        part("odd5.json", 5, 40, input)},
       "37 of 40 parts missing: 2, 4, 6-40"},
  };
  for (const auto& r : refused) {
    const auto run = merge(r.files);
    EXPECT_EQ(run.status, 1) << r.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("tarn-compare merge: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
  }
  // Parts at other sizes merge at the sizes merge is given.
  const auto at_bits = merge({"--bits", "11", p1, dir + "/bits.json", p3});
  EXPECT_EQ(at_bits.status, 0) << at_bits.err;
  // A part's own text says that its keys are those of one part.
  std::vector<std::string> text_args = {TARN_COMPARE_BINARY, "-q", "--bits", "10",
                                        "--part", "2/3", input};
  const auto part_text = tarn_test::run_program(text_args);
  ASSERT_EQ(part_text.status, 0) << part_text.err;
  EXPECT_NE(part_text.out.find("\nPart 2 of 3 (--part 2/3): "), std::string::npos)
      << part_text.out;
  std::filesystem::remove_all(dir);
}

// merge states its memory before it reads a column, keeps within it, and
// takes no more than one run on the whole input states; it refuses, in one
// line and before it reads, what --memory or a cap on the address space
// does not hold.
TEST(CompareMerge, StatesItsMemoryWithinTheWholeRuns) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory is resident too";
  char dir_name[] = "/tmp/tarn-compare-merge-XXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  const std::string dir = dir_name;
  const std::string input = dir + "/keys.txt";
  std::ofstream(input) << lines_of(random_keys(2000000, 23));
  auto run_to = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), TARN_COMPARE_BINARY);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    tarn_test::ProcessOptions to_file;
    to_file.stdout_fd = fd;
    const auto run = tarn_test::run_program(args, to_file);
    ::close(fd);
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(out);
    return nlohmann::json::parse(in);
  };
  const std::uint64_t whole =
      run_to({"-q", "--json", input}, dir + "/whole.json")["run"]["memory_bytes"];
  std::vector<std::string> merge = {TARN_COMPARE_BINARY, "merge", "--json"};
  for (int k = 1; k <= 3; ++k) {
    const std::string part = dir + "/part" + std::to_string(k) + ".json";
    run_to({"-q", "--json", "--part", std::to_string(k) + "/3", input}, part);
    merge.push_back(part);
  }
  const auto merged = tarn_test::run_program(merge);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err.rfind("tarn-compare merge: memory up to ", 0), 0u) << merged.err;
  EXPECT_EQ(std::count(merged.err.begin(), merged.err.end(), '\n'), 1) << merged.err;
  const std::uint64_t stated =
      nlohmann::json::parse(merged.out)["run"]["memory_bytes"].get<std::uint64_t>();
  EXPECT_LE(stated, whole);
  EXPECT_LE(static_cast<std::uint64_t>(merged.max_rss_kb) << 10, stated);
  // Below the figure, refused before a column is read; at it, joined (what
  // the process holds when it plans differs by a few pages from run to run).
  auto with = [&](std::vector<std::string> options, unsigned long long cap = 0) {
    std::vector<std::string> args = merge;
    args.insert(args.begin() + 2, options.begin(), options.end());
    return tarn_test::run_program(args, cap);
  };
  const std::uint64_t mib = std::uint64_t{1} << 20;
  for (const auto& refused :
       {with({"-q", "--memory", std::to_string(stated - 4 * mib)}),
        with({"-q", "-j", "1"}, (stated / 2 + mib - 1) / mib * mib)}) {
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_NE(refused.err.find(" is available; use --memory"), std::string::npos) << refused.err;
  }
  const auto fits = with({"-q", "--memory", std::to_string(stated + 4 * mib)});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.err, "");
  std::filesystem::remove_all(dir);
}

// The table models through the run: their rows share the family-wise level
// with the occupancy rows, a hash widened by zeros fails the tables that take
// their tag from the top bits, and the result does not depend on the threads.
TEST(CompareTables, ModelsJudgedBesideTheOccupancy) {
  const std::string text = lines_of(random_keys(20000, 17));
  std::string first;
  for (const unsigned threads : {1u, 3u}) {
    Options options = options_for({by_name("XXH3_low32"), by_name("CRC32C2_8slice")}, {12, 16});
    options.threads = threads;
    std::string error;
    ASSERT_TRUE(models::parse_models("abseil,java", options.tables, error)) << error;
    const Report report = compare_text(options, text);
    ASSERT_EQ(report.tables.size(), 2u);
    std::uint64_t model_rows = 0;
    for (const auto& table : report.tables) {
      for (const auto& block : table.blocks) model_rows += block.rows.size();
    }
    EXPECT_EQ(report.threshold.rows, report.results.size() + model_rows);
    EXPECT_DOUBLE_EQ(report.tables[0].options.per_row_alpha, report.threshold.per_row());
    for (const auto& block : report.tables[0].blocks) {  // abseil: top-7 tags all 0
      for (const auto& row : block.rows) {
        EXPECT_EQ(row.verdict.verdict, stats::Verdict::worse_than_random) << row.hash;
      }
    }
    for (const auto& row : report.tables[1].blocks.front().rows) {  // java reads 32 bits
      EXPECT_EQ(row.verdict.verdict, stats::Verdict::ok) << row.hash;
    }
    // The models' time is a stage of its own, between the scan and the
    // occupancy rows; a run without models has none.
    auto stages = [](const Report& r) {
      std::vector<std::string> names;
      for (const auto& [stage, seconds] : r.seconds) names.push_back(stage);
      return names;
    };
    EXPECT_EQ(stages(report), (std::vector<std::string>{"plan", "scan", "tables", "analyse"}));
    if (threads == 1) {
      Options without = options;
      without.tables.clear();
      EXPECT_EQ(stages(compare_text(without, text)),
                (std::vector<std::string>{"plan", "scan", "analyse"}));
    }
    const std::string json = result_json(report);
    EXPECT_NE(json.find("\"tables\":[{\"model\":\"abseil\""), std::string::npos);
    if (first.empty()) first = json;
    EXPECT_EQ(json, first) << threads << " threads";
  }
}

// The memory a run of `options` on `text` states, less what the process
// held when it planned (which grows from run to run under a sanitizer); 0
// if the plan refuses.
std::uint64_t planned_bytes(const Options& options, const std::string& text) {
  Source source;
  memory_source(source, text);
  Environment env;
  Progress progress(false, env.err, source.size);
  const auto plan = make_plan(options, source, env, progress);
  return plan ? plan->total() - plan->resident : 0;
}

// The models' memory is in the figure stated before the scan, and a model
// that does not fit is refused then, with the option that lowers it: with
// memory between the run's figures without the models and with them.
TEST(CompareTables, ModelsMemoryRefusedBeforeTheScan) {
  const std::string text = lines_of(random_keys(200000, 18));
  Options options = options_for({by_name("XXH32")}, {16});
  std::string error;
  ASSERT_TRUE(models::parse_models("all", options.tables, error)) << error;
  // Memory between the run's figure without the models and with them,
  // beside what the process holds (which grows from run to run under a
  // sanitizer).
  auto figure = [&](const Options& o) { return planned_bytes(o, text); };
  Options without = options;
  without.tables.clear();
  const std::uint64_t lower = figure(without), upper = figure(options);
  ASSERT_LT(lower + (2 << 20), upper);
  Source source;
  memory_source(source, text);
  Captured err;
  Environment env;
  env.err = err.file;
  env.memory_available = held_bytes() + (lower + upper) / 2;
  Report report;
  EXPECT_EQ(compare(options, source, env, report), 1);
  const std::string message = err.str();
  EXPECT_NE(message.find("table models "), std::string::npos) << message;
  EXPECT_NE(message.find("fewer --table models"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(report.tables.empty());
}

// Random runs hold a reference table each at once while they are fewer
// than the threads: a refusal names a count of runs that fits where one
// does, and none where fewer runs would take as much.
TEST(CompareTables, RandomRunsThatFitAreNamed) {
  // Enough keys that the runs asked are the runs made (small tables get more).
  const std::string text = lines_of(random_keys(1500000, 21));
  Options options = options_for({by_name("XXH32")}, {16});
  std::string error;
  ASSERT_TRUE(models::parse_models("linear", options.tables, error)) << error;
  options.threads = 8;
  options.random_runs = 8;
  auto figure = [&](const Options& o) { return planned_bytes(o, text); };
  auto refusal = [&](const Options& o, std::uint64_t limit) {
    Source source;
    memory_source(source, text);
    Captured err;
    Environment env;
    env.err = err.file;
    env.memory_available = held_bytes() + limit;
    Report report;
    EXPECT_EQ(compare(o, source, env, report), 1);
    return err.str();
  };
  Options two = options;
  two.random_runs = 2;
  const std::uint64_t lower = figure(two), upper = figure(options);
  ASSERT_LT(lower + (1 << 20), upper);
  const std::uint64_t limit = (lower + upper) / 2;
  const std::string message = refusal(options, limit);
  const std::size_t at = message.find("--random-runs ");
  ASSERT_NE(at, std::string::npos) << message;
  Options fewer = options;
  fewer.random_runs = static_cast<unsigned>(std::stoul(message.substr(at + 14)));
  EXPECT_GE(fewer.random_runs, 2u) << message;
  EXPECT_LT(fewer.random_runs, options.random_runs) << message;
  EXPECT_LE(figure(fewer), limit) << message;
  // As many runs as threads and more: fewer runs, down to the threads, take
  // as much; none is named.
  Options many = options;
  many.threads = 2;
  many.random_runs = 8;
  const std::uint64_t alone = figure(many);
  EXPECT_EQ(refusal(many, alone - (1 << 20)).find("--random-runs"), std::string::npos);
}

// Standard input cannot plan the models: once the scan has counted the
// keys, models that do not fit are refused before they start. With more
// memory and more, the scan fits first, then the models, then the run.
// The models start once the scan's buffers are given back: enough keys that
// their memory outgrows the set's and the buffers'.
TEST(CompareTables, ModelsMemoryRefusedAfterAStream) {
  const std::string text = lines_of(random_keys(400000, 19));
  Options options = options_for({by_name("XXH32")}, {16});
  std::string error;
  ASSERT_TRUE(models::parse_models("python", options.tables, error)) << error;
  enum Outcome { scan_refused, models_refused, done };
  std::vector<Outcome> seen;
  for (std::uint64_t extra = 12 << 20; seen.empty() || seen.back() != done; extra += 512 << 10) {
    ASSERT_LT(extra, std::uint64_t{64} << 20);
    MemoryFile how;
    how.stream = true;
    Source source;
    memory_source(source, text, how);
    Captured err;
    Environment env;
    env.err = err.file;
    env.memory_available = held_bytes() + extra;
    Report report;
    const int status = compare(options, source, env, report);
    const std::string message = err.str();
    if (status == 0) {
      EXPECT_EQ(report.tables.size(), 1u);
      seen.push_back(done);
    } else if (message.find("the table models on 400,000 keys need") != std::string::npos) {
      EXPECT_NE(message.find("fewer --table models"), std::string::npos) << message;
      EXPECT_TRUE(report.tables.empty());
      seen.push_back(models_refused);
    } else {
      // Its buffers, or what it grows to.
      EXPECT_TRUE(message.find("for its buffers") != std::string::npos ||
                  message.find("the input needs more than") != std::string::npos)
          << message;
      seen.push_back(scan_refused);
    }
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), models_refused), seen.end());
  EXPECT_EQ(seen.front(), scan_refused);
}

// The program as a user runs it: one line on standard error naming the
// problem, nothing on standard output, exit status 2 for usage errors.
TEST(CompareProgram, BadInputs) {
  char dir_name[] = "/tmp/tarn-compare-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir_name), nullptr);
  const std::string dir = dir_name;
  const std::string file = dir + "/keys.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("a\nb\n", f);
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* names;             // in the message
    const char* absent = nullptr;  // not in it
  };
  const Case cases[] = {
      {{}, 2, "FILE"},
      // An unknown option before the missing FILE.
      {{"--bogus"}, 2, "--bogus"},
      {{"--bits", "4", "--bogus"}, 2, "--bogus"},
      {{dir + "/missing.txt"}, 2, "missing.txt"},
      {{dir}, 2, "directory"},
      {{file + "/below"}, 2, "Not a directory"},
      {{"--bits", "33", file}, 2, "--bits"},
      {{"--bits-from", "middle", file}, 2, "--bits-from"},
      {{"--threads", "0", file}, 2, "--threads"},
      {{"--threads", "2", "--threads", "4", file}, 2, "--threads is given more than once",
       "At Most"},
      // Whole numbers in decimal digits: no sign that wraps, no hexadecimal,
      // nothing past the largest.
      {{"--threads", "0x4", file}, 2, "--threads"},
      {{"--threads", "-18446744073709551615", file}, 2, "--threads"},
      {{"--seed", "-1", file}, 2, "--seed"},
      {{"--seed", "18446744073709551616", file}, 2, "--seed"},
      {{"--random-runs", "+40", file}, 2, "--random-runs"},
      {{"--memory", "0", file}, 2, "--memory"},
      {{"--memory", "5X", file}, 2, "--memory"},
      {{"--part", "3/2", file}, 2, "--part"},
      {{"--part", "1", file}, 2, "--part"},
      {{"--table", "nosuch", file}, 2, "hashbrown"},  // the valid names listed
      {{"--table", "linear", "--load", "1.5", file}, 2, "--load"},
      {{"--table", "abseil", "--load", "0.95", file}, 2, "--load"},  // above its 7/8
      {{"--load", "0.5", file}, 2, "--table"},
      // The models' other settings without a model, as --load.
      {{"--widen", "mix", file}, 2, "--widen needs --table"},
      {{"--random-runs", "40", file}, 2, "--random-runs needs --table"},
      {{"--seed", "3", file}, 2, "--seed needs --table"},
      // A load that none of the models asked takes.
      {{"--table", "java,tsl-robin", "--load", "0.8", file}, 2,
       "is above java's max load 0.75, and no other model asked takes it"},
      {{"--table", "java", "--all-lines", file}, 2, "--all-lines"},
      {{"--table", "java", "--part", "1/2", file}, 2, "--part"},
      {{"--table", "java", "--widen", "sideways", file}, 2, "--widen"},
      // A load so small that the table would pass 2^64 slots: refused by the
      // plan, as any table too large is.
      {{"--table", "java", "--load", "1e-300", file}, 1, "fewer --table models"},
      // Dense tables hold no distinct keys for the models: not offered.
      {{"--memory", "64M", "--table", "java", "--load", "1e-7", file}, 1, "fewer --table models",
       "--all-lines"},
      {{"--bits", "", file}, 2, "--bits"},
      {{"--bits", "8-4", file}, 2, "--bits"},
      {{"--hash", "nosuch", file}, 2, "nosuch"},
      {{"--hash", "", file}, 2, "--hash"},
      {{"--nosuch", file}, 2, "--nosuch"},
      {{file, file}, 2, "not expected"},
      {{"merge", "--bogus"}, 2, "--bogus"},
      {{"merge", "--bits", "", file}, 2, "--bits"},
      {{"merge", "-j", "-1", file}, 2, "--threads"},
      // A part that cannot be opened is a missing FILE, even after one that
      // is not a part.
      {{"merge", dir + "/missing.json"}, 2, "missing.json: No such file"},
      {{"merge", file, dir + "/missing.json"}, 2, "missing.json", "not tarn-compare"},
      {{"merge", dir}, 2, "is a directory"},
      {{"merge", "-", file, "-"}, 2, "- (standard input) is given more than once"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {TARN_COMPARE_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = tarn_test::run_program(args);
    std::string what;
    for (const auto& a : c.args) what += " '" + a + "'";
    EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << what << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.args.empty() || c.args[0] != "merge" ? "tarn-compare: "
                                                                   : "tarn-compare merge: ",
                            0),
              0u)
        << what << ": " << run.err;
    if (c.absent != nullptr) {
      EXPECT_EQ(run.err.find(c.absent), std::string::npos) << what << ": " << run.err;
    }
  }
  // A pipe whose buffers do not fit on one thread: nothing to advise.
  for (const char* speed : {"--quiet", "--speed"}) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ::close(ends[1]);
    tarn_test::ProcessOptions options;
    options.stdin_fd = ends[0];
    const auto run = tarn_test::run_program(
        {TARN_COMPARE_BINARY, "-j", "1", "--memory", "1M", speed, "-"}, options);
    ::close(ends[0]);
    EXPECT_EQ(run.status, 1) << speed << ": " << run.err;
    EXPECT_NE(run.err.find(" but 1.0 MiB is available\n"), std::string::npos) << speed << ": " << run.err;
    EXPECT_EQ(run.err.find("--threads"), std::string::npos) << speed << ": " << run.err;
  }
  const auto ok = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", file});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

// A file's size is known where the file holds what it says: an empty file
// holds 0 bytes, but /proc's files say 0 and hold more, and are read to
// their end as a pipe is (they showed no lines).
TEST(CompareInput, FilesOfNoSizeThatHoldBytesHaveNoKnownSize) {
  char name[] = "/tmp/tarn-compare-size-XXXXXX";
  ::close(mkstemp(name));
  const std::string empty = name;
  std::ofstream(empty + ".3") << "a\nb\n";
  struct Case {
    std::string path;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {{empty, 0}, {empty + ".3", 4}, {"/proc/self/status", std::nullopt}};
  for (const Case& c : cases) {
    Source source;
    std::string error;
    ASSERT_TRUE(open_source(c.path, source, error)) << error;
    EXPECT_EQ(source.size, c.size) << c.path;
    unsigned char bytes[64];
    EXPECT_EQ(source.read(bytes, sizeof bytes) > 0, c.size != std::uint64_t{0}) << c.path;
  }
  std::remove((empty + ".3").c_str());
  std::remove(empty.c_str());
}

// Standard input redirected from a file that was partly read before
// (`{ head -n 100 >/dev/null; tarn-compare -; } < keys.txt`): the keys from
// where its offset stands, as from a file holding only those bytes.
TEST(CompareProgram, StandardInputFromAFileStartsAtItsOffset) {
  const std::vector<std::string> keys = random_keys(3000, 12);
  const std::string text = lines_of(keys);
  const std::size_t line = keys[0].size() + 1;
  auto json_of_stdin = [](const std::string& bytes, off_t offset) {
    char name[] = "/tmp/tarn-compare-stdin-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::remove(name);
    lseek(fd, offset, SEEK_SET);
    tarn_test::ProcessOptions options;
    options.stdin_fd = fd;
    const auto run = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "--json", "-"}, options);
    close(fd);
    EXPECT_EQ(run.status, 0) << run.err;
    nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    if (j.is_object()) j.erase("run");
    return j;
  };
  for (const std::size_t skip : {std::size_t{0}, 100 * line, text.size() - line, text.size()}) {
    EXPECT_EQ(json_of_stdin(text, static_cast<off_t>(skip)), json_of_stdin(text.substr(skip), 0))
        << "from byte " << skip;
  }
}

// --hash default: each table's block has the rows of the functions asked
// and of its own default hasher, marked, and no other table's; the
// occupancy rows judge every default asked. A table with no default hasher
// here, alone, leaves nothing to judge.
TEST(CompareProgram, DefaultHashersInTheirOwnTablesBlocks) {
  char name[] = "/tmp/tarn-compare-default-XXXXXX";
  const int fd = mkstemp(name);
  const std::string text = lines_of(random_keys(3000, 21));
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const auto run = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "--json", "--hash",
                                           "XXH32,default", "--table",
                                           "libstdc++,java,abseil,abseil-old",
                                           "--bits", "12", name});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  using Rows = std::vector<std::pair<std::string, bool>>;
  const std::map<std::string, Rows> want = {
      {"libstdc++", {{"XXH32", false}, {"std_hash", true}}},
      {"java", {{"XXH32", false}, {"java_string", true}}},
      {"abseil", {{"XXH32", false}}},  // its absl::Hash from 20250814 is not here
      {"abseil-old",
       {{"XXH32", false}, {"absl_hash#1", true}, {"absl_hash#2", true}, {"absl_hash#3", true},
        {"absl_hash#4", true}}}};
  for (const auto& table : j.at("tables")) {
    for (const auto& config : table.at("configs")) {
      Rows got;
      for (const auto& row : config.at("rows")) {
        got.emplace_back(row.at("hash").get<std::string>(), row.at("default").get<bool>());
      }
      EXPECT_EQ(got, want.at(table.at("model").get<std::string>())) << table.at("model");
    }
  }
  EXPECT_EQ(j.at("options").at("hashes"),
            nlohmann::json({"XXH32", "std_hash", "java_string", "absl_hash#1", "absl_hash#2",
                            "absl_hash#3", "absl_hash#4"}));
  EXPECT_EQ(j.at("options").at("hash_bits"), nlohmann::json({32, 64, 32, 64, 64, 64, 64}));
  const auto none = tarn_test::run_program(
      {TARN_COMPARE_BINARY, "-q", "--hash", "default", "--table", "linear", name});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no default hasher"), std::string::npos) << none.err;
  std::remove(name);
}

// A read that the kernel fails (strace fault injection) in the middle of the
// file: a message with the bytes read so far, no result, status 1.
TEST(CompareProgram, ReadErrorMidFile) {
  if (std::string(TARN_STRACE).empty()) GTEST_SKIP() << "no strace";
  if (tarn_test::run_program({TARN_STRACE, "-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  char name[] = "/tmp/tarn-compare-read-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text = lines_of(random_keys(600000, 10));  // 10.2 MB
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // On one thread every read takes 256 KiB; the third fails.
  std::vector<std::string> args = {TARN_STRACE, "-f", "-o", "/dev/null", "-P", name,
                                   "-e", "trace=pread64", "-e",
                                   "inject=pread64:error=EIO:when=3"};
#if TARN_SANITIZED
  args.insert(args.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
  args.insert(args.end(), {TARN_COMPARE_BINARY, "-q", "-j", "1", name});
  const auto run = tarn_test::run_program(args);
  std::remove(name);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("read error in " + std::string(name) + " after 524,288 bytes: " +
                         std::strerror(EIO)),
            std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// --speed where the keys come only after the sample's first bytes (standard
// input under --memory samples its first 2 MiB): nothing is timed, and the
// summary shows no figure and the JSON null, never a speed of 0.
TEST(CompareProgram, SpeedOfASampleWithoutKeys) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory is resident too";
  char name[] = "/tmp/tarn-compare-late-XXXXXX";
  ::close(mkstemp(name));
  std::ofstream(name) << std::string(std::size_t{5} << 20, '\n') << lines_of(random_keys(2000, 5));
  auto piped = [&](std::vector<std::string> args) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    tarn_test::ProcessOptions feeder, reader;
    feeder.stdout_fd = ends[1];
    reader.stdin_fd = ends[0];
    tarn_test::Process cat({"/bin/cat", name}, feeder);
    ::close(ends[1]);
    args.insert(args.begin(), {TARN_COMPARE_BINARY, "-q", "--speed", "--memory", "64M",
                               "--bits", "10", "--hash", "tarn"});
    args.push_back("-");
    tarn_test::Process compare(args, reader);
    ::close(ends[0]);
    const auto run = compare.wait();
    cat.wait();
    return run;
  };
  const auto json = piped({"--json"});
  const auto text = piped({});
  std::remove(name);
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json speed = nlohmann::json::parse(json.out)["speed"];
  ASSERT_EQ(speed["sample_keys"], 0) << speed.dump();
  ASSERT_EQ(speed["results"].size(), 3u);
  for (const auto& row : speed["results"]) {
    EXPECT_TRUE(row["ns_per_key"].is_null() && row["gb_per_s"].is_null()) << row.dump();
  }
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* row : {"FNV1A_Brisvalen (low)", "CRC32C2_8slice (high)"}) {
    const std::size_t at = text.out.rfind(std::string("\n") + row);
    ASSERT_NE(at, std::string::npos) << text.out;
    const std::string line = text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with("-     -")) << line;
  }
}

// A cap on the address space (ulimit -v) is memory the run does not have:
// refused by the plan, before the scan, with options that fit.
TEST(CompareProgram, AddressSpaceCapRefusedBeforeTheScan) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  char name[] = "/tmp/tarn-compare-cap-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // 2,000,000 keys: 136 MB for 14 functions' hashes and the set.
  const std::string text = lines_of(random_keys(2000000, 15));
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const auto run = tarn_test::run_program(
      {TARN_COMPARE_BINARY, "-q", "-j", "1", "--hash", "all", name}, 96ull << 20);
  std::remove(name);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(" is available; options that fit: --hash "), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A cap on the address space counts what the memory figure leaves out on
// several threads: each thread's stack, whole, and the heap that glibc's
// malloc reserves for it. A file is refused before the scan wherever the
// run would not fit, naming a thread count that runs under the same cap;
// standard input is refused before it, or stops within its growth checks:
// one line and status 1 either way, never an abort.
TEST(CompareProgram, AddressSpaceCapOnSeveralThreads) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  char name[] = "/tmp/tarn-compare-capped-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text = lines_of(random_keys(2000000, 21));  // over 32 MiB: 7 threads
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto expect_refusal_or_result = [](const tarn_test::ProcessResult& run, const std::string& what) {
    EXPECT_EQ(run.signal, 0) << what << ": " << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": " << run.status;
    if (run.status == 1) {
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    }
  };
  struct Capped {
    const char* threads;
    unsigned long long cap_mib;
  };
  const Capped file_cases[] = {{"7", 192}, {"7", 256}, {"7", 320}, {"7", 384}, {"7", 512},
                               {"7", 1024}, {"1024", 4096}};
  for (const Capped& c : file_cases) {
    const std::string what = std::string("-j ") + c.threads + " under " +
                             std::to_string(c.cap_mib) + " MiB";
    const unsigned long long cap = c.cap_mib << 20;
    const auto run =
        tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "-j", c.threads, name}, cap);
    expect_refusal_or_result(run, what);
    if (run.status != 1) continue;
    const auto at = run.err.find(" is available; options that fit: --threads ");
    ASSERT_NE(at, std::string::npos) << what << ": " << run.err;
    const std::string fewer = std::to_string(std::stoul(run.err.substr(at + 43)));
    const auto fitted = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "-j", fewer, name}, cap);
    EXPECT_EQ(fitted.status, 0) << what << ", then -j " << fewer << ": " << fitted.err;
    EXPECT_EQ(fitted.signal, 0) << what << ", then -j " << fewer;
  }
  // Standard input, a pipe fed by cat.
  for (const unsigned long long cap_mib : {128ull, 256ull, 512ull}) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    tarn_test::ProcessOptions feeder, reader;
    feeder.stdout_fd = ends[1];
    reader.stdin_fd = ends[0];
    reader.address_space_limit = cap_mib << 20;
    tarn_test::Process cat({"/bin/cat", name}, feeder);
    ::close(ends[1]);
    tarn_test::Process compare({TARN_COMPARE_BINARY, "-q", "-j", "7", "-"}, reader);
    ::close(ends[0]);
    expect_refusal_or_result(compare.wait(), "standard input under " + std::to_string(cap_mib) +
                                                 " MiB");
    cat.wait();
  }
  std::remove(name);
}

// The system refusing a thread or memory once the run is under way (strace
// makes the kernel refuse them), wherever it meets a stage on several
// threads, the main thread's share included: one line and status 1, never
// an abort or a wait for a thread that is gone.
TEST(CompareProgram, RefusedDuringTheRunIsOneLine) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers' allocators report a refusal of their own";
  if (std::string(TARN_STRACE).empty()) GTEST_SKIP() << "no strace";
  if (tarn_test::run_program({TARN_STRACE, "-o", "/dev/null", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  char name[] = "/tmp/tarn-compare-refused-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text = lines_of(random_keys(2000000, 22));  // over 32 MiB: 7 threads
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Threads refused from the first or a later one; then memory refused from
  // the Nth mapping on, at points from the first read to the analysis
  // (where a count leaves nothing to refuse, the run completes).
  struct Refusal {
    std::string calls, inject;
  };
  std::vector<Refusal> refusals = {{"clone3,clone", "error=EAGAIN"},
                                   {"clone3,clone", "error=EAGAIN:when=4+"}};
  for (unsigned n = 40; n <= 100; n += 10) {
    // (Not brk: the kernel's brk fails by returning the old break, which an
    // injected error is not, and glibc would take it for one.)
    refusals.push_back({"mmap", "error=ENOMEM:when=" + std::to_string(n) + "+"});
  }
  unsigned refused = 0;
  for (const Refusal& r : refusals) {
    const std::string what = r.calls + " " + r.inject;
    const auto run = tarn_test::run_program(
        {"/usr/bin/timeout", "120", TARN_STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + r.calls,
         "-e", "inject=" + r.calls + ":" + r.inject, TARN_COMPARE_BINARY, "-q", "-j", "7", name});
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": " << run.status << " " << run.err;
    if (run.status != 1) continue;
    ++refused;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
    EXPECT_EQ(run.err.rfind("tarn-compare: the system refused ", 0), 0u) << what << ": " << run.err;
  }
  EXPECT_GE(refused, 3u);
  std::remove(name);
}

// A file read on 8 threads whose figure passes --memory, where fewer
// threads fit: the refusal names a thread count, and a run with it and the
// same --memory gives the unlimited run's result.
TEST(CompareProgram, MemoryRefusalNamesThreadsThatFit) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory is resident too";
  char name[] = "/tmp/tarn-compare-threads-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text = lines_of(random_keys(2000000, 21));  // over 32 MiB: 8 threads
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto run_with = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {TARN_COMPARE_BINARY, "-q", "--json", "-b", "20"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    return tarn_test::run_program(args);
  };
  auto result_of = [](const std::string& out) {
    nlohmann::json j = nlohmann::json::parse(out);
    const std::uint64_t stated = j.at("run").at("memory_bytes").get<std::uint64_t>();
    j.erase("run");
    return std::make_pair(j, stated);
  };
  const auto [whole, on_eight] = result_of(run_with({"-j", "8"}).out);
  const auto [one, on_one] = result_of(run_with({"-j", "1"}).out);
  ASSERT_LT(on_one + (4 << 20), on_eight);
  const std::string limit = std::to_string((on_one + on_eight) / 2);
  const auto refused = run_with({"-j", "8", "--memory", limit});
  EXPECT_EQ(refused.status, 1) << refused.err;
  const auto at = refused.err.find("options that fit: --threads ");
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string threads = std::to_string(std::stoul(refused.err.substr(at + 28)));
  const auto fitted = run_with({"-j", threads, "--memory", limit});
  std::remove(name);
  ASSERT_EQ(fitted.status, 0) << threads << " threads: " << fitted.err;
  EXPECT_EQ(result_of(fitted.out).first, whole) << threads << " threads";
  EXPECT_EQ(one, whole);
}

}  // namespace
}  // namespace tarn::compare

// The figure stated before the scan against the peak resident memory the
// run reaches (the child's, from wait4), on inputs made to press each of its
// bounds. Each file is over 32 MiB, so that it takes 8 threads:
//  - 1,500,000 distinct short keys with --all-lines: the sort after a scan
//    on 8 threads, whose buffers are given back before it; and with a
//    table model, which runs once the scan's columns are gathered;
//  - 3,000 keys of 1 KB to 60 KB, one in ten up to 1 MiB (240 MB): the
//    batches of keys in flight between threads (a long key's block, the
//    vectors that grow after it, the inboxes that hold them), which glibc
//    would keep in each poster's arena once freed;
//  - keys of 6,000 lengths from 4,096 bytes up: the lengths counted one by
//    one, from the first read's count, and with dense tables (no first
//    read) from the file's size.
// Standard input is not planned: the run stays within --memory.
TEST(CompareProgram, PeakMemoryWithinTheFigure) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory is resident too";
  // Written a line at a time, so that the test process does not hold the
  // files' 300 MB while the children run.
  auto file_of = [](const std::function<void(std::ofstream&)>& write) {
    char name[] = "/tmp/tarn-compare-peak-XXXXXX";
    close(mkstemp(name));
    std::ofstream out(name, std::ios::binary);
    write(out);
    EXPECT_GT(out.tellp(), std::streamoff{32} << 20);
    return std::string(name);
  };
  const std::string files[] = {
      file_of([](std::ofstream& out) {
        for (unsigned i = 0; i < 1500000; ++i) out << "user" << i << "@example.org\n";
      }),
      file_of([](std::ofstream& out) {
        std::mt19937_64 random(5);
        const std::string bytes(tarn::kMaxKeyLength, 'x');
        for (unsigned i = 0; i < 3000; ++i) {
          const auto n = i % 10 == 0 ? 1 + random() % 1048500 : 1000 + random() % 59001;
          out << i << '-' << std::string_view(bytes).substr(0, n) << '\n';
        }
      }),
      file_of([](std::ofstream& out) {
        for (unsigned l = 4096; l < 4096 + 6000; ++l) {
          out << std::string(l, static_cast<char>('a' + l % 26)) << '\n';
        }
      }),
  };
  struct Case {
    int file;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {0, {"--all-lines"}},
      {0, {"--table", "linear"}},
      // 64-bit functions: two words a key in the columns and the models.
      {0, {"--hash", "XXH3_64bits,XXH64,std_hash,fxhash"}},
      {0, {"--hash", "XXH64,XXH32", "--table", "abseil,java"}},
      {1, {}},
      {2, {}},
      {2, {"--all-lines", "--bits", "4", "--bits-from", "low"}},
  };
  // On two cores, as on a small machine: threads that share a core leave
  // the most batches waiting. The children take this thread's cores.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  for (const Case& c : cases) {
    for (const char* threads : {"1", "8"}) {
      std::vector<std::string> args = {TARN_COMPARE_BINARY, "-q", "--json", "-j", threads};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(files[c.file]);
      const auto run = tarn_test::run_program(args);
      ASSERT_EQ(run.status, 0) << run.err;
      const auto stated =
          nlohmann::json::parse(run.out).at("run").at("memory_bytes").get<std::uint64_t>();
      EXPECT_LE(static_cast<std::uint64_t>(run.max_rss_kb) * 1024, stated)
          << "file " << c.file << " " << (c.options.empty() ? "" : c.options[0]) << ", "
          << threads << " threads";
    }
  }
  // The long keys through a pipe on 8 threads, within a --memory of what
  // the same keys in a file are stated to take and 8 MiB: a pipe states
  // that limit, and must keep to it.
  const auto fixed = [&] {
    const auto run =
        tarn_test::run_program({TARN_COMPARE_BINARY, "-q", "--json", "-j", "8", files[1]});
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out).at("run").at("memory_bytes").get<std::uint64_t>();
  }();
  const std::uint64_t limit = fixed + (8 << 20);
  const auto piped = tarn_test::run_program(
      {"/bin/sh", "-c",
       "cat " + files[1] + " | " + TARN_COMPARE_BINARY + " -q --json -j 8 --memory " +
           std::to_string(limit) + " -"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(nlohmann::json::parse(piped.out).at("run").at("memory_bytes").get<std::uint64_t>(),
            limit);
  EXPECT_LE(static_cast<std::uint64_t>(piped.max_rss_kb) * 1024, limit) << "through a pipe";
  sched_setaffinity(0, sizeof all, &all);
  for (const auto& f : files) std::remove(f.c_str());
}

// tarn-compare's core: counting and folding, distinct keys, the registry,
// verdicts on functions whose quality is known, the key profile, memory and
// read failures; and the program's bad inputs.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "counting.h"
#include "hashes.h"
#include "input.h"
#include "line_splitter.h"
#include "options.h"
#include "process.h"
#include "render.h"
#include "report.h"
#include "run.h"

namespace tarn::compare {
namespace {

// Reads `bytes` as a file would, in pieces of at most `piece` bytes; fails
// with EIO once `fail_at` bytes have been delivered.
void memory_source(Source& source, std::string bytes,
                   std::size_t fail_at = std::string::npos,
                   std::shared_ptr<std::size_t> delivered = nullptr) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  if (!delivered) delivered = std::make_shared<std::size_t>(0);
  source.name = "memory";
  source.size = data->size();
  source.read = [data, delivered, fail_at](unsigned char* to, std::size_t n) -> long {
    std::size_t& at = *delivered;
    if (at >= fail_at && at < data->size()) {
      errno = EIO;
      return -1;
    }
    const std::size_t k = std::min({n, data->size() - at, fail_at - at});
    std::memcpy(to, data->data() + at, k);
    at += k;
    return static_cast<long>(k);
  };
}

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

Options options_for(std::vector<HashFunction> hashes, std::vector<unsigned> bits,
                    bool all_lines = false) {
  Options o;
  o.path = "memory";
  o.hashes = std::move(hashes);
  o.bits = std::move(bits);
  o.all_lines = all_lines;
  o.quiet = true;
  return o;
}

// Runs the core on `text`; fails the test on a failed run.
Report compare_text(const Options& options, std::string text) {
  Source source;
  memory_source(source, std::move(text));
  Captured err;
  Environment env;
  env.err = err.file;
  Report report;
  EXPECT_EQ(compare(options, source, env, report), 0) << err.str();
  return report;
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
  const HashFunction std_hash = by_name("std_hash");
  EXPECT_EQ(std_hash.fn(fox.data(), static_cast<std::uint32_t>(fox.size())),
            static_cast<std::uint32_t>(std::hash<std::string_view>{}(fox)));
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
      {"32", {}},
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

// Every size from the largest down: the folded table equals a count made
// directly at that size.
TEST(CompareCounting, FoldingEqualsADirectCountAtEverySize) {
  const auto keys = random_keys(50000, 1);
  std::vector<HashFunction> functions = {by_name("FNV1A_Brisvalen"), by_name("XXH32"),
                                         by_name("CRC32_4slice")};
  constexpr unsigned kBits = 18;
  KeyCounter counter(functions, kBits, nullptr, nullptr);
  for (const auto& k : keys) {
    counter.key(reinterpret_cast<const unsigned char*>(k.data()),
                static_cast<std::uint32_t>(k.size()));
  }
  counter.finish();
  ASSERT_EQ(counter.counted(), keys.size());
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

// Rows built by folding (several sizes from one table) equal rows of tables
// counted at their own size.
TEST(CompareCounting, RowsFromFoldingEqualRowsCountedAtTheirSize) {
  const auto keys = random_keys(20000, 2);
  const std::vector<HashFunction> functions = {by_name("FNV1A_Pair16"), by_name("std_hash")};
  const std::vector<std::string> names = {"FNV1A_Pair16", "std_hash"};
  const std::vector<unsigned> sizes = {3, 9, 14, 15, 17};
  KeyCounter folded(functions, sizes.back(), nullptr, nullptr);
  for (const auto& k : keys) {
    folded.key(reinterpret_cast<const unsigned char*>(k.data()), static_cast<std::uint32_t>(k.size()));
  }
  folded.finish();
  const std::vector<Row> rows = analyse_counter(folded, names, sizes);
  ASSERT_EQ(rows.size(), sizes.size() * functions.size());
  std::size_t at = 0;
  for (const unsigned bits : sizes) {
    KeyCounter direct(functions, bits, nullptr, nullptr);
    for (const auto& k : keys) {
      direct.key(reinterpret_cast<const unsigned char*>(k.data()), static_cast<std::uint32_t>(k.size()));
    }
    direct.finish();
    for (std::size_t f = 0; f < functions.size(); ++f, ++at) {
      const Row want = analyse_table(direct.table(f), bits, keys.size());
      const Row& got = rows[at];
      EXPECT_EQ(got.hash, names[f]);
      EXPECT_EQ(got.bits, bits);
      EXPECT_EQ(got.collisions, want.collisions) << names[f] << " " << bits;
      EXPECT_EQ(got.free, want.free) << names[f] << " " << bits;
      EXPECT_EQ(got.largest, want.largest) << names[f] << " " << bits;
      EXPECT_EQ(got.histogram, want.histogram) << names[f] << " " << bits;
    }
  }
}

// Without --bits the hashes are kept and counted after the scan, at a size
// chosen then: the same rows as counting at that size during the scan.
TEST(CompareCounting, DeferredCountingEqualsCountingDuringTheScan) {
  auto distinct = random_keys(40000, 12);
  std::vector<std::string> keys = distinct;
  keys.insert(keys.end(), distinct.begin(), distinct.begin() + 30000);  // duplicates
  std::vector<HashFunction> functions = {by_name("CRC32C2_8slice"), by_name("XXH3_low32")};
  const std::vector<std::string> names = {"CRC32C2_8slice", "XXH3_low32"};
  const std::vector<unsigned> sizes = {11, 15, 19};
  FingerprintSet set_a(1), set_b(1);
  KeyCounter during(functions, 19, &set_a, nullptr);
  KeyCounter after(functions, KeyCounter::Deferred{10}, &set_b, nullptr);  // grows past it
  for (const auto& k : keys) {
    const auto* p = reinterpret_cast<const unsigned char*>(k.data());
    during.key(p, static_cast<std::uint32_t>(k.size()));
    after.key(p, static_cast<std::uint32_t>(k.size()));
  }
  during.finish();
  after.finish();
  EXPECT_EQ(after.counted(), distinct.size());
  after.count_into_tables(19);
  const auto want = analyse_counter(during, names, sizes);
  const auto got = analyse_counter(after, names, sizes);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].histogram, want[i].histogram) << got[i].hash << " " << got[i].bits;
  }
  // Through the whole run: the default sizes give the rows that asking for
  // them gives.
  const std::string text = lines_of(keys);
  const Report chosen = compare_text(options_for(functions, {}), text);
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
      // Eight empty slots, then counts from 64 up (the slow road).
      {{0, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 70, 0, 0, 64, 2}, 11, 63 + 69 + 63 + 1, 70, 1,
       [] {
         std::vector<std::uint64_t> h(71);
         h[0] = 11, h[1] = 1, h[2] = 1, h[64] = 2, h[70] = 1;
         return h;
       }()},
      // Either side of the first count that takes the second pass.
      {{62, 63, 0, 1}, 1, 61 + 62, 63, 1,
       [] {
         std::vector<std::uint64_t> h(64);
         h[0] = 1, h[1] = 1, h[62] = 1, h[63] = 1;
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
    EXPECT_EQ(row.slots, c.table.size()) << what;
    EXPECT_EQ(row.free, c.free) << what;
    EXPECT_EQ(row.collisions, c.collisions) << what;  // keys - slots in use
    EXPECT_EQ(row.collisions, keys - (row.slots - row.free)) << what;
    EXPECT_EQ(row.largest, c.largest) << what;
    EXPECT_EQ(row.largest_slots, c.largest_slots) << what;
    EXPECT_EQ(row.histogram, c.histogram) << what;
    EXPECT_EQ(row.histogram_expected.size(), c.histogram.size()) << what;
    if (c.histogram.empty()) {
      EXPECT_EQ(row.chi_square.dof, 0) << what;
    }
  }
}

// Each distinct key counts once, whether its repeats come right after it
// (inside the prefetch window) or long after, and while the set grows.
TEST(CompareCounting, DuplicatesCountedOnce) {
  const auto distinct = random_keys(30000, 3);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    keys.push_back(distinct[i]);
    if (i % 3 == 0) keys.push_back(distinct[i]);            // at once
    if (i % 5 == 0) keys.push_back(distinct[i / 2]);        // much later
    if (i % 7 == 0 && i >= 9) keys.push_back(distinct[i - 9]);  // inside the window
  }
  const std::vector<HashFunction> functions = {by_name("XXH32")};
  FingerprintSet set(1);  // grows many times
  KeyCounter counter(functions, 16, &set, nullptr);
  for (const auto& k : keys) {
    counter.key(reinterpret_cast<const unsigned char*>(k.data()), static_cast<std::uint32_t>(k.size()));
  }
  counter.finish();
  EXPECT_EQ(counter.keys(), keys.size());
  EXPECT_EQ(counter.counted(), distinct.size());
  EXPECT_EQ(set.size(), distinct.size());
  std::vector<std::uint32_t> direct(1 << 16);
  for (const auto& k : distinct) {
    ++direct[functions[0].fn(k.data(), static_cast<std::uint32_t>(k.size())) & 0xFFFF];
  }
  EXPECT_TRUE(std::equal(direct.begin(), direct.end(), counter.table(0)));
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
  EXPECT_FALSE(sample.complete);
  EXPECT_EQ(std::string(sample.bytes.begin(), sample.bytes.end()), "abcdef");
  EXPECT_EQ(sample.lengths, (std::vector<std::uint32_t>{4, 2}));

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
  EXPECT_EQ(once.results[0].keys, 1000u);
  EXPECT_GT(once.profile.false_merge_probability, 0.0);
  EXPECT_LT(once.profile.false_merge_probability, 1e-12);

  const Report every = compare_text(options_for({by_name("XXH32")}, {10}, true), lines_of(keys));
  EXPECT_FALSE(every.profile.distinct_known);
  ASSERT_EQ(every.results.size(), 1u);
  EXPECT_EQ(every.results[0].keys, 1250u);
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
          << c.function.name << " at " << row.bits << " bits: pairs z " << row.pairs_z.value_or(0)
          << ", p " << row.chi_square.p_value;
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
        << row.bits << " bits: pairs z " << row.pairs_z.value_or(0) << ", p " << row.chi_square.p_value;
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

TEST(CompareRun, MemoryRefusedBeforeTheInputIsRead) {
  auto delivered = std::make_shared<std::size_t>(0);
  Source source;
  memory_source(source, lines_of(random_keys(600000, 8)), std::string::npos, delivered);
  Captured err;
  Environment env;
  env.err = err.file;
  env.memory_available = 64 << 20;
  Report report;
  const Options options = options_for({by_name("XXH32"), by_name("std_hash")}, {24});
  EXPECT_EQ(compare(options, source, env, report), 1);
  const std::string message = err.str();
  // Two tables of 2^24 counters alone take 128 MiB.
  EXPECT_GT(report.memory_bytes, std::uint64_t{128} << 20);
  EXPECT_NE(message.find("needs " + binary_size(report.memory_bytes) + " (2 tables of 2^24 slots"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("64 MiB is available"), std::string::npos) << message;
  EXPECT_NE(message.find("--hash"), std::string::npos) << message;
  EXPECT_NE(message.find("--bits"), std::string::npos) << message;
  EXPECT_NE(message.find("--all-lines"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  // No more than the first bytes, which size the estimate, were read.
  EXPECT_LE(*delivered, std::size_t{4} << 20);
  EXPECT_LT(*delivered, source.size.value());
}

// Without --bits the tables are sized after the scan, and checked then.
TEST(CompareRun, MemoryRefusedForTablesSizedAfterTheScan) {
  Source source;
  memory_source(source, lines_of(random_keys(600000, 8)));
  Captured err;
  Environment env;
  env.err = err.file;
  env.memory_available = 50 << 20;  // the scan's own memory fits, 2^23 more counters do not
  Report report;
  EXPECT_EQ(compare(options_for({by_name("XXH32")}, {}), source, env, report), 1);
  const std::string message = err.str();
  EXPECT_NE(message.find("the tables for 600,000 keys need 32 MiB (1 of 2^23 slots)"),
            std::string::npos)
      << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(report.results.empty());
}

TEST(CompareRun, ReadErrorMidFileGivesNoResult) {
  const std::string text = lines_of(random_keys(600000, 9));  // 10.2 MB
  for (const std::size_t fail_at : {std::size_t{100}, std::size_t{6} << 20}) {
    Source source;
    memory_source(source, text, fail_at);
    Captured err;
    Environment env;
    env.err = err.file;
    Report report;
    EXPECT_EQ(compare(options_for(tarn_hashes(), {12}), source, env, report), 1);
    const std::string message = err.str();
    EXPECT_NE(message.find("read error in memory after " + group_digits(fail_at) + " bytes"),
              std::string::npos)
        << message;
    EXPECT_TRUE(report.results.empty());
  }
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
    const char* names;  // in the message
  };
  const Case cases[] = {
      {{}, 2, "FILE"},
      {{dir + "/missing.txt"}, 2, "missing.txt"},
      {{dir}, 2, "directory"},
      {{file + "/below"}, 2, "Not a directory"},
      {{"--bits", "32", file}, 2, "--bits"},
      {{"--bits", "", file}, 2, "--bits"},
      {{"--bits", "8-4", file}, 2, "--bits"},
      {{"--hash", "nosuch", file}, 2, "nosuch"},
      {{"--hash", "", file}, 2, "--hash"},
      {{"--nosuch", file}, 2, "--nosuch"},
      {{file, file}, 2, "not expected"},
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
  }
  const auto ok = tarn_test::run_program({TARN_COMPARE_BINARY, "-q", file});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  std::remove(file.c_str());
  rmdir(dir.c_str());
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
  // The first read takes the first 4 MiB, the next ones 256 KiB each; the
  // third fails.
  std::vector<std::string> args = {TARN_STRACE, "-f", "-o", "/dev/null", "-P", name,
                                   "-e", "trace=read", "-e", "inject=read:error=EIO:when=3"};
#if TARN_SANITIZED
  args.insert(args.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
  args.insert(args.end(), {TARN_COMPARE_BINARY, "-q", name});
  const auto run = tarn_test::run_program(args);
  std::remove(name);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("read error in " + std::string(name) + " after 4,456,448 bytes: " +
                         std::strerror(EIO)),
            std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// The tables' memory refused by the system, not by the check.
TEST(CompareProgram, RefusedAllocationIsAFailedRun) {
  if (TARN_SANITIZED) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  const auto run = tarn_test::run_program(
      {TARN_COMPARE_BINARY, "-q", "--bits", "24", "--hash", "all",
       TARN_SOURCE_DIR "/samples/keys.txt"},
      512ull << 20);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("memory refused"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarn::compare

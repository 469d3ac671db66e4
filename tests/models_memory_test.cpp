// SPDX-License-Identifier: MIT
// The table models' and a row's statistics' memory figures against what
// they allocate. tarn-compare states its memory before it scans and must not pass it, so
// simulate_bytes and model_memory_bytes must be at least the most the
// engines hold at once, for any hashes; and they must not be far above it,
// or the figure refuses runs that fit. This executable counts every
// operator new and delete of the process, so the figures are checked
// against the bytes allocated, not against resident memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "model_run.h"
#include "models.h"
#include "reference.h"
#include "simulate.h"
#include "hash_stats.h"

namespace {

// Bytes allocated and not yet freed, and the most there were since reset.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void count(std::int64_t delta) {
  const std::int64_t now = live_bytes.fetch_add(delta) + delta;
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

// Each block carries its size in front, so that every form of delete can
// count it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  count(static_cast<std::int64_t>(size));
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  count(-static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

// The most bytes allocated at once above what was live when it began, while
// `f` runs.
template <class F>
std::uint64_t peak_of(F f) {
  const std::int64_t before = live_bytes.load();
  peak_bytes.store(before);
  f();
  return static_cast<std::uint64_t>(peak_bytes.load() - before);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace tarn::models;

const Model& model(std::string_view name) {
  if (name == "f14") return f14_model();
  std::vector<const Model*> out;
  std::string error;
  EXPECT_TRUE(parse_models(name, out, error)) << error;
  return *out.at(0);
}

// The hashes a table is built from: uniformly random, every key the same
// hash (probe lengths up to the keys, the work budget hit), or one hash per
// 40 keys (chains of 40 where the table chains).
enum class Keys { random, one_hash, shared_by_40 };

std::vector<std::uint64_t> hashes(Keys kind, std::uint64_t n, std::uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (kind) {
      case Keys::random: v[i] = g.next(); break;
      case Keys::one_hash: v[i] = 0x5bd1e995; break;
      case Keys::shared_by_40: v[i] = widen(static_cast<std::uint32_t>(i / 40), Widen::mix); break;
    }
  }
  return v;
}

struct EngineCase {
  const char* model;
  std::uint64_t keys;
  Keys kind;
};

// Every model at sizes on both sides of the tallies' dense counts (4,096
// probe lengths) and of the minimum queries, at its grown capacity and at a
// fixed load. One hash for every key makes the open tables probe the whole
// run of keys; the chaining tables get chains of 40 instead, for a chain
// past kHistogramBins keys is the one thing the figure leaves out.
const EngineCase kEngineCases[] = {
    {"libstdc++", 1000, Keys::random},      {"libstdc++", 30000, Keys::random},
    {"libstdc++", 30000, Keys::shared_by_40}, {"libstdc++-noexcept", 30000, Keys::random},
    {"libstdc++-noexcept", 30000, Keys::shared_by_40}, {"java", 1000, Keys::random},
    {"java", 30000, Keys::random},          {"java", 30000, Keys::shared_by_40},
    {"linear", 1000, Keys::random},         {"linear", 30000, Keys::random},
    {"linear", 9000, Keys::one_hash},       {"tsl-robin", 1000, Keys::random},
    {"tsl-robin", 30000, Keys::random},     {"tsl-robin", 9000, Keys::one_hash},
    {"ankerl", 1000, Keys::random},         {"ankerl", 30000, Keys::random},
    {"ankerl", 9000, Keys::one_hash},       {"abseil", 1000, Keys::random},
    {"abseil", 30000, Keys::random},        {"abseil", 9000, Keys::one_hash},
    {"hashbrown", 30000, Keys::random},     {"hashbrown", 9000, Keys::one_hash},
    {"boost-flat", 1000, Keys::random},     {"boost-flat", 30000, Keys::random},
    {"boost-flat", 9000, Keys::one_hash},   {"boost-flat-1.81", 30000, Keys::random},
    {"boost-flat-1.81", 9000, Keys::one_hash}, {"python", 1000, Keys::random},
    {"python", 30000, Keys::random},        {"python", 9000, Keys::one_hash},
    {"f14", 30000, Keys::random},           {"f14", 9000, Keys::one_hash},
    {"abseil-old", 1000, Keys::random},     {"abseil-old", 30000, Keys::random},
    {"abseil-old", 9000, Keys::one_hash},
};

// simulate_bytes is at least what simulate allocates, on a fresh workspace
// and on one that has held a table of the same size (tarn-compare reuses a
// workspace for every run and function of a configuration); for random
// hashes it is within 10% of it.
TEST(ModelsMemory, SimulateBytesBoundWhatTheEnginesAllocate) {
  for (const EngineCase& c : kEngineCases) {
    const Model& m = model(c.model);
    std::vector<Config> configs = {{grown_capacity(m, c.keys), c.keys, 0, true, 0}};
    if (m.open_addressing) configs.push_back(fixed_load_config(m, c.keys, 0.5));
    for (const Config& config : configs) {
      const std::vector<std::uint64_t> keys = hashes(c.kind, config.keys, 1);
      const std::vector<std::uint64_t> queries = hashes(Keys::random, query_count(config.keys), 2);
      const std::uint64_t stated =
          simulate_bytes(m, config.capacity, keys.size(), queries.size(), config.grown);
      const std::uint64_t most = peak_of([&] {
        Workspace work;
        for (int again = 0; again < 2; ++again) {
          const TableFigures f = simulate(m, config, keys, queries, work);
          EXPECT_EQ(f.keys, config.keys);
        }
      });
      const std::string what = std::string(c.model) + " n=" + std::to_string(config.keys) +
                               " capacity=" + std::to_string(config.capacity) +
                               " keys=" + std::to_string(static_cast<int>(c.kind));
      EXPECT_LE(most, stated) << what;
      if (c.kind == Keys::random) {
        EXPECT_GE(static_cast<double>(most), 0.9 * static_cast<double>(stated)) << what;
      }
    }
  }
}

std::vector<std::uint32_t> column(std::uint64_t n, std::uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<std::uint32_t> v(n);
  for (auto& x : v) x = static_cast<std::uint32_t>(g.next() >> 32);
  return v;
}

struct RunCase {
  const char* model;
  std::uint64_t keys;
  unsigned threads;
  std::size_t functions;
};

// Small tables (many random runs, where their figures weigh), large ones
// (the tables weigh), more threads than functions and the other way round.
const RunCase kRunCases[] = {
    {"python", 3000, 1, 2},      {"python", 40000, 1, 2},  {"ankerl", 40000, 3, 1},
    {"java", 40000, 2, 5},       {"abseil", 40000, 4, 4},  {"libstdc++", 3000, 3, 3},
    {"boost-flat", 40000, 1, 3}, {"linear", 40000, 2, 2},  {"tsl-robin", 3000, 1, 1},
    {"abseil-old", 40000, 2, 2},
};

// model_memory_bytes is at least what a run allocates, its report included,
// and on one thread, where the peak does not depend on how the threads
// interleave, within 10% of it.
TEST(ModelsMemory, ModelMemoryBytesBoundWhatARunAllocates) {
  for (const RunCase& c : kRunCases) {
    const Model& m = model(c.model);
    std::vector<std::vector<std::uint32_t>> values;
    std::vector<FunctionColumn> columns;
    for (std::size_t f = 0; f < c.functions; ++f) values.push_back(column(c.keys, 10 + f));
    for (std::size_t f = 0; f < c.functions; ++f) columns.push_back({"function", values[f]});
    RunOptions o;
    o.widen = Widen::mix;
    o.loads = {0.4};
    o.random_runs = 4;
    o.threads = c.threads;
    const std::uint64_t stated = model_memory_bytes(m, c.keys, o, c.functions);
    std::vector<ModelReport> reports;
    reports.reserve(1);
    const std::uint64_t most = peak_of([&] { reports.push_back(run_model(m, columns, o)); });
    const std::string what = std::string(c.model) + " n=" + std::to_string(c.keys) +
                             " threads=" + std::to_string(c.threads) +
                             " functions=" + std::to_string(c.functions);
    EXPECT_EQ(reports.at(0).blocks.at(0).rows.size(), c.functions) << what;
    EXPECT_LE(most, stated) << what;
    if (c.threads == 1) {
      EXPECT_GE(static_cast<double>(most), 0.9 * static_cast<double>(stated)) << what;
    }
  }
}

}  // namespace

// A row's statistics: analysis_scratch_bytes is at least what one
// analyse_occupancy call allocates beside its histogram (tarn-compare adds
// it to its figure), for tables that take each exact law at its largest, and
// not twice as much where the case takes the law's largest table. Each
// histogram is the random hash's expectation, rounded, with one slot moved
// so that it sums to the keys; the others are made by hand.
namespace {

using tarn::stats::SlotCount;

std::vector<SlotCount> expected_histogram(std::uint64_t n, std::uint64_t m) {
  const std::vector<double> e =
      tarn::stats::expected_occupancy(n, m, std::min<std::uint64_t>(n + 1, 1 << 20));
  std::vector<std::uint64_t> h(e.size());
  std::uint64_t slots = 0, keys = 0, mode = 0;
  for (std::size_t k = 0; k < e.size(); ++k) {
    h[k] = static_cast<std::uint64_t>(std::llround(e[k]));
    if (e[k] > e[mode]) mode = k;
  }
  for (std::size_t k = 0; k < h.size(); ++k) slots += h[k];
  h[mode] += m - slots;  // the rounding's few slots
  for (std::size_t k = 0; k < h.size(); ++k) keys += h[k] * k;
  const std::uint64_t moved = mode + n - keys;  // one slot takes the keys left
  if (moved >= h.size()) h.resize(moved + 1);
  h[mode] -= 1;
  h[moved] += 1;
  return tarn::stats::sparse_histogram(h);
}

struct AnalysisCase {
  const char* what;
  std::uint64_t keys, slots;
  std::vector<SlotCount> histogram;  // empty: expected_histogram
  bool largest;                      // the law's largest table
};

TEST(StatisticsMemory, AnalysisScratchBytesBoundWhatARowAllocates) {
  constexpr std::uint64_t kBig = std::uint64_t{1} << 32;
  const AnalysisCase cases[] = {
      // 3,000,000 keys in 2^32 slots, 4,096 pairs (the most it takes): the
      // shapes, whose tables were once a value a key (48 MB).
      {"shapes", 3000000, kBig, {{0, kBig - 3000000 + 4096}, {1, 3000000 - 2 * 4096}, {2, 4096}},
       true},
      // 110 keys in 2 slots, 2,986 pairs: the pairs' joint law near its most.
      {"joint law", 110, 2, {{51, 1}, {59, 1}}, true},
      {"fullest slot", 256, 16, {}, true},
      {"occupied slots", 2048, 2048, {}, false},
      {"chi-square, full slots", 100000000, 1 << 12, {}, false},
      {"chi-square, many cells", kBig, 1 << 18, {}, false},
      {"chi-square, sparse", 1000000, 1 << 26, {}, false},
  };
  for (const AnalysisCase& c : cases) {
    const std::vector<SlotCount> histogram =
        c.histogram.empty() ? expected_histogram(c.keys, c.slots) : c.histogram;
    const std::uint64_t stated = tarn::stats::analysis_scratch_bytes(c.keys, c.slots);
    tarn::stats::Occupancy o;
    const std::uint64_t most =
        peak_of([&] { o = tarn::stats::analyse_occupancy(histogram, c.keys, c.slots); });
    EXPECT_EQ(o.observed.keys, c.keys) << c.what;
    EXPECT_EQ(o.observed.slots, c.slots) << c.what;
    EXPECT_LE(most, stated) << c.what;
    if (c.largest) {
      EXPECT_GE(2 * most, stated) << c.what;
    }
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The table models' cost per key as n grows: one table of each model built
// from n random hashes, grown to its capacity, with its hits and
// max(n, 4,096) misses measured (simulate), and the whole random reference
// of 32 runs on one thread (random_reference). A cost linear in n shows as
// the same ns/key at every n, up to the caches: from 2^18 keys on, the
// tables no longer fit in L2.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "models.h"
#include "reference.h"
#include "simulate.h"

namespace {

using namespace tarn::models;

void Simulate(benchmark::State& state) {
  const Model& model = all_models()[static_cast<std::size_t>(state.range(0))];
  const auto n = static_cast<std::uint64_t>(state.range(1));
  SplitMix64 g{42};
  std::vector<std::uint64_t> keys(n), queries(query_count(n));
  for (auto& k : keys) k = g.next();
  for (auto& q : queries) q = g.next();
  Workspace work;
  for (auto _ : state) {
    TableFigures f = simulate_grown(model, keys, queries, work);
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(std::string(model.name));
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

void Reference(benchmark::State& state) {
  const Model& model = all_models()[static_cast<std::size_t>(state.range(0))];
  const auto n = static_cast<std::uint64_t>(state.range(1));
  const std::uint64_t capacity = grown_capacity(model, n);
  const Config config{capacity, n, static_cast<double>(n) / static_cast<double>(capacity), true, 0};
  for (auto _ : state) {
    RandomFigures r = random_reference(model, config, 32, 1, 1);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(model.name));
  state.counters["ns_per_key_run"] = benchmark::Counter(
      static_cast<double>(n) * 32 * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t m = 0; m < static_cast<std::int64_t>(all_models().size()); ++m) {
    for (const std::int64_t n : {1 << 12, 1 << 15, 1 << 18, 345000, 1 << 21}) b->Args({m, n});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Simulate)->Apply(Sizes);
BENCHMARK(Reference)->Apply([](benchmark::internal::Benchmark* b) {
  for (std::int64_t m = 0; m < static_cast<std::int64_t>(all_models().size()); ++m) {
    b->Args({m, 345000});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(1);
});

}  // namespace

BENCHMARK_MAIN();

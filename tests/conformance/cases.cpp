// SPDX-License-Identifier: MIT
// The conformance cases: for a key set, a hash source, a table model and a
// configuration, the case file a real table's harness reads (harness.h) and
// the model's own figures for it.
//
//   tarn_conformance_cases generate < plan
//     Each line of the plan is "CASE KEYS HASH WIDEN MODEL CONFIG"; writes
//     the case file CASE and prints the model's figures for it, a line each.
//   tarn_conformance_cases figures CASE...
//     The model's figures for case files already written, with whatever
//     parameters a harness added to them.
//   tarn_conformance_cases models
//     Every model's name and highest load, a line each.
//
// KEYS   file:PATH                       the distinct lines of a file
//        numbered:N[:STRIDE[:START]]     START + i STRIDE in decimal, i < N
// HASH   a 32-bit function (Tarn's module, XXH32, XXH3_low32, value: the key
//        read as a decimal number, its low 32 bits), widened by WIDEN as the
//        models widen it; or a 64-bit one given as it is (XXH3_64bits,
//        XXH64, std_hash: libstdc++'s std::hash<std::string_view>, value64),
//        with WIDEN "none".
// CONFIG grown (capacity 0: every key inserted one by one into a
//        default-constructed table, which grows by its own rule),
//        load:A (the model's table at load A: models::fixed_load_config,
//        holding the first keys in insertion order), or capacity:C (every
//        key in C slots).
// The keys go in in ascending order of tarn-compare's fingerprint, as the
// models take them; the absent queries are tarn-compare's own,
// query_count(keys) values from run_generator(1, 32), 32-bit values widened
// as the keys are, or the generator's 64 bits for a 64-bit source.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <xxhash.h>

#include <tarn/tarn_hash.h>

#include "harness.h"
#include "models.h"
#include "reference.h"
#include "simulate.h"

namespace {

namespace models = tarn::models;

// tarn-compare's fingerprint seed: the keys go in in the order of these.
constexpr std::uint64_t kFingerprintSeed = 0x7461726e636d7031u;
constexpr std::uint64_t kQuerySeed = 1;
constexpr unsigned kQueryRun = 32;

struct Source {
  std::string_view name;
  bool wide;  // 64 bits, given unwidened
  std::function<std::uint64_t(std::string_view)> fn;
};

std::uint64_t decimal(std::string_view key) {
  std::uint64_t v = 0;
  std::from_chars(key.data(), key.data() + key.size(), v);
  return v;
}

template <std::uint32_t (*F)(const void*, std::uint32_t)>
std::uint64_t module_fn(std::string_view key) {
  return F(key.data(), static_cast<std::uint32_t>(key.size()));
}

const std::vector<Source>& sources() {
  static const std::vector<Source> all = [] {
    tarn::build_crc_8slice_tables();
    tarn::build_crc32_4slice_tables();
    return std::vector<Source>{
        {"FNV1A_Brisvalen", false, module_fn<tarn::FNV1A_Brisvalen>},
        {"FNV1A_CalderwispTRIADii", false, module_fn<tarn::FNV1A_CalderwispTRIADii>},
        {"CRC32C2_8slice", false, module_fn<tarn::CRC32C2_8slice>},
        {"FNV1A_Pair16", false, module_fn<tarn::FNV1A_Pair16>},
        {"FNV1A_Triad24", false, module_fn<tarn::FNV1A_Triad24>},
        {"CRC32C_8slice", false, module_fn<tarn::CRC32C_8slice>},
        {"CRC32_BA0DC66B_8slice", false, module_fn<tarn::CRC32_BA0DC66B_8slice>},
        {"CRC32_90022004_8slice", false, module_fn<tarn::CRC32_90022004_8slice>},
        {"CRC32_4slice", false, module_fn<tarn::CRC32_4slice>},
        {"XXH32", false, [](std::string_view k) { return XXH32(k.data(), k.size(), 0); }},
        {"XXH3_low32", false,
         [](std::string_view k) { return XXH3_64bits(k.data(), k.size()) & 0xFFFFFFFFu; }},
        {"value", false, [](std::string_view k) { return decimal(k) & 0xFFFFFFFFu; }},
        {"XXH3_64bits", true, [](std::string_view k) { return XXH3_64bits(k.data(), k.size()); }},
        {"XXH64", true, [](std::string_view k) { return XXH64(k.data(), k.size(), 0); }},
        {"std_hash", true, [](std::string_view k) { return std::hash<std::string_view>{}(k); }},
        {"value64", true, decimal},
    };
  }();
  return all;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

const Source& source(std::string_view name) {
  for (const Source& s : sources()) {
    if (s.name == name) return s;
  }
  fail("unknown hash source " + std::string(name));
}

const models::Model& model(std::string_view name) {
  std::vector<const models::Model*> found;
  std::string error;
  if (!models::parse_models(name, found, error) || found.size() != 1) fail(error);
  return *found[0];
}

// The distinct keys of a key set, in ascending fingerprint order.
std::vector<std::string> key_set(const std::string& spec) {
  std::vector<std::string> keys;
  if (spec.rfind("file:", 0) == 0) {
    std::ifstream in(spec.substr(5), std::ios::binary);
    if (!in) fail("cannot read " + spec.substr(5));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      keys.push_back(line);
    }
  } else if (spec.rfind("numbered:", 0) == 0) {
    std::uint64_t n = 0, stride = 1, start = 0;
    if (std::sscanf(spec.c_str(), "numbered:%" SCNu64 ":%" SCNu64 ":%" SCNu64, &n, &stride,
                    &start) < 1) {
      fail("bad key set " + spec);
    }
    for (std::uint64_t i = 0; i < n; ++i) keys.push_back(std::to_string(start + i * stride));
  } else {
    fail("unknown key set " + spec);
  }
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (auto& k : keys) {
    if (seen.insert(k).second) {
      std::uint64_t fp = XXH3_64bits_withSeed(k.data(), k.size(), kFingerprintSeed);
      order.emplace_back(fp == 0 ? 1 : fp, std::move(k));
    }
  }
  std::sort(order.begin(), order.end());
  keys.clear();
  for (auto& [fp, k] : order) keys.push_back(std::move(k));
  return keys;
}

models::Widen widening(const std::string& name, const Source& s) {
  if (s.wide) {
    if (name != "none") fail("a 64-bit source takes widening none");
    return models::Widen::zero;
  }
  models::Widen w{};
  std::string error;
  if (!models::parse_widen(name, w, error)) fail(error);
  return w;
}

// What a model computes for a case: the table at the case's capacity, or
// grown by the model's rule.
tarn::conformance::Case read(const std::string& path) { return tarn::conformance::read_case(path); }

std::string figures_json(const models::TableFigures& t, const models::Model& m) {
  auto lookups = [](const models::Lookups& l) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"count\": %" PRIu64 ", \"mean_probes\": %.17g, \"mean_comparisons\": %.17g, "
                  "\"p99\": %" PRIu64 ", \"max\": %" PRIu64 "}",
                  l.count, l.mean_probes, l.mean_comparisons, l.p99, l.max);
    return std::string(text);
  };
  std::string out = "{\"capacity\": " + std::to_string(t.capacity) +
                    ", \"keys\": " + std::to_string(t.keys) + ", \"hit\": " + lookups(t.hit) +
                    ", \"miss\": " + lookups(t.miss);
  if (m.open_addressing) {
    out += ", \"longest_run\": " + std::to_string(t.longest_run);
  } else {
    out += ", \"chains\": [";
    for (std::size_t k = 0; k < t.chains.size(); ++k) {
      out += (k ? ", " : "") + std::to_string(t.chains[k]);
    }
    out += "]";
  }
  out += ", \"hard_limit\": " + std::to_string(t.hard_limit);
  if (t.over_budget) out += ", \"over_budget\": true";
  return out + "}";
}

// The parameters a harness reported: "salts", the per-table salt of each
// allocation in hex, separated by commas.
std::vector<std::uint64_t> salts(const tarn::conformance::Case& c) {
  std::vector<std::uint64_t> out;
  for (const auto& [name, value] : c.parameters) {
    if (name != "salts") fail("unknown case parameter " + name);
    std::istringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoull(item, nullptr, 16));
  }
  return out;
}

std::string model_figures(const tarn::conformance::Case& c) {
  const models::Model& m = model(c.model);
  const std::vector<std::uint64_t> told = salts(c);
  models::Workspace work;
  if (c.capacity == 0) return figures_json(models::simulate_grown(m, c.keys, c.queries, work, told), m);
  if (told.size() > 1) fail("a table of a fixed capacity allocates once");
  return figures_json(
      models::simulate(m, c.capacity, c.keys, c.queries, work, told.empty() ? 0 : told[0]), m);
}

void write_case(const std::string& path, const models::Model& m, std::uint64_t capacity,
                const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& queries) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) fail("cannot write " + path);
  std::fprintf(out, "model %s\ncapacity %" PRIu64 "\nkeys %zu\n", std::string(m.name).c_str(),
               capacity, keys.size());
  for (const auto h : keys) std::fprintf(out, "%016" PRIx64 "\n", h);
  std::fprintf(out, "queries %zu\n", queries.size());
  for (const auto h : queries) std::fprintf(out, "%016" PRIx64 "\n", h);
  if (std::fclose(out) != 0) fail("cannot write " + path);
}

// One line of the plan.
void generate(const std::string& line,
              std::map<std::string, std::vector<std::string>>& key_sets) {
  std::istringstream in(line);
  std::string path, keys_spec, hash, widen_name, model_name, config;
  if (!(in >> path >> keys_spec >> hash >> widen_name >> model_name >> config)) {
    fail("a plan line needs CASE KEYS HASH WIDEN MODEL CONFIG: " + line);
  }
  const models::Model& m = model(model_name);
  const Source& s = source(hash);
  // Java's int hash takes the 32 bits unwidened, as the models do.
  const models::Widen how = m.wide ? widening(widen_name, s) : models::Widen::zero;
  auto& keys = key_sets[keys_spec];
  if (keys.empty()) keys = key_set(keys_spec);

  std::uint64_t capacity = 0, count = keys.size();
  if (config.rfind("load:", 0) == 0) {
    const models::Config fixed = models::fixed_load_config(m, keys.size(), std::stod(config.substr(5)));
    capacity = fixed.capacity;
    count = fixed.keys;
  } else if (config.rfind("capacity:", 0) == 0) {
    capacity = std::stoull(config.substr(9));
  } else if (config != "grown") {
    fail("unknown configuration " + config);
  }
  std::vector<std::uint64_t> hashes(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t h = s.fn(keys[i]);
    hashes[i] = s.wide ? h : models::widen(static_cast<std::uint32_t>(h), how);
  }
  std::vector<std::uint64_t> queries(models::query_count(count));
  models::SplitMix64 g = models::run_generator(kQuerySeed, kQueryRun);
  for (auto& q : queries) {
    const std::uint64_t x = g.next();
    q = s.wide ? x : models::widen(static_cast<std::uint32_t>(x >> 32), how);
  }
  write_case(path, m, capacity, hashes, queries);
  std::printf("%s\n", model_figures(read(path)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "generate" && argc == 2) {
      std::map<std::string, std::vector<std::string>> key_sets;
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty()) generate(line, key_sets);
        std::fflush(stdout);
      }
      return 0;
    }
    if (mode == "models" && argc == 2) {
      for (const models::Model& m : models::all_models()) {
        std::printf("%s %.17g\n", std::string(m.name).c_str(), m.max_load);
      }
      return 0;
    }
    if (mode == "figures") {
      for (int i = 2; i < argc; ++i) std::printf("%s\n", model_figures(read(argv[i])).c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn_conformance_cases: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: tarn_conformance_cases generate < plan | figures CASE... | models\n");
  return 2;
}

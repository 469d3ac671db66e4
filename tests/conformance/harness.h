// SPDX-License-Identifier: MIT
// What a C++ harness of a real hash table shares: the case file it reads and
// the figures it writes, in the same form as the table model's own.
//
// A case file is plain text:
//   model <name>
//   capacity <slots, or 0 for a table grown from a default-constructed one>
//   <name> <value>          further parameters, as many as the model needs
//   keys <n>
//   <n lines: one 64-bit hash in hex, in insertion order>
//   queries <u>
//   <u lines: one 64-bit hash of an absent key in hex>
// The hashes are what the table's hasher returns (table width, before the
// table's own post-mix). Key i carries the i-th hash and the identity i;
// query j carries its hash and the identity n + j, so it is absent even
// where its hash equals a key's.
//
// Figures are one JSON object a line:
//   {"capacity", "keys", "hit": {"count", "mean_probes", "mean_comparisons",
//    "p99", "max"}, "miss": {...}, "longest_run" or "chains", "hard_limit"}
// and, from a harness, "parameters": {name: value} that the table chose
// itself (abseil's salts), which the model is then told.
// Standard library only: a harness may put an old library's headers first
// on its include path.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarn::conformance {

// A case's key: the hash the table's hasher returns for it and the
// identity that tells it from every other key (see above).
struct Key {
  std::uint64_t hash;
  std::uint64_t id;
};

// Key comparisons: Equal counts its calls here; a harness sets it to 0
// before the lookup it measures.
inline std::uint64_t compared = 0;

struct Equal {
  bool operator()(const Key& a, const Key& b) const noexcept {
    ++compared;
    return a.id == b.id;
  }
};

struct Case {
  std::string model;
  std::uint64_t capacity = 0;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<std::uint64_t> keys, queries;
};

inline Case read_case(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Case c;
  auto hashes = [&](std::vector<std::uint64_t>& into, std::uint64_t count) {
    into.resize(count);
    for (auto& h : into) {
      if (!(in >> std::hex >> h >> std::dec)) throw std::runtime_error(path + ": short hash list");
    }
  };
  std::string name;
  bool keys = false;
  while (in >> name) {
    if (name == "keys" || name == "queries") {
      std::uint64_t count = 0;
      if (!(in >> count)) throw std::runtime_error(path + ": no count after " + name);
      hashes(name == "keys" ? c.keys : c.queries, count);
      keys = keys || name == "keys";
      continue;
    }
    std::string value;
    if (!(in >> value)) throw std::runtime_error(path + ": no value after " + name);
    if (name == "model") {
      c.model = value;
    } else if (name == "capacity") {
      c.capacity = std::stoull(value);
    } else {
      c.parameters.emplace_back(name, value);
    }
  }
  if (c.model.empty() || !keys) throw std::runtime_error(path + ": no model or no keys");
  return c;
}

// One kind of lookup: each lookup's probe length and comparisons.
class LookupTally {
 public:
  void add(std::uint64_t probes, std::uint64_t comparisons) {
    ++lengths_[probes];
    probes_ += probes;
    comparisons_ += comparisons;
    ++count_;
  }

  // The 99th percentile as the models take it: the least L with at least
  // 99% of the lookups at or below it, and 1 where that is 0 but some
  // lookup probed.
  std::string json() const {
    std::uint64_t p99 = 0, max = 0, below = 0;
    bool found = false;
    for (const auto& [length, count] : lengths_) {
      below += count;
      if (!found && static_cast<double>(below) >= 0.99 * static_cast<double>(count_)) {
        p99 = length;
        found = true;
      }
      max = length;
    }
    if (p99 == 0 && max != 0) p99 = 1;
    const double n = static_cast<double>(count_);
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"count\": %" PRIu64 ", \"mean_probes\": %.17g, \"mean_comparisons\": %.17g, "
                  "\"p99\": %" PRIu64 ", \"max\": %" PRIu64 "}",
                  count_, count_ ? static_cast<double>(probes_) / n : 0.0,
                  count_ ? static_cast<double>(comparisons_) / n : 0.0, p99, max);
    return text;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> lengths_;
  std::uint64_t probes_ = 0, comparisons_ = 0, count_ = 0;
};

struct Figures {
  std::uint64_t capacity = 0;
  std::uint64_t keys = 0;
  LookupTally hit, miss;
  bool chaining = false;
  std::uint64_t longest_run = 0;      // open addressing: occupied slots in a row
  std::vector<std::uint64_t> chains;  // chaining: [k] = buckets holding k keys
  std::uint64_t hard_limit = 0;
  std::vector<std::pair<std::string, std::string>> parameters;

  void add_bucket(std::uint64_t size) {
    if (chains.size() <= size) chains.resize(size + 1, 0);
    ++chains[size];
  }

  std::string json() const {
    std::string out = "{\"capacity\": " + std::to_string(capacity) +
                      ", \"keys\": " + std::to_string(keys) + ", \"hit\": " + hit.json() +
                      ", \"miss\": " + miss.json();
    if (chaining) {
      out += ", \"chains\": [";
      for (std::size_t k = 0; k < chains.size(); ++k) {
        out += (k ? ", " : "") + std::to_string(chains[k]);
      }
      out += "]";
    } else {
      out += ", \"longest_run\": " + std::to_string(longest_run);
    }
    out += ", \"hard_limit\": " + std::to_string(hard_limit);
    if (!parameters.empty()) {
      out += ", \"parameters\": {";
      for (std::size_t i = 0; i < parameters.size(); ++i) {
        out += (i ? ", \"" : "\"") + parameters[i].first + "\": \"" + parameters[i].second + "\"";
      }
      out += "}";
    }
    return out + "}";
  }
};

// Longest run of true entries in `full`, read round the ring.
inline std::uint64_t longest_run(const std::vector<bool>& full) {
  const std::size_t m = full.size();
  std::uint64_t best = 0, run = 0;
  std::size_t start = 0;
  while (start < m && full[start]) ++start;
  if (start == m) return m;
  for (std::size_t k = 1; k <= m; ++k) {
    if (full[(start + k) % m]) {
      best = std::max(best, ++run);
    } else {
      run = 0;
    }
  }
  return best;
}

// Runs `one` on each case file named in argv, printing one figures line for
// each; a failing case prints {"error": ...} and makes the exit status 1.
template <class One>
int harness_main(int argc, char** argv, One one) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      const Figures f = one(read_case(argv[i]));
      std::printf("%s\n", f.json().c_str());
    } catch (const std::exception& e) {
      std::string what = e.what();
      std::replace(what.begin(), what.end(), '"', '\'');
      std::printf("{\"error\": \"%s\"}\n", what.c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}

}  // namespace tarn::conformance

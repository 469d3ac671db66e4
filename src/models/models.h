// SPDX-License-Identifier: MIT
// The hash tables tarn-compare can stand in for: how each one turns a hash
// into a position, a tag and a probe sequence, and how large it grows.
//
// A model reads the 32-bit hashes of the distinct keys in the order they go
// in (tarn-compare's: ascending fingerprint, the same on any number of
// threads). A table that takes a 64-bit hash (size_t, u64) gets the 32-bit
// result through a widening (`Widen`), as the user's hasher would return
// it; Java's int hash stays 32 bits. The model then applies the table's own post-mix, if any, and
// places the keys one by one in the table's capacity.
//
// Capacities are counted in slots (buckets for chaining; for boost-flat the
// 15 slots of each group less the one sentinel slot; for abseil 2^k - 1).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::models {

// How a table places and finds keys; one simulation engine per kind.
enum class Kind {
  chain_prime,         // libstdc++ with no hash in the nodes: hash % p, new keys at the
                       // front of the bucket, every node read compared
  chain_prime_cached,  // the same chains, each node keeping its hash: a key is compared
                       // only where the hashes are equal
  chain_java,       // Java: (h ^ h >>> 16) & (2^k - 1), new keys at the back, trees at 9
  linear,           // open addressing, low bits, +1
  robin_tsl,        // Robin Hood, low bits, +1
  robin_ankerl,     // Robin Hood on the high bits of a mixed hash, 8-bit fingerprint
  swiss_abseil,     // 16-slot windows at any slot, capacity 2^k - 1, top-7 tag
  swiss_abseil_salted,  // the same at (h >> 7) ^ salt, low-7 tag, resize by old slot
  swiss_hashbrown,  // 16-slot windows at any slot, 2^k buckets, top-7 tag
  boost_flat,       // 15-slot groups on the high bits of a mulx-mixed hash, overflow bits
  boost_flat_xmx,   // the same groups on the high bits of an xmx-mixed hash
  f14,              // 14-slot chunks, low bits, double hashing, overflow counts
  python,           // perturbation probing over 2^k slots
};

// How a 32-bit result becomes the table's 64-bit hash h:
//   zero       h = x, what a hasher returning std::uint32_t gives;
//   replicate  h = x << 32 | x;
//   mix        h = the SplitMix64 finaliser of x (z ^= z >> 30,
//              z *= 0xbf58476d1ce4e5b9, z ^= z >> 27, z *= 0x94d049bb133111eb,
//              z ^= z >> 31), a bijection whose every bit depends on all 32.
enum class Widen { zero, replicate, mix };

const char* widen_text(Widen widen);

// The 64-bit hash a table reads from the 32-bit result x.
std::uint64_t widen(std::uint32_t x, Widen how);

// One table. The text fields are what the report prints about it.
struct Model {
  std::string_view name;        // the --table name
  std::string_view stands_for;  // the real table
  std::string_view source;      // repository, file and version the model follows
  Kind kind;
  std::string_view position;    // reducer and the bits it reads
  std::string_view post_mix;    // what the table does to a plain hasher's result
  std::string_view tag;         // tag bits kept per slot, "-" for none
  std::string_view probing;     // group width and probe sequence
  std::string_view growth;      // max load and growth rule
  std::string_view hard_limit;  // what the hard-limit figure counts, "" for none
  double max_load;              // the highest load its growth rule allows
  bool open_addressing;
  bool wide;                    // reads a 64-bit hash (false: Java's 32-bit int)
  bool grows;                   // has a growth rule of its own (linear has not)
  std::span<const double> own_loads;  // fixed loads always reported
  unsigned group_width;         // slots per group or window, 1 for none
};

// Every model in report order: libstdc++, libstdc++-noexcept, java, linear,
// tsl-robin, ankerl, abseil, abseil-old, hashbrown, boost-flat,
// boost-flat-1.81, python.
std::span<const Model> all_models();

// folly's F14 chunks (14 slots, low bits, double hashing by tag, overflow
// counts, load 12/14): not offered by --table, kept to check the group
// simulation against folly's published figures.
const Model& f14_model();

// Resolves a --table list: "all", or names separated by commas (matched
// without regard to case, each taken once, in the order given). On an unknown
// or empty name returns false and sets `error` to one line naming it with the
// valid names.
bool parse_models(std::string_view text, std::vector<const Model*>& out, std::string& error);

// Resolves --widen: "zero", "replicate" or "mix".
bool parse_widen(std::string_view text, Widen& out, std::string& error);

// Why `model` does not take load A as a fixed load, or empty where it
// does: an open-addressing table needs 0 < A < 1, a chaining table A > 0,
// and no table takes a load above its max_load.
std::string load_refusal(const Model& model, double load);

// Resolves a --load list ("0.5,0.75"): each load is a number above 0 that at
// least one model chosen takes (load_refusal); each model runs the loads it
// takes (model_configs). Each load is kept once, in the order given. On a
// bad load returns false with one line in `error`.
bool parse_loads(std::string_view text, std::span<const Model* const> models,
                 std::vector<double>& out, std::string& error);

// One table configuration of a model run: `keys` of the n keys (the first
// ones in the order they go in) in `capacity` slots.
struct Config {
  std::uint64_t capacity;
  std::uint64_t keys;
  double load;       // keys / capacity
  bool grown;        // the capacity the table's growth rule reaches
  double asked_load; // the fixed load asked for (0 for grown)
};

// The most keys the table holds at `capacity` (one it can have) before its
// next insert grows it.
std::uint64_t max_keys(const Model& model, std::uint64_t capacity);

// The capacity after inserting n distinct keys one by one under the table's
// growth rule for its load. A growth forced by a hard limit (tsl-robin's on a
// long displacement) depends on the hashes: simulate's figures carry the
// capacity the table reaches, and the hard-limit figure counts those
// growths. For linear, which has no rule, the smallest power of two that
// keeps the load at or below 0.75.
std::uint64_t grown_capacity(const Model& model, std::uint64_t n);

// The capacity the insert that finds max_keys(model, capacity) keys moves
// to: from grown_capacity(model, 1), the steps lead to grown_capacity.
std::uint64_t next_grown_capacity(const Model& model, std::uint64_t capacity);

// The most slots of a table at a fixed load: terabytes of memory a table,
// which the plan refuses, and far from the 64-bit counts that a tiny load
// (--load 1e-15) would otherwise wrap.
inline constexpr std::uint64_t kMaxFixedCapacity = std::uint64_t{1} << 40;

// The table at load A: the largest capacity c the table can have with
// A * c <= n and c <= kMaxFixedCapacity, holding the first floor(A * c) keys
// (at least one), so that the load is A as nearly as whole keys allow; where
// even the smallest capacity needs more than n keys, the smallest capacity
// with all n keys.
Config fixed_load_config(const Model& model, std::uint64_t n, double load);

// The configurations a run reports for n keys: the grown capacity (when the
// model grows), then the model's own loads, then those of `loads` that the
// model takes and that are not already among them.
std::vector<Config> model_configs(const Model& model, std::uint64_t n,
                                  std::span<const double> loads);

}  // namespace tarn::models

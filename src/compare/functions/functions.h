// SPDX-License-Identifier: MIT
// The registry of the hash functions tarn-compare can judge: Tarn's own
// nine, through the hash module's public headers, the peers people compare
// them with, each from its own library, and the hashers that real tables
// get by default (functions/wide_hashes.h, functions/runtime_hashes.h).
// Every other stage reads the functions from here, by name, in this order.
// The user's own functions (functions/own.h) take the same form, with an
// origin saying where each came from.
//
// In: a --hash list. Out: the functions asked, each its name, the width of
// its value and the function itself. A 32-bit function maps (bytes, 32-bit
// length) to 32 bits, a 64-bit one to 64; the slot of a key at b bits is
// the value's low b bits, as in Tarn, or its top b bits for a table that
// reads the top. A 64-bit value is kept as two 32-bit words, low then high
// (`column_words`): the low word holds every low-end slot up to 2^32, the
// high word every top-end one, and a table model joins them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "functions/batch.h"
#include "models.h"

namespace tarn::compare {

using HashFn = std::uint32_t (*)(const void* data, std::uint32_t length);
using WideHashFn = std::uint64_t (*)(const void* data, std::uint32_t length);

// Where a function the user brought came from (functions/own.h).
struct HashOrigin {
  std::string library, symbol;  // --hash-lib: the library as given, the symbol
  std::string values;           // --hash-values: the file
  bool operator==(const HashOrigin&) const = default;
};

struct HashFunction {
  std::string_view name;
  HashFn fn;                  // a 32-bit function; null for a 64-bit one
  unsigned bits = 32;         // the width of its value: 32 or 64
  WideHashFn wide = nullptr;  // a 64-bit function
  std::string_view stands_for = {};  // what it is, where that is not its name
  const HashOrigin* origin = nullptr;  // the user's own; null for the registry's
  HashBatchFn batch = nullptr;  // its batch form; null: a call of fn or wide a key
};

// The 32-bit words of a function's value: one, or two for a 64-bit value.
inline unsigned column_words(const HashFunction& f) { return f.bits / 32; }

// The words of all of `functions`, one column each.
std::size_t column_count(std::span<const HashFunction> functions);

// The column of function i's first word.
std::size_t first_column(std::span<const HashFunction> functions, std::size_t i);

// Each function's words of the key's value into `out` (column_count of them).
inline void hash_columns(std::span<const HashFunction> functions, const void* key,
                         std::uint32_t length, std::uint32_t* out) {
  for (const HashFunction& f : functions) {
    if (f.bits == 32) {
      *out++ = f.fn(key, length);
    } else {
      const std::uint64_t v = f.wide(key, length);
      *out++ = static_cast<std::uint32_t>(v);
      *out++ = static_cast<std::uint32_t>(v >> 32);
    }
  }
}

// Function f's value of each of n keys (a 32-bit value in the low half),
// each with kBatchSlack readable bytes after it: the same as hash_columns'
// words of each key, a function at a time.
inline void hash_batch(const HashFunction& f, const unsigned char* const* keys,
                       const std::uint32_t* lengths, std::size_t n, std::uint64_t* out) {
  if (f.batch != nullptr) {
    f.batch(keys, lengths, n, out);
  } else if (f.bits == 32) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f.fn(keys[i], lengths[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = f.wide(keys[i], lengths[i]);
  }
}

// The low 32 bits of the function's value: what picks the slot of every
// table up to 2^32 slots that reads the low bits.
inline std::uint32_t low_word(const HashFunction& f, const void* key, std::uint32_t length) {
  return f.bits == 32 ? f.fn(key, length) : static_cast<std::uint32_t>(f.wide(key, length));
}

// Every function this machine can run, in display order: Tarn's three, the
// other six of its module, the peers (the CRC-32C instruction only where the
// CPU has SSE4.2), then the 64-bit peers and the tables' default hashers.
// Builds the CRC tables the module's functions read.
std::span<const HashFunction> available_hashes();

// Tarn's three functions, in its order.
std::vector<HashFunction> tarn_hashes();

// True if `functions` are Tarn's three, in its order.
bool is_tarn_trio(std::span<const HashFunction> functions);

// The functions that stand for `model`'s own default hasher on string
// keys, by name: absl::Hash under each of its seeds (abseil-old); none
// where the table has no default (linear) or its default is not here
// (ankerl's own wyhash variant, the newest abseil's absl::Hash, and
// boost::hash of Boost 1.82 on, with the newest boost-flat).
std::vector<std::string_view> default_hasher_names(const models::Model& model);

// Resolves a --hash list: "tarn", "all", "default" (the default hashers of
// `tables`, or of every model when none is given), "absl_hash" (each of its
// seeds) or names separated by commas (matched without regard to case,
// each taken once, in the order given). On an unknown or empty name returns
// false and sets `error` to one line naming it, with the list of valid
// names.
// `defaults` (when given) says whether "default" was among them, and which
// functions only it asked for.
struct DefaultsAsked {
  bool asked = false;
  std::vector<std::string_view> only;
};
bool resolve_hashes(std::string_view list, std::vector<HashFunction>& out,
                    std::string& error,
                    std::span<const models::Model* const> tables = {},
                    DefaultsAsked* defaults = nullptr);

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
#include "functions/functions.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

#include <murmurhash.h>
#include <xxhash.h>

#include <tarn/tarn_hash.h>

#include "functions/absl_hash.h"
#include "functions/runtime_hashes.h"
#include "functions/tarn_trio.h"
#include "functions/wide_hashes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
// Guards both the definition of crc32c_sse42 and its place in the registry, so the two come and go
// together.
#define TARN_COMPARE_X86 1
#endif

namespace tarn::compare {
namespace {

// Wraps hash functions of several libraries into one calling form, gathers them in a registry, and
// turns a user's list of names into entries of it. The registry is built once, on the first call
// of available_hashes, and the other public functions that need it read it through that call. Its
// order matters: tarn_hashes and is_tarn_trio take the first three entries by position. Names in
// the results are views, so they last as long as the strings the registry's entries point at.
std::uint32_t xxh3_low32(const void* data, std::uint32_t length) {
  return static_cast<std::uint32_t>(XXH3_64bits(data, length));
}

std::uint32_t xxh32(const void* data, std::uint32_t length) {
  return XXH32(data, length, 0);
}

std::uint32_t java_string(const void* data, std::uint32_t length) {
  return java_string_hash(data, length);
}

std::uint32_t murmur3_x86_32(const void* data, std::uint32_t length) {
  std::uint32_t out[1];
  lmmh_x86_32(data, length, 0, out);
  return out[0];
}

#if defined(TARN_COMPARE_X86)
// CRC-32C with the SSE4.2 instruction: register all ones before and after,
// eight bytes per step, then single bytes. Compiled for SSE4.2 alone, so the
// rest of the program runs on CPUs without it; listed only where the CPU
// reports it.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(
    const void* data, std::uint32_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The 64-bit step takes and returns a 64-bit register whose upper half is zero, so narrowing it
  // to 32 bits before the single-byte steps loses nothing. 19 bytes take two wide steps and three
  // single ones.
  std::uint64_t r = 0xFFFFFFFFu;
  for (; length >= 8; length -= 8, p += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, 8);
    r = _mm_crc32_u64(r, word);
  }
  auto r32 = static_cast<std::uint32_t>(r);
  for (; length > 0; --length, ++p) r32 = _mm_crc32_u8(r32, *p);
  return ~r32;
}
#endif

// Batch forms of Tarn's functions that have inline forms reading past the
// key (the same values): a batch's keys have the slack after them.
static_assert(kTrioSlack <= kBatchSlack);

void brisvalen_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                     std::size_t n, std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = detail::fnv::brisvalen_slack(keys[i], lengths[i]);
}

void calderwisp_triadii_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                              std::size_t n, std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = detail::fnv::calderwisp_triadii_slack(keys[i], lengths[i]);
  }
}

// The accessor is a template argument because HashBatchFn has no room for a context pointer; each
// table set thus gets its own plain function, which fetches the tables once a batch.
template <const CrcTableSet<8>& (*Tables)()>
void crc_8slice_batch(const unsigned char* const* keys, const std::uint32_t* lengths,
                      std::size_t n, std::uint64_t* out) {
  const CrcTableSet<8>& tables = Tables();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = detail::crc::crc_8slice_slack(tables, keys[i], lengths[i]);
  }
}

// A 32-bit function of the registry, with its batch form.
template <HashFn F>
HashFunction narrow(std::string_view name, HashBatchFn batch = batch_of<F>) {
  return {name, F, 32, nullptr, {}, nullptr, batch};
}

// The CRC tables are built before any entry can be handed out, since the CRC functions read them.
// The first three entries must stay first and in this order, for they are found by position. A new
// function goes after them.
std::vector<HashFunction> build_registry() {
  build_crc_8slice_tables();
  build_crc32_4slice_tables();
  std::vector<HashFunction> all = {
      narrow<FNV1A_Brisvalen>("FNV1A_Brisvalen", brisvalen_batch),
      narrow<FNV1A_CalderwispTRIADii>("FNV1A_CalderwispTRIADii", calderwisp_triadii_batch),
      narrow<CRC32C2_8slice>("CRC32C2_8slice", crc_8slice_batch<crc32c2_8slice_tables>),
      narrow<FNV1A_Pair16>("FNV1A_Pair16"),
      narrow<FNV1A_Triad24>("FNV1A_Triad24"),
      narrow<CRC32C_8slice>("CRC32C_8slice", crc_8slice_batch<crc32c_8slice_tables>),
      narrow<CRC32_BA0DC66B_8slice>("CRC32_BA0DC66B_8slice",
                 crc_8slice_batch<crc32_ba0dc66b_8slice_tables>),
      narrow<CRC32_90022004_8slice>("CRC32_90022004_8slice",
                 crc_8slice_batch<crc32_90022004_8slice_tables>),
      narrow<CRC32_4slice>("CRC32_4slice"),
  };
  auto add_wide = [&all](const WideHash& w) {
    all.push_back({w.name, nullptr, 64, w.fn, w.stands_for, nullptr, w.batch});
  };
  const auto wide = wide_hashes();
  // std::unordered_map's default for string keys, in its old place.
  for (const WideHash& w : wide) {
    // Only this one is added here; the loop further down skips the same name, so it is not listed
    // twice.
    if (w.name == "std_hash") add_wide(w);
  }
  all.insert(all.end(), {
      narrow<xxh3_low32>("XXH3_low32"),
      narrow<xxh32>("XXH32"),
      narrow<murmur3_x86_32>("MurmurHash3_x86_32"),
  });
#if defined(TARN_COMPARE_X86)
  // Needed before __builtin_cpu_supports where this may run ahead of the program's constructors,
  // as in a static initialiser; elsewhere it does no harm.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2")) {
    all.push_back(narrow<crc32c_sse42>("CRC32C_sse42"));
  }
#endif
  for (const WideHash& w : wide) {
    if (w.name != "std_hash") add_wide(w);
    // Java's, 32 bits, among the other tables' own.
    if (w.name == "boost_hash_1.74") {
      all.push_back({"java_string", java_string, 32, nullptr,
                     "Java's String.hashCode of new String(bytes, UTF_8)", nullptr,
                     batch_of<java_string>});
    }
  }
  return all;
}

bool same_name(std::string_view a, std::string_view b) {
  // The four-iterator form also compares the lengths, so a prefix does not match. The casts keep
  // bytes of 0x80 and above from reaching tolower as negative values, which it does not accept.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const HashFunction> available_hashes() {
  // The initialisation of a local static runs once, even when several threads arrive together. The
  // vector is const from then on, so spans and pointers into it stay valid.
  static const std::vector<HashFunction> registry = build_registry();
  return registry;
}

std::vector<HashFunction> tarn_hashes() {
  const auto all = available_hashes();
  return {all.begin(), all.begin() + 3};
}

std::size_t column_count(std::span<const HashFunction> functions) {
  std::size_t n = 0;
  for (const HashFunction& f : functions) n += column_words(f);
  return n;
}

// For widths 32, 64, 32 the first columns are 0, 1 and 3. i may equal the number of functions,
// which gives the total.
std::size_t first_column(std::span<const HashFunction> functions, std::size_t i) {
  return column_count(functions.first(i));
}

std::vector<std::string_view> default_hasher_names(const models::Model& model) {
  using models::Kind;
  switch (model.kind) {
    case Kind::chain_prime:
    case Kind::chain_prime_cached:
    case Kind::robin_tsl: return {"std_hash"};  // std::hash<std::string>
    case Kind::chain_java: return {"java_string"};
    // absl::Hash as abseil 20220623 (Debian 12's) computes it: the older
    // split's line; from 20250814 absl::Hash is another function.
    case Kind::swiss_abseil_salted: {
      std::vector<std::string_view> seeds;
      // Taken by prefix from the registry, so the seeds come in its order and their number is not
      // fixed here.
      for (const HashFunction& f : available_hashes()) {
        if (f.name.starts_with("absl_hash#")) seeds.push_back(f.name);
      }
      return seeds;
    }
    case Kind::swiss_hashbrown: return {"rust_siphash13"};  // std::collections::HashMap
    case Kind::python: return {"cpython_str"};
    default: return {};
  }
}

bool is_tarn_trio(std::span<const HashFunction> functions) {
  const auto all = available_hashes();
  // The size is tested first, which guards the indexing. Pointers are compared and not names; a
  // 64-bit function has a null fn and so cannot match one of the three.
  return functions.size() == 3 && functions[0].fn == all[0].fn && functions[1].fn == all[1].fn &&
         functions[2].fn == all[2].fn;
}

bool resolve_hashes(std::string_view list, std::vector<HashFunction>& out,
                    std::string& error, std::span<const models::Model* const> tables,
                    DefaultsAsked* asked_defaults) {
  out.clear();
  const auto all = available_hashes();
  std::vector<std::string_view> defaults, named;  // how each name was asked
  bool default_asked = false;
  auto add = [&out, &named](const HashFunction& f) {
    // Recorded even when the function is already in the list. For \"default,std_hash\" the name is
    // thus in both lists, and the function does not count as asked for by \"default\" alone.
    named.push_back(f.name);
    for (const auto& have : out) {
      if (have.name == f.name) return;
    }
    out.push_back(f);
  };
  auto add_named = [&](std::string_view name) {
    // A default hasher's name that the registry lacks on this machine adds nothing and is no
    // error, unlike a name the user typed.
    for (const auto& f : all) {
      if (f.name == name) {
        defaults.push_back(f.name);
        for (const auto& have : out) {
          if (have.name == f.name) return;
        }
        out.push_back(f);
      }
    }
  };
  std::size_t start = 0;
  while (true) {
    // With no comma left, find gives npos and min turns it into the end of the list. \"a,\"
    // therefore has a second, empty name, which is refused, as is an empty list.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view name = trim(list.substr(start, comma - start));
    if (same_name(name, "tarn")) {
      for (const auto& f : tarn_hashes()) add(f);
    } else if (same_name(name, "all")) {
      for (const auto& f : all) add(f);
    } else if (same_name(name, "default")) {
      default_asked = true;
      // No tables given means the defaults of every model, not of none.
      if (tables.empty()) {
        for (const models::Model& m : models::all_models()) {
          for (const std::string_view d : default_hasher_names(m)) add_named(d);
        }
      }
      for (const models::Model* m : tables) {
        for (const std::string_view d : default_hasher_names(*m)) add_named(d);
      }
    } else if (same_name(name, "absl_hash")) {
      for (const auto& f : all) {
        if (f.name.starts_with("absl_hash#")) add(f);
      }
    } else {
      const auto it = std::find_if(all.begin(), all.end(), [name](const auto& f) {
        return same_name(f.name, name);
      });
      if (name.empty() || it == all.end()) {
        error = name.empty() ? "--hash: empty name in the list"
                             : "--hash: unknown function '" + std::string(name) + "'";
        error += "; valid: tarn, all, default, absl_hash";
        for (const auto& f : all) error += ", " + std::string(f.name);
        return false;
      }
      add(*it);
    }
    if (comma == list.size()) break;
    start = comma + 1;
  }
  // A list of valid words can still choose nothing: \"default\" alone, with tables that have no
  // default hasher in the registry.
  if (out.empty()) {
    error = "--hash: no function: the --table models chosen have no default hasher here "
            "(linear has none; ankerl's own, abseil's absl::Hash from 20250814 and "
            "boost::hash of Boost 1.82 on are not here)";
    return false;
  }
  if (asked_defaults != nullptr) {
    asked_defaults->asked = default_asked;
    asked_defaults->only.clear();
    for (const std::string_view d : defaults) {
      if (std::find(named.begin(), named.end(), d) == named.end()) {
        asked_defaults->only.push_back(d);
      }
    }
  }
  return true;
}

}  // namespace tarn::compare

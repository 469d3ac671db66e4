// SPDX-License-Identifier: MIT
#include "functions/wide_hashes.h"

#include <functional>
#include <string_view>

#include <wyhash/wyhash.h>
#include <xxhash.h>

#include "functions/absl_hash.h"
#include "functions/boost_hash.h"
#include "functions/runtime_hashes.h"

namespace tarn::compare {
namespace {

// The wrappers from here down give each library's function the one signature WideHashFn names, so
// that a plain pointer can go in kWide and the same function can be batch_of's template argument.
std::uint64_t xxh3_64(const void* data, std::uint32_t length) {
  return XXH3_64bits(data, length);
}

std::uint64_t xxh64(const void* data, std::uint32_t length) { return XXH64(data, length, 0); }

// Debian's libwyhash-dev (upstream commit 234f0c6, October 2020: the first
// "final version", five secrets, 64-byte rounds) with seed 0 and its own
// default secret, _wyp.
std::uint64_t wyhash_final1(const void* data, std::uint32_t length) {
  return wyhash(data, length, 0, _wyp);
}

// libstdc++'s std::hash<std::string_view> (_Hash_bytes, seed 0xc70f6907):
// the whole size_t that std::unordered_map reduces modulo its prime.
std::uint64_t std_hash64(const void* data, std::uint32_t length) {
  // The view is built from pointer and length, so the key needs no terminating NUL and a zero byte
  // inside it is hashed like any other.
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), length));
}

// The seed's index is a template argument because a WideHashFn pointer carries no state: each seed
// needs a function of its own. Indices count from 0 and names from 1, so absl_hash_seeded<2> is
// listed as absl_hash#3.
template <std::size_t Seed>
std::uint64_t absl_hash_seeded(const void* data, std::uint32_t length) {
  return absl_hash_20220623(data, length, kAbslSeeds[Seed]);
}

std::uint64_t boost_181(const void* data, std::uint32_t length) {
  return boost_hash_1_81(data, length);
}
std::uint64_t boost_174(const void* data, std::uint32_t length) {
  return boost_hash_1_74(data, length);
}
std::uint64_t cpython(const void* data, std::uint32_t length) {
  return cpython_str_hash(data, length);
}
std::uint64_t rust_sip(const void* data, std::uint32_t length) {
  return rust_siphash13(data, length);
}
std::uint64_t fx(const void* data, std::uint32_t length) { return fxhash_1(data, length); }

// Rows stand in display order. In a row fn and batch must compute the same hash, and nothing here
// checks it: where batch is batch_of<...>, its argument has to be the function named in fn, while
// boost_hash_1.74, cpython_str and rust_siphash13 name batch functions of their own that have to
// agree with their one-key wrappers.
constexpr WideHash kWide[] = {
    {"XXH3_64bits", xxh3_64, "XXH3_64bits (libxxhash)", batch_of<xxh3_64>},
    {"XXH64", xxh64, "XXH64, seed 0 (libxxhash)", batch_of<xxh64>},
    {"wyhash", wyhash_final1, "wyhash final version 1, seed 0 (libwyhash-dev 0~2.gbp234f0c6)",
      batch_of<wyhash_final1>},
    {"std_hash", std_hash64, "std::hash<std::string_view> (libstdc++)", batch_of<std_hash64>},
    {"absl_hash#1", absl_hash_seeded<0>, "absl::Hash<std::string_view> (abseil 20220623), seed 1 of 4",
      batch_of<absl_hash_seeded<0>>},
    {"absl_hash#2", absl_hash_seeded<1>, "absl::Hash<std::string_view> (abseil 20220623), seed 2 of 4",
      batch_of<absl_hash_seeded<1>>},
    {"absl_hash#3", absl_hash_seeded<2>, "absl::Hash<std::string_view> (abseil 20220623), seed 3 of 4",
      batch_of<absl_hash_seeded<2>>},
    {"absl_hash#4", absl_hash_seeded<3>, "absl::Hash<std::string_view> (abseil 20220623), seed 4 of 4",
      batch_of<absl_hash_seeded<3>>},
    {"boost_hash", boost_181, "boost::hash<std::string_view> (Boost 1.81)", batch_of<boost_181>},
    {"boost_hash_1.74", boost_174, "boost::hash<std::string_view> (Boost 1.74 to 1.80)",
      boost_hash_1_74_batch},
    {"cpython_str", cpython, "CPython 3.11+ hash(str), PYTHONHASHSEED=0", cpython_str_hash_batch},
    {"rust_siphash13", rust_sip, "Rust's DefaultHasher::new() over a str (SipHash-1-3, keys 0, 0)",
      rust_siphash13_batch},
    {"fxhash", fx, "FxHasher over a str (rustc-hash 1.x)", batch_of<fx>},
};

}  // namespace

// The span refers to kWide itself, which has static storage, so callers may keep it for the whole
// run. Its length comes from the array's type, and a new row needs no count changed.
std::span<const WideHash> wide_hashes() { return kWide; }

}  // namespace tarn::compare

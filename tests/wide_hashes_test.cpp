// SPDX-License-Identifier: MIT
// The 64-bit functions and the tables' default hashers against their real
// implementations: the libraries in this process (libxxhash, libwyhash,
// libstdc++, abseil, Boost 1.74), and the programs that the rest live in
// (Java, CPython, Rust with rustc-hash, Boost 1.81), each fed the same keys:
// many of every length 0..80 and long ones, ASCII, well-formed UTF-8 of
// every width, and malformed bytes of every kind.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/internal/hash_function_defaults.h>
#include <absl/hash/hash.h>
#include <boost/container_hash/hash.hpp>
#include <boost/version.hpp>
#include <gtest/gtest.h>
#include <wyhash/wyhash.h>
#include <xxhash.h>

#include "functions/absl_hash.h"
#include "functions/boost_hash.h"
#include "functions/runtime_hashes.h"
#include "functions/wide_hashes.h"
#include "process.h"

namespace {

using tarn::compare::WideHash;

// abseil's seed is the address of a private static member; an explicit
// instantiation may name it, and the friend defined there hands it out.
template <const void* const* Address>
struct SeedAddress {
  friend const void* const* absl_seed_address() { return Address; }
};
template struct SeedAddress<&absl::hash_internal::MixingHashState::kSeed>;
const void* const* absl_seed_address();

// Code points of every UTF-8 width: 1 byte, 2 (to U+07FF), 3 (with the ones
// beside the surrogates) and 4 (to U+10FFFF).
std::uint32_t random_code_point(std::mt19937_64& rng) {
  static const std::uint32_t ranges[][2] = {{0x20, 0x7E},       {0x80, 0xFF},
                                            {0x100, 0x7FF},     {0x800, 0xD7FF},
                                            {0xE000, 0xFFFF},   {0x10000, 0x1FFFF},
                                            {0xF0000, 0x10FFFF}};
  const auto& r = ranges[rng() % std::size(ranges)];
  return r[0] + static_cast<std::uint32_t>(rng() % (r[1] - r[0] + 1));
}

void append_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pieces that decoders disagree on: cut sequences, overlong forms, encoded
// surrogates, values past U+10FFFF, bytes that start nothing.
const char* const kMalformed[] = {
    "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE2\x82", "\xE0\x80\x80", "\xE0\x9F\xBF",
    "\xE0\xA0", "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0", "\xED\xB0\x41", "\xF0\x9F\x98",
    "\xF0\x8F\xBF\xBF", "\xF0\x90", "\xF4\x90\x80\x80", "\xF4\x8F", "\xF5\x80", "\xF8",
    "\xFE\xFF", "\xFF"};

// A key of `length` bytes of one kind: 0 random bytes, 1 ASCII, 2
// well-formed UTF-8 (cut to length at a code point, padded with ASCII), 3
// UTF-8 with malformed pieces among its code points.
std::string make_key(std::mt19937_64& rng, std::size_t length, int kind) {
  std::string s;
  if (kind == 0) {
    while (s.size() < length) s += static_cast<char>(rng());
    return s;
  }
  if (kind == 1) {
    while (s.size() < length) s += static_cast<char>(0x20 + rng() % 95);
    return s;
  }
  while (s.size() < length) {
    std::string piece;
    if (kind == 3 && rng() % 3 == 0) {
      piece = kMalformed[rng() % std::size(kMalformed)];
    } else {
      append_utf8(piece, random_code_point(rng));
    }
    if (s.size() + piece.size() > length) piece = std::string(1, 'a');
    s += piece;
  }
  return s;
}

// Seeded, so every run sees the same keys: for each length 0..80 six of
// each kind, then long ones across LowLevelHash's 64-byte rounds and
// abseil's 1,024-byte pieces.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(0x77696465u);
    std::vector<std::string> k;
    for (std::size_t length = 0; length <= 80; ++length) {
      for (int kind = 0; kind < 4; ++kind) {
        for (int i = 0; i < 6; ++i) k.push_back(make_key(rng, length, kind));
      }
    }
    for (const std::size_t length : {127, 128, 129, 200, 1000, 1023, 1024, 1025, 2047, 2048,
                                     2049, 3100, 5000}) {
      for (int kind = 0; kind < 4; ++kind) k.push_back(make_key(rng, length, kind));
    }
    for (const char* m : kMalformed) k.push_back(m);
    return k;
  }();
  return all;
}

std::string hex(std::string_view key) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (const unsigned char c : key) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// The keys as an oracle reads them, one hex line each, in an unlinked file.
int keys_file() {
  char name[] = "/tmp/tarn-wide-keys-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  unlink(name);
  std::string text;
  for (const auto& k : keys()) text += hex(k) + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// An oracle program's lines, one per key after `header` lines.
std::vector<std::string> run_oracle(const std::vector<std::string>& args, std::size_t header,
                                    std::vector<std::string>& header_lines) {
  const int fd = keys_file();
  tarn_test::ProcessOptions options;
  options.stdin_fd = fd;
  const tarn_test::ProcessResult r = tarn_test::run_program(args, options);
  close(fd);
  EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = 0; i < header && !lines.empty(); ++i) {
    header_lines.push_back(lines.front());
    lines.erase(lines.begin());
  }
  EXPECT_EQ(lines.size(), keys().size()) << args[0];
  return lines;
}

std::uint64_t entry(std::string_view name, std::string_view key) {
  for (const WideHash& f : tarn::compare::wide_hashes()) {
    if (f.name == name) return f.fn(key.data(), static_cast<std::uint32_t>(key.size()));
  }
  ADD_FAILURE() << "no function " << name;
  return 0;
}

TEST(WideHashes, LibrariesInThisProcessGiveTheSameValues) {
  const auto seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(absl_seed_address()));
  for (const std::string& key : keys()) {
    const std::string_view k = key;
    const std::string what = "key " + hex(k.substr(0, 40)) + " length " + std::to_string(k.size());
    EXPECT_EQ(entry("XXH3_64bits", k), XXH3_64bits(k.data(), k.size())) << what;
    EXPECT_EQ(entry("XXH64", k), XXH64(k.data(), k.size(), 0)) << what;
    EXPECT_EQ(entry("wyhash", k), wyhash(k.data(), k.size(), 0, _wyp)) << what;
    EXPECT_EQ(entry("std_hash", k), std::hash<std::string_view>{}(k)) << what;
    // What absl::flat_hash_map<std::string, V> hashes with: absl::Hash of
    // an absl::string_view.
    const std::uint64_t absl = tarn::compare::absl_hash_20220623(k.data(), k.size(), seed);
    EXPECT_EQ(absl, absl::Hash<absl::string_view>{}(absl::string_view(k.data(), k.size())))
        << what;
    EXPECT_EQ(absl, absl::container_internal::hash_default_hash<std::string>{}(key)) << what;
    EXPECT_EQ(tarn::compare::boost_hash_1_74(k.data(), k.size()),
              boost::hash<std::string_view>{}(k))
        << what;
  }
  EXPECT_EQ(BOOST_VERSION / 100, 1074) << "the Boost in this process is not 1.74";
}

// Each seeded entry is the function under its own seed.
TEST(WideHashes, AbslEntriesTakeTheirSeeds) {
  const std::string key = "a key of twenty bytes";
  for (std::size_t i = 0; i < tarn::compare::kAbslSeeds.size(); ++i) {
    EXPECT_EQ(entry("absl_hash#" + std::to_string(i + 1), key),
              tarn::compare::absl_hash_20220623(key.data(), key.size(),
                                                tarn::compare::kAbslSeeds[i]));
  }
}

// Nothing outside the key is read: the same key at every start offset
// 0..7, in a buffer whose other bytes change, gives one value.
TEST(WideHashes, OnlyTheKeysBytesCount) {
  std::mt19937_64 rng(7);
  for (const WideHash& f : tarn::compare::wide_hashes()) {
    for (const std::string& key : keys()) {
      if (key.size() > 200) continue;
      const std::uint64_t want = f.fn(key.data(), static_cast<std::uint32_t>(key.size()));
      for (std::size_t offset = 0; offset < 8; ++offset) {
        std::vector<unsigned char> buffer(key.size() + 32);
        for (auto& b : buffer) b = static_cast<unsigned char>(rng());
        std::copy(key.begin(), key.end(), buffer.begin() + static_cast<std::ptrdiff_t>(8 + offset));
        ASSERT_EQ(f.fn(buffer.data() + 8 + offset, static_cast<std::uint32_t>(key.size())), want)
            << f.name << " key " << hex(key) << " offset " << offset;
      }
    }
  }
}

TEST(WideHashes, JavaStringHashCode) {
  if (std::string(TARN_JAVA).empty()) GTEST_SKIP() << "no java";
  std::vector<std::string> header;
  const auto lines =
      run_oracle({TARN_JAVA, TARN_ORACLES_DIR "/StringHashOracle.java"}, 0, header);
  for (std::size_t i = 0; i < lines.size() && i < keys().size(); ++i) {
    const std::string& k = keys()[i];
    EXPECT_EQ(static_cast<std::int32_t>(tarn::compare::java_string_hash(k.data(), k.size())),
              std::stol(lines[i]))
        << "key " << hex(k);
  }
}

TEST(WideHashes, CPythonStrHash) {
  if (std::string(TARN_PYTHON).empty()) GTEST_SKIP() << "no python3";
  std::vector<std::string> header;
  const auto lines = run_oracle({"/usr/bin/env", "PYTHONHASHSEED=0", TARN_PYTHON,
                                 TARN_ORACLES_DIR "/str_hash_oracle.py"},
                                1, header);
  ASSERT_EQ(header.size(), 1u);
  ASSERT_EQ(header[0], "siphash13 0") << "CPython before 3.11 hashes with SipHash-2-4";
  for (std::size_t i = 0; i < lines.size() && i < keys().size(); ++i) {
    const std::string& k = keys()[i];
    EXPECT_EQ(entry("cpython_str", k), std::stoull(lines[i])) << "key " << hex(k);
  }
}

TEST(WideHashes, RustDefaultHasherAndFxHasher) {
  if (std::string(TARN_RUST_ORACLE).empty()) GTEST_SKIP() << "no cargo";
  std::vector<std::string> header;
  const auto lines = run_oracle({TARN_RUST_ORACLE}, 0, header);
  for (std::size_t i = 0; i < lines.size() && i < keys().size(); ++i) {
    const std::string& k = keys()[i];
    std::istringstream in(lines[i]);
    std::uint64_t sip = 0, fx = 0;
    in >> sip >> fx;
    EXPECT_EQ(entry("rust_siphash13", k), sip) << "key " << hex(k);
    EXPECT_EQ(entry("fxhash", k), fx) << "key " << hex(k);
  }
}

TEST(WideHashes, Boost181) {
  if (std::string(TARN_BOOST181_ORACLE).empty()) GTEST_SKIP() << "no Boost 1.81 headers";
  std::vector<std::string> header;
  const auto lines = run_oracle({TARN_BOOST181_ORACLE}, 1, header);
  ASSERT_EQ(header.size(), 1u);
  ASSERT_EQ(header[0], "108100");
  for (std::size_t i = 0; i < lines.size() && i < keys().size(); ++i) {
    const std::string& k = keys()[i];
    EXPECT_EQ(entry("boost_hash", k), std::stoull(lines[i])) << "key " << hex(k);
  }
}

}  // namespace

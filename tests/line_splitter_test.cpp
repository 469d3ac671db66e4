// SPDX-License-Identifier: MIT
#include "line_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guard_page.h"

namespace tarn {
namespace {

struct Split {
  std::vector<std::string> keys;
  LineStats stats;
};

// The line rules, one byte at a time.
Split reference_split(const std::string& bytes) {
  Split out;
  std::string line;
  for (const char b : bytes) {
    if (b != '\n') {
      line += b;
      continue;
    }
    std::size_t n = line.size();
    if (n >= 1 && n <= kKeyBufferSize && line[n - 1] == '\r') --n;
    ++out.stats.physical_lines;
    const auto length = static_cast<std::uint32_t>(n);
    out.stats.longest = std::max(out.stats.longest, length);
    out.stats.shortest = std::min(out.stats.shortest, length);
    if (n > kMaxKeyLength) {
      ++out.stats.long_lines;
    } else if (n >= 1) {
      ++out.stats.keys;
      out.keys.push_back(line.substr(0, n));
    }
    line.clear();
  }
  return out;
}

class RecordingSink {
 public:
  explicit RecordingSink(const unsigned char* key_buffer) : buffer_(key_buffer) {}
  void key(const unsigned char* key, std::uint32_t length) {
    EXPECT_EQ(key, buffer_);
    EXPECT_EQ(key[length], 0) << "key " << keys.size();
    keys.emplace_back(reinterpret_cast<const char*>(key), length);
  }
  std::vector<std::string> keys;

 private:
  const unsigned char* buffer_;
};

// Feeds `bytes` in pieces of the given sizes (the last piece takes the
// rest; a piece and its slack fit in one page). Each piece is copied to the same place, so that its slack ends on
// the last readable byte before a guard page, and the slack is filled with
// line feeds and carriage returns: a splitter that used a byte of the slack,
// read past it, or looked back into an earlier piece would count wrongly or
// fault.
Split split_in_pieces(const std::string& bytes,
                      const std::vector<std::size_t>& pieces) {
  Split out;
  std::vector<unsigned char> key_buffer(kKeyBufferSize);
  RecordingSink sink(key_buffer.data());
  LineSplitter<RecordingSink> splitter(key_buffer.data(), out.stats, sink);
  tarn_test::GuardedBuffer guard;
  EXPECT_TRUE(guard.ok());
  std::vector<unsigned char> block;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= pieces.size() && at <= bytes.size(); ++i) {
    const std::size_t n = i < pieces.size()
                              ? std::min(pieces[i], bytes.size() - at)
                              : bytes.size() - at;
    block.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    for (std::size_t s = 0; s < kSplitSlack; ++s) {
      block.push_back(s % 2 ? '\r' : '\n');
    }
    splitter.feed(guard.place(block.data(), block.size()), n);
    at += n;
    if (at == bytes.size()) break;
  }
  out.keys = sink.keys;
  return out;
}

void expect_split(const std::string& bytes,
                  const std::vector<std::size_t>& pieces,
                  const std::string& what) {
  const Split want = reference_split(bytes);
  const Split got = split_in_pieces(bytes, pieces);
  EXPECT_EQ(got.stats.physical_lines, want.stats.physical_lines) << what;
  EXPECT_EQ(got.stats.keys, want.stats.keys) << what;
  EXPECT_EQ(got.stats.long_lines, want.stats.long_lines) << what;
  EXPECT_EQ(got.stats.shortest, want.stats.shortest) << what;
  EXPECT_EQ(got.stats.longest, want.stats.longest) << what;
  EXPECT_TRUE(got.keys == want.keys) << what;
}

// Two pieces cut at every point, and one byte per piece: lines and CRs
// across every kind of piece edge, short lines in the 16-byte copy, lines of
// 64 bytes and more across the 64-byte masks.
TEST(LineSplitter, SameKeysWherePiecesEnd) {
  const std::string bytes = std::string("a\r\n\n\r\nab\r\r\n\rx\n") +
                            std::string(70, 'm') + "\r\n" +
                            std::string(255, 's') + "\n" +
                            std::string(300, 'l') + "\r\n" + "xyz";
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    expect_split(bytes, {cut}, "cut at " + std::to_string(cut));
  }
  expect_split(bytes, std::vector<std::size_t>(bytes.size(), 1), "byte by byte");
}

// Random lines, CRs and bytes fed in random pieces, empty pieces included.
TEST(LineSplitter, MatchesTheLineRulesInRandomPieces) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const std::size_t size = random() % 3000;
    while (bytes.size() < size) {
      const std::size_t line = random() % (random() % 8 == 0 ? 400 : 24);
      for (std::size_t i = 0; i < line; ++i) {
        bytes += static_cast<char>(round % 2 ? random() : 'a' + random() % 26);
      }
      if (random() % 3 == 0) bytes += '\r';
      bytes += '\n';
    }
    std::vector<std::size_t> pieces;
    for (std::size_t total = 0; total < bytes.size();) {
      pieces.push_back(random() % (random() % 4 == 0 ? 2 : 700));
      total += pieces.back();
    }
    expect_split(bytes, pieces, "round " + std::to_string(round));
  }
}

// Lines at the key limit, their CR and LF in separate pieces: the CR test
// then reads the byte stored in the key buffer by the earlier piece.
TEST(LineSplitter, KeyLimitAcrossPieces) {
  const std::size_t max = kMaxKeyLength;
  const std::string cases[] = {
      std::string(max, 'k') + "\n",
      std::string(max + 1, 'k') + "\n",
      std::string(max, 'k') + "\r\n",
      std::string(max + 1, 'k') + "\r\n",
      std::string(max + 20, 'k') + "\r\nab\n",
  };
  for (const std::string& bytes : cases) {
    // A piece ends right after the CR (or the last key byte), the next
    // starts with the LF.
    const std::size_t before_lf = bytes.find('\n');
    std::vector<std::size_t> pieces(before_lf / 2048, 2048);
    pieces.push_back(before_lf % 2048);
    expect_split(bytes, pieces, "line of " + std::to_string(before_lf));
  }
}

}  // namespace
}  // namespace tarn

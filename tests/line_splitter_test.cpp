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
  // For each key, where its line begins and where its LF is, in the stream.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // For each key, whether the splitter handed it on in the fed block.
  std::vector<bool> in_block;
};

// The line rules, one byte at a time.
Split reference_split(const std::string& bytes) {
  Split out;
  std::string line;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char b = bytes[at];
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
      out.lines.emplace_back(at - line.size(), at);
    }
    line.clear();
  }
  return out;
}

// Records each key and whether it came in the block being fed, whose
// kSplitSlack bytes after it are the last readable ones. A key in the key
// buffer is at its start with a zero byte after it; a key in the block lies
// inside the block, and the sink reads every byte from its end to the end of
// the slack, as it may.
class RecordingSink {
 public:
  explicit RecordingSink(const unsigned char* key_buffer) : buffer_(key_buffer) {}
  void key(const unsigned char* key, std::uint32_t length) {
    const bool in_block = key >= block_ && key < block_ + block_size_;
    if (in_block) {
      EXPECT_LT(key + length, block_ + block_size_) << "key " << keys.size();
      unsigned sum = 0;
      for (const unsigned char* p = key + length;
           p < block_ + block_size_ + kSplitSlack; ++p) {
        sum += *p;
      }
      after_ = after_ + sum;
    } else {
      EXPECT_EQ(key, buffer_) << "key " << keys.size();
      EXPECT_EQ(key[length], 0) << "key " << keys.size();
    }
    keys.emplace_back(reinterpret_cast<const char*>(key), length);
    in_block_keys.push_back(in_block);
  }
  void feeding(const unsigned char* block, std::size_t n) {
    block_ = block;
    block_size_ = n;
  }
  std::vector<std::string> keys;
  std::vector<bool> in_block_keys;

 private:
  const unsigned char* buffer_;
  const unsigned char* block_ = nullptr;
  std::size_t block_size_ = 0;
  volatile unsigned after_ = 0;
};

// Feeds `bytes` in pieces of the given sizes (the last piece takes the
// rest). Each piece is copied so that its slack ends on the last readable
// byte before a guard page, and the slack is filled with
// line feeds and carriage returns: a splitter that used a byte of the slack,
// read past it, or looked back into an earlier piece would count wrongly or
// fault.
template <KeyPlace kPlace>
Split split_in_pieces(const std::string& bytes,
                      const std::vector<std::size_t>& pieces) {
  Split out;
  std::vector<unsigned char> key_buffer(kKeyBufferSize);
  RecordingSink sink(key_buffer.data());
  LineSplitter<RecordingSink, kPlace> splitter(key_buffer.data(), out.stats,
                                               sink);
  tarn_test::GuardedBuffer guard(bytes.size() + kSplitSlack);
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
    const unsigned char* placed = guard.place(block.data(), block.size());
    sink.feeding(placed, n);
    splitter.feed(placed, n);
    at += n;
    if (at == bytes.size()) break;
  }
  out.keys = sink.keys;
  out.in_block = sink.in_block_keys;
  return out;
}

// Whether each key of `want` lies in one piece, from its line's first byte
// to its LF: those are the keys handed on in place.
std::vector<bool> whole_in_a_piece(const Split& want, std::size_t size,
                                   const std::vector<std::size_t>& pieces) {
  std::vector<std::size_t> piece_of(size, pieces.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size() && at < size; ++i) {
    for (std::size_t j = 0; j < pieces[i] && at < size; ++j) piece_of[at++] = i;
  }
  std::vector<bool> whole;
  for (const auto& [begin, lf] : want.lines) {
    whole.push_back(piece_of[begin] == piece_of[lf]);
  }
  return whole;
}

void expect_split(const std::string& bytes,
                  const std::vector<std::size_t>& pieces,
                  const std::string& what) {
  const Split want = reference_split(bytes);
  for (const bool in_place : {false, true}) {
    const Split got =
        in_place ? split_in_pieces<KeyPlace::kInPlace>(bytes, pieces)
                 : split_in_pieces<KeyPlace::kKeyBuffer>(bytes, pieces);
    const std::string where = what + (in_place ? ", in place" : ", copied");
    EXPECT_EQ(got.stats.physical_lines, want.stats.physical_lines) << where;
    EXPECT_EQ(got.stats.keys, want.stats.keys) << where;
    EXPECT_EQ(got.stats.long_lines, want.stats.long_lines) << where;
    EXPECT_EQ(got.stats.shortest, want.stats.shortest) << where;
    EXPECT_EQ(got.stats.longest, want.stats.longest) << where;
    EXPECT_TRUE(got.keys == want.keys) << where;
    const std::vector<bool> expected_in_block =
        in_place ? whole_in_a_piece(want, bytes.size(), pieces)
                 : std::vector<bool>(want.keys.size(), false);
    EXPECT_TRUE(got.in_block == expected_in_block) << where;
  }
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
// then reads the byte stored in the key buffer by the earlier piece. And the
// same lines in one piece, where they are handed on in place.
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
    expect_split(bytes, {}, "line of " + std::to_string(before_lf) +
                                " in one piece");
  }
}

}  // namespace
}  // namespace tarn

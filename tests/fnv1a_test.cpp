// SPDX-License-Identifier: MIT
#include <tarn/fnv1a_lanes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fnv1a_lanes_impl.h"
#include "guard_page.h"

namespace tarn {
namespace {

using Hash = std::uint32_t (*)(const void*, std::uint32_t);

// ---------------------------------------------------------------------------
// A second form of each member, written straight from the step lists with
// byte-assembled reads; it shares nothing with the library's code.
namespace plain {

// Every lane of every plain form starts from this value, so a lane that takes no step still enters
// finish with a fixed, known content.
constexpr std::uint32_t kBasis = 0x811C9DC5u;
constexpr std::uint32_t kM = 709607u;

struct Key {
  const unsigned char* p;
  std::uint32_t W(std::uint32_t i) const {
    // Assembles the word lowest byte first, so neither the host's byte order nor the key's
    // alignment affects it. Widening before the shift keeps a high top byte out of a signed int's
    // sign bit.
    return std::uint32_t{p[i]} | std::uint32_t{p[i + 1]} << 8 |
           std::uint32_t{p[i + 2]} << 16 | std::uint32_t{p[i + 3]} << 24;
  }
  std::uint32_t H(std::uint32_t i) const {
    return std::uint32_t{p[i]} | std::uint32_t{p[i + 1]} << 8;
  }
  std::uint32_t S(std::uint32_t i) const {
    // Extends the sign of a single byte, so 0xE9 becomes 0xFFFFFFE9. The key "ab\xE9" among the
    // published values ends in such a byte.
    return p[i] < 0x80 ? p[i] : 0xFFFFFF00u | p[i];
  }
};

std::uint32_t R(std::uint32_t x) { return (x << 5) | (x >> 27); }
// The xor comes before the multiplication, which wraps modulo 2^32; swapping the two gives other
// hashes.
void mix(std::uint32_t& h, std::uint32_t v) { h = (h ^ v) * kM; }

// Takes the r bytes at p in falling powers of two, one step per set bit: r = 23 runs the 16, 4, 2
// and 1 steps. Bits above 16 are ignored, so r must stay below 32. The last two steps touch only
// A.
void tail_steps(const Key& key, std::uint32_t p, std::uint32_t r,
                std::uint32_t& A, std::uint32_t& B) {
  if (r & 16) {
    mix(A, R(key.W(p)) ^ key.W(p + 4));
    mix(B, R(key.W(p + 8)) ^ key.W(p + 12));
    p += 16;
  }
  if (r & 8) {
    mix(A, key.W(p));
    mix(B, key.W(p + 4));
    p += 8;
  }
  if (r & 4) {
    mix(A, key.H(p));
    mix(B, key.H(p + 2));
    p += 4;
  }
  if (r & 2) {
    mix(A, key.H(p));
    p += 2;
  }
  if (r & 1) mix(A, key.S(p));
}

std::uint32_t finish(std::uint32_t A, std::uint32_t B) {
  const std::uint32_t x = (A ^ R(B)) * kM;
  // Brings the high half down into the low half, because callers pick a slot from the low bits
  // alone.
  return x ^ (x >> 16);
}

std::uint32_t Brisvalen(const void* data, std::uint32_t n) {
  const Key key{static_cast<const unsigned char*>(data)};
  std::uint32_t A = kBasis, B = kBasis;
  if (n < 16) {
    tail_steps(key, 0, n, A, B);
  } else {
    // Two runs of k + 1 eight-byte blocks, one from the key's start and one ending exactly at its
    // end, replace a separate tail. For n = 43, k is 2 and d is 19: the runs cover bytes 0 to 23
    // and 19 to 42, overlapping in the middle. At n = 16 they coincide.
    const std::uint32_t k = n / 16, d = n - 8 * k - 8;
    for (std::uint32_t i = 0; i <= k; ++i) {
      const std::uint32_t f = 8 * i, b = d + 8 * i;
      mix(A, R(key.W(f)) ^ key.W(b));
      mix(B, R(key.W(b + 4)) ^ key.W(f + 4));
    }
  }
  return finish(A, B);
}

std::uint32_t CalderwispTRIADii(const void* data, std::uint32_t n) {
  const Key key{static_cast<const unsigned char*>(data)};
  std::uint32_t A = kBasis, B = kBasis, C = kBasis;
  if (n < 24) {
    tail_steps(key, 0, n, A, B);
  } else {
    // The same scheme with twelve-byte blocks: n = 31 gives k = 1 and d = 7, so the runs cover
    // bytes 0 to 23 and 7 to 30.
    const std::uint32_t k = n / 24, d = n - 12 * k - 12;
    for (std::uint32_t i = 0; i <= k; ++i) {
      const std::uint32_t f = 12 * i, b = d + 12 * i;
      mix(A, R(key.W(f)) ^ key.W(b));
      mix(B, R(key.W(b + 4)) ^ key.W(f + 4));
      mix(C, R(key.W(f + 8)) ^ key.W(b + 8));
    }
    // finish takes only two lanes, so C has to be folded into A first or its words would be lost.
    mix(A, R(C));
  }
  return finish(A, B);
}

std::uint32_t Pair16(const void* data, std::uint32_t n) {
  const Key key{static_cast<const unsigned char*>(data)};
  std::uint32_t A = kBasis, B = kBasis, p = 0;
  // p never passes n, so the unsigned difference cannot wrap.
  while (n - p >= 16) {
    mix(A, R(key.W(p)) ^ key.W(p + 4));
    mix(B, R(key.W(p + 8)) ^ key.W(p + 12));
    p += 16;
  }
  tail_steps(key, p, n % 16, A, B);
  return finish(A, B);
}

std::uint32_t Triad24(const void* data, std::uint32_t n) {
  const Key key{static_cast<const unsigned char*>(data)};
  std::uint32_t A = kBasis, B = kBasis, C = kBasis, p = 0;
  while (n - p >= 24) {
    mix(A, R(key.W(p)) ^ key.W(p + 4));
    mix(B, R(key.W(p + 8)) ^ key.W(p + 12));
    mix(C, R(key.W(p + 16)) ^ key.W(p + 20));
    p += 24;
  }
  // Shorter keys leave C untouched, and folding it in anyway would change their hash. The fold
  // comes before the tail, so the order of steps into A matters: 43 bytes take one block, the
  // fold, then a tail of 19.
  if (n >= 24) mix(A, R(C));
  tail_steps(key, p, n % 24, A, B);
  return finish(A, B);
}

}  // namespace plain

struct Member {
  const char* name;
  Hash fast;
  Hash plain;
};

// The position here is the test parameter and also the index into each expected array, so the
// order of both must change together.
const Member kMembers[] = {
    {"FNV1A_Brisvalen", FNV1A_Brisvalen, plain::Brisvalen},
    {"FNV1A_CalderwispTRIADii", FNV1A_CalderwispTRIADii,
     plain::CalderwispTRIADii},
    {"FNV1A_Pair16", FNV1A_Pair16, plain::Pair16},
    {"FNV1A_Triad24", FNV1A_Triad24, plain::Triad24},
};

// Published values, in member order.
struct Vector {
  std::string key;
  std::uint32_t expected[4];
};

// Lengths sit around the switches at 16 and 24 bytes. Below 16 all four members agree; at 16 only
// FNV1A_Brisvalen leaves tail_steps' order of words, and from 24 all four differ.
const Vector kVectors[] = {
    {"", {0x219C1A0F, 0x219C1A0F, 0x219C1A0F, 0x219C1A0F}},
    {"a", {0xF2C79453, 0xF2C79453, 0xF2C79453, 0xF2C79453}},
    {"abc", {0xA335276A, 0xA335276A, 0xA335276A, 0xA335276A}},
    {"ab\xE9", {0x3338684D, 0x3338684D, 0x3338684D, 0x3338684D}},
    {"0123456789abcdef", {0xC6490425, 0x83CBFDFC, 0x83CBFDFC, 0x83CBFDFC}},
    {"0123456789abcdefghijklm",
     {0x347C9314, 0x60FFC86A, 0x60FFC86A, 0x60FFC86A}},
    {"0123456789abcdefghijklmn",
     {0xA2268624, 0xA5432197, 0x0E83E4FA, 0x2264F614}},
    {"0123456789abcdefghijklmnopqrstu",
     {0x1CC41B90, 0x50D2EF61, 0x8C3E18A8, 0xCBD33CA3}},
    {"The quick brown fox jumps over the lazy dog",
     {0x9EE78B4A, 0xF003AB2F, 0x9A15392D, 0x7ADB29A9}},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL",
     {0x1D223A7A, 0x536EE675, 0xF844045E, 0x8B583F37}},
};

class FnvMember : public ::testing::TestWithParam<int> {
 protected:
  const Member& member() const { return kMembers[GetParam()]; }
};

TEST_P(FnvMember, PublishedValues) {
  for (const Vector& v : kVectors) {
    const auto n = static_cast<std::uint32_t>(v.key.size());
    EXPECT_EQ(member().fast(v.key.data(), n), v.expected[GetParam()])
        << "key \"" << v.key << "\"";
    // Checking the plain form too anchors the later tests, which take their expected values from
    // it.
    EXPECT_EQ(member().plain(v.key.data(), n), v.expected[GetParam()])
        << "plain form, key \"" << v.key << "\"";
  }
}

TEST_P(FnvMember, MatchesPlainFormAtEveryLengthAndOffset) {
  std::mt19937 random(20261220);
  // The largest offset plus the longest key is 407, so the byte flipped after the key is still
  // inside the buffer.
  std::vector<unsigned char> buffer(8 + 400 + 8);
  for (std::uint32_t n = 0; n <= 400; ++n) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (auto& b : buffer) b = static_cast<unsigned char>(random());
      const unsigned char* key = buffer.data() + offset;
      const std::uint32_t expected = member().plain(key, n);
      ASSERT_EQ(member().fast(key, n), expected) << "n=" << n << " offset=" << offset;
      // Bytes around the key must not matter.
      buffer[offset + n] ^= 0xFF;
      if (offset > 0) buffer[offset - 1] ^= 0xFF;
      ASSERT_EQ(member().fast(key, n), expected) << "n=" << n;
    }
  }
}

TEST_P(FnvMember, ReadsStayInsideTheKey) {
  tarn_test::expect_reads_stay_inside(member().fast, member().plain);
}

// The range excludes 4, giving indexes 0 to 3; a further member needs a higher bound as well as
// its own expected value.
INSTANTIATE_TEST_SUITE_P(AllMembers, FnvMember, ::testing::Range(0, 4),
                         [](const auto& info) {
                           return std::string(kMembers[info.param].name);
                         });

// The forms for callers with slack after the key: at every length, with
// their kFnvSlack bytes after the key the last readable ones (a read past
// them faults) and those bytes changed between calls, they give the plain
// form's value.
TEST(FnvSlackForms, ReadOnlyTheirSlack) {
  const struct {
    const char* name;
    Hash slack;
    Hash plain;
  } forms[] = {
      {"brisvalen_slack", detail::fnv::brisvalen_slack, plain::Brisvalen},
      {"calderwisp_triadii_slack", detail::fnv::calderwisp_triadii_slack,
       plain::CalderwispTRIADii},
  };
  constexpr std::uint32_t kSlack = detail::fnv::kFnvSlack;
  tarn_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937 random(8);
  std::vector<unsigned char> bytes(400 + kSlack);
  for (const auto& form : forms) {
    for (std::uint32_t n = 0; n <= 400; ++n) {
      for (auto& b : bytes) b = static_cast<unsigned char>(random());
      // Computed from the first n bytes only, so it stays valid when the slack bytes change.
      const std::uint32_t expected = form.plain(bytes.data(), n);
      // The first round hashes with random slack and the second with the same bytes inverted, so a
      // result that depends on them fails in at least one round.
      for (int round = 0; round < 2; ++round) {
        // The start moves with n, so every alignment is taken.
        const unsigned char* at = guard.place(bytes.data(), n + kSlack);
        ASSERT_EQ(form.slack(at, n), expected) << form.name << " n=" << n;
        for (std::uint32_t i = n; i < n + kSlack; ++i) bytes[i] ^= 0xFF;
      }
    }
  }
}

TEST(FnvSlots, LowBitsPickTheSlot) {
  // Keeps the last four hex digits of the published hashes: 0xA335276A gives 0x276A, which is
  // 10090.
  const std::uint32_t mask16 = 0xFFFF;
  EXPECT_EQ(FNV1A_Brisvalen("abc", 3) & mask16, 10090u);
  EXPECT_EQ(FNV1A_CalderwispTRIADii("abc", 3) & mask16, 10090u);
  EXPECT_EQ(FNV1A_Brisvalen("0123456789abcdef", 16) & mask16, 1061u);
  EXPECT_EQ(FNV1A_CalderwispTRIADii("0123456789abcdef", 16) & mask16, 65020u);
}

}  // namespace
}  // namespace tarn

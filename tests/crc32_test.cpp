// SPDX-License-Identifier: MIT
#include <tarn/crc32_slice.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crc32_slice_impl.h"
#include "guard_page.h"

#if TARN_HAVE_ZLIB
#include <zlib.h>
#endif
#if TARN_HAVE_BOOST_CRC
#include <boost/crc.hpp>
#endif

namespace tarn {
namespace {

using Crc = std::uint32_t (*)(const void*, std::uint32_t);

// The definition, one bit at a time: the slow reference every engine is
// compared with.
std::uint32_t crc32_bitwise(std::uint32_t poly, const unsigned char* data,
                            std::size_t n) {
  // The register starts at all ones and is complemented at the end, so empty input leaves it
  // untouched and gives ~0xFFFFFFFF = 0.
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= data[i];
    // Bits leave at the low end, so poly has to be the reflected form; with the normal form this
    // loop would compute a different CRC.
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
  }
  return ~r;
}

// Calls check(data, n) on 3,000 buffers of random bytes at random start
// offsets: mostly up to 300 bytes, the last hundred up to 64 KiB.
template <typename Check>
void for_random_buffers(unsigned seed, Check check) {
  // std::mt19937 yields the same sequence for a given seed on every platform, so a failing round
  // comes back on the next run.
  std::mt19937 random(seed);
  std::vector<unsigned char> buffer(70000);
  // An ASSERT inside check returns only from check, so the loop polls for a fatal failure to stop
  // after the first mismatch.
  for (int round = 0; round < 3000 && !::testing::Test::HasFatalFailure();
       ++round) {
    // The largest case is n = 65535 at offset 7, ending at 65542 and so within the 70000 bytes of
    // buffer.
    const std::size_t n = random() % (round < 2900 ? 300 : 65536);
    const std::size_t offset = random() % 8;
    for (std::size_t i = 0; i < n; ++i) {
      buffer[offset + i] = static_cast<unsigned char>(random());
    }
    check(buffer.data() + offset, n);
  }
}

// One engine with its expected constants. The polynomial is held in both bit orders because
// crc32_bitwise takes the reflected form and Boost the normal one. rows points at the first entry
// of row 0, and row k is read from k * 256 on, so the rows must be contiguous.
struct Instance {
  const char* name;
  Crc crc;
  std::uint32_t reflected;
  std::uint32_t normal;
  std::uint32_t check;  // over "123456789"
  unsigned slices;
  const std::uint32_t* rows;
};

// The row pointers are taken before SetUpTestSuite calls the builders, so they rely on the tables
// staying at the same address. A new entry also needs a wider Range in the instantiation below
// and, for a new polynomial, a case in boost_for.
const Instance kInstances[] = {
    {"CRC32_BA0DC66B_8slice", CRC32_BA0DC66B_8slice, 0xBA0DC66B, 0xD663B05D,
     0xDE79F261, 8, &crc32_ba0dc66b_8slice_tables().rows[0][0]},
    {"CRC32_90022004_8slice", CRC32_90022004_8slice, 0x90022004, 0x20044009,
     0x6BC4F277, 8, &crc32_90022004_8slice_tables().rows[0][0]},
    {"CRC32C_8slice", CRC32C_8slice, 0x82F63B78, 0x1EDC6F41, 0xE3069283, 8,
     &crc32c_8slice_tables().rows[0][0]},
    {"CRC32C2_8slice", CRC32C2_8slice, 0x8F6E37A0, 0x05EC76F1, 0xAE1FA5B5, 8,
     &crc32c2_8slice_tables().rows[0][0]},
    {"CRC32_4slice", CRC32_4slice, 0xEDB88320, 0x04C11DB7, 0xCBF43926, 4,
     &crc32_4slice_tables().rows[0][0]},
};

class CrcInstance : public ::testing::TestWithParam<int> {
 protected:
  // Runs once before the suite's first test. Both builders are called because the parameters mix
  // 8-slice and 4-slice engines.
  static void SetUpTestSuite() {
    build_crc_8slice_tables();
    build_crc32_4slice_tables();
  }
  const Instance& instance() const { return kInstances[GetParam()]; }
  std::uint32_t crc(const void* data, std::size_t n) const {
    return instance().crc(data, static_cast<std::uint32_t>(n));
  }
};

TEST_P(CrcInstance, CheckValues) {
  EXPECT_EQ(crc("123456789", 9), instance().check);
  EXPECT_EQ(crc("", 0), 0u);
  // Holds for any polynomial: 0xFF clears the low byte of the all-ones register, so eight zero
  // bits shift out, poly is never applied, and ~0x00FFFFFF is 0xFF000000.
  const unsigned char ff = 0xFF;
  EXPECT_EQ(crc(&ff, 1), 0xFF000000u);
}

TEST_P(CrcInstance, NormalFormIsTheBitReversal) {
  std::uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit) {
    // Bit b moves to bit 31 - b: in 0x04C11DB7, bit 26 lands on bit 5, the 0x20 in 0xEDB88320.
    reversed |= ((instance().normal >> bit) & 1u) << (31 - bit);
  }
  EXPECT_EQ(reversed, instance().reflected);
}

TEST_P(CrcInstance, EveryRowEntryIsTheRegisterAfterOneByteAndKZeroBytes) {
  const std::uint32_t poly = instance().reflected;
  for (unsigned k = 0; k < instance().slices; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i;  // byte i entering a zero register
      // Eight steps take in byte i, and each further eight stand for one zero byte after it: row 0
      // takes 8 steps, row 7 takes 64.
      for (unsigned step = 0; step < 8 * (k + 1); ++step) {
        r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
      }
      ASSERT_EQ(instance().rows[k * 256 + i], r) << "T" << k << "[" << i << "]";
    }
  }
}

TEST_P(CrcInstance, MatchesBitwiseAtEveryLengthAndStartOffset) {
  std::mt19937 random(7);
  // Data starts between index 8 and 15, so the padding leaves a byte on either side to change,
  // even at n = 5000.
  std::vector<unsigned char> buffer(16 + 5000 + 16);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 1000, 4097, 5000}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (auto& b : buffer) b = static_cast<unsigned char>(random());
      const unsigned char* data = buffer.data() + 8 + offset;
      const std::uint32_t expected =
          crc32_bitwise(instance().reflected, data, n);
      ASSERT_EQ(crc(data, n), expected) << "n=" << n << " offset=" << offset;
      // XOR with a nonzero value is certain to change the byte, so a result that mixed in either
      // neighbour would differ from expected.
      buffer[7 + offset] ^= 0xA5;
      buffer[8 + offset + n] ^= 0x5A;
      ASSERT_EQ(crc(data, n), expected) << "neighbours changed, n=" << n;
    }
  }
}

TEST_P(CrcInstance, ReadsStayInsideTheData) {
  tarn_test::expect_reads_stay_inside(
      [&](const unsigned char* data, std::uint32_t n) { return crc(data, n); },
      [&](const unsigned char* data, std::uint32_t n) {
        return crc32_bitwise(instance().reflected, data, n);
      });
}

#if TARN_HAVE_BOOST_CRC
// Boost takes the polynomial as a template argument, in normal form. The other arguments match
// crc32_bitwise: all-ones start, final complement, and reflected input and output.
template <std::uint32_t Normal>
std::uint32_t boost_crc(const unsigned char* data, std::size_t n) {
  boost::crc_optimal<32, Normal, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(data, n);
  return crc.checksum();
}

// Turns the run-time polynomial into a template argument. Any value without a case falls to
// 0x04C11DB7, so a new instance missing here would be compared with the wrong CRC.
std::uint32_t boost_for(std::uint32_t normal, const unsigned char* data,
                        std::size_t n) {
  switch (normal) {
    case 0xD663B05D: return boost_crc<0xD663B05D>(data, n);
    case 0x20044009: return boost_crc<0x20044009>(data, n);
    case 0x1EDC6F41: return boost_crc<0x1EDC6F41>(data, n);
    case 0x05EC76F1: return boost_crc<0x05EC76F1>(data, n);
    default: return boost_crc<0x04C11DB7>(data, n);
  }
}
#endif

TEST_P(CrcInstance, AgreesWithBoostCrc) {
#if TARN_HAVE_BOOST_CRC
  for_random_buffers(11, [&](const unsigned char* data, std::size_t n) {
    ASSERT_EQ(crc(data, n), boost_for(instance().normal, data, n)) << "n=" << n;
  });
#else
  GTEST_SKIP() << "Boost.CRC not found at configure time";
#endif
}

// Range excludes its end, so this yields indexes 0 to 4 of kInstances.
INSTANTIATE_TEST_SUITE_P(AllInstances, CrcInstance, ::testing::Range(0, 5),
                         [](const auto& info) {
                           return std::string(kInstances[info.param].name);
                         });

TEST(Crc32, FourSliceAgreesWithZlib) {
#if TARN_HAVE_ZLIB
  // A plain TEST doesn't run the fixture's setup, so the tables are built here.
  build_crc32_4slice_tables();
  for_random_buffers(13, [](const unsigned char* data, std::size_t n) {
    ASSERT_EQ(CRC32_4slice(data, static_cast<std::uint32_t>(n)),
              crc32(0, data, static_cast<uInt>(n)))
        << "n=" << n;
  });
#else
  GTEST_SKIP() << "zlib not found at configure time";
#endif
}

TEST(Crc32C2, ValuesAnchorsAndSlots) {
  build_crc_8slice_tables();
  alignas(8) const char twelve345678[] = "12345678";
  EXPECT_EQ(CRC32C2_8slice("a", 1), 0xE05DECEDu);
  EXPECT_EQ(CRC32C2_8slice("abc", 3), 0x4E5F8F76u);
  EXPECT_EQ(CRC32C2_8slice(twelve345678, 8), 0x1D6D9D51u);
  // The low 16 bits of 0xAE1FA5B5 are 0xA5B5 = 42421, and the low 8 are 0xB5 = 181.
  EXPECT_EQ(CRC32C2_8slice("123456789", 9) & 0xFFFF, 42421u);
  EXPECT_EQ(CRC32C2_8slice("123456789", 9) & 0xFF, 181u);
  const auto& t = crc32c2_8slice_tables().rows;
  EXPECT_EQ(t[0][0x01], 0x46A9C7BFu);
  // 0x80 reaches bit 0 after seven shifts, so the eighth step leaves exactly the reflected
  // polynomial.
  EXPECT_EQ(t[0][0x80], 0x8F6E37A0u);
  EXPECT_EQ(t[0][0xFF], 0x3D98BD6Au);
  EXPECT_EQ(t[1][0x01], 0x7A690F7Du);
  EXPECT_EQ(t[7][0x01], 0xA6733E67u);
  // A zero byte entering a zero register never sets a bit, so entry 0 is zero in each row.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(t[k][0], 0u);
}

// The form for callers with slack after the input: at every length, with
// its kCrcSlack bytes after the input the last readable ones (a read past
// them faults) and their values changed, it gives the definition's value.
TEST(Crc32C2, SlackFormReadsOnlyItsSlack) {
  build_crc_8slice_tables();
  const CrcTableSet<8>& set = crc32c2_8slice_tables();
  constexpr std::uint32_t kSlack = detail::crc::kCrcSlack;
  tarn_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937 random(5);
  std::vector<unsigned char> bytes(400 + kSlack);
  for (std::uint32_t n = 0; n <= 400; ++n) {
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    // Computed from the first n bytes alone and before the slack changes, so both rounds must give
    // this one value.
    const std::uint32_t expected = crc32_bitwise(0x8F6E37A0, bytes.data(), n);
    for (int round = 0; round < 2; ++round) {
      // The start moves with n, so every alignment is taken.
      const unsigned char* at = guard.place(bytes.data(), n + kSlack);
      ASSERT_EQ(detail::crc::crc_8slice_slack(set, at, n), expected)
          << "n=" << n;
      // Flips only the slack, leaving the n input bytes as they were; the next round places the
      // changed bytes again.
      for (std::uint32_t i = n; i < n + kSlack; ++i) bytes[i] ^= 0xFF;
    }
  }
}

}  // namespace
}  // namespace tarn

// SPDX-License-Identifier: MIT
#include "scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <random>
#include <string>

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
#include "plain_model.h"
#include "scan_fixture.h"

namespace tarn {
namespace {

using tarn_test::plain_scan_bytes;
using tarn_test::scan_bytes;
using tarn_test::ScanResult;

// The CRC tables are built once, before the first test of the suite. The scanner, the model and
// the direct CRC32C2_8slice calls below need them, so a test that hashes belongs in this fixture.
class Scanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { build_crc_8slice_tables(); }
};

// Runs the plain model over the bytes and compares the four line totals and all three tables. The
// caller passes the bytes the scan should have taken, which for a shrunk or grown file is only a
// prefix of what was written.
void expect_same_as_model(const std::string& bytes, std::uint32_t slot_bits,
                          const ScanResult& got, const std::string& what) {
  const auto model = plain_scan_bytes(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
      slot_bits);
  EXPECT_EQ(got.stats.keys, model.stats.keys) << what;
  EXPECT_EQ(got.stats.physical_lines, model.stats.physical_lines) << what;
  EXPECT_EQ(got.stats.shortest, model.stats.shortest) << what;
  EXPECT_EQ(got.stats.longest, model.stats.longest) << what;
  for (int h = 0; h < 3; ++h) {
    // Comparing inside EXPECT_TRUE keeps a failure to the case and table number instead of listing
    // counters.
    EXPECT_TRUE(got.tables[h] == model.tables[h]) << what << ", table " << h;
  }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The lengths are those after a closing CR is dropped. Lines too long to be hashed still count in
// physical_lines and longest, but not in keys.
struct LineCase {
  const char* name;
  std::string bytes;
  std::uint64_t physical_lines;
  std::uint64_t keys;
  std::uint32_t shortest;
  std::uint32_t longest;
};

// A line counts only once its LF arrives. In the second case the three LFs end "a", an empty line
// and a lone CR, which becomes empty too; "xyz" is never ended, which leaves one key, shortest 0
// and longest 1.
TEST_F(Scanner, LineRules) {
  // The longest length that is still hashed. One byte more is hashed only if that byte is a
  // closing CR. At 1,048,579 bytes the CR lies beyond the key buffer, so it is not dropped and
  // counts in the length.
  const std::string k1048577 = repeat('k', 1048577);
  const LineCase cases[] = {
      {"empty file", "", 0, 0, 1048576, 0},
      {"a CR LF LF CR LF xyz", "a\r\n\n\r\nxyz", 3, 1, 0, 1},
      {"no LF at all", "no line feed here", 0, 0, 1048576, 0},
      {"only empty lines", "\n\n\n", 3, 0, 0, 0},
      {"CR CR LF keeps the first CR", "a\r\r\n", 1, 1, 2, 2},
      {"CR inside a line", "\ra\n", 1, 1, 2, 2},
      {"NUL and high bytes are key bytes",
       std::string("\0\x80\xFF\n", 4), 1, 1, 3, 3},
      // No line below the start value 1,048,576: shortest stays there.
      {"1,048,577 bytes: hashed", k1048577 + "\n", 1, 1, 1048576, 1048577},
      {"1,048,578 bytes: not hashed", k1048577 + "k\n", 1, 0, 1048576,
       1048578},
      {"1,048,578 bytes ending in CR: hashed", k1048577 + "\r\n", 1, 1,
       1048576, 1048577},
      {"1,048,579 bytes ending in CR: kept whole", k1048577 + "k\r\n", 1, 0,
       1048576, 1048579},
      {"2,000,000 bytes", repeat('q', 2000000) + "\n", 1, 0, 1048576, 2000000},
      {"a key after a longer line", repeat('z', 1048600) + "\nabc\n", 2, 1, 3,
       1048600},
      {"a short key after a long one", "abcdefghijklmnopqrstuvwxyz\nabc\r\n",
       2, 2, 3, 26},
  };
  for (const LineCase& c : cases) {
    // Zero bits send every key to one counter; 16 bits spread them over 65,536.
    for (std::uint32_t slot_bits : {0u, 16u}) {
      const ScanResult got = scan_bytes(c.bytes, slot_bits);
      EXPECT_EQ(got.stats.physical_lines, c.physical_lines) << c.name;
      EXPECT_EQ(got.stats.keys, c.keys) << c.name;
      EXPECT_EQ(got.stats.shortest, c.shortest) << c.name;
      EXPECT_EQ(got.stats.longest, c.longest) << c.name;
      for (const auto& table : got.tables) {
        // Each key must raise exactly one counter per table. The 64-bit start value makes the sum
        // 64 bits wide.
        EXPECT_EQ(std::accumulate(table.begin(), table.end(), std::uint64_t{0}),
                  c.keys)
            << c.name;
      }
      // The scan has already met the literal numbers, so this also holds the model to them.
      expect_same_as_model(c.bytes, slot_bits, got, c.name);
    }
  }
}

// The model calls the same hash functions as the scanner, so a changed hash would go unnoticed
// there. The literal slots here would catch it.
TEST_F(Scanner, KeysLandInTheSlotsOfTheirHashes) {
  // "abc" follows a longer line: the bytes left in the buffer must not count.
  const ScanResult got = scan_bytes("0123456789abcdefghijklmnopqrstu\nabc\n", 16);
  EXPECT_EQ(got.tables[0][10090], 1u);
  EXPECT_EQ(got.tables[1][10090], 1u);
  EXPECT_EQ(got.tables[2][CRC32C2_8slice("abc", 3) & 0xFFFF], 1u);
  const std::uint32_t h = FNV1A_Brisvalen("0123456789abcdefghijklmnopqrstu", 31);
  // If both keys shared a slot, its counter would be 2 and the counts of 1 would prove nothing.
  ASSERT_NE(h & 0xFFFF, 10090u);
  EXPECT_EQ(got.tables[0][h & 0xFFFF], 1u);

  EXPECT_EQ(scan_bytes("123456789\r\n", 16).tables[2][42421], 1u);
  // Eight bits keep the low byte of the slot above: 42421 = 165 * 256 + 181. The CR is not part of
  // the key in either case.
  EXPECT_EQ(scan_bytes("123456789\r\n", 8).tables[2][181], 1u);
  // The byte 0xFF lands in slot 0 of any table of up to 2^24 slots.
  EXPECT_EQ(scan_bytes("\xFF\n", 24).tables[2][0], 1u);

  // One slot: every key counts in slot 0.
  const ScanResult one = scan_bytes("a\nb\nc\n\nd\n", 0);
  for (const auto& table : one.tables) EXPECT_EQ(table[0], 4u);
}

// Lines placed across the edges of the 131,072-byte chunks and of the
// single-byte tail.
TEST_F(Scanner, ChunkEdges) {
  // A chunk is read only while more than a chunk remains. So 131,072 bytes go entirely through the
  // single-byte tail, 131,073 take one chunk and one byte, and 393,217 take three chunks and one
  // byte.
  std::mt19937 random(5);
  for (std::size_t size : {131071, 131072, 131073, 262143, 262144, 262145,
                           393217}) {
    for (std::size_t lf : {0, 1, 63, 64, 131070, 131071, 131072, 131073,
                           262143, 262144}) {
      std::string bytes(size, 'x');
      // Sprinkles letters, LFs and CRs at gaps of 1 to 200 bytes. The CR draw comes last and may
      // replace an LF.
      for (std::size_t i = 0; i < size; i += 1 + random() % 200) {
        bytes[i] = static_cast<char>('a' + random() % 26);
        if (random() % 4 == 0) bytes[i] = '\n';
        if (random() % 9 == 0) bytes[i] = '\r';
      }
      // Placed after the random bytes so that they cannot overwrite it. With lf = 131072 the CR is
      // the last byte of one chunk and the LF the first of the next, and the CR must still be
      // dropped. Where lf lies beyond the size, only the random bytes remain.
      if (lf < size) bytes[lf] = '\n';
      if (lf > 0 && lf < size) bytes[lf - 1] = '\r';
      expect_same_as_model(bytes, 8, scan_bytes(bytes, 8),
                           "size " + std::to_string(size) + " LF at " +
                               std::to_string(lf));
    }
  }
}

// Random files of random lengths with random line lengths, CRs and bytes,
// now and then lines beyond the key limit.
TEST_F(Scanner, MatchesThePlainModelOnRandomFiles) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 60; ++round) {
    const std::size_t size = random() % (round % 10 == 0 ? 2500000 : 400000);
    std::string bytes;
    bytes.reserve(size);
    // 0 gives lowercase letters only. 1 and 2 give any byte, so stray LFs and CRs also split the
    // drawn lines.
    const int alphabet = static_cast<int>(random() % 3);
    while (bytes.size() < size) {
      // About one line in twenty may reach 1,099,999 bytes, past the key limit; the others have 0
      // to 63 bytes, so empty lines occur too.
      std::size_t line = random() % (random() % 20 == 0 ? 1100000 : 64);
      line = std::min(line, size - bytes.size());
      for (std::size_t i = 0; i < line; ++i) {
        const auto b = static_cast<unsigned char>(random());
        bytes += alphabet == 0 ? static_cast<char>('a' + b % 26)
                               : static_cast<char>(b);
      }
      if (random() % 3 == 0) bytes += '\r';
      bytes += '\n';
    }
    // The last line may overshoot by its CR and LF. Cutting back to the drawn size often leaves a
    // final line without LF, which must not count.
    bytes.resize(size);
    const std::uint32_t slot_bits = static_cast<std::uint32_t>(random() % 12);
    expect_same_as_model(bytes, slot_bits, scan_bytes(bytes, slot_bits),
                         "round " + std::to_string(round));
  }
}

// Numbered lines, all different at the sizes used here, with every fifth ending in CR LF. Since no
// key repeats, bytes counted twice change the tables. The last line is cut to fit the size.
std::string line_file(std::size_t size) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) {
    bytes += "line-" + std::to_string(i * 7919) + (i % 5 ? "\n" : "\r\n");
  }
  bytes.resize(size);
  return bytes;
}

// The file shrinks between measuring and scanning: the scan ends at the last
// byte really read, says so, and nothing left from an earlier chunk counts
// again. (The run's message for it is tested on the binary.)
TEST_F(Scanner, ShrunkFileCountsTheBytesThatRemain) {
  // Nothing left, a cut inside the first chunk, one exactly at its end, one inside the second
  // chunk, and one 17 bytes past two chunks.
  for (std::size_t remaining : {0, 1000, 131072, 200000, 262144 + 17}) {
    const std::string bytes = line_file(400000);
    tarn_test::TempFile file(bytes);
    tarn_test::ScanState scan(10);
    ASSERT_TRUE(scan.ok);
    scan.state.input = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(scan.state.input, nullptr);
    scan.state.file_size = bytes.size();
    // Truncated only after the file is open and file_size is set, so the scan starts with a size
    // that is no longer true.
    ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(remaining)), 0);
    const ScanOutcome outcome = scan_lines(scan.state);
    // The scan takes over the stream and clears the pointer; ScanState's destructor does not close
    // it.
    EXPECT_EQ(scan.state.input, nullptr);
    EXPECT_EQ(outcome.end, ScanEnd::kEndedEarly) << remaining;
    EXPECT_EQ(outcome.bytes_taken, remaining);
    expect_same_as_model(bytes.substr(0, remaining), 10, scan.result(),
                         "shrunk to " + std::to_string(remaining));
  }
}

// Bytes beyond the measured size are not read.
TEST_F(Scanner, GrownFileCountsOnlyTheMeasuredBytes) {
  // The file really holds 300,000 bytes, so every measured size below ends before the end of the
  // file.
  const std::string bytes = line_file(300000);
  tarn_test::TempFile file(bytes);
  for (std::size_t measured : {0, 5, 131072, 131073, 250000}) {
    ScanOutcome outcome;
    expect_same_as_model(bytes.substr(0, measured), 10,
                         tarn_test::scan_path(file.path(), measured, 10, &outcome),
                         "measured " + std::to_string(measured));
    // Complete means that all measured bytes were taken, not that the end of the file was reached.
    // scan_path fills outcome while the arguments above are evaluated, so it is set by now.
    EXPECT_EQ(outcome.end, ScanEnd::kComplete);
    EXPECT_EQ(outcome.bytes_taken, measured);
  }
}

}  // namespace
}  // namespace tarn

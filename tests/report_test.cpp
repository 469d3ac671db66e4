// SPDX-License-Identifier: MIT
#include "report.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "group_decimal.h"
#include "output.h"
#include "scan_fixture.h"

namespace tarn {
namespace {

// Prints the report of `scan` and returns it without its throughput line.
std::string report_without_throughput(tarn_test::ScanState& scan,
                                      std::string* throughput = nullptr) {
  // An anonymous temporary file collects the report, so print_report runs its real output path and
  // no name has to be removed afterwards.
  std::FILE* out = std::tmpfile();
  set_tarn_output(out);
  print_report(scan.state);
  // Detach the stream before the fclose below, or the output setting would still point at a closed
  // FILE.
  set_tarn_output(nullptr);
  std::string text;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  // The throughput depends on the clock, so the text is cut at the last "Performance: ". Whatever
  // follows that point goes into *throughput. If the marker is missing, the whole text is returned
  // and *throughput keeps its old value.
  const std::size_t last = text.rfind("Performance: ");
  if (throughput != nullptr && last != std::string::npos) {
    *throughput = text.substr(last);
  }
  return last == std::string::npos ? text : text.substr(0, last);
}

// Writes counts into the first slots of one table and leaves the others as allocated; the expected
// free slots rely on those being 0. The caller must keep counts.size() within 2^slot_bits, as
// nothing here checks it.
void fill(tarn_test::ScanState& scan, int table,
          const std::vector<std::uint32_t>& counts) {
  std::uint32_t* t = slot_counters(scan.state.slot_tables[table]);
  for (std::size_t i = 0; i < counts.size(); ++i) t[i] = counts[i];
}

// Builds one expected table line from numbers that are already padded and grouped, so the expected
// text does not come from the code under test.
std::string stats_line(const char* label, const char* keys,
                       const char* at_max, const char* max, const char* free,
                       const char* use, const char* collisions) {
  return std::string(label) + ": Keys = " + keys + "; " + at_max +
         " x MAXcollisionsAtSomeSlots = " + max + "; HASHfreeSLOTS = " + free +
         "; HashUtilization = " + use + "%; Collisions = " + collisions + "\n";
}

// Indexed like slot_tables. Each label is padded to 24 characters, which lines up the colons in
// the report.
const char* const kLabel[3] = {"FNV1A_Brisvalen         ",
                               "FNV1A_CalderwispTRIADii ",
                               "CRC32C2_8slice          "};

// Four slots and three keys, with a different spread in each table. The whole report is spelled
// out, including the order of its lines; the ratio 3/4 is shown as 0 by integer division.
TEST(Report, WorkedExample) {
  tarn_test::ScanState scan(2);
  ASSERT_TRUE(scan.ok);
  // In order: keys, physical lines, shortest and longest line.
  scan.state.line_stats = LineStats{3, 4, 0, 5};
  scan.state.file_size = 16;
  // Two slots in use: 2 free, 50%, and 3 - 2 = 1 collision. The highest count, 2, occurs once.
  fill(scan, 0, {2, 0, 0, 1});
  fill(scan, 1, {1, 1, 1, 0});
  // One slot holds all three keys: 3 free, 25%, and 3 - 1 = 2 collisions.
  fill(scan, 2, {0, 3, 0, 0});
  // Long ago: the figure is 16 bytes over a large elapsed count.
  scan.state.clock_start = clock_ms() - 100000000;
  std::string throughput;
  EXPECT_EQ(report_without_throughput(scan, &throughput),
            "Keys vs Slots ratio: 0:1 or 3:4\n"
            "FNV1A_Brisvalen         : Keys = 00,000,000,000,000,000,003; "
            "000,000,001 x MAXcollisionsAtSomeSlots = 0,000,000,002; "
            "HASHfreeSLOTS = 0,000,000,002; HashUtilization = 050%; "
            "Collisions = 0,000,000,001\n"
            "FNV1A_CalderwispTRIADii : Keys = 00,000,000,000,000,000,003; "
            "000,000,003 x MAXcollisionsAtSomeSlots = 0,000,000,001; "
            "HASHfreeSLOTS = 0,000,000,001; HashUtilization = 075%; "
            "Collisions = 0,000,000,000\n"
            "CRC32C2_8slice          : Keys = 00,000,000,000,000,000,003; "
            "000,000,001 x MAXcollisionsAtSomeSlots = 0,000,000,003; "
            "HASHfreeSLOTS = 0,000,000,003; HashUtilization = 025%; "
            "Collisions = 0,000,000,002\n"
            "Physical Lines: 4\n"
            "Shortest Line : 0\n"
            "Longest Line  : 5\n");
  // 16 / 100,000,000 is far below 0.0005, so three decimals show zero however long the test itself
  // takes. The exact match also proves that nothing is printed after this line.
  EXPECT_EQ(throughput, "Performance: 0.000 bytes per clock\n");
}

// The key total is given apart from the counters, so a case can describe counters that no longer
// add up to it. The text fields are exactly as printed.
struct TableCase {
  const char* name;
  std::uint32_t slot_bits;
  std::uint64_t keys;
  std::vector<std::uint32_t> counts;  // the same in all three tables
  const char* ratio;
  const char* at_max;
  const char* max;
  const char* free;
  const char* use;
  const char* collisions;
};

// With no keys the maximum is 0 and all 8 slots hold it. Five of eight slots is 62.5%, cut to 062.
// In the wrapped case 2^32 + 2 keys left a counter of 2, and the collisions are 2 - 1 = 1, from
// the counter and not from the key total. In the last case (2^32 - 2) + 2 = 2^32, which wraps to
// 0.
TEST(Report, HandBuiltTables) {
  const TableCase cases[] = {
      {"no keys", 3, 0, {}, "0:1 or 0:8", "000,000,008", "0,000,000,000",
       "0,000,000,008", "000", "0,000,000,000"},
      {"every key in one slot", 0, 5, {5}, "5:1 or 5:1", "000,000,001",
       "0,000,000,005", "0,000,000,000", "100", "0,000,000,004"},
      {"every slot used once", 3, 8, {1, 1, 1, 1, 1, 1, 1, 1}, "1:1 or 8:8",
       "000,000,008", "0,000,000,001", "0,000,000,000", "100",
       "0,000,000,000"},
      {"five of eight slots", 3, 7, {1, 0, 2, 0, 1, 2, 1, 0}, "0:1 or 7:8",
       "000,000,002", "0,000,000,002", "0,000,000,003", "062",
       "0,000,000,002"},
      {"a counter that wrapped", 1, 4294967298ull, {2, 0}, "2,147,483,649:1 or "
       "4,294,967,298:2", "000,000,001", "0,000,000,002", "0,000,000,001",
       "050", "0,000,000,001"},
      {"collisions wrap modulo 2^32", 1, 4294967298ull, {0xFFFFFFFFu, 3},
       "2,147,483,649:1 or 4,294,967,298:2", "000,000,001", "4,294,967,295",
       "0,000,000,000", "100", "0,000,000,000"},
  };
  for (const TableCase& c : cases) {
    tarn_test::ScanState scan(c.slot_bits);
    ASSERT_TRUE(scan.ok);
    scan.state.line_stats = LineStats{c.keys, 12, 0, 9};
    // The same counts go into all three tables, so the three expected lines differ only in their
    // label.
    for (int h = 0; h < 3; ++h) fill(scan, h, c.counts);
    DecimalBuffer keys;
    std::string expected = std::string("Keys vs Slots ratio: ") + c.ratio + "\n";
    for (const char* label : kLabel) {
      expected += stats_line(label, group_decimal_field(c.keys, keys), c.at_max,
                             c.max, c.free, c.use, c.collisions);
    }
    expected += "Physical Lines: 12\nShortest Line : 0\nLongest Line  : 9\n";
    EXPECT_EQ(report_without_throughput(scan), expected) << c.name;
  }
}

// The highest counts are 4, 3 and 1, so statistics taken from the wrong table would show.
TEST(Report, TablesAreReadOnlyAndEachLineReadsItsOwnTable) {
  tarn_test::ScanState scan(4);
  ASSERT_TRUE(scan.ok);
  fill(scan, 0, {4});
  fill(scan, 1, {0, 0, 3});
  fill(scan, 2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // result() copies the counters, so this snapshot stays as it is whatever compute_slot_stats does
  // to the tables.
  const auto before = scan.result();
  SlotStats stats[3];
  compute_slot_stats(scan.state, stats);
  EXPECT_EQ(stats[0].max_count, 4u);
  EXPECT_EQ(stats[1].max_count, 3u);
  EXPECT_EQ(stats[2].max_count_slots, 16u);
  EXPECT_EQ(stats[2].free_slots, 0u);
  const auto after = scan.result();
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(before.tables[h] == after.tables[h]);
}

// collisions = keys - slots in use, while nothing wraps; checked on tables
// whose sizes cross the vector widths of the sweeps.
TEST(Report, CollisionsAreKeysMinusSlotsInUse) {
  std::mt19937 random(3);
  // From 1 slot to 4,096, so the smallest tables are covered as well as long sweeps.
  for (std::uint32_t slot_bits = 0; slot_bits <= 12; ++slot_bits) {
    tarn_test::ScanState scan(slot_bits);
    ASSERT_TRUE(scan.ok);
    std::uint64_t keys[3] = {0, 0, 0};
    std::uint32_t used[3] = {0, 0, 0};
    std::uint32_t top[3] = {0, 0, 0};
    for (int h = 0; h < 3; ++h) {
      std::uint32_t* t = slot_counters(scan.state.slot_tables[h]);
      for (std::size_t i = 0; i < (std::size_t{1} << slot_bits); ++i) {
        // About 41% of the slots end up empty: a third directly, and a ninth of the rest because
        // the second draw is 0 too. Counts stay at 8 or below, so no sum comes near 2^32.
        t[i] = random() % 3 == 0 ? 0 : static_cast<std::uint32_t>(random() % 9);
        keys[h] += t[i];
        used[h] += t[i] != 0;
        top[h] = std::max(top[h], t[i]);
      }
    }
    SlotStats stats[3];
    // line_stats is not filled in here, so the collisions have to come from the counters alone.
    compute_slot_stats(scan.state, stats);
    for (int h = 0; h < 3; ++h) {
      EXPECT_EQ(stats[h].collisions, keys[h] - used[h]) << slot_bits;
      EXPECT_EQ(stats[h].free_slots, (1u << slot_bits) - used[h]);
      EXPECT_EQ(stats[h].max_count, top[h]);
    }
  }
}

}  // namespace
}  // namespace tarn

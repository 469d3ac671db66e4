// SPDX-License-Identifier: MIT
// Files past 4 GiB, made sparse so that they take no disk: keys beyond 2^32
// bytes, a line just under 4 GiB and a line of 2^32 + 5 bytes, whose length
// stops at 4,294,967,295 and which is not hashed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <tarn/crc32_slice.h>
#include "expected_report.h"
#include "process.h"
#include "scan_fixture.h"

namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

bool put(int fd, std::uint64_t offset, const std::string& bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

TEST(LargeFile, KeysPast4GiBAndALineOfMoreThan4GiB) {
  tarn::build_crc_8slice_tables();
  tarn_test::TempFile file;
  const int fd = open(file.path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // "first", a line of 2^32 - 7 NUL bytes, "alpha", a line of 2^32 + 5 NUL
  // bytes, "beta" with CR LF, and bytes after the last LF.
  const std::uint64_t alpha_at = k4GiB;
  const std::uint64_t long_line_at = alpha_at + 6;
  const std::uint64_t beta_at = long_line_at + k4GiB + 5 + 1;
  ASSERT_TRUE(put(fd, 0, "first\n"));
  ASSERT_TRUE(put(fd, k4GiB - 1, "\nalpha\n"));
  ASSERT_TRUE(put(fd, beta_at - 1, "\nbeta\r\ntail"));
  close(fd);
  const std::uint64_t size = beta_at + 10;

  tarn_test::SparseTable tables[3];
  tarn_test::count_keys({"first", "alpha", "beta"}, 8, tables);
  const tarn::LineStats stats{3, 5, 4, 4294967295u};
  const auto run = tarn_test::run_program({TARN_BINARY, file.path(), "8"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const std::size_t at = run.out.rfind("Performance: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(0, at),
            tarn_test::startup_lines(8, size) +
                tarn_test::report_lines(stats, 256, tables));
  EXPECT_NE(run.out.find("Hashing all the LF ending lines encountered in "
                         "8,589,934,614 bytes long file"),
            std::string::npos);
}

// 2^31 counters per table (three tables of 8 GiB, more than half of this
// kind of machine) on a small file: the tables stay lazy, so the run needs
// little memory although the report reads every counter.
TEST(LargeTables, SlotBits31OnASmallFileNeedsLittleMemory) {
#if TARN_SANITIZED
  GTEST_SKIP() << "sanitizer allocators handle 8 GiB blocks differently";
#else
  tarn::build_crc_8slice_tables();
  tarn_test::TempFile file("alpha\nbeta\r\n\ngamma\n");
  tarn_test::SparseTable tables[3];
  tarn_test::count_keys({"alpha", "beta", "gamma"}, 31, tables);
  const auto run = tarn_test::run_program({TARN_BINARY, file.path(), "31"});
  EXPECT_EQ(run.status, 1);
  const std::size_t at = run.out.rfind("Performance: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(0, at),
            tarn_test::startup_lines(31, 19) +
                tarn_test::report_lines(tarn::LineStats{3, 4, 0, 5},
                                        std::uint64_t{1} << 31, tables));
  EXPECT_NE(run.out.find("Allocating HASH memory 8192MB ... OK"), std::string::npos);
  EXPECT_LT(run.max_rss_kb, 1024 * 1024) << "peak resident memory in KiB";
#endif
}

}  // namespace

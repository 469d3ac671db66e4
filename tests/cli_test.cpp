// SPDX-License-Identifier: MIT
// The built Tarn binary, run as a user runs it: the whole standard output,
// an empty error stream and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <tarn/crc32_slice.h>
#include "expected_report.h"
#include "process.h"
#include "scan_fixture.h"

namespace {

using tarn_test::kBanner;
using tarn_test::run_program;
using tarn_test::startup_lines;

const std::string kUsage = "Usage: Tarn TextualFile HashSizeInBits\n";

// The 3,000 numbers are distinct: 100003 is prime and does not divide 31337, so no two values of i
// below it share a remainder. The largest product, 2999 * 31337 = 93,979,663, still fits an int.
std::string sample_bytes() {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    bytes += "https://example.org/item/" + std::to_string(i * 31337 % 100003) +
             (i % 7 == 0 ? "\r\n" : "\n");
    // An extra line feed after every hundredth key, starting with i = 0, makes 30 empty lines.
    if (i % 100 == 0) bytes += "\n";
  }
  return bytes + "trailing bytes without a line feed";
}

// "Performance: X bytes per clock\n" with X from "%.3f": digits, a point and
// three digits, or the text printed for infinity or not-a-number.
bool is_throughput_line(const std::string& line) {
  const std::string head = "Performance: ", tail = " bytes per clock\n";
  // The size test must come first. On a shorter line the subtractions here and below would wrap,
  // and a line whose head and tail overlapped could pass.
  if (line.size() < head.size() + tail.size() || line.rfind(head, 0) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string x =
      line.substr(head.size(), line.size() - head.size() - tail.size());
  if (x == "inf" || x == "nan" || x == "-nan") return true;
  const std::size_t point = x.find('.');
  // "12.345" has its point at 2 and a size of 6, so it passes; ".345" and "12.34" do not.
  if (point == std::string::npos || point == 0 || x.size() != point + 4) {
    return false;
  }
  // A sign or a second point fails here: "1.2.3" has the right size for its first point, but the
  // one at index 3 is no digit.
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i != point && (x[i] < '0' || x[i] > '9')) return false;
  }
  return true;
}

// Splits off the throughput line, which must close the output.
void expect_full_run(const tarn_test::ProcessResult& run,
                     const std::string& expected, const std::string& what) {
  // A complete run exits with 1, as a failed open does, so only the output tells the two apart.
  EXPECT_EQ(run.status, 1) << what;
  EXPECT_EQ(run.err, "") << what;
  const std::size_t at = run.out.rfind("Performance: ");
  // Without this stop, substr would throw on npos. The assertion leaves this helper only; the
  // calling test goes on.
  ASSERT_NE(at, std::string::npos) << what << "\n" << run.out;
  EXPECT_EQ(run.out.substr(0, at), expected) << what;
  EXPECT_TRUE(is_throughput_line(run.out.substr(at)))
      << what << ": " << run.out.substr(at);
}

class Cli : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, and fills the tables of the test process. The binary
  // runs as a separate process and gets nothing from it.
  static void SetUpTestSuite() { tarn::build_crc_8slice_tables(); }
};

TEST_F(Cli, WrongArgumentCounts) {
  const std::vector<std::vector<std::string>> cases = {
      {TARN_BINARY}, {TARN_BINARY, "file"}, {TARN_BINARY, "file", "16", "x"}};
  for (const auto& args : cases) {
    const auto run = run_program(args);
    EXPECT_EQ(run.out, kBanner + kUsage) << args.size() - 1 << " arguments";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 2);
  }
}

// Nobody opens the FIFO for writing, so a program that waited in a blocking open for reading would
// hang this test.
TEST_F(Cli, InputsThatCannotBeOpenedOrMeasured) {
  char dir[] = "/tmp/tarn-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/nonexistent/keys.txt"),
                                 std::string(dir), fifo}) {
    const auto run = run_program({TARN_BINARY, path, "16"});
    EXPECT_EQ(run.out, kBanner + "Tarn: Can't open file " + path + " \n") << path;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
  }
  // The FIFO goes first, because rmdir removes only an empty directory.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST_F(Cli, HashSizeInBitsTexts) {
  const std::string bytes = sample_bytes();
  tarn_test::TempFile file(bytes);
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // The smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // an int.
  const Case cases[] = {
      {"0", 0},      {"abc", 0},      {"32", 32},       {"1234", 1234},
      {"-14", -14},  {" 16", 16},     {"+16", 16},      {"16abc", 16},
      {"\t\n 7", 7}, {"-99999999999", -2147483647 - 1}, {"99999999999", 2147483647},
      {"2147483648", 2147483647},     {"-2147483649", -2147483647 - 1},
      {"+-5", 0},    {"", 0},         {"20", 20},       {"-0", 0},
  };
  for (const Case& c : cases) {
    // The low five bits choose the table size: 32 gives 0, 1234 gives 18, -14 also gives 18, and
    // 2147483647 gives 31.
    const std::uint32_t slot_bits = static_cast<std::uint32_t>(c.value) & 31u;
    if (slot_bits > 20) continue;  // large tables: see the test below
    const auto model = tarn_test::plain_scan_bytes(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        slot_bits);
    // The announcement is expected to show the number as parsed, while the model's tables use the
    // reduced slot_bits.
    expect_full_run(run_program({TARN_BINARY, file.path(), c.text}),
                    startup_lines(c.value, bytes.size()) +
                        tarn_test::report_lines(model.stats, model.tables),
                    std::string("HashSizeInBits \"") + c.text + "\"");
  }
}

// The same keys with LF and with CR LF line ends: identical statistics, only
// the file size in the announcement differs.
TEST_F(Cli, CrlfAndLfFilesGiveTheSameStatistics) {
  std::string lf, crlf;
  for (int i = 0; i < 5000; ++i) {
    // The product wraps modulo 2^32 in unsigned arithmetic. Repeated words would do no harm, since
    // both files receive the same list.
    const std::string word = "word" + std::to_string(i * 2654435761u % 1000003);
    lf += word + "\n";
    crlf += word + "\r\n";
  }
  tarn_test::TempFile lf_file(lf), crlf_file(crlf);
  // Cuts out the part between the announcement and the throughput line, which varies with timing.
  // A missing marker gives an empty string.
  const auto statistics = [](const std::string& out) {
    const std::size_t from = out.find("Keys vs Slots ratio");
    const std::size_t to = out.find("Performance: ");
    return from == std::string::npos || to == std::string::npos
               ? std::string()
               : out.substr(from, to - from);
  };
  const auto a = run_program({TARN_BINARY, lf_file.path(), "12"});
  const auto b = run_program({TARN_BINARY, crlf_file.path(), "12"});
  // Two broken runs would both give empty statistics and compare equal, so one is checked first.
  ASSERT_FALSE(statistics(a.out).empty()) << a.out;
  EXPECT_EQ(statistics(a.out), statistics(b.out));
}

TEST_F(Cli, EmptyFile) {
  tarn_test::TempFile file("");
  const auto model = tarn_test::plain_scan_bytes(nullptr, 0, 4);
  const auto run = run_program({TARN_BINARY, file.path(), "4"});
  expect_full_run(run, startup_lines(4, 0) +
                           tarn_test::report_lines(model.stats, model.tables),
                  "empty file");
}

// 2^29 counters per table: three requests of 2,147,483,713 bytes.
TEST_F(Cli, LargeTablesAndRefusedMemory) {
  tarn_test::TempFile file("alpha\nbeta\n");
  const std::string start = kBanner +
                            "Polynomial(s) used:\nCRC32C2_8slice: 0x8F6E37A0 \n"
                            "HashSizeInBits = 29\n"
                            "Allocating KEY memory 1024KB ... OK\n";
#if !TARN_SANITIZED  // the sanitizers' shadow memory does not fit the limit
  // The limit is 1 GiB. A table of 2^29 four-byte counters takes 2 GiB, so the first table request
  // already fails, after the 1024KB key buffer was granted.
  const auto refused =
      run_program({TARN_BINARY, file.path(), "29"}, 1024ull << 20);
  EXPECT_EQ(refused.out, start + "Allocating HASH memory 2048MB ... \n"
                                 "Tarn: Needed memory allocation denied!\n\n");
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(refused.status, 1);
#endif
  tarn_test::SparseTable tables[3];
  tarn_test::count_keys({"alpha", "beta"}, 29, tables);
  // The file holds 11 bytes: "alpha" and "beta" with a line feed each, 6 + 5.
  expect_full_run(run_program({TARN_BINARY, file.path(), "29"}),
                  startup_lines(29, 11) +
                      tarn_test::report_lines(tarn::LineStats{2, 2, 4, 5},
                                              std::uint64_t{1} << 29, tables),
                  "29 bits");
}

}  // namespace

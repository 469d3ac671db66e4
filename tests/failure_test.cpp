// SPDX-License-Identifier: MIT
// The built Tarn binary when its input or its output fails for real: reads
// made to fail by the kernel (strace fault injection), a file truncated
// after it was measured, a full device and a pipe whose reader went away.
// None of them may pass for a complete run: no statistics, no
// "Performance:" line, exit status 1, or death by SIGPIPE for a broken pipe.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarn/crc32_slice.h>
#include "expected_report.h"
#include "process.h"
#include "scan_fixture.h"

namespace {

using tarn_test::grouped;
using tarn_test::Process;
using tarn_test::ProcessOptions;
using tarn_test::run_program;
using tarn_test::startup_lines;

constexpr std::size_t kChunk = 131072;

std::string line_file(std::size_t size) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) {
    bytes += "key-" + std::to_string(i * 7919) + (i % 5 ? "\n" : "\r\n");
  }
  bytes.resize(size);
  return bytes;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pipe that is already full, so that the child's first write to it blocks
// until the test reads or closes the other end.
struct FullPipe {
  FullPipe() {
    // Close-on-exec, so that the child holds only the end it is given.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, '#');
    for (ssize_t n; (n = write(fds[1], block.data(), block.size())) > 0;) {
      filler += static_cast<std::size_t>(n);
    }
    fcntl(fds[1], F_SETFL, 0);  // the child's writes block again
    ok = filler > 0;
  }
  ~FullPipe() {
    close_reader();
    close_writer();
  }
  void close_reader() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void close_writer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // Everything the child wrote, until it closes its end.
  std::string drain() {
    std::string text;
    char block[65536];
    for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;) {
      text.append(block, static_cast<std::size_t>(n));
    }
    return text.substr(std::min(filler, text.size()));
  }
  int fds[2] = {-1, -1};
  std::size_t filler = 0;
  bool ok = false;
};

// Waits until the process sits in a write to its standard output, which is
// where a Tarn writing to a full pipe stops: past measuring the file, before
// its first read. /proc/PID/syscall shows the call a process is blocked in
// ("running" while it runs). Returns false if it never gets there.
bool wait_until_writing_stdout(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(path);
    if (text.empty()) {
      ADD_FAILURE() << "cannot read " << path;
      return false;
    }
    std::istringstream fields(text);
    long number = -1;
    std::string fd;
    if (fields >> number >> fd && number == SYS_write && fd == "0x1") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The file shrinks between measuring and scanning (the scanner's own test
// of the same cases checks the counts it keeps): the run says where the
// file ended instead of printing statistics and a throughput.
TEST(EarlyEnd, ShrunkFileGivesTheMessageAndNoReport) {
  const std::string bytes = line_file(400000);
  for (std::size_t remaining : {0, 1000, 131072, 200000, 262144 + 17}) {
    tarn_test::TempFile file(bytes);
    FullPipe out;
    ASSERT_TRUE(out.ok);
    ProcessOptions options;
    options.stdout_fd = out.fds[1];
    Process tarn({TARN_BINARY, file.path(), "16"}, options);
    out.close_writer();
    ASSERT_TRUE(wait_until_writing_stdout(tarn.pid()))
        << "Tarn never wrote its start-up lines";
    ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(remaining)), 0);
    const std::string text = out.drain();
    const auto run = tarn.wait();
    EXPECT_EQ(text, startup_lines(16, bytes.size()) + "Tarn: File " +
                        file.path() + " ended after " + grouped(remaining) +
                        " of 400,000 bytes \n")
        << "shrunk to " << remaining;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
  }
}

// The file grows between measuring and scanning: the run is complete and
// covers the measured bytes only.
TEST(EarlyEnd, GrownFileIsReadUpToItsMeasuredSize) {
  tarn::build_crc_8slice_tables();  // for the model's CRC32C2_8slice
  const std::string bytes = line_file(300000);
  tarn_test::TempFile file(bytes);
  FullPipe out;
  ASSERT_TRUE(out.ok);
  ProcessOptions options;
  options.stdout_fd = out.fds[1];
  Process tarn({TARN_BINARY, file.path(), "12"}, options);
  out.close_writer();
  ASSERT_TRUE(wait_until_writing_stdout(tarn.pid()));
  {
    std::ofstream more(file.path(), std::ios::app | std::ios::binary);
    more << line_file(200000);
  }
  const std::string text = out.drain();
  const auto run = tarn.wait();
  const auto model = tarn_test::plain_scan_bytes(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 12);
  const std::size_t at = text.rfind("Performance: ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, at),
            startup_lines(12, bytes.size()) +
                tarn_test::report_lines(model.stats, model.tables));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
}

// One read() of the input as strace shows it.
struct TracedRead {
  std::uint64_t asked = 0;
  long long result = 0;
  bool injected = false;
  bool scan = false;  // after the rewind that ends measuring the file
};

// The reads of the traced file in an strace log, in order. A line reads
// `PID read(FD, DATA, ASKED)   = RESULT ...` (DATA is an excerpt of the
// file, whose lines hold no " = ") or `PID lseek(FD, 0, SEEK_SET) = 0`,
// the rewind after the size was taken.
std::vector<TracedRead> traced_reads(const std::string& log) {
  std::vector<TracedRead> reads;
  bool rewound = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("lseek(") != std::string::npos &&
        line.find(", 0, SEEK_SET)") != std::string::npos) {
      rewound = true;
      continue;
    }
    const std::size_t call = line.find("read(");
    const std::size_t equals = line.find(" = ");
    if (call == std::string::npos || equals == std::string::npos) continue;
    std::string head = line.substr(0, equals);
    head.erase(head.find_last_not_of(' ') + 1);
    const std::size_t comma = head.rfind(", ");
    if (head.empty() || head.back() != ')' || comma == std::string::npos) continue;
    reads.push_back({std::stoull(head.substr(comma + 2)),
                     std::stoll(line.substr(equals + 3)),
                     line.find("(INJECTED)") != std::string::npos, rewound});
  }
  return reads;
}

class ReadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TARN_STRACE).empty()) {
      GTEST_SKIP() << "strace was not found when the build was configured";
    }
    const auto probe = run_program({TARN_STRACE, "-o", "/dev/null", "/bin/true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?): "
                   << probe.err;
    }
  }

  // Runs Tarn on `path` under strace, tracing only the reads of that file,
  // so that the loader's and a sanitizer runtime's reads neither count nor
  // fail. `inject` is empty or an strace injection for those reads.
  tarn_test::ProcessResult traced_run(const std::string& path,
                                      const std::string& inject,
                                      std::vector<TracedRead>& reads) {
    const std::string log = log_file_.path();
    std::vector<std::string> args = {TARN_STRACE, "-f", "-o", log, "-P",
                                     real_path(path), "-e", "trace=read,lseek"};
    if (!inject.empty()) args.insert(args.end(), {"-e", "inject=read:" + inject});
#if TARN_SANITIZED
    // The leak checker cannot run under ptrace and would fail the exit.
    args.insert(args.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    args.insert(args.end(), {TARN_BINARY, path, "16"});
    const auto run = run_program(args);
    reads = traced_reads(read_text(log));
    return run;
  }

  tarn_test::TempFile log_file_;
};

// Five chunks and 70,000 bytes read through the stream's buffer.
TEST_F(ReadFaults, ReadErrorsAndEarlyEndsInEveryPhaseOfTheScan) {
  const std::string bytes = line_file(5 * kChunk + 70000);
  tarn_test::TempFile file(bytes);
  const std::string start = startup_lines(16, bytes.size());

  // A first traced run shows which reads of the file are which.
  std::vector<TracedRead> reads;
  const auto clean = traced_run(file.path(), "", reads);
  ASSERT_EQ(clean.status, 1) << clean.out << clean.err;
  ASSERT_NE(clean.out.find("\nPerformance: "), std::string::npos) << clean.out;
  // Read numbers count from 1, as strace's do. The scan's first five reads
  // are the chunks; the rest, however large the stream's buffer, take the
  // last 70,000 bytes.
  std::vector<std::size_t> chunk_reads, tail_reads;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!reads[i].scan) continue;
    (chunk_reads.size() < 5 ? chunk_reads : tail_reads).push_back(i + 1);
  }
  ASSERT_EQ(chunk_reads.size(), 5u);
  for (std::size_t n : chunk_reads) {
    EXPECT_EQ(reads[n - 1].asked, kChunk);
    EXPECT_EQ(reads[n - 1].result, static_cast<long long>(kChunk));
  }
  ASSERT_FALSE(tail_reads.empty());
  // Bytes the scan has taken before read number n.
  const auto taken_before = [&](std::size_t n) {
    std::uint64_t taken = 0;
    for (std::size_t i = chunk_reads.front(); i < n; ++i) {
      taken += static_cast<std::uint64_t>(reads[i - 1].result);
    }
    return taken;
  };

  const std::string read_error = "Tarn: Can't read file " + file.path() + " \n";
  const auto ended_early = [&](std::size_t n) {
    return "Tarn: File " + file.path() + " ended after " +
           grouped(taken_before(n)) + " of " + grouped(bytes.size()) +
           " bytes \n";
  };
  struct Case {
    const char* name;
    std::size_t read_number;  // the first read that fails
    const char* inject;
    std::string message;
  };
  const std::size_t first = chunk_reads.front(), middle = chunk_reads[2],
                    last = tail_reads[tail_reads.size() / 2];
  const Case cases[] = {
      {"EIO in the first chunk", first, "error=EIO", read_error},
      {"EIO in the middle chunk", middle, "error=EIO", read_error},
      {"EIO in the last 131,072 bytes", last, "error=EIO", read_error},
      {"end of file in the middle chunk", middle, "retval=0", ended_early(middle)},
      {"end of file in the last 131,072 bytes", last, "retval=0", ended_early(last)},
  };
  for (const Case& c : cases) {
    const std::string inject =
        std::string(c.inject) + ":when=" + std::to_string(c.read_number) + "+";
    const auto run = traced_run(file.path(), inject, reads);
    EXPECT_EQ(run.out, start + c.message) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    // The fault hit the read it was meant for.
    ASSERT_GE(reads.size(), c.read_number) << c.name;
    EXPECT_TRUE(reads[c.read_number - 1].injected) << c.name;
    for (std::size_t i = 0; i + 1 < c.read_number; ++i) {
      EXPECT_FALSE(reads[i].injected) << c.name << ", read " << i + 1;
    }
  }
}

std::string write_error(int error) {
  return std::string("Tarn: write error: ") + std::strerror(error) + "\n";
}

// A full device: the report is lost, and the error stream says so.
TEST(WriteErrors, FullDeviceGivesOneLineOnTheErrorStream) {
  tarn_test::TempFile file(line_file(50000));
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  ProcessOptions options;
  options.stdout_fd = full;
  // The complete run and the usage message alike: status 1.
  for (const auto& args : {std::vector<std::string>{TARN_BINARY, file.path(), "12"},
                           std::vector<std::string>{TARN_BINARY}}) {
    const auto run = run_program(args, options);
    EXPECT_EQ(run.err, write_error(ENOSPC)) << args.size() << " arguments";
    EXPECT_EQ(run.status, 1) << args.size() << " arguments";
  }
  close(full);
}

// A reader that goes away ends Tarn by SIGPIPE, as `Tarn F 16 | head -1`
// does, with nothing on the error stream; with SIGPIPE ignored the broken
// pipe is a write error like any other.
TEST(WriteErrors, BrokenPipe) {
  tarn_test::TempFile file(line_file(50000));
  const std::vector<std::string> args = {TARN_BINARY, file.path(), "12"};
  {
    // The reader leaves while Tarn is writing.
    FullPipe out;
    ASSERT_TRUE(out.ok);
    ProcessOptions options;
    options.stdout_fd = out.fds[1];
    Process tarn(args, options);
    out.close_writer();
    ASSERT_TRUE(wait_until_writing_stdout(tarn.pid()));
    out.close_reader();
    const auto run = tarn.wait();
    EXPECT_EQ(run.signal, SIGPIPE);
    EXPECT_EQ(run.err, "");
  }
  for (const bool ignored : {false, true}) {
    // The reader is gone before Tarn starts.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    ProcessOptions options;
    options.stdout_fd = fds[1];
    options.ignore_sigpipe = ignored;
    const auto run = run_program(args, options);
    close(fds[1]);
    if (ignored) {
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, write_error(EPIPE));
    } else {
      EXPECT_EQ(run.signal, SIGPIPE);
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace

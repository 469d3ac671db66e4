// SPDX-License-Identifier: MIT
// The harness that starts programs for the tests (process.h): what a
// program is given, what is collected from it, and a peak resident memory
// that is the program's own whatever the test process holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "scan_fixture.h"

namespace {

using tarn_test::ProcessOptions;
using tarn_test::run_program;

// One shell script per row, with what it is given and what must come back.
TEST(Process, GivesAndCollects) {
  tarn_test::TempFile input("line one\nline two\n");
  const int input_fd = open(input.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input_fd, 0);
  ASSERT_EQ(setenv("TARN_PROCESS_TEST", "from the test", 1), 0);
  struct Case {
    const char* script;
    int stdin_fd;
    unsigned long long cap;
    bool ignore_sigpipe;
    std::string out, err;
    int status, signal;
  };
  const Case cases[] = {
      {"printf 'a\\nb'; printf e >&2; exit 3", -1, 0, false, "a\nb", "e", 3, 0},
      {"cat", -1, 0, false, "", "", 0, 0},  // standard input is /dev/null
      {"cat", input_fd, 0, false, "line one\nline two\n", "", 0, 0},
      {"printf %s \"$TARN_PROCESS_TEST\"", -1, 0, false, "from the test", "", 0, 0},
      {"ulimit -v", -1, 64ull << 20, false, "65536\n", "", 0, 0},  // in KiB
      {"kill -TERM $$", -1, 0, false, "", "", -1, SIGTERM},
      {"kill -PIPE $$", -1, 0, false, "", "", -1, SIGPIPE},
      {"kill -PIPE $$; echo ignored", -1, 0, true, "ignored\n", "", 0, 0},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.stdin_fd = c.stdin_fd;
    options.address_space_limit = c.cap;
    options.ignore_sigpipe = c.ignore_sigpipe;
    const auto run = run_program({"/bin/sh", "-c", c.script}, options);
    EXPECT_EQ(run.out, c.out) << c.script;
    EXPECT_EQ(run.err, c.err) << c.script;
    EXPECT_EQ(run.status, c.status) << c.script;
    EXPECT_EQ(run.signal, c.signal) << c.script;
  }
  unsetenv("TARN_PROCESS_TEST");
  close(input_fd);
  // A program that cannot be started exits 127, as from a shell.
  EXPECT_EQ(run_program({"/nonexistent/program"}).status, 127);
}

// pid() names the program itself, which the tests watch through /proc.
TEST(Process, PidIsTheProgramsOwn) {
  tarn_test::Process shell({"/bin/sh", "-c", "echo $$"}, ProcessOptions{});
  const pid_t pid = shell.pid();
  const auto run = shell.wait();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(run.out, std::to_string(pid) + "\n");
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// With 256 MiB resident in the test process, a shell's peak is the little
// it takes itself: the test's pages are not counted as the program's.
TEST(Process, PeakIsTheProgramsOwn) {
  constexpr std::size_t kHeld = std::size_t{256} << 20;
  std::vector<char> held(kHeld, 1);
  ASSERT_GE(resident_kb(), static_cast<long>(kHeld / 1024));
  const auto run = run_program({"/bin/sh", "-c", ":"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.max_rss_kb, 0);
  EXPECT_LT(run.max_rss_kb, static_cast<long>(kHeld / 1024 / 16)) << "KiB";
  EXPECT_EQ(held[kHeld / 2], 1);
}

}  // namespace

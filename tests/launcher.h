// SPDX-License-Identifier: MIT
// What tarn_test_launcher tells the test that started it, on descriptor
// kLaunchReportFd: a LaunchStarted record as soon as the program is started,
// and a LaunchEnded record once it has ended.
//
// The launcher's command line: the address-space cap in bytes (0 for none),
// "ignore" or "default" for the program's SIGPIPE, then the program's path
// and its arguments. Its standard input, output and error become the
// program's.
#pragma once

#include <sys/types.h>

namespace tarn_test {

inline constexpr int kLaunchReportFd = 3;

struct LaunchStarted {
  pid_t pid = -1;  // the program's, -1 if it could not be started
};

struct LaunchEnded {
  int wait_status = 0;   // as wait4 gives it
  long max_rss_kb = 0;   // the program's peak resident memory, and its children's
};

}  // namespace tarn_test

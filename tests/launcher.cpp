// SPDX-License-Identifier: MIT
// Starts one program for a test and reports its pid, wait status and peak
// resident memory (launcher.h). A program started from the test process
// itself begins with the test's pages counted in its peak: fork copies them
// into the child, and posix_spawn's child shares the test's memory until the
// exec, whose high-water mark the kernel keeps for the program. Forked from
// this small process instead, the program's peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"

namespace {

bool write_all(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(tarn_test::kLaunchReportFd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: tarn_test_launcher CAP ignore|default PROGRAM [ARG...]\n", stderr);
    return 125;
  }
  const unsigned long long cap = std::strtoull(argv[1], nullptr, 10);
  const bool ignore_sigpipe = std::strcmp(argv[2], "ignore") == 0;
  tarn_test::LaunchStarted started;
  started.pid = fork();
  if (started.pid == 0) {
    close(tarn_test::kLaunchReportFd);
    std::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (cap != 0) {
      const rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[3], argv + 3);
    _exit(127);
  }
  // The program's input and output are its own: a reader of its output
  // sees the end when the program ends, and a writer to its input a broken
  // pipe when the program closes it.
  close(0);
  close(1);
  if (!write_all(&started, sizeof started) || started.pid < 0) return 126;
  tarn_test::LaunchEnded ended;
  rusage usage{};
  while (wait4(started.pid, &ended.wait_status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  ended.max_rss_kb = usage.ru_maxrss;
  return write_all(&ended, sizeof ended) ? 0 : 126;
}

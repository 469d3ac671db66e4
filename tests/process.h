// SPDX-License-Identifier: MIT
// Runs a program with its standard output and error captured in files.
#pragma once

#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher.h"

#ifndef TARN_TEST_LAUNCHER
#error "TARN_TEST_LAUNCHER names the built tarn_test_launcher"
#endif

extern char** environ;

namespace tarn_test {

struct ProcessResult {
  std::string out;  // empty when standard output went elsewhere
  std::string err;
  int status = -1;  // exit status, or -1 if the program did not exit
  int signal = 0;   // the signal that ended the program, 0 if it exited
  long max_rss_kb = 0;  // the child's peak resident memory
};

struct ProcessOptions {
  // Caps the child's address space (bytes, 0 for none), so that large
  // allocations are refused.
  unsigned long long address_space_limit = 0;
  // Standard output of the child; -1 captures it into ProcessResult::out.
  int stdout_fd = -1;
  // SIGPIPE ignored in the child (otherwise at its default, whatever the
  // test runner does with it).
  bool ignore_sigpipe = false;
  // Standard input of the child; -1 gives it /dev/null.
  int stdin_fd = -1;
};

inline std::string slurp_fd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char block[65536];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

// A started program; wait() collects its result. It is started through
// tarn_test_launcher (launcher.h), so that its peak resident memory is its
// own and not the test process's.
class Process {
 public:
  Process(const std::vector<std::string>& args, const ProcessOptions& options) {
    char out_name[] = "/tmp/tarn-out-XXXXXX";
    char err_name[] = "/tmp/tarn-err-XXXXXX";
    out_fd_ = mkostemp(out_name, O_CLOEXEC);
    err_fd_ = mkostemp(err_name, O_CLOEXEC);
    unlink(out_name);
    unlink(err_name);
    int report[2];
    if (out_fd_ < 0 || err_fd_ < 0 || pipe2(report, O_CLOEXEC) != 0) return;
    report_fd_ = report[0];
    const int null_fd = options.stdin_fd >= 0 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Each source is read before kLaunchReportFd is replaced, and a dup2 of
    // a descriptor onto itself clears its close-on-exec flag.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int in = options.stdin_fd >= 0 ? options.stdin_fd : null_fd;
    const int out = options.stdout_fd >= 0 ? options.stdout_fd : out_fd_;
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
    posix_spawn_file_actions_adddup2(&actions, report[1], kLaunchReportFd);
    std::vector<std::string> launch = {TARN_TEST_LAUNCHER,
                                       std::to_string(options.address_space_limit),
                                       options.ignore_sigpipe ? "ignore" : "default"};
    launch.insert(launch.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : launch) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t launcher = -1;
    if (posix_spawn(&launcher, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      launcher_ = launcher;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    if (null_fd >= 0) close(null_fd);
    LaunchStarted started;
    if (launcher_ > 0 && read_record(&started, sizeof started)) pid_ = started.pid;
  }
  ~Process() {
    if (launcher_ > 0 && !waited_) waitpid(launcher_, nullptr, 0);
    for (const int fd : {report_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The program's pid (not the launcher's), -1 if it was not started.
  pid_t pid() const { return pid_; }

  ProcessResult wait() {
    ProcessResult result;
    LaunchEnded ended;
    if (pid_ > 0 && !waited_ && read_record(&ended, sizeof ended)) {
      if (WIFEXITED(ended.wait_status)) result.status = WEXITSTATUS(ended.wait_status);
      if (WIFSIGNALED(ended.wait_status)) result.signal = WTERMSIG(ended.wait_status);
      result.max_rss_kb = ended.max_rss_kb;
    }
    if (launcher_ > 0 && !waited_) waitpid(launcher_, nullptr, 0);
    waited_ = true;
    if (out_fd_ >= 0) result.out = slurp_fd(out_fd_);
    if (err_fd_ >= 0) result.err = slurp_fd(err_fd_);
    return result;
  }

 private:
  // Reads one record of the launcher's report; false if the launcher ended
  // before writing it.
  bool read_record(void* record, std::size_t size) {
    char* at = static_cast<char*>(record);
    while (size > 0) {
      const ssize_t n = read(report_fd_, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t launcher_ = -1;
  pid_t pid_ = -1;
  int report_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool waited_ = false;
};

inline ProcessResult run_program(const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  return Process(args, options).wait();
}

inline ProcessResult run_program(const std::vector<std::string>& args,
                                 unsigned long long address_space_limit = 0) {
  ProcessOptions options;
  options.address_space_limit = address_space_limit;
  return run_program(args, options);
}

}  // namespace tarn_test

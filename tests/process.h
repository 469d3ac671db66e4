// SPDX-License-Identifier: MIT
// Runs a program with its standard output and error captured in files.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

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

// A started program; wait() collects its result.
class Process {
 public:
  Process(const std::vector<std::string>& args, const ProcessOptions& options) {
    char out_name[] = "/tmp/tarn-out-XXXXXX";
    char err_name[] = "/tmp/tarn-err-XXXXXX";
    out_fd_ = mkstemp(out_name);
    err_fd_ = mkstemp(err_name);
    unlink(out_name);
    unlink(err_name);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_fd_, 1);
      dup2(err_fd_, 2);
      dup2(options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY), 0);
      std::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
      if (options.address_space_limit != 0) {
        const rlimit limit{options.address_space_limit,
                           options.address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !waited_) waitpid(pid_, nullptr, 0);
    close(out_fd_);
    close(err_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  ProcessResult wait() {
    ProcessResult result;
    int wstatus = 0;
    rusage usage{};
    if (pid_ > 0 && !waited_ && wait4(pid_, &wstatus, 0, &usage) == pid_) {
      if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
      if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
      result.max_rss_kb = usage.ru_maxrss;
    }
    waited_ = true;
    result.out = slurp_fd(out_fd_);
    result.err = slurp_fd(err_fd_);
    return result;
  }

 private:
  pid_t pid_ = -1;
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

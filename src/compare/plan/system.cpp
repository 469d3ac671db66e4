// SPDX-License-Identifier: MIT
#include "plan/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarn::compare {
namespace {

// A thread's stack under a cap on the address space: eight times what a
// thread of the run touches at the most (the splitter and the sort keep
// their data on the heap), and its guard page.
constexpr std::uint64_t kCappedStackBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kStackGuardBytes = std::uint64_t{64} << 10;

// The address space of one of glibc's heaps (HEAP_MAX_SIZE: twice the
// largest mmap threshold, 32 MiB on 64 bits), which an arena reserves in
// full when a thread first takes memory.
constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20;
// glibc's arenas at most, a multiple of the cores (its M_ARENA_MAX default).
constexpr unsigned kArenasPerCore = 8;

}  // namespace

std::uint64_t memory_available() {
  std::uint64_t available = UINT64_MAX;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    while (meminfo >> name >> value) {
      std::getline(meminfo, unit);
      if (name == "MemAvailable:") {
        available = value * 1024;
        break;
      }
    }
  }
  // A cap on the address space (ulimit -v) counts what is mapped already.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t mapped = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    const std::uint64_t cap = limit.rlim_cur;
    available = std::min(available, cap > mapped ? cap - mapped : 0);
  }
  // A memory cgroup's limit (version 2), less what the group holds.
  std::ifstream cgroup("/proc/self/cgroup");
  std::string entry;
  while (std::getline(cgroup, entry)) {
    if (entry.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + entry.substr(3);
    std::ifstream max_file(dir + "/memory.max");
    std::ifstream current_file(dir + "/memory.current");
    std::string max_text;
    std::uint64_t current = 0;
    if (max_file >> max_text && max_text != "max" && current_file >> current) {
      const std::uint64_t max = std::stoull(max_text);
      available = std::min(available, max > current ? max - current : 0);
    }
  }
  return available;
}

bool address_space_capped() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void fit_thread_stacks() {
  if (!address_space_capped()) return;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kCappedStackBytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

std::uint64_t thread_address_bytes(unsigned threads) {
  if (threads <= 1) return 0;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint64_t others = threads - 1;
  const std::uint64_t arenas =
      std::min<std::uint64_t>(others, kArenasPerCore * static_cast<std::uint64_t>(
                                                           std::max(1L, online)));
  // And one heap's more while an arena is made: glibc maps twice the heap's
  // size to find an aligned one, and gives the rest back.
  return others * (kCappedStackBytes + kStackGuardBytes) + (arenas + 1) * kArenaBytes;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t code_to_come_bytes() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool executable = false;
  std::uint64_t size_kb = 0, resident_kb = 0;
  while (std::getline(smaps, line)) {
    // A mapping's line: "start-end perms offset dev inode [path]"; its
    // fields follow as "Name: value kB".
    const auto space = line.find(' ');
    if (space != std::string::npos && space > 0 && line[space - 1] != ':') {
      executable = line.size() > space + 3 && line[space + 3] == 'x';
      continue;
    }
    if (!executable) continue;
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "Size: %llu kB", &kb) == 1) size_kb += kb;
    else if (std::sscanf(line.c_str(), "Rss: %llu kB", &kb) == 1) resident_kb += kb;
  }
  return size_kb > resident_kb ? (size_kb - resident_kb) * 1024 : 0;
}

std::uint64_t held_bytes() { return resident_bytes() + code_to_come_bytes(); }

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

void print_error(const Environment& env, const std::string& text) {
  std::fprintf(env.err, "tarn-compare: %s\n", text.c_str());
}

std::size_t terminal_columns(int fd) {
  if (::isatty(fd) != 1) return 0;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 80;
}

}  // namespace tarn::compare

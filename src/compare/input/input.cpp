// SPDX-License-Identifier: MIT
#include "input/input.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "group_decimal.h"

namespace tarn::compare {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long read_fd(int fd, unsigned char* to, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, to, n);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

}  // namespace

Source::~Source() {
  if (fd > 0) ::close(fd);
}

bool open_source(const std::string& path, Source& source, std::string& error) {
  int fd = 0;
  source.name = path == "-" ? "standard input" : path;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  source.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot examine " + source.name + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = source.name + " is a directory";
    return false;
  }
  // Standard input redirected from a file starts where its offset stands
  // (`{ head -n 1 >/dev/null; tarn-compare -; } < keys.txt`), as a read
  // of it would; a file opened here starts at 0.
  off_t start = 0;
  // A file of no size may still hold bytes (/proc's and /sys's files say 0
  // and are made as they are read): one that yields a byte where it says it
  // ends is read to its end as standard input is.
  unsigned char byte = 0;
  const bool sized = S_ISREG(st.st_mode) &&
                     (st.st_size > 0 || ::pread(fd, &byte, 1, ::lseek(fd, 0, SEEK_CUR)) == 0);
  if (sized) {
    start = std::clamp<off_t>(::lseek(fd, 0, SEEK_CUR), 0, st.st_size);
    source.size = static_cast<std::uint64_t>(st.st_size - start);
  }
  source.read = [fd](unsigned char* to, std::size_t n) { return read_fd(fd, to, n); };
  if (source.size) {
    source.read_at = [fd, start](unsigned char* to, std::size_t n, std::uint64_t offset) -> long {
      while (true) {
        const ssize_t got = ::pread(fd, to, n, start + static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
      }
    };
  }
  return true;
}

Progress::Progress(bool enabled, std::FILE* err,
                   std::optional<std::uint64_t> total)
    : enabled_(enabled), err_(err), total_(total), start_(now_seconds()),
      phase_start_(start_) {}

void Progress::phase(const char* name, std::optional<std::uint64_t> total, bool bytes) {
  phase_ = name;
  total_ = total;
  bytes_ = bytes;
  phase_start_ = now_seconds();
  ended_ = false;
  if (drawn_) {
    last_ = 0;
    update(0);
  }
}

void Progress::update(std::uint64_t done) {
  if (!enabled_) return;
  const double t = now_seconds();
  // The end of a phase is always shown once a line is drawn, so that each
  // reaches 100%.
  const bool end = drawn_ && !ended_ && total_ && done >= *total_;
  if (!end && ((!drawn_ && t - start_ < 1.0) || t - last_ < 0.25)) return;
  if (total_ && done >= *total_) ended_ = true;
  last_ = t;
  const double elapsed = t - phase_start_;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string line = "\r";
  line += phase_;
  if (bytes_) {
    line += ' ';
    line += binary_size(done);
  }
  if (total_ && *total_ > 0) {
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(*total_));
    char text[96];
    if (bytes_) {
      std::snprintf(text, sizeof text, " of %s (%.0f%%)", binary_size(*total_).c_str(),
                    share * 100);
    } else {
      std::snprintf(text, sizeof text, " %.0f%%", share * 100);
    }
    line += text;
    if (rate > 0 && done < *total_) {
      std::snprintf(text, sizeof text, ", %.0f s left",
                    static_cast<double>(*total_ - done) / rate);
      line += text;
    }
  }
  if (bytes_ && elapsed > 0) {
    char text[48];
    std::snprintf(text, sizeof text, ", %.0f MB/s", rate / 1e6);
    line += text;
  }
  line += "\033[K";  // clears what a longer earlier line left
  std::fputs(line.c_str(), err_);
  std::fflush(err_);
  drawn_ = true;
}

void Progress::clear() {
  if (drawn_) {
    std::fputs("\r\033[K", err_);
    drawn_ = false;
  }
}

void Progress::finish() {
  if (drawn_) {
    std::fputc('\n', err_);
    drawn_ = false;
  }
}

std::string group_digits(std::uint64_t value) {
  DecimalBuffer buffer;
  return group_decimal(value, buffer);
}

std::string binary_size(std::uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  }
  return text;
}

}  // namespace tarn::compare

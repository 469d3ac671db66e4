// SPDX-License-Identifier: MIT
// Where the bytes come from, and the progress line while they are read.
//
// In: a path, or "-" for standard input. Out: a Source the scan and the
// plan's first read take their bytes from; beside it the keys' fingerprints
// (input/fingerprint.h) and their lengths (input/lengths.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace tarn::compare {

struct Source {
  std::string name;                    // for messages
  std::optional<std::uint64_t> size;   // known for regular files: the bytes from the start
  // Fills up to n bytes; returns the count, 0 at the end, -1 on an error
  // (errno set).
  std::function<long(unsigned char* to, std::size_t n)> read;
  // For a source of known size: up to n bytes from `offset` past its start, as pread
  // does (safe on several threads at once).
  std::function<long(unsigned char* to, std::size_t n, std::uint64_t offset)> read_at;
  int fd = -1;  // owned when not standard input
  ~Source();
};

// Opens FILE, or standard input for "-". Refuses directories. A regular
// file's bytes are those from its offset at the open (0, or where standard
// input was left) to its end; one that says it holds no bytes and yet has
// some (/proc's files) has no known size and is read to its end, as a pipe
// is. On failure returns false with one line in `error`.
bool open_source(const std::string& path, Source& source, std::string& error);

// One line on standard error, rewritten in place: the phase (reading,
// sorting, analysing, timing), its work done, and with a known total the
// share and the time left; for reading, the rate. Drawn only when enabled
// (standard error a terminal, no --quiet), first after a second.
class Progress {
 public:
  Progress(bool enabled, std::FILE* err, std::optional<std::uint64_t> total);
  // A new phase of `total` steps (bytes while reading); the line shows it
  // at once if a line is already drawn.
  void phase(const char* name, std::optional<std::uint64_t> total, bool bytes);
  void update(std::uint64_t done);
  // Ends the line (nothing if none was drawn).
  void finish();
  // Erases the line, so that a message can take its place; the next update
  // draws it again.
  void clear();

 private:
  bool enabled_;
  std::FILE* err_;
  std::optional<std::uint64_t> total_;
  const char* phase_ = "reading";
  bool bytes_ = true;
  bool ended_ = false;  // the phase's 100% is drawn
  double start_;
  double phase_start_;
  double last_ = 0;
  bool drawn_ = false;
};

// "985,084": the decimal digits in groups of three (group_decimal's text).
std::string group_digits(std::uint64_t value);
// "1.5 GiB", "224 MiB", "12 KiB", "512 B".
std::string binary_size(std::uint64_t bytes);

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
// Runs the real scanner over given bytes in a real file and hands back its
// line totals and slot tables.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory.h"
#include "run_state.h"
#include "scanner.h"

namespace tarn_test {

struct ScanResult {
  tarn::LineStats stats;
  std::vector<std::uint32_t> tables[3];
};

// A temporary file that is removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes = "") {
    char name[] = "/tmp/tarn-test-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A RunState with its key buffer and slot tables, released at the end.
struct ScanState {
  explicit ScanState(std::uint32_t slot_bits) {
    state.slot_bits = slot_bits;
    ok = tarn::allocate_aligned_block(state.key_buffer, tarn::kScanKeyBufferBytes,
                                      tarn::PagePolicy::kPlain);
    for (auto& table : state.slot_tables) {
      ok = ok && tarn::allocate_aligned_block(
                     table, std::uint64_t{4} << slot_bits, tarn::PagePolicy::kPlain);
    }
  }
  ~ScanState() {
    tarn::release_aligned_block(state.key_buffer);
    for (auto& table : state.slot_tables) tarn::release_aligned_block(table);
  }
  ScanResult result() const {
    ScanResult r;
    r.stats = state.line_stats;
    const std::size_t count = std::size_t{1} << state.slot_bits;
    for (int h = 0; h < 3; ++h) {
      const std::uint32_t* t = tarn::slot_counters(state.slot_tables[h]);
      r.tables[h].assign(t, t + count);
    }
    return r;
  }
  tarn::RunState state;
  bool ok = false;
};

// Scans the file at `path` with file_size `size` (the file's real size unless
// a test wants otherwise); `outcome`, if given, receives how the scan ended.
inline ScanResult scan_path(const std::string& path, std::uint64_t size,
                            std::uint32_t slot_bits,
                            tarn::ScanOutcome* outcome = nullptr) {
  ScanState scan(slot_bits);
  if (!scan.ok) std::abort();
  scan.state.input = std::fopen(path.c_str(), "rb");
  if (scan.state.input == nullptr) std::abort();
  scan.state.file_size = size;
  const tarn::ScanOutcome ended = tarn::scan_lines(scan.state);
  if (outcome != nullptr) *outcome = ended;
  return scan.result();
}

// Scans `bytes` from a file of their own; a scan that does not report all of
// them taken is a failure of the scanner.
inline ScanResult scan_bytes(const std::string& bytes,
                             std::uint32_t slot_bits) {
  TempFile file(bytes);
  tarn::ScanOutcome outcome;
  ScanResult result = scan_path(file.path(), bytes.size(), slot_bits, &outcome);
  if (outcome.end != tarn::ScanEnd::kComplete ||
      outcome.bytes_taken != bytes.size()) {
    std::abort();
  }
  return result;
}

}  // namespace tarn_test

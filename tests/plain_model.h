// SPDX-License-Identifier: MIT
// The plain form of Tarn's scanner: one byte at a time, exactly as the line
// rules read, with one increment per hash as it comes. The tests, the fuzz
// target and the benchmark compare the real scanner with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
#include "run_state.h"

namespace tarn_test {

class PlainScanner {
 public:
  // `tables` are three arrays of 2^slot_bits counters; `key_buffer` has room
  // for tarn::kKeyBufferSize bytes.
  PlainScanner(std::uint32_t slot_bits, std::uint32_t* const (&tables)[3],
               unsigned char* key_buffer)
      : mask_(static_cast<std::uint32_t>((std::uint64_t{1} << slot_bits) - 1)),
        tables_{tables[0], tables[1], tables[2]},
        key_(key_buffer) {}

  void take(unsigned char b) {
    if (line_length_ < tarn::kKeyBufferSize) key_[line_length_] = b;
    if (b == '\n') {
      end_line();
      line_length_ = 0;
    } else if (line_length_ != 0xFFFFFFFFu) {  // stops instead of wrapping
      ++line_length_;
    }
  }

  const tarn::LineStats& stats() const { return stats_; }

 private:
  void end_line() {
    ++stats_.physical_lines;
    std::uint32_t n = line_length_;
    if (n >= 1 && n <= tarn::kKeyBufferSize && key_[n - 1] == '\r') --n;
    if (n > stats_.longest) stats_.longest = n;
    if (n < stats_.shortest) stats_.shortest = n;
    if (n == 0 || n > tarn::kMaxKeyLength) return;
    ++stats_.keys;
    key_[n] = 0;
    ++tables_[0][tarn::FNV1A_Brisvalen(key_, n) & mask_];
    ++tables_[1][tarn::FNV1A_CalderwispTRIADii(key_, n) & mask_];
    ++tables_[2][tarn::CRC32C2_8slice(key_, n) & mask_];
  }

  std::uint32_t mask_;
  std::uint32_t* tables_[3];
  unsigned char* key_;
  std::uint32_t line_length_ = 0;
  tarn::LineStats stats_;
};

// Reads `size` bytes of `file` as the scanner does (chunks while more than a
// chunk remains, then single bytes) and feeds them to `scanner` one by one.
inline void plain_scan_file(std::FILE* file, std::uint64_t size,
                            PlainScanner& scanner) {
  static unsigned char chunk[tarn::kChunkSize];
  std::uint64_t consumed = 0;
  while (consumed + tarn::kChunkSize < size) {
    const std::size_t got = std::fread(chunk, 1, tarn::kChunkSize, file);
    for (std::size_t i = 0; i < got; ++i) scanner.take(chunk[i]);
    consumed += got;
    if (got != tarn::kChunkSize) return;
  }
  for (; consumed < size; ++consumed) {
    const int b = std::getc(file);
    if (b == EOF) return;
    scanner.take(static_cast<unsigned char>(b));
  }
}

struct ModelResult {
  tarn::LineStats stats;
  std::vector<std::uint32_t> tables[3];
};

inline ModelResult plain_scan_bytes(const unsigned char* data,
                                    std::size_t size,
                                    std::uint32_t slot_bits) {
  ModelResult result;
  for (auto& t : result.tables) t.assign(std::size_t{1} << slot_bits, 0);
  std::vector<unsigned char> key(tarn::kKeyBufferSize);
  std::uint32_t* const tables[3] = {result.tables[0].data(),
                                    result.tables[1].data(),
                                    result.tables[2].data()};
  PlainScanner scanner(slot_bits, tables, key.data());
  for (std::size_t i = 0; i < size; ++i) scanner.take(data[i]);
  result.stats = scanner.stats();
  return result;
}

}  // namespace tarn_test

// SPDX-License-Identifier: MIT
// The state of one Tarn run, shared by the run sequence, the scanner and the
// report.
#pragma once

#include <cstdint>
#include <cstdio>

#include "line_splitter.h"

namespace tarn {

// Longest line length the start-up note announces; keys (kMaxKeyLength) may
// be one longer.
inline constexpr std::uint32_t kNoteLineLimit = kShortestStart;
// Size of a block read of the input file.
inline constexpr std::uint32_t kChunkSize = 131072;
// Number of hash functions, each with its own slot table.
inline constexpr int kHashCount = 3;

// A block of memory whose usable part starts at `start`, 64-byte aligned at
// least; `block` is what is released: a heap block when `mapped` is 0, else a
// mapping of `mapped` bytes.
struct AlignedBlock {
  void* block = nullptr;
  unsigned char* start = nullptr;
  std::uint64_t usable = 0;
  std::uint64_t mapped = 0;
};

struct RunState {
  std::int32_t HashSizeInBits = 0;
  std::uint32_t slot_bits = 0;  // low five bits of HashSizeInBits
  std::FILE* input = nullptr;
  std::uint64_t file_size = 0;
  AlignedBlock key_buffer;
  // In hash-function order: FNV1A_Brisvalen, FNV1A_CalderwispTRIADii,
  // CRC32C2_8slice. Each holds 2^slot_bits unsigned 32-bit counters.
  AlignedBlock slot_tables[kHashCount];
  std::int32_t clock_start = 0;
  LineStats line_stats;
};

inline std::uint32_t* slot_counters(const AlignedBlock& table) {
  return reinterpret_cast<std::uint32_t*>(table.start);
}

inline std::uint64_t slot_count(const RunState& state) {
  return std::uint64_t{1} << state.slot_bits;
}

}  // namespace tarn

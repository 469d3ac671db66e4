// Side-by-side timings for bench/run-bench:
//   tarn_scan_bench bound FILE BITS   the keys already split in memory; only
//                                     the three hash calls, pipelined
//                                     increments and the two report sweeps
//   tarn_scan_bench plain FILE BITS   the byte-at-a-time scanner of the line
//                                     rules, one increment per hash as it
//                                     comes, and sweeps with a branch per
//                                     counter
//   tarn_scan_bench read FILE BITS    reading the file alone, in the chunks
//                                     the scanner reads
//   tarn_scan_bench sweep FILE BITS   the two report sweeps alone, next to
//                                     two plain reads of the same tables
// Each prints "seconds=S keys=K bytes=B" for its timed part (for sweep:
// "sweep=S read=S").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
#include "memory.h"
#include "plain_model.h"
#include "report.h"
#include "run_state.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Key {
  const unsigned char* data;
  std::uint32_t length;
};

std::vector<unsigned char> read_file(const char* path) {
  std::vector<unsigned char> bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  unsigned char block[1 << 16];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) {
    bytes.insert(bytes.end(), block, block + n);
  }
  std::fclose(file);
  return bytes;
}

// Tables as Tarn allocates them (huge pages and populated when they fit,
// plain lazy pages otherwise).
bool allocate_tables(tarn::RunState& state, std::uint32_t slot_bits) {
  state.slot_bits = slot_bits;
  const std::uint64_t bytes = std::uint64_t{4} << slot_bits;
  const auto policy = tarn::slot_table_policy(3 * bytes);
  for (auto& table : state.slot_tables) {
    if (!tarn::allocate_aligned_block(table, bytes, policy)) return false;
  }
  return true;
}

volatile std::uint32_t g_sink;

int bound(const char* path, std::uint32_t slot_bits) {
  const std::vector<unsigned char> bytes = read_file(path);
  std::vector<Key> keys;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    std::size_t n = i - start;
    if (n > 0 && bytes[i - 1] == '\r') --n;
    if (n >= 1 && n <= tarn::kMaxKeyLength) {
      keys.push_back({bytes.data() + start, static_cast<std::uint32_t>(n)});
    }
    start = i + 1;
  }
  tarn::RunState state;
  if (!allocate_tables(state, slot_bits)) return 1;
  tarn::build_crc_8slice_tables();
  std::uint32_t* t[3] = {tarn::slot_counters(state.slot_tables[0]),
                         tarn::slot_counters(state.slot_tables[1]),
                         tarn::slot_counters(state.slot_tables[2])};
  const std::uint32_t mask =
      static_cast<std::uint32_t>((std::uint64_t{1} << slot_bits) - 1);
  constexpr std::size_t kDepth = 16;
  std::uint32_t ring[kDepth][3] = {};

  const auto begin = Clock::now();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Key& key = keys[k];
    const std::uint32_t s0 = tarn::FNV1A_Brisvalen(key.data, key.length) & mask;
    const std::uint32_t s1 =
        tarn::FNV1A_CalderwispTRIADii(key.data, key.length) & mask;
    const std::uint32_t s2 = tarn::CRC32C2_8slice(key.data, key.length) & mask;
    __builtin_prefetch(&t[0][s0], 1);
    __builtin_prefetch(&t[1][s1], 1);
    __builtin_prefetch(&t[2][s2], 1);
    std::uint32_t* slot = ring[k % kDepth];
    if (k >= kDepth) {
      ++t[0][slot[0]];
      ++t[1][slot[1]];
      ++t[2][slot[2]];
    }
    slot[0] = s0, slot[1] = s1, slot[2] = s2;
  }
  for (std::size_t k = keys.size() > kDepth ? keys.size() - kDepth : 0;
       k < keys.size(); ++k) {
    const std::uint32_t* slot = ring[k % kDepth];
    ++t[0][slot[0]];
    ++t[1][slot[1]];
    ++t[2][slot[2]];
  }
  tarn::SlotStats stats[3];
  tarn::compute_slot_stats(state, stats);
  const double seconds = since(begin);
  g_sink = stats[0].collisions + stats[1].collisions + stats[2].collisions;
  std::printf("seconds=%.6f keys=%zu bytes=%zu\n", seconds, keys.size(),
              bytes.size());
  return 0;
}

// The sweeps of the report as a plain reading of its steps.
void plain_sweeps(const tarn::RunState& state, tarn::SlotStats (&s)[3]) {
  const std::uint64_t count = tarn::slot_count(state);
  for (std::uint64_t i = 0; i < count; ++i) {
    for (int h = 0; h < 3; ++h) {
      const std::uint32_t c = tarn::slot_counters(state.slot_tables[h])[i];
      if (c == 0) ++s[h].free_slots;
      if (c > s[h].max_count) s[h].max_count = c;
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    for (int h = 0; h < 3; ++h) {
      const std::uint32_t c = tarn::slot_counters(state.slot_tables[h])[i];
      if (c == s[h].max_count) ++s[h].max_count_slots;
      if (c > 1) s[h].collisions += c - 1;
    }
  }
}

int plain(const char* path, std::uint32_t slot_bits) {
  // As a straightforward implementation has them: heap blocks zero-filled
  // before the clock, without the huge-page hint.
  tarn::RunState state;
  state.slot_bits = slot_bits;
  for (auto& table : state.slot_tables) {
    if (!tarn::allocate_aligned_block(table, std::uint64_t{4} << slot_bits,
                                      tarn::PagePolicy::kPlain)) {
      return 1;
    }
    std::memset(table.start, 0, std::size_t{4} << slot_bits);
  }
  tarn::AlignedBlock key;
  if (!tarn::allocate_aligned_block(key, tarn::kKeyBufferSize,
                                    tarn::PagePolicy::kPlain)) {
    return 1;
  }
  tarn::build_crc_8slice_tables();
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  std::fseek(file, 0, SEEK_END);
  const auto size = static_cast<std::uint64_t>(std::ftell(file));
  std::fseek(file, 0, SEEK_SET);
  std::uint32_t* const tables[3] = {tarn::slot_counters(state.slot_tables[0]),
                                    tarn::slot_counters(state.slot_tables[1]),
                                    tarn::slot_counters(state.slot_tables[2])};
  tarn_test::PlainScanner scanner(slot_bits, tables, key.start);

  const auto begin = Clock::now();
  tarn_test::plain_scan_file(file, size, scanner);
  std::fclose(file);
  tarn::SlotStats stats[3];
  plain_sweeps(state, stats);
  const double seconds = since(begin);
  g_sink = stats[0].collisions;
  std::printf("seconds=%.6f keys=%llu bytes=%llu\n", seconds,
              static_cast<unsigned long long>(scanner.stats().keys),
              static_cast<unsigned long long>(size));
  return 0;
}

int read_only(const char* path) {
  static unsigned char chunk[tarn::kChunkSize];
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 1;
  const auto begin = Clock::now();
  std::size_t total = 0;
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    total += n;
  }
  const double seconds = since(begin);
  std::fclose(file);
  std::printf("seconds=%.6f keys=0 bytes=%zu\n", seconds, total);
  return 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
std::uint32_t sum_table(const std::uint32_t* t, std::uint64_t count) {
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) sum += t[i];
  return sum;
}

// The sweeps next to two plain reads of the tables (a sum the compiler
// vectorises, with the same AVX2 clone as the sweeps), on tables with a few
// counters set.
int sweep(std::uint32_t slot_bits) {
  tarn::RunState state;
  if (!allocate_tables(state, slot_bits)) return 1;
  for (int h = 0; h < 3; ++h) {
    std::uint32_t* t = tarn::slot_counters(state.slot_tables[h]);
    for (std::uint64_t i = 0; i < tarn::slot_count(state); i += 4099) t[i] = 3;
  }
  auto begin = Clock::now();
  tarn::SlotStats stats[3];
  tarn::compute_slot_stats(state, stats);
  const double sweeps = since(begin);
  begin = Clock::now();
  std::uint32_t sum = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int h = 0; h < 3; ++h) {
      sum += sum_table(tarn::slot_counters(state.slot_tables[h]),
                       tarn::slot_count(state));
    }
  }
  const double reads = since(begin);
  g_sink = sum + stats[0].free_slots;
  std::printf("sweep=%.6f read=%.6f\n", sweeps, reads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s bound|plain|read|sweep FILE BITS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto bits = static_cast<std::uint32_t>(std::atoi(argv[3])) & 31u;
  if (mode == "bound") return bound(argv[2], bits);
  if (mode == "plain") return plain(argv[2], bits);
  if (mode == "sweep") return sweep(bits);
  if (mode == "read") return read_only(argv[2]);
  return 2;
}

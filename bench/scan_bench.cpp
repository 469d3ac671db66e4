// SPDX-License-Identifier: MIT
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
//   tarn_scan_bench floor FILE BITS [ROUNDS]
//                                     the parts of Tarn's per-key work, each
//                                     alone, round-robin in one process over
//                                     one image of the file in memory:
//     split    the line splitter over the image, fed in the scanner's
//              131,072-byte pieces, keys in place as the scanner takes them,
//              with a sink that only reads the key
//     hashes   the three library hashes on the keys pre-split, in file order
//              (each key where it lies in the image)
//     scanner  the same keys hashed as the scanner hashes them
//              (key_hashes_slack: the slack forms, long keys' loops joined)
//     sorted   the same keys sorted by length and copied one after the other
//              into a second image, each on an 8-byte boundary, so that every
//              branch on the length and on the address is predicted
//     incr     the pipelined increments alone, the slots computed beforehand,
//              into tables allocated as Tarn allocates them
// Each prints "seconds=S keys=K bytes=B" for its timed part (for sweep:
// "sweep=S read=S"; for floor: the median seconds of each part,
// "split=S hashes=S scanner=S sorted=S incr=S keys=K bytes=B rounds=R").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
#include "key_hashes.h"
#include "line_splitter.h"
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

// The keys of `bytes` (a whole file), where they lie, in file order.
std::vector<Key> split_keys(const std::vector<unsigned char>& bytes) {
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
  return keys;
}

int bound(const char* path, std::uint32_t slot_bits) {
  const std::vector<unsigned char> bytes = read_file(path);
  const std::vector<Key> keys = split_keys(bytes);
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

// The thread sanitizer's hooks in the clones' resolver would run before its
// runtime is ready, at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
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


// What the split variant's sink does with a key: reads its first byte, as a
// hash would right after the copy, and its length.
struct KeyReader {
  std::uint64_t sum = 0;
  void key(const unsigned char* key, std::uint32_t length) {
    sum += length ^ key[0];
  }
};

double time_split(const std::vector<unsigned char>& image, std::size_t size,
                  unsigned char* key_buffer, std::uint64_t& keys) {
  tarn::LineStats stats;
  KeyReader reader;
  tarn::LineSplitter<KeyReader, tarn::KeyPlace::kInPlace> splitter(
      key_buffer, stats, reader);
  const auto begin = Clock::now();
  for (std::size_t at = 0; at < size; at += tarn::kChunkSize) {
    splitter.feed(image.data() + at, std::min<std::size_t>(tarn::kChunkSize, size - at));
  }
  const double seconds = since(begin);
  g_sink = static_cast<std::uint32_t>(reader.sum + stats.longest);
  keys = stats.keys;
  return seconds;
}

double time_hashes(const std::vector<Key>& keys) {
  std::uint32_t sum = 0;
  const auto begin = Clock::now();
  for (const Key& key : keys) {
    sum += tarn::FNV1A_Brisvalen(key.data, key.length);
    sum += tarn::FNV1A_CalderwispTRIADii(key.data, key.length);
    sum += tarn::CRC32C2_8slice(key.data, key.length);
  }
  const double seconds = since(begin);
  g_sink = sum;
  return seconds;
}

// The keys' hashes as the scanner takes them; each key of the image has its
// LF and the image's kSplitSlack bytes after it, more than the forms read.
double time_scanner_hashes(const std::vector<Key>& keys,
                           const tarn::CrcRows16& rows) {
  static_assert(tarn::kSplitSlack >= tarn::kKeyHashesSlack);
  std::uint32_t sum = 0;
  const auto begin = Clock::now();
  for (const Key& key : keys) {
    const tarn::KeyHashes h = tarn::key_hashes_slack(rows, key.data, key.length);
    sum += h.value[0] + h.value[1] + h.value[2];
  }
  const double seconds = since(begin);
  g_sink = sum;
  return seconds;
}

// The scanner's pipelined increments over slots computed beforehand.
double time_increments(const std::vector<std::uint32_t>& slots,
                       std::uint32_t* const (&t)[3]) {
  constexpr std::size_t kDepth = 16;
  const std::size_t count = slots.size() / 3;
  const auto begin = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t* s = &slots[3 * k];
    __builtin_prefetch(&t[0][s[0]], 1);
    __builtin_prefetch(&t[1][s[1]], 1);
    __builtin_prefetch(&t[2][s[2]], 1);
    if (k >= kDepth) {
      const std::uint32_t* old = &slots[3 * (k - kDepth)];
      ++t[0][old[0]];
      ++t[1][old[1]];
      ++t[2][old[2]];
    }
  }
  for (std::size_t k = count > kDepth ? count - kDepth : 0; k < count; ++k) {
    const std::uint32_t* old = &slots[3 * k];
    ++t[0][old[0]];
    ++t[1][old[1]];
    ++t[2][old[2]];
  }
  return since(begin);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int floor_parts(const char* path, std::uint32_t slot_bits, int rounds) {
  std::vector<unsigned char> image = read_file(path);
  const std::size_t size = image.size();
  image.resize(size + tarn::kSplitSlack);  // the splitter's slack
  const std::vector<Key> keys = split_keys(image);
  std::vector<Key> sorted = keys;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Key& a, const Key& b) { return a.length < b.length; });
  std::vector<unsigned char> sorted_image(size + 8 * keys.size() + 64);
  {
    const auto base = reinterpret_cast<std::uintptr_t>(sorted_image.data());
    std::size_t at = (8 - base % 8) % 8;
    for (Key& key : sorted) {
      std::memcpy(sorted_image.data() + at, key.data, key.length);
      key.data = sorted_image.data() + at;
      at += (key.length + 7) / 8 * 8;
    }
  }
  tarn::build_crc_8slice_tables();
  static tarn::CrcRows16 crc_rows;
  tarn::build_crc_rows16(crc_rows);
  const std::uint32_t mask =
      static_cast<std::uint32_t>((std::uint64_t{1} << slot_bits) - 1);
  std::vector<std::uint32_t> slots;
  slots.reserve(3 * keys.size());
  for (const Key& key : keys) {
    slots.push_back(tarn::FNV1A_Brisvalen(key.data, key.length) & mask);
    slots.push_back(tarn::FNV1A_CalderwispTRIADii(key.data, key.length) & mask);
    slots.push_back(tarn::CRC32C2_8slice(key.data, key.length) & mask);
  }
  tarn::RunState state;
  if (!allocate_tables(state, slot_bits)) return 1;
  std::uint32_t* const t[3] = {tarn::slot_counters(state.slot_tables[0]),
                               tarn::slot_counters(state.slot_tables[1]),
                               tarn::slot_counters(state.slot_tables[2])};
  tarn::AlignedBlock key_buffer;
  if (!tarn::allocate_aligned_block(key_buffer, tarn::kKeyBufferSize,
                                    tarn::PagePolicy::kPlain)) {
    return 1;
  }

  std::vector<double> split, hashes, scanner, by_length, increments;
  std::uint64_t split_keys_seen = 0;
  for (int round = 0; round < rounds; ++round) {
    split.push_back(time_split(image, size, key_buffer.start, split_keys_seen));
    hashes.push_back(time_hashes(keys));
    scanner.push_back(time_scanner_hashes(keys, crc_rows));
    by_length.push_back(time_hashes(sorted));
    increments.push_back(time_increments(slots, t));
  }
  tarn::release_aligned_block(key_buffer);
  if (split_keys_seen != keys.size()) {
    std::fprintf(stderr, "the splitter found %llu keys, the pre-split %zu\n",
                 static_cast<unsigned long long>(split_keys_seen), keys.size());
    return 1;
  }
  std::printf("split=%.6f hashes=%.6f scanner=%.6f sorted=%.6f incr=%.6f "
              "keys=%zu bytes=%zu rounds=%d\n",
              median(split), median(hashes), median(scanner), median(by_length),
              median(increments), keys.size(), size, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[1]) == "floor")) {
    std::fprintf(stderr, "usage: %s bound|plain|read|sweep|floor FILE BITS [ROUNDS]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto bits = static_cast<std::uint32_t>(std::atoi(argv[3])) & 31u;
  if (mode == "bound") return bound(argv[2], bits);
  if (mode == "plain") return plain(argv[2], bits);
  if (mode == "sweep") return sweep(bits);
  if (mode == "read") return read_only(argv[2]);
  if (mode == "floor") {
    return floor_parts(argv[2], bits, argc == 5 ? std::max(1, std::atoi(argv[4])) : 5);
  }
  return 2;
}

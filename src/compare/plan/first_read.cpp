// SPDX-License-Identifier: MIT
#include "plan/first_read.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "input/fingerprint.h"
#include "line_splitter.h"
#include "scan/counting.h"
#include "scan/failure.h"
#include "scan/reading.h"

namespace tarn::compare {
namespace {

constexpr std::size_t kRegisters = std::size_t{1} << kSketchBits;

// Room in front of each block read for the line that began in earlier
// blocks, moved there whole: a key and its carriage return, rounded to 64
// bytes so that the block behind it starts on a cache line. A line longer
// than the room is no key.
constexpr std::size_t kCarryRoom = (std::size_t{kKeyBufferSize} + 63) / 64 * 64;
static_assert(kCarryRoom > kKeyBufferSize && kChunkBytes % 64 == 0 &&
                  kPostBytes % 64 == 0 && kChunkBytes % kPostBytes == 0,
              "a line that outgrows the room is too long for a key, and the "
              "pieces start on 64-byte blocks of the chunk");

// What each key is sketched for: nothing (every key counted, of the whole
// input), every key, or the keys of a part.
enum class Sketch { kNone, kWhole, kPart };

// One thread's counts. Each thread's on cache lines of its own: they
// change at every key.
struct alignas(64) Tally {
  std::vector<std::uint8_t> registers;
  std::uint64_t keys = 0;       // of the part
  std::uint64_t all_keys = 0;   // of any part
  std::uint64_t key_bytes = 0;  // of those
  std::uint64_t sample_keys = 0;
  std::uint64_t sample_key_bytes = 0;
  std::uint32_t longest = 0;
  std::uint64_t long_keys = 0;
  std::uint64_t most_piece_keys = 0;
};

// The line feeds among the 64 bytes at p, a bit each.
[[gnu::always_inline]] inline std::uint64_t line_feeds(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const auto bits = [&](int i) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(v + i), lf))));
  };
  return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#else
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < 64; ++i) mask |= std::uint64_t{p[i] == '\n'} << i;
  return mask;
#endif
}

// The keys whose line feeds lie in [from, to), `from` on a 64-byte
// boundary, tallied; the first of their lines starts at `line`. Returns
// where the line after the last of them starts. The byte before each
// line feed must be readable (the room in front of the block holds it), and
// every byte up to `to` rounded up to 64.
//
// The counts are kept in locals for the loop: the registers are bytes,
// through which the compiler would otherwise assume the tally changes.
template <Sketch kSketch>
const unsigned char* tally_keys(const unsigned char* line, const unsigned char* from,
                                const unsigned char* to, Tally& tally, Part part,
                                std::uint8_t* registers) {
  std::uint64_t keys = tally.keys;
  std::uint64_t all_keys = tally.all_keys;
  std::uint64_t key_bytes = tally.key_bytes;
  std::uint64_t long_keys = tally.long_keys;
  std::uint32_t longest = tally.longest;
  for (const unsigned char* block = from; block < to; block += 64) {
    std::uint64_t mask = line_feeds(block);
    const auto left = static_cast<std::size_t>(to - block);
    if (left < 64) mask &= (std::uint64_t{1} << left) - 1;
    for (; mask != 0; mask &= mask - 1) {
      const unsigned char* lf = block + __builtin_ctzll(mask);
      const auto n = static_cast<std::size_t>(lf - line);
      const unsigned char* key = line;
      line = lf + 1;
      // The line rules: one CR before the LF is dropped from a line of at
      // most kKeyBufferSize bytes, and a key is 1 to kMaxKeyLength bytes.
      // Dropping it from every line gives the same keys: a longer line
      // stays too long, and an empty one (whose byte before the LF is not
      // its own) wraps to the largest length.
      std::size_t length = n;
      if (lf[-1] == '\r') --length;
      if (length - 1 >= kMaxKeyLength) continue;
      const auto length32 = static_cast<std::uint32_t>(length);
      ++all_keys;
      key_bytes += length;
      longest = std::max(longest, length32);
      long_keys += length32 >= kDenseLengths ? 1 : 0;
      if constexpr (kSketch != Sketch::kNone) {
        const std::uint64_t fp = key_fingerprint(key, length32);
        // The register from the top bits, the rank from the rest; a key of
        // another part leaves its register as it is (rank 0).
        const std::uint64_t rest =
            (fp << kSketchBits) | (std::uint64_t{1} << (kSketchBits - 1));
        auto rank = static_cast<std::uint8_t>(__builtin_clzll(rest) + 1);
        if constexpr (kSketch == Sketch::kPart) {
          // In masks, not branches: half the keys may be of the part.
          const auto held = static_cast<unsigned>(part.holds(fp));
          keys += held;
          rank &= static_cast<std::uint8_t>(0u - held);
        }
        std::uint8_t& r = registers[fp >> (64 - kSketchBits)];
        r = std::max(r, rank);
      }
    }
  }
  if constexpr (kSketch != Sketch::kPart) keys = all_keys;
  tally.keys = keys;
  tally.all_keys = all_keys;
  tally.key_bytes = key_bytes;
  tally.long_keys = long_keys;
  tally.longest = longest;
  return line;
}

// One thread's share of the first read: the ranges it takes, each read a
// chunk at a time into the block behind the room, its keys tallied a piece
// at a time. A line that continues past a chunk is moved in front of the
// next one. Each thread reads on past another's failure: the one met first
// in the input is named.
template <Sketch kSketch>
void tally_ranges(ReadShare& share, Tally& tally, Part part, const ScanProgress* progress) {
  const ZeroedBlock block(kCarryRoom + kChunkBytes, ZeroedBlock::Lazy{});
  unsigned char* const chunk = block.as<unsigned char>() + kCarryRoom;
  std::uint8_t* const registers = tally.registers.data();
  for (std::size_t r = share.next_range++; r + 1 < share.cuts.size(); r = share.next_range++) {
    // Ranges start after a line feed.
    const unsigned char* line = chunk;
    for (std::uint64_t at = share.cuts[r]; at < share.cuts[r + 1];) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(kChunkBytes, share.cuts[r + 1] - at));
      const long got = share.source.read_at(chunk, want, at);
      if (got <= 0) {
        share.failure.fail(at, got < 0 ? read_error_text(share.source, at, errno)
                                       : early_end_text(share.source, at));
        return;
      }
      const auto size = static_cast<std::size_t>(got);
      const std::uint64_t chunk_keys = tally.all_keys;
      const std::uint64_t chunk_bytes = tally.key_bytes;
      for (std::size_t piece = 0; piece < size; piece += kPostBytes) {
        const std::uint64_t before = tally.all_keys;
        line = tally_keys<kSketch>(line, chunk + piece,
                                   chunk + std::min(size, piece + kPostBytes), tally, part,
                                   registers);
        tally.most_piece_keys = std::max(tally.most_piece_keys, tally.all_keys - before);
      }
      if (at < kSampleBytes) {
        tally.sample_keys += tally.all_keys - chunk_keys;
        tally.sample_key_bytes += tally.key_bytes - chunk_bytes;
      }
      // The line that goes on goes in front of the next chunk; one longer
      // than the room starts at the room's start instead, so that its line
      // feed ends a line too long for a key.
      const auto rest = static_cast<std::size_t>(chunk + size - line);
      if (rest <= kCarryRoom) {
        std::memmove(chunk - rest, line, rest);
        line = chunk - rest;
      } else {
        line = chunk - kCarryRoom;
      }
      at += static_cast<std::uint64_t>(got);
      share.bytes += static_cast<std::uint64_t>(got);
      if (progress != nullptr) (*progress)(share.bytes.load());
    }
  }
}

}  // namespace

double sketch_estimate(std::span<const std::uint8_t> registers, std::uint64_t keys) {
  const double m = static_cast<double>(registers.size());
  double sum = 0;
  std::size_t zeros = 0;
  for (const std::uint8_t r : registers) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  const double alpha = 0.7213 / (1 + 1.079 / m);
  double e = alpha * m * m / sum;
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  return std::min(e, static_cast<double>(keys));
}

KeyEstimate estimate_keys(Source& source, unsigned threads, std::uint64_t range_bytes, Part part,
                          bool distinct, const ScanProgress& progress) {
  KeyEstimate estimate;
  threads = std::max(1u, threads);
  FirstFailure failure;
  ReadShare share{source, failure};
  if (!cut_ranges(source, range_count(*source.size, threads, range_bytes), share.cuts,
                  estimate.error)) {
    return estimate;
  }
  // Every key of the whole input counted needs no fingerprint.
  const Sketch sketch = !distinct && part.whole() ? Sketch::kNone
                        : part.whole()            ? Sketch::kWhole
                                                  : Sketch::kPart;
  std::vector<Tally> tallies(threads);
  auto body = [&](unsigned t) {
    const ScanProgress* shown = t == 0 ? &progress : nullptr;
    if (sketch != Sketch::kNone) tallies[t].registers.assign(kRegisters, 0);
    switch (sketch) {
      case Sketch::kNone: tally_ranges<Sketch::kNone>(share, tallies[t], part, shown); break;
      case Sketch::kWhole: tally_ranges<Sketch::kWhole>(share, tallies[t], part, shown); break;
      case Sketch::kPart: tally_ranges<Sketch::kPart>(share, tallies[t], part, shown); break;
    }
  };
  {
    std::vector<std::jthread> others;
    for (unsigned t = 1; t < threads; ++t) others.emplace_back(body, t);
    body(0);
  }
  if (failure.failed) {
    estimate.error = failure.error;
    return estimate;
  }
  estimate.bytes = share.bytes.load();
  std::vector<std::uint8_t> registers(kRegisters);
  for (const Tally& t : tallies) {
    estimate.keys += t.keys;
    estimate.sample_keys += t.sample_keys;
    estimate.sample_key_bytes += t.sample_key_bytes;
    estimate.longest = std::max(estimate.longest, t.longest);
    estimate.long_keys += t.long_keys;
    estimate.most_piece_keys = std::max(estimate.most_piece_keys, t.most_piece_keys);
    for (std::size_t i = 0; i < t.registers.size(); ++i) {
      registers[i] = std::max(registers[i], t.registers[i]);
    }
  }
  tallies.clear();
#if defined(__GLIBC__)
  // The threads' registers go back to the system before the scan plans
  // its memory.
  malloc_trim(0);
#endif
  estimate.distinct = distinct ? sketch_estimate(registers, estimate.keys)
                               : static_cast<double>(estimate.keys);
  return estimate;
}

}  // namespace tarn::compare

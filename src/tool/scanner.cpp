// The scanner handles each byte once: a block of 64 bytes is compared with LF
// in one go, giving a mask of the line ends in it, and the bytes between two
// line feeds are copied into the key buffer in one piece (whole 16-byte moves
// for lines of up to 256 bytes, memcpy for longer ones), so a line costs a
// few instructions beyond its hashes. The keys are hashed in place at the
// start of the key buffer.
//
// The three hash functions are the library's own, inlined from its internal
// headers: a short key costs about as much in calls as in hashing.
//
// Counting: with large slot tables every increment is a cache miss. The
// three slot indices of a key are prefetched and the increments made
// kPipelineDepth keys later; increments commute, so the final counts are the
// same as with one increment per hash as it comes.
#include "scanner.h"

#include <algorithm>
#include <cstring>

#include <tarn/crc32_slice.h>
#include "crc32_slice_impl.h"
#include <tarn/fnv1a_lanes.h>
#include "fnv1a_lanes_impl.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn {
namespace {

constexpr unsigned char kLF = '\n';
constexpr unsigned char kCR = '\r';
constexpr std::uint32_t kPipelineDepth = 16;  // keys in flight
constexpr std::uint64_t kLineLengthLimit = 0xFFFFFFFFu;  // saturates here

// The read buffer, with slack behind it so that a short line near its end
// can still be copied with whole 16-byte moves.
constexpr std::size_t kCopySlack = 32;
// Lines up to this length that lie in one buffer are copied in 16-byte moves.
constexpr std::size_t kShortLine = 256;
alignas(64) unsigned char g_chunk[kChunkSize + kCopySlack];

class LineSink {
 public:
  explicit LineSink(RunState& state)
      : stats_(state.line_stats),
        key_(state.key_buffer.start),
        mask_(static_cast<std::uint32_t>(slot_count(state) - 1)),
        crc_tables_(crc32c2_8slice_tables()),
        tables_{slot_counters(state.slot_tables[0]),
                slot_counters(state.slot_tables[1]),
                slot_counters(state.slot_tables[2])} {}

  // Takes the next n bytes of the file, which lie at the start of g_chunk
  // (the short-line copy may read up to 15 bytes past them).
  void feed(const unsigned char* p, std::size_t n);

  // Makes the increments still in flight.
  void flush() {
    // Until the ring has wrapped, the keys in flight are its first entries.
    for (std::uint32_t i = 0; i < pending_; ++i) increment(ring_[i]);
    pending_ = 0;
    next_ = 0;
  }

 private:
  // The counters of one key, one in each table.
  struct Slots {
    std::uint32_t* counter[kHashCount];
  };

  // Stores the bytes [p, p + n) of the current line (its LF included, when
  // n reaches it) while the line is within the key buffer.
  void store(const unsigned char* p, std::size_t n) {
    if (line_length_ < kKeyBufferSize) {
      const std::size_t room = kKeyBufferSize - line_length_;
      std::memcpy(key_ + line_length_, p, std::min(n, room));
    }
  }

  void grow(std::size_t n) {
    line_length_ = std::min<std::uint64_t>(line_length_ + n, kLineLengthLimit);
  }

  // Stores the line up to the LF at q and ends it.
  void line_feed(const unsigned char* q) {
    const std::size_t n = static_cast<std::size_t>(q - segment_);
    // The byte before the LF, read where it is already settled: in this
    // buffer when the line has bytes here, else in the key buffer (stored
    // during an earlier buffer). Reading it back from the copy just made
    // would wait for that copy's stores.
    bool ends_in_cr;
    if (n != 0) {
      ends_in_cr = q[-1] == kCR;
    } else {
      ends_in_cr = line_length_ != 0 && line_length_ <= kKeyBufferSize &&
                   key_[line_length_ - 1] == kCR;
    }
    if (line_length_ == 0 && n < kShortLine) {
      // A line that began in this buffer: whole 16-byte moves to the start
      // of the key buffer. The hashes read the key right after these
      // stores, and a load inside one 16-byte store is forwarded at once,
      // which the overlapping wide stores of a general copy do not allow.
      // Up to 15 bytes after the LF land behind the key, where nothing
      // reads them.
      copy16(key_, segment_);
      if (n >= 16) copy16(key_ + 16, segment_ + 16);
      for (std::size_t at = 32; at <= n; at += 16) {
        copy16(key_ + at, segment_ + at);
      }
      line_length_ = n;
    } else {
      store(segment_, n + 1);
      grow(n);
    }
    end_line(ends_in_cr);
    segment_ = q + 1;
  }

  static void copy16(unsigned char* to, const unsigned char* from) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, 16);
#endif
  }

  void end_line(bool ends_in_cr);

  static void increment(const Slots& s) {
    ++*s.counter[0];
    ++*s.counter[1];
    ++*s.counter[2];
  }

  void count(std::uint32_t h0, std::uint32_t h1, std::uint32_t h2) {
    const Slots next{{tables_[0] + (h0 & mask_), tables_[1] + (h1 & mask_),
                      tables_[2] + (h2 & mask_)}};
    __builtin_prefetch(next.counter[0], 1);
    __builtin_prefetch(next.counter[1], 1);
    __builtin_prefetch(next.counter[2], 1);
    Slots& slot = ring_[next_];
    if (pending_ == kPipelineDepth) {
      increment(slot);  // the oldest in flight
    } else {
      ++pending_;
    }
    slot = next;
    next_ = (next_ + 1) % kPipelineDepth;
  }

  LineStats& stats_;
  unsigned char* const key_;
  const std::uint32_t mask_;
  const CrcTableSet<8>& crc_tables_;  // CRC32C2_8slice's
  std::uint32_t* const tables_[kHashCount];
  std::uint64_t line_length_ = 0;  // saturating; the LF is not counted
  const unsigned char* segment_ = nullptr;  // first unstored byte of the line
  Slots ring_[kPipelineDepth] = {};
  std::uint32_t next_ = 0;
  std::uint32_t pending_ = 0;
};

void LineSink::end_line(bool ends_in_cr) {
  ++stats_.physical_lines;
  std::uint32_t length = static_cast<std::uint32_t>(line_length_);
  line_length_ = 0;
  // One CR right before the LF is dropped, if it lies in the key buffer.
  if (ends_in_cr && length >= 1 && length <= kKeyBufferSize) --length;
  stats_.longest = std::max(stats_.longest, length);
  stats_.shortest = std::min(stats_.shortest, length);
  if (length == 0 || length > kMaxKeyLength) return;
  ++stats_.keys;
  key_[length] = 0;
  // FNV1A_Brisvalen, FNV1A_CalderwispTRIADii and CRC32C2_8slice, in order.
  const std::uint32_t h0 = detail::fnv::brisvalen(key_, length);
  const std::uint32_t h1 = detail::fnv::calderwisp_triadii(key_, length);
  const std::uint32_t h2 = detail::crc::crc_8slice(crc_tables_, key_, length);
  count(h0, h1, h2);
}

void LineSink::feed(const unsigned char* p, std::size_t n) {
  const unsigned char* const end = p + n;
  segment_ = p;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLF));
  for (; end - p >= 64; p += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const std::uint64_t m0 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v), lf)));
    const std::uint64_t m1 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 1), lf)));
    const std::uint64_t m2 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 2), lf)));
    const std::uint64_t m3 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 3), lf)));
    for (std::uint64_t mask = m0 | m1 << 16 | m2 << 32 | m3 << 48; mask != 0;
         mask &= mask - 1) {
      line_feed(p + __builtin_ctzll(mask));
    }
  }
#endif
  while (p < end) {
    const auto* q = static_cast<const unsigned char*>(
        std::memchr(p, kLF, static_cast<std::size_t>(end - p)));
    if (q == nullptr) break;
    line_feed(q);
    p = q + 1;
  }
  // The rest of the line continues in the next bytes fed.
  const std::size_t rest = static_cast<std::size_t>(end - segment_);
  store(segment_, rest);
  grow(rest);
}

int read_byte(std::FILE* file) {
#if defined(_POSIX_C_SOURCE) || defined(__unix__)
  return getc_unlocked(file);
#else
  return std::getc(file);
#endif
}

}  // namespace

ScanOutcome scan_lines(RunState& state) {
  LineSink sink(state);
  std::uint64_t consumed = 0;
  bool short_read = false;
  // Whole chunks while more than one chunk's worth remains untaken.
  while (consumed + kChunkSize < state.file_size) {
    const std::size_t got = std::fread(g_chunk, 1, kChunkSize, state.input);
    sink.feed(g_chunk, got);
    consumed += got;
    if (got != kChunkSize) {  // the file failed or shrank: end the scan here
      short_read = true;
      break;
    }
  }
  // The last 1 to 131,072 bytes, one read per byte, gathered and then fed.
  std::size_t gathered = 0;
  while (!short_read && consumed < state.file_size) {
    const int byte = read_byte(state.input);
    if (byte == EOF) break;
    g_chunk[gathered++] = static_cast<unsigned char>(byte);
    ++consumed;
  }
  sink.feed(g_chunk, gathered);
  sink.flush();
  ScanOutcome outcome{ScanEnd::kComplete, consumed};
  if (consumed != state.file_size) {
    outcome.end = std::ferror(state.input) ? ScanEnd::kReadFailed
                                           : ScanEnd::kEndedEarly;
  }
  std::fclose(state.input);
  state.input = nullptr;
  return outcome;
}

}  // namespace tarn

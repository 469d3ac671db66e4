// Tarn's line rules in one place, for every program that reads keys the way
// Tarn does.
//
// A line is the run of bytes before a line feed (LF). One carriage return
// (CR) right before the LF is dropped when the bytes before the LF, that CR
// included, number at most kKeyBufferSize. A key is a line of 1 to
// kMaxKeyLength bytes; empty lines and longer ones count in the totals but
// are not handed on. Bytes after the last LF belong to no line.
//
// How: each block of 64 bytes is compared with LF in one go, giving a mask
// of the line ends in it, and the bytes between two line feeds are copied
// into the key buffer in one piece: whole 16-byte moves for a line that lies
// in one fed block and is shorter than 256 bytes, memcpy for the rest. A
// short line's branches depend on its length only where it crosses 16 and
// 128 bytes, and its totals stay in registers, so a line costs a few
// instructions beyond what the sink does with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarn {

// Longest key handed on.
inline constexpr std::uint32_t kMaxKeyLength = 1048577;
// Bytes of a line kept in the key buffer: a key and one carriage return.
inline constexpr std::uint32_t kKeyBufferSize = 1048578;
// LineStats::shortest until a line at least this short is met.
inline constexpr std::uint32_t kShortestStart = 1048576;
// Bytes after the fed ones that LineSplitter::feed may read (never write).
// Their values do not matter; they only have to be readable.
inline constexpr std::size_t kSplitSlack = 128;

// Totals over every line that ends in an LF. Lengths are taken after the CR
// is dropped, over-long and empty lines included.
struct LineStats {
  std::uint64_t keys = 0;            // lines handed on as keys
  std::uint64_t physical_lines = 0;  // line feeds met
  std::uint32_t shortest = kShortestStart;
  std::uint32_t longest = 0;
  // Lines over kMaxKeyLength bytes, not keys; the lines that are neither
  // keys nor over-long are the empty ones.
  std::uint64_t long_lines = 0;
};

// Splits a byte stream, fed in pieces of any size, into keys.
//
// KeySink needs one member, called once for each key in stream order:
//   void key(const unsigned char* key, std::uint32_t length);
// `key` is the start of the key buffer, holding `length` bytes (1 to
// kMaxKeyLength) followed by a zero byte. The bytes are valid only during
// the call: the next line overwrites them, so a sink that wants them later
// copies them. The call is inlined into the splitting loop, so a sink with
// little per-key work pays no call for it.
//
// The key buffer (kKeyBufferSize bytes, any address; 64-byte aligned is
// fastest for hashes) and the stats belong to the caller and are used by
// this splitter alone while it lives; the stats are up to date whenever feed
// has returned. No global state: separate splitters on separate buffers may
// run on separate threads, but one splitter is not for concurrent use.
template <class KeySink>
class LineSplitter {
 public:
  LineSplitter(unsigned char* key_buffer, LineStats& stats, KeySink& sink)
      : stats_(stats), key_(key_buffer), sink_(sink) {}

  // Takes the next n bytes of the stream, at p. The kSplitSlack bytes after
  // p + n must be readable too (the caller owns them; they are read but not
  // used, and may hold anything). Nothing of the block is referred to after
  // the call returns: a line that continues goes on in the next feed, from
  // any other buffer.
  void feed(const unsigned char* p, std::size_t n);

 private:
  static constexpr unsigned char kLF = '\n';
  static constexpr unsigned char kCR = '\r';
  static constexpr std::uint64_t kLineLengthLimit = 0xFFFFFFFFu;  // saturates
  // Lines shorter than this that lie in one fed block are copied in 16-byte
  // moves.
  static constexpr std::size_t kShortLine = 256;
  // Lines of 16 bytes to less than this are copied in kEvenCopy / 16 moves,
  // whatever their length.
  static constexpr std::size_t kEvenCopy = 128;
  static_assert(kSplitSlack >= 63, "the last block of 64 bytes starts before the end");
  static_assert(kSplitSlack >= kEvenCopy - 1,
                "the even copy reads up to kEvenCopy - 1 bytes past the LF");
  static_assert(kShortLine + 16 <= kKeyBufferSize,
                "the short-line copy stays in the key buffer");

  // The totals and the current line during one feed. A local of feed, so
  // that they stay in registers: the key stores, through unsigned char,
  // could alias any member or LineStats field and would make the compiler
  // load and store those at every line.
  struct Running {
    std::uint64_t keys;
    std::uint64_t lines;
    std::uint32_t shortest;
    std::uint32_t longest;
    std::uint64_t carried;  // bytes of the current line in earlier feeds
    const unsigned char* segment;  // first byte of the line in this block
    unsigned char* key;            // the key buffer
  };

  // Stores the bytes [p, p + n) of a line that has `stored` bytes so far,
  // as far as the key buffer reaches.
  void store(const unsigned char* p, std::size_t n, std::uint64_t stored) {
    if (stored < kKeyBufferSize) {
      const std::size_t room = static_cast<std::size_t>(kKeyBufferSize - stored);
      std::memcpy(key_ + stored, p, std::min(n, room));
    }
  }

  // Ends the lines whose LFs are the set bits of `mask` (bit i: byte i of
  // the block at b). None of them is the first byte fed, so the byte before
  // each LF is readable.
  [[gnu::always_inline]] void lines_in(const unsigned char* b,
                                       std::uint64_t mask, Running& r) {
    for (; mask != 0; mask &= mask - 1) {
      const unsigned char* q = b + __builtin_ctzll(mask);
      line_feed(q, q[-1] == kCR, r);
    }
  }

  // Ends the line whose LF is at q; cr says whether the byte before q is a
  // CR (it is not when q is the first byte fed).
  [[gnu::always_inline]] void line_feed(const unsigned char* q, bool cr,
                                        Running& r) {
    const std::size_t n = static_cast<std::size_t>(q - r.segment);
    unsigned char* const key = r.key;
    std::uint32_t length;
    if (r.carried == 0 && n < kShortLine) [[likely]] {
      // A line that began in this block: whole 16-byte moves to the start
      // of the key buffer. The sink reads the key right after these stores,
      // and a load inside one 16-byte store is forwarded at once, which the
      // overlapping wide stores of a general copy do not allow. The bytes
      // copied after the LF (slack, at the end of a block) land behind the
      // key, where nothing reads them.
      copy16(key, r.segment);
      if (n >= 16) {
        if (n < kEvenCopy) {
          for (std::size_t at = 16; at < kEvenCopy; at += 16) {
            copy16(key + at, r.segment + at);
          }
        } else {
          for (std::size_t at = 16; at <= n; at += 16) {
            copy16(key + at, r.segment + at);
          }
        }
      }
      // The CR was tested in the block, not in the copy just made, which
      // would wait for that copy's stores. An empty line's "byte before" is
      // the LF before it.
      length = static_cast<std::uint32_t>(n) - cr;
    } else {
      length = other_line(r.segment, n, cr, r.carried);
      r.carried = 0;
    }
    r.segment = q + 1;
    ++r.lines;
    r.shortest = std::min(r.shortest, length);
    r.longest = std::max(r.longest, length);
    if (length - 1 < kMaxKeyLength) {  // 1 to kMaxKeyLength
      ++r.keys;
      key[length] = 0;
      sink_.key(key, length);
    }
  }

  // A line that began in an earlier feed or is too long for the 16-byte
  // moves: stores its n bytes here (and its LF, while within the key
  // buffer) behind the `carried` ones, and returns its length, without the
  // CR when that lies in the key buffer.
  [[gnu::noinline]] std::uint32_t other_line(const unsigned char* segment,
                                             std::size_t n, bool cr,
                                             std::uint64_t carried) {
    // Without bytes in this block, the byte before the LF was stored in the
    // key buffer during an earlier feed.
    if (n == 0) {
      cr = carried != 0 && carried <= kKeyBufferSize &&
           key_[carried - 1] == kCR;
    }
    store(segment, n + 1, carried);
    std::uint64_t length = std::min<std::uint64_t>(carried + n, kLineLengthLimit);
    if (cr && length <= kKeyBufferSize) --length;
    // Only this road sees lines that long.
    if (length > kMaxKeyLength) ++stats_.long_lines;
    return static_cast<std::uint32_t>(length);
  }

  // Bit i is set when byte i of the 64 at p is an LF.
  static std::uint64_t lf_mask(const unsigned char* p) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(static_cast<char>(kLF));
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const std::uint64_t m0 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v), lf)));
    const std::uint64_t m1 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 1), lf)));
    const std::uint64_t m2 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 2), lf)));
    const std::uint64_t m3 = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(v + 3), lf)));
    return m0 | m1 << 16 | m2 << 32 | m3 << 48;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= std::uint64_t{p[i] == kLF} << i;
    return mask;
#endif
  }

  static void copy16(unsigned char* to, const unsigned char* from) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, 16);
#endif
  }

  LineStats& stats_;
  unsigned char* const key_;
  KeySink& sink_;
  std::uint64_t line_length_ = 0;  // of the current line; saturating, no LF
};

template <class KeySink>
void LineSplitter<KeySink>::feed(const unsigned char* p, std::size_t n) {
  const unsigned char* const end = p + n;
  Running r{stats_.keys, stats_.physical_lines, stats_.shortest,
            stats_.longest, line_length_, p, key_};
  // An LF as the first byte fed has no byte before it in this block; every
  // later one has.
  if (n != 0 && *p == kLF) {
    line_feed(p, false, r);
    ++p;
  }
  for (; end - p >= 64; p += 64) lines_in(p, lf_mask(p), r);
  // The last block reaches into the slack, whose LFs do not count.
  if (p < end) {
    lines_in(p, lf_mask(p) & ((std::uint64_t{1} << (end - p)) - 1), r);
  }
  // The rest of the line continues in the next bytes fed.
  const std::size_t rest = static_cast<std::size_t>(end - r.segment);
  store(r.segment, rest, r.carried);
  line_length_ = std::min<std::uint64_t>(r.carried + rest, kLineLengthLimit);
  stats_.keys = r.keys;
  stats_.physical_lines = r.lines;
  stats_.shortest = r.shortest;
  stats_.longest = r.longest;
}

}  // namespace tarn

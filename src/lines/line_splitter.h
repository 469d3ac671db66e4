// SPDX-License-Identifier: MIT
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
// of the line ends in it. A key is handed on where the sink asks for it
// (KeyPlace): always in the key buffer, the bytes between two line feeds
// copied there in one piece (whole 16-byte moves for a line that lies in one
// fed block and is shorter than 256 bytes, memcpy for the rest), or where it
// lies in the fed block, which costs no copy, and in the key buffer only when
// its line began in an earlier feed. A short line's branches depend on its
// length only where it crosses 16 and 128 bytes, so a line costs a few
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

// Where a LineSplitter hands each key on.
enum class KeyPlace {
  // At the start of the key buffer, followed by a zero byte.
  kKeyBuffer,
  // Where it lies in the fed block when its whole line does: followed by its
  // CR or LF, the rest of the block and the kSplitSlack bytes after it. A
  // line that began in an earlier feed is in the key buffer, as with
  // kKeyBuffer. The sink may read past the key's end into either, but what
  // it finds there means nothing.
  kInPlace,
};

// Splits a byte stream, fed in pieces of any size, into keys.
//
// KeySink needs one member, called once for each key in stream order:
//   void key(const unsigned char* key, std::uint32_t length);
// `key` holds `length` bytes (1 to kMaxKeyLength), at the place that kPlace
// says. The bytes are valid only during the call: the next line overwrites
// the key buffer and the next feed may reuse the block, so a sink that wants
// them later copies them. It is called from the splitting loop, where the compiler may
// inline it (Tarn's sink asks for that), so that a sink with little per-key
// work pays no call for it.
//
// The key buffer (kKeyBufferSize bytes, any address; 64-byte aligned is
// fastest for hashes) and the stats belong to the caller and are used by
// this splitter alone while it lives; the stats are up to date whenever feed
// has returned. No global state: separate splitters on separate buffers may
// run on separate threads, but one splitter is not for concurrent use.
template <class KeySink, KeyPlace kPlace = KeyPlace::kKeyBuffer>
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
  static_assert(kSplitSlack >= kEvenCopy - 1,
                "the even copy reads up to kEvenCopy - 1 bytes past the LF");
  static_assert(kShortLine + 16 <= kKeyBufferSize,
                "the short-line copy stays in the key buffer");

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
    // block when the line has bytes here, else in the key buffer (stored
    // during an earlier feed). Reading it back from the copy just made
    // would wait for that copy's stores.
    bool ends_in_cr;
    if (n != 0) {
      ends_in_cr = q[-1] == kCR;
    } else {
      ends_in_cr = line_length_ != 0 && line_length_ <= kKeyBufferSize &&
                   key_[line_length_ - 1] == kCR;
    }
    if (kPlace == KeyPlace::kInPlace && line_length_ == 0) {
      // The whole line lies in this block: the key is handed on there.
      line_length_ = std::min<std::uint64_t>(n, kLineLengthLimit);
      end_line(ends_in_cr, Zero::kNone, segment_);
    } else if (line_length_ == 0 && n < kShortLine) {
      // A line that began in this block: whole 16-byte moves to the start
      // of the key buffer. The sink reads the key right after these stores,
      // and a load inside one 16-byte store is forwarded at once, which the
      // overlapping wide stores of a general copy do not allow. The bytes
      // copied after the LF (slack, at the end of a block) land behind the
      // key; a sink may read them, but their values mean nothing. Below kEvenCopy bytes the count of
      // moves does not depend on the length, so neither does a branch: a
      // loop bounded by the length mispredicts its exit on most lines of
      // mixed lengths.
      //
      // The zero byte after the key goes into the moves too (see put_zero):
      // a key below 16 bytes gets it in its first move, with zeros after it.
      const std::uint32_t length =
          static_cast<std::uint32_t>(n) - (ends_in_cr ? 1u : 0u);
      copy16_keeping(key_, segment_, std::min(length, 16u));
      if (n >= 16) {
        if (n < kEvenCopy) {
          for (std::size_t at = 16; at < kEvenCopy; at += 16) {
            copy16(key_ + at, segment_ + at);
          }
        } else {
          for (std::size_t at = 16; at <= n; at += 16) {
            copy16(key_ + at, segment_ + at);
          }
        }
      }
      line_length_ = n;
      end_line(ends_in_cr, length < 16 ? Zero::kWritten : Zero::kMoveAgain,
               key_);
    } else {
      store(segment_, n + 1);
      grow(n);
      end_line(ends_in_cr, Zero::kByte, key_);
    }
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

  // How the zero byte after a key is written. A sink that reads whole words
  // across the key's end (Tarn's hashes do) should find each word in one
  // store, the latest to its bytes, which the core forwards to the load; a
  // single byte stored into a 16-byte move makes such a load wait until both
  // stores reach the cache. So for a line moved in 16-byte pieces the zero
  // is part of a move: the first one for a key below 16 bytes, else the 16
  // bytes around it are moved again with the zero and the bytes after it
  // masked in.
  // A key handed on in place has no zero after it (kNone).
  enum class Zero { kWritten, kMoveAgain, kByte, kNone };

  // The 16 bytes at `from` to `to`, those from `keep` on (0 to 16) zeroed.
  static void copy16_keeping(unsigned char* to, const unsigned char* from,
                             std::uint32_t keep) {
#if defined(__SSE2__)
    const __m128i kept = _mm_cmpgt_epi8(
        _mm_set1_epi8(static_cast<char>(keep)),
        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(to),
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)),
                      kept));
#else
    std::memcpy(to, from, 16);
    std::memset(to + keep, 0, 16 - keep);
#endif
  }

  void put_zero(std::uint32_t length, Zero how) {
    if (how == Zero::kMoveAgain) {
      const std::uint32_t at = length & ~15u;
      copy16_keeping(key_ + at, segment_ + at, length & 15u);
    } else if (how == Zero::kByte) {
      key_[length] = 0;
    }
  }

  void end_line(bool ends_in_cr, Zero how, const unsigned char* key) {
    ++stats_.physical_lines;
    std::uint32_t length = static_cast<std::uint32_t>(line_length_);
    line_length_ = 0;
    // One CR right before the LF is dropped, if it lies in the key buffer.
    if (ends_in_cr && length >= 1 && length <= kKeyBufferSize) --length;
    stats_.longest = std::max(stats_.longest, length);
    stats_.shortest = std::min(stats_.shortest, length);
    if (length == 0 || length > kMaxKeyLength) {
      if (length != 0) ++stats_.long_lines;
      return;
    }
    ++stats_.keys;
    put_zero(length, how);
    sink_.key(key, length);
  }

  LineStats& stats_;
  unsigned char* const key_;
  KeySink& sink_;
  std::uint64_t line_length_ = 0;  // saturating; the LF is not counted
  const unsigned char* segment_ = nullptr;  // first unstored byte of the line
};

template <class KeySink, KeyPlace kPlace>
void LineSplitter<KeySink, kPlace>::feed(const unsigned char* p, std::size_t n) {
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

}  // namespace tarn

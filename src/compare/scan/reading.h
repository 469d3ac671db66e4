// SPDX-License-Identifier: MIT
// The scan's reading: a regular file cut at line feeds into ranges, which
// the threads take in turn as they come free, each range read with pread; or
// standard input, read by one thread. Each chunk is split into keys a piece
// of kPostBytes at a time, so that a thread can hand on a piece's keys
// before it splits the next.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "functions/tarn_trio.h"
#include "input/input.h"
#include "line_splitter.h"
#include "scan/counting.h"
#include "scan/failure.h"
#include "scan/scan.h"

namespace tarn::compare {

// The one line of a read error at byte `at`, or of a file that ended there.
std::string read_error_text(const Source& source, std::uint64_t at, int error);
std::string early_end_text(const Source& source, std::uint64_t at);

// Where each of `ranges` ranges of a regular file starts: right after a
// line feed at or after an even share of the file, so that no line spans
// two. `cuts` gets ranges + 1 offsets, from 0 to the file's size; a range
// may be empty where a line is longer than a share.
bool cut_ranges(Source& source, unsigned ranges, std::vector<std::uint64_t>& cuts,
                std::string& error);

// How many ranges a file is cut into for `threads` threads: several a
// thread, taken in turn as threads come free, so that a thread slowed down
// (by a range of longer keys, or by a core it shares) holds up no other;
// each at least range_bytes.
unsigned range_count(std::uint64_t size, unsigned threads, std::uint64_t range_bytes);

// What the readers of one input share.
struct ReadShare {
  ReadShare(Source& s, FirstFailure& f, bool one_reader = false)
      : source(s), failure(f), stream(one_reader) {}
  Source& source;
  FirstFailure& failure;
  bool stream;                      // standard input: one reader
  std::vector<std::uint64_t> cuts;  // a file's ranges: [cuts[r], cuts[r + 1])
  std::atomic<std::size_t> next_range{0};
  std::atomic<std::uint64_t> bytes{0};  // read so far, by every reader
};

// One thread's reading. The handler takes
//   chunk(range, position)  before the keys of each chunk (its range and
//                           where it starts in the input),
//   key(key, length)        each key, with kTrioSlack readable bytes after it,
//   piece_end(last)         after each piece of a chunk (`last`: its last),
// and may throw BudgetExceeded, which fails the scan for memory.
template <class Handler>
class KeyReader {
 public:
  // A thread that does not read (of standard input, all but one) holds no
  // buffers.
  KeyReader(ReadShare& share, Handler& handler, bool reads)
      : share_(share),
        handler_(handler),
        reads_(reads),
        key_buffer_(reads ? kKeyBufferSize + kTrioSlack : 0),
        chunk_(reads ? kChunkBytes + kSplitSlack : 0),
        splitter_(key_buffer_.as<unsigned char>(), lines_, handler) {}

  // Reads and splits the next chunk of this thread's share; false when
  // there is no more, or after a read failed (which it records).
  bool read_next() {
    if (!reads_) return false;
    if (share_.stream) {
      const long got = share_.source.read(chunk_.as<unsigned char>(), kChunkBytes);
      if (got < 0) {
        share_.failure.fail(position_, read_error_text(share_.source, position_, errno));
        return false;
      }
      if (got == 0) return false;
      feed(static_cast<std::size_t>(got));
      return true;
    }
    while (position_ >= range_end_) {
      const std::size_t r = share_.next_range.fetch_add(1, std::memory_order_relaxed);
      if (r + 1 >= share_.cuts.size()) return false;
      range_ = r;
      position_ = share_.cuts[r];
      range_end_ = share_.cuts[r + 1];
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, range_end_ - position_));
    const long got = share_.source.read_at(chunk_.as<unsigned char>(), want, position_);
    if (got < 0) {
      share_.failure.fail(position_, read_error_text(share_.source, position_, errno));
      return false;
    }
    if (got == 0) {
      // The file is shorter than it was when it was opened.
      share_.failure.fail(position_, early_end_text(share_.source, position_));
      return false;
    }
    feed(static_cast<std::size_t>(got));
    return true;
  }

  // Gives back the chunk and the key buffer, once reading is over.
  void release() {
    chunk_ = ZeroedBlock(0);
    key_buffer_ = ZeroedBlock(0);
  }

  // Every line this thread has read.
  const LineStats& lines() const { return lines_; }

 private:
  void feed(std::size_t n) {
    handler_.chunk(range_, position_);
    try {
      for (std::size_t at = 0; at < n; at += kPostBytes) {
        const std::size_t piece = std::min(kPostBytes, n - at);
        splitter_.feed(chunk_.as<unsigned char>() + at, piece);
        handler_.piece_end(at + piece == n);
      }
    } catch (const BudgetExceeded&) {
      share_.failure.fail(0, "", true);
    }
    position_ += n;
    share_.bytes.fetch_add(n, std::memory_order_relaxed);
  }

  ReadShare& share_;
  Handler& handler_;
  bool reads_;
  LineStats lines_;
  ZeroedBlock key_buffer_;
  // On a page of its own: the kernel's copy into a buffer whose lines it
  // writes whole (not split between two) takes half the time.
  ZeroedBlock chunk_;
  LineSplitter<Handler> splitter_;
  std::uint64_t position_ = 0;
  std::uint64_t range_end_ = 0;  // of the range being read; 0 before the first
  std::size_t range_ = 0;        // its index
};

}  // namespace tarn::compare

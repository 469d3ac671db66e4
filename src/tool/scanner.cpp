// SPDX-License-Identifier: MIT
// The scanner reads the file in blocks and hands them to the line splitter,
// which hands on each key where it lies in the block; only a line that
// began in an earlier block is gathered in the key buffer.
//
// The three hash functions are the library's own, inlined from its internal
// headers (key_hashes.h): a short key costs about as much in calls as in
// hashing, and on a long one the three loops run as one. A key in the block
// is followed by its LF and the read buffer's kSplitSlack bytes at least,
// and the key buffer keeps kScanKeySlack readable bytes after its
// kKeyBufferSize, so the hashes are the forms that may read a few bytes past
// the key: they take the last bytes with whole loads and masks, with no
// branch on the key's length.
//
// Counting: with large slot tables every increment is a cache miss. The
// three slot indices of a key are prefetched and the increments made
// kPipelineDepth keys later; increments commute, so the final counts are the
// same as with one increment per hash as it comes.
#include "scanner.h"

#include <tarn/crc32_slice.h>
#include "key_hashes.h"
#include "line_splitter.h"

namespace tarn {
namespace {

static_assert(kScanKeySlack >= kKeyHashesSlack,
              "the slack forms' reads past a key stay in the key buffer");
static_assert(kSplitSlack >= kScanKeySlack,
              "the slack forms' reads past a key stay in the read buffer");

constexpr std::uint32_t kPipelineDepth = 16;  // keys in flight
static_assert((kPipelineDepth & (kPipelineDepth - 1)) == 0,
              "the ring index wraps with the 32-bit key count");

// The read buffer, with the splitter's slack behind it.
alignas(64) unsigned char g_chunk[kChunkSize + kSplitSlack];
// CRC32C2_8slice's rows for the hashes' 16-byte steps.
CrcRows16 g_crc_rows;

// The splitter's key sink: hashes each key and counts it in the slot tables.
class SlotCounter {
 public:
  explicit SlotCounter(RunState& state)
      : mask_(static_cast<std::uint32_t>(slot_count(state) - 1)),
        crc_rows_(g_crc_rows),
        tables_{slot_counters(state.slot_tables[0]),
                slot_counters(state.slot_tables[1]),
                slot_counters(state.slot_tables[2])} {
    build_crc_rows16(g_crc_rows);
    // Until kPipelineDepth keys have come, the increments made "for the
    // oldest key in flight" go to a counter outside the tables.
    for (Slots& slot : ring_) slot = Slots{{&scratch_, &scratch_, &scratch_}};
  }

  // Inlined into the splitter's loop: as a call, its prologue, epilogue and
  // the spills around it cost about as much as the counting.
  [[gnu::always_inline]] void key(const unsigned char* key,
                                  std::uint32_t length) {
    // FNV1A_Brisvalen, FNV1A_CalderwispTRIADii and CRC32C2_8slice, in order.
    // Every key has kScanKeySlack readable bytes after it, so the forms that
    // read past the key's end take the place of the library's.
    const KeyHashes h = key_hashes_slack(crc_rows_, key, length);
    count(h.value[0], h.value[1], h.value[2]);
  }

  // Makes the increments still in flight.
  void flush() {
    for (Slots& slot : ring_) {
      increment(slot);
      slot = Slots{{&scratch_, &scratch_, &scratch_}};
    }
  }

 private:
  // The counters of one key, one in each table.
  struct Slots {
    std::uint32_t* counter[kHashCount];
  };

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
    Slots& slot = ring_[next_ % kPipelineDepth];
    increment(slot);  // the oldest in flight
    slot = next;
    ++next_;
  }

  const std::uint32_t mask_;
  const CrcRows16& crc_rows_;  // CRC32C2_8slice's
  std::uint32_t* const tables_[kHashCount];
  Slots ring_[kPipelineDepth];
  std::uint32_t next_ = 0;    // wraps: kPipelineDepth divides 2^32
  std::uint32_t scratch_ = 0;
};

int read_byte(std::FILE* file) {
#if defined(_POSIX_C_SOURCE) || defined(__unix__)
  return getc_unlocked(file);
#else
  return std::getc(file);
#endif
}

}  // namespace

ScanOutcome scan_lines(RunState& state) {
  // The file's blocks go through the splitter into the slot counter; the
  // line totals go straight into the run's LineStats.
  SlotCounter counter(state);
  LineSplitter<SlotCounter, KeyPlace::kInPlace> splitter(
      state.key_buffer.start, state.line_stats, counter);
  std::uint64_t consumed = 0;
  bool short_read = false;
  // Whole chunks while more than one chunk's worth remains untaken.
  while (consumed + kChunkSize < state.file_size) {
    const std::size_t got = std::fread(g_chunk, 1, kChunkSize, state.input);
    splitter.feed(g_chunk, got);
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
  splitter.feed(g_chunk, gathered);
  counter.flush();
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

// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "line_splitter.h"
#include "run_state.h"

namespace tarn {

// Readable bytes that the scanner's hashes may take after a key: the key
// buffer is allocated with this much room after its kKeyBufferSize bytes,
// so that the longest key has it too.
inline constexpr std::uint32_t kScanKeySlack = 8;
// What RunState::key_buffer holds.
inline constexpr std::uint64_t kScanKeyBufferBytes =
    kKeyBufferSize + kScanKeySlack;

// How a scan ended: every one of file_size bytes taken, or fewer because a
// read failed or the file ended early (it shrank after it was measured).
enum class ScanEnd { kComplete, kReadFailed, kEndedEarly };

struct ScanOutcome {
  ScanEnd end = ScanEnd::kComplete;
  std::uint64_t bytes_taken = 0;  // file_size when complete
};

// Reads state.file_size bytes of state.input (block reads of 131,072 bytes
// while more than that remains, then one read per byte), splits them into
// lines at each LF, drops one CR before the LF, keeps state.line_stats and
// counts every key of 1 to 1,048,577 bytes in the three slot tables. A read
// that fails or delivers fewer bytes than asked ends the scan there; the
// outcome tells which, and the statistics then cover only the bytes taken.
// A file that grew is read for file_size bytes only. Closes the input.
// Bytes after the last LF belong to no line. state.key_buffer holds
// kScanKeyBufferBytes.
ScanOutcome scan_lines(RunState& state);

}  // namespace tarn

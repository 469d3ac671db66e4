#pragma once

#include "run_state.h"

namespace tarn {

// Reads state.file_size bytes of state.input (block reads of 131,072 bytes
// while more than that remains, then one read per byte), splits them into
// lines at each LF, drops one CR before the LF, keeps state.line_stats and
// counts every key of 1 to 1,048,577 bytes in the three slot tables. A read
// that delivers fewer bytes than asked ends the scan there. Closes the input.
// Bytes after the last LF belong to no line.
void scan_lines(RunState& state);

}  // namespace tarn

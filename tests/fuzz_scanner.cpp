// SPDX-License-Identifier: MIT
// Fuzz target: the scanner against the plain model of the line rules. The
// first byte picks the table size, the rest is the file.
#include <cstdio>
#include <cstdlib>

#include <tarn/crc32_slice.h>
#include "plain_model.h"
#include "scan_fixture.h"

// Runs one input through scan_lines and through the plain model and aborts on any difference,
// which the fuzzer reports as a crash. The scan must also end complete with all n bytes taken
// before its totals and slot tables are compared.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data,
                                      std::size_t size) {
  // The static initializer builds the CRC tables once, before the first hash needs them.
  static const bool built = (tarn::build_crc_8slice_tables(), true);
  (void)built;
  if (size == 0) return 0;
  // Gives 1 to 128 slots, so collisions are frequent.
  const std::uint32_t slot_bits = data[0] % 8;
  const unsigned char* bytes = data + 1;
  const std::size_t n = size - 1;

  tarn_test::ScanState scan(slot_bits);
  if (!scan.ok) std::abort();
  // A zero-length fmemopen may fail, so an empty file is read from /dev/null.
  scan.state.input = n == 0 ? std::fopen("/dev/null", "rb")
                            : fmemopen(const_cast<unsigned char*>(bytes), n, "rb");
  if (scan.state.input == nullptr) std::abort();
  scan.state.file_size = n;
  const tarn::ScanOutcome outcome = tarn::scan_lines(scan.state);
  if (outcome.end != tarn::ScanEnd::kComplete || outcome.bytes_taken != n) {
    std::abort();
  }
  const auto got = scan.result();
  const auto model = tarn_test::plain_scan_bytes(bytes, n, slot_bits);
  if (got.stats.keys != model.stats.keys ||
      got.stats.physical_lines != model.stats.physical_lines ||
      got.stats.shortest != model.stats.shortest ||
      got.stats.longest != model.stats.longest) {
    std::abort();
  }
  for (int h = 0; h < 3; ++h) {
    if (got.tables[h] != model.tables[h]) std::abort();
  }
  return 0;
}

// SPDX-License-Identifier: MIT
#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "clock.h"
#include <tarn/crc32_slice.h>
#include "group_decimal.h"
#include "memory.h"
#include "output.h"
#include "report.h"
#include "run_state.h"
#include "scanner.h"

namespace tarn {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr unsigned long kKeyBufferFigureKB = 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Says why the scan ended before file_size bytes, in place of the report.
void print_scan_failure(const char* path, std::uint64_t file_size,
                        const ScanOutcome& scan) {
  if (scan.end == ScanEnd::kReadFailed) {
    tarn_print("Tarn: Can't read file %s \n", path);
    return;
  }
  DecimalBuffer taken_text, size_text;
  tarn_print("Tarn: File %s ended after %s of %s bytes \n", path,
             group_decimal(scan.bytes_taken, taken_text),
             group_decimal(file_size, size_text));
}

void print_memory_denied() {
  // The leading newline ends the pending progress line, left without "OK".
  tarn_put_line("\nTarn: Needed memory allocation denied!\n");
}

// Opens `path` for reading in binary mode and measures its size. Only inputs
// whose size can be measured are accepted (regular files and block devices):
// the scanner takes exactly file_size bytes. The open does not wait on a FIFO
// that has no writer; the descriptor blocks again once it has been checked.
std::FILE* open_measured(const char* path, std::uint64_t& size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 ||
      !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  if (fseeko(file, 0, SEEK_END) != 0) {
    std::fclose(file);
    return nullptr;
  }
  const off_t end = ftello(file);
  if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  size = static_cast<std::uint64_t>(end);
  return file;
}

}  // namespace

std::int32_t parse_hash_size_in_bits(const char* text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t magnitude = 0;  // saturates just past the 32-bit range
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > kMax + 1) magnitude = kMax + 1;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > kMax) return static_cast<std::int32_t>(kMax);
  if (value < kMin) return static_cast<std::int32_t>(kMin);
  return static_cast<std::int32_t>(value);
}

int run_tarn(int argc, const char* const* argv) {
  tarn_print("Tarn - [CR]LF lines hasher, r.1 Written by the Tarn developers.\n");
  tarn_print("Note: Incoming textual file can exceed 4GB and lines can be up "
             "to %d chars long.\n",
             static_cast<int>(kNoteLineLimit));
  if (argc != 3) {
    tarn_print("Usage: Tarn TextualFile HashSizeInBits\n");
    return kExitUsage;
  }

  RunState state;
  state.HashSizeInBits = parse_hash_size_in_bits(argv[2]);
  state.slot_bits = static_cast<std::uint32_t>(state.HashSizeInBits) & 31u;

  state.input = open_measured(argv[1], state.file_size);
  if (state.input == nullptr) {
    tarn_print("Tarn: Can't open file %s \n", argv[1]);
    return kExitRun;
  }

  tarn_print("Polynomial(s) used:\n");
  tarn_print("CRC32C2_8slice: 0x8F6E37A0 \n");
  DecimalBuffer size_text;
  tarn_print("HashSizeInBits = %s\n",
             group_decimal(static_cast<std::uint32_t>(state.HashSizeInBits),
                           size_text));

  tarn_print("Allocating KEY memory %luKB ... ", kKeyBufferFigureKB);
  if (!allocate_aligned_block(state.key_buffer, kScanKeyBufferBytes,
                              PagePolicy::kPlain)) {
    print_memory_denied();
    return kExitRun;
  }
  tarn_print("OK\n");

  // 64-bit, so that 2^30 and 2^31 counters do not wrap the request.
  const std::uint64_t table_bytes = std::uint64_t{4} << state.slot_bits;
  // The kernel zeroes a page when it is first touched. Tables that fit in
  // memory are touched now, before the clock starts, so that the figure
  // measures hashing; larger ones (2^30 and 2^31 counters on most machines)
  // stay lazy and cost only the pages that keys reach.
  const PagePolicy policy = slot_table_policy(kHashCount * table_bytes);
  for (AlignedBlock& table : state.slot_tables) {
    tarn_print("Allocating HASH memory %luMB ... ",
               static_cast<unsigned long>((table_bytes + kAlignSlack) / kMiB));
    if (!allocate_aligned_block(table, table_bytes, policy)) {
      print_memory_denied();
      return kExitRun;
    }
    tarn_print("OK\n");
  }

  build_crc_8slice_tables();

  DecimalBuffer file_size_text;
  tarn_print("Hashing all the LF ending lines encountered in %s bytes long "
             "file ...\n",
             group_decimal(state.file_size, file_size_text));
  tarn_flush();

  state.clock_start = clock_ms();
  const ScanOutcome scan = scan_lines(state);
  // A partial scan gives no statistics: they would pass for the file's.
  if (scan.end == ScanEnd::kComplete) {
    print_report(state);
  } else {
    print_scan_failure(argv[1], state.file_size, scan);
  }

  release_aligned_block(state.key_buffer);
  for (AlignedBlock& table : state.slot_tables) release_aligned_block(table);
  return kExitRun;
}

}  // namespace tarn

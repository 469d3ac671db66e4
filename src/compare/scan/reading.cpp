// SPDX-License-Identifier: MIT
#include "scan/reading.h"

#include <cstring>

namespace tarn::compare {

std::string read_error_text(const Source& source, std::uint64_t at, int error) {
  return "read error in " + source.name + " after " + group_digits(at) + " bytes: " +
         std::strerror(error) + "; no result";
}

std::string early_end_text(const Source& source, std::uint64_t at) {
  // Needs a source whose size is known, as a regular file's is.
  return source.name + " ended after " + group_digits(at) + " of " +
         group_digits(*source.size) + " bytes; no result";
}

bool cut_ranges(Source& source, unsigned ranges, std::vector<std::uint64_t>& cuts,
                std::string& error) {
  const std::uint64_t size = *source.size;
  cuts.assign(1, 0);
  // Lines are mostly short: a small window finds the line feed in one read.
  std::vector<unsigned char> window(std::size_t{16} << 10);
  for (unsigned r = 1; r < ranges; ++r) {
    // Dividing first keeps the product within size: 100 bytes in 3 ranges aim at 33 and 66. Where
    // a long line pushed the last cut past this share, the search restarts at that cut's own line
    // feed and finds the same cut again, leaving an empty range.
    std::uint64_t at = std::max(cuts.back(), size / ranges * r);
    // The range starts after the first line feed at or after at - 1.
    at = at == 0 ? 0 : at - 1;
    // Stands if no line feed follows: this range and those after it are then empty.
    std::uint64_t cut = size;
    while (at < size) {
      const long got = source.read_at(window.data(),
                                      static_cast<std::size_t>(std::min<std::uint64_t>(
                                          window.size(), size - at)),
                                      at);
      if (got < 0) {
        error = read_error_text(source, at, errno);
        return false;
      }
      if (got == 0) {
        error = early_end_text(source, at);
        return false;
      }
      const auto* lf = static_cast<const unsigned char*>(
          std::memchr(window.data(), '\n', static_cast<std::size_t>(got)));
      if (lf != nullptr) {
        // Aiming at 33, the search starts at byte 32: a line feed there cuts at 33, one at byte 40
        // cuts at 41.
        cut = at + static_cast<std::uint64_t>(lf - window.data()) + 1;
        break;
      }
      at += static_cast<std::uint64_t>(got);
    }
    cuts.push_back(std::max(cut, cuts.back()));
  }
  cuts.push_back(size);
  return true;
}

unsigned range_count(std::uint64_t size, unsigned threads, std::uint64_t range_bytes) {
  // Never 0, since cut_ranges() divides by the count.
  if (threads <= 1) return 1;
  const std::uint64_t by_size =
      std::max<std::uint64_t>(1, size / std::max<std::uint64_t>(1, range_bytes));
  // A small file still gets a range for each thread: with 8 threads, a by_size of 3 becomes 8.
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(by_size, threads, std::uint64_t{threads} * kRangesPerThread));
}

}  // namespace tarn::compare

// SPDX-License-Identifier: MIT
// A Source over bytes in memory, for the tests of tarn-compare's core: as a
// file, as a stream, or as a file whose reads fail or which shrinks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "input/input.h"

namespace tarn::compare {

// Reads `bytes` as a file would: in pieces of at most the size asked, from
// any offset (read_at) or in order (read); fails with EIO at offsets from
// `fail_at` on, and ends at `ends_at` (a file that shrank). `delivered`
// counts the bytes handed out. A stream has no size and only `read`.
struct MemoryFile {
  std::size_t fail_at = std::string::npos;
  std::size_t ends_at = std::string::npos;
  std::size_t faults_after = 0;  // fail_at and ends_at only once this much was read
  bool stream = false;
  std::shared_ptr<std::atomic<std::size_t>> delivered =
      std::make_shared<std::atomic<std::size_t>>(0);
};

inline void memory_source(Source& source, std::string bytes, MemoryFile how = {}) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  source.name = "memory";
  if (!how.stream) source.size = data->size();
  auto read_at = [data, how](unsigned char* to, std::size_t n, std::uint64_t at) -> long {
    const bool faults = *how.delivered >= how.faults_after;
    const std::size_t fail_at = faults ? how.fail_at : std::string::npos;
    const std::size_t end = std::min(data->size(), faults ? how.ends_at : std::string::npos);
    if (at >= fail_at && at < end) {
      errno = EIO;
      return -1;
    }
    if (at >= end) return 0;
    const std::size_t k = std::min({n, end - at, fail_at - at});
    std::memcpy(to, data->data() + at, k);
    *how.delivered += k;
    return static_cast<long>(k);
  };
  if (!how.stream) source.read_at = read_at;
  auto position = std::make_shared<std::size_t>(0);
  source.read = [read_at, position](unsigned char* to, std::size_t n) -> long {
    const long got = read_at(to, n, *position);
    if (got > 0) *position += static_cast<std::size_t>(got);
    return got;
  };
}

}  // namespace tarn::compare

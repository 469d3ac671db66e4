// SPDX-License-Identifier: MIT
#include "memory.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#if defined(__unix__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarn {
namespace {

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

std::uint64_t page_size() {
#if defined(__unix__)
  const long size = sysconf(_SC_PAGESIZE);
  if (size > 0) return static_cast<std::uint64_t>(size);
#endif
  return 4096;
}

// Both are hints: the counts are the same whether or not they are taken.
// Only kLargePopulated blocks are advised.
void advise_pages([[maybe_unused]] unsigned char* start,
                  [[maybe_unused]] std::uint64_t size, PagePolicy policy) {
  if (policy == PagePolicy::kPlain) return;
#if defined(__linux__)
  const std::uintptr_t page = page_size();
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const std::uintptr_t last =
      (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
  if (last <= first) return;
  void* const region = reinterpret_cast<void*>(first);
#if defined(MADV_HUGEPAGE)
  madvise(region, last - first, MADV_HUGEPAGE);
#endif
  if (madvise(region, last - first, MADV_POPULATE_WRITE) == 0) return;
  if (errno == EINVAL) {
    // A kernel without MADV_POPULATE_WRITE: one write per page maps it just
    // as well.
    volatile unsigned char* p = start;
    for (std::uint64_t i = 0; i < size; i += page) p[i] = 0;
    return;
  }
  // Memory is short now: the rest stays lazy, in small pages, so that the
  // report's reads of untouched slots do not take huge pages.
#if defined(MADV_NOHUGEPAGE)
  madvise(region, last - first, MADV_NOHUGEPAGE);
#endif
#endif
}

}  // namespace

PagePolicy slot_table_policy(std::uint64_t total_bytes) {
#if defined(__unix__)
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0 &&
      total_bytes <= static_cast<std::uint64_t>(pages) * page_size() / 2) {
    return PagePolicy::kLargePopulated;
  }
#endif
  return PagePolicy::kPlain;
}

bool allocate_aligned_block(AlignedBlock& out, std::uint64_t usable,
                            PagePolicy policy) {
  if (usable > std::numeric_limits<std::size_t>::max() - kAlignSlack) {
    return false;
  }
  // calloc hands out zero pages for large blocks without touching them, so
  // the slots that no key reaches cost neither time nor physical memory.
  void* block = std::calloc(static_cast<std::size_t>(usable + kAlignSlack), 1);
  if (block == nullptr) return false;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
  out.block = block;
  out.start = static_cast<unsigned char*>(block) + (64 - address % 64);
  out.usable = usable;
  advise_pages(out.start, usable, policy);
  return true;
}

void release_aligned_block(AlignedBlock& block) {
  std::free(block.block);
  block = AlignedBlock{};
}

}  // namespace tarn

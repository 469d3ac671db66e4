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

// A mapping of `usable` bytes, rounded up to whole pages, whose start is a
// multiple of kHugePageBytes: kHugePageBytes more are mapped, then the pages
// before the first boundary and after the block are given back. A fresh
// anonymous mapping is zero.
bool map_huge_aligned([[maybe_unused]] AlignedBlock& out,
                      [[maybe_unused]] std::uint64_t usable) {
#if defined(__linux__)
  const std::uint64_t page = page_size();
  if (page > kHugePageBytes ||
      usable > std::numeric_limits<std::size_t>::max() - 2 * kHugePageBytes) {
    return false;
  }
  const std::uint64_t length = (usable + page - 1) & ~(page - 1);
  const std::uint64_t request = length + kHugePageBytes;
  void* const mapping = mmap(nullptr, static_cast<std::size_t>(request),
                             PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t start =
      (base + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  const std::uintptr_t end = start + length;
  if (start != base) munmap(mapping, start - base);
  if (base + request != end) {
    munmap(reinterpret_cast<void*>(end), base + request - end);
  }
  out.block = reinterpret_cast<void*>(start);
  out.start = reinterpret_cast<unsigned char*>(start);
  out.usable = usable;
  out.mapped = length;
  return true;
#else
  return false;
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
  if (policy == PagePolicy::kLargePopulated && map_huge_aligned(out, usable)) {
    advise_pages(out.start, usable, policy);
    return true;
  }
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
  out.mapped = 0;
  advise_pages(out.start, usable, policy);
  return true;
}

void release_aligned_block(AlignedBlock& block) {
#if defined(__linux__)
  if (block.mapped != 0) {
    munmap(block.block, static_cast<std::size_t>(block.mapped));
    block = AlignedBlock{};
    return;
  }
#endif
  std::free(block.block);
  block = AlignedBlock{};
}

}  // namespace tarn

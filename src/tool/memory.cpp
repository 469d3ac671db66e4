#include "memory.h"

#include <cstdlib>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarn {
namespace {

void advise_huge_pages([[maybe_unused]] unsigned char* start,
                       [[maybe_unused]] std::uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const std::uintptr_t last =
      (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
  if (last > first) {
    // A hint only: the counts are the same whether or not it is taken.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

}  // namespace

bool allocate_aligned_block(AlignedBlock& out, std::uint64_t usable,
                            bool large_pages) {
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
  if (large_pages) advise_huge_pages(out.start, usable);
  return true;
}

void release_aligned_block(AlignedBlock& block) {
  std::free(block.block);
  block = AlignedBlock{};
}

}  // namespace tarn

#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace varnhold::platform {
namespace {

constexpr std::size_t kMinAdvised = std::size_t{4} << 20;
constexpr std::size_t kMaxHeapGrowth = std::size_t{1} << 30;
constexpr int kMmapThreshold = 32 << 20;  // the largest glibc accepts
constexpr int kDefaultTopPad = 128 << 10;

}  // namespace

void AdviseHugePages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  if (n < kMinAdvised) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + n) & ~(page - 1);
  if (last <= first) return;
  // Advice only: a kernel without huge pages refuses it and nothing changes.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

std::size_t ReleaseWholePages(const void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + n) & ~(page - 1);
  if (last <= first) return 0;
  // Only contents are dropped: the range stays mapped and the caller's. Whatever writes to it
  // later (malloc when the block is freed) simply gets a fresh zeroed page.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - start;
}

void PopulateHeap(std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes == 0 || bytes >= kMinAdvised) return;
  // The block must come from the heap's top, not from a mapping of its own, and the top must not
  // be handed back when the block is freed into it.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxHeapGrowth));
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  // A kernel without it refuses the advice, and the pages fault in one by one as before.
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
  std::free(block);
#else
  (void)bytes;
#endif
}

void PrepareHeapForLargeWork(std::size_t bytes) {
  bytes = std::min(bytes, kMaxHeapGrowth);
  if (bytes < kMinAdvised) return;
  // Keep small and medium blocks in the one heap, and never hand it back mid-run.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxHeapGrowth));
  // A block of 16 MiB (more than a young heap has free at its top) makes malloc extend the heap
  // by the block plus the pad; freeing it leaves the whole extension free for what follows.
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  char* before = static_cast<char*>(::sbrk(0));
  void* volatile block = std::malloc(static_cast<std::size_t>(kMmapThreshold) / 2);
  std::free(block);
  char* after = static_cast<char*>(::sbrk(0));
  ::mallopt(M_TOP_PAD, kDefaultTopPad);
  // sbrk fails with (void*)-1; the heap may also have fallen back to mmap.
  if (before == reinterpret_cast<char*>(-1) || after == reinterpret_cast<char*>(-1) ||
      after <= before) {
    return;
  }
  AdviseHugePages(before, static_cast<std::size_t>(after - before));
}

}  // namespace varnhold::platform

/*
 * Checks the memory hints against what the kernel reports: /proc/self/smaps shows which mappings
 * carry huge-page advice, and mincore shows which pages are resident. The huge-page tests skip
 * where transparent huge pages are set to never. The heap tests skip under sanitizers, whose
 * allocators do not serve malloc from the heap.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnhold::platform {
namespace {

bool HugePagesOnRequest() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file marks the active mode in brackets, so both "always" and "madvise" pass; an empty read
  // (no such file) counts as no huge pages.
  return mode.find("[never]") == std::string::npos && !mode.empty();
}

struct Range {
  std::uintptr_t lo, hi;
};

// The mappings that carry the huge-page advice ("hg" in /proc/self/smaps).
std::vector<Range> AdvisedRanges() {
  // Each mapping in smaps opens with a hex "lo-hi" header and closes with its VmFlags line. The
  // last header is remembered and recorded when its flags include "hg".
  std::vector<Range> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Range current{};
  while (std::getline(smaps, line)) {
    Range r{};
    char dash = 0;
    std::istringstream head(line);
    // Field lines such as "Rss:" fail the hex read or the dash check, so only headers replace the
    // current range.
    if (head >> std::hex >> r.lo >> dash >> r.hi && dash == '-') {
      current = r;
    } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
      out.push_back(current);
    }
  }
  return out;
}

// The default argument reads smaps afresh on each call; a caller checking many addresses passes
// one snapshot instead.
bool Advised(const void* p, const std::vector<Range>& ranges = AdvisedRanges()) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  for (const Range& r : ranges) {
    if (r.lo <= addr && addr < r.hi) return true;
  }
  return false;
}

TEST(MemoryTest, AdvisesOnlyLargeRegions) {
  if (!HugePagesOnRequest()) GTEST_SKIP() << "no transparent huge pages here";
  // 8 MiB lies above the 4 MiB threshold and 1 MiB below it, so only the large mapping is expected
  // to be advised.
  constexpr std::size_t kLarge = std::size_t{8} << 20, kSmall = std::size_t{1} << 20;
  for (std::size_t size : {kLarge, kSmall}) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // An unaligned start, as a buffer inside a larger block has.
    AdviseHugePages(static_cast<char*>(p) + 100, size - 100);
    // The middle of the mapping is probed because the partial first page, skipped by the 100-byte
    // offset, is never advised.
    EXPECT_EQ(Advised(static_cast<char*>(p) + size / 2), size == kLarge) << size;
    std::memset(p, 1, size);  // the memory stays ordinary memory
    ::munmap(p, size);
  }
}

TEST(MemoryTest, PopulatedHeapServesTheNextBlocksResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not use the heap";
#elif !defined(MADV_POPULATE_WRITE)
  GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
#endif
  // The block is smaller than the populated amount, so it can come entirely from the pages
  // PopulateHeap made resident.
  constexpr std::size_t kPopulated = 512 << 10, kBlock = 384 << 10;
  PopulateHeap(kPopulated);
  char* block = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages inside the block are checked, rounded the same way as in the functions under
  // test.
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(block) + kBlock) & ~(page - 1);
  std::vector<unsigned char> resident((last - first) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, resident.data()), 0);
  std::size_t missing = 0;
  // mincore sets the low bit of a page's byte when that page is resident.
  for (unsigned char r : resident) missing += (r & 1) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0U) << "of " << resident.size() << " pages";
  std::free(block);
}

TEST(MemoryTest, ReleasesOnlyWholePagesInsideTheRange) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t offset, length;  // of the range, from the start of a 4-page mapping
    std::size_t done;            // bytes of the range reported done with
    std::vector<bool> zeroed;    // per page
  };
  // In the second case, the range runs from byte 100 to 3 * page + 100. Its whole pages are pages
  // 1 and 2, ending at 3 * page, so 3 * page - 100 bytes from its start are done with.
  const std::vector<Case> cases = {
      {0, 4 * page, 4 * page, {true, true, true, true}},
      {100, 3 * page, 3 * page - 100, {false, true, true, false}},
      {100, page, 0, {false, false, false, false}},  // no whole page inside
      {page, 2 * page + 100, 2 * page, {false, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.length);
    auto* p = static_cast<char*>(
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    // Filling with 7 makes a released page read as zeros while a kept page does not.
    std::memset(p, 7, 4 * page);
    EXPECT_EQ(ReleaseWholePages(p + c.offset, c.length), c.done);
    for (std::size_t i = 0; i < 4; ++i) {
      // The first and last byte of each page show whether all of that page was released.
      EXPECT_EQ(p[i * page] == 0 && p[i * page + page - 1] == 0, c.zeroed[i]) << "page " << i;
    }
    ::munmap(p, 4 * page);
  }
}

TEST(MemoryTest, PreparedHeapServesLaterBlocksFromAdvisedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not use the heap";
#else
  if (!HugePagesOnRequest()) GTEST_SKIP() << "no transparent huge pages here";
  // 64 MiB is above the 4 MiB minimum, so the heap grows and is advised.
  PrepareHeapForLargeWork(std::size_t{64} << 20);
  // What is allocated next, in small and medium blocks, lands in advised memory (all but what
  // was already free below the point where the heap grew).
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 4096; ++i) {
    // Both the 64-byte and the 8 KiB blocks are far below the 32 MiB mmap threshold, so both come
    // from the heap.
    blocks.push_back(std::malloc(i % 2 == 0 ? std::size_t{64} : std::size_t{8192}));
    ASSERT_NE(blocks.back(), nullptr);
  }
  // One snapshot, taken after every block exists, serves all 4096 checks.
  const auto ranges = AdvisedRanges();
  std::size_t advised = 0;
  for (void* p : blocks) {
    if (Advised(p, ranges)) ++advised;
  }
  for (void* p : blocks) std::free(p);
  // Nine in ten suffices, leaving room for blocks placed in free space below the growth.
  EXPECT_GT(advised, blocks.size() * 9 / 10);
#endif
}

}  // namespace
}  // namespace varnhold::platform

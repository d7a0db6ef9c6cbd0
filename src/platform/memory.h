// Memory hints for large answers.
//
// A roster of 100,000 minions fills a few hundred megabytes within a second. Where transparent
// huge pages are granted only on request ("madvise" mode), that memory arrives in 4 KiB pages,
// one page fault each, and on virtual machines the faults alone cost as much as all the
// decoding. These hints ask for 2 MiB pages instead; they never change what the memory holds,
// and where the kernel has no huge pages they do nothing.
//
// Thread-safety: call PrepareHeapForLargeWork before other threads allocate (the client is
// single-threaded when it reads an answer).
#pragma once

#include <cstddef>

namespace varnhold::platform {

// Asks for huge pages over the whole 4 KiB pages inside [p, p + n). Regions under 4 MiB are
// left alone: they gain little and round the resident size up to 2 MiB.
void AdviseHugePages(void* p, std::size_t n);

// About to allocate roughly `bytes` in small blocks: grows the heap once by that much (capped
// at 1 GiB of address space, which costs nothing until touched), advises it, and keeps it (no
// trimming) for the rest of the process. Allocations below 32 MiB then come from that heap.
void PrepareHeapForLargeWork(std::size_t bytes);

// About to allocate roughly `bytes` in small blocks, too few for PrepareHeapForLargeWork: makes
// that much of the heap's free top resident in one step where the kernel can
// (MADV_POPULATE_WRITE), instead of one page fault per 4 KiB page as blocks are first written;
// a one-off process that decodes a small answer faults on most of its heap. The heap is then no
// longer trimmed, and medium blocks come from it too (as after PrepareHeapForLargeWork).
void PopulateHeap(std::size_t bytes);

// Hands the whole pages inside [p, p + n) back to the system: they stay mapped but read as zeros
// from now on. For a large buffer that the caller owns and has finished reading (an answer
// already decoded), so that it and what was decoded from it are never resident in full together.
// Returns how many bytes from `p` on are done with: up to the end of the last page released, 0
// when no whole page lies inside the range.
std::size_t ReleaseWholePages(const void* p, std::size_t n);

}  // namespace varnhold::platform

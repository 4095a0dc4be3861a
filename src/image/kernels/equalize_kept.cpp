// The blocks that equalisation keeps, and the test seams that fail one of
// them and count the roads the calls took.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "image/kernels/equalize_flatten.h"
#include "image/kernels/equalize_kept.h"

namespace equalize {
namespace {

std::atomic<uint64_t> g_Allocations{0};
std::atomic<uint64_t> g_FailAt{0};        // allocation number that fails; 0 none
std::atomic<bool> g_Poison{false};        // new blocks filled with a pattern
std::atomic<uint64_t> g_Roads[kRoadCount] = {};
std::atomic<uint64_t> g_ReleaseAsked{0};

}  // namespace

void* KeptAllocate(uint64_t bytes, uint64_t align) {
    const uint64_t number = g_Allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number == g_FailAt.load(std::memory_order_relaxed)) return nullptr;
    void* p = std::aligned_alloc(align, bytes);
    if (p && align > 64) madvise(p, bytes, MADV_HUGEPAGE);
    if (p && g_Poison.load(std::memory_order_relaxed)) std::memset(p, 0xA5, bytes);
    return p;
}

bool ReleaseAsked(uint64_t* seen) {
    const uint64_t asked = g_ReleaseAsked.load(std::memory_order_relaxed);
    if (*seen == asked) return false;
    *seen = asked;
    return true;
}

void NoteRoad(Road road) { g_Roads[static_cast<int>(road)].fetch_add(1, std::memory_order_relaxed); }

void FailScratchAllocationForTesting(uint64_t n) {
    g_Poison.store(true);
    g_FailAt.store(n == 0 ? 0 : g_Allocations.load() + n);
}
void ReleaseScratchForTesting() { g_ReleaseAsked.fetch_add(1); }
uint64_t ScratchAllocationsForTesting() { return g_Allocations.load(); }
uint64_t RoadCountForTesting(Road road) { return g_Roads[static_cast<int>(road)].load(); }

}  // namespace equalize

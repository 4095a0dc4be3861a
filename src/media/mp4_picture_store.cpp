// The memory of an MP4 reader's kept pictures: mapped on first need, aligned
// to huge pages, and handed from a closing reader to the next.
#include "media/mp4_picture_store.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// The mapping no reader holds; guarded by g_IdleLock, which is taken alone.
std::mutex g_IdleLock;
uint8_t* g_IdleBase = nullptr;
uint64_t g_IdleBytes = 0;
std::atomic<bool> g_HugePages{true};

// `bytes` (a multiple of kMp4StoreAlignment) mapped at an aligned address,
// untouched; null when they cannot be mapped.
uint8_t* Map(uint64_t bytes) {
    const uint64_t padded = bytes + kMp4StoreAlignment;
    void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kMp4StoreAlignment - 1) & ~(kMp4StoreAlignment - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uint64_t tail = padded - (aligned - start) - bytes;
    if (tail) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    uint8_t* base = reinterpret_cast<uint8_t*>(aligned);
    // Advice only: where the kernel has no huge pages the mapping works as is.
    if (g_HugePages.load()) madvise(base, bytes, MADV_HUGEPAGE);
    return base;
}

// Keeps the larger of the idle mapping and this one for the next store.
void Retire(uint8_t* base, uint64_t bytes) {
    if (!base) return;
    {
        std::lock_guard<std::mutex> lock(g_IdleLock);
        if (bytes > g_IdleBytes) {
            uint8_t* const smaller = g_IdleBase;
            const uint64_t smaller_bytes = g_IdleBytes;
            g_IdleBase = base;
            g_IdleBytes = bytes;
            base = smaller;
            bytes = smaller_bytes;
        }
    }
    if (base) munmap(base, bytes);
}

// The idle mapping when it holds `bytes`; null otherwise.
uint8_t* TakeIdle(uint64_t bytes, uint64_t* mapped) {
    std::lock_guard<std::mutex> lock(g_IdleLock);
    if (!g_IdleBase || g_IdleBytes < bytes) return nullptr;
    uint8_t* const base = g_IdleBase;
    *mapped = g_IdleBytes;
    g_IdleBase = nullptr;
    g_IdleBytes = 0;
    return base;
}

}  // namespace

bool mp4_picture_store_lay(Mp4PictureStore* store, uint64_t stride, uint32_t slots) {
    const uint64_t need = stride * slots;
    const uint64_t bytes = (need + kMp4StoreAlignment - 1) & ~(kMp4StoreAlignment - 1);
    if (stride == 0 || slots == 0 || need / slots != stride || bytes < need) {
        mp4_picture_store_release(store);
        return false;
    }
    if (!store->base || store->mapped < bytes) {
        mp4_picture_store_release(store);
        uint64_t mapped = bytes;
        uint8_t* base = TakeIdle(bytes, &mapped);
        if (!base) base = Map(bytes);
        if (!base) return false;
        store->base = base;
        store->mapped = mapped;
    }
    store->stride = stride;
    store->slots = slots;
    return true;
}

void mp4_picture_store_release(Mp4PictureStore* store) {
    Retire(store->base, store->mapped);
    *store = Mp4PictureStore{};
}

uint64_t mp4_picture_store_idle_bytes() {
    std::lock_guard<std::mutex> lock(g_IdleLock);
    return g_IdleBytes;
}

void mp4_picture_store_trim() {
    uint8_t* base;
    uint64_t bytes;
    {
        std::lock_guard<std::mutex> lock(g_IdleLock);
        base = g_IdleBase;
        bytes = g_IdleBytes;
        g_IdleBase = nullptr;
        g_IdleBytes = 0;
    }
    if (base) munmap(base, bytes);
}

void mp4_picture_store_use_huge_pages(bool use) { g_HugePages.store(use); }

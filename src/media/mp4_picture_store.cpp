// The memory of an MP4 reader's kept pictures: mapped on first need, aligned
// to huge pages, touched ahead of the copies on a thread of its own, and
// handed from a closing reader to the next.
#include "media/mp4_picture_store.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "image/pool.h"

// The thread touching a store's pages ahead of its copies, front to back,
// up to `wanted`.
struct Mp4StoreFill {
    uint8_t* base;
    std::atomic<uint64_t> touched;
    std::mutex lock;  // guards the fields below; taken alone
    uint64_t wanted = 0;
    bool running = false;  // the thread goes on touching (it clears this as it ends)
    bool stop = false;
    std::thread thread;

    Mp4StoreFill(uint8_t* b, uint64_t t) : base(b), touched(t) {}
};

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The mapping no reader holds; guarded by g_IdleLock, which is taken alone.
std::mutex g_IdleLock;
uint8_t* g_IdleBase = nullptr;
uint64_t g_IdleBytes = 0;
uint64_t g_IdleTouched = 0;
std::atomic<bool> g_HugePages{true};
// Cleared when the kernel cannot fault pages in without writing them.
std::atomic<bool> g_CanPopulate{true};

// Pages are touched ahead a huge page at a time, so that a stop waits for
// one at most; a span under kFillMin is left to the copies.
constexpr uint64_t kFillStep = kMp4StoreAlignment, kFillMin = 4 * kMp4StoreAlignment;

uint64_t RoundUp(uint64_t bytes) { return (bytes + kMp4StoreAlignment - 1) & ~(kMp4StoreAlignment - 1); }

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
void Retire(uint8_t* base, uint64_t bytes, uint64_t touched) {
    if (!base) return;
    {
        std::lock_guard<std::mutex> lock(g_IdleLock);
        if (bytes > g_IdleBytes) {
            uint8_t* const smaller = g_IdleBase;
            const uint64_t smaller_bytes = g_IdleBytes;
            g_IdleBase = base;
            g_IdleBytes = bytes;
            g_IdleTouched = touched;
            base = smaller;
            bytes = smaller_bytes;
        }
    }
    if (base) munmap(base, bytes);
}

// The idle mapping when it holds `bytes`; null otherwise.
uint8_t* TakeIdle(uint64_t bytes, uint64_t* mapped, uint64_t* touched) {
    std::lock_guard<std::mutex> lock(g_IdleLock);
    if (!g_IdleBase || g_IdleBytes < bytes) return nullptr;
    uint8_t* const base = g_IdleBase;
    *mapped = g_IdleBytes;
    *touched = g_IdleTouched;
    g_IdleBase = nullptr;
    g_IdleBytes = 0;
    g_IdleTouched = 0;
    return base;
}

// A mapping of at least `bytes` (a multiple of kMp4StoreAlignment) for an
// empty store: the idle one when it fits, else a new one. False when none
// can be mapped.
bool Take(Mp4PictureStore* store, uint64_t bytes) {
    uint64_t mapped = bytes, touched = 0;
    uint8_t* base = TakeIdle(bytes, &mapped, &touched);
    if (!base) base = Map(bytes);
    if (!base) return false;
    store->base = base;
    store->mapped = mapped;
    store->touched = touched;
    return true;
}

// Faults the pages in without writing them, so that the copies into them
// may run at the same time: a huge page at a time up to what is wanted.
void Fill(Mp4StoreFill* f) {
    for (;;) {
        uint64_t at, end;
        {
            std::lock_guard<std::mutex> lock(f->lock);
            at = f->touched.load();
            if (f->stop || at >= f->wanted) {
                f->running = false;
                return;
            }
            end = at + kFillStep < f->wanted ? at + kFillStep : f->wanted;
        }
        if (madvise(f->base + at, end - at, MADV_POPULATE_WRITE) != 0) {
            // An older kernel: the copies touch the pages themselves.
            g_CanPopulate.store(false);
            std::lock_guard<std::mutex> lock(f->lock);
            f->running = false;
            return;
        }
        f->touched.store(end);
    }
}

// Stops the store's fill and keeps what it touched.
void EndFill(Mp4PictureStore* store) {
    Mp4StoreFill* const f = store->fill;
    if (!f) return;
    {
        std::lock_guard<std::mutex> lock(f->lock);
        f->stop = true;
    }
    if (f->thread.joinable()) f->thread.join();
    store->touched = f->touched.load();
    delete f;
    store->fill = nullptr;
}

}  // namespace

bool mp4_picture_store_lay(Mp4PictureStore* store, uint64_t stride, uint32_t slots) {
    const uint64_t need = stride * slots;
    const uint64_t bytes = RoundUp(need);
    if (stride == 0 || slots == 0 || need / slots != stride || bytes < need) {
        mp4_picture_store_release(store);
        return false;
    }
    if (!store->base || store->mapped < bytes) {
        mp4_picture_store_release(store);
        if (!Take(store, bytes)) return false;
    }
    store->stride = stride;
    store->slots = slots;
    return true;
}

void mp4_picture_store_touch_ahead(Mp4PictureStore* store, uint64_t map_bytes, uint64_t bytes) {
    if (!g_CanPopulate.load() || PoolGetProcessorCount() < 2) return;
    const uint64_t whole = RoundUp(map_bytes);
    if (whole < map_bytes) return;
    if (!store->base && (whole == 0 || !Take(store, whole))) return;
    const uint64_t want = RoundUp(bytes) < store->mapped ? RoundUp(bytes) : store->mapped;
    if (want < mp4_picture_store_touched(store) + kFillMin) return;
    if (!store->fill) store->fill = new (std::nothrow) Mp4StoreFill(store->base, store->touched);
    Mp4StoreFill* const f = store->fill;
    if (!f) return;
    std::lock_guard<std::mutex> lock(f->lock);
    if (want > f->wanted) f->wanted = want;
    if (f->running) return;
    // The thread before has ended (or none was started).
    if (f->thread.joinable()) f->thread.join();
    try {
        f->thread = std::thread(Fill, f);
        f->running = true;
    } catch (const std::system_error&) {
        // No thread to spare: the copies touch the pages.
    }
}

uint64_t mp4_picture_store_touched(const Mp4PictureStore* store) {
    return store->fill ? store->fill->touched.load() : store->touched;
}

void mp4_picture_store_release(Mp4PictureStore* store) {
    EndFill(store);
    Retire(store->base, store->mapped, store->touched);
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
        g_IdleTouched = 0;
    }
    if (base) munmap(base, bytes);
}

void mp4_picture_store_use_huge_pages(bool use) { g_HugePages.store(use); }

// The memory of an MP4 reader's kept pictures: one mapping laid out as
// slots of one size, reused by the next reader of the process when the
// reader that held it closes.
#pragma once

#include <cstdint>

// A mapping is taken, not filled: a page is first touched when a picture
// is copied into its slot, or just before, so a store touches as many
// pictures as it holds. The first touch of a page costs a page fault, and
// on a virtual machine that can cost more than decoding the picture (most
// where the host has taken back memory the guest left free); a reader that
// closes hands its mapping, touched, to the next one instead of unmapping
// it, and the process keeps one idle mapping (the largest) for that.
//
// With more than one processor, the pages a decode is about to fill are
// first touched ahead of it on a thread of the store's own, so that the
// faults are taken beside the decode instead of within its copies.
struct Mp4StoreFill;
struct Mp4PictureStore {
    uint8_t* base;    // null until mapped
    uint64_t mapped;  // bytes of the mapping (a multiple of kMp4StoreAlignment)
    uint64_t stride;  // bytes of a slot; 0 until laid out
    uint32_t slots;
    uint64_t touched;    // bytes from `base` known touched, when no fill runs
    Mp4StoreFill* fill;  // the thread touching ahead; null for none
};

// Mappings are aligned to and sized in huge pages, which they are advised
// to use: a fault then maps 2 MiB instead of 4 KiB.
constexpr uint64_t kMp4StoreAlignment = 2ull << 20;

// Lays out `slots` slots of `stride` bytes, reusing the store's own mapping
// or the process's idle one when large enough, else mapping anew (without
// touching it). Pictures in the old slots are lost. False, with the store
// left empty, when the memory cannot be mapped.
bool mp4_picture_store_lay(Mp4PictureStore* store, uint64_t stride, uint32_t slots);
// Touches the store's first `bytes` ahead of the copies that will fill
// them, on the store's own thread, mapping `map_bytes` first when the
// store has no mapping yet (a later lay-out keeps it when it fits). Returns
// at once; does nothing on one processor, where the copies touch the pages
// as fast, or for spans too small to be worth a thread.
void mp4_picture_store_touch_ahead(Mp4PictureStore* store, uint64_t map_bytes, uint64_t bytes);
// Bytes from the store's start touched so far, counting those the thread
// ahead has touched.
uint64_t mp4_picture_store_touched(const Mp4PictureStore* store);
// The first byte of a slot below `slots`.
inline uint8_t* mp4_picture_store_slot(const Mp4PictureStore* store, uint32_t slot) {
    return store->base + static_cast<uint64_t>(slot) * store->stride;
}
// Stops the thread touching ahead, gives the mapping to the process to
// reuse (or unmaps it, when the idle one is larger) and empties the store.
void mp4_picture_store_release(Mp4PictureStore* store);

// Bytes of the process's idle mapping (0 for none).
uint64_t mp4_picture_store_idle_bytes();
// Unmaps the idle mapping: the next store maps fresh memory (benchmarks of
// the first touch; tests).
void mp4_picture_store_trim();
// Whether mappings made from now on are advised to use huge pages (the
// default); benchmarks compare the first touch without them.
void mp4_picture_store_use_huge_pages(bool use);

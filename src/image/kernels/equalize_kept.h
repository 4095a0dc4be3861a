// Memory that equalisation keeps from call to call, so that a steady run of
// frames of one size allocates nothing: buffers that grow, backed by huge
// pages from 256 KiB up where the system offers them, and given back when a
// call fails or when what a thread keeps passes kKeptMostBytes.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace equalize {

// What one thread keeps at most between calls; a call that needed more
// gives it back as it returns.
constexpr uint64_t kKeptMostBytes = uint64_t{64} << 20;

// Every kept block is made here. Null when memory runs out (or the test
// seam of equalize_flatten.h says so); `bytes` already rounded to `align`.
void* KeptAllocate(uint64_t bytes, uint64_t align);
// Whether a test asked every thread to give back what it keeps since the
// call that read `seen` last (ReleaseScratchForTesting).
bool ReleaseAsked(uint64_t* seen);

// A buffer kept from call to call; grows, and shrinks only by Release.
// Buffers from 256 KiB up are backed by transparent huge pages where the
// system offers them: the class tables are read at random, and one huge
// page spares the lookups of hundreds of small ones.
template <class T>
class Kept {
public:
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { Release(); }
    // `fresh` (may be null) tells whether the memory is new (contents
    // undefined) rather than kept.
    T* Get(uint64_t count, bool* fresh = nullptr) {
        if (fresh) *fresh = false;
        if (count > size_) {
            Release();
            if (count > (SIZE_MAX >> 22) / sizeof(T)) return nullptr;
            const uint64_t bytes = count * sizeof(T);
            constexpr uint64_t kHuge = uint64_t{1} << 21;
            // Whole pages from a page up, so that parts laid out in pages
            // (the bands' rooms of rows) share none with other memory.
            const uint64_t align = bytes >= (uint64_t{1} << 18) ? kHuge : bytes >= 4096 ? 4096 : 64;
            data_ = static_cast<T*>(KeptAllocate((bytes + align - 1) & ~(align - 1), align));
            if (data_) size_ = count;
            if (fresh) *fresh = true;
        }
        return data_;
    }
    void Release() {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }
    uint64_t Bytes() const { return size_ * sizeof(T); }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0;
};

// Gives back every buffer of a set (a road's scratch) when the call failed
// or the set passes kKeptMostBytes: nothing a failed call left half-made
// reaches the next.
template <class... K>
void KeepOrRelease(bool ok, K&... kept) {
    const uint64_t bytes = (kept.Bytes() + ... + 0);
    if (!ok || bytes > kKeptMostBytes) (kept.Release(), ...);
}

}  // namespace equalize

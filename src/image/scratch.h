// Work buffers of a frame's size. A buffer that large made and freed on
// every call costs a page fault per page on its first write (glibc maps
// every block above 32 MB afresh and returns it on free), which can cost
// more than the work done in it. So every frame-sized work buffer of the
// kernels, the filters and the chain worker is one of these: its block
// comes from the pixel-block allocator, whose cache hands the same pages to
// the next call that asks for the same size, and an owner that keeps an
// ImgScratch (a filter, a fold) keeps its block until the size changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "image/imgbuff.h"
#include "image/pool.h"

template <class T>
class ImgScratch {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8, "plain samples only");

public:
    ImgScratch() = default;
    // `count` uncleared elements; empty when the size overflows or memory
    // runs out.
    explicit ImgScratch(uint64_t count) { Reset(count); }
    ~ImgScratch() { Release(); }
    ImgScratch(ImgScratch&& other) noexcept { Swap(other); }
    ImgScratch& operator=(ImgScratch&& other) noexcept {
        if (this != &other) {
            Release();
            Swap(other);
        }
        return *this;
    }
    ImgScratch(const ImgScratch&) = delete;
    ImgScratch& operator=(const ImgScratch&) = delete;

    // Holds `count` uncleared elements: the block held already when it has
    // exactly that size (its contents kept), else a block of the allocator.
    // False, and empty, when the size overflows or memory runs out.
    bool Reset(uint64_t count) {
        if (data_ && count == count_) return true;
        Release();
        if (count == 0) return true;
        data_ = reinterpret_cast<T*>(ImgAllocPixelsUncleared(count, sizeof(T)));
        count_ = data_ ? count : 0;
        return data_ != nullptr;
    }
    // As Reset, every element then zero.
    bool ResetZeroed(uint64_t count) {
        if (!Reset(count)) return false;
        if (data_) PoolParallelZero(data_, count_ * sizeof(T));
        return true;
    }
    // Gives the block back to the allocator.
    void Release() {
        if (data_) ImgFreePixels(reinterpret_cast<uint8_t*>(data_));
        data_ = nullptr;
        count_ = 0;
    }

    T* data() const { return data_; }
    uint64_t size() const { return count_; }
    bool empty() const { return data_ == nullptr; }
    explicit operator bool() const { return data_ != nullptr; }
    T& operator[](uint64_t i) const { return data_[i]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + count_; }

    void Swap(ImgScratch& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
    }

private:
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

// Memory that equalisation keeps from call to call: a buffer that grows and
// never shrinks, so that a steady run of frames of one size allocates
// nothing, backed by huge pages from 256 KiB up where the system offers them.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace equalize {

// A buffer kept from call to call; grows, never shrinks. Buffers from
// 256 KiB up are backed by transparent huge pages where the system offers
// them: the class tables are read at random, and one huge page spares the
// lookups of hundreds of small ones.
template <class T>
class Kept {
public:
    ~Kept() { std::free(data_); }
    // `fresh` (may be null) tells whether the memory is new (contents
    // undefined) rather than kept.
    T* Get(uint64_t count, bool* fresh = nullptr) {
        if (fresh) *fresh = false;
        if (count > size_) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            if (count > (SIZE_MAX >> 22) / sizeof(T)) return nullptr;
            const uint64_t bytes = count * sizeof(T);
            constexpr uint64_t kHuge = uint64_t{1} << 21;
            if (bytes >= (uint64_t{1} << 18)) {
                const uint64_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
                data_ = static_cast<T*>(std::aligned_alloc(kHuge, rounded));
                if (data_) madvise(data_, rounded, MADV_HUGEPAGE);
            } else {
                data_ = static_cast<T*>(std::aligned_alloc(64, (bytes + 63) & ~uint64_t{63}));
            }
            if (data_) size_ = count;
            if (fresh) *fresh = true;
        }
        return data_;
    }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace equalize

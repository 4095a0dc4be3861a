// What the convolution and median row code share: how each pixel format's
// samples are filtered, row and sample access in a region, and the walks
// over vectors and first-level-cache blocks of a row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/imgbuff.h"

namespace neighbour {
inline bool ValidImage(const CImgBuff* image) {
    return image && image->buffer && ImgFormatValid(image->buffer->format) && image->buffer->pixels;
}

// How a format's samples are filtered: sample width, samples per pixel as
// stored, filtered samples per pixel. XYZ is filtered in its 32-bit RGB
// rendering (a plane of its own).
struct Layout {
    int bits;
    int stride;
    int channels;
};

inline Layout LayoutOf(int32_t format) {
    switch (format) {
        case kImgGray8: return {8, 1, 1};
        case kImgGray16: return {16, 1, 1};
        case kImgGray32: return {32, 1, 1};
        case kImgRgb8: return {8, 3, 3};
        case kImgCmyk8: return {8, 4, 3};
        case kImgRgb16:
        case kImgHsv16: return {16, 3, 3};
        default: return {32, 3, 3};  // RGB32, and XYZ as its RGB32 plane
    }
}

// The 32-bit RGB rendering of an XYZ image, three u32 per pixel.
inline void XyzRgb(const C_ImgBuff& b, std::vector<uint32_t>* out) {
    out->resize(static_cast<size_t>(b.width) * b.height * 3);
    uint32_t* p = out->data();
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x, p += 3) b.GetPixelRgb32(x, y, &p[0], &p[1], &p[2]);
}

template <class T>
const T* SampleRow(const C_ImgBuff& b, const uint32_t* xyz, int32_t y) {
    if (xyz) return reinterpret_cast<const T*>(xyz + static_cast<size_t>(b.width) * 3 * y);
    return reinterpret_cast<const T*>(b.PixelAt(0, y));
}

template <class T>
T* DestSamples(C_ImgBuff& b, int32_t x, int32_t y) {
    return reinterpret_cast<T*>(b.PixelAt(x, y));
}


// f(s) for every vector of `step` samples from a to b (b - a >= step); the
// last one overlaps the one before rather than leaving a tail.
template <class F>
inline void ForEachVector(int64_t a, int64_t b, int64_t step, F&& f) {
    int64_t s = a;
    for (; s + step <= b; s += step) f(s);
    if (s < b) f(b - step);
}

// f(b0, b1) for blocks of at most `block` samples from s0 to s1 (s1 - s0 >=
// step), each at least `step` long (a short last one overlaps the one
// before), so that a row's scratch stays in the first-level cache.
template <class F>
inline void ForEachBlock(int64_t s0, int64_t s1, int64_t block, int64_t step, F&& f) {
    for (int64_t b0 = s0; b0 < s1; b0 += block) {
        const int64_t b1 = std::min(b0 + block, s1);
        f(std::min(b0, b1 - step), b1);
    }
}

// Bytes of column sums (or sorted columns) per class (or rank) and block.
constexpr int64_t kBlockBytes = 4096;

}  // namespace neighbour

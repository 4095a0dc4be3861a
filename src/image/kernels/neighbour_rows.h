// What the convolution and median row code share: their jobs and row
// workers, how each pixel format's samples are filtered, row and sample
// access in a region, and the walks over vectors and first-level-cache
// blocks of a row.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "image/imgbuff.h"

// Job of the 3 x 3 and median row workers; item i is region row y0 + i.
struct ImgNeighbourJob {
    CImgBuff* image;        // destination
    const CImgBuff* copy;   // the region, in the image's format
    uint64_t n;             // window size (3 for the convolution)
    const double* kernel;   // nine weights, row-major; null for the median
    int32_t x0, y0, x1, y1;
    std::atomic<int32_t> result;  // 1; median workers lower it to 0 when out of memory
    const uint32_t* xyzRgb;       // XYZ copies: their 32-bit RGB rendering, 3 per pixel
};

// Job of the integer convolution's row worker.
struct ImgConvolveJob {
    CImgBuff* image;
    const CImgBuff* copy;
    uint64_t n;
    const int32_t* kernel;  // n x n, row-major
    int32_t divisor;        // 1 when normalising
    int32_t normalise;
    int32_t x0, y0, x1, y1;
    // The copy's samples as filtered: grey and RGB as stored, CMYK, HSV and
    // XYZ in their RGB rendering; and the accumulator width (32, 64, 128)
    // that no sum can overflow.
    const void* samples;
    int32_t sampleBits;
    int32_t channels;
    int32_t accumulatorBits;
};

// Row workers.
void ImgConvolve3x3Rows(void* job, uint64_t first, uint64_t count);  // ImgNeighbourJob
void ImgMedianRows(void* job, uint64_t first, uint64_t count);       // ImgNeighbourJob
void ImgConvolveRows(void* job, uint64_t first, uint64_t count);     // ImgConvolveJob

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

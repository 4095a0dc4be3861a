// The scoring of template matching, shared by the matcher's files: the
// samples of one whole-pixel scan in the layouts the position sums read, the
// sums over the template at several positions at once, and the scores
// ImgCompareImages gives, made from exact integer sums.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "image/imgbuff.h"
#include "image/kernels/image_compare.h"
#include "image/scratch.h"

// The samples of one scan: the window's samples (one or three bytes per
// pixel, the window's top-left position at `a`) and the template's, with
// the template's sums.
struct MatchSamples {
    const uint8_t* a = nullptr;
    int64_t aStride = 0;
    int32_t channels = 1;
    int32_t L = 0;            // template row in bytes
    int32_t h = 0;            // template rows
    int32_t regionWidth = 0;  // window columns + template width - 1, in pixels
    int64_t n = 0;            // samples per position
    int32_t method = 0;
    const uint8_t* b = nullptr;  // template rows, L bytes each
    // The search region's samples when they are not read in place (up to a
    // frame's size: a work buffer of the pixel-block allocator), and the
    // template's when it is not 8-bit in the scan's sampling.
    ImgScratch<uint8_t> ownA;
    std::unique_ptr<uint8_t[]> ownB;
    uint64_t sumB = 0, squaresB = 0;
    double rootSquaresB = 0.0;

    // The vector sums: the level read when the scan was prepared, whether
    // products go through byte dot products (the template then less 128
    // as signed bytes), and the template's rows `padStride` samples apart,
    // zero after L (bytes for differences and dot products, 16-bit samples
    // for the other products).
    int32_t level = 0;
    bool vnni = false;
    int64_t padStride = 0;
    std::unique_ptr<uint8_t[]> padded;
    std::unique_ptr<int16_t[]> wide;

    // The correlation's product sums of every position, when the FFT
    // road made them (template_fft_sums.cpp): position (x0 + c, y0 + r) at
    // cross[r * crossStride + c].
    ImgScratch<uint64_t> cross;
    int64_t crossStride = 0;

    // Sums |a - b| of `count` positions `channels` bytes apart from `at`
    // (a run of a row's positions: the more, the less each costs).
    void Differences(const uint8_t* at, int32_t count, uint64_t* out) const;
    // Sums a b of `count` positions from `at`, given their sums of a.
    void Products(const uint8_t* at, int32_t count, const uint64_t* sumA, uint64_t* out) const;
};

// The samples of the window (x0, y0)-(x1, y1) of level image A, whose pixel
// (0, 0) stands for level position (ax, ay), and of template B; false when
// memory runs out or `cancel` (null: none), asked before each row of a
// region that is converted, says stop.
class MatchCancelCheck;
bool MatchPrepareSamples(const C_ImgBuff& A, int32_t ax, int32_t ay, const C_ImgBuff& B, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         int32_t method, int32_t sampling, MatchSamples* s, MatchCancelCheck* cancel = nullptr);

// Whether a handle holds pixels of a valid format.
inline bool MatchHasPixels(const CImgBuff* h) { return h && h->buffer && ImgFormatValid(h->buffer->format) && h->buffer->pixels; }

// Sum and sum of squares of n bytes.
void MatchByteSums(const uint8_t* p, int64_t n, uint64_t* sum, uint64_t* squares);

// Column sums of grey samples: `rows` rows of n samples from p (rows
// `stride` apart), their sums and sums of squares per column added to
// (add) or taken from colS and colQ.
void MatchColumnSums(const uint8_t* p, int64_t stride, int64_t rows, int64_t n, uint64_t* colS, uint64_t* colQ, bool add);

// n sum ab - sum a sum b = n sum (a - mean a)(b - mean b), exactly, as a
// double. Inline, as the two below: the scan calls them for every position.
inline double MatchCentredProducts(int64_t n, uint64_t sumA, uint64_t sumB, uint64_t products) {
    int64_t nab, ab, centred;
    if (!__builtin_mul_overflow(n, static_cast<int64_t>(products), &nab) &&
        !__builtin_mul_overflow(static_cast<int64_t>(sumA), static_cast<int64_t>(sumB), &ab) &&
        !__builtin_sub_overflow(nab, ab, &centred))
        return static_cast<double>(centred);
    return static_cast<double>(static_cast<__int128>(n) * static_cast<__int128>(products) -
                               static_cast<__int128>(sumA) * static_cast<__int128>(sumB));
}

// The correlation score of a position from its centred products and sum of
// squares (-1.0 where either side's squares are 0).
inline double MatchCorrelationScore(int64_t n, double rootSquaresB, double centred, uint64_t squaresA) {
    const double norm = rootSquaresB * std::sqrt(static_cast<double>(squaresA));
    if (!(norm > 0.0)) return -1.0;
    return ImgCompareCorrelationScore(centred / static_cast<double>(n) / norm);
}

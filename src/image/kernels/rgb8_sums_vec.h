// Weighted sums of the channels of 8-bit RGB pixels, a vector of pixels at a
// time, for kernels written with the members of simd_vec.h: the pixels as
// pairs of 16-bit samples, the exact division of the sums by 1000, and the
// weighted grey (colour-to-grey conversion, grey component extraction, RGB
// to I420).
#pragma once

#include "image/kernels/simd_vec.h"

// Byte shuffles of four pixels at bytes o .. o + 11 of a 16-byte block
// (o = 0, or 4 for the last four pixels of a 48-byte block, loaded so as not
// to read past it): R and G as the 16-bit halves of one 32-bit lane (rg),
// B alone in the low half of another (b). Four blocks alike, for every width.
struct ImgRgb8PairMasks {
    int8_t rg[2][64] = {};
    int8_t b[2][64] = {};
    constexpr ImgRgb8PairMasks() {
        for (int o = 0; o < 2; ++o)
            for (int block = 0; block < 4; ++block)
                for (int px = 0; px < 4; ++px) {
                    const int at = 4 * o + 3 * px, lane = 16 * block + 4 * px;
                    rg[o][lane] = static_cast<int8_t>(at);
                    rg[o][lane + 1] = -1;
                    rg[o][lane + 2] = static_cast<int8_t>(at + 1);
                    rg[o][lane + 3] = -1;
                    b[o][lane] = static_cast<int8_t>(at + 2);
                    b[o][lane + 1] = b[o][lane + 2] = b[o][lane + 3] = -1;
                }
    }
};
inline constexpr ImgRgb8PairMasks kImgRgb8PairMasks{};

// Group g (0-3) of the V::kBytes pixels at p (3 x V::kBytes bytes): each
// 16-byte block k of the vector takes pixels 16k .. 16k + 15, the group
// their pixels 4g .. 4g + 3, as (R, G) pairs in rg and (B, 0) in b, one
// pixel a 32-bit lane. Sums of groups 0 and 1 (or 2 and 3) narrowed by
// Narrow32To16, and those two by Narrow16To8, come back in pixel order.
template <class V>
void ImgRgb8Group(const uint8_t* p, int g, typename V::I& rg, typename V::I& b) {
    constexpr const ImgRgb8PairMasks& m = kImgRgb8PairMasks;
    const int o = g == 3 ? 1 : 0;
    const typename V::I v = V::LoadBlocks(p + 12 * g - 4 * o, 48);
    rg = V::ShuffleBlockBytes(v, V::Load(m.rg[o]));
    b = V::ShuffleBlockBytes(v, V::Load(m.b[o]));
}

// (crg . (R, G) + cb . B + bias) / 8 of a group: exact 32-bit sums, as long
// as the products and the bias stay within them.
template <class V>
typename V::I ImgRgb8Eighths(const typename V::I& rg, const typename V::I& b, const typename V::I& crg, const typename V::I& cb,
                             const typename V::I& bias) {
    return V::ShiftRight32(V::Add32(V::Add32(V::MulAddPairs16(rg, crg), V::MulAddPairs16(b, cb)), bias), 3);
}

// y / 125 of 16-bit lanes y below 59074, exactly: (y x 33555) >> 22, since
// 33555 x 125 - 2^22 = 71 and 71 x y < 2^22 keeps the error below one 125th.
template <class V>
typename V::I ImgDiv125(const typename V::I& y) {
    return V::ShiftRight16(V::MulHiU16(y, V::Set16(static_cast<int16_t>(33555))), 6);
}

// The grey bytes, (299 R + 587 G + 114 B + 500) / 1000, of the V::kBytes
// pixels at p: x / 8 of the sums x <= 255500 fits a 16-bit lane, and
// ImgDiv125 of it gives x / 1000.
template <class V>
typename V::I ImgGreyOfRgb8(const uint8_t* p) {
    using I = typename V::I;
    const I crg = V::Set32(299 | (587 << 16)), cb = V::Set32(114), bias = V::Set32(500);
    I y[4];
    for (int g = 0; g < 4; ++g) {
        I rg, b;
        ImgRgb8Group<V>(p, g, rg, b);
        y[g] = ImgRgb8Eighths<V>(rg, b, crg, cb, bias);
    }
    return V::Narrow16To8(ImgDiv125<V>(V::Narrow32To16(y[0], y[1])), ImgDiv125<V>(V::Narrow32To16(y[2], y[3])));
}

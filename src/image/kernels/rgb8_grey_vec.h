// The weighted grey of 8-bit RGB pixels, (299 R + 587 G + 114 B + 500) /
// 1000, for a vector of pixels at a time in kernels written with the members
// of simd_vec.h (colour-to-grey conversion and grey component extraction).
#pragma once

#include "image/kernels/simd_vec.h"

// The grey bytes of V::kBytes pixels whose channels are the bytes of r, g
// and b. The sums x <= 255500 are exact in 32-bit lanes (pairs of 16-bit
// samples times their weights); x / 8 fits a 16-bit lane, and its quotient
// by 125 is (y x 33555) >> 22 exactly for every y below 32768
// (33555 x 125 - 2^22 = 71 and 71 x 32767 < 2^22).
template <class V>
typename V::I ImgGreyOfRgb8(const typename V::I& r, const typename V::I& g, const typename V::I& b) {
    using I = typename V::I;
    const I rg = V::Set32(299 | (587 << 16)), bc = V::Set32(114 | (500 << 16));
    const I one = V::Set16(1), magic = V::Set16(static_cast<int16_t>(33555));
    // Sixteen-bit lanes of one half of the bytes (Widen8To16Lo or Hi).
    const auto half = [&](const I& r16, const I& g16, const I& b16) {
        const I lo = V::Add32(V::MulAddPairs16(V::Interleave16Lo(r16, g16), rg), V::MulAddPairs16(V::Interleave16Lo(b16, one), bc));
        const I hi = V::Add32(V::MulAddPairs16(V::Interleave16Hi(r16, g16), rg), V::MulAddPairs16(V::Interleave16Hi(b16, one), bc));
        const I y = V::Narrow32To16(V::ShiftRight32(lo, 3), V::ShiftRight32(hi, 3));
        return V::ShiftRight16(V::MulHiU16(y, magic), 6);
    };
    return V::Narrow16To8(half(V::Widen8To16Lo(r), V::Widen8To16Lo(g), V::Widen8To16Lo(b)),
                          half(V::Widen8To16Hi(r), V::Widen8To16Hi(g), V::Widen8To16Hi(b)));
}

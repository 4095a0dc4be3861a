// RGB ↔ I420 with the codecs' integer formulas. The matrix of a conversion
// to RGB is chosen once per call and its coefficients held in registers
// for the whole row. Every quotient is a
// truncating division by 1000 of a numerator that is never negative where
// it matters (a negative colour numerator clamps to 0 either way), so the
// vector rows divide by 8 with a shift and then by 125 with an exact
// multiply-high of the 16-bit remainder; both give floor(n / 1000).
#include "media/i420.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "image/kernels/rgb8_sums_vec.h"
#include "image/pool.h"

namespace {

// n / 1000 truncated toward zero and clamped to a byte.
inline uint8_t ColourByte(int32_t n) {
    if (n < 0) return 0;
    n /= 1000;
    return static_cast<uint8_t>(n > 255 ? 255 : n);
}

inline void YuvToRgb(int32_t y, int32_t u, int32_t v, uint8_t* out, const I420Matrix& m) {
    const int32_t ty = m.luma * (y - m.luma_offset);
    u -= 128;
    v -= 128;
    out[0] = ColourByte(ty + m.red_v * v);
    out[1] = ColourByte(ty - m.green_u * u - m.green_v * v);
    out[2] = ColourByte(ty + m.blue_u * u);
}

// Coefficients of the matrices and ranges, from Kr and Kb: with the luma
// scale s (255 / 219 limited, 1 full) and chroma scale c (255 / 224, 1),
// red_v = 2c(1 - Kr), blue_u = 2c(1 - Kb), green_u = 2c(1 - Kb)Kb / Kg,
// green_v = 2c(1 - Kr)Kr / Kg, each times 1000 and rounded.
constexpr I420Matrix kMatrices[][2] = {
    {{1164, 16, 1793, 213, 533, 2112}, {1000, 0, 1575, 187, 468, 1856}},  // BT.709: Kr 0.2126, Kb 0.0722
    {{1164, 16, 1594, 378, 810, 2026}, {1000, 0, 1400, 332, 712, 1780}},  // FCC: 0.30, 0.11
    {{1164, 16, 1596, 392, 813, 2017}, {1000, 0, 1402, 344, 714, 1772}},  // BT.601: 0.299, 0.114
    {{1164, 16, 1794, 258, 543, 2079}, {1000, 0, 1576, 227, 477, 1826}},  // SMPTE 240M: 0.212, 0.087
    {{1164, 16, 1679, 187, 650, 2142}, {1000, 0, 1475, 165, 571, 1881}},  // BT.2020: 0.2627, 0.0593
};

inline int32_t LumaOf(const uint8_t* p) { return (183 * p[0] + 614 * p[1] + 62 * p[2] + 16000) / 1000; }
inline int32_t BlueDiffOf(const uint8_t* p) { return (439 * p[2] - 339 * p[1] - 101 * p[0] + 128000) / 1000; }
inline int32_t RedDiffOf(const uint8_t* p) { return (439 * p[0] - 399 * p[1] - 40 * p[2] + 128000) / 1000; }

// Pixels [x, n) of one row, chroma from column x / 2.
void ConvertRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t x, uint64_t n,
                      const I420Matrix& m) {
    for (; x < n; ++x) YuvToRgb(y[x], u[x / 2], v[x / 2], out + 3 * x, m);
}

// Luma of row pixels [x, w) and, for the second row of a pair, chroma of
// the blocks from x / 2 up to w / 2.
void RgbRowPairScalar(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v,
                      uint64_t x, uint64_t w) {
    for (uint64_t i = x; i < w; ++i) ya[i] = static_cast<uint8_t>(LumaOf(a + 3 * i));
    if (!b) return;
    for (uint64_t i = x; i < w; ++i) yb[i] = static_cast<uint8_t>(LumaOf(b + 3 * i));
    for (uint64_t k = x / 2; k < w / 2; ++k) {
        const uint8_t* p = a + 6 * k;
        const uint8_t* q = b + 6 * k;
        u[k] = static_cast<uint8_t>(
            (BlueDiffOf(p) + BlueDiffOf(p + 3) + BlueDiffOf(q) + BlueDiffOf(q + 3)) >> 2);
        v[k] = static_cast<uint8_t>((RedDiffOf(p) + RedDiffOf(p + 3) + RedDiffOf(q) + RedDiffOf(q + 3)) >> 2);
    }
}

// The vector rows, with the members of simd_vec.h: 16-bit lanes of
// samples in pairs times pairs of coefficients give exact 32-bit sums,
// divided by 1000 as by 8, then by 125 (ImgDiv125).

// Two 16-bit coefficients in one 32-bit lane: `low` for the first of a
// pair of samples, `high` for the second.
inline int32_t CoefficientPair(int32_t low, int32_t high) {
    return static_cast<int32_t>((static_cast<uint32_t>(low) & 0xFFFFu) | (static_cast<uint32_t>(high) << 16));
}

// I420 to RGB, V::kBytes pixels of one row per step; sets *done to the
// pixels done. Bytes 0-7 of each 16-byte block of luma (Widen8To16Lo) meet
// chroma samples 0-3 of the block's eight, each twice (Interleave16Lo of
// the chroma with itself), bytes 8-15 samples 4-7.
struct ConvertRowVec {
    // floor(n / 1000) of 32-bit n clamped to 0 .. 255999, as 16-bit lanes:
    // a, b hold the pixels that Interleave16Lo and Hi paired.
    template <class V>
    static typename V::I ColourWords(const typename V::I& a, const typename V::I& b) {
        const typename V::I zero = V::Zero(), top = V::Set32(255999);
        return ImgDiv125<V>(V::Narrow32To16(V::ShiftRight32(V::MinSigned32(V::MaxSigned32(a, zero), top), 3),
                                          V::ShiftRight32(V::MinSigned32(V::MaxSigned32(b, zero), top), 3)));
    }
    template <class V>
    static bool Run(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t n, const I420Matrix* matrix,
                    uint64_t* done) {
        using I = typename V::I;
        const I420Matrix& m = *matrix;
        const I c16 = V::Set16(static_cast<int16_t>(m.luma_offset)), c128 = V::Set16(128);
        const I kR = V::Set32(CoefficientPair(m.luma, m.red_v)), kGu = V::Set32(CoefficientPair(m.luma, -m.green_u));
        const I kGv = V::Set32(CoefficientPair(-m.green_v, 0)), kB = V::Set32(CoefficientPair(m.luma, m.blue_u));
        const I zero = V::Zero();
        uint64_t x = 0;
        for (; x + V::kBytes <= n; x += V::kBytes) {
            const I y8 = V::Load(y + x), u16 = V::LoadBytesTo16(u + x / 2), v16 = V::LoadBytesTo16(v + x / 2);
            I r[2], g[2], b[2];
            for (int h = 0; h < 2; ++h) {
                const I yy = V::Sub16(h ? V::Widen8To16Hi(y8) : V::Widen8To16Lo(y8), c16);
                const I uu = V::Sub16(h ? V::Interleave16Hi(u16, u16) : V::Interleave16Lo(u16, u16), c128);
                const I vv = V::Sub16(h ? V::Interleave16Hi(v16, v16) : V::Interleave16Lo(v16, v16), c128);
                const I yuLo = V::Interleave16Lo(yy, uu), yuHi = V::Interleave16Hi(yy, uu);
                const I yvLo = V::Interleave16Lo(yy, vv), yvHi = V::Interleave16Hi(yy, vv);
                const I v0Lo = V::Interleave16Lo(vv, zero), v0Hi = V::Interleave16Hi(vv, zero);
                r[h] = ColourWords<V>(V::MulAddPairs16(yvLo, kR), V::MulAddPairs16(yvHi, kR));
                g[h] = ColourWords<V>(V::Add32(V::MulAddPairs16(yuLo, kGu), V::MulAddPairs16(v0Lo, kGv)),
                                      V::Add32(V::MulAddPairs16(yuHi, kGu), V::MulAddPairs16(v0Hi, kGv)));
                b[h] = ColourWords<V>(V::MulAddPairs16(yuLo, kB), V::MulAddPairs16(yuHi, kB));
            }
            V::StoreInterleaved3(out + 3 * x, V::Narrow16To8(r[0], r[1]), V::Narrow16To8(g[0], g[1]), V::Narrow16To8(b[0], b[1]));
        }
        *done = x;
        return true;
    }
};

// RGB to I420, V::kBytes pixels of rows a and b (b null for a lone last
// row) per step; sets *done to the pixels done.
struct RgbRowPairVec {
    // The luma bytes of row p's pixels, and their U and V words: index 0
    // for pixels 0-7 of each 16-pixel block of the vector, 1 for 8-15
    // (ImgRgb8Group).
    template <class V>
    static typename V::I Row(const uint8_t* p, typename V::I* uw, typename V::I* vw) {
        using I = typename V::I;
        const I cy = V::Set32(CoefficientPair(183, 614)), cyb = V::Set32(62), by = V::Set32(16000);
        const I cu = V::Set32(CoefficientPair(-101, -339)), cub = V::Set32(439);
        const I cv = V::Set32(CoefficientPair(439, -399)), cvb = V::Set32(CoefficientPair(-40, 0)), bc = V::Set32(128000);
        I rg[4], b[4];
        for (int g = 0; g < 4; ++g) ImgRgb8Group<V>(p, g, rg[g], b[g]);
        const auto words = [&](int g, const I& crg, const I& cb, const I& bias) {
            return ImgDiv125<V>(V::Narrow32To16(ImgRgb8Eighths<V>(rg[g], b[g], crg, cb, bias), ImgRgb8Eighths<V>(rg[g + 1], b[g + 1], crg, cb, bias)));
        };
        for (int h = 0; h < 2; ++h) {
            uw[h] = words(2 * h, cu, cub, bc);
            vw[h] = words(2 * h, cv, cvb, bc);
        }
        return V::Narrow16To8(words(0, cy, cyb, by), words(2, cy, cyb, by));
    }
    // The block averages of two rows' words, kBytes / 2 of them in order:
    // the pairs of pixels of each half of a 16-pixel block sum in 32-bit
    // lanes, which Narrow32To16 puts back in order.
    template <class V>
    static typename V::I Blocks(const typename V::I* a, const typename V::I* b) {
        using I = typename V::I;
        const I ones = V::Set16(1);
        const I lo = V::ShiftRight32(V::MulAddPairs16(V::Add16(a[0], b[0]), ones), 2);
        const I hi = V::ShiftRight32(V::MulAddPairs16(V::Add16(a[1], b[1]), ones), 2);
        return V::Narrow32To16(lo, hi);
    }
    template <class V>
    static bool Run(const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb, uint8_t* u, uint8_t* v, uint64_t w, uint64_t* done) {
        using I = typename V::I;
        uint64_t x = 0;
        for (; x + V::kBytes <= w; x += V::kBytes) {
            I ua[2], va[2];
            V::Store(ya + x, Row<V>(a + 3 * x, ua, va));
            if (!b) continue;
            I ub[2], vb[2];
            V::Store(yb + x, Row<V>(b + 3 * x, ub, vb));
            V::Store16ToBytes(u + x / 2, Blocks<V>(ua, ub));
            V::Store16ToBytes(v + x / 2, Blocks<V>(va, vb));
        }
        *done = x;
        return true;
    }
};

struct ToI420Job {
    uint64_t width, height;
    const uint8_t* rgb;
    uint8_t *y, *u, *v;
};

void ToI420Pairs(void* ctx, uint64_t first, uint64_t count) {
    const ToI420Job& j = *static_cast<const ToI420Job*>(ctx);
    const int32_t level = ImgSimdLevel();
    for (uint64_t pair = first; pair < first + count; ++pair) {
        const uint64_t row = 2 * pair;
        const uint8_t* a = j.rgb + row * j.width * 3;
        const uint8_t* b = row + 1 < j.height ? a + j.width * 3 : nullptr;
        uint8_t* ya = j.y + row * j.width;
        uint8_t* u = j.u + pair * (j.width / 2);
        uint8_t* v = j.v + pair * (j.width / 2);
        uint64_t x = 0;
        ImgSimdRun<RgbRowPairVec>(level, a, b, ya, ya + j.width, u, v, j.width, &x);
        RgbRowPairScalar(a, b, ya, ya + j.width, u, v, x, j.width);
    }
}

struct ToRgbJob {
    uint64_t width, height, picture_width, picture_height;
    const uint8_t *y, *u, *v;
    uint8_t* out;
    uint64_t y_stride, uv_stride;
    I420Matrix matrix;
};

// One row resampled from p picture pixels to w output pixels, wider or
// narrower, by linear interpolation between the two nearest samples.
void StretchRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t w, uint64_t p,
                const I420Matrix& m) {
    const uint64_t last = p - 1, chroma_last = (p + 1) / 2 - 1;
    for (uint64_t x = 0; x < w; ++x) {
        const double f = static_cast<double>(x) * static_cast<double>(p) / static_cast<double>(w);
        const uint64_t i = static_cast<uint64_t>(f);
        const double t = f - static_cast<double>(i);
        const uint64_t i1 = std::min(i + 1, last);
        const uint64_t c = i / 2, c1 = std::min(i / 2 + 1, chroma_last);
        auto mix = [t](uint8_t a, uint8_t b) {
            return static_cast<int32_t>(static_cast<uint8_t>(a * (1.0 - t) + b * t));
        };
        YuvToRgb(mix(y[i], y[i1]), mix(u[c], u[c1]), mix(v[c], v[c1]), out + 3 * x, m);
    }
}

void ToRgbRows(void* ctx, uint64_t first, uint64_t count) {
    const ToRgbJob& j = *static_cast<const ToRgbJob*>(ctx);
    const I420Matrix m = j.matrix;
    const int32_t level = ImgSimdLevel();
    for (uint64_t row = first; row < first + count; ++row) {
        uint8_t* out = j.out + row * j.width * 3;
        if (row >= j.picture_height || j.picture_width == 0) {
            memset(out, 0, j.width * 3);
            continue;
        }
        const uint8_t* y = j.y + row * j.y_stride;
        const uint8_t* u = j.u + (row / 2) * j.uv_stride;
        const uint8_t* v = j.v + (row / 2) * j.uv_stride;
        if (j.width != j.picture_width && j.picture_width <= j.y_stride) {
            StretchRow(y, u, v, out, j.width, j.picture_width, m);
            continue;
        }
        // The picture's pixels as they are, never past the stride.
        const uint64_t n = std::min(j.width, std::min(j.picture_width, j.y_stride));
        uint64_t x = 0;
        ImgSimdRun<ConvertRowVec>(level, y, u, v, out, n, &m, &x);
        ConvertRowScalar(y, u, v, out, x, n, m);
        memset(out + 3 * n, 0, (j.width - n) * 3);
    }
}

}  // namespace

void rgb_to_i420(uint64_t width, uint64_t height, const uint8_t* rgb, uint8_t* y, uint8_t* u, uint8_t* v) {
    if (width == 0 || height == 0) return;
    ToI420Job job{width, height, rgb, y, u, v};
    PoolParallelFor(ToI420Pairs, &job, (height + 1) / 2);
}

const I420Matrix* i420_matrix(uint32_t matrix_coefficients, bool full_range) {
    int kind;
    switch (matrix_coefficients) {
    case 1: kind = 0; break;
    case 4: kind = 1; break;
    case 7: kind = 3; break;
    case 9:
    case 10: kind = 4; break;
    case 0:
    case 8:
    case 11:
    case 12:
    case 13:
    case 14: return nullptr;
    default: kind = 2; break;  // 5, 6, unspecified and reserved
    }
    return &kMatrices[kind][full_range ? 1 : 0];
}

void i420_to_rgb_rows(uint64_t width, uint64_t height, uint64_t picture_width, uint64_t picture_height,
                      const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t y_stride,
                      uint64_t uv_stride, const I420Matrix& matrix) {
    if (width == 0 || height == 0) return;
    ToRgbJob job{width, height, picture_width, picture_height, y, u, v, out, y_stride, uv_stride, matrix};
    PoolParallelFor(ToRgbRows, &job, height);
}


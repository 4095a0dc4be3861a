#include "image/kernels/convolve.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/kernels/kernel_frame.h"
#include "image/simd_level.h"

namespace {

// The AVX-512 paths of the median and the 3 x 3 convolution.
bool NeighbourVectors() { return ImgSimdLevel() >= kImgSimdAvx512; }

bool ValidImage(const CImgBuff* image) {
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

Layout LayoutOf(int32_t format) {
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
void XyzRgb(const C_ImgBuff& b, std::vector<uint32_t>* out) {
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

// ---- 3 x 3 with double weights ----

// Truncated and clamped to the depth; NaN gives 0. Written without
// branches so that the row loops vectorise.
template <class T>
inline T ClampDouble(double v) {
    constexpr double top = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    v = v > 0.0 ? v : 0.0;
    v = v < top ? v : top;
    return static_cast<T>(static_cast<int64_t>(v));
}

// The interior of a row: every window whole, the sum formed in the fixed
// order of the nine cells. Samples of every channel in one run (stride =
// samples per pixel, all filtered); CMYK, whose K is kept, goes pixel by pixel.
template <class T>
KV_KERNEL_CLONES void Interior3x3(const T* up, const T* mid, const T* down, T* out, int32_t count, int stride,
                                     const double* w, double d) {
    const int32_t l = -stride, r = stride;
    for (int32_t i = 0; i < count; ++i) {
        double s = up[i + l] * w[0];
        s += up[i] * w[1];
        s += up[i + r] * w[2];
        s += mid[i + l] * w[3];
        s += mid[i] * w[4];
        s += mid[i + r] * w[5];
        s += down[i + l] * w[6];
        s += down[i] * w[7];
        s += down[i + r] * w[8];
        out[i] = ClampDouble<T>(s / d);
    }
}

// ---- 3 x 3 with double weights in vector registers ----

#define KV_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define KV_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline

bool ConvolveVectors() { return ImgSimdLevel() >= kImgSimdAvx512; }

// Weights that are all whole multiples m of one power of two 2^-k, with
// |m| summed times the largest sample below 2^31: every product and
// partial sum of the plain loop is then exact, so its sum is S 2^-k for the
// integer sum S of m times the samples, whatever the order. The result of
// each S is then the plain loop's (S 2^-k) / d, taken from a table when the
// sums span few values.
struct Exact3x3 {
    bool ok = false;
    int32_t m[9] = {};
    double unit = 1.0;  // 2^-k
    int64_t lo = 0, hi = 0;
    std::vector<int32_t> table;  // per S - lo, when the span is at most kTableSpan
};

constexpr int64_t kTableSpan = int64_t(1) << 16;

template <class T>
T Result3x3(double sum, double d);

// `samples`: how many sums the table would serve; it is made only when they
// outnumber its entries.
Exact3x3 MakeExact3x3(const double* w, double top, double d, uint64_t samples, int sampleBytes) {
    Exact3x3 e;
    int k = 0;
    for (int c = 0; c < 9; ++c) {
        if (!std::isfinite(w[c])) return e;
        while (k <= 40 && std::ldexp(w[c], k) != std::trunc(std::ldexp(w[c], k))) ++k;
        if (k > 40) return e;
    }
    double total = 0;
    for (int c = 0; c < 9; ++c) {
        const double m = std::ldexp(w[c], k);
        if (std::fabs(m) >= 2147483648.0) return e;
        e.m[c] = static_cast<int32_t>(m);
        total += std::fabs(m);
        (m < 0 ? e.lo : e.hi) += static_cast<int64_t>(m) * static_cast<int64_t>(top);
    }
    if (total * top >= 2147483648.0) return e;
    e.unit = std::ldexp(1.0, -k);
    e.ok = true;
    if (e.hi - e.lo < kTableSpan && static_cast<uint64_t>(e.hi - e.lo) < samples) {
        e.table.resize(static_cast<size_t>(e.hi - e.lo + 1));
        for (int64_t s = e.lo; s <= e.hi; ++s) {
            const double v = static_cast<double>(s) * e.unit;
            e.table[static_cast<size_t>(s - e.lo)] = static_cast<int32_t>(
                sampleBytes == 1 ? Result3x3<uint8_t>(v, d) : Result3x3<uint16_t>(v, d));
        }
    }
    return e;
}

// d as a factor when its reciprocal is exact (a power of two): x / d and
// x (1 / d) are then the same correctly rounded quotient.
bool ExactReciprocal(double d) {
    int e = 0;
    return std::frexp(d, &e) == 0.5 && e > -1000 && e < 1000;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Eight quotients as the plain loop forms them: divided (or multiplied by
// the exact reciprocal), clamped at 0 (NaN too) and the top, truncated.
KV_AVX512_INLINE __m256i Quotients8(__m512d s, __m512d d, bool reciprocal, __m512d top) {
    s = reciprocal ? _mm512_mul_pd(s, d) : _mm512_div_pd(s, d);
    s = _mm512_max_pd(s, _mm512_setzero_pd());  // s > 0 ? s : 0
    s = _mm512_min_pd(s, top);                  // s < top ? s : top
    return _mm512_cvttpd_epu32(s);
}

template <class T>
KV_AVX512_INLINE __m512d LoadDoubles8(const T* p) {
    if constexpr (sizeof(T) == 1) {
        return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else if constexpr (sizeof(T) == 2) {
        return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    } else {
        return _mm512_cvtepu32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
}

template <class T>
KV_AVX512_INLINE void Store8(T* p, __m256i q) {
    if constexpr (sizeof(T) == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi8(q));
    } else if constexpr (sizeof(T) == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(q));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), q);
    }
}

// The plain loop eight samples at a time: the nine products summed in the
// same order in doubles.
template <class T>
KV_AVX512_INLINE void Double3x3At(const T* up, const T* mid, const T* down, T* out, int64_t i, int64_t stride,
                                  const __m512d* w, __m512d d, bool reciprocal, __m512d top) {
    const T* rows[3] = {up, mid, down};
    __m512d s = _mm512_mul_pd(LoadDoubles8(up + i - stride), w[0]);
    for (int c = 1; c < 9; ++c) s = _mm512_add_pd(s, _mm512_mul_pd(LoadDoubles8(rows[c / 3] + i + (c % 3 - 1) * stride), w[c]));
    Store8(out + i, Quotients8(s, d, reciprocal, top));
}

template <class T>
KV_AVX512_TARGET void Double3x3Span(const T* up, const T* mid, const T* down, T* out, int64_t count, int64_t stride,
                                    const double* weights, double d) {
    constexpr double kTop = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    __m512d w[9];
    for (int c = 0; c < 9; ++c) w[c] = _mm512_set1_pd(weights[c]);
    const bool reciprocal = ExactReciprocal(d);
    const __m512d dv = _mm512_set1_pd(reciprocal ? 1.0 / d : d), top = _mm512_set1_pd(kTop);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) Double3x3At(up, mid, down, out, i, stride, w, dv, reciprocal, top);
    if (i < count) Double3x3At(up, mid, down, out, count - 8, stride, w, dv, reciprocal, top);
}

// The exact integer sums S of sixteen samples from i on.
template <class T>
KV_AVX512_INLINE __m512i ExactSums16(const T* const* rows, int64_t i, int64_t stride, const __m512i* m) {
    __m512i s = _mm512_setzero_si512();
    for (int c = 0; c < 9; ++c) {
        const T* p = rows[c / 3] + i + (c % 3 - 1) * stride;
        const __m512i x = sizeof(T) == 1 ? _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
                                         : _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        s = _mm512_add_epi32(s, _mm512_mullo_epi32(x, m[c]));
    }
    return s;
}

template <class T>
KV_AVX512_INLINE void Exact3x3At(const T* const* rows, T* out, int64_t i, int64_t stride, const __m512i* m, const Exact3x3& e,
                                 __m512d unit, __m512d d, bool reciprocal, __m512d top) {
    const __m512i s = ExactSums16(rows, i, stride, m);
    __m512i q;
    if (!e.table.empty()) {
        q = _mm512_i32gather_epi32(_mm512_sub_epi32(s, _mm512_set1_epi32(static_cast<int32_t>(e.lo))), e.table.data(), 4);
    } else {
        const __m256i a = Quotients8(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(s)), unit), d, reciprocal, top);
        const __m256i b = Quotients8(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(s, 1)), unit), d, reciprocal, top);
        q = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
    }
    if constexpr (sizeof(T) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(q));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(q));
    }
}

template <class T>
KV_AVX512_TARGET void Exact3x3Span(const T* up, const T* mid, const T* down, T* out, int64_t count, int64_t stride,
                                   const Exact3x3& e, double d) {
    constexpr double kTop = sizeof(T) == 1 ? 255.0 : 65535.0;
    const T* rows[3] = {up, mid, down};
    __m512i m[9];
    for (int c = 0; c < 9; ++c) m[c] = _mm512_set1_epi32(e.m[c]);
    const bool reciprocal = ExactReciprocal(d);
    const __m512d unit = _mm512_set1_pd(e.unit), dv = _mm512_set1_pd(reciprocal ? 1.0 / d : d), top = _mm512_set1_pd(kTop);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) Exact3x3At(rows, out, i, stride, m, e, unit, dv, reciprocal, top);
    if (i < count) Exact3x3At(rows, out, count - 16, stride, m, e, unit, dv, reciprocal, top);
}

#pragma GCC diagnostic pop

template <class T>
T Result3x3(double sum, double d) {
    return ClampDouble<T>(sum / d);
}

// `exact`: the integer form of the weights (null or not ok: none), and
// `vectors`: whether the vector paths run.
template <class T>
void Convolve3x3Row(const ImgNeighbourJob& job, const uint32_t* xyz, int32_t y, T* xyzOut, const Exact3x3* exact, bool vectors) {
    const C_ImgBuff& src = *job.copy->buffer;
    C_ImgBuff& dst = *job.image->buffer;
    const Layout lay = xyz ? Layout{32, 3, 3} : LayoutOf(src.format);
    const int32_t w = src.width, h = src.height;
    const double* k = job.kernel;
    const T* rows[3] = {y > 0 ? SampleRow<T>(src, xyz, y - 1) : nullptr, SampleRow<T>(src, xyz, y),
                        y + 1 < h ? SampleRow<T>(src, xyz, y + 1) : nullptr};
    T* out = xyz ? xyzOut : DestSamples<T>(dst, 0, y);
    // Pixels whose window is cut by the image's border, in the plain order.
    const auto edge = [&](int32_t x) {
        for (int ch = 0; ch < lay.channels; ++ch) {
            double s = 0, wsum = 0;
            for (int j = 0; j < 3; ++j) {
                if (!rows[j]) continue;
                for (int i = 0; i < 3; ++i) {
                    const int32_t xx = x + i - 1;
                    if (xx < 0 || xx >= w) continue;
                    s += rows[j][xx * lay.stride + ch] * k[3 * j + i];
                    wsum += k[3 * j + i];
                }
            }
            out[x * lay.stride + ch] = ClampDouble<T>(s / (wsum >= 1.0 ? wsum : 1.0));
        }
    };
    if (rows[0] && rows[2] && w >= 3) {
        double wsum = 0;
        for (int c = 0; c < 9; ++c) wsum += k[c];
        const int32_t off = lay.stride;
        const int64_t count = static_cast<int64_t>(w - 2) * lay.stride;
        const double d = wsum >= 1.0 ? wsum : 1.0;
        if (lay.channels == lay.stride && vectors && sizeof(T) <= 2 && exact && exact->ok && count >= 16) {
            Exact3x3Span<T>(rows[0] + off, rows[1] + off, rows[2] + off, out + off, count, lay.stride, *exact, d);
        } else if (lay.channels == lay.stride && vectors && count >= 8) {
            Double3x3Span<T>(rows[0] + off, rows[1] + off, rows[2] + off, out + off, count, lay.stride, k, d);
        } else if (lay.channels == lay.stride) {
            Interior3x3<T>(rows[0] + off, rows[1] + off, rows[2] + off, out + off, static_cast<int32_t>(count), lay.stride, k, d);
        } else {
            for (int32_t x = 1; x < w - 1; ++x)
                for (int ch = 0; ch < lay.channels; ++ch) {
                    const int32_t i = x * lay.stride + ch;
                    Interior3x3<T>(rows[0] + i, rows[1] + i, rows[2] + i, out + i, 1, lay.stride, k, wsum >= 1.0 ? wsum : 1.0);
                }
        }
        edge(0);
        edge(w - 1);
    } else {
        for (int32_t x = 0; x < w; ++x) edge(x);
    }
    if (xyz)
        for (int32_t x = 0; x < w; ++x) dst.SetPixelRgb32(x, y, xyzOut[3 * x], xyzOut[3 * x + 1], xyzOut[3 * x + 2]);
}

// ---- integer convolution ----

// acc[s] += src[s + shift] * w over a range of samples.
template <class Acc, class T>
KV_KERNEL_CLONES void AddWeighted(Acc* acc, const T* src, int64_t count, int32_t w) {
    for (int64_t s = 0; s < count; ++s) acc[s] += static_cast<Acc>(src[s]) * static_cast<Acc>(w);
}

// Quotients of 32-bit sums: in double the division of two integers below
// 2^31 rounds to a value whose truncation is the exact truncated quotient.
template <class T>
KV_KERNEL_CLONES void DivideRow32(const int32_t* acc, const double* divisors, T* out, int64_t count) {
    constexpr double top = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    for (int64_t s = 0; s < count; ++s) {
        double q = std::trunc(static_cast<double>(acc[s]) / divisors[s]);
        q = q < 0.0 ? 0.0 : q > top ? top : q;
        out[s] = static_cast<T>(static_cast<int64_t>(q));
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The whole windows of a row in vector registers: 32-bit sums of the
// nonzero taps (exact: the accumulator bound holds), then the truncated
// quotient by one divisor. Sums below 0 give 0; a quotient is estimated
// with the divisor's reciprocal and corrected by one where the estimate
// missed, so it is the exact one the plain division gives.
struct WholeWindows {
    int taps = 0;
    int32_t row[25] = {};      // kernel row of each tap
    int64_t offset[25] = {};   // in samples from the output's
    int32_t weight[25] = {};
    double divisor = 1.0;      // a whole number from 1 to 2^31
    // 8-bit samples whose sums stay within 16 bits and a divisor below
    // 2^24: sums in 16-bit lanes, quotients estimated in floats.
    bool narrow = false;
};

template <class T>
KV_AVX512_INLINE __m512i LoadWide16(const T* p) {
    if constexpr (sizeof(T) == 1) return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

KV_AVX512_INLINE __m256i Floor8(__m512d a, __m512d d, __m512d inverse, __m512d top) {
    __m512d q = _mm512_roundscale_pd(_mm512_mul_pd(a, inverse), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512d r = _mm512_sub_pd(a, _mm512_mul_pd(q, d));  // exact: both below 2^53
    const __m512d one = _mm512_set1_pd(1.0);
    q = _mm512_mask_sub_pd(q, _mm512_cmp_pd_mask(r, _mm512_setzero_pd(), _CMP_LT_OQ), q, one);
    q = _mm512_mask_add_pd(q, _mm512_cmp_pd_mask(r, d, _CMP_GE_OQ), q, one);
    q = _mm512_min_pd(_mm512_max_pd(q, _mm512_setzero_pd()), top);
    return _mm512_cvttpd_epu32(q);
}

template <class T>
KV_AVX512_INLINE void WholeWindowsAt(const T* const* rows, const WholeWindows& k, const __m512i* weights, T* out, int64_t s,
                                     __m512d d, __m512d inverse, __m512d top) {
    __m512i sum = _mm512_setzero_si512();
    for (int t = 0; t < k.taps; ++t)
        sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(LoadWide16(rows[k.row[t]] + s + k.offset[t]), weights[t]));
    sum = _mm512_max_epi32(sum, _mm512_setzero_si512());
    const __m256i lo = Floor8(_mm512_cvtepi32_pd(_mm512_castsi512_si256(sum)), d, inverse, top);
    const __m256i hi = Floor8(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(sum, 1)), d, inverse, top);
    const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    if constexpr (sizeof(T) == 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + s), _mm512_cvtepi32_epi8(q));
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + s), _mm512_cvtepi32_epi16(q));
}

// Sixteen quotients of sums in 0 .. 32767 by d below 2^24: estimated with
// the reciprocal in floats (off by at most one), corrected exactly (every
// value below 2^24 is a float).
KV_AVX512_INLINE __m128i Floor16(__m512i a, __m512 d, __m512 inverse) {
    const __m512 af = _mm512_cvtepi32_ps(a);
    __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(af, inverse));
    const __m512 r = _mm512_sub_ps(af, _mm512_mul_ps(_mm512_cvtepi32_ps(q), d));
    const __m512i one = _mm512_set1_epi32(1);
    q = _mm512_mask_sub_epi32(q, _mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_LT_OQ), q, one);
    q = _mm512_mask_add_epi32(q, _mm512_cmp_ps_mask(r, d, _CMP_GE_OQ), q, one);
    return _mm512_cvtepi32_epi8(_mm512_min_epi32(q, _mm512_set1_epi32(255)));
}

KV_AVX512_INLINE void NarrowWindowsAt(const uint8_t* const* rows, const WholeWindows& k, const __m512i* weights, uint8_t* out,
                                      int64_t s, __m512 d, __m512 inverse) {
    __m512i sum = _mm512_setzero_si512();
    for (int t = 0; t < k.taps; ++t) {
        const __m512i x = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k.row[t]] + s + k.offset[t])));
        sum = _mm512_add_epi16(sum, k.weight[t] == 1 ? x : _mm512_mullo_epi16(x, weights[t]));
    }
    sum = _mm512_max_epi16(sum, _mm512_setzero_si512());
    const __m128i lo = Floor16(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(sum)), d, inverse);
    const __m128i hi = Floor16(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(sum, 1)), d, inverse);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + s), _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// Samples s0 .. s1 - 1 (at least 32) of an 8-bit row on the narrow path.
KV_AVX512_TARGET void NarrowWindowsSpan(const uint8_t* const* rows, const WholeWindows& k, uint8_t* out, int64_t s0, int64_t s1) {
    __m512i weights[25];
    for (int t = 0; t < k.taps; ++t) weights[t] = _mm512_set1_epi16(static_cast<int16_t>(k.weight[t]));
    const __m512 d = _mm512_set1_ps(static_cast<float>(k.divisor)), inverse = _mm512_set1_ps(1.0f / static_cast<float>(k.divisor));
    int64_t s = s0;
    for (; s + 32 <= s1; s += 32) NarrowWindowsAt(rows, k, weights, out, s, d, inverse);
    if (s < s1) NarrowWindowsAt(rows, k, weights, out, s1 - 32, d, inverse);
}

// Samples s0 .. s1 - 1 (at least 16) of the row whose kernel rows are `rows`.
template <class T>
KV_AVX512_TARGET void WholeWindowsSpan(const T* const* rows, const WholeWindows& k, T* out, int64_t s0, int64_t s1) {
    if constexpr (sizeof(T) == 1) {
        if (k.narrow && s1 - s0 >= 32) {
            NarrowWindowsSpan(rows, k, out, s0, s1);
            return;
        }
    }
    constexpr double kTop = sizeof(T) == 1 ? 255.0 : 65535.0;
    __m512i weights[25];
    for (int t = 0; t < k.taps; ++t) weights[t] = _mm512_set1_epi32(k.weight[t]);
    const __m512d d = _mm512_set1_pd(k.divisor), inverse = _mm512_set1_pd(1.0 / k.divisor), top = _mm512_set1_pd(kTop);
    int64_t s = s0;
    for (; s + 16 <= s1; s += 16) WholeWindowsAt(rows, k, weights, out, s, d, inverse, top);
    if (s < s1) WholeWindowsAt(rows, k, weights, out, s1 - 16, d, inverse, top);
}

#pragma GCC diagnostic pop

// Per-row scratch of a worker: sums, and the in-window weight sums, which
// only change with the kernel rows that fall inside the copy.
template <class Acc>
struct RowScratch {
    std::vector<Acc> acc;
    std::vector<Acc> weights;   // per column
    std::vector<double> divisors;  // per sample, for 32-bit sums
    uint64_t jlo = ~uint64_t(0), jhi = 0;
};

template <class T, class Acc>
void ConvolveRow(const ImgConvolveJob& job, const T* plane, int channels, int32_t r, RowScratch<Acc>& scratch,
                 std::vector<T>& outRow, const WholeWindows* whole) {
    const C_ImgBuff& src = *job.copy->buffer;
    const int64_t wc = src.width, hc = src.height;
    const uint64_t n = job.n, h = n / 2;
    const int64_t samples = wc * channels;
    Acc* acc = scratch.acc.data();
    std::fill(acc, acc + samples, Acc(0));
    // Kernel rows j with r - h + j inside the copy; columns likewise per pixel.
    const uint64_t jlo = h > static_cast<uint64_t>(r) ? h - r : 0;
    const uint64_t jhi = std::min<uint64_t>(2 * h, h + static_cast<uint64_t>(hc - 1 - r));
    // Rows whose windows are all whole in height: their whole windows go
    // through the vector path, the columns at the sides below.
    int64_t wholeFrom = samples, wholeTo = samples;
    if constexpr (std::is_same_v<Acc, int32_t> && sizeof(T) <= 2) {
        const int64_t hw = static_cast<int64_t>(h);
        if (whole && jlo == 0 && jhi == 2 * h && (wc - 2 * hw) * channels >= 16) {
            const T* rows[5];
            for (int64_t j = 0; j < static_cast<int64_t>(n); ++j) rows[j] = plane + (r - hw + j) * samples;
            wholeFrom = hw * channels;
            wholeTo = (wc - hw) * channels;
            WholeWindowsSpan<T>(rows, *whole, outRow.data(), wholeFrom, wholeTo);
        }
    }
    const uint64_t ilo = h > static_cast<uint64_t>(wc - 1) ? h - (wc - 1) : 0;
    const uint64_t ihi = std::min<uint64_t>(2 * h, h + static_cast<uint64_t>(wc - 1));
    const bool newWeights = jlo != scratch.jlo || jhi != scratch.jhi;
    if (newWeights) {
        std::fill(scratch.weights.begin(), scratch.weights.end(), Acc(0));
        scratch.jlo = jlo;
        scratch.jhi = jhi;
    }
    for (uint64_t j = jlo; j <= jhi; ++j) {
        const T* row = plane + (static_cast<int64_t>(r) - static_cast<int64_t>(h) + static_cast<int64_t>(j)) * samples;
        for (uint64_t i = ilo; i <= ihi; ++i) {
            const int32_t w = job.kernel[j * n + i];
            if (w == 0) continue;
            // Columns c with 0 <= c - h + i < wc.
            const int64_t shift = static_cast<int64_t>(i) - static_cast<int64_t>(h);
            const int64_t c0 = std::max<int64_t>(0, -shift), c1 = std::min<int64_t>(wc - 1, wc - 1 - shift);
            if (c0 > c1) continue;
            // Only the columns the vector path left (all when it did not run).
            const int64_t a0 = c0 * channels, a1 = (c1 + 1) * channels;
            if (a0 < wholeFrom) {
                const int64_t e = std::min(a1, wholeFrom);
                AddWeighted<Acc, T>(acc + a0, row + a0 + shift * channels, e - a0, w);
            }
            if (a1 > wholeTo) {
                const int64_t b = std::max(a0, wholeTo);
                AddWeighted<Acc, T>(acc + b, row + b + shift * channels, a1 - b, w);
            }
            if (newWeights)
                for (int64_t c = c0; c <= c1; ++c) scratch.weights[c] += w;
        }
    }
    // A sum of 0 gives 0; normalising divides by a weight sum above 1 only.
    if constexpr (std::is_same_v<Acc, int32_t>) {
        if (newWeights)
            for (int64_t c = 0; c < wc; ++c) {
                const Acc ws = scratch.weights[c];
                const double d = job.normalise ? (ws > 1 ? static_cast<double>(ws) : 1.0) : static_cast<double>(job.divisor);
                for (int ch = 0; ch < channels; ++ch) scratch.divisors[c * channels + ch] = d;
            }
        DivideRow32<T>(acc, scratch.divisors.data(), outRow.data(), wholeFrom);
        if (wholeTo < samples)
            DivideRow32<T>(acc + wholeTo, scratch.divisors.data() + wholeTo, outRow.data() + wholeTo, samples - wholeTo);
    } else {
        const uint64_t top = sizeof(T) == 1 ? 255u : sizeof(T) == 2 ? 65535u : 4294967295u;
        for (int64_t s = 0; s < samples; ++s) {
            const Acc sum = acc[s], ws = scratch.weights[s / channels];
            Acc q = 0;
            if (sum != 0) q = job.normalise ? (ws > 1 ? sum / ws : sum) : sum / static_cast<Acc>(job.divisor);
            outRow[s] = q < 0 ? T(0) : q > static_cast<Acc>(top) ? static_cast<T>(top) : static_cast<T>(q);
        }
    }
    // Stored: grey and RGB samples directly, HSV, CMYK and XYZ through the RGB setter.
    C_ImgBuff& dst = *job.image->buffer;
    const int32_t y = job.y0 + r;
    if (dst.format <= kImgRgb32) {
        std::memcpy(dst.PixelAt(job.x0, y), outRow.data(), static_cast<size_t>(samples) * sizeof(T));
        return;
    }
    for (int64_t c = 0; c < wc; ++c) {
        const T* p = outRow.data() + c * 3;
        const int32_t x = job.x0 + static_cast<int32_t>(c);
        if constexpr (sizeof(T) == 1) dst.SetPixelRgb8(x, y, p[0], p[1], p[2]);
        if constexpr (sizeof(T) == 2) dst.SetPixelRgb16(x, y, p[0], p[1], p[2]);
        if constexpr (sizeof(T) == 4) dst.SetPixelRgb32(x, y, p[0], p[1], p[2]);
    }
}

// The copy as samples: grey and RGB as stored, CMYK, HSV and XYZ in their
// RGB rendering at the group's depth (into `own`).
bool MakeSamples(const C_ImgBuff& b, ImgConvolveJob* job, std::vector<uint8_t>* own) {
    const int32_t f = b.format;
    job->channels = f <= kImgGray32 ? 1 : 3;
    job->sampleBits = ImgFormatIn(ImgFormat8BitMask, f) ? 8 : ImgFormatIn(ImgFormat16BitMask, f) ? 16 : 32;
    if (f <= kImgRgb32) {
        job->samples = b.pixels;
        return true;
    }
    const size_t count = static_cast<size_t>(b.width) * b.height * 3;
    own->resize(count * static_cast<size_t>(job->sampleBits / 8));
    uint8_t* o = own->data();
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) {
            const size_t i = (static_cast<size_t>(y) * b.width + x) * 3;
            if (job->sampleBits == 8) {
                b.GetPixelRgb8(x, y, &o[i], &o[i + 1], &o[i + 2]);
            } else if (job->sampleBits == 16) {
                uint16_t* q = reinterpret_cast<uint16_t*>(o);
                b.GetPixelRgb16(x, y, &q[i], &q[i + 1], &q[i + 2]);
            } else {
                uint32_t* q = reinterpret_cast<uint32_t*>(o);
                b.GetPixelRgb32(x, y, &q[i], &q[i + 1], &q[i + 2]);
            }
        }
    job->samples = o;
    return true;
}

// The taps and divisor of the whole windows, for 3 x 3 and 5 x 5 kernels
// with 32-bit sums of 8- and 16-bit samples when the vector paths run.
bool MakeWholeWindows(const ImgConvolveJob& job, WholeWindows* k) {
    if (!ConvolveVectors() || job.accumulatorBits != 32 || job.sampleBits > 16 || (job.n != 3 && job.n != 5)) return false;
    const int64_t n = static_cast<int64_t>(job.n), h = n / 2;
    int64_t sum = 0, magnitude = 0;
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i) {
            const int32_t w = job.kernel[j * n + i];
            sum += w;
            magnitude += w < 0 ? -int64_t(w) : w;
            if (w == 0) continue;
            k->row[k->taps] = static_cast<int32_t>(j);
            k->offset[k->taps] = (i - h) * job.channels;
            k->weight[k->taps] = w;
            ++k->taps;
        }
    k->divisor = job.normalise ? (sum > 1 ? static_cast<double>(sum) : 1.0) : static_cast<double>(job.divisor);
    k->narrow = job.sampleBits == 8 && magnitude * 255 < 32768 && k->divisor < 16777216.0;
    return true;
}

template <class T, class Acc>
void ConvolveRange(const ImgConvolveJob& job, uint64_t first, uint64_t count) {
    const size_t wc = static_cast<size_t>(job.copy->buffer->width), samples = wc * static_cast<size_t>(job.channels);
    RowScratch<Acc> scratch;
    scratch.acc.resize(samples);
    scratch.weights.resize(wc);
    scratch.divisors.resize(samples);
    std::vector<T> out(samples);
    WholeWindows whole;
    const bool vectors = MakeWholeWindows(job, &whole);
    for (uint64_t i = first; i < first + count; ++i)
        ConvolveRow<T, Acc>(job, static_cast<const T*>(job.samples), job.channels, static_cast<int32_t>(i), scratch, out,
                            vectors ? &whole : nullptr);
}

template <class T>
void ConvolveRangeByAcc(const ImgConvolveJob& job, uint64_t first, uint64_t count) {
    if (job.accumulatorBits == 32) {
        ConvolveRange<T, int32_t>(job, first, count);
    } else if (job.accumulatorBits == 64) {
        ConvolveRange<T, int64_t>(job, first, count);
    } else {
        ConvolveRange<T, __int128>(job, first, count);
    }
}

// Narrowest accumulator that no sum can overflow: the largest sample times
// the absolute weights that can fall inside the copy (and the weight sums).
int AccumulatorBits(const ImgConvolveJob& job, int sampleBits) {
    const int64_t wc = job.copy->buffer->width, hc = job.copy->buffer->height;
    const uint64_t n = job.n, h = n / 2;
    const uint64_t ilo = h > static_cast<uint64_t>(wc - 1) ? h - (wc - 1) : 0, ihi = std::min<uint64_t>(2 * h, h + wc - 1);
    const uint64_t jlo = h > static_cast<uint64_t>(hc - 1) ? h - (hc - 1) : 0, jhi = std::min<uint64_t>(2 * h, h + hc - 1);
    unsigned __int128 total = 0;
    for (uint64_t j = jlo; j <= jhi; ++j)
        for (uint64_t i = ilo; i <= ihi; ++i) {
            const int64_t w = job.kernel[j * n + i];
            total += static_cast<uint64_t>(w < 0 ? -w : w);
        }
    const unsigned __int128 top = sampleBits == 8 ? 255u : sampleBits == 16 ? 65535u : 4294967295u;
    const unsigned __int128 bound = total * top + total;
    if (bound < (static_cast<unsigned __int128>(1) << 31)) return 32;
    if (bound < (static_cast<unsigned __int128>(1) << 63)) return 64;
    return 128;
}

// ---- median ----

// A comparator network that leaves the median of `count` values at wire
// count / 2: Batcher's odd-even merge sort over the next power of two (the
// extra wires hold the type's maximum, which sorts after every value),
// keeping only the comparators the middle wire depends on.
struct MedianNetwork {
    int wires = 0;
    int middle = 0;
    std::vector<uint8_t> a, b;
};

MedianNetwork MakeNetwork(int count) {
    MedianNetwork net;
    int n = 1;
    while (n < count) n *= 2;
    net.wires = n;
    net.middle = count / 2;
    std::vector<std::pair<int, int>> all;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) all.emplace_back(i + j, i + j + k);
    std::vector<bool> live(static_cast<size_t>(n));
    live[static_cast<size_t>(net.middle)] = true;
    std::vector<std::pair<int, int>> kept;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!live[static_cast<size_t>(it->first)] && !live[static_cast<size_t>(it->second)]) continue;
        live[static_cast<size_t>(it->first)] = live[static_cast<size_t>(it->second)] = true;
        kept.push_back(*it);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        net.a.push_back(static_cast<uint8_t>(it->first));
        net.b.push_back(static_cast<uint8_t>(it->second));
    }
    return net;
}

const MedianNetwork* NetworkFor(uint64_t n) {
    static const MedianNetwork k3 = MakeNetwork(9), k5 = MakeNetwork(25), k7 = MakeNetwork(49);
    return n == 3 ? &k3 : n == 5 ? &k5 : n == 7 ? &k7 : nullptr;
}

constexpr int kLanes = 64;

// Runs the network over kLanes windows at once, one lane per sample.
template <class T>
KV_KERNEL_CLONES void RunNetwork(T (*v)[kLanes], const uint8_t* a, const uint8_t* b, size_t pairs) {
    for (size_t p = 0; p < pairs; ++p) {
        T* __restrict x = v[a[p]];
        T* __restrict y = v[b[p]];
        for (int l = 0; l < kLanes; ++l) {
            const T lo = x[l] < y[l] ? x[l] : y[l], hi = x[l] < y[l] ? y[l] : x[l];
            x[l] = lo;
            y[l] = hi;
        }
    }
}

template <class T>
inline T Min(T a, T b) { return a < b ? a : b; }
template <class T>
inline T Max(T a, T b) { return a < b ? b : a; }
template <class T>
inline T Med3(T a, T b, T c) { return Max(Min(a, b), Min(Max(a, b), c)); }

// Each sample's column of three (rows above, at and below) sorted.
template <class T>
KV_KERNEL_CLONES void SortColumns3(const T* a, const T* b, const T* c, T* lo, T* mid, T* hi, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        const T x = a[i], y = b[i], z = c[i];
        lo[i] = Min(Min(x, y), z);
        hi[i] = Max(Max(x, y), z);
        mid[i] = Med3(x, y, z);
    }
}

// The median of nine from three sorted columns: the median of the largest
// low, the middle middle and the smallest high.
template <class T>
KV_KERNEL_CLONES void Median9(const T* lo, const T* mid, const T* hi, T* out, int64_t count, int64_t stride) {
    for (int64_t i = 0; i < count; ++i) {
        const T l = Max(Max(lo[i - stride], lo[i]), lo[i + stride]);
        const T h = Min(Min(hi[i - stride], hi[i]), hi[i + stride]);
        const T m = Med3(mid[i - stride], mid[i], mid[i + stride]);
        out[i] = Med3(l, m, h);
    }
}

// ---- median in vector registers ----

// The median network of `count` values with the extra wires resolved: a
// comparator with a wire known to hold the maximum only moves that wire, so
// the network runs on `count` registers alone. Register a[i] takes the
// smaller, b[i] the greater; the median ends in register `middle`.
struct RegisterNetwork {
    int size = 0;
    int middle = 0;
    uint8_t a[160] = {}, b[160] = {};
};

constexpr RegisterNetwork MakeRegisterNetwork(int count) {
    int n = 1;
    while (n < count) n *= 2;
    // Batcher's odd-even merge sort over n wires, as MakeNetwork builds it.
    int ca[256] = {}, cb[256] = {}, total = 0;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        ca[total] = i + j;
                        cb[total] = i + j + k;
                        ++total;
                    }
    // Only the comparators the middle wire depends on.
    bool live[64] = {}, keep[256] = {};
    live[count / 2] = true;
    for (int c = total - 1; c >= 0; --c) {
        if (!live[ca[c]] && !live[cb[c]]) continue;
        live[ca[c]] = live[cb[c]] = true;
        keep[c] = true;
    }
    // Wires to registers; the extra wires start as the maximum.
    int reg[64] = {};
    bool top[64] = {};
    for (int w = 0; w < n; ++w) {
        reg[w] = w;
        top[w] = w >= count;
    }
    RegisterNetwork net;
    for (int c = 0; c < total; ++c) {
        if (!keep[c]) continue;
        const int x = ca[c], y = cb[c];
        if (top[y]) continue;  // the greater wire already holds the maximum
        if (top[x]) {          // the values change wires
            std::swap(reg[x], reg[y]);
            top[x] = false;
            top[y] = true;
            continue;
        }
        net.a[net.size] = static_cast<uint8_t>(reg[x]);
        net.b[net.size] = static_cast<uint8_t>(reg[y]);
        ++net.size;
    }
    net.middle = reg[count / 2];
    return net;
}

template <int N>
constexpr RegisterNetwork kRegisterNetwork = MakeRegisterNetwork(N * N);

#define KV_AVX512BW_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// GCC 12's AVX-512 headers fill unused lanes from a variable initialised
// by itself, which -Wuninitialized reports where the intrinsics inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

template <class T>
struct Lanes512;
template <>
struct Lanes512<uint8_t> {
    static KV_AVX512BW_INLINE void Order(__m512i& a, __m512i& b) {
        const __m512i lo = _mm512_min_epu8(a, b);
        b = _mm512_max_epu8(a, b);
        a = lo;
    }
};
template <>
struct Lanes512<uint16_t> {
    static KV_AVX512BW_INLINE void Order(__m512i& a, __m512i& b) {
        const __m512i lo = _mm512_min_epu16(a, b);
        b = _mm512_max_epu16(a, b);
        a = lo;
    }
};
template <>
struct Lanes512<uint32_t> {
    static KV_AVX512BW_INLINE void Order(__m512i& a, __m512i& b) {
        const __m512i lo = _mm512_min_epu32(a, b);
        b = _mm512_max_epu32(a, b);
        a = lo;
    }
};

template <class T, int N, size_t... I>
KV_AVX512BW_INLINE void LoadWindows(const T* const* rows, int64_t s, int64_t stride, __m512i* v, std::index_sequence<I...>) {
    ((v[I] = _mm512_loadu_si512(rows[I / N] + s + (static_cast<int64_t>(I % N) - N / 2) * stride)), ...);
}

template <class T, int N, size_t... I>
KV_AVX512BW_INLINE void RunRegisterNetwork(__m512i* v, std::index_sequence<I...>) {
    constexpr const RegisterNetwork& net = kRegisterNetwork<N>;
    (Lanes512<T>::Order(v[net.a[I]], v[net.b[I]]), ...);
}

// The medians of the N x N windows of 64 bytes of samples from s on.
template <class T, int N>
KV_AVX512BW_INLINE void MedianAt512(const T* const* rows, T* out, int64_t s, int64_t stride) {
    __m512i v[N * N];
    LoadWindows<T, N>(rows, s, stride, v, std::make_index_sequence<N * N>());
    RunRegisterNetwork<T, N>(v, std::make_index_sequence<kRegisterNetwork<N>.size>());
    _mm512_storeu_si512(out + s, v[kRegisterNetwork<N>.middle]);
}

// Samples s0 .. s1 - 1 of a row whose N rows of windows are `rows` (every
// sample filtered, windows whole), at least 64 bytes of them; the last
// block overlaps the one before rather than leaving a tail.
template <class T, int N>
__attribute__((target("avx512f,avx512bw"))) void MedianSpan512(const T* const* rows, T* out, int64_t s0, int64_t s1,
                                                               int64_t stride) {
    constexpr int64_t kStep = 64 / sizeof(T);
    int64_t s = s0;
    for (; s + kStep <= s1; s += kStep) MedianAt512<T, N>(rows, out, s, stride);
    if (s < s1) MedianAt512<T, N>(rows, out, s1 - kStep, stride);
}

#pragma GCC diagnostic pop

template <class T>
void MedianRange(ImgNeighbourJob& job, const uint32_t* xyz, uint64_t first, uint64_t count) {
    const C_ImgBuff& src = *job.copy->buffer;
    C_ImgBuff& dst = *job.image->buffer;
    const Layout lay = xyz ? Layout{32, 3, 3} : LayoutOf(src.format);
    const int64_t wc = src.width, hc = src.height;
    const uint64_t h = job.n / 2;
    // Windows never reach beyond the copy: arrays of the clipped size.
    const uint64_t aw = std::min<uint64_t>(job.n, static_cast<uint64_t>(wc)), ah = std::min<uint64_t>(job.n, static_cast<uint64_t>(hc));
    T* arrays = static_cast<T*>(std::malloc(aw * ah * lay.channels * sizeof(T)));
    const MedianNetwork* net = NetworkFor(job.n);
    std::vector<T> lanes(net ? static_cast<size_t>(net->wires) * kLanes : 0);
    std::vector<T> rowOut(xyz ? static_cast<size_t>(wc) * lay.stride : 0), columns;
    if (!arrays) {
        job.result.store(0);
        return;
    }
    // One pixel, its window clipped to the copy.
    const auto clipped = [&](int64_t r, int64_t c, T* out) {
        const int64_t r0 = std::max<int64_t>(0, r - static_cast<int64_t>(std::min<uint64_t>(h, hc)));
        const int64_t r1 = std::min<int64_t>(hc - 1, r + static_cast<int64_t>(std::min<uint64_t>(h, hc)));
        const int64_t c0 = std::max<int64_t>(0, c - static_cast<int64_t>(std::min<uint64_t>(h, wc)));
        const int64_t c1 = std::min<int64_t>(wc - 1, c + static_cast<int64_t>(std::min<uint64_t>(h, wc)));
        const size_t n = static_cast<size_t>((r1 - r0 + 1) * (c1 - c0 + 1));
        for (int ch = 0; ch < lay.channels; ++ch) {
            T* a = arrays + ch * aw * ah;
            size_t k = 0;
            for (int64_t yy = r0; yy <= r1; ++yy) {
                const T* row = SampleRow<T>(src, xyz, static_cast<int32_t>(yy));
                for (int64_t xx = c0; xx <= c1; ++xx) a[k++] = row[xx * lay.stride + ch];
            }
            std::nth_element(a, a + n / 2, a + n);
            out[ch] = a[n / 2];
        }
    };
    const int64_t hw = static_cast<int64_t>(std::min<uint64_t>(h, static_cast<uint64_t>(wc)));
    const bool wideEnough = net && wc >= 2 * hw + 1;
    const bool vectors = NeighbourVectors() && (job.n == 3 || job.n == 5) && lay.stride == lay.channels;
    for (uint64_t i = first; i < first + count; ++i) {
        const int64_t r = static_cast<int64_t>(i);
        const int32_t y = job.y0 + static_cast<int32_t>(r);
        // Results go straight into the image's row, which still holds the
        // copy's samples (samples left unfiltered keep them); XYZ through
        // its RGB rendering.
        T* out = DestSamples<T>(dst, job.x0, y);
        if (xyz) {
            out = rowOut.data();
            std::memcpy(out, SampleRow<T>(src, xyz, static_cast<int32_t>(r)), rowOut.size() * sizeof(T));
        }
        int64_t c = 0;
        if (wideEnough && r >= hw && r + hw < hc) {
            // Whole windows: the network over runs of samples, the window
            // cells read as shifted copies of the rows.
            const int64_t n = static_cast<int64_t>(job.n), stride = lay.stride;
            const int64_t s0 = hw * stride;
            int64_t s1 = (wc - hw) * stride;
            if (vectors && s1 - s0 >= static_cast<int64_t>(64 / sizeof(T))) {
                const T* rows[5];
                for (int64_t dy = 0; dy < n; ++dy) rows[dy] = SampleRow<T>(src, xyz, static_cast<int32_t>(r - hw + dy));
                if (n == 3) {
                    MedianSpan512<T, 3>(rows, out, s0, s1, stride);
                } else {
                    MedianSpan512<T, 5>(rows, out, s0, s1, stride);
                }
                s1 = s0;
            } else if (n == 3 && stride == lay.channels) {
                const int64_t total = wc * stride;
                if (columns.size() < static_cast<size_t>(3 * total)) columns.resize(static_cast<size_t>(3 * total));
                T *lo = columns.data(), *mid = lo + total, *hi = mid + total;
                SortColumns3<T>(SampleRow<T>(src, xyz, static_cast<int32_t>(r - 1)), SampleRow<T>(src, xyz, static_cast<int32_t>(r)),
                                SampleRow<T>(src, xyz, static_cast<int32_t>(r + 1)), lo, mid, hi, total);
                Median9<T>(lo + s0, mid + s0, hi + s0, out + s0, s1 - s0, stride);
                s1 = s0;  // the network below has nothing left to do
            }
            T (*v)[kLanes] = reinterpret_cast<T (*)[kLanes]>(lanes.data());
            for (int w = static_cast<int>(n * n); w < net->wires; ++w) std::fill(v[w], v[w] + kLanes, static_cast<T>(~T(0)));
            for (int64_t s = s0; s < s1; s += kLanes) {
                const int64_t m = std::min<int64_t>(kLanes, s1 - s);
                for (int64_t dy = 0; dy < n; ++dy) {
                    const T* row = SampleRow<T>(src, xyz, static_cast<int32_t>(r - hw + dy));
                    for (int64_t dx = 0; dx < n; ++dx)
                        std::memcpy(v[dy * n + dx], row + s + (dx - hw) * stride, static_cast<size_t>(m) * sizeof(T));
                }
                RunNetwork<T>(v, net->a.data(), net->b.data(), net->a.size());
                for (int64_t l = 0; l < m; ++l)
                    if ((s + l) % stride < lay.channels) out[s + l] = v[net->middle][l];
            }
            for (c = 0; c < hw; ++c) clipped(r, c, out + c * lay.stride);
            for (c = wc - hw; c < wc; ++c) clipped(r, c, out + c * lay.stride);
        } else {
            for (c = 0; c < wc; ++c) clipped(r, c, out + c * lay.stride);
        }
        if (xyz)
            for (int64_t k = 0; k < wc; ++k)
                dst.SetPixelRgb32(job.x0 + static_cast<int32_t>(k), y, out[3 * k], out[3 * k + 1], out[3 * k + 2]);
    }
    std::free(arrays);
}

}  // namespace


void ImgConvolve3x3Rows(void* ctx, uint64_t first, uint64_t count) {
    ImgNeighbourJob& job = *static_cast<ImgNeighbourJob*>(ctx);
    const C_ImgBuff& src = *job.copy->buffer;
    const uint32_t* xyz = src.format == kImgXyz ? job.xyzRgb : nullptr;
    if (src.format == kImgXyz && !xyz) return;
    const Layout lay = LayoutOf(src.format);
    std::vector<uint32_t> xyzOut(xyz ? static_cast<size_t>(src.width) * 3 : 0);
    const bool vectors = ConvolveVectors();
    Exact3x3 exact;
    if (vectors && lay.bits <= 16 && lay.channels == lay.stride) {
        double wsum = 0;
        for (int c = 0; c < 9; ++c) wsum += job.kernel[c];
        const uint64_t samples = count * static_cast<uint64_t>(src.width) * static_cast<uint64_t>(lay.stride);
        exact = MakeExact3x3(job.kernel, lay.bits == 8 ? 255.0 : 65535.0, wsum >= 1.0 ? wsum : 1.0, samples, lay.bits / 8);
    }
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        if (lay.bits == 8) {
            Convolve3x3Row<uint8_t>(job, xyz, y, nullptr, &exact, vectors);
        } else if (lay.bits == 16) {
            Convolve3x3Row<uint16_t>(job, xyz, y, nullptr, &exact, vectors);
        } else {
            Convolve3x3Row<uint32_t>(job, xyz, y, xyzOut.data(), nullptr, vectors);
        }
    }
}

void ImgMedianRows(void* ctx, uint64_t first, uint64_t count) {
    ImgNeighbourJob& job = *static_cast<ImgNeighbourJob*>(ctx);
    const C_ImgBuff& src = *job.copy->buffer;
    const uint32_t* xyz = src.format == kImgXyz ? job.xyzRgb : nullptr;
    if (src.format == kImgXyz && !xyz) {
        job.result.store(0);
        return;
    }
    switch (LayoutOf(src.format).bits) {
        case 8: MedianRange<uint8_t>(job, xyz, first, count); break;
        case 16: MedianRange<uint16_t>(job, xyz, first, count); break;
        default: MedianRange<uint32_t>(job, xyz, first, count); break;
    }
}

void ImgConvolveRows(void* ctx, uint64_t first, uint64_t count) {
    const ImgConvolveJob& job = *static_cast<const ImgConvolveJob*>(ctx);
    switch (job.sampleBits) {
        case 8: ConvolveRangeByAcc<uint8_t>(job, first, count); return;
        case 16: ConvolveRangeByAcc<uint16_t>(job, first, count); return;
        default: ConvolveRangeByAcc<uint32_t>(job, first, count); return;
    }
}

int32_t ImgConvolve3x3(CImgBuff* image, uintptr_t reserved, const double* kernel) {
    (void)reserved;
    if (!ValidImage(image)) return 0;
    const C_ImgBuff& b = *image->buffer;
    CImgBuff copy;
    if (!copy.buffer || !copy.CopyFrom(image) || !copy.buffer->pixels) return 0;
    std::vector<uint32_t> xyz;
    if (b.format == kImgXyz) XyzRgb(*copy.buffer, &xyz);
    ImgNeighbourJob job{image, &copy, 3, kernel, 0, 0, b.width - 1, b.height - 1, {1}, xyz.data()};
    PoolParallelFor(ImgConvolve3x3Rows, &job, static_cast<uint64_t>(b.height));
    return 1;
}

int32_t ImgConvolve(CImgBuff* image, uint64_t n, const int32_t* kernel, int32_t normalise, int32_t divisor, const ImgRect* region) {
    if (n == 0 || n % 2 == 0) return 0;
    if (!normalise && divisor <= 0) return 0;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    CImgBuff copy;
    if (!copy.buffer || !image->ExtractRect(&copy, r.x0, r.y0, r.x1, r.y1)) return 0;
    ImgConvolveJob job{image, &copy, n, kernel, normalise ? 1 : divisor, normalise, r.x0, r.y0, r.x1, r.y1, nullptr, 0, 0, 0};
    std::vector<uint8_t> own;
    MakeSamples(*copy.buffer, &job, &own);
    job.accumulatorBits = AccumulatorBits(job, job.sampleBits);
    PoolParallelFor(ImgConvolveRows, &job, static_cast<uint64_t>(r.y1 - r.y0 + 1));
    return 1;
}

int32_t ImgMedian(CImgBuff* image, uint64_t n, const ImgRect* region) {
    if (n == 0 || n % 2 == 0) return 0;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    CImgBuff copy;
    if (!copy.buffer || !image->ExtractRect(&copy, r.x0, r.y0, r.x1, r.y1)) return 0;
    std::vector<uint32_t> xyz;
    if (copy.buffer->format == kImgXyz) XyzRgb(*copy.buffer, &xyz);
    ImgNeighbourJob job{image, &copy, n, nullptr, r.x0, r.y0, r.x1, r.y1, {1}, xyz.data()};
    PoolParallelFor(ImgMedianRows, &job, static_cast<uint64_t>(r.y1 - r.y0 + 1));
    return job.result.load();
}

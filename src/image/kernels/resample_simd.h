// Vector pieces of the resampling kernels, written once for every vector
// level. A kernel writes its groups of four output pixels (one per lane of
// four doubles) in plain arithmetic on GCC vector types: the operations of
// its scalar code in the same order, so every path gives the same bits.
// ImgLanesPick compiles that one source for AVX-512 and for AVX2 and picks,
// at each call, the function of the vector level in force, or the kernel's
// plain code below AVX2. The project builds with -ffp-contract=off, so no
// multiply and add is fused on any path.
//
// Groups of four serve the AVX-512 level too: there the same source is
// compiled with AVX-512's encodings, masks and 32 registers. Groups of
// eight in 512-bit registers, the same source, measured slower on the
// AVX-512 machine the kernels were tuned on: rotation about 5 %,
// perspective 7-49 %, move-and-rotate about 40 % longer.
//
// The helpers here and a kernel's group functions carry the AVX2 target and
// are always inlined into the level functions, which compile them with
// their own instructions.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/simd_level.h"

// The level functions of a kernel.
#define KV_LANES_AVX2 __attribute__((target("avx2,fma,bmi,bmi2,popcnt")))
#define KV_LANES_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx2,fma,bmi,bmi2,popcnt")))
// Lane helpers and a kernel's group functions.
#define KV_LANES __attribute__((target("avx2,fma"), always_inline)) inline
// Arithmetic written once for one value and for lanes (a template over
// double and ImgLanes::D, taking lanes by reference): without a target of
// its own it is inlined into plain and into vector code alike.
#define KV_LANES_EITHER __attribute__((always_inline)) inline

// Four lanes of doubles (positions, weights, sums), of 64-bit integers (the
// masks that comparisons of doubles give, byte offsets) and of loaded bytes.
struct ImgLanes {
    static constexpr int kLanes = 4;
    static constexpr uint32_t kAll = 0xF;  // a bit for every lane
    typedef double D __attribute__((vector_size(32)));
    typedef int64_t L __attribute__((vector_size(32)));
    typedef uint64_t U __attribute__((vector_size(32)));
};

// The kernel function of the level in force. Kernel::Args is what one call
// gets; Kernel::Plain(args) is the scalar code, Kernel::Lanes(args) the
// same work in groups of lanes (KV_LANES). The level functions note their
// runs for the tests (ImgSimdNoteRan).
template <class Kernel>
KV_LANES_AVX2 void ImgLanesRunAvx2(const typename Kernel::Args& a) {
    ImgSimdNoteRan();
    Kernel::Lanes(a);
}
template <class Kernel>
KV_LANES_AVX512 void ImgLanesRunAvx512(const typename Kernel::Args& a) {
    ImgSimdNoteRan();
    Kernel::Lanes(a);
}
template <class Kernel>
auto ImgLanesPick() -> void (*)(const typename Kernel::Args&) {
    const int32_t level = ImgSimdLevel();
    if (level >= kImgSimdAvx512) return ImgLanesRunAvx512<Kernel>;
    if (level >= kImgSimdAvx2) return ImgLanesRunAvx2<Kernel>;
    return Kernel::Plain;
}

// The columns [*first, *end) of a span of n at which every one of `tests`
// tests holds (holds(test, column)), where each test changes at most once
// along the span, as a test of a position that moves monotonically along
// it does: found by halving.
template <class Holds>
void ImgLanesInterval(int32_t n, int tests, Holds&& holds, int32_t* first, int32_t* end) {
    int32_t lo = 0, hi = n;
    for (int t = 0; t < tests && lo < hi; ++t) {
        const bool atFirst = holds(t, 0), atLast = holds(t, n - 1);
        if (atFirst && atLast) continue;
        if (!atFirst && !atLast) {
            lo = hi = 0;
            break;
        }
        // The last column with atFirst's answer.
        int32_t a = 0, b = n - 1;
        while (b - a > 1) {
            const int32_t m = a + (b - a) / 2;
            (holds(t, m) == atFirst ? a : b) = m;
        }
        if (atFirst) hi = std::min(hi, a + 1);
        else lo = std::max(lo, b);
    }
    *first = lo;
    *end = std::max(lo, hi);
}

// 0, 1, 2, 3.
KV_LANES ImgLanes::D ImgLanesIota() { return ImgLanes::D{0.0, 1.0, 2.0, 3.0}; }

// One bit per lane of a mask, lane 0 lowest.
KV_LANES uint32_t ImgLanesBits(ImgLanes::L m) { return static_cast<uint32_t>(_mm256_movemask_pd((__m256d)m)); }

// Truncation toward zero and rounding down, as doubles.
KV_LANES ImgLanes::D ImgLanesTrunc(ImgLanes::D x) {
    return (ImgLanes::D)_mm256_round_pd((__m256d)x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
KV_LANES ImgLanes::D ImgLanesFloor(ImgLanes::D x) {
    return (ImgLanes::D)_mm256_round_pd((__m256d)x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// The doubles of whole numbers below 2^52 held in 64-bit lanes: their bits
// put into the mantissa of 2^52, which is then taken away (exact).
constexpr double kImgLanesTwo52 = 4503599627370496.0;
constexpr int64_t kImgLanesTwo52Bits = 0x4330000000000000ll;
KV_LANES ImgLanes::D ImgLanesToDouble(ImgLanes::U v) { return (ImgLanes::D)(v | kImgLanesTwo52Bits) - kImgLanesTwo52; }
// And back: whole numbers from 0 to 2^52 held in doubles, as integers.
KV_LANES ImgLanes::L ImgLanesWhole(ImgLanes::D d) { return (ImgLanes::L)(d + kImgLanesTwo52) - kImgLanesTwo52Bits; }

// The byte offsets of four pixels (ix, iy) of a plane, from whole positions
// held in doubles (exact below 2^52).
template <int kPixel>
KV_LANES ImgLanes::L ImgLanesOffsets(ImgLanes::D ix, ImgLanes::D iy, uint64_t stride) {
    return ImgLanesWhole(iy * static_cast<double>(stride) + ix * static_cast<double>(kPixel));
}

// The neighbours (ix, iy), (ix + 1, iy), (ix, iy + 1), (ix + 1, iy + 1) of
// four pixels as loaded: each neighbour pair of a row in up to three 64-bit
// lanes per pixel (8 bytes from the pair's start, then the next 8 and 16
// for wide pixels). Channel c of each neighbour is then taken out as
// doubles.
template <class T, int C>
struct ImgNeighbours {
    static constexpr int kLoads = C == 1 || sizeof(T) == 1 ? 1 : sizeof(T) == 2 ? 2 : 3;
    ImgLanes::U top[kLoads], bottom[kLoads];
};

// The last row iy whose pairs of rows iy and iy + 1 the loads may read at
// any column: a load reads up to 8 * kLoads bytes from a pair's first byte,
// which must stay within the plane's rows and the spare bytes after them.
template <class T, int C>
int64_t ImgLanesLastRow(int64_t height, uint64_t stride, uint64_t spare) {
    constexpr int64_t kPixel = C * static_cast<int64_t>(sizeof(T));
    constexpr int64_t kRead = 8 * ImgNeighbours<T, C>::kLoads;
    // The pair at the last column starts 2 pixels before the row's end.
    const int64_t beyond = kRead - 2 * kPixel - static_cast<int64_t>(spare);
    const int64_t rows = beyond <= 0 ? 0 : (beyond + static_cast<int64_t>(stride) - 1) / static_cast<int64_t>(stride);
    return height - 2 - rows;
}

// The loads of the pairs at byte offsets `top` (row iy) and `bottom` (row
// iy + 1, or any row the loads may read) of a plane, in rows that
// ImgLanesLastRow allows. Each vector is made from its four values at
// once, so that no lane waits on what the register held.
template <class T, int C>
KV_LANES void ImgLanesGather(const uint8_t* base, ImgLanes::L top, ImgLanes::L bottom, ImgNeighbours<T, C>* n) {
    for (int k = 0; k < ImgNeighbours<T, C>::kLoads; ++k) {
        uint64_t t[4], b[4];
        for (int i = 0; i < 4; ++i) {
            std::memcpy(&t[i], base + top[i] + 8 * k, 8);
            std::memcpy(&b[i], base + bottom[i] + 8 * k, 8);
        }
        n->top[k] = ImgLanes::U{t[0], t[1], t[2], t[3]};
        n->bottom[k] = ImgLanes::U{b[0], b[1], b[2], b[3]};
    }
}

// The neighbours of four whole positions whose pairs of rows iy and iy + 1
// lie within the rows ImgLanesLastRow allows.
template <class T, int C, class Plane>
KV_LANES void ImgLanesNeighbours(const Plane& s, ImgLanes::D ix, ImgLanes::D iy, ImgNeighbours<T, C>* n) {
    const ImgLanes::L at = ImgLanesOffsets<C * sizeof(T)>(ix, iy, s.stride);
    ImgLanesGather<T, C>(s.pixels, at, at + static_cast<int64_t>(s.stride), n);
}

// Whether the pairs of T x C leave bytes 6 and 7 of a lane unread (8-bit
// grey and RGB, 16-bit grey): the top of 2^52 is then put there, and each
// sample taken out under it with one byte shuffle.
template <class T, int C>
constexpr bool ImgLanesByteShuffle() {
    return sizeof(T) == 1 || (sizeof(T) == 2 && C == 1);
}

// The shuffles of the sample that starts at byte b of a lane's pair: its
// bytes, zeros, then the lane's bytes 6 and 7.
template <class T>
struct ImgLanesShuffles {
    alignas(32) int8_t index[6][32];
    constexpr ImgLanesShuffles() : index{} {
        for (int b = 0; b < 6; ++b)
            for (int j = 0; j < 32; ++j) {
                const int lane = (j / 8) % 2, at = j % 8;
                index[b][j] = static_cast<int8_t>(at < static_cast<int>(sizeof(T)) ? 8 * lane + b + at : at >= 6 ? 8 * lane + at : -1);
            }
    }
};

// The sample at byte b of each lane of `marked` (bytes 6 and 7: the top of
// 2^52), as doubles.
template <class T>
KV_LANES ImgLanes::D ImgLanesShuffled(__m256i marked, int b) {
    static constexpr ImgLanesShuffles<T> kShuffles;
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffles.index[b]));
    return (ImgLanes::D)_mm256_shuffle_epi8(marked, index) - kImgLanesTwo52;
}

// Channel c of the left and the right neighbour of a row's pairs.
template <class T, int C>
KV_LANES void ImgLanesPair(const ImgLanes::U* g, int c, ImgLanes::D* left, ImgLanes::D* right) {
    constexpr int kBits = 8 * sizeof(T);
    if constexpr (ImgLanesByteShuffle<T, C>()) {
        const __m256i marked = _mm256_blend_epi16((__m256i)g[0], _mm256_set1_epi64x(kImgLanesTwo52Bits), 0x88);
        *left = ImgLanesShuffled<T>(marked, static_cast<int>(sizeof(T)) * c);
        *right = ImgLanesShuffled<T>(marked, static_cast<int>(sizeof(T)) * (C + c));
    } else {
        constexpr uint64_t kLow = (uint64_t{1} << kBits) - 1;
        // Bit position of channel c of the left and of the right pixel
        // within the pair's bytes, and the load that holds it.
        const int l = kBits * c, r = kBits * (C + c);
        const ImgLanes::U gl = g[l / 64] >> (l % 64), gr = g[r / 64] >> (r % 64);
        *left = ImgLanesToDouble((l % 64) + kBits < 64 ? gl & kLow : gl);
        *right = ImgLanesToDouble((r % 64) + kBits < 64 ? gr & kLow : gr);
    }
}

template <class T, int C>
KV_LANES void ImgLanesChannel(const ImgNeighbours<T, C>& n, int c, ImgLanes::D* p00, ImgLanes::D* p10, ImgLanes::D* p01,
                              ImgLanes::D* p11) {
    ImgLanesPair<T, C>(n.top, c, p00, p10);
    ImgLanesPair<T, C>(n.bottom, c, p01, p11);
}

// Four whole results of each channel (32-bit lanes, in the range of T, or
// for bytes any value, which saturates at 0 and 255) stored as T, pixel by
// pixel (channels interleaved).
template <class T, int C>
KV_LANES void ImgLanesStoreWhole(T* out, const __m128i* v) {
    if constexpr (sizeof(T) == 1) {
        // Bytes R0-R3 G0-G3 B0-B3 (or the grey bytes) put in pixel order.
        const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(v[0], v[C > 1 ? 1 : 0]), _mm_packus_epi32(v[C - 1], v[C - 1]));
        if constexpr (C == 1) {
            const int32_t px = _mm_cvtsi128_si32(bytes);
            std::memcpy(out, &px, 4);
        } else {
            const __m128i px = _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), px);
            const int32_t last = _mm_extract_epi32(px, 2);
            std::memcpy(out + 8, &last, 4);
        }
    } else if constexpr (C == 1) {
        if constexpr (sizeof(T) == 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(v[0], v[0]));
        else _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v[0]);
    } else if constexpr (sizeof(T) == 2) {
        // Words R0-R3 G0-G3 and B0-B3 put in pixel order: R0 G0 B0 R1 G1
        // B1 R2 G2, then B2 R3 G3 B3.
        const __m128i rg = _mm_packus_epi32(v[0], v[1]), b = _mm_packus_epi32(v[2], v[2]);
        const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(rg, _mm_setr_epi8(0, 1, 8, 9, -1, -1, 2, 3, 10, 11, -1, -1, 4, 5, 12, 13)),
                                        _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1)));
        const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(rg, _mm_setr_epi8(-1, -1, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                                        _mm_shuffle_epi8(b, _mm_setr_epi8(4, 5, -1, -1, -1, -1, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), hi);
    } else {
        alignas(16) uint32_t planes[3][4];
        for (int c = 0; c < 3; ++c) _mm_store_si128(reinterpret_cast<__m128i*>(planes[c]), v[c]);
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) out[3 * i + c] = planes[c][i];
    }
}

// Four results of each channel (doubles) stored as T, pixel by pixel: the
// maximum at or above it, 0 at or below 0 (and for NaN), else truncated.
template <class T, int C>
KV_LANES void ImgLanesStore(T* out, const ImgLanes::D* r) {
    constexpr double kMax = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    __m128i v[C];
    for (int c = 0; c < C; ++c) {
        const __m256d m = _mm256_min_pd(_mm256_max_pd((__m256d)r[c], _mm256_setzero_pd()), _mm256_set1_pd(kMax));
        if constexpr (sizeof(T) == 4) {
            // Above the int32 range: the whole part moved down by 2^31
            // (exact), converted, and moved back in the top bit.
            const __m256d whole = _mm256_round_pd(m, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            v[c] = _mm_xor_si128(_mm256_cvttpd_epi32(_mm256_sub_pd(whole, _mm256_set1_pd(2147483648.0))), _mm_set1_epi32(INT32_MIN));
        } else {
            v[c] = _mm256_cvttpd_epi32(m);
        }
    }
    ImgLanesStoreWhole<T, C>(out, v);
}

// Positions beyond this lie far outside any image: their pixels take what
// lies outside without integer steps.
constexpr double kImgLanesFar = 1e9;

// What a kernel of ImgMonotoneSpan declares: the samples of its work plane
// (T, C channels) and what one span gets.
template <class Sample, int kChannels, class SpanArgs>
struct ImgMonotoneKernel {
    using T = Sample;
    static constexpr int C = kChannels;
    using Args = SpanArgs;
    using D = ImgLanes::D;
};

// A span of an output row of a kernel whose source positions move
// monotonically along the row (each step of their arithmetic is monotonic
// in the column), in groups of lanes. K (an ImgMonotoneKernel) gives, for a
// span `a` of K::Args (a.n columns):
//   K::Plane(a): the work plane read
//   K::Map(a, column, &u, &v): the source position of a column of the
//     span, or of four in lanes (KV_LANES_EITHER)
//   K::kFloor: whether its sampler takes the whole part of a position
//     rounded down (else truncated)
//   K::Pixel(a, k, u, v): column k from its position, as the plain code
//   K::Inside(a, k, u, v, ix, iy): columns k .. k + 3 when all their
//     neighbours lie inside, and K::Outside(...) when none does (KV_LANES)
template <class K>
struct ImgMonotoneSpan {
    using Args = typename K::Args;
    using T = typename K::T;
    using D = ImgLanes::D;
    static constexpr int C = K::C;

    static void Position(const Args& a, int32_t k, double* u, double* v) { K::Map(a, static_cast<double>(k), u, v); }
    static double Whole(double x) { return K::kFloor ? std::floor(x) : std::trunc(x); }

    static void Plain(const Args& a) {
        for (int32_t k = 0; k < a.n; ++k) {
            double u, v;
            Position(a, k, &u, &v);
            K::Pixel(a, k, u, v);
        }
    }

    // The columns of the span whose four neighbours lie inside the plane
    // and within the rows the lane loads may read: the whole positions move
    // monotonically too, so each bound changes once at most.
    static void InsideRun(const Args& a, double lastRow, int32_t* first, int32_t* end) {
        const double lastColumn = K::Plane(a).width - 2.0;
        ImgLanesInterval(
            a.n, 4,
            [&](int test, int32_t k) {
                double u, v;
                Position(a, k, &u, &v);
                const double ix = Whole(u), iy = Whole(v);
                return test == 0 ? ix >= 0.0 : test == 1 ? ix <= lastColumn : test == 2 ? iy >= 0.0 : iy <= lastRow;
            },
            first, end);
    }

    // Groups over columns k0 .. k1 - 1: where `tested`, groups whose
    // neighbours all lie inside or all outside, pixel by pixel elsewhere
    // (the whole positions of a group lie between those of its first and
    // last lanes); untested, every group lies inside. Columns left over
    // are done one by one.
    static KV_LANES void Groups(const Args& a, int32_t k0, int32_t k1, double lastRow, bool tested) {
        constexpr int N = ImgLanes::kLanes;
        const double w = K::Plane(a).width, h = K::Plane(a).height;
        int32_t k = k0;
        for (; k + N <= k1; k += N) {
            D u, v;
            K::Map(a, static_cast<double>(k) + ImgLanesIota(), &u, &v);
            const D ix = K::kFloor ? ImgLanesFloor(u) : ImgLanesTrunc(u), iy = K::kFloor ? ImgLanesFloor(v) : ImgLanesTrunc(v);
            const double xlo = std::min(ix[0], ix[N - 1]), xhi = std::max(ix[0], ix[N - 1]);
            const double ylo = std::min(iy[0], iy[N - 1]), yhi = std::max(iy[0], iy[N - 1]);
            if (!tested || (xlo >= 0.0 && xhi <= w - 2.0 && ylo >= 0.0 && yhi <= lastRow))
                K::Inside(a, k, u, v, ix, iy);
            else if (xhi < -1.0 || xlo > w - 1.0 || yhi < -1.0 || ylo > h - 1.0)
                K::Outside(a, k, u, v, ix, iy);
            else
                for (int i = 0; i < N; ++i) K::Pixel(a, k + i, u[i], v[i]);
        }
        for (; k < k1; ++k) {
            double u, v;
            Position(a, k, &u, &v);
            K::Pixel(a, k, u, v);
        }
    }

    static KV_LANES void Lanes(const Args& a) {
        // A span whose ends lie near the image lies near it throughout.
        double ua, va, ub, vb;
        Position(a, 0, &ua, &va);
        Position(a, a.n - 1, &ub, &vb);
        if (!(std::fabs(ua) < kImgLanesFar && std::fabs(va) < kImgLanesFar && std::fabs(ub) < kImgLanesFar && std::fabs(vb) < kImgLanesFar))
            return Plain(a);
        const auto& s = K::Plane(a);
        const double lastRow = static_cast<double>(ImgLanesLastRow<T, C>(s.height, s.stride, s.spare));
        int32_t first, end;
        InsideRun(a, lastRow, &first, &end);
        Groups(a, 0, first, lastRow, true);
        Groups(a, first, end, lastRow, false);
        Groups(a, end, a.n, lastRow, true);
    }
};

// Vector pieces of the resampling kernels, written once for the widths that
// hold four doubles. A kernel writes its groups of four output pixels (one
// per lane of V::D) in the compiler's vector arithmetic on V::D and with
// the members of simd_vec.h: the operations of its scalar code in the same
// order, so every path gives the same bits. It runs through ImgSimdRun and
// declares kMaxBytes = 32: VecAvx2 runs it at the AVX2 level, VecAvx512Narrow
// (the same source compiled with AVX-512's encodings, masks and 32
// registers) at the AVX-512 levels; at SSE4 it declines to the kernel's plain
// code. The project builds with -ffp-contract=off, so no multiply and add is
// fused on any path.
//
// Groups of eight in 512-bit registers, the same source, measured slower on
// the AVX-512 machine the kernels were tuned on: rotation about 5 %,
// perspective 7-49 %, move-and-rotate about 40 % longer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/kernels/simd_vec.h"

// Four lanes: the masks that comparisons of V::D give, and 64-bit lanes of
// loaded bytes. A kernel's vector code needs a width of four doubles.
struct ImgLanes {
    static constexpr int kLanes = 4;
    static constexpr uint32_t kAll = 0xF;  // a bit for every lane
    typedef int64_t L __attribute__((vector_size(32)));
    typedef uint64_t U __attribute__((vector_size(32)));
    template <class V>
    static constexpr bool kFits = V::kDoubles == kLanes;
};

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
template <class V>
typename V::D ImgLanesIota() {
    return typename V::D{0.0, 1.0, 2.0, 3.0};
}

// One bit per lane of a mask, lane 0 lowest.
template <class V>
uint32_t ImgLanesBits(const ImgLanes::L& m) {
    return V::TopBits64(typename V::I(m));
}

// The doubles of whole numbers below 2^52 held in 64-bit lanes: their bits
// put into the mantissa of 2^52, which is then taken away (exact).
constexpr double kImgLanesTwo52 = 4503599627370496.0;
constexpr int64_t kImgLanesTwo52Bits = 0x4330000000000000ll;
template <class V>
typename V::D ImgLanesToDouble(const ImgLanes::U& v) {
    return V::DoublesOfBits(typename V::I(v | kImgLanesTwo52Bits)) - kImgLanesTwo52;
}
// And back: whole numbers from 0 to 2^52 held in doubles, as integers.
template <class V>
ImgLanes::L ImgLanesWhole(const typename V::D& d) {
    return ImgLanes::L(V::BitsOfD(d + kImgLanesTwo52)) - kImgLanesTwo52Bits;
}

// The byte offsets of four pixels (ix, iy) of a plane, from whole positions
// held in doubles (exact below 2^52).
template <class V, int kPixel>
ImgLanes::L ImgLanesOffsets(const typename V::D& ix, const typename V::D& iy, uint64_t stride) {
    return ImgLanesWhole<V>(iy * static_cast<double>(stride) + ix * static_cast<double>(kPixel));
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
// once, so that no lane waits on what the register held. (GCC 12, with
// AVX-512, takes the making of a whole vector for a read of the one it
// replaces, and warns.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T, int C>
void ImgLanesGather(const uint8_t* base, const ImgLanes::L& top, const ImgLanes::L& bottom, ImgNeighbours<T, C>* n) {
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
#pragma GCC diagnostic pop

// The neighbours of four whole positions whose pairs of rows iy and iy + 1
// lie within the rows ImgLanesLastRow allows.
template <class V, class T, int C, class Plane>
void ImgLanesNeighbours(const Plane& s, const typename V::D& ix, const typename V::D& iy, ImgNeighbours<T, C>* n) {
    const ImgLanes::L at = ImgLanesOffsets<V, C * sizeof(T)>(ix, iy, s.stride);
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
template <class V, class T>
typename V::D ImgLanesShuffled(const typename V::I& marked, int b) {
    static constexpr ImgLanesShuffles<T> kShuffles;
    return V::DoublesOfBits(V::ShuffleBlockBytes(marked, V::Load(kShuffles.index[b]))) - kImgLanesTwo52;
}

// Channel c of the left and the right neighbour of a row's pairs.
template <class V, class T, int C>
void ImgLanesPair(const ImgLanes::U* g, int c, typename V::D* left, typename V::D* right) {
    constexpr int kBits = 8 * sizeof(T);
    if constexpr (ImgLanesByteShuffle<T, C>()) {
        const typename V::I marked = V::template Blend16<0x88>(typename V::I(g[0]), V::Set64(kImgLanesTwo52Bits));
        *left = ImgLanesShuffled<V, T>(marked, static_cast<int>(sizeof(T)) * c);
        *right = ImgLanesShuffled<V, T>(marked, static_cast<int>(sizeof(T)) * (C + c));
    } else {
        constexpr uint64_t kLow = (uint64_t{1} << kBits) - 1;
        // Bit position of channel c of the left and of the right pixel
        // within the pair's bytes, and the load that holds it.
        const int l = kBits * c, r = kBits * (C + c);
        const ImgLanes::U gl = g[l / 64] >> (l % 64), gr = g[r / 64] >> (r % 64);
        *left = ImgLanesToDouble<V>((l % 64) + kBits < 64 ? gl & kLow : gl);
        *right = ImgLanesToDouble<V>((r % 64) + kBits < 64 ? gr & kLow : gr);
    }
}

template <class V, class T, int C>
void ImgLanesChannel(const ImgNeighbours<T, C>& n, int c, typename V::D* p00, typename V::D* p10, typename V::D* p01,
                     typename V::D* p11) {
    ImgLanesPair<V, T, C>(n.top, c, p00, p10);
    ImgLanesPair<V, T, C>(n.bottom, c, p01, p11);
}

// Four results of each channel (doubles) stored as T, pixel by pixel: the
// maximum at or above it, 0 at or below 0 (and for NaN), else truncated.
template <class V, class T, int C>
void ImgLanesStore(T* out, const typename V::D* r) {
    static_assert(C == 1 || C == 3);
    if constexpr (C == 1) V::StoreDoubles(out, r[0]);
    else V::StoreDoubles3(out, r[0], r[1], r[2]);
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
};

// A span of an output row of a kernel whose source positions move
// monotonically along the row (each step of their arithmetic is monotonic
// in the column), in groups of lanes: ImgSimdRun's kernel, with Plain as
// the plain code. K (an ImgMonotoneKernel) gives, for a span `a` of K::Args
// (a.n columns):
//   K::Plane(a): the work plane read
//   K::Map(a, column, &u, &v): the source position of a column of the
//     span, or of four in lanes (X double or V::D)
//   K::kFloor: whether its sampler takes the whole part of a position
//     rounded down (else truncated)
//   K::Pixel(a, k, u, v): column k from its position, as the plain code
//   K::Inside<V>(a, k, u, v, ix, iy): columns k .. k + 3 when all their
//     neighbours lie inside, and K::Outside<V>(...) when none does
template <class K>
struct ImgMonotoneSpan {
    using Args = typename K::Args;
    using T = typename K::T;
    static constexpr int C = K::C;
    static constexpr int kMaxBytes = 32;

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
    template <class V>
    static void Groups(const Args& a, int32_t k0, int32_t k1, double lastRow, bool tested) {
        using D = typename V::D;
        constexpr int N = ImgLanes::kLanes;
        const double w = K::Plane(a).width, h = K::Plane(a).height;
        int32_t k = k0;
        for (; k + N <= k1; k += N) {
            D u, v;
            K::Map(a, static_cast<double>(k) + ImgLanesIota<V>(), &u, &v);
            const D ix = K::kFloor ? V::FloorD(u) : V::TruncD(u), iy = K::kFloor ? V::FloorD(v) : V::TruncD(v);
            const double xlo = std::min(ix[0], ix[N - 1]), xhi = std::max(ix[0], ix[N - 1]);
            const double ylo = std::min(iy[0], iy[N - 1]), yhi = std::max(iy[0], iy[N - 1]);
            if (!tested || (xlo >= 0.0 && xhi <= w - 2.0 && ylo >= 0.0 && yhi <= lastRow))
                K::template Inside<V>(a, k, u, v, ix, iy);
            else if (xhi < -1.0 || xlo > w - 1.0 || yhi < -1.0 || ylo > h - 1.0)
                K::template Outside<V>(a, k, u, v, ix, iy);
            else
                for (int i = 0; i < N; ++i) K::Pixel(a, k + i, u[i], v[i]);
        }
        for (; k < k1; ++k) {
            double u, v;
            Position(a, k, &u, &v);
            K::Pixel(a, k, u, v);
        }
    }

    template <class V>
    static bool Run(Args a) {
        if constexpr (!ImgLanes::kFits<V>) {
            return false;
        } else {
            // A span whose ends lie near the image lies near it throughout.
            double ua, va, ub, vb;
            Position(a, 0, &ua, &va);
            Position(a, a.n - 1, &ub, &vb);
            if (!(std::fabs(ua) < kImgLanesFar && std::fabs(va) < kImgLanesFar && std::fabs(ub) < kImgLanesFar && std::fabs(vb) < kImgLanesFar)) {
                Plain(a);
                return true;
            }
            const auto& s = K::Plane(a);
            const double lastRow = static_cast<double>(ImgLanesLastRow<T, C>(s.height, s.stride, s.spare));
            int32_t first, end;
            InsideRun(a, lastRow, &first, &end);
            Groups<V>(a, 0, first, lastRow, true);
            Groups<V>(a, first, end, lastRow, false);
            Groups<V>(a, end, a.n, lastRow, true);
            return true;
        }
    }
};

// Runs a span kernel K (Run<V> and Plain) at the level in force.
template <class K>
void ImgLanesRun(int32_t level, const typename K::Args& a) {
    if (!ImgSimdRun<K>(level, a)) K::Plain(a);
}

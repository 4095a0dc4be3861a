// What the passes of the FFT core share across its files (fft_core.h
// names the family): lanes of four doubles, the radix stages on them, the
// lane buffers, the dispatch by vector level, the filled transforms' job,
// and the real-input passes that fft_core.cpp's filled transform calls.
//
// Rows and columns are transformed four at a time, one per lane of a
// vector: a group is gathered into a small buffer in bit-reversed order
// (real and imaginary parts split, one vector of four lanes per element, so
// each element fills one cache line), transformed by iterative radix-4
// decimation-in-time stages on whole vectors, and scattered back. The
// gathers and scatters are 4 x 4 transposes in registers. Each lane's
// arithmetic is the same whatever its neighbours, so the split over the
// pool never changes a bit.
//
// The four lanes are written with the vector members (simd_vec.h): each
// pass is a kernel struct whose Run is instantiated once per level, with
// the lanes in two SSE vectors, one AVX vector, or one of AVX-512's 32
// registers in 256 bits (fewer spills), and the plain code is its instance
// for baseline x86-64 with four plain doubles. No level contracts a
// multiply and an add (the build keeps -ffp-contract=off), so every level
// gives the plain code's results bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "image/kernels/fft_core.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace fft_passes {

constexpr int kLanes = 4;

inline int Log2(uint64_t v) { return 63 - __builtin_clzll(v); }

// Stages of a transform of length n on a buffer that holds the input in
// bit-reversed order; element j is the pair (b[2j] real, b[2j+1] imaginary),
// each of type V (a scalar or a vector of lanes). `tw` is the level of
// length n; the level of length s lies at tw + (n - s).
//
// A stage's butterflies stay inside groups of 4m elements (2 for the
// first radix-2 stage), so the stages whose groups fit in kStageBlock
// elements are run block by block while the block stays in the first-level
// cache, and only the wider ones go over the whole buffer. Every butterfly
// computes the same as in stage order.
constexpr uint64_t kStageBlock = 512;

// One butterfly of the first radix-4 stage (every factor 1): elements
// 4q .. 4q+3 of the result at e, from their inputs x0 .. x3 (each a real and
// an imaginary part). Every input is read before e is written, so e may be x0.
template <class V>
inline __attribute__((always_inline)) void FirstButterfly(const V x0[2], const V x1[2], const V x2[2], const V x3[2], V* e) {
    const V b0r = x0[0] + x1[0], b0i = x0[1] + x1[1], b1r = x0[0] - x1[0], b1i = x0[1] - x1[1];
    const V b2r = x2[0] + x3[0], b2i = x2[1] + x3[1], b3r = x2[0] - x3[0], b3i = x2[1] - x3[1];
    e[0] = b0r + b2r;
    e[1] = b0i + b2i;
    e[4] = b0r - b2r;
    e[5] = b0i - b2i;
    // (-i) * b3 = b3i - i b3r
    e[2] = b1r + b3i;
    e[3] = b1i - b3r;
    e[6] = b1r - b3i;
    e[7] = b1i + b3r;
}

// The first stage over elements lo .. hi-1: radix 2 where log2 n is odd,
// else radix 4 (every factor 1). Returns the m of the next stage.
template <class V>
inline __attribute__((always_inline)) uint64_t FirstStage(V* b, uint64_t n, uint64_t lo, uint64_t hi) {
    if (Log2(n) & 1) {
        for (uint64_t j = lo; j < hi; j += 2) {
            const V ar = b[2 * j], ai = b[2 * j + 1], br = b[2 * j + 2], bi = b[2 * j + 3];
            b[2 * j] = ar + br;
            b[2 * j + 1] = ai + bi;
            b[2 * j + 2] = ar - br;
            b[2 * j + 3] = ai - bi;
        }
        return 2;
    }
    if (n < 4) return 1;
    for (uint64_t j = lo; j < hi; j += 4) {
        V* p = b + 2 * j;
        FirstButterfly(p, p + 2, p + 4, p + 6, p);
    }
    return 4;
}

// One butterfly of the radix-4 stage m: inputs x0 .. x3 (elements k, k + m,
// k + 2m, k + 3m of a group, each a real and an imaginary part) to o0 .. o3,
// with the factors W(2m, k) and W(4m, k). Every input is read before any
// output is written, so the outputs may be the inputs.
template <class V>
inline __attribute__((always_inline)) void Radix4Butterfly(const V* x0, const V* x1, const V* x2, const V* x3, const FftComplex& w2,
                                                           const FftComplex& w4, V* o0, V* o1, V* o2, V* o3) {
    const double c2 = w2.re, s2 = w2.im, c4 = w4.re, s4 = w4.im;
    const V a0r = x0[0], a0i = x0[1], a1r = x1[0], a1i = x1[1];
    const V a2r = x2[0], a2i = x2[1], a3r = x3[0], a3i = x3[1];
    // Level 2m: (a0, a1) and (a2, a3), factor W(2m, k).
    const V t1r = a1r * c2 - a1i * s2, t1i = a1r * s2 + a1i * c2;
    const V t3r = a3r * c2 - a3i * s2, t3i = a3r * s2 + a3i * c2;
    const V b0r = a0r + t1r, b0i = a0i + t1i, b1r = a0r - t1r, b1i = a0i - t1i;
    const V b2r = a2r + t3r, b2i = a2i + t3i, b3r = a2r - t3r, b3i = a2i - t3i;
    // Level 4m: factor W(4m, k) for (b0, b2), W(4m, k + m) = -i W(4m, k) for (b1, b3).
    const V u2r = b2r * c4 - b2i * s4, u2i = b2r * s4 + b2i * c4;
    const V u3r = b3r * c4 - b3i * s4, u3i = b3r * s4 + b3i * c4;
    o0[0] = b0r + u2r;
    o0[1] = b0i + u2i;
    o2[0] = b0r - u2r;
    o2[1] = b0i - u2i;
    o1[0] = b1r + u3i;
    o1[1] = b1i - u3r;
    o3[0] = b1r - u3i;
    o3[1] = b1i + u3r;
}

// The radix-4 stage m over the groups of 4m elements in lo .. hi-1.
template <class V>
inline __attribute__((always_inline)) void RadixStage(V* b, uint64_t n, const FftComplex* tw, uint64_t m, uint64_t lo, uint64_t hi) {
    const FftComplex* w2 = tw + (n - 2 * m);
    const FftComplex* w4 = tw + (n - 4 * m);
    for (uint64_t g = lo; g < hi; g += 4 * m) {
        V* p0 = b + 2 * g;
        V* p1 = p0 + 2 * m;
        V* p2 = p0 + 4 * m;
        V* p3 = p0 + 6 * m;
        for (uint64_t k = 0; k < m; ++k)
            Radix4Butterfly(p0 + 2 * k, p1 + 2 * k, p2 + 2 * k, p3 + 2 * k, w2[k], w4[k], p0 + 2 * k, p1 + 2 * k, p2 + 2 * k,
                            p3 + 2 * k);
    }
}

template <class V>
inline __attribute__((always_inline)) void Stages(V* b, uint64_t n, const FftComplex* tw) {
    if (n < 2) return;
    const uint64_t block = std::min(n, kStageBlock);
    uint64_t m = 1;
    for (uint64_t lo = 0; lo < n; lo += block) {
        m = FirstStage(b, n, lo, lo + block);
        for (; 4 * m <= block; m *= 4) RadixStage(b, n, tw, m, lo, lo + block);
    }
    for (; m < n; m *= 4) RadixStage(b, n, tw, m, 0, n);
}

#define FFT_INLINE inline __attribute__((always_inline))

// The plain code's instance of the passes' kernels (baseline x86-64): its
// lanes are plain doubles.
struct FftPlain {
    static constexpr int kDoubles = 1;
    using D = double;
};

// Four lanes of doubles, one per line of a group: one vector of V at 256
// bits (AVX2, and AVX-512 in 256 bits), two at 128, four plain doubles in
// the plain code. The shuffles are V's members within each vector; where
// the lanes span two vectors, joining halves is picking vectors.
template <class V>
struct Lanes {
    static constexpr int kParts = kLanes / V::kDoubles;
    static constexpr bool kPlain = std::is_same_v<V, FftPlain>;
    typename V::D p[kParts];
};

// Each operation spells the parts as a pack rather than a loop: the
// sanitizer builds then check no index, and compile this file in a
// fraction of the time.
template <class V>
using PartsOf = std::make_index_sequence<Lanes<V>::kParts>;

template <class V, size_t... I>
FFT_INLINE Lanes<V> AddPack(const Lanes<V>& a, const Lanes<V>& b, std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{(a.p[I] + b.p[I])...}};
    else return Lanes<V>{{V::AddD(a.p[I], b.p[I])...}};
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> SubPack(const Lanes<V>& a, const Lanes<V>& b, std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{(a.p[I] - b.p[I])...}};
    else return Lanes<V>{{V::SubD(a.p[I], b.p[I])...}};
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> MulPack(const Lanes<V>& a, double f, std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{(a.p[I] * f)...}};
    else return Lanes<V>{{V::MulD(a.p[I], V::SetD(f))...}};
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> ZeroPack(std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{(static_cast<void>(I), 0.0)...}};
    else return Lanes<V>{{(static_cast<void>(I), V::SetD(0.0))...}};
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> LoadPack(const double* d, std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{d[I]...}};
    else return Lanes<V>{{V::LoadDoubles(d + I * V::kDoubles)...}};
}
template <class V, size_t... I>
FFT_INLINE void StorePack(double* d, const Lanes<V>& v, std::index_sequence<I...>) {
    if constexpr (Lanes<V>::kPlain) ((d[I] = v.p[I]), ...);
    else (V::StoreD(d + I * V::kDoubles, v.p[I]), ...);
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> InterleaveLoPack(const Lanes<V>& a, const Lanes<V>& b, std::index_sequence<I...>) {
    return Lanes<V>{{V::InterleaveLoD(a.p[I], b.p[I])...}};
}
template <class V, size_t... I>
FFT_INLINE Lanes<V> InterleaveHiPack(const Lanes<V>& a, const Lanes<V>& b, std::index_sequence<I...>) {
    return Lanes<V>{{V::InterleaveHiD(a.p[I], b.p[I])...}};
}

template <class V>
FFT_INLINE Lanes<V> operator+(const Lanes<V>& a, const Lanes<V>& b) {
    return AddPack(a, b, PartsOf<V>{});
}
template <class V>
FFT_INLINE Lanes<V> operator-(const Lanes<V>& a, const Lanes<V>& b) {
    return SubPack(a, b, PartsOf<V>{});
}
template <class V>
FFT_INLINE Lanes<V> operator*(const Lanes<V>& a, double f) {
    return MulPack(a, f, PartsOf<V>{});
}
template <class V>
FFT_INLINE Lanes<V> ZeroLanes() {
    return ZeroPack<V>(PartsOf<V>{});
}

// Four doubles from memory aligned to 8 bytes, and back.
template <class V>
FFT_INLINE Lanes<V> LoadLanes(const void* from) {
    return LoadPack<V>(static_cast<const double*>(from), PartsOf<V>{});
}
template <class V>
FFT_INLINE void StoreLanes(void* to, const Lanes<V>& v) {
    StorePack(static_cast<double*>(to), v, PartsOf<V>{});
}

// a0 b0 a2 b2, and a1 b1 a3 b3.
template <class V>
FFT_INLINE Lanes<V> InterleaveLo(const Lanes<V>& a, const Lanes<V>& b) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{a.p[0], b.p[0], a.p[2], b.p[2]}};
    else return InterleaveLoPack(a, b, PartsOf<V>{});
}
template <class V>
FFT_INLINE Lanes<V> InterleaveHi(const Lanes<V>& a, const Lanes<V>& b) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{a.p[1], b.p[1], a.p[3], b.p[3]}};
    else return InterleaveHiPack(a, b, PartsOf<V>{});
}
// a0 a1 b0 b1, and a2 a3 b2 b3.
template <class V>
FFT_INLINE Lanes<V> JoinLow(const Lanes<V>& a, const Lanes<V>& b) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{a.p[0], a.p[1], b.p[0], b.p[1]}};
    else if constexpr (Lanes<V>::kParts == 2) return Lanes<V>{{a.p[0], b.p[0]}};
    else return Lanes<V>{{V::JoinLowHalvesD(a.p[0], b.p[0])}};
}
template <class V>
FFT_INLINE Lanes<V> JoinHigh(const Lanes<V>& a, const Lanes<V>& b) {
    if constexpr (Lanes<V>::kPlain) return Lanes<V>{{a.p[2], a.p[3], b.p[2], b.p[3]}};
    else if constexpr (Lanes<V>::kParts == 2) return Lanes<V>{{a.p[1], b.p[1]}};
    else return Lanes<V>{{V::JoinHighHalvesD(a.p[0], b.p[0])}};
}

// The 4 x 4 transpose: out[t] holds lane t of a[0] .. a[3].
template <class V>
FFT_INLINE void Transpose(const Lanes<V>& a0, const Lanes<V>& a1, const Lanes<V>& a2, const Lanes<V>& a3, Lanes<V> out[4]) {
    const Lanes<V> t0 = InterleaveLo(a0, a1), t1 = InterleaveHi(a0, a1);
    const Lanes<V> t2 = InterleaveLo(a2, a3), t3 = InterleaveHi(a2, a3);
    out[0] = JoinLow(t0, t2);
    out[1] = JoinLow(t1, t3);
    out[2] = JoinHigh(t0, t2);
    out[3] = JoinHigh(t1, t3);
}

// Lane l of a buffer element, as a double.
template <class V>
FFT_INLINE double& LaneOf(Lanes<V>& v, int l) {
    return reinterpret_cast<double*>(&v)[l];
}

// The calling thread's lane buffer for `groups` lines of the job's length
// (kept by the thread; the pool's workers call this).
template <class V>
Lanes<V>* LaneBuffer(const FftRowsJob* job, uint64_t groups) {
    thread_local FftKeptBlock kept;
    Lanes<V>* b = static_cast<Lanes<V>*>(kept.Get(groups * job->length * 2 * sizeof(Lanes<V>)));
    if (!b) __atomic_store_n(&const_cast<FftRowsJob*>(job)->failed, 1, __ATOMIC_RELAXED);
    return b;
}

// Runs kernel K's instance for the vector level in force, or the plain one.
// The passes' lanes are four doubles: at the AVX-512 levels they run in
// 256-bit vectors (kMaxBytes), with AVX-512's 32 registers.
template <class K, class... A>
void RunAtLevel(A... a) {
    if (!ImgSimdRun<K>(ImgSimdLevel(), a...)) K::template Run<FftPlain>(a...);
}

// Fill and row transforms of the arrays of an FftForwardFilled call, by
// groups of four rows.
struct FilledJob {
    FftRowsJob rows[kFftFilledArrays];
    int arrays;
    uint64_t filled;
    FftFillFn fill;
    void* context;
};

// The real-input passes (fft_real.cpp). Rows go eight to a group: two to a
// complex transform, four such in the lanes.
constexpr uint64_t kRealGroup = 2 * kLanes;
// Pool worker: row groups first .. first+count-1 of a FilledJob, each filled
// just before its transforms and unpacked into its rows' spectra, columns
// 0 .. width/2.
void RealRowGroups(void* job, uint64_t first, uint64_t count);
// Columns width/2 + 1 .. width - 1 of a transformed real input, from the
// others: F(k, l) = conj F(width - k, -l).
void MirrorColumns(FftComplex* array, uint64_t width, uint64_t height);

}  // namespace fft_passes

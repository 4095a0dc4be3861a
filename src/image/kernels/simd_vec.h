// Vector code written once for every width.
//
// How a kernel is written for several widths:
//  1. Write the loop as a static member template `template <class V> static
//     bool Run(...)` of a kernel struct, using only the members of V (V::Load,
//     V::Min<T>, V::Add32 ..., listed in simd_vec_members.h) and V::kBytes
//     for the step. No intrinsic appears in it, and nothing in it has a
//     target attribute. Its arguments are pointers and numbers (they are
//     passed by value); its helpers take vectors by const reference.
//     A loop the compiler vectorises by itself (the same step on every
//     element, no calls) may be written plainly in Run: each width's entry
//     compiles it for that width's instructions.
//  2. Call it through ImgSimdRun<Kernel>(level, args...), with the level read
//     once per call of the row worker from ImgSimdLevel(). It runs the
//     kernel's instance for VecAvx512, VecAvx2 or VecSse4 and returns Run's
//     result (false where a span is too short for a vector), or false at the
//     scalar level: the caller then runs its plain code.
//  3. The instance for each width is made by one entry function carrying that
//     width's target attribute and `flatten`, which inlines the kernel and the
//     members of V into it: each instance is compiled for its own instruction
//     set, and no code of a wider one leaks into it. A kernel measured faster
//     in 256-bit vectors than in 512-bit ones declares `static constexpr int
//     kMaxBytes = 32;`: at the AVX-512 levels it then runs with
//     VecAvx512Narrow, 256-bit vectors with AVX-512's instructions.
//  4. The plain code stays the reference: every vector path gives its results
//     bit for bit (same operations in the same order where they round; exact
//     integer steps where the plain code's result is provably exact). Its
//     tests run every level of kvtest::SimdLevels() under kvtest::SimdCap, on
//     widths around every vector length.
// A new member is written once, in simd_vec_members.h, for every width;
// where a width lacks the instruction, the member builds the step from those
// it has (as the widths below AVX-512 do for unsigned 32-bit samples in
// doubles).
//
// Clang (the fuzz build) cannot inline the members into a kernel compiled
// without their target, so there ImgSimdRun always returns false; so too
// without optimisation (below).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/simd_level.h"

// Without optimisation GCC does not flatten the entries, and a kernel
// compiled without a target would pass its vectors to the members in the
// other convention: unoptimised builds (-O0) run the plain code. A build may
// also leave the widths out itself (-DKV_SIMD_WIDTHS=0); the level tests
// then fail, as no level's code runs.
#if !defined(KV_SIMD_WIDTHS)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__OPTIMIZE__)
#define KV_SIMD_WIDTHS 1
#else
#define KV_SIMD_WIDTHS 0
#endif
#endif

#define KV_SIMD_MEMBER(t) __attribute__((target(t))) static inline

// A kernel's own helpers have no target until the entry inlines them, so
// they take vectors by const reference: by value GCC notes an ABI change
// for calls that never remain. Its warning of the same for the members'
// results is off here.
#pragma GCC diagnostic ignored "-Wpsabi"

// GCC 12's AVX-512 headers fill unused lanes from a variable initialised by
// itself, which -Wuninitialized reports where the intrinsics inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Three vectors of elements of `size` bytes (one per channel) interleaved,
// first element of each channel first: each 128-bit lane of each channel
// goes into three 16-byte blocks of the output. Element e of channel c is
// output element 3e + c: block (3e + c) / E at slot (3e + c) % E, with E
// elements a block. 3 is invertible modulo E, so a byte shuffle of each
// channel puts every element at its slot (`shuffle`), and the three channels
// then fill each slot once across the three blocks: block k takes channel
// c's bytes where takes[k][c] is set (also as bits, `takesBits`). Tables
// hold four lanes alike, for every width.
template <int size>
struct ImgInterleave3 {
    static constexpr int kElements = 16 / size;
    int8_t shuffle[3][64] = {};
    int8_t takes[3][3][64] = {};
    uint64_t takesBits[3][3] = {};
    // 512 bits: output vector k holds blocks 4k .. 4k + 3 of the output,
    // block q being block q % 3 of lane q / 3; its 64-bit words are gathered
    // from blocks 0 and 1 (gather[k][0]), then that and block 2 (gather[k][1]).
    int64_t gather[3][2][8] = {};
    // The way back (LoadInterleaved3): channel c's slots gathered from the
    // blocks as `takes` marks them, then element e taken from its slot.
    int8_t unshuffle[3][64] = {};
    constexpr ImgInterleave3() {
        for (int c = 0; c < 3; ++c)
            for (int e = 0; e < kElements; ++e) {
                const int at = 3 * e + c, block = at / kElements, slot = at % kElements;
                for (int b = 0; b < size; ++b)
                    for (int lane = 0; lane < 4; ++lane) {
                        shuffle[c][16 * lane + slot * size + b] = static_cast<int8_t>(e * size + b);
                        unshuffle[c][16 * lane + e * size + b] = static_cast<int8_t>(slot * size + b);
                        takes[block][c][16 * lane + slot * size + b] = -1;
                        takesBits[block][c] |= uint64_t(1) << (16 * lane + slot * size + b);
                    }
            }
        for (int k = 0; k < 3; ++k)
            for (int slot = 0; slot < 4; ++slot) {
                const int q = 4 * k + slot, lane = q / 3, from = q % 3;
                for (int h = 0; h < 2; ++h) {
                    gather[k][0][2 * slot + h] = (from == 1 ? 8 : 0) + 2 * lane + h;
                    gather[k][1][2 * slot + h] = from == 2 ? 8 + 2 * lane + h : 2 * slot + h;
                }
            }
    }
};
template <int size>
inline constexpr ImgInterleave3<size> kImgInterleave3{};

// ---- the widths: each the members of simd_vec_members.h for its vectors,
// compiled for its level's instructions ----

// 128 bits: SSE4.1 / SSE4.2.
struct VecSse4 {
#define KV_VEC_BITS 128
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_SSE4)
#include "image/kernels/simd_vec_members.h"
#undef KV_M
#undef KV_VEC_BITS
};

// 256 bits: AVX2 and FMA.
struct VecAvx2 {
#define KV_VEC_BITS 256
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX2)
#include "image/kernels/simd_vec_members.h"
#undef KV_M
#undef KV_VEC_BITS
};

// 512 bits: AVX-512 F, BW, CD, DQ, VL.
struct VecAvx512 {
#define KV_VEC_BITS 512
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512)
#include "image/kernels/simd_vec_members.h"
#undef KV_M
#undef KV_VEC_BITS
};

// 256 bits with AVX-512's instructions (its encodings, masks and 32
// registers), for the kernels that declare kMaxBytes = 32.
struct VecAvx512Narrow {
#define KV_VEC_BITS 256
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512)
#include "image/kernels/simd_vec_members.h"
#undef KV_M
#undef KV_VEC_BITS
};

// ---- 512 bits with AVX-512 VBMI: byte permutes across the vector ----
//
// A kernel whose vector road needs byte permutes is written for this width
// alone and run through ImgSimdRunVbmi below, which runs it only where the
// level in force allows VBMI (ImgSimdAvx512Vbmi()).
struct VecAvx512Vbmi : VecAvx512 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512_VBMI)
    // Byte i: byte index[i] % 128 of the 128 bytes lo (0-63) and hi (64-127).
    KV_M I PermuteBytes2(I lo, I index, I hi) { return _mm512_permutex2var_epi8(lo, index, hi); }
#undef KV_M
};

// ---- 512 bits with AVX-512 VNNI: byte dot products ----
//
// Run through ImgSimdRunVnni below, where the level in force allows VNNI
// (ImgSimdAvx512Vnni()).
struct VecAvx512Vnni : VecAvx512 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512_VNNI)
    // 32-bit lane i: acc + the four products of unsigned byte a[4i + j]
    // with signed byte b[4i + j], without saturation.
    KV_M I DotAddBytes4(I acc, I a, I b) { return _mm512_dpbusd_epi32(acc, a, b); }
#undef KV_M
};

#pragma GCC diagnostic pop

// ---- the entries and the dispatch ----

#if KV_SIMD_WIDTHS
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_SSE4), flatten)) bool ImgSimdRunSse4(A... a) {
    return K::template Run<VecSse4>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX2), flatten)) bool ImgSimdRunAvx2(A... a) {
    return K::template Run<VecAvx2>(a...);
}
// The widest vectors a kernel runs with, in bytes (64 unless it says).
template <class K>
constexpr int ImgSimdMaxBytes() {
    if constexpr (requires { K::kMaxBytes; }) return K::kMaxBytes;
    else return 64;
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512), flatten)) bool ImgSimdRunAvx512(A... a) {
    if constexpr (ImgSimdMaxBytes<K>() < 64) return K::template Run<VecAvx512Narrow>(a...);
    else return K::template Run<VecAvx512>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512_VBMI), flatten)) bool ImgSimdRunAvx512Vbmi(A... a) {
    return K::template Run<VecAvx512Vbmi>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512_VNNI), flatten)) bool ImgSimdRunAvx512Vnni(A... a) {
    return K::template Run<VecAvx512Vnni>(a...);
}
#endif

// Runs kernel K's instance for `level` (ImgSimdLevel(), read by the caller;
// the AVX-512 instance serves kImgSimdAvx512Ext too) and returns what it
// returns (true: done); false at the scalar level, where the caller runs its
// plain code.
// Each run is noted (ImgSimdNote) with the level and whether the kernel took
// the span, so that the tests see which level's code ran and which spans
// it declined.
template <class K, class... A>
inline bool ImgSimdRun(int32_t level, A... a) {
#if KV_SIMD_WIDTHS
    bool done;
    switch (level) {
        case kImgSimdAvx512Ext:
        case kImgSimdAvx512: done = ImgSimdRunAvx512<K>(a...); break;
        case kImgSimdAvx2: done = ImgSimdRunAvx2<K>(a...); break;
        case kImgSimdSse4: done = ImgSimdRunSse4<K>(a...); break;
        default: return false;
    }
    ImgSimdNote(level, done);
    return done;
#else
    (void)level;
    ((void)a, ...);
    return false;
#endif
}

// Runs kernel K's instance for VecAvx512Vbmi where the level in force has
// AVX-512 VBMI, and returns what it returns; false elsewhere, where the
// caller runs its other road. A run is noted as one of that level's.
template <class K, class... A>
inline bool ImgSimdRunVbmi(A... a) {
#if KV_SIMD_WIDTHS
    if (ImgSimdAvx512Vbmi()) {
        const bool done = ImgSimdRunAvx512Vbmi<K>(a...);
        ImgSimdNote(kImgSimdAvx512Ext, done);
        return done;
    }
#endif
    ((void)a, ...);
    return false;
}

// Runs kernel K's instance for VecAvx512Vnni where the level in force has
// AVX-512 VNNI, noted as that level's run, and returns what it returns;
// false elsewhere, where the caller runs its other road.
template <class K, class... A>
inline bool ImgSimdRunVnni(A... a) {
#if KV_SIMD_WIDTHS
    if (ImgSimdAvx512Vnni()) {
        const bool done = ImgSimdRunAvx512Vnni<K>(a...);
        ImgSimdNote(kImgSimdAvx512Ext, done);
        return done;
    }
#endif
    ((void)a, ...);
    return false;
}

// A loop written plainly (recipe step 1's plain Run), compiled for every
// width: K::Loop(args...) is the loop, which ImgSimdLoop runs through
// ImgSimdRun at the level in force, and plainly at the scalar level (and
// where the widths are left out). Its result, if any, goes out through a
// pointer among its arguments.
template <class K>
struct ImgSimdPlainLoop {
    template <class V, class... A>
    static bool Run(A... a) {
        K::Loop(a...);
        return true;
    }
};
template <class K, class... A>
inline void ImgSimdLoop(A... a) {
    if (!ImgSimdRun<ImgSimdPlainLoop<K>>(ImgSimdLevel(), a...)) K::Loop(a...);
}

// The same for a row function itself (a function, or an instance of a
// function template, returning nothing): ImgSimdLoop<Row>(args...) runs
// Row compiled for the level in force (each level's entry inlines it), and
// ImgSimdRow<Row> is a function of Row's own parameters that does so, to
// pass where a row function is asked for. Row should be inline (or
// always_inline where it is large), so that every level gets its own copy.
template <auto Row>
struct ImgSimdRowOf;
template <class... P, void (*Row)(P...)>
struct ImgSimdRowOf<Row> {
    template <class V>
    static bool Run(P... p) {
        Row(p...);
        return true;
    }
    static void Loop(P... p) {
        if (!ImgSimdRun<ImgSimdRowOf>(ImgSimdLevel(), p...)) Row(p...);
    }
};
template <auto Row, class... A>
inline void ImgSimdLoop(A... a) {
    ImgSimdRowOf<Row>::Loop(a...);
}
template <auto Row>
inline constexpr auto ImgSimdRow = &ImgSimdRowOf<Row>::Loop;

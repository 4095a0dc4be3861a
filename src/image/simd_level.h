// The vector instruction sets the kernels may use. Every kernel with vector
// code asks here, at each call, which level is in force: the best the
// processor has, capped by the environment variable KV_SIMD (avx512ext,
// avx512, avx2, sse4 or scalar) at start and by ImgSimdSetCap at run time,
// so that every path can be tested and measured on a machine that has a
// better one. Also here: the count of the vector code that ran, by level,
// which the tests read to see that a capped level ran its own code.
#pragma once

#include <atomic>
#include <cstdint>

enum : int32_t {
    kImgSimdScalar = 0,     // plain code for baseline x86-64 (SSE2)
    kImgSimdSse4 = 1,       // SSSE3, SSE4.1, SSE4.2, POPCNT
    kImgSimdAvx2 = 2,       // and AVX, AVX2, FMA, BMI1, BMI2 (of x86-64-v3)
    kImgSimdAvx512 = 3,     // and AVX-512 F, BW, CD, DQ, VL (x86-64-v4)
    kImgSimdAvx512Ext = 4,  // and the extensions some kernels have roads for: VBMI, VNNI, each where the processor has it
    kImgSimdLevels = 5,
};

// The best level of this processor.
int32_t ImgSimdProcessor();

// The level in force: the processor's, capped.
int32_t ImgSimdLevel();

// Caps the level in force (a cap above the processor's gives the
// processor's); returns the cap before. Kernels read the level at each call,
// so a cap set between calls applies to the next one.
int32_t ImgSimdSetCap(int32_t level);

// "scalar", "sse4", "avx2", "avx512", "avx512ext"; and the level a name
// gives, -1 for none.
const char* ImgSimdName(int32_t level);
int32_t ImgSimdParse(const char* name);

// Extensions some kernels use on top of AVX-512; each is in force where the
// processor has it and the level in force is kImgSimdAvx512Ext. Capped at
// kImgSimdAvx512, such a kernel runs its AVX-512 code without them (the
// code processors without them run).
bool ImgSimdAvx512Vbmi();  // AVX-512 VBMI (byte permutes)
bool ImgSimdAvx512Vnni();  // AVX-512 VNNI (byte dot products)

// The count of vector code run. Every vector dispatch notes, when its
// vector code has run, the level in force and whether the code took its
// span (done) or declined it, leaving the span to the caller's plain code
// (a span too short for a vector, say). Nothing is noted at the scalar
// level. Counting is off unless a counter is open (the tests open one
// around a level's run); off, a note costs one relaxed load.
struct ImgSimdRuns {
    uint64_t done[kImgSimdLevels];
    uint64_t declined[kImgSimdLevels];
};
// Opens (true) or closes (false) a counter; counting is on while any is open.
void ImgSimdCountRuns(bool open);
// The counts since the program started (while counting was on).
ImgSimdRuns ImgSimdRunsSoFar();
void ImgSimdNoteCounted(int32_t level, bool done);
alignas(64) inline std::atomic<int32_t> g_ImgSimdCounting{0};
inline void ImgSimdNote(int32_t level, bool done) {
    if (g_ImgSimdCounting.load(std::memory_order_relaxed) != 0) ImgSimdNoteCounted(level, done);
}
// The same for a dispatch that does not hold the level it ran at: read
// only while counting.
void ImgSimdNoteInForce();
inline void ImgSimdNoteRan() {
    if (g_ImgSimdCounting.load(std::memory_order_relaxed) != 0) ImgSimdNoteInForce();
}

// A row loop compiled once for each vector level from one body that the
// compiler vectorises for it: KV_LEVELLED_ROW makes a baseline and an AVX2
// copy, KV_LEVELLED_ROW_V4 adds an AVX-512 one (x86-64-v4), and each call
// runs the best copy the level in force allows, so that KV_SIMD and the
// tests' caps reach these loops as they reach the hand-written ones. The
// copies do the same arithmetic in the same order (no copy contracts
// multiplies and adds: the build compiles with -ffp-contract=off). A vector
// copy's call is noted as done (ImgSimdNote). Written
//   KV_LEVELLED_ROW((template <class T>), (<T>), void, Name, (T* p, int64_t n), (p, n)) { body }
// with () () for a function that is no template. Clang (the fuzz build)
// compiles the body once, for baseline.
#define KV_LEVELLED_STRIP(...) __VA_ARGS__
#if defined(__x86_64__) && !defined(__clang__)
#define KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, suffix, ...)   \
    KV_LEVELLED_STRIP tmpl __attribute__((__VA_ARGS__)) ret name##suffix params { \
        return name##Body KV_LEVELLED_STRIP targs args;                                   \
    }
#define KV_LEVELLED_DECLARE(tmpl, ret, name, params) \
    KV_LEVELLED_STRIP tmpl __attribute__((always_inline)) inline ret name##Body params;
#define KV_LEVELLED_ROW(tmpl, targs, ret, name, params, args)                       \
    KV_LEVELLED_DECLARE(tmpl, ret, name, params)                                    \
    KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, Avx2, target("avx2"), noinline)    \
    KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, Plain, noinline) \
    KV_LEVELLED_STRIP tmpl inline ret name params {                                 \
        const int32_t level = ImgSimdLevel();                                       \
        if (level >= kImgSimdAvx2) {                                                \
            ImgSimdNote(level, true);                                               \
            return name##Avx2 KV_LEVELLED_STRIP targs args;                         \
        }                                                                           \
        return name##Plain KV_LEVELLED_STRIP targs args;                            \
    }                                                                               \
    KV_LEVELLED_STRIP tmpl __attribute__((always_inline)) inline ret name##Body params
#define KV_LEVELLED_ROW_V4(tmpl, targs, ret, name, params, args)                          \
    KV_LEVELLED_DECLARE(tmpl, ret, name, params)                                          \
    KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, Avx512, target("arch=x86-64-v4"), noinline) \
    KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, Avx2, target("avx2"), noinline)          \
    KV_LEVELLED_COPY(tmpl, targs, ret, name, params, args, Plain, noinline)      \
    KV_LEVELLED_STRIP tmpl inline ret name params {                                       \
        const int32_t level = ImgSimdLevel();                                             \
        if (level >= kImgSimdAvx2) ImgSimdNote(level, true);                              \
        if (level >= kImgSimdAvx512) return name##Avx512 KV_LEVELLED_STRIP targs args;    \
        if (level >= kImgSimdAvx2) return name##Avx2 KV_LEVELLED_STRIP targs args;        \
        return name##Plain KV_LEVELLED_STRIP targs args;                                  \
    }                                                                                     \
    KV_LEVELLED_STRIP tmpl __attribute__((always_inline)) inline ret name##Body params
#else
#define KV_LEVELLED_ROW(tmpl, targs, ret, name, params, args) KV_LEVELLED_STRIP tmpl ret name params
#define KV_LEVELLED_ROW_V4(tmpl, targs, ret, name, params, args) KV_LEVELLED_STRIP tmpl ret name params
#endif

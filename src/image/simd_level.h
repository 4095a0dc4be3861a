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
    kImgSimdAvx2 = 2,       // and AVX, AVX2, FMA, BMI1, BMI2, F16C, LZCNT (of x86-64-v3)
    kImgSimdAvx512 = 3,     // and AVX-512 F, BW, CD, DQ, VL (x86-64-v4)
    kImgSimdAvx512Ext = 4,  // and the extensions some kernels have roads for: VBMI, VNNI, each where the processor has it
    kImgSimdLevels = 5,
};

// The instructions each level's vector code is compiled for: the one
// spelling of each level's target attribute (simd_vec.h's widths and
// entries take them from here). Detection reads the same strings: a level is
// the processor's only where it has every feature its target names, so a
// feature added to a target is checked with it.
#define KV_SIMD_TARGET_SSE4 "sse2,ssse3,sse4.1,sse4.2,popcnt"
#define KV_SIMD_TARGET_AVX2 KV_SIMD_TARGET_SSE4 ",avx,avx2,fma,bmi,bmi2,f16c,lzcnt"
#define KV_SIMD_TARGET_AVX512 KV_SIMD_TARGET_AVX2 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl"
// The AVX-512 extensions, each on top of KV_SIMD_TARGET_AVX512.
#define KV_SIMD_TARGET_AVX512_VBMI KV_SIMD_TARGET_AVX512 ",avx512vbmi"
#define KV_SIMD_TARGET_AVX512_VNNI KV_SIMD_TARGET_AVX512 ",avx512vnni"

// The target of a level (null for the scalar level and unknown ones):
// kImgSimdAvx512Ext gives AVX-512's, its extensions being checked apart.
const char* ImgSimdTarget(int32_t level);

// Whether the processor (and the system, for the registers it must save)
// has a feature of those the targets name: 1 yes, 0 no, -1 a name the
// detection does not know (a level naming one is never in force).
int32_t ImgSimdHasFeature(const char* name);

// The best level of this processor.
int32_t ImgSimdProcessor();
// The level the detection gives where the processor lacks `feature`: each
// feature a level's target names takes the level below it (the tests'
// check that the detection reads every one).
int32_t ImgSimdProcessorWithout(const char* feature);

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

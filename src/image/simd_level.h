// The vector instruction sets the kernels may use. Every kernel with vector
// code asks here, at each call, which level is in force: the best the
// processor has, capped by the environment variable KV_SIMD (avx512, avx2,
// sse4 or scalar) at start and by ImgSimdSetCap at run time, so that every
// path can be tested and measured on a machine that has a better one.
#pragma once

#include <cstdint>

enum : int32_t {
    kImgSimdScalar = 0,  // plain code for baseline x86-64 (SSE2)
    kImgSimdSse4 = 1,    // SSSE3, SSE4.1, SSE4.2, POPCNT
    kImgSimdAvx2 = 2,    // and AVX, AVX2, FMA, BMI1, BMI2 (of x86-64-v3)
    kImgSimdAvx512 = 3,  // and AVX-512 F, BW, CD, DQ, VL (x86-64-v4)
};

// The best level of this processor.
int32_t ImgSimdProcessor();

// The level in force: the processor's, capped.
int32_t ImgSimdLevel();

// Caps the level in force (a cap above the processor's gives the
// processor's); returns the cap before. Kernels read the level at each call,
// so a cap set between calls applies to the next one.
int32_t ImgSimdSetCap(int32_t level);

// "scalar", "sse4", "avx2", "avx512"; and the level a name gives, -1 for none.
const char* ImgSimdName(int32_t level);
int32_t ImgSimdParse(const char* name);

// Extensions some kernels use on top of a level; each is in force only when
// the level it belongs to is.
bool ImgSimdAvx512Vbmi();  // AVX-512 VBMI (byte permutes)
bool ImgSimdAvx512Vnni();  // AVX-512 VNNI (byte dot products)

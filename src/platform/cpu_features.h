// What this processor runs, read from CPUID: the features the vector
// level's targets name (image/simd_level.cpp, which KV_SIMD caps) and those
// of the loader's processor levels (the glibc-hwcaps folders,
// dynlib_find.cpp, which it does not). Nothing else asks.
#pragma once

#include <cstdint>

// 1 when the processor has the feature, named as the compilers' targets
// name it ("sse4.1", "avx2", "avx512vl", "cx16", "lahf_lm", "movbe" ...),
// and the system saves the registers it needs (the AVX and AVX-512
// states); 0 when not; -1 for a name not known here.
int32_t PlatCpuHasFeature(const char* name);

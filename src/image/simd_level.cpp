// The processor's vector level, read once, the cap on it, and the count of
// the vector code run.
#include "image/simd_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int32_t DetectProcessor() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool sse4 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                      __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
    if (!sse4) return kImgSimdScalar;
    const bool avx2 = __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2");
    if (!avx2) return kImgSimdSse4;
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    if (!avx512) return kImgSimdAvx2;
    const bool ext = __builtin_cpu_supports("avx512vbmi") || __builtin_cpu_supports("avx512vnni");
    return ext ? kImgSimdAvx512Ext : kImgSimdAvx512;
#else
    return kImgSimdScalar;
#endif
}

// The cap from KV_SIMD; an unknown name is said once and leaves no cap.
int32_t CapFromEnvironment() {
    const char* name = std::getenv("KV_SIMD");
    if (!name || !name[0]) return kImgSimdAvx512Ext;
    const int32_t level = ImgSimdParse(name);
    if (level < 0) {
        std::fprintf(stderr, "korvane: KV_SIMD=%s is none of avx512ext, avx512, avx2, sse4, scalar; not capped\n", name);
        return kImgSimdAvx512Ext;
    }
    return level;
}

// Both are made at their first use, which may come before this file's
// static initialisation (a kernel run by another file's).
int32_t Processor() {
    static const int32_t level = DetectProcessor();
    return level;
}

std::atomic<int32_t>& Cap() {
    static std::atomic<int32_t> cap{CapFromEnvironment()};
    return cap;
}

// Written only while counting; each on its own line, as the pool's
// threads note at once.
struct alignas(64) RunCount {
    std::atomic<uint64_t> n{0};
};
RunCount g_done[kImgSimdLevels], g_declined[kImgSimdLevels];

}  // namespace

int32_t ImgSimdProcessor() { return Processor(); }

int32_t ImgSimdLevel() {
    const int32_t cap = Cap().load(std::memory_order_relaxed);
    const int32_t processor = Processor();
    return cap < processor ? cap : processor;
}

int32_t ImgSimdSetCap(int32_t level) {
    if (level < kImgSimdScalar) level = kImgSimdScalar;
    if (level > kImgSimdAvx512Ext) level = kImgSimdAvx512Ext;
    return Cap().exchange(level, std::memory_order_relaxed);
}

const char* ImgSimdName(int32_t level) {
    switch (level) {
    case kImgSimdSse4: return "sse4";
    case kImgSimdAvx2: return "avx2";
    case kImgSimdAvx512: return "avx512";
    case kImgSimdAvx512Ext: return "avx512ext";
    default: return "scalar";
    }
}

int32_t ImgSimdParse(const char* name) {
    if (!name) return -1;
    for (int32_t level = kImgSimdScalar; level <= kImgSimdAvx512Ext; ++level)
        if (std::strcmp(name, ImgSimdName(level)) == 0) return level;
    return -1;
}

bool ImgSimdAvx512Vbmi() {
#if defined(__x86_64__)
    static const bool have = __builtin_cpu_supports("avx512vbmi");
    return have && ImgSimdLevel() >= kImgSimdAvx512Ext;
#else
    return false;
#endif
}

bool ImgSimdAvx512Vnni() {
#if defined(__x86_64__)
    static const bool have = __builtin_cpu_supports("avx512vnni");
    return have && ImgSimdLevel() >= kImgSimdAvx512Ext;
#else
    return false;
#endif
}

void ImgSimdCountRuns(bool open) { g_ImgSimdCounting.fetch_add(open ? 1 : -1, std::memory_order_relaxed); }

ImgSimdRuns ImgSimdRunsSoFar() {
    ImgSimdRuns runs{};
    for (int32_t level = 0; level < kImgSimdLevels; ++level) {
        runs.done[level] = g_done[level].n.load(std::memory_order_relaxed);
        runs.declined[level] = g_declined[level].n.load(std::memory_order_relaxed);
    }
    return runs;
}

void ImgSimdNoteCounted(int32_t level, bool done) {
    if (level <= kImgSimdScalar || level >= kImgSimdLevels) return;
    (done ? g_done : g_declined)[level].n.fetch_add(1, std::memory_order_relaxed);
}

void ImgSimdNoteInForce() { ImgSimdNoteCounted(ImgSimdLevel(), true); }

// The processor's vector level, read once, the cap on it, and the count of
// the vector code run.
#include "image/simd_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cpu_features.h"


namespace {

// Whether the processor has every feature of a target string, taking
// `absent` (when not null) as missing.
bool HasAll(const char* target, const char* absent = nullptr) {
    std::string name;
    for (const char* p = target;; ++p) {
        if (*p != ',' && *p != '\0') {
            name += *p;
            continue;
        }
        if (ImgSimdHasFeature(name.c_str()) != 1 || (absent && name == absent)) return false;
        name.clear();
        if (*p == '\0') return true;
    }
}

int32_t DetectProcessor(const char* absent) {
    if (!HasAll(KV_SIMD_TARGET_SSE4, absent)) return kImgSimdScalar;
    if (!HasAll(KV_SIMD_TARGET_AVX2, absent)) return kImgSimdSse4;
    if (!HasAll(KV_SIMD_TARGET_AVX512, absent)) return kImgSimdAvx2;
    const bool ext = HasAll(KV_SIMD_TARGET_AVX512_VBMI, absent) || HasAll(KV_SIMD_TARGET_AVX512_VNNI, absent);
    return ext ? kImgSimdAvx512Ext : kImgSimdAvx512;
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
    static const int32_t level = DetectProcessor(nullptr);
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

int32_t ImgSimdProcessorWithout(const char* feature) { return DetectProcessor(feature); }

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

const char* ImgSimdTarget(int32_t level) {
    switch (level) {
    case kImgSimdSse4: return KV_SIMD_TARGET_SSE4;
    case kImgSimdAvx2: return KV_SIMD_TARGET_AVX2;
    case kImgSimdAvx512:
    case kImgSimdAvx512Ext: return KV_SIMD_TARGET_AVX512;
    default: return nullptr;
    }
}

int32_t ImgSimdHasFeature(const char* name) { return PlatCpuHasFeature(name); }

bool ImgSimdAvx512Vbmi() {
    static const bool have = HasAll(KV_SIMD_TARGET_AVX512_VBMI);
    return have && ImgSimdLevel() >= kImgSimdAvx512Ext;
}

bool ImgSimdAvx512Vnni() {
    static const bool have = HasAll(KV_SIMD_TARGET_AVX512_VNNI);
    return have && ImgSimdLevel() >= kImgSimdAvx512Ext;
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


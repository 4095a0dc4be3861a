// The processor's features from CPUID, and the register states the system
// saves from XCR0.
#include "platform/cpu_features.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Where CPUID reports each feature, and the register state the system
// must save for it (XCR0 bits: SSE and AVX state for the VEX-encoded
// features, and the three AVX-512 states for AVX-512).
enum Reg { kEax, kEbx, kEcx, kEdx };
constexpr uint64_t kYmmState = 0x6, kZmmState = 0xE6;
struct Feature {
    const char* name;
    uint32_t leaf, subleaf;
    Reg reg;
    int bit;
    uint64_t state;
};
constexpr Feature kFeatures[] = {
    {"sse2", 1, 0, kEdx, 26, 0},          {"sse3", 1, 0, kEcx, 0, 0},           {"ssse3", 1, 0, kEcx, 9, 0},
    {"sse4.1", 1, 0, kEcx, 19, 0},        {"sse4.2", 1, 0, kEcx, 20, 0},        {"popcnt", 1, 0, kEcx, 23, 0},
    {"cx16", 1, 0, kEcx, 13, 0},          {"lahf_lm", 0x80000001, 0, kEcx, 0, 0}, {"movbe", 1, 0, kEcx, 22, 0},
    {"avx", 1, 0, kEcx, 28, kYmmState},   {"avx2", 7, 0, kEbx, 5, kYmmState},   {"fma", 1, 0, kEcx, 12, kYmmState},
    {"bmi", 7, 0, kEbx, 3, 0},            {"bmi2", 7, 0, kEbx, 8, 0},           {"f16c", 1, 0, kEcx, 29, kYmmState},
    {"lzcnt", 0x80000001, 0, kEcx, 5, 0}, {"avx512f", 7, 0, kEbx, 16, kZmmState}, {"avx512bw", 7, 0, kEbx, 30, kZmmState},
    {"avx512cd", 7, 0, kEbx, 28, kZmmState}, {"avx512dq", 7, 0, kEbx, 17, kZmmState}, {"avx512vl", 7, 0, kEbx, 31, kZmmState},
    {"avx512vbmi", 7, 0, kEcx, 1, kZmmState}, {"avx512vnni", 7, 0, kEcx, 11, kZmmState},
};

#if defined(__x86_64__)
// The register states the system saves (XCR0), 0 where it enables none.
uint64_t SavedState() {
    uint32_t a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c >> 27 & 1)) return 0;  // no OSXSAVE
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

bool Has(const Feature& f) {
    static const uint64_t saved = SavedState();
    uint32_t r[4];
    if (!__get_cpuid_count(f.leaf, f.subleaf, &r[kEax], &r[kEbx], &r[kEcx], &r[kEdx])) return false;
    return (r[f.reg] >> f.bit & 1) && (saved & f.state) == f.state;
}
#else
bool Has(const Feature&) { return false; }
#endif

}  // namespace

int32_t PlatCpuHasFeature(const char* name) {
    if (!name) return -1;
    for (const Feature& f : kFeatures)
        if (std::strcmp(f.name, name) == 0) return Has(f) ? 1 : 0;
    return -1;
}

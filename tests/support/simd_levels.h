// The kernels' vector levels for tests: each level the processor runs (and
// the KV_SIMD cap the test started under allows), and a cap for a scope.
#pragma once

#include <cstdint>
#include <vector>

#include "image/simd_level.h"

namespace kvtest {

// The level in force when the test program started (the processor's, or
// KV_SIMD's cap): what a test that capped the level goes back to.
inline const int32_t g_SimdTop = ImgSimdLevel();
inline int32_t SimdTop() { return g_SimdTop; }

// The levels in force when capping at each level, best first, down to the
// plain code; levels the processor lacks are left out.
inline std::vector<int32_t> SimdLevels() {
    std::vector<int32_t> levels;
    for (int32_t level = SimdTop(); level >= kImgSimdScalar; --level) levels.push_back(level);
    return levels;
}

// Caps the vector level for its lifetime.
class SimdCap {
public:
    explicit SimdCap(int32_t level) : before_(ImgSimdSetCap(level)) {}
    ~SimdCap() { ImgSimdSetCap(before_); }
    SimdCap(const SimdCap&) = delete;
    SimdCap& operator=(const SimdCap&) = delete;

private:
    int32_t before_;
};

}  // namespace kvtest

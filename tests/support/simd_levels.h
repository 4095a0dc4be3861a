// The kernels' vector levels for tests: each level the processor runs (and
// the KV_SIMD cap the test started under allows), a cap for a scope (the
// one way tests cap the level), and the count of the vector code that ran
// in a scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// The vector code that runs during its lifetime, on any thread, by the
// level in force when it ran (ImgSimdNote): what a level test checks to
// know that the level it capped ran its own code, not the plain code.
class SimdRuns {
public:
    SimdRuns() {
        ImgSimdCountRuns(true);
        before_ = ImgSimdRunsSoFar();
    }
    ~SimdRuns() { ImgSimdCountRuns(false); }
    SimdRuns(const SimdRuns&) = delete;
    SimdRuns& operator=(const SimdRuns&) = delete;

    // Spans the level's code took, and spans it declined to the plain code.
    uint64_t Done(int32_t level) const { return ImgSimdRunsSoFar().done[level] - before_.done[level]; }
    uint64_t Declined(int32_t level) const { return ImgSimdRunsSoFar().declined[level] - before_.declined[level]; }

    // Success when the code of `level` took spans, and no other level's code
    // ran; at the scalar level, when no vector code ran. (Spans declined,
    // such as a row's short last one, are in the failure's counts.)
    ::testing::AssertionResult Ran(int32_t level) const {
        const std::string counts = Counts();
        for (int32_t other = kImgSimdSse4; other < kImgSimdLevels; ++other)
            if (other != level && Done(other) + Declined(other) != 0)
                return ::testing::AssertionFailure() << "code of " << ImgSimdName(other) << " ran under " << ImgSimdName(level) << counts;
        if (level == kImgSimdScalar) return ::testing::AssertionSuccess();
        if (Done(level) == 0) return ::testing::AssertionFailure() << "no code of " << ImgSimdName(level) << " ran" << counts;
        return ::testing::AssertionSuccess();
    }
    // Success when no vector code of another level than `level` ran (a
    // narrow case, which may leave every span to the plain code).
    ::testing::AssertionResult RanNoOther(int32_t level) const {
        for (int32_t other = kImgSimdSse4; other < kImgSimdLevels; ++other)
            if (other != level && Done(other) + Declined(other) != 0)
                return ::testing::AssertionFailure() << "code of " << ImgSimdName(other) << " ran under " << ImgSimdName(level) << Counts();
        return ::testing::AssertionSuccess();
    }

private:
    std::string Counts() const {
        std::string s = " (done/declined:";
        for (int32_t level = kImgSimdSse4; level < kImgSimdLevels; ++level)
            s += std::string(" ") + ImgSimdName(level) + " " + std::to_string(Done(level)) + "/" + std::to_string(Declined(level));
        return s + ")";
    }
    ImgSimdRuns before_{};
};

}  // namespace kvtest

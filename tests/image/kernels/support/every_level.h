// A kernel's vector paths against its plain code: the same bytes under every
// vector level the machine has, each level seen running its own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "image/simd_level.h"
#include "support/simd_levels.h"

namespace ktest {

// From which level on a case must run each level's own code: a wide one,
// whose spans take whole vectors at every width, from the kernel's first
// vector level (kImgSimdSse4 for kernels run through ImgSimdRun,
// kImgSimdAvx2 for those in lanes of resample_simd.h), as a level whose
// code did not run would only compare the plain code with itself; a narrow
// one (or one the kernel does by a copy) never, kNarrow.
constexpr int32_t kNarrow = kImgSimdLevels;

// Runs `render` (which returns the result's bytes) with the plain code and
// under each vector level the machine has (and KV_SIMD allows); expects the
// plain bytes from every level, no vector code run at the scalar level nor
// another level's at any, and each level's own code run from `runsFrom` on.
// `what` names the case in a failure. False at the first level that fails.
inline bool SameUnderEveryLevel(const std::function<std::string()>& render, const std::string& what, int32_t runsFrom) {
    std::string plain;
    {
        kvtest::SimdCap cap(kImgSimdScalar);
        kvtest::SimdRuns runs;
        plain = render();
        if (!runs.Ran(kImgSimdScalar)) {
            ADD_FAILURE() << what << ": " << runs.Ran(kImgSimdScalar).message();
            return false;
        }
    }
    for (int32_t level : kvtest::SimdLevels()) {
        if (level == kImgSimdScalar) continue;
        kvtest::SimdCap cap(level);
        kvtest::SimdRuns runs;
        const std::string got = render();
        const ::testing::AssertionResult ran = level >= runsFrom ? runs.Ran(level) : runs.RanNoOther(level);
        if (!ran) {
            ADD_FAILURE() << what << ": " << ran.message();
            return false;
        }
        if (got == plain) continue;
        size_t at = 0;
        while (at < got.size() && at < plain.size() && got[at] == plain[at]) ++at;
        ADD_FAILURE() << what << ": " << ImgSimdName(level) << " differs from the plain code at byte " << at << " of " << plain.size();
        return false;
    }
    return true;
}

}  // namespace ktest

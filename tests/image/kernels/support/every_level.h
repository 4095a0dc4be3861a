// A kernel's vector paths against its plain code: the same bytes under every
// vector level the machine has.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "image/simd_level.h"
#include "support/simd_levels.h"

namespace ktest {

// Runs `render` (which returns the result's bytes) with the plain code and
// under each vector level the machine has (and KV_SIMD allows); expects the
// plain bytes from every level. `what` names the case in a failure. False
// at the first level that differs.
inline bool SameUnderEveryLevel(const std::function<std::string()>& render, const std::string& what) {
    std::string plain;
    {
        kvtest::SimdCap cap(kImgSimdScalar);
        plain = render();
    }
    for (int32_t level : kvtest::SimdLevels()) {
        if (level == kImgSimdScalar) continue;
        kvtest::SimdCap cap(level);
        const std::string got = render();
        if (got == plain) continue;
        size_t at = 0;
        while (at < got.size() && at < plain.size() && got[at] == plain[at]) ++at;
        ADD_FAILURE() << what << ": " << ImgSimdName(level) << " differs from the plain code at byte " << at << " of " << plain.size();
        return false;
    }
    return true;
}

}  // namespace ktest

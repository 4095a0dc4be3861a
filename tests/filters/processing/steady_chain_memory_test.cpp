// A steady run makes no new memory. A chain of the filters with the
// largest work buffers (zoom, projective transformation, binary expansion,
// 5 x 5 median, depth up-conversion: support/heavy_chain.h) runs over 20
// frames of 4096 x 3072 RGB8 on the chain worker, as the main screen plays
// a movie. Every frame-sized buffer that the filters, their kernels and the
// worker need is kept between frames, so after the first two frames the
// first touches of fresh pages (minor page faults, which cost about 30 us a
// page on a virtual machine) stay below 1 % of a frame's pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filters/processing/support/heavy_chain.h"
#include "filters/processing/support/region_runs.h"
#include "image/imgbuff.h"
#include "support/counting_ctrl.h"
#include "support/testsupport.h"

namespace {

[[maybe_unused]] const int kNoDisplay = setenv("SDL_VIDEODRIVER", "dummy", 0);

TEST(SteadyChainMemory, FramesAfterTheSecondTouchNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators hand out fresh memory by design, and the
    // pixel-block cache is off under AddressSanitizer.
    GTEST_SKIP() << "allocation reuse is not measured under a sanitizer";
#else
    constexpr int32_t kWidth = 4096, kHeight = 3072, kFrames = 20;
    kvtest::CountingCtrl ctrl;
    ctrl.SetSourceFormat(kWidth, kHeight, 3, kFrames);
    ASSERT_TRUE(kvtest::AddHeavyChain(ctrl, kWidth, kHeight));

    // Two frames in turn, as a movie changes from scene to scene.
    CImgBuff sources[2], result;
    kvtest::RandomImage(sources[0], kWidth, kHeight, kImgRgb8, 11);
    kvtest::RandomImage(sources[1], kWidth, kHeight, kImgRgb8, 12);
    const int64_t framePages = int64_t(kWidth) * kHeight * 3 / 4096;
    std::vector<int64_t> faults;
    for (int k = 0; k < kFrames; ++k) {
        const int64_t before = kvtest::MinorFaults();
        ctrl.RequestRun(&result, &sources[k % 2], uint64_t(k), 0);
        faults.push_back(kvtest::MinorFaults() - before);
    }
    std::string all;
    for (int64_t f : faults) all += std::to_string(f) + " ";
    SCOPED_TRACE("minor page faults per frame: " + all + "(a frame has " + std::to_string(framePages) + " pages)");
    EXPECT_EQ(ctrl.Done(), kFrames);
    // The chain did its work: up-conversion leaves 16-bit samples.
    ASSERT_NE(result.buffer, nullptr);
    EXPECT_EQ(result.buffer->format, kImgRgb16);
    EXPECT_EQ(result.buffer->width, kWidth);
    for (int k = 2; k < kFrames; ++k) EXPECT_LT(faults[size_t(k)] * 100, framePages) << "frame " << k;
#endif
}

}  // namespace

// Work images below the pixel-block cache's size (under 1 MiB) come from
// the heap. Particle separation makes one for every level of its distance
// map on the pool's threads; with glibc's default settings their freed
// pages go back to the system and the next call faults them in afresh. The
// program keeps them (ImgKeepHeapPages at start): after the first calls a
// separation of a 1024 x 768 frame touches almost no fresh pages. A worker
// that meets its largest piece late still faults it in once (about 20 pages,
// in whichever call the queue hands it), so the later calls are judged by
// their sum: on average each stays under a twentieth of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "image/imgbuff.h"
#include "image/kernels/particles.h"
#include "support/testsupport.h"

namespace {

TEST(KeepHeapPages, LaterSeparationsTouchAlmostNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators do not take glibc's settings";
#else
    ImgKeepHeapPages();
    constexpr int32_t kWidth = 1024, kHeight = 768;
    CImgBuff discs;
    ASSERT_EQ(discs.buffer->Create(kWidth, kHeight, kImgGray8), 1);
    std::mt19937 rng(5);
    for (int k = 0; k < 60; ++k) {
        const int32_t cx = int32_t(rng() % kWidth), cy = int32_t(rng() % kHeight), r = 10 + int32_t(rng() % 25);
        for (int32_t y = std::max(0, cy - r); y <= std::min(kHeight - 1, cy + r); ++y)
            for (int32_t x = std::max(0, cx - r); x <= std::min(kWidth - 1, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) *discs.buffer->PixelAt(x, y) = 255;
    }
    const int64_t framePages = int64_t(kWidth) * kHeight / 4096;
    std::string all;
    constexpr int kFirstCalls = 2, kLaterCalls = 20;
    int64_t later = 0;
    for (int call = 0; call < kFirstCalls + kLaterCalls; ++call) {
        CImgBuff image;
        image.CopyFrom(&discs);
        const int64_t before = kvtest::MinorFaults();
        ASSERT_EQ(ImgSeparateParticles(&image, 0, 8, 0, nullptr), 1);
        const int64_t faults = kvtest::MinorFaults() - before;
        all += std::to_string(faults) + " ";
        if (call >= kFirstCalls) later += faults;
    }
    // Without the setting every call faults in about four frames' pages.
    EXPECT_LT(later * 20, framePages * kLaterCalls)
        << "minor page faults per call: " << all << "(a frame has " << framePages << " pages)";
#endif
}

}  // namespace

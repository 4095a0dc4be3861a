// The vector roads of the point and binary kernels against their plain code:
// the same bytes under every vector level, on widths around every vector
// length (16, 32 and 64 bytes or pixels, and their multiples) and on rows
// long enough for the unrolled steps, for each kernel in one table.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/bitmask.h"
#include "image/kernels/component_extract.h"
#include "image/kernels/composite.h"
#include "image/kernels/hsv_range.h"
#include "image/kernels/morphology.h"
#include "image/kernels/negative.h"
#include "image/kernels/sample_tables.h"
#include "image/pool.h"
#include "support/every_level.h"
#include "support/kernel_test_util.h"

namespace {

const int32_t kWidths[] = {1, 3, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 127, 128, 129, 191, 200, 1031};

// The image's bytes after `op` ran on a w x 3 image of noise of the format;
// `op` says whether the kernel took the image (a refusal would compare the
// untouched image at every level).
std::string AfterNoise(int32_t w, int32_t format, uint32_t seed, const std::function<bool(CImgBuff&)>& op) {
    CImgBuff image;
    EXPECT_TRUE(ktest::MakeNoise(image, w, 3, format, seed));
    EXPECT_TRUE(op(image)) << "refused at width " << w;
    return ktest::Block(image);
}

// The same on a w x 5 binary image of blobs with noise.
std::string AfterBlobs(int32_t w, uint32_t seed, const std::function<bool(CImgBuff&)>& op) {
    CImgBuff image;
    EXPECT_TRUE(ktest::MakeBlobs(image, w, 5, seed, 0.3));
    EXPECT_TRUE(op(image)) << "refused at width " << w;
    return ktest::Block(image);
}

// The words of a mask as bytes.
std::string MaskBytes(const BitMask* m) {
    if (!m) return "no mask";
    std::string s;
    for (int32_t y = 0; y < m->height; ++y)
        s.append(reinterpret_cast<const char*>(ImgBitMaskRow(m, y)), ImgBitMaskWordsPerRow(m) * 4);
    return s;
}

// A road and the lowest level at which its vector code exists: every
// kernel runs through ImgSimdRun from SSE4, byte permutes only with AVX-512
// VBMI.
struct Road {
    std::string name;
    std::function<std::string(int32_t w, uint32_t seed)> render;
    int32_t firstLevel;
};

// Where the processor has AVX-512 VBMI, the level that allows it; else no
// level (the road's plain code is all there is).
int32_t VbmiLevel() {
    kvtest::SimdCap top(kImgSimdAvx512Ext);
    return ImgSimdAvx512Vbmi() ? kImgSimdAvx512Ext : ktest::kNarrow;
}

// From this width on a row holds a whole vector at every width.
constexpr int32_t kWideFrom = 64;

std::vector<Road> Roads() {
    static uint8_t table8[256];
    static uint16_t table16[65536];
    std::mt19937 rng(5);
    for (uint8_t& v : table8) v = static_cast<uint8_t>(rng());
    for (uint16_t& v : table16) v = static_cast<uint16_t>(rng());
    std::vector<Road> roads = {
        {"negative gray8", [](int32_t w, uint32_t s) { return AfterNoise(w, kImgGray8, s, [](CImgBuff& i) { return ImgNegate(&i, nullptr) == 1; }); }, kImgSimdSse4},
        {"negative rgb16", [](int32_t w, uint32_t s) { return AfterNoise(w, kImgRgb16, s, [](CImgBuff& i) { return ImgNegate(&i, nullptr) == 1; }); }, kImgSimdSse4},
        {"sample tables rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { return ImgApplySampleTables(&i, table8, table16, nullptr) == 1; });
         },
         VbmiLevel()},
        {"grey component rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { return ImgExtractComponent(&i, kComponentGrey, 0, nullptr) == 1; });
         },
         kImgSimdSse4},
        {"saturation component rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { return ImgExtractComponent(&i, kComponentSaturation, 0, nullptr) == 1; });
         },
         kImgSimdSse4},
        {"rgb8 to gray8",
         [](int32_t w, uint32_t s) { return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { return i.buffer->ConvertFormat(kImgGray8) == 1; }); },
         kImgSimdSse4},
        {"foreground mask gray8",
         [](int32_t w, uint32_t s) {
             CImgBuff image;
             EXPECT_TRUE(ktest::MakeNoise(image, w, 3, kImgGray8, s));
             RangeMask range{};
             const bool made = ImgRangeMaskCreate(&range, &image, w - 1, 2, 40, 200) != 0;
             EXPECT_TRUE(made) << "range mask refused at width " << w;
             std::string out = made ? MaskBytes(range.mask) : "refused";
             ImgRangeMaskRelease(&range);
             BitMask* foreground = ImgForegroundMask(&image, 0, 0, 0, w - 1, 2);
             EXPECT_NE(foreground, nullptr) << "foreground mask refused at width " << w;
             out += MaskBytes(foreground);
             ImgBitMaskDestroy(foreground);
             return out;
         },
         kImgSimdSse4},
        {"binary expand 8",
         [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { return ImgBinaryExpand(&i, 8, 0, nullptr) == 1; }); }, kImgSimdSse4},
        {"binary expand 4 white background",
         [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { return ImgBinaryExpand(&i, 4, 1, nullptr) == 1; }); }, kImgSimdSse4},
        {"binary shrink 8",
         [](int32_t w, uint32_t s) {
             return AfterBlobs(w, s, [w](CImgBuff& i) {
                 BitMask* m = ImgForegroundMask(&i, 0, 0, 0, w - 1, 4);
                 ImgBinaryShrink(m, &i, 8, 0, 0, 0, w - 1, 4);
                 ImgBitMaskDestroy(m);
                 return m != nullptr;
             });
         },
         kImgSimdSse4},
        {"binary shrink 4",
         [](int32_t w, uint32_t s) {
             return AfterBlobs(w, s, [w](CImgBuff& i) {
                 BitMask* m = ImgForegroundMask(&i, 0, 0, 0, w - 1, 4);
                 ImgBinaryShrink(m, &i, 4, 0, 0, 0, w - 1, 4);
                 ImgBitMaskDestroy(m);
                 return m != nullptr;
             });
         },
         kImgSimdSse4},
        {"binary thin", [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { return ImgBinaryThin(&i, 8, 0, nullptr) == 1; }); }, kImgSimdSse4},
        {"composite rgb and cmy",
         [](int32_t w, uint32_t s) {
             CImgBuff a, b, c;
             EXPECT_TRUE(ktest::MakeNoise(a, w, 3, kImgGray8, s) && ktest::MakeNoise(b, w, 3, kImgGray8, s + 1) &&
                         ktest::MakeNoise(c, w, 3, kImgGray8, s + 2));
             const CImgBuff* channels[4] = {&a, &b, &c, nullptr};
             std::string out;
             for (int32_t space : {kCompositeRgb, kCompositeCmy}) {
                 CImgBuff result;
                 EXPECT_EQ(ComposeChannels(channels, space, &result), 1);
                 out += ktest::Block(result);
             }
             return out;
         },
         kImgSimdSse4},
    };
    // HSV ranges: a narrow hue, one wrapping past 0, every hue; with each
    // output (keep or mask, reversed, filled).
    struct Range {
        uint16_t centre, half, satMin, satMax, valMin, valMax;
    };
    const Range ranges[] = {{60000, 8000, 10000, 60000, 20000, 65535}, {1000, 6000, 0, 65535, 0, 65535}, {30000, 32768, 5000, 65535, 300, 50000}};
    for (const Range& r : ranges)
        for (uint32_t flags = 0; flags < 8; ++flags)
            roads.push_back({"hsv range " + std::to_string(r.centre) + " +- " + std::to_string(r.half) + " flags " + std::to_string(flags),
                             [r, flags](int32_t w, uint32_t s) {
                                 return AfterNoise(w, kImgRgb8, s, [&](CImgBuff& i) {
                                     return ImgExtractHsvRange(&i, r.centre, r.half, r.satMin, r.satMax, r.valMin, r.valMax, flags & 1, flags >> 1 & 1,
                                                        flags >> 2 & 1, nullptr) == 1;
                                 });
                             },
                             kImgSimdSse4});
    return roads;
}

// Every level gives the plain bytes; on wide rows each level from the
// road's first one runs its own code, and none runs another's.
TEST(VectorRoads, SameUnderEveryLevel) {
    for (const Road& road : Roads())
        for (int32_t w : kWidths) {
            const uint32_t seed = static_cast<uint32_t>(w) * 7 + 1;
            EXPECT_TRUE(ktest::SameUnderEveryLevel([&] { return road.render(w, seed); }, road.name + " width " + std::to_string(w),
                                                   w >= kWideFrom ? road.firstLevel : ktest::kNarrow));
        }
}

}  // namespace

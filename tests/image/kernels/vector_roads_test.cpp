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

// The image's bytes after `op` ran on a w x 3 image of noise of the format.
std::string AfterNoise(int32_t w, int32_t format, uint32_t seed, const std::function<void(CImgBuff&)>& op) {
    CImgBuff image;
    EXPECT_TRUE(ktest::MakeNoise(image, w, 3, format, seed));
    op(image);
    return ktest::Block(image);
}

// The same on a w x 5 binary image of blobs with noise.
std::string AfterBlobs(int32_t w, uint32_t seed, const std::function<void(CImgBuff&)>& op) {
    CImgBuff image;
    EXPECT_TRUE(ktest::MakeBlobs(image, w, 5, seed, 0.3));
    op(image);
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

struct Road {
    const char* name;
    std::function<std::string(int32_t w, uint32_t seed)> render;
};

std::vector<Road> Roads() {
    static uint8_t table8[256];
    static uint16_t table16[65536];
    std::mt19937 rng(5);
    for (uint8_t& v : table8) v = static_cast<uint8_t>(rng());
    for (uint16_t& v : table16) v = static_cast<uint16_t>(rng());
    std::vector<Road> roads = {
        {"negative gray8", [](int32_t w, uint32_t s) { return AfterNoise(w, kImgGray8, s, [](CImgBuff& i) { ImgNegate(&i, nullptr); }); }},
        {"negative rgb16", [](int32_t w, uint32_t s) { return AfterNoise(w, kImgRgb16, s, [](CImgBuff& i) { ImgNegate(&i, nullptr); }); }},
        {"sample tables rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { ImgApplySampleTables(&i, table8, table16, nullptr); });
         }},
        {"grey component rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { ImgExtractComponent(&i, kComponentGrey, 0, nullptr); });
         }},
        {"saturation component rgb8",
         [](int32_t w, uint32_t s) {
             return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { ImgExtractComponent(&i, kComponentSaturation, 0, nullptr); });
         }},
        {"rgb8 to gray8",
         [](int32_t w, uint32_t s) { return AfterNoise(w, kImgRgb8, s, [](CImgBuff& i) { i.buffer->ConvertFormat(kImgGray8); }); }},
        {"foreground mask gray8",
         [](int32_t w, uint32_t s) {
             CImgBuff image;
             EXPECT_TRUE(ktest::MakeNoise(image, w, 3, kImgGray8, s));
             RangeMask range{};
             std::string out = ImgRangeMaskCreate(&range, &image, w - 1, 2, 40, 200) ? MaskBytes(range.mask) : "refused";
             ImgRangeMaskRelease(&range);
             BitMask* foreground = ImgForegroundMask(&image, 0, 0, 0, w - 1, 2);
             out += MaskBytes(foreground);
             ImgBitMaskDestroy(foreground);
             return out;
         }},
        {"binary expand 8",
         [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { ImgBinaryExpand(&i, 8, 0, nullptr); }); }},
        {"binary expand 4 white background",
         [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { ImgBinaryExpand(&i, 4, 1, nullptr); }); }},
        {"binary shrink 8",
         [](int32_t w, uint32_t s) {
             return AfterBlobs(w, s, [w](CImgBuff& i) {
                 BitMask* m = ImgForegroundMask(&i, 0, 0, 0, w - 1, 4);
                 ImgBinaryShrink(m, &i, 8, 0, 0, 0, w - 1, 4);
                 ImgBitMaskDestroy(m);
             });
         }},
        {"binary shrink 4",
         [](int32_t w, uint32_t s) {
             return AfterBlobs(w, s, [w](CImgBuff& i) {
                 BitMask* m = ImgForegroundMask(&i, 0, 0, 0, w - 1, 4);
                 ImgBinaryShrink(m, &i, 4, 0, 0, 0, w - 1, 4);
                 ImgBitMaskDestroy(m);
             });
         }},
        {"binary thin", [](int32_t w, uint32_t s) { return AfterBlobs(w, s, [](CImgBuff& i) { ImgBinaryThin(&i, 8, 0, nullptr); }); }},
        {"composite rgb and cmy",
         [](int32_t w, uint32_t s) {
             CImgBuff a, b, c;
             EXPECT_TRUE(ktest::MakeNoise(a, w, 3, kImgGray8, s) && ktest::MakeNoise(b, w, 3, kImgGray8, s + 1) &&
                         ktest::MakeNoise(c, w, 3, kImgGray8, s + 2));
             const CImgBuff* channels[4] = {&a, &b, &c, nullptr};
             std::string out;
             for (int32_t space : {kCompositeRgb, kCompositeCmy}) {
                 CImgBuff result;
                 ComposeChannels(channels, space, &result);
                 out += ktest::Block(result);
             }
             return out;
         }},
    };
    // HSV ranges: a narrow hue, one wrapping past 0, every hue; with each
    // output (keep or mask, reversed, filled).
    struct Range {
        uint16_t centre, half, satMin, satMax, valMin, valMax;
    };
    const Range ranges[] = {{60000, 8000, 10000, 60000, 20000, 65535}, {1000, 6000, 0, 65535, 0, 65535}, {30000, 40000, 5000, 65535, 300, 50000}};
    for (const Range& r : ranges)
        for (uint32_t flags = 0; flags < 8; ++flags)
            roads.push_back({"hsv range", [r, flags](int32_t w, uint32_t s) {
                                 return AfterNoise(w, kImgRgb8, s, [&](CImgBuff& i) {
                                     ImgExtractHsvRange(&i, r.centre, r.half, r.satMin, r.satMax, r.valMin, r.valMax, flags & 1, flags >> 1 & 1,
                                                        flags >> 2 & 1, nullptr);
                                 });
                             }});
    return roads;
}

TEST(VectorRoads, SameUnderEveryLevel) {
    for (const Road& road : Roads())
        for (int32_t w : kWidths) {
            const uint32_t seed = static_cast<uint32_t>(w) * 7 + 1;
            EXPECT_TRUE(ktest::SameUnderEveryLevel([&] { return road.render(w, seed); }, std::string(road.name) + " width " + std::to_string(w)));
        }
}

}  // namespace

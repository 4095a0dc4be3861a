// The pool calls that can be handed small inputs (a tracking box, an
// alignment's tiles, a PIV grid of few cells, a particle cut, a thumbnail,
// a region of interest) give their work: on a 4-thread pool each runs a
// small input without a dispatch (a PIV job's search of several cells
// excepted), and a large one still spreads over the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/analysis/flow_data.h"
#include "filters/analysis/lf_piv.h"
#include "filters/analysis/track_hsv.h"
#include "image/bitmask.h"
#include "image/imgbuff.h"
#include "image/kernels/align.h"
#include "image/kernels/background_subtract.h"
#include "image/kernels/component_extract.h"
#include "image/kernels/convolve.h"
#include "image/kernels/gamma.h"
#include "image/kernels/histogram_levels.h"
#include "image/kernels/hsv_range.h"
#include "image/kernels/image_compare.h"
#include "image/kernels/islands.h"
#include "image/kernels/morphology.h"
#include "image/kernels/negative.h"
#include "image/kernels/object_removal.h"
#include "image/kernels/particles.h"
#include "image/kernels/wavelength_filter.h"
#include "image/pool.h"

namespace {

std::atomic<uint64_t> g_Dispatches{0};
void CountDispatch(const PoolDispatchInfo&) { g_Dispatches.fetch_add(1); }


// The dispatches made while f runs.
template <class F>
uint64_t Dispatches(F&& f) {
    g_Dispatches.store(0);
    PoolSetDispatchHookForTesting(CountDispatch);
    f();
    PoolSetDispatchHookForTesting(nullptr);
    return g_Dispatches.load();
}

// A w x h image of the format with a smooth texture and some discs (so
// that masks, particles and islands find objects).
std::unique_ptr<CImgBuff> Scene(int32_t w, int32_t h, int32_t format, int32_t shift = 0) {
    auto image = std::make_unique<CImgBuff>();
    image->buffer->Create(w, h, kImgRgb8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t u = x + shift, v = y + shift;
            const double t = 128 + 60 * std::sin(u * 0.31) * std::cos(v * 0.23) + 30 * std::sin((u + v) * 0.11);
            const bool disc = ((u % 16) - 8) * ((u % 16) - 8) + ((v % 16) - 8) * ((v % 16) - 8) < 20;
            const uint8_t g = disc ? 250 : static_cast<uint8_t>(t * 0.5);
            image->SetPixelRgb8(x, y, g, static_cast<uint8_t>(t), static_cast<uint8_t>(255 - t));
        }
    if (format != kImgRgb8) image->buffer->ConvertFormat(static_cast<uint32_t>(format));
    return image;
}

// A grey8 image of separate discs of levels 1 .. 4 on 0, as the particle
// passes are handed it.
std::unique_ptr<CImgBuff> Levels(int32_t w, int32_t h) {
    auto image = std::make_unique<CImgBuff>();
    image->buffer->Create(w, h, kImgGray8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t dx = x % 12 - 6, dy = y % 12 - 6, d = dx * dx + dy * dy;
            image->buffer->pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(d < 4 ? 4 : d < 9 ? 3 : d < 16 ? 2 : d < 25 ? 1 : 0);
        }
    return image;
}

struct Row {
    const char* name;
    // Dispatches the small input may make (a PIV search of several cells
    // pays for the threads even on a small grid).
    uint64_t smallMost;
    // Runs the caller on a small (false) or a large (true) input made
    // first; the dispatches of the call.
    uint64_t (*run)(bool large);
};

uint64_t ComparePair(bool large) {
    const int32_t s = large ? 1024 : 64;
    auto a = Scene(s, s, large ? kImgRgb8 : kImgGray8), b = Scene(s, s, large ? kImgRgb8 : kImgGray8, 1);
    return Dispatches([&] { EXPECT_GE(ImgCompareImages(a.get(), b.get(), 0, 0, 0, 0), 0.0); });
}

uint64_t HsvPreview(bool large) {
    auto box = Scene(large ? 400 : 12, large ? 400 : 12, kImgRgb8);
    CTrackHSV hsv;
    return Dispatches([&] { hsv.BuildPreview(box.get()); });
}

uint64_t HsvRange(bool large) {
    auto box = Scene(large ? 800 : 32, large ? 800 : 32, kImgRgb8);
    return Dispatches([&] { EXPECT_EQ(ImgExtractHsvRange(box.get(), 0, 8000, 1000, 65535, 0, 65535, 0, 1, 1, nullptr), 1); });
}

uint64_t BrightnessRange(bool large) {
    auto box = Scene(large ? 1600 : 64, large ? 1600 : 64, kImgGray8);
    return Dispatches([&] { EXPECT_EQ(ImgExtractBrightnessRange(box.get(), 100 * 257, 200 * 257, 0, 1, 1, nullptr), 1); });
}

uint64_t ScoreTiles(bool large) {
    // 2 x 2 tiles of 4 pixels; 64 x 64 tiles of 16.
    const int32_t s = large ? 1024 : 8, tile = large ? 16 : 4;
    auto frame = Scene(s, s, kImgGray8);
    TileScore* tiles = nullptr;
    const uint64_t d = Dispatches([&] { EXPECT_GT(ImgScoreTiles(frame.get(), 0, 0, s - 1, s - 1, tile, tile, &tiles), 0); });
    delete[] tiles;
    return d;
}

uint64_t Piv(bool large) {
    // 3 x 3 cells of 16 on a small frame; 24 x 24 on a large one.
    const int32_t cells = large ? 24 : 3, step = 16, margin = 24;
    const int32_t s = cells * step + 2 * margin;
    auto previous = Scene(s, s, kImgGray8), current = Scene(s, s, kImgGray8, 1);
    CFlowData flow;
    EXPECT_TRUE(flow.Setup(margin, margin, step, cells, cells, 2));
    PivJobContext ctx;
    ctx.previous = previous.get();
    ctx.current = current.get();
    ctx.frame = 1;
    ctx.flow = &flow;
    const uint64_t d = Dispatches([&] { PivJob(&ctx); });
    EXPECT_EQ(ctx.result.load(), 1);
    return d;
}

uint64_t ParticleMarkers(bool large) {
    // Two levels of a 12-pixel cut; four of a 600-pixel image.
    auto b = Levels(large ? 600 : 12, large ? 600 : 12);
    return Dispatches([&] { EXPECT_EQ(ImgParticleMarkers(b.get(), large ? 4 : 2, 8), 1); });
}

uint64_t ParticleGrow(bool large) {
    auto a = Levels(large ? 600 : 24, large ? 600 : 24);
    CImgBuff b;
    EXPECT_TRUE(b.CopyFrom(a.get()));
    EXPECT_EQ(ImgParticleMarkers(&b, 4, 8), 1);
    EXPECT_GE(ImgParticleLabelMarkers(&b), 0);
    return Dispatches([&] { EXPECT_EQ(ImgParticleGrow(&b, a.get(), 4, 8), 1); });
}

uint64_t RangeMaskRows(bool large) {
    const int32_t s = large ? 2000 : 64;
    auto image = Scene(s, s, kImgGray16);
    RangeMask m{};
    const uint64_t d = Dispatches([&] { EXPECT_EQ(ImgRangeMaskCreate(&m, image.get(), s - 1, s - 1, 100 * 257, 60000), 1); });
    ImgRangeMaskRelease(&m);
    return d;
}

uint64_t ForegroundMask(bool large) {
    const int32_t s = large ? 2000 : 64;
    auto image = Scene(s, s, kImgGray16);
    BitMask* m = nullptr;
    const uint64_t d = Dispatches([&] { m = ImgForegroundMask(image.get(), 0, 0, 0, s - 1, s - 1); });
    EXPECT_NE(m, nullptr);
    ImgBitMaskDestroy(m);
    return d;
}

uint64_t Thumbnail(bool large) {
    auto image = Scene(large ? 1600 : 48, large ? 1200 : 36, kImgRgb8);
    return Dispatches([&] { EXPECT_EQ(image->buffer->ConvertFormat(kImgGray8), 1); });
}

uint64_t Histogram(bool large) {
    auto image = Scene(large ? 1600 : 64, large ? 1600 : 64, kImgRgb8);
    uint64_t bins[256], largest = 0;
    return Dispatches([&] { EXPECT_EQ(ImgHistogram(image.get(), 1, bins, &largest, nullptr), 1); });
}

uint64_t Islands(bool large) {
    // One disc; ten thousand.
    auto image = Levels(large ? 1200 : 12, large ? 1200 : 12);
    IslandSettings s{image.get(), 0, 8, 0, 1, 1.0, 1, nullptr, 0};
    std::vector<IslandRecord> records(20000);
    return Dispatches([&] { EXPECT_GT(ImgMeasureIslands(&s, nullptr, records.data(), records.size(), nullptr), 0); });
}

// A binary image (objects 0 on 255) of the scene.
std::unique_ptr<CImgBuff> Binary(int32_t s) {
    auto image = Scene(s, s, kImgGray8);
    ImgExtractBrightnessRange(image.get(), 100 * 257, 200 * 257, 0, 1, 1, nullptr);
    return image;
}

uint64_t FillHoles(bool large) {
    auto image = Binary(large ? 1600 : 32);
    return Dispatches([&] { EXPECT_EQ(ImgBinaryFillHoles(image.get(), 8, 255, nullptr), 1); });
}

uint64_t RemoveObjects(bool large) {
    auto image = Binary(large ? 1600 : 32);
    return Dispatches([&] { EXPECT_GE(ImgRemoveObjectsBySize(image.get(), 3, 1000, 8, 1, nullptr), 0); });
}

uint64_t Particles(bool large) {
    // A 10-pixel cut's distance map has few levels; each level's markers
    // cost some 20 ns a pixel.
    auto image = Binary(large ? 1000 : 10);
    return Dispatches([&] { EXPECT_EQ(ImgSeparateParticles(image.get(), 0, 8, 1, nullptr), 1); });
}

uint64_t Smoothing(bool large) {
    auto image = Scene(large ? 1000 : 32, large ? 1000 : 32, kImgGray8);
    static const int32_t kOnes[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    return Dispatches([&] { EXPECT_EQ(ImgConvolve(image.get(), 3, kOnes, 1, 0, nullptr), 1); });
}

uint64_t Smoothing3x3(bool large) {
    auto image = Scene(large ? 1000 : 32, large ? 1000 : 32, kImgRgb8);
    static const double kKernel[9] = {0, 0.1, 0, 0.1, 0.6, 0.1, 0, 0.1, 0};
    return Dispatches([&] { EXPECT_EQ(ImgConvolve3x3(image.get(), 0, kKernel), 1); });
}

uint64_t Negative(bool large) {
    auto image = Scene(large ? 1000 : 12, large ? 1000 : 12, kImgHsv16);
    // Part rows of a region of a colour format read through the accessors.
    const ImgRect r{1, 1, large ? 998 : 9, large ? 998 : 9};
    return Dispatches([&] {
        EXPECT_EQ(ImgNegate(image.get(), &r), 1);
        EXPECT_EQ(ImgNegate(image.get(), nullptr), 1);
    });
}

// A region of interest of a frame: 8 x 8 pixels, or the whole 1000 x 1000.
template <class Op>
uint64_t Region(bool large, int32_t format, Op op) {
    auto image = Scene(1000, 1000, format);
    const ImgRect small{100, 100, 107, 107}, whole{0, 0, 999, 999};
    return Dispatches([&] { EXPECT_EQ(op(image.get(), large ? &whole : &small), 1); });
}

uint64_t Gamma(bool large) {
    return Region(large, kImgRgb32, [](CImgBuff* i, const ImgRect* r) { return ImgGammaCorrectWide(i, 1.0, 2.2, r); });
}

uint64_t Stretch(bool large) {
    return Region(large, kImgRgb16, [](CImgBuff* i, const ImgRect* r) { return ImgLevelStretch(i, 10, 200, r); });
}

uint64_t Wavelength(bool large) {
    return Region(large, kImgRgb8, [](CImgBuff* i, const ImgRect* r) { return ImgWavelengthFilter(i, 550.0, 1, 0, 1.0, r); });
}

uint64_t Component(bool large) {
    return Region(large, kImgRgb8, [](CImgBuff* i, const ImgRect* r) { return ImgExtractComponent(i, kComponentGreen, 0, r); });
}

uint64_t Subtract(bool large) {
    auto background = Scene(1000, 1000, kImgRgb8, 3);
    return Region(large, kImgRgb8, [&](CImgBuff* i, const ImgRect* r) { return ImgSubtractBackground(i, background.get(), 0, r); });
}

const Row kRows[] = {
    {"compare by difference", 0, ComparePair},
    {"HSV tracking preview", 0, HsvPreview},
    {"HSV range", 0, HsvRange},
    {"brightness range", 0, BrightnessRange},
    {"alignment tiles", 0, ScoreTiles},
    {"PIV job", 1, Piv},
    {"particle markers", 0, ParticleMarkers},
    {"particle growth", 0, ParticleGrow},
    {"range mask", 0, RangeMaskRows},
    {"foreground mask", 0, ForegroundMask},
    {"format conversion", 0, Thumbnail},
    {"histogram", 0, Histogram},
    {"islands", 0, Islands},
    {"binary hole filling", 0, FillHoles},
    {"object removal by size", 0, RemoveObjects},
    {"particle separation", 0, Particles},
    {"smoothing", 0, Smoothing},
    {"3 x 3 filter", 0, Smoothing3x3},
    {"negative", 0, Negative},
    {"gamma of a region", 0, Gamma},
    {"level stretch of a region", 0, Stretch},
    {"wavelength filter of a region", 0, Wavelength},
    {"component of a region", 0, Component},
    {"background subtraction of a region", 0, Subtract},
};

}  // namespace

TEST(SmallPoolCalls, SmallInputsStayOnTheCallingThread) {
    const uint64_t starts = g_PoolStartCount.load(), processors = PoolGetProcessorCount(), threads = g_PoolThreadCount.load();
    while (g_PoolStartCount.load() != 0) PoolStop();
    ASSERT_EQ(PoolSetProcessorCountForTesting(4), 1);
    ASSERT_EQ(PoolStart(), 1);
    for (const Row& row : kRows)
        for (const bool large : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (large ? ", large" : ", small"));
            const uint64_t dispatches = row.run(large);
            if (large) EXPECT_GT(dispatches, 0u);
            else EXPECT_LE(dispatches, row.smallMost);
        }
    while (g_PoolStartCount.load() != 0) PoolStop();
    PoolSetProcessorCountForTesting(processors);
    PoolSetThreadCount(threads);
    for (uint64_t i = 0; i < starts; ++i) PoolStart();
}


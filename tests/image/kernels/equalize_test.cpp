// Histogram equalisation by ranking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "image/kernels/equalize.h"
#include "image/kernels/equalize_flatten.h"
#include "image/pool.h"
#include "support/kernel_test_util.h"
#include "support/simd_levels.h"
#include "support/testsupport.h"

namespace {

// The ranking and hand-out written independently in numpy: levels, the
// neighbourhood key, a stable lexicographic order and the two schemes.
const char* kNumpyFlatten = R"(
def flatten(a, top, wide):
    h, w = a.shape
    lv = a.astype(np.int64)
    w32 = lv * wide
    p = np.pad(w32, 1)
    m = np.pad(np.ones_like(lv), 1)
    s = np.zeros_like(lv); c = np.zeros_like(lv)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx == 0 and dy == 0: continue
            s += p[1+dy:1+dy+h, 1+dx:1+dx+w]
            c += m[1+dy:1+dy+h, 1+dx:1+dx+w]
    mean = np.where(c > 0, s / np.maximum(c, 1), 0.0)
    key = np.clip(np.trunc(mean - lv), -2147483648, 2147483647).astype(np.int64)
    order = np.lexsort((np.arange(h * w), -key.ravel(), -lv.ravel()))
    n = h * w
    out = np.zeros(n, np.int64)
    if n > top:
        q = n / (top + 1.0); r = 0.0; done = 0
        for L in range(top, -1, -1):
            r += q; k = math.trunc(r); r -= k
            k = min(k, n - done)
            out[order[done:done + k]] = L
            done += k
    else:
        step = (top + 1.0) / n; f = 0.0; L = top; done = 0
        while True:
            out[order[done]] = L; done += 1
            if done == n: break
            t = f + step
            if L - math.trunc(t) < 0: break
            f = t - math.trunc(t); L -= math.trunc(t)
    return out.reshape(h, w)
import math
)";

// Grey frames of one size: pixel (x, y) of frame c is level(c, x, y, n), n
// drawn from one generator run through all frames from `seed`; `expected`
// is numpy's flattening of each, concatenated.
template <class Level>
void GreyFramesAndNumpy(std::vector<CImgBuff>* sources, int32_t w, int32_t h, uint32_t seed, Level level,
                        std::string* expected) {
    std::vector<std::string> inputs;
    uint32_t s = seed;
    for (size_t c = 0; c < sources->size(); ++c) {
        C_ImgBuff& frame = *(*sources)[c].buffer;
        ASSERT_TRUE(frame.Create(w, h, kImgGray8));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                s = s * 1103515245u + 12345u;
                frame.pixels[size_t(y) * w + x] = level(static_cast<int>(c), x, y, s >> 16);
            }
        inputs.push_back(ktest::Block((*sources)[c]));
    }
    *expected = ktest::RunNumpy(std::string(kNumpyFlatten) + "outs = [flatten(np.fromfile(p, np.uint8).reshape(" +
                                    std::to_string(h) + ", " + std::to_string(w) +
                                    "), 255, 16843009).astype(np.uint8).tobytes() for p in sys.argv[1:-1]]\n"
                                    "open(sys.argv[-1], 'wb').write(b''.join(outs))\n",
                                inputs);
}

// numpy's flattening of each grey frame, whatever its size, concatenated.
std::string NumpyOfFrames(const std::vector<CImgBuff>& sources) {
    std::vector<std::string> inputs;
    std::string shapes = "shapes = [";
    for (const CImgBuff& frame : sources) {
        inputs.push_back(ktest::Block(frame));
        shapes += "(" + std::to_string(frame.buffer->height) + ", " + std::to_string(frame.buffer->width) + "),";
    }
    return ktest::RunNumpy(std::string(kNumpyFlatten) + shapes + "]\n" +
                               "outs = [flatten(np.fromfile(p, np.uint8).reshape(shape), 255, 16843009)"
                               ".astype(np.uint8).tobytes() for p, shape in zip(sys.argv[1:-1], shapes)]\n"
                               "open(sys.argv[-1], 'wb').write(b''.join(outs))\n",
                           inputs);
}

// The small frames of these tests are cut into a band per thread as large
// ones are, so that every thread count runs its own bands.
class EveryThreadItsBand : public ::testing::Environment {
    void SetUp() override { equalize::SetBandPixelsForTesting(1); }
    void TearDown() override { equalize::SetBandPixelsForTesting(0); }
};
const ::testing::Environment* const kEveryThreadItsBand = ::testing::AddGlobalTestEnvironment(new EveryThreadItsBand);

// Flattens copies of the sources (the last one in `lastRegion` when given)
// with every thread count up to seven, each cut into one band of rows per
// thread, and compares the outputs, concatenated, with numpy's.
void ExpectFlattenOnThreads(const std::vector<CImgBuff>& sources, const std::string& expected,
                            const ImgRect* lastRegion, uint64_t most = 7) {
    const uint64_t p = PoolGetProcessorCount();
    for (uint64_t t = 1; t <= std::min<uint64_t>(p, most); ++t) {
        ASSERT_EQ(PoolSetThreadCount(t), 1);
        std::vector<std::string> results;
        for (size_t i = 0; i < sources.size(); ++i) {
            CImgBuff img;
            img.CopyFrom(&sources[i]);
            EXPECT_EQ(ImgFlattenHistogram(&img, i + 1 == sources.size() ? lastRegion : nullptr), 1);
            results.push_back(ktest::Block(img));
        }
        SCOPED_TRACE("threads " + std::to_string(t));
        ktest::ExpectConcatenated(results, expected);
    }
    ASSERT_EQ(PoolSetThreadCount(p), 1);
}

TEST(Equalize, MatchesNumpyRanking) {
    std::vector<std::string> inputs, results;
    // grey8 with shares, grey16 with steps, RGB8 per channel inside a region,
    // grey8 inside a region (the rest of the image untouched).
    CImgBuff g8, g16, rgb, g8r;
    ASSERT_TRUE(ktest::MakeNoise(g8, 37, 29, kImgGray8, 31));
    for (size_t i = 0; i < 37 * 29; i += 3) g8.buffer->pixels[i] &= 0xF0;  // plenty of ties
    ASSERT_TRUE(ktest::MakeNoise(g16, 20, 15, kImgGray16, 32));
    ASSERT_TRUE(ktest::MakeNoise(rgb, 30, 26, kImgRgb8, 33));
    ASSERT_TRUE(ktest::MakeNoise(g8r, 40, 30, kImgGray8, 34));
    for (CImgBuff* img : {&g8, &g16, &rgb, &g8r}) inputs.push_back(ktest::Block(*img));
    ASSERT_EQ(ImgFlattenHistogram(&g8, nullptr), 1);
    ASSERT_EQ(ImgFlattenHistogram(&g16, nullptr), 1);
    const ImgRect roi{25, 22, 4, 3};  // swapped corners
    ASSERT_EQ(ImgFlattenHistogram(&rgb, &roi), 1);
    const ImgRect inner{5, 4, 34, 25};
    ASSERT_EQ(ImgFlattenHistogram(&g8r, &inner), 1);
    for (CImgBuff* img : {&g8, &g16, &rgb, &g8r}) results.push_back(ktest::Block(*img));
    const std::string script = std::string(kNumpyFlatten) +
        "a = np.fromfile(sys.argv[1], np.uint8).reshape(29, 37)\n"
        "o1 = flatten(a, 255, 16843009).astype(np.uint8)\n"
        "a = np.fromfile(sys.argv[2], np.uint16).reshape(15, 20)\n"
        "o2 = flatten(a, 65535, 65537).astype(np.uint16)\n"
        "a = np.fromfile(sys.argv[3], np.uint8).reshape(26, 30, 3)\n"
        "for c in range(3):\n"
        "    a[3:23, 4:26, c] = flatten(a[3:23, 4:26, c], 255, 16843009)\n"
        "b = np.fromfile(sys.argv[4], np.uint8).reshape(30, 40)\n"
        "b[4:26, 5:35] = flatten(b[4:26, 5:35], 255, 16843009)\n"
        "open(sys.argv[-1], 'wb').write(o1.tobytes() + o2.tobytes() + a.tobytes() + b.tobytes())\n";
    ktest::ExpectConcatenated(results, ktest::RunNumpy(script, inputs));
}

TEST(Equalize, SmallRegions) {
    for (int32_t f : {kImgGray8, kImgGray16, kImgGray32}) {
        CImgBuff one;
        ASSERT_TRUE(one.buffer->Create(1, 1, f));
        ASSERT_EQ(ImgFlattenHistogram(&one, nullptr), 1);
        uint32_t v = 0;
        one.buffer->GetPixelGray32(0, 0, &v);
        EXPECT_EQ(v, 0xFFFFFFFFu) << ImgFormatName(f);
    }
    CImgBuff three;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(three, 3, 1, kImgGray8, {10, 30, 20}));
    ASSERT_EQ(ImgFlattenHistogram(&three, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint8_t>(three), (std::vector<uint8_t>{85, 255, 170}));
    CImgBuff two;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(two, 1, 2, kImgGray8, {5, 9}));
    ASSERT_EQ(ImgFlattenHistogram(&two, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint8_t>(two), (std::vector<uint8_t>{127, 255}));

    // Equal levels: the brighter neighbourhood ranks first.
    CImgBuff tie;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(tie, 5, 1, kImgGray8, {0, 50, 0, 50, 200}));
    ASSERT_EQ(ImgFlattenHistogram(&tie, nullptr), 1);
    const auto v = ktest::Values<uint8_t>(tie);
    EXPECT_GT(v[3], v[1]);
}

// A uniform region becomes a row-major ramp with equal shares: 1000 pixels
// give 3, 4, 4, ... pixels to levels 255, 254, 253, ...; a colour region
// becomes the same ramp in R, G and B.
TEST(Equalize, UniformRegionBecomesARamp) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 40, 25, kImgGray8, std::vector<uint8_t>(1000, 7)));
    ASSERT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
    const auto v = ktest::Values<uint8_t>(img);
    EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));
    std::map<int, int> counts;
    for (uint8_t x : v) ++counts[x];
    EXPECT_EQ(counts[255], 3);
    EXPECT_EQ(counts[254], 4);
    EXPECT_EQ(counts[253], 4);
    for (const auto& [level, n] : counts) EXPECT_TRUE(n == 3 || n == 4) << level;
    EXPECT_EQ(v.back(), 0);

    CImgBuff colour;
    ASSERT_TRUE(ktest::MakeFrom<uint16_t>(colour, 20, 20, kImgRgb16, std::vector<uint16_t>(1200, 300)));
    ASSERT_EQ(ImgFlattenHistogram(&colour, nullptr), 1);
    const auto c = ktest::Values<uint16_t>(colour);
    for (size_t i = 0; i < 400; ++i) {
        ASSERT_EQ(c[3 * i], c[3 * i + 1]);
        ASSERT_EQ(c[3 * i], c[3 * i + 2]);
        if (i) {
            ASSERT_LT(c[3 * i], c[3 * i - 3]);  // 400 pixels, 65536 levels: strictly falling
        }
    }
}

// Regions wider than 65536 pixels keep every coordinate.
TEST(Equalize, RegionWiderThan65536) {
    const int w = 70000;
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, w, 2, kImgGray8, std::vector<uint8_t>(2 * w, 7)));
    ASSERT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
    const auto v = ktest::Values<uint8_t>(img);
    EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));
    std::vector<int> counts(256);
    for (uint8_t x : v) ++counts[x];
    for (int n : counts) EXPECT_TRUE(n == 546 || n == 547) << n;
}

// Larger images against the same numpy ranking: an 8-bit image whose
// pixels are mostly one level, so that one bucket of the sort holds most
// records and is sorted over the pool, with long runs of equal keys across
// the row bands; and a 32-bit image whose levels share their top 16 bits in
// a few groups, so that the order inside a group is decided by the low
// bits of the level and then by the neighbourhood.
TEST(Equalize, LargeBucketsAndWideLevelsMatchNumpy) {
    CImgBuff g8, g32;
    ASSERT_TRUE(ktest::MakeNoise(g8, 310, 300, kImgGray8, 41));
    uint8_t* p = g8.buffer->pixels;
    for (size_t i = 0; i < 310 * 300; ++i)
        if (p[i] % 8 != 0) p[i] = 7;
    ASSERT_TRUE(ktest::MakeNoise(g32, 190, 170, kImgGray32, 42));
    uint32_t* q = reinterpret_cast<uint32_t*>(g32.buffer->pixels);
    for (size_t i = 0; i < 190 * 170; ++i) {
        const uint32_t top = (q[i] >> 29) * 0x24920000u;  // eight groups, the highest near the top of the range
        q[i] = top | (i % 5 == 0 ? 0x1234u : (q[i] & 0xFFFFu));
    }
    const std::vector<std::string> inputs{ktest::Block(g8), ktest::Block(g32)};
    for (CImgBuff* img : {&g8, &g32}) ASSERT_EQ(ImgFlattenHistogram(img, nullptr), 1);
    const std::string script = std::string(kNumpyFlatten) +
        "a = np.fromfile(sys.argv[1], np.uint8).reshape(300, 310)\n"
        "o1 = flatten(a, 255, 16843009).astype(np.uint8)\n"
        "a = np.fromfile(sys.argv[2], np.uint32).reshape(170, 190)\n"
        "o2 = flatten(a, 4294967295, 1).astype(np.uint32)\n"
        "open(sys.argv[-1], 'wb').write(o1.tobytes() + o2.tobytes())\n";
    const std::string expected = ktest::RunNumpy(script, inputs);
    // Compared whole; on a mismatch only its first byte is named.
    const std::string got = ktest::Block(g8) + ktest::Block(g32);
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin());
}

// Each source flattened in a copy of its own, as bytes.
std::vector<std::string> FlattenedCopies(const std::vector<CImgBuff>& sources) {
    std::vector<std::string> results;
    for (const CImgBuff& source : sources) {
        CImgBuff img;
        img.CopyFrom(&source);
        EXPECT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
        results.push_back(ktest::Block(img));
    }
    return results;
}

// Contents whose levels many pixels share, large enough that shares hold
// hundreds of pixels and one neighbourhood class spans several shares:
// sixteen levels of noise, two halves, a checker with two bits of noise, a
// ramp; with one pool thread and with all.
TEST(Equalize, TiedContentsMatchNumpy) {
    constexpr int32_t kW = 257, kH = 181;
    const auto level = [](int c, int32_t x, int32_t y, uint32_t n) -> uint8_t {
        switch (c) {
            case 0: return static_cast<uint8_t>((n & 15) * 16);
            case 1: return x < kW / 2 ? 40 : 200;
            case 2: return static_cast<uint8_t>(((x / 16 + y / 16) % 2 ? 200 : 20) + (n & 3));
            default: return static_cast<uint8_t>(x * 256 / kW);
        }
    };
    std::vector<CImgBuff> sources(4);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, kW, kH, 99, level, &expected));
    const auto run = [&] {
        const std::vector<std::string> results = FlattenedCopies(sources);
        ktest::ExpectConcatenated(results, expected);
    };
    ktest::WithOneAndAllThreads(run, run);
}

// Levels whose pixels fill whole shares: each level of a 64 x 32 image 8
// pixels (shares of 8), and the levels of a 33 x 31 image as many pixels as
// the uneven shares of 1023 / 256 give in turn, scattered: no level is cut
// by a share boundary, and every level must still get the ranking's level.
TEST(Equalize, LevelsFillingWholeSharesMatchNumpy) {
    CImgBuff a, b;
    ASSERT_TRUE(a.buffer->Create(64, 32, kImgGray8));
    ASSERT_TRUE(b.buffer->Create(33, 31, kImgGray8));
    for (uint32_t i = 0; i < 64 * 32; ++i) a.buffer->pixels[i] = static_cast<uint8_t>(i * 1031u % 2048u / 8u);
    double carried = 0.0;
    uint32_t at = 0;
    for (int32_t level = 255; level >= 0; --level) {
        carried += 1023.0 / 256.0;
        const double k = std::trunc(carried);
        carried -= k;
        for (int32_t i = 0; i < static_cast<int32_t>(k); ++i, ++at) b.buffer->pixels[at * 601u % 1023u] = static_cast<uint8_t>(level);
    }
    ASSERT_EQ(at, 1023u);
    const std::vector<std::string> inputs{ktest::Block(a), ktest::Block(b)};
    for (CImgBuff* img : {&a, &b}) ASSERT_EQ(ImgFlattenHistogram(img, nullptr), 1);
    const std::string script = std::string(kNumpyFlatten) +
        "a = np.fromfile(sys.argv[1], np.uint8).reshape(32, 64)\n"
        "o1 = flatten(a, 255, 16843009).astype(np.uint8)\n"
        "a = np.fromfile(sys.argv[2], np.uint8).reshape(31, 33)\n"
        "o2 = flatten(a, 255, 16843009).astype(np.uint8)\n"
        "open(sys.argv[-1], 'wb').write(o1.tobytes() + o2.tobytes())\n";
    const std::string expected = ktest::RunNumpy(script, inputs);
    EXPECT_TRUE(ktest::Block(a) == expected.substr(0, 64 * 32));
    EXPECT_TRUE(ktest::Block(b) == expected.substr(64 * 32));
}

// Pixels of one level whose neighbourhoods lie just below and just above
// the point where the key saturates (a mean of half the 32-bit range): the
// keys then differ by as little as 1 and must still be told apart. Levels
// are drawn from {1, half - 1, half}, so that many neighbourhood sums land
// there, in 8- and 16-bit images (the 16-bit one large enough for equal
// shares).
TEST(Equalize, KeysNearSaturationKeepTheirOrder) {
    CImgBuff g8, g16;
    ASSERT_TRUE(ktest::MakeNoise(g8, 64, 48, kImgGray8, 51));
    ASSERT_TRUE(ktest::MakeNoise(g16, 300, 240, kImgGray16, 52));
    uint16_t* q = reinterpret_cast<uint16_t*>(g16.buffer->pixels);
    for (size_t i = 0; i < 64 * 48; ++i) {
        const int pick = g8.buffer->pixels[i] % 3;
        g8.buffer->pixels[i] = pick == 0 ? 1 : pick == 1 ? 127 : 128;
    }
    for (size_t i = 0; i < 300 * 240; ++i) q[i] = (q[i] % 3 == 0) ? 1 : (q[i] % 3 == 1) ? 32767 : 32768;
    const std::vector<std::string> inputs{ktest::Block(g8), ktest::Block(g16)};
    for (CImgBuff* img : {&g8, &g16}) ASSERT_EQ(ImgFlattenHistogram(img, nullptr), 1);
    const std::string script = std::string(kNumpyFlatten) +
        "a = np.fromfile(sys.argv[1], np.uint8).reshape(48, 64)\n"
        "o1 = flatten(a, 255, 16843009).astype(np.uint8)\n"
        "a = np.fromfile(sys.argv[2], np.uint16).reshape(240, 300)\n"
        "o2 = flatten(a, 65535, 65537).astype(np.uint16)\n"
        "open(sys.argv[-1], 'wb').write(o1.tobytes() + o2.tobytes())\n";
    const std::string expected = ktest::RunNumpy(script, inputs);
    EXPECT_TRUE(ktest::Block(g8) == expected.substr(0, 64 * 48)) << "grey8";
    EXPECT_TRUE(ktest::Block(g16) == expected.substr(64 * 48)) << "grey16";
}

// Contents that take each road of the 8-bit ranking, against numpy with
// every thread count up to seven (the work is cut into one band of rows
// per thread): noise (many neighbourhood classes, few pixels in each),
// flat areas that many share boundaries cross, a few levels at random, a
// smooth gradient with runs of one level, bright checkers (neighbourhoods
// past the key's saturation) with noise, a mostly flat frame with sparse
// dots (edge pixels of every kind of neighbourhood mean), and frames mostly
// black or mostly white.
TEST(Equalize, EightBitRoadsAndBandsMatchNumpy) {
    constexpr int32_t kW = 203, kH = 151;
    const auto level = [](int c, int32_t x, int32_t y, uint32_t n) -> uint8_t {
        switch (c) {
            case 0: return static_cast<uint8_t>(n);
            case 1: return x < 70 ? 90 : y < 40 ? 250 : 13;
            case 2: return static_cast<uint8_t>((n % 4) * 61 + 7);
            case 3: return static_cast<uint8_t>((x + 2 * y) / 2 + (n & 1));
            case 4: return static_cast<uint8_t>(((x / 9 + y / 13) % 2 ? 230 : 140) + (n % 5));
            // Most pixels black, or white (on a checker of black, where
            // white neighbourhoods stay below saturation and the classes
            // exact): the walk's halves meet at the lowest level (1) or
            // the highest (255).
            case 6: return (n & 3) == 0 ? static_cast<uint8_t>(n >> 8) : 0;
            case 7: return (x + y) % 2 == 0 || x < 8 ? 255 : (n & 15) == 0 ? static_cast<uint8_t>(n >> 12) : 0;
            default: return (n & 31) == 0 ? static_cast<uint8_t>(n >> 8) : 128;
        }
    };
    std::vector<CImgBuff> sources(8);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, kW, kH, 7, level, &expected));
    ExpectFlattenOnThreads(sources, expected, nullptr);
}

// 8-bit frames whose every level is cut by few share boundaries (levels of
// a few shares each, with neighbourhoods that repeat), so that the second
// pass maps levels by comparing neighbourhood sums: one to four boundaries
// per level, classes cut by several boundaries, boundaries at a class's
// first pixel and among edge pixels ranked apart (a top row of one level
// over a dark row), large classes whose counts are noted every few rows,
// and a region at its image's stride; one to seven threads.
TEST(Equalize, LevelsCutByFewBoundariesMatchNumpy) {
    struct Case {
        int32_t w, h;
        int content;
    };
    const Case cases[] = {{203, 151, 0}, {203, 151, 1}, {203, 151, 2}, {256, 100, 3}, {223, 171, 0}};
    const auto level = [](int c, int32_t x, int32_t y, int32_t w, uint32_t n) -> uint8_t {
        switch (c) {
            case 0: {
                if (y == 0) return 100;
                if (y == 1) return 11;
                const bool flat = (x / 24 + y / 16) % 3 == 0;
                return flat ? static_cast<uint8_t>(((x / 24) * 37 + (y / 16) * 11) % 256)
                            : static_cast<uint8_t>((x * 2 + y) % 256 / 2 * 2 + (n & 1));
            }
            case 1: return static_cast<uint8_t>(((x + 2 * y) / 3 % 240) + (n % 3 == 0));
            case 2: return static_cast<uint8_t>((x * 7 + y * 3) / 8 % 256);
            default: return x == 0 && y == 50 ? 1 : static_cast<uint8_t>(x * 256 / w);
        }
    };
    std::vector<CImgBuff> sources(std::size(cases));
    std::vector<std::string> inputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(sources[i].buffer->Create(c.w, c.h, kImgGray8));
        uint32_t s = 1;
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                s = s * 1103515245u + 12345u;
                sources[i].buffer->pixels[size_t(y) * c.w + x] = level(c.content, x, y, c.w, s >> 16);
            }
        inputs.push_back(ktest::Block(sources[i]));
    }
    // The last frame is flattened in its region 10 .. 212 x 10 .. 160.
    const ImgRect region{10, 10, 212, 160};
    const std::string expected = ktest::RunNumpy(std::string(kNumpyFlatten) +
                                                     "shapes = [(151, 203), (151, 203), (151, 203), (100, 256), (171, 223)]\n"
                                                     "outs = []\n"
                                                     "for p, shape in zip(sys.argv[1:-1], shapes):\n"
                                                     "    a = np.fromfile(p, np.uint8).reshape(shape)\n"
                                                     "    if shape == (171, 223):\n"
                                                     "        a[10:161, 10:213] = flatten(a[10:161, 10:213], 255, 16843009)\n"
                                                     "    else:\n"
                                                     "        a = flatten(a, 255, 16843009)\n"
                                                     "    outs.append(a.astype(np.uint8).tobytes())\n"
                                                     "open(sys.argv[-1], 'wb').write(b''.join(outs))\n",
                                                 inputs);
    ExpectFlattenOnThreads(sources, expected, &region);
}

// Eight contents that between them take every road of the 8-bit ranking
// (described with EveryVectorLevelMatchesNumpy below).
constexpr size_t kRoadContents = 8;
uint8_t RoadContent(int c, int32_t x, int32_t y, uint32_t n) {
    switch (c) {
        case 0: return static_cast<uint8_t>(n);
        case 1: return static_cast<uint8_t>((n & 15) * 16);
        case 2: return static_cast<uint8_t>((x + 3 * y) / 3 % 256 + (n & 1));
        case 3: return (n & 63) == 0 ? static_cast<uint8_t>(n >> 10 & 31) : static_cast<uint8_t>(160 + (n >> 8) % 96);
        case 4: {
            // 3 x 3 tiles: a dot of level 0 in every sixteenth tile, its
            // eight neighbours 127 +- d in pairs and 1016 + the tile's
            // number / 16 mod 10 - 889, so that they sum to 1016 ..
            // 1025; elsewhere a slow ramp over 30 .. 255.
            const int32_t tile = x / 3 + 68 * (y / 3), i = x % 3 + 3 * (y % 3), k = i < 4 ? i : i - 1;
            if (tile % 16 != 0 || y >= 150) return static_cast<uint8_t>(30 + (x / 4 + y / 2) % 226);
            if (i == 4) return 0;
            const int32_t d = (tile * 7 + (k / 2) * 13) % 60;
            if (k < 6) return static_cast<uint8_t>(k % 2 ? 127 - d : 127 + d);
            return static_cast<uint8_t>(k == 6 ? 127 : 1016 + tile / 16 % 10 - 889);
        }
        case 5: return x < 90 ? 60 : 190;
        case 6: return static_cast<uint8_t>((x / 5 + 2 * (y / 7)) % 256);
        default: return static_cast<uint8_t>((x / 20 + 13 * (y / 10)) % 256);
    }
}

// The road a flattening of a copy of `source` took: the one road counter
// that rose, and the two noted besides it (kRuns, kFourTables).
::testing::AssertionResult TookRoad(const CImgBuff& source, equalize::Road want, bool wantRuns, bool wantFourTables = false) {
    using equalize::Road;
    uint64_t before[equalize::kRoadCount];
    for (int r = 0; r < equalize::kRoadCount; ++r) before[r] = equalize::RoadCountForTesting(static_cast<Road>(r));
    CImgBuff img;
    img.CopyFrom(&source);
    if (ImgFlattenHistogram(&img, nullptr) != 1) return ::testing::AssertionFailure() << "refused";
    std::string took;
    bool runs = false, four = false, wanted = false;
    for (int r = 0; r < equalize::kRoadCount; ++r) {
        const uint64_t rose = equalize::RoadCountForTesting(static_cast<Road>(r)) - before[r];
        if (!rose) continue;
        if (static_cast<Road>(r) == Road::kRuns) {
            runs = true;
            continue;
        }
        if (static_cast<Road>(r) == Road::kFourTables) {
            four = true;
            continue;
        }
        took += " " + std::to_string(r);
        wanted = wanted || static_cast<Road>(r) == want;
    }
    if (!wanted || took.size() != 2 || runs != wantRuns || four != wantFourTables)
        return ::testing::AssertionFailure() << "roads taken:" << took << (runs ? " with runs" : "") << (four ? " in four tables" : "")
                                             << ", wanted " << static_cast<int>(want) << (wantRuns ? " with runs" : "")
                                             << (wantFourTables ? " in four tables" : "");
    return ::testing::AssertionSuccess();
}

// Every vector level against numpy, on contents that take each road of the
// 8-bit ranking, which each call is checked to have taken: noise (coarse
// classes), a gradient with a bit of noise (exact classes, as steps where
// the level has them: its classes are many but lie in few cache lines of
// counters; coarse where the rows are too narrow for the sample), sixteen
// levels and a ramp of small steps (exact classes in a class table), a
// bright frame with dark
// dots and dots of level 0 whose neighbourhood sums lie around the key's
// saturation (1016 .. 1025: level 0 saturates one sum earlier) on a slow
// ramp (levels as steps), flat halves (runs, class table) and flat tiles of
// many levels (runs, steps); 203 pixels wide (steps in vector registers)
// and 40 (classes only, most of them coarse); one to three threads.
TEST(Equalize, EveryVectorLevelMatchesNumpy) {
    for (int32_t w : {203, 40}) {
        std::vector<CImgBuff> sources(kRoadContents);
        std::string expected;
        ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, w, 151, 17, RoadContent, &expected));
        for (int32_t simd : kvtest::SimdLevels()) {
            SCOPED_TRACE(std::string("level ") + ImgSimdName(simd) + ", width " + std::to_string(w));
            kvtest::SimdCap cap(simd);
            kvtest::SimdRuns runs;
            ExpectFlattenOnThreads(sources, expected, nullptr, 3);
            // The wide frames run each level's own code.
            EXPECT_TRUE(w >= 203 ? runs.Ran(simd) : runs.RanNoOther(simd));
            // Each content its road; steps where the level has them and the
            // rows are wide enough, else the class table.
            using equalize::Road;
            const bool wide = w >= 203;
            const Road steps = wide && simd >= kImgSimdAvx2 ? Road::kSteps : Road::kExact, narrowCoarse = wide ? Road::kExact : Road::kCoarse;
            // Coarse classes count in four tables where neighbours often
            // share one (the slow ramp), else in one (noise, sixteen levels
            // and the gradient's levels at random).
            const struct {
                Road road;
                bool runs, fourTables;
            } roads[kRoadContents] = {{Road::kCoarse, false, false},
                                      {narrowCoarse, false, false},
                                      {wide ? steps : Road::kCoarse, false, false},
                                      {steps, false, false},
                                      {wide ? steps : Road::kCoarse, false, !wide},
                                      {Road::kExact, true, false},
                                      {Road::kExact, false, false},
                                      {steps, true, false}};
            for (size_t c = 0; c < sources.size(); ++c)
                EXPECT_TRUE(TookRoad(sources[c], roads[c].road, roads[c].runs, roads[c].fourTables)) << "content " << c;
        }
    }
}

// Rows of every width from 3 pixels (every pixel counted as an edge pixel
// is, narrower than a vector) up past 66 (steps), and each width around
// the vector lengths (16, 32 and 64 pixels, and the 32-pixel blocks of
// the plain code, each with its two edge pixels), against numpy at every
// vector level and in plain code, on one thread and on three: noise
// (coarse classes), sixteen levels and a ramp of small steps (exact
// classes, steps where the rows are wide enough); frames at least 400
// pixels, so that the 8-bit road takes them.
TEST(Equalize, RowsOfEveryWidthMatchNumpy) {
    std::vector<int32_t> widths;
    for (int32_t w = 3; w <= 70; ++w) widths.push_back(w);
    for (int32_t base : {96, 128, 192})
        for (int32_t d = -3; d <= 3; ++d) widths.push_back(base + d);
    const auto level = [](int c, int32_t x, int32_t y, uint32_t n) -> uint8_t {
        switch (c) {
            case 0: return static_cast<uint8_t>(n);
            case 1: return static_cast<uint8_t>((n & 15) * 16);
            default: return static_cast<uint8_t>((x + 3 * y) / 4 % 256);
        }
    };
    constexpr int kContents = 3;
    std::vector<CImgBuff> sources(widths.size() * kContents);
    uint32_t s = 77;
    for (size_t i = 0; i < widths.size(); ++i) {
        const int32_t w = widths[i], h = std::max(9, (400 + w - 1) / w);
        for (int c = 0; c < kContents; ++c) {
            C_ImgBuff& frame = *sources[i * kContents + static_cast<size_t>(c)].buffer;
            ASSERT_TRUE(frame.Create(w, h, kImgGray8));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    s = s * 1103515245u + 12345u;
                    frame.pixels[size_t(y) * w + x] = level(c, x, y, s >> 16);
                }
        }
    }
    const std::string expected = NumpyOfFrames(sources);
    for (int32_t simd : kvtest::SimdLevels()) {
        SCOPED_TRACE(std::string("level ") + ImgSimdName(simd));
        kvtest::SimdCap cap(simd);
        ExpectFlattenOnThreads(sources, expected, nullptr, 3);
    }
}

// Frames flattened as numpy flattens them at every vector level, on one and
// two threads, each by steps where the level has them.
void ExpectStepsAtEveryLevel(const std::vector<CImgBuff>& sources, const std::string& expected) {
    for (int32_t simd : kvtest::SimdLevels()) {
        SCOPED_TRACE(std::string("level ") + ImgSimdName(simd));
        kvtest::SimdCap cap(simd);
        ExpectFlattenOnThreads(sources, expected, nullptr, 2);
        if (simd >= kImgSimdAvx2)
            for (size_t i = 0; i < sources.size(); ++i)
                EXPECT_TRUE(TookRoad(sources[i], equalize::Road::kSteps, false))
                    << "frame " << i << ", " << sources[i].buffer->width << " wide";
    }
}

// The second pass by steps maps a row in blocks of a vector's bytes (32 at
// AVX2, 64 at AVX-512) and chunks of 16 blocks, each block by a window of
// the tables where its levels lie within 32 and by lookups in lanes where
// they do not. Rows of every width around the blocks' and chunks' ends, on
// a ramp of 124 levels (windows; the levels spread over 256, so that a
// pixel left unmapped shows) crossed by bright bars (lanes beside windows
// in one row), against numpy at every vector
// level, each frame checked to have taken the steps where the level has
// them.
TEST(Equalize, StepBlocksOfEveryWidthMatchNumpy) {
    const int32_t widths[] = {95, 96, 97, 98, 99, 100, 129, 130, 131, 132, 513, 514, 515, 516, 1025, 1026, 1027, 1028, 1091};
    const auto level = [](int32_t x, int32_t y) -> uint8_t {
        const bool bar = x % 64 >= 40 && x % 64 < 46 && y % 4 != 0;
        return static_cast<uint8_t>((x / 3 + y / 2) % 124 + (bar ? 120 : 0));
    };
    std::vector<CImgBuff> sources(std::size(widths));
    for (size_t i = 0; i < std::size(widths); ++i) {
        const int32_t w = widths[i], h = std::max(24, 40000 / w);
        C_ImgBuff& frame = *sources[i].buffer;
        ASSERT_TRUE(frame.Create(w, h, kImgGray8));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) frame.pixels[size_t(y) * w + x] = level(x, y);
    }
    ExpectStepsAtEveryLevel(sources, NumpyOfFrames(sources));
}

// Level 0 saturates one sum earlier than the other levels (at 1020), and
// the windows must keep to it as the lanes do: rows of dark dots (level 0,
// three in a row) on a dark row of levels 1 .. 20, so that their blocks
// take windows, between bright rows whose columns sum to 1017 .. 1023
// around the middle dot. The dots' number differs from frame to frame, so
// that in some a share boundary cuts level 0's saturated class.
TEST(Equalize, StepWindowsSaturateLevelZeroEarly) {
    constexpr int32_t kW = 203, kH = 151;
    const int32_t spacings[] = {64, 32, 24, 16};
    std::vector<CImgBuff> sources(std::size(spacings));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, kW, kH, 3, [&](int c, int32_t x, int32_t y, uint32_t) -> uint8_t {
        const int32_t d = (x / 3) % 3 - 1;  // above + below = 340 + d
        switch (y % 16) {
            case 7: return static_cast<uint8_t>(150 + x % 41);
            case 8: return x % spacings[c] >= 20 && x % spacings[c] <= 22 ? 0 : static_cast<uint8_t>(1 + (x / 3) % 20);
            case 9: return static_cast<uint8_t>(190 - x % 41 + d);
            default: return static_cast<uint8_t>(30 + (x / 3 + y / 2) % 100);
        }
    }, &expected));
    ExpectStepsAtEveryLevel(sources, expected);
}

// Each row the second pass maps by steps is counted once as a run of the
// level's vector code, as every vector level does: the byte permutes of
// AVX-512 VBMI (one road, one count) and the windows and lanes of AVX-512
// and AVX2 count alike on the same frame.
TEST(Equalize, StepRowsCountOneRunEach) {
    if (kvtest::SimdTop() < kImgSimdAvx512Ext || !ImgSimdAvx512Vbmi()) GTEST_SKIP() << "no AVX-512 VBMI";
    CImgBuff source;
    ASSERT_TRUE(source.buffer->Create(203, 151, kImgGray8));
    uint32_t n = 3;
    for (int32_t y = 0; y < 151; ++y)
        for (int32_t x = 0; x < 203; ++x) {
            n = n * 1103515245u + 12345u;
            source.buffer->pixels[size_t(y) * 203 + x] = RoadContent(4, x, y, n >> 16);
        }
    const uint64_t p = PoolGetProcessorCount();
    ASSERT_EQ(PoolSetThreadCount(1), 1);
    std::map<int32_t, uint64_t> done;
    for (int32_t simd : {kImgSimdAvx512Ext, kImgSimdAvx512, kImgSimdAvx2}) {
        kvtest::SimdCap cap(simd);
        kvtest::SimdRuns runs;
        EXPECT_TRUE(TookRoad(source, equalize::Road::kSteps, false)) << ImgSimdName(simd);
        EXPECT_EQ(runs.Declined(simd), 0u) << ImgSimdName(simd);
        done[simd] = runs.Done(simd);
    }
    ASSERT_EQ(PoolSetThreadCount(p), 1);
    EXPECT_EQ(done[kImgSimdAvx512Ext], done[kImgSimdAvx512]);
    EXPECT_EQ(done[kImgSimdAvx2], done[kImgSimdAvx512]);
}

// After a call refused for want of memory (its n-th allocation of kept
// memory failing, for each n it makes), the image is unchanged and the
// next call of the same size gives numpy's levels: nothing the failed
// call left half-made is trusted. Each try starts with no kept memory, and
// the thread count rises between the call before and the failed one, so
// that the kept memory regrows on the way;
// a content of each 8-bit road, and a 16-bit frame (records).
TEST(Equalize, CallAfterAFailedAllocationMatchesNumpy) {
    constexpr int32_t kW = 203, kH = 151;
    std::vector<CImgBuff> sources(kRoadContents);
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, kW, kH, 29, RoadContent, &expected));
    CImgBuff wide;
    ASSERT_TRUE(ktest::MakeNoise(wide, 61, 47, kImgGray16, 30));
    expected += ktest::RunNumpy(std::string(kNumpyFlatten) +
                                    "a = np.fromfile(sys.argv[1], np.uint16).reshape(47, 61)\n"
                                    "open(sys.argv[-1], 'wb').write(flatten(a, 65535, 65537).astype(np.uint16).tobytes())\n",
                                {ktest::Block(wide)});
    std::vector<const CImgBuff*> frames;
    for (const CImgBuff& f : sources) frames.push_back(&f);
    frames.push_back(&wide);
    // Coarse, exact, steps, records.
    const size_t tried[] = {0, 1, 3, kRoadContents};
    struct Unarm {
        ~Unarm() { equalize::FailScratchAllocationForTesting(0); }
    } unarm;
    const uint64_t p = PoolGetProcessorCount(), more = std::min<uint64_t>(3, p);
    const uint64_t frameBytes = uint64_t(kW) * kH;
    for (size_t c : tried) {
        const std::string source = ktest::Block(*frames[c]), want = expected.substr(c * frameBytes, source.size());
        // Until the failure falls past the call's last allocation.
        for (uint64_t n = 1; n < 1000; ++n) {
            SCOPED_TRACE("content " + std::to_string(c) + ", allocation " + std::to_string(n));
            CImgBuff img;
            equalize::ReleaseScratchForTesting();
            ASSERT_EQ(PoolSetThreadCount(1), 1);
            img.CopyFrom(frames[c]);
            ASSERT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
            ASSERT_EQ(PoolSetThreadCount(more), 1);
            img.CopyFrom(frames[c]);
            const uint64_t before = equalize::ScratchAllocationsForTesting();
            equalize::FailScratchAllocationForTesting(n);
            const bool refused = ImgFlattenHistogram(&img, nullptr) == 0;
            const uint64_t made = equalize::ScratchAllocationsForTesting() - before;
            equalize::FailScratchAllocationForTesting(0);
            // Refused: unchanged; done (the failure fell on memory the call
            // can do without, or past its last allocation): numpy's levels.
            ASSERT_TRUE(ktest::Block(img) == (refused ? source : want)) << (refused ? "refused, changed" : "done, wrong levels");
            img.CopyFrom(frames[c]);
            ASSERT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
            ASSERT_TRUE(ktest::Block(img) == want) << "the call after";
            if (made < n) {
                EXPECT_FALSE(refused) << "refused with no allocation failed";
                break;
            }
        }
    }
    ASSERT_EQ(PoolSetThreadCount(p), 1);
}

// The bands each frame is cut into, each bound held at its edge: on two
// threads a frame under twice kBandPixels stays on the calling thread and
// one of twice as many takes two bands, for coarse classes (uniform noise)
// and exact ones (sixteen levels in blocks) alike; on three threads exact
// classes take a third band from three times kBandPixels, coarse ones only
// from three times kCoarseBandPixels. Every frame flattens as numpy does
// (the two-thread sizes) or as on one thread (the larger ones).
TEST(Equalize, BandsHoldEnoughPixels) {
    const uint64_t p = PoolGetProcessorCount();
    if (p < 2) GTEST_SKIP() << "one processor";
    struct Restore {
        ~Restore() {
            equalize::SetBandPixelsForTesting(1);
            PoolSetThreadCount(PoolGetProcessorCount());
        }
    } restore;
    equalize::SetBandPixelsForTesting(0);
    static_assert(2 * equalize::kBandPixels == 512 * 512 && 2 * equalize::kBandPixels - 1 == 513 * 511 &&
                  3 * equalize::kBandPixels == 768 * 512 && 3 * equalize::kBandPixels - 1 == 78643 * 5 &&
                  3 * equalize::kCoarseBandPixels == 1536 * 1024);
    const auto content = [](int c, int32_t x, int32_t y, uint32_t n) {
        return c == 0 ? uint8_t(n >> 8) : uint8_t((x / 8 + y / 8) % 16 * 16);
    };
    struct Case {
        int32_t w, h;
        uint64_t threads, coarseBands, exactBands;
        bool numpy;
    };
    // Each bound at its edge: one pixel under twice and three times
    // kBandPixels (513 x 511, 78643 x 5) and at them. The only frames one
    // pixel under three times kCoarseBandPixels (22153 x 71), like those of
    // 78643 pixels a row, give the sample of noise so many pixels that it
    // takes exact classes: there coarse classes are held a row under the
    // bound (1535 x 1024), or not at all (0).
    const Case cases[] = {{513, 511, 2, 1, 1, true},  {512, 512, 2, 2, 2, true},     {78643, 5, 3, 0, 2, false},
                          {768, 512, 3, 2, 3, false}, {1535, 1024, 3, 2, 3, false}, {1536, 1024, 3, 3, 3, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " on " + std::to_string(k.threads) + " threads");
        if (k.threads > p) continue;  // a machine of two processors holds the two-thread edges
        std::vector<CImgBuff> sources(2);
        std::string expected;
        if (k.numpy) {
            ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, k.w, k.h, 31, content, &expected));
        } else {
            uint32_t s = 31;
            for (int c = 0; c < 2; ++c) {
                ASSERT_TRUE(sources[size_t(c)].buffer->Create(k.w, k.h, kImgGray8));
                for (int32_t y = 0; y < k.h; ++y)
                    for (int32_t x = 0; x < k.w; ++x) {
                        s = s * 1103515245u + 12345u;
                        sources[size_t(c)].buffer->pixels[size_t(y) * size_t(k.w) + size_t(x)] = content(c, x, y, s >> 16);
                    }
            }
        }
        std::vector<std::string> results;
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c == 0 ? "coarse" : "exact");
            if (c == 0 && k.coarseBands == 0) continue;
            if (!k.numpy) {
                ASSERT_EQ(PoolSetThreadCount(1), 1);
                CImgBuff one;
                one.CopyFrom(&sources[size_t(c)]);
                ASSERT_EQ(ImgFlattenHistogram(&one, nullptr), 1);
                expected += ktest::Block(one);
            }
            ASSERT_EQ(PoolSetThreadCount(k.threads), 1);
            const uint64_t coarseBefore = equalize::RoadCountForTesting(equalize::Road::kCoarse);
            CImgBuff img;
            img.CopyFrom(&sources[size_t(c)]);
            EXPECT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
            ASSERT_EQ(equalize::RoadCountForTesting(equalize::Road::kCoarse) - coarseBefore, c == 0 ? 1u : 0u) << "the content took the other classes";
            const uint64_t want = c == 0 ? k.coarseBands : k.exactBands;
            EXPECT_EQ(equalize::LastBandsForTesting(), want);
            results.push_back(ktest::Block(img));
        }
        ktest::ExpectConcatenated(results, expected);
    }
}

// Frames only a few rows high, so that the bands of rows (one a thread)
// hold one row, two, or an uneven last band: the contents of every road,
// on one to seven threads.
TEST(Equalize, BandsOfFewRowsMatchNumpy) {
    for (int32_t h : {3, 4, 8}) {
        SCOPED_TRACE("height " + std::to_string(h));
        std::vector<CImgBuff> sources(kRoadContents);
        std::string expected;
        ASSERT_NO_FATAL_FAILURE(GreyFramesAndNumpy(&sources, 203, h, 23, RoadContent, &expected));
        ExpectFlattenOnThreads(sources, expected, nullptr);
    }
}

// Not under the sanitizers, whose allocators keep freed memory apart and
// map their own: page counts say nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// After the first frame, frames of one size allocate nothing: the memory
// the ranking works in is kept from call to call, so a steady run touches
// no fresh page (each costs a fault, and on some machines tens of
// microseconds). Grey frames of each depth, whole and as a region, and a
// colour frame; noise and a ramp; one thread, two and all.
TEST(Equalize, SteadyFramesTouchNoFreshPages) {
    struct Case {
        int32_t w, h, format;
        bool ramp, region;
    };
    const Case cases[] = {{1280, 720, kImgGray8, false, false}, {1280, 720, kImgGray8, true, false}, {1280, 720, kImgGray8, false, true},
                          {640, 480, kImgGray16, false, false}, {400, 300, kImgGray32, false, true}, {640, 480, kImgRgb8, true, false}};
    const uint64_t p = PoolGetProcessorCount();
    for (const Case& c : cases) {
        CImgBuff source, img;
        ASSERT_TRUE(ktest::MakeNoise(source, c.w, c.h, c.format, 61));
        if (c.ramp)
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w * source.buffer->BytesPerPixel(); ++x)
                    source.buffer->pixels[size_t(y) * c.w * source.buffer->BytesPerPixel() + x] = static_cast<uint8_t>(x / 5);
        img.CopyFrom(&source);
        const uint64_t bytes = uint64_t(c.w) * c.h * source.buffer->BytesPerPixel();
        const ImgRect roi{3, 2, c.w - 5, c.h - 4};
        for (uint64_t t : {uint64_t{1}, std::min<uint64_t>(2, p), p}) {
            ASSERT_EQ(PoolSetThreadCount(t), 1);
            const auto frame = [&] {
                std::memcpy(img.buffer->pixels, source.buffer->pixels, bytes);
                ASSERT_EQ(ImgFlattenHistogram(&img, c.region ? &roi : nullptr), 1);
            };
            frame();
            frame();
            constexpr int kFrames = 5;
            const long before = kvtest::MinorFaults();
            for (int i = 0; i < kFrames; ++i) frame();
            const double perFrame = double(kvtest::MinorFaults() - before) / kFrames;
            EXPECT_LT(perFrame, double(bytes) / 4096 / 100) << c.w << "x" << c.h << " " << ImgFormatName(c.format) << " threads " << t;
        }
    }
    ASSERT_EQ(PoolSetThreadCount(p), 1);
}
#endif

// What a thread keeps from call to call is bounded: after a call whose
// memory passes the bound (the records of a 16-bit frame of 8.6 million
// pixels) the next call allocates again, while a frame within the bound
// allocates nothing the second time.
TEST(Equalize, KeptMemoryIsBounded) {
    const auto secondCallAllocations = [](int32_t w, int32_t h) {
        CImgBuff source, img;
        EXPECT_TRUE(ktest::MakeNoise(source, w, h, kImgGray16, 71));
        for (int i = 0; i < 2; ++i) {
            img.CopyFrom(&source);
            const uint64_t before = equalize::ScratchAllocationsForTesting();
            EXPECT_EQ(ImgFlattenHistogram(&img, nullptr), 1);
            if (i == 1) return equalize::ScratchAllocationsForTesting() - before;
        }
        return uint64_t{0};
    };
    // On one thread: which pool thread keeps what depends on which ranges
    // it happened to take.
    const uint64_t p = PoolGetProcessorCount();
    ASSERT_EQ(PoolSetThreadCount(1), 1);
    EXPECT_EQ(secondCallAllocations(640, 480), 0u) << "within the bound";
    ASSERT_EQ(PoolSetThreadCount(p), 1);
    EXPECT_GT(secondCallAllocations(4096, 2100), 0u) << "past the bound";
}

TEST(Equalize, Refusals) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeNoise(img, 6, 6, kImgRgb8, 3));
    const std::string before = ktest::Block(img);
    const ImgRect outside{7, 0, 9, 3};
    EXPECT_EQ(ImgFlattenHistogram(&img, &outside), 0);
    EXPECT_EQ(ktest::Block(img), before);
    CImgBuff empty;
    EXPECT_EQ(ImgFlattenHistogram(&empty, nullptr), 0);
    EXPECT_EQ(ImgFlattenGray(&img, 6, 6), 0);  // not grey
    CImgBuff grey;
    ASSERT_TRUE(grey.buffer->Create(4, 4, kImgGray8));
    EXPECT_EQ(ImgFlattenGray(&grey, 5, 4), 0);  // size does not match
}

}  // namespace

// Image comparison scores and rectangle statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/kernels/image_compare.h"
#include "image/pool.h"
#include "support/kernel_test_util.h"
#include "support/simd_levels.h"
#include "support/testsupport.h"

namespace {

// The python model of the pixel getters, for the oracle scripts.
std::string PixelRules() { return kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/image/oracle/pixel_rules.py"); }

// The samples a comparison of B laid at (x, y) on A takes, row by row from
// the top of the overlap, by ImgCompareSampleRow: with both images in a
// colour format three planes (channel 0, 1, 2), else one grey entry per
// pixel; empty where nothing overlaps.
struct Samples {
    // Planar layout: sample i of row r in channel c is at c * pixels + r * w + i.
    std::vector<uint32_t> a, b;
};
Samples SamplesOf(const CImgBuff& a, const CImgBuff& b, int32_t x, int32_t y, bool lab) {
    const C_ImgBuff& A = *a.buffer;
    const C_ImgBuff& B = *b.buffer;
    // The overlap starts at B's position clamped to A's origin; B's own coordinates are that start
    // minus (x, y).
    const int32_t ax0 = std::max(x, 0), ay0 = std::max(y, 0);
    // For example, B 4 wide at x = -3 on A 10 wide gives ax0 = 0 and w = min(1, 10) - 0 = 1.
    const int32_t w = std::min(x + B.width, A.width) - ax0, h = std::min(y + B.height, A.height) - ay0;
    Samples s;
    if (w < 1 || h < 1) return s;
    const bool colour = ImgCompareByColour(A.format, B.format);
    const size_t channels = colour ? 3 : 1, pixels = size_t(w) * size_t(h);
    s.a.resize(pixels * channels);
    s.b.resize(pixels * channels);
    std::vector<uint8_t> rowA(size_t(w) * channels), rowB(rowA.size());
    for (int32_t r = 0; r < h; ++r) {
        ImgCompareSampleRow(A, ax0, ay0 + r, w, colour, lab, rowA.data());
        ImgCompareSampleRow(B, ax0 - x, ay0 - y + r, w, colour, lab, rowB.data());
        for (size_t c = 0; c < channels; ++c)
            for (int32_t i = 0; i < w; ++i) {
                // Turns the interleaved row samples into the planes that the python model
                // concatenates as channel 0, then 1, then 2.
                s.a[c * pixels + size_t(r) * w + i] = rowA[i * channels + c];
                s.b[c * pixels + size_t(r) * w + i] = rowB[i * channels + c];
            }
    }
    return s;
}

// Reads a raw block of any format into per-pixel channel tuples (python).
const char* kReadBlock = R"(
DT = {1: (np.uint8, 1), 2: (np.uint16, 1), 3: (np.uint32, 1), 4: (np.uint8, 3), 5: (np.uint16, 3),
      6: (np.uint32, 3), 7: (np.float64, 3), 8: (np.uint16, 3), 9: (np.uint8, 4)}
def pixels(path, fmt, w, h):
    dt, ch = DT[fmt]
    a = np.fromfile(path, dt).reshape(h, w, ch)
    return [[tuple(v.item() for v in a[y, x]) for x in range(w)] for y in range(h)]
)";

TEST(CompareImages, EdgeCases) {
    CImgBuff a, b;
    ASSERT_TRUE(ktest::MakeNoise(a, 10, 8, kImgRgb8, 1));
    ASSERT_TRUE(ktest::MakeNoise(b, 4, 3, kImgRgb8, 2));
    struct Case {
        int x, y;
        bool comparable;
    } cases[] = {{10, 0, false}, {0, 8, false}, {-4, 0, false}, {0, -3, false}, {-3, -2, true}, {9, 7, true}, {INT32_MIN, 0, false},
                 {INT32_MAX, 0, false}};
    for (const Case& c : cases) {
        for (int method : {0, 1})
            for (int sampling : {0, 1}) {
                // Method 0 is the difference score and method 1 the correlation score; sampling 1
                // compares L*a*b* samples, as the road test's script reads it.
                const double s = ImgCompareImages(&a, &b, c.x, c.y, method, sampling);
                if (c.comparable) EXPECT_GE(s, 0.0) << c.x << "," << c.y;
                else EXPECT_EQ(s, -1.0) << c.x << "," << c.y;
            }
    }
    CImgBuff empty;
    EXPECT_EQ(ImgCompareImages(&a, &empty, 0, 0, 0, 0), -1.0);
    EXPECT_EQ(ImgCompareImages(nullptr, &b, 0, 0, 0, 0), -1.0);

    // Identical images: 0 by difference.
    EXPECT_EQ(ImgCompareImages(&a, &a, 0, 0, 0, 0), 0.0);
    EXPECT_EQ(ImgCompareImages(&a, &a, 0, 0, 0, 1), 0.0);

    // Grey {10, 20} against {20, 20}: 10 / 2 / 255 x 100.
    CImgBuff g1, g2;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(g1, 2, 1, kImgGray8, {10, 20}));
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(g2, 2, 1, kImgGray8, {20, 20}));
    // The absolute differences sum to 10 over 2 samples, as a percentage of 255: about 1.96.
    EXPECT_EQ(ImgCompareImages(&g1, &g2, 0, 0, 0, 0), 10.0 / 2 / 255 * 100);

    // Correlation of identical 0 / 255 images in equal numbers: 50; all 0: -1.
    CImgBuff half, zero;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(half, 4, 1, kImgGray8, {0, 255, 255, 0}));
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(zero, 4, 1, kImgGray8, {0, 0, 0, 0}));
    // Both means are 127.5, so the centred product sum is 4 × 127.5² = 65025 against a norm of 2 ×
    // 255² = 130050, giving t = 0.5 and a score of 100 - 50 = 50; with all zeros the norm is 0 and
    // the score is -1.
    EXPECT_NEAR(ImgCompareImages(&half, &half, 0, 0, 1, 0), 50.0, 1e-12);
    EXPECT_EQ(ImgCompareImages(&zero, &zero, 0, 0, 1, 0), -1.0);
    // A negative correlation scores 100.
    CImgBuff inverse;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(inverse, 4, 1, kImgGray8, {255, 0, 0, 255}));
    // t = -0.5 here, and 100 × t is clamped to 0, so the score is 100.
    EXPECT_EQ(ImgCompareImages(&half, &inverse, 0, 0, 1, 0), 100.0);
}

// XYZ pixels far outside the sRGB range give L*a*b* samples clamped to a
// byte, never a wrapped value.
TEST(CompareImages, LabSamplesOfXyzAreClamped) {
    CImgBuff a, b;
    // A holds a deep blue (Z = 5) and a deep red (X = 3); B starts with a NaN X.
    ASSERT_TRUE(ktest::MakeFrom<double>(a, 2, 1, kImgXyz, {0.0, 0.0, 5.0, 3.0, 0.0, 0.0}));
    ASSERT_TRUE(ktest::MakeFrom<double>(b, 2, 1, kImgXyz, {std::nan(""), 0.2, 0.2, 1.0, 1.0, 1.0}));
    const Samples s = SamplesOf(a, b, 0, 0, true);
    ASSERT_EQ(s.a.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_LE(s.a[i], 255u) << i;
        EXPECT_LE(s.b[i], 255u) << i;
    }
    // With 2 pixels, indices 2 and 3 are the a* plane and 4 and 5 the b* plane, so index 4 is b*
    // of the blue pixel and index 3 is a* of the red one.
    EXPECT_EQ(s.a[4], 0u);    // b* of a deep blue: far below -128
    EXPECT_EQ(s.a[3], 255u);  // a* of a deep red: far above 127
}

// Scores and samples of format pairs against a python model of the getters:
// the difference exactly, the correlation within 1e-9, the L*a*b* samples
// within one level.
TEST(CompareImages, MatchesNumpyOverFormatPairs) {
    struct Case {
        int32_t fa, wa, ha, fb, wb, hb, x, y;
    } cases[] = {
        {kImgRgb8, 20, 15, kImgRgb8, 7, 5, 3, 2},     {kImgGray8, 20, 15, kImgRgb8, 7, 5, -2, -1},
        {kImgRgb16, 12, 10, kImgCmyk8, 6, 6, 9, 7},   {kImgXyz, 11, 9, kImgHsv16, 5, 4, -3, 4},
        {kImgGray16, 9, 9, kImgGray32, 9, 9, 0, 0},   {kImgRgb32, 10, 8, kImgGray8, 14, 3, -2, 3},
        {kImgCmyk8, 8, 6, kImgCmyk8, 5, 5, 1, 1},     {kImgHsv16, 8, 6, kImgXyz, 8, 6, 0, -2},
    };
    std::vector<std::string> inputs;
    std::vector<double> scores;
    std::vector<std::vector<uint32_t>> labA, labB, rawA, rawB;
    std::string list = "cases = [";
    // Every image gets its own seed, so A and B always differ.
    uint32_t seed = 10;
    for (const Case& c : cases) {
        CImgBuff a, b;
        ASSERT_TRUE(ktest::MakeNoise(a, c.wa, c.ha, c.fa, seed++));
        ASSERT_TRUE(ktest::MakeNoise(b, c.wb, c.hb, c.fb, seed++));
        inputs.push_back(ktest::Block(a));
        inputs.push_back(ktest::Block(b));
        scores.push_back(ImgCompareImages(&a, &b, c.x, c.y, 0, 0));
        scores.push_back(ImgCompareImages(&a, &b, c.x, c.y, 1, 0));
        for (bool lab : {false, true}) {
            Samples s = SamplesOf(a, b, c.x, c.y, lab);
            // Every case overlaps, so each should produce samples.
            ASSERT_FALSE(s.a.empty());
            (lab ? labA : rawA).push_back(std::move(s.a));
            (lab ? labB : rawB).push_back(std::move(s.b));
        }
        char line[160];
        std::snprintf(line, sizeof line, "(%d,%d,%d,%d,%d,%d,%d,%d),", c.fa, c.wa, c.ha, c.fb, c.wb, c.hb, c.x, c.y);
        list += line;
    }
    // The script writes both scores and the raw samples for each case in turn, then all L*a*b*
    // sample pairs, in the order the reading loops below expect.
    const std::string script = PixelRules() + kReadBlock + list + "]\n" + R"(
import struct
def samples(pa, pb, fa, fb, x, y, lab):
    colour = fa >= 4 and fb >= 4
    ha, wa, hb, wb = len(pa), len(pa[0]), len(pb), len(pb[0])
    ax0, ay0 = max(x, 0), max(y, 0)
    w = min(x + wb, wa) - ax0
    h = min(y + hb, ha) - ay0
    def one(fmt, px):
        if lab:
            l, a, b = get_lab(fmt, px)
            v = [l * 255.0 / 100.0, a + 128.0, b + 128.0]
            v = [0 if not (t > 0) else 255 if t >= 255 else int(t) for t in v]
            return v if colour else v[:1]
        return list(colour_at(fmt, px, 8)) if colour else [grey_at(fmt, px, 8)]
    sa = [[], [], []]
    sb = [[], [], []]
    for r in range(h):
        for i in range(w):
            va = one(fa, pa[ay0 + r][ax0 + i])
            vb = one(fb, pb[ay0 - y + r][ax0 - x + i])
            for c in range(len(va)):
                sa[c].append(va[c]); sb[c].append(vb[c])
    return sa[0] + sa[1] + sa[2], sb[0] + sb[1] + sb[2]
out = b''
labs = b''
for k, (fa, wa, ha, fb, wb, hb, x, y) in enumerate(cases):
    pa = pixels(sys.argv[1 + 2 * k], fa, wa, ha)
    pb = pixels(sys.argv[2 + 2 * k], fb, wb, hb)
    a, b = samples(pa, pb, fa, fb, x, y, False)
    n = len(a)
    d = sum(abs(p - q) for p, q in zip(a, b))
    m0 = float(d) / n / 255.0 * 100.0
    norm = math.sqrt(sum(q * q for q in b)) * math.sqrt(sum(p * p for p in a))
    ma, mb = sum(a) / n, sum(b) / n
    t = sum((p - ma) * (q - mb) for p, q in zip(a, b)) / norm
    m1 = 100.0 - min(max(100.0 * t, 0.0), 100.0)
    out += struct.pack('<dd', m0, m1)
    out += struct.pack('<%dI' % n, *a) + struct.pack('<%dI' % n, *b)
    la, lb = samples(pa, pb, fa, fb, x, y, True)
    labs += struct.pack('<%dI' % n, *la) + struct.pack('<%dI' % n, *lb)
open(sys.argv[-1], 'wb').write(out + labs)
)";
    const std::string expected = ktest::RunNumpy(script, inputs);
    size_t at = 0;
    // A failing ASSERT_LE returns only from the lambda, so the copy is skipped and the check that
    // follows fails on its own.
    const auto take = [&](void* dst, size_t bytes) {
        ASSERT_LE(at + bytes, expected.size());
        std::memcpy(dst, expected.data() + at, bytes);
        at += bytes;
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        double m[2];
        take(m, sizeof m);
        EXPECT_EQ(scores[2 * k], m[0]) << "case " << k;
        EXPECT_NEAR(scores[2 * k + 1], m[1], 1e-9) << "case " << k;
        std::vector<uint32_t> ea(rawA[k].size()), eb(rawB[k].size());
        take(ea.data(), ea.size() * 4);
        take(eb.data(), eb.size() * 4);
        EXPECT_EQ(rawA[k], ea) << "case " << k;
        EXPECT_EQ(rawB[k], eb) << "case " << k;
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        std::vector<uint32_t> ea(labA[k].size()), eb(labB[k].size());
        take(ea.data(), ea.size() * 4);
        take(eb.data(), eb.size() * 4);
        for (size_t i = 0; i < ea.size(); ++i) {
            // L*a*b* samples are truncated from floating-point values, so the two computations may
            // land one level apart.
            EXPECT_NEAR(double(labA[k][i]), double(ea[i]), 1.0) << "case " << k << " sample " << i;
            EXPECT_NEAR(double(labB[k][i]), double(eb[i]), 1.0) << "case " << k << " sample " << i;
        }
    }
    // All the bytes must be consumed, so the layout matches exactly.
    EXPECT_EQ(at, expected.size());
}

TEST(CompareImages, SameScoreWithOneAndAllThreads) {
    CImgBuff a, b;
    ASSERT_TRUE(ktest::MakeNoise(a, 300, 200, kImgRgb8, 3));
    ASSERT_TRUE(ktest::MakeNoise(b, 250, 180, kImgRgb8, 4));
    double one[2], all[2];
    // The first lambda runs with one thread and the second with all of them.
    ktest::WithOneAndAllThreads([&] { one[0] = ImgCompareImages(&a, &b, 20, 10, 0, 0); one[1] = ImgCompareImages(&a, &b, 20, 10, 1, 0); },
                                [&] { all[0] = ImgCompareImages(&a, &b, 20, 10, 0, 0); all[1] = ImgCompareImages(&a, &b, 20, 10, 1, 0); });
    EXPECT_EQ(one[0], all[0]);
    EXPECT_EQ(one[1], all[1]);
}

// Every worker's sums reach the total: each call on several threads adds
// its ranges' sums into one total (under the job's lock), where a lost or
// doubled addition changes the exact integer sums and so the score. The
// call is repeated many times on two to four threads, both scores against
// numpy's (and the one-thread score). Under ThreadSanitizer the workers'
// first ranges run side by side (a quarter of a megapixel shared among
// them), so an unlocked addition is reported in the first calls.
TEST(CompareImages, EveryWorkersSumsReachTheTotal) {
    CImgBuff a, b;
    // 512 × 512 is the quarter megapixel that the workers share.
    ASSERT_TRUE(ktest::MakeNoise(a, 512, 512, kImgGray8, 5));
    ASSERT_TRUE(ktest::MakeNoise(b, 512, 512, kImgGray8, 6));
    const std::string script = R"(
import struct
a = np.fromfile(sys.argv[1], np.uint8).astype(np.int64)
b = np.fromfile(sys.argv[2], np.uint8).astype(np.int64)
n = a.size
m0 = float(np.abs(a - b).sum()) / n / 255.0 * 100.0
open(sys.argv[-1], 'wb').write(struct.pack('<d', m0))
)";
    const std::string expected = ktest::RunNumpy(script, {ktest::Block(a), ktest::Block(b)});
    ASSERT_EQ(expected.size(), sizeof(double));
    double difference = 0;
    std::memcpy(&difference, expected.data(), sizeof difference);
    // The processor count is read first so it can be restored after the loop.
    const uint64_t p = PoolGetProcessorCount();
    ASSERT_EQ(PoolSetThreadCount(1), 1);
    // The one-thread correlation is the reference for correlation; numpy gives only the difference
    // score here.
    const double correlation = ImgCompareImages(&a, &b, 0, 0, 1, 0);
    const ktest::ShareAllWork shared;
    int wrong[2] = {0, 0};
    // The loop runs from 2 to min(p, 4) threads; on a single processor it does not run at all.
    for (uint64_t t = 2; t <= std::min<uint64_t>(p, 4); ++t) {
        ASSERT_EQ(PoolSetThreadCount(t), 1);
        for (int i = 0; i < 300; ++i) {
            // Mismatches are counted rather than asserted, so 600 calls per thread count give just
            // one failure message.
            wrong[0] += ImgCompareImages(&a, &b, 0, 0, 0, 0) != difference;
            wrong[1] += ImgCompareImages(&a, &b, 0, 0, 1, 0) != correlation;
        }
    }
    ASSERT_EQ(PoolSetThreadCount(p), 1);
    EXPECT_EQ(wrong[0], 0) << "differences off numpy's";
    EXPECT_EQ(wrong[1], 0) << "correlations off the one-thread score";
}

// The scores on every road by which the comparison reads its samples, at
// every vector level and with one and with all threads, against numpy: the
// difference exactly, the correlation within 1e-12 of its value in exact
// integers and 60-digit square roots. B is A's texture from (x, y) on with
// noise of its own, so that the correlation lies inside (0, 100).
// Roads: grey and RGB bytes read in place, over rows of 1 to 387 bytes
// (around every vector length); one side through the span readers, over
// rows of several spans (another format, grey samples of RGB); both sides
// as L*a*b* samples; one long row of bright samples, whose 32-bit lane sums
// must be emptied before they pass 2^31.
struct RoadCase {
    int32_t fa, wa, ha, fb, wb, hb, x, y, sampling;
    // The texture's mean level and the size of its swing, before the noise.
    double base = 128, amplitude = 100;
};

// A w x h RGB8 texture seen from (ox, oy), noise of `seed` added, converted
// to the format.
bool MakeTexture(CImgBuff& image, int32_t w, int32_t h, int32_t format, int32_t ox, int32_t oy, uint32_t seed, double base,
                 double amplitude) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // This linear congruential step gives noise s >> 28 in 0 .. 15, which the next
                // line shifts to -8 .. 7.
                s = s * 1103515245u + 12345u;
                // Adding (ox, oy) to the coordinates makes B, seen from its offset, show the same
                // texture as A at that place.
                const double t = base + amplitude * std::sin(0.13 * (x + ox) + 0.7 * c) * std::cos(0.37 * (y + oy) - 0.3 * c) +
                                 static_cast<double>(s >> 28) - 8.0;
                v[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(t, 0.0, 255.0));
            }
    // Images in other formats are made as RGB8 and then converted.
    return ktest::MakeFrom(image, w, h, kImgRgb8, v) && (format == kImgRgb8 || image.buffer->ConvertFormat(static_cast<uint32_t>(format)));
}

TEST(CompareImages, ScoresMatchNumpyOnEveryRoadAndLevel) {
    std::vector<RoadCase> cases;
    // A is w + 3 wide and B is w wide at x = 3, so the overlap is exactly w × 5, with w running
    // from 1 to 129.
    for (int32_t w : {1, 15, 16, 17, 31, 33, 63, 64, 65, 129}) cases.push_back({kImgGray8, w + 3, 6, kImgGray8, w, 5, 3, 1, 0});
    // B at -2 overlaps the w-wide A in all w pixels, so the rows are 3w bytes: 15 up to 387.
    for (int32_t w : {5, 11, 21, 22, 43, 129}) cases.push_back({kImgRgb8, w, 4, kImgRgb8, w + 2, 6, -2, -1, 0});
    cases.push_back({kImgRgb16, 1100, 3, kImgRgb8, 1100, 3, 0, 0, 0});
    cases.push_back({kImgGray8, 1030, 2, kImgRgb8, 1040, 3, -5, -1, 0});
    cases.push_back({kImgRgb8, 600, 2, kImgRgb8, 603, 3, -3, 0, 1});
    // With samples near 242, the squares total about 700000 × 58564 ≈ 4.1e10, far past 2^31.
    cases.push_back({kImgGray8, 700000, 1, kImgGray8, 700000, 1, 0, 0, 0, 242, 13});
    std::vector<CImgBuff> images(2 * cases.size());
    std::vector<std::string> inputs;
    std::string list = "cases = [";
    for (size_t k = 0; k < cases.size(); ++k) {
        const RoadCase& c = cases[k];
        // Seeds 40 + 2k and 41 + 2k give A and B different noise over the same texture.
        ASSERT_TRUE(MakeTexture(images[2 * k], c.wa, c.ha, c.fa, 0, 0, 40 + 2 * static_cast<uint32_t>(k), c.base, c.amplitude));
        ASSERT_TRUE(MakeTexture(images[2 * k + 1], c.wb, c.hb, c.fb, c.x, c.y, 41 + 2 * static_cast<uint32_t>(k), c.base, c.amplitude));
        inputs.push_back(ktest::Block(images[2 * k]));
        inputs.push_back(ktest::Block(images[2 * k + 1]));
        list += "(" + std::to_string(c.fa) + "," + std::to_string(c.wa) + "," + std::to_string(c.ha) + "," + std::to_string(c.fb) + "," +
                std::to_string(c.wb) + "," + std::to_string(c.hb) + "," + std::to_string(c.x) + "," + std::to_string(c.y) + "," +
                std::to_string(c.sampling) + "),";
    }
    // Grey and RGB bytes are read straight from the file; other formats go through the python
    // getters, and the correlation uses 60-digit decimals.
    const std::string script = PixelRules() + kReadBlock + list + "]\n" + R"(
import struct
from decimal import Decimal, getcontext
getcontext().prec = 60
def samples(path, fmt, w, h, x0, y0, cw, ch, colour, lab):
    if not lab and fmt == (4 if colour else 1):
        a = np.fromfile(path, np.uint8).reshape(h, w, 3 if colour else 1)
        return a[y0:y0 + ch, x0:x0 + cw].astype(np.int64).ravel()
    p = pixels(path, fmt, w, h)
    out = []
    for y in range(y0, y0 + ch):
        for x in range(x0, x0 + cw):
            if lab:
                v = get_lab(fmt, p[y][x])
                v = [l for l in (v[0] * 255.0 / 100.0, v[1] + 128.0, v[2] + 128.0)]
                v = [0 if not (t > 0) else 255 if t >= 255 else int(t) for t in v]
            else:
                v = list(colour_at(fmt, p[y][x], 8)) if colour else [grey_at(fmt, p[y][x], 8)]
            out += v if colour else v[:1]
    return np.array(out, np.int64)
out = b''
for k, (fa, wa, ha, fb, wb, hb, x, y, lab) in enumerate(cases):
    colour = fa >= 4 and fb >= 4
    ax0, ay0 = max(x, 0), max(y, 0)
    cw, ch = min(x + wb, wa) - ax0, min(y + hb, ha) - ay0
    a = samples(sys.argv[1 + 2 * k], fa, wa, ha, ax0, ay0, cw, ch, colour, lab)
    b = samples(sys.argv[2 + 2 * k], fb, wb, hb, ax0 - x, ay0 - y, cw, ch, colour, lab)
    n = a.size
    m0 = int(np.abs(a - b).sum()) / n / 255.0 * 100.0
    sa, sb, saa, sbb, sab = (int(v.sum()) for v in (a, b, a * a, b * b, a * b))
    norm = Decimal(sbb).sqrt() * Decimal(saa).sqrt()
    t = Decimal(n * sab - sa * sb) / Decimal(n) / norm
    m1 = float(100 - min(max(100 * t, Decimal(0)), Decimal(100)))
    out += struct.pack('<dd', m0, m1)
open(sys.argv[-1], 'wb').write(out)
)";
    const std::string expected = ktest::RunNumpy(script, inputs);
    // Each case gives two doubles, 16 bytes.
    ASSERT_EQ(expected.size(), cases.size() * 16);
    std::vector<double> first;
    for (int32_t level : kvtest::SimdLevels()) {
        // The cap limits the vector level for this pass, and runs.Ran later confirms that the
        // level was actually used.
        kvtest::SimdCap cap(level);
        kvtest::SimdRuns runs;
        std::vector<double> one, all;
        const auto scores = [&](std::vector<double>* to) {
            for (size_t k = 0; k < cases.size(); ++k)
                for (int32_t method : {0, 1})
                    to->push_back(ImgCompareImages(&images[2 * k], &images[2 * k + 1], cases[k].x, cases[k].y, method, cases[k].sampling));
        };
        ktest::WithOneAndAllThreads([&] { scores(&one); }, [&] { scores(&all); });
        EXPECT_TRUE(runs.Ran(level));
        EXPECT_EQ(one, all) << ImgSimdName(level);
        // The first level's scores become the reference that every later level must equal exactly.
        if (first.empty()) first = one;
        EXPECT_EQ(one, first) << ImgSimdName(level) << " against " << ImgSimdName(kvtest::SimdLevels().front());
        for (size_t k = 0; k < cases.size(); ++k) {
            double m[2];
            std::memcpy(m, expected.data() + 16 * k, sizeof m);
            const std::string what = std::string(ImgSimdName(level)) + ", case " + std::to_string(k);
            EXPECT_EQ(one[2 * k], m[0]) << what;
            // The texture design keeps the correlation strictly inside (0, 100), so the clamp
            // never hides a difference.
            EXPECT_GT(m[1], 0.0) << what;
            EXPECT_LT(m[1], 100.0) << what;
            EXPECT_NEAR(one[2 * k + 1], m[1], 1e-12) << what;
        }
    }
}

TEST(RectStatistics, EdgeCases) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeNoise(img, 6, 5, kImgRgb8, 7));
    RectStatistics s;
    // The corners are inclusive, so (2, 3) .. (2, 3) is one pixel.
    ASSERT_EQ(ImgRectStatistics(&img, 2, 3, 2, 3, &s), 1);
    double l, a, b;
    ASSERT_EQ(img.GetPixelLab(2, 3, &l, &a, &b), 1);
    EXPECT_DOUBLE_EQ(s.slot[2], l);
    EXPECT_DOUBLE_EQ(s.slot[5], a);
    EXPECT_DOUBLE_EQ(s.slot[8], b);
    // With one pixel the mean slots hold that pixel's L*, a* and b*, and every spread and
    // second-difference slot is 0.
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) EXPECT_EQ(s.slot[i], 0.0) << i;

    // The sentinel shows that refused calls leave the output untouched.
    s.slot[0] = 42;
    // These rectangles end past the width (x1 = 6), end past the height (y1 = 5), start at -1, or
    // have x0 > x1 or y0 > y1.
    for (const ImgRect r : {ImgRect{0, 0, 6, 4}, ImgRect{0, 0, 5, 5}, ImgRect{-1, 0, 3, 3}, ImgRect{3, 0, 2, 4}, ImgRect{0, 4, 5, 3}})
        EXPECT_EQ(ImgRectStatistics(&img, r.x0, r.y0, r.x1, r.y1, &s), 0);
    EXPECT_EQ(s.slot[0], 42.0);
    CImgBuff empty;
    EXPECT_EQ(ImgRectStatistics(&empty, 0, 0, 0, 0, &s), 0);
    // A null output is refused as well.
    EXPECT_EQ(ImgRectStatistics(&img, 0, 0, 1, 1, nullptr), 0);
}

// Every slot against a python model over the L*a*b* of the getters.
TEST(RectStatistics, MatchesNumpy) {
    // The rectangles are inclusive on the 12 × 10 image; the last one covers the whole image.
    const ImgRect rects[] = {{1, 2, 9, 8}, {0, 0, 11, 2}, {3, 1, 5, 9}, {0, 0, 11, 9}};
    std::vector<std::string> inputs;
    std::vector<double> ours;
    std::string list = "cases = [";
    for (int32_t f : {kImgRgb8, kImgGray16, kImgXyz}) {
        CImgBuff img;
        ASSERT_TRUE(ktest::MakeNoise(img, 12, 10, f, 20 + f));
        for (const ImgRect& r : rects) {
            RectStatistics s;
            ASSERT_EQ(ImgRectStatistics(&img, r.x0, r.y0, r.x1, r.y1, &s), 1);
            ours.insert(ours.end(), s.slot, s.slot + 17);
            // The image is written once per rectangle, so the script's argument k matches case k.
            inputs.push_back(ktest::Block(img));
            list += "(" + std::to_string(f) + "," + std::to_string(r.x0) + "," + std::to_string(r.y0) + "," + std::to_string(r.x1) + "," +
                    std::to_string(r.y1) + "),";
        }
    }
    // The model fills slots 2, 5 and 8 with the means; odd slots 9 .. 15 come from row means and
    // even slots 10 .. 16 from column means; second differences need at least four means, so the
    // 3-column rectangle gets 0 there.
    const std::string script = PixelRules() + kReadBlock + list + "]\n" + R"(
out = []
for k, (f, x0, y0, x1, y1) in enumerate(cases):
    p = pixels(sys.argv[1 + k], f, 12, 10)
    lab = np.array([[get_lab(f, p[y][x]) for x in range(x0, x1 + 1)] for y in range(y0, y1 + 1)])
    s = np.zeros(17)
    mean = lab.reshape(-1, 3).mean(axis=0)
    s[2], s[5], s[8] = mean
    def run(means):
        spread = ((means - mean) ** 2).mean(axis=0)
        d2 = np.abs(means[2:] - 2 * means[1:-1] + means[:-2])[1:].sum(axis=0) if len(means) >= 4 else np.zeros(3)
        return np.sqrt(spread[0]), np.sqrt(max(spread[1], spread[2])), d2[0], max(d2[1], d2[2])
    s[9], s[11], s[13], s[15] = run(lab.mean(axis=1))
    s[10], s[12], s[14], s[16] = run(lab.mean(axis=0))
    out.append(s)
np.array(out).tofile(sys.argv[-1])
)";
    const std::string expected = ktest::RunNumpy(script, inputs);
    ASSERT_EQ(expected.size(), ours.size() * 8);
    for (size_t i = 0; i < ours.size(); ++i) {
        double e;
        std::memcpy(&e, expected.data() + 8 * i, 8);
        // The tolerance is relative, so large slots get a matching allowance.
        EXPECT_NEAR(ours[i], e, 1e-9 * (1 + std::fabs(e))) << "case " << i / 17 << " slot " << i % 17;
    }
}

}  // namespace

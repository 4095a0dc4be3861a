// Convolution and median against numpy transcriptions of their border rules
// (exact, every depth group), scipy.ndimage.correlate, cv2.filter2D and
// cv2.medianBlur on the interior, and the worked edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/kernels/convolve.h"
#include "image/pool.h"
#include "support/kernel_test_util.h"
#include "support/simd_levels.h"

namespace {

const ImgRect kRegion{3, 2, 33, 20};

// Shared numpy helpers: the region of an image as int64 (or float64) channels,
// every in-window cell of an n x n kernel as (dy, dx, weight) with the
// shifted samples and their validity.
const char* kHelpers = R"(
import struct
def load(path, w, h, dtype, ch):
    return np.fromfile(path, dtype).reshape(h, w, ch)
def cells(a, n):
    h = n // 2
    H, W = a.shape[:2]
    pad = np.zeros((H + 2 * h, W + 2 * h) + a.shape[2:], a.dtype)
    pad[h:h + H, h:h + W] = a
    ok = np.zeros((H + 2 * h, W + 2 * h), bool)
    ok[h:h + H, h:h + W] = True
    for j in range(n):
        for i in range(n):
            yield j, i, pad[j:j + H, i:i + W], ok[j:j + H, i:i + W]
def tdiv(a, b):
    q = np.abs(a) // np.abs(b)
    return np.where((a < 0) != (b < 0), -q, q)
def conv_int(a, k, n, normalise, divisor, top):
    a = a.astype(object) if top > 65535 else a.astype(np.int64)
    s = np.zeros(a.shape, a.dtype)
    ws = np.zeros(a.shape[:2], np.int64)
    for j, i, v, ok in cells(a, n):
        w = int(k[j * n + i])
        if w == 0: continue
        s = s + v * w
        ws = ws + ok * w
    ws = np.repeat(ws[:, :, None], a.shape[2], 2).astype(s.dtype)
    if normalise:
        q = np.where(ws > 1, tdiv(s, np.where(ws > 1, ws, 1)), s)
    else:
        q = tdiv(s, np.full(s.shape, divisor, s.dtype))
    q = np.where(s == 0, 0, q)
    return np.clip(q, 0, top)
def conv_3x3(a, k, top):
    a = a.astype(np.float64)
    s = np.zeros(a.shape)
    ws = np.zeros(a.shape[:2])
    for j, i, v, ok in cells(a, 3):
        s = s + np.where(ok[:, :, None], v * k[3 * j + i], 0.0)
        ws = ws + np.where(ok, k[3 * j + i], 0.0)
    v = s / np.where(ws >= 1.0, ws, 1.0)[:, :, None]
    return np.where(v >= top, top, np.where(~(v > 0), 0, np.trunc(np.nan_to_num(v))))
def median(a, n):
    a = a.astype(np.float64)
    stack, valid = [], []
    for j, i, v, ok in cells(a, n):
        stack.append(np.where(ok[:, :, None], v, np.inf))
        valid.append(np.repeat(ok[:, :, None], a.shape[2], 2))
    st = np.sort(np.stack(stack), axis=0)
    cnt = np.sum(np.stack(valid), axis=0)
    return np.take_along_axis(st, (cnt // 2)[None], 0)[0]
)";

struct Group {
    int32_t format;
    const char* dtype;
    int channels;
    int stride;  // stored samples per pixel
    const char* top;
};

const Group kGroups[] = {
    {kImgGray8, "np.uint8", 1, 1, "255"},     {kImgGray16, "np.uint16", 1, 1, "65535"},   {kImgGray32, "np.uint32", 1, 1, "4294967295"},
    {kImgRgb8, "np.uint8", 3, 3, "255"},      {kImgRgb16, "np.uint16", 3, 3, "65535"},    {kImgRgb32, "np.uint32", 3, 3, "4294967295"},
};

// Each result against its part of the expected bytes, by first difference
// (the blocks are too long to print).
void ExpectBlocks(const std::vector<std::string>& results, const std::string& expected) {
    size_t at = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string want = expected.substr(std::min(at, expected.size()), results[i].size());
        at += results[i].size();
        ASSERT_EQ(want.size(), results[i].size()) << "case " << i;
        const auto d = std::mismatch(want.begin(), want.end(), results[i].begin());
        EXPECT_TRUE(d.first == want.end()) << "case " << i << ": first different byte " << (d.first - want.begin()) << " of "
                                           << want.size() << ", ours " << int(uint8_t(*d.second)) << ", expected "
                                           << int(uint8_t(*d.first));
    }
    EXPECT_EQ(at, expected.size());
}

// One case: the numpy expression over r (the region's samples) and ours.
struct Case {
    std::string expr;
    std::function<int32_t(CImgBuff&)> ours;
};

// Runs every case on a noise image of each group and compares with the
// numpy expressions pasted back into the image, in one numpy run.
void ExpectTranscription(const std::vector<Case>& cases, uint32_t seed) {
    std::string script = kHelpers;
    std::vector<std::string> inputs, results;
    int k = 0;
    for (const Group& g : kGroups) {
        CImgBuff img;
        ASSERT_TRUE(ktest::MakeNoise(img, 37, 23, g.format, seed + k));
        inputs.push_back(ktest::Block(img));
        for (const Case& c : cases) {
            CImgBuff work;
            work.CopyFrom(&img);
            ASSERT_EQ(c.ours(work), 1) << ImgFormatName(g.format) << " " << c.expr;
            results.push_back(ktest::Block(work));
            script += "a = load(sys.argv[" + std::to_string(k + 1) + "], 37, 23, " + g.dtype + ", " + std::to_string(g.stride) +
                      ")\ntop = " + g.top + "\nr = a[2:21, 3:34]\nr[...] = (" + c.expr + ").astype(" + g.dtype + ")\nouts.append(a)\n";
        }
        ++k;
    }
    script = "outs = []\n" + script + "open(sys.argv[-1], 'wb').write(b''.join(o.tobytes() for o in outs))\n";
    ExpectBlocks(results, ktest::RunNumpy(script, inputs));
}

TEST(Convolve, IntegerKernelsMatchTheBorderRules) {
    const int32_t k3[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    const int32_t sharpen[] = {0, -1, 0, -1, 6, -1, 0, -1, 0};
    std::vector<int32_t> k5(25);
    for (int i = 0; i < 25; ++i) k5[i] = (i * 7) % 5 - 1;  // mixed signs, zeros
    std::string list = "[";
    for (int v : k5) list += std::to_string(v) + ",";
    ExpectTranscription({{"conv_int(r, [1, 2, 1, 2, 4, 2, 1, 2, 1], 3, True, 1, top)",
                          [&](CImgBuff& i) { return ImgConvolve(&i, 3, k3, 1, 0, &kRegion); }},
                         {"conv_int(r, [0, -1, 0, -1, 6, -1, 0, -1, 0], 3, False, 3, top)",
                          [&](CImgBuff& i) { return ImgConvolve(&i, 3, sharpen, 0, 3, &kRegion); }},
                         {"conv_int(r, " + list + "], 5, True, 1, top)", [&](CImgBuff& i) { return ImgConvolve(&i, 5, k5.data(), 1, 0, &kRegion); }}},
                        10);
}

TEST(Convolve, DoubleKernelMatchesTheBorderRules) {
    const double k[] = {1, 2, 1, 2, 3, 2, 1, 2, 1};
    const double odd[] = {0.3, -0.7, 0.1, 0.9, 0.05, -0.2, 0.4, 0.6, 0.0};  // sums below 1 at the borders
    // Over the whole image; the numpy side gets exactly the weights C++ uses.
    const auto hex = [](const double* kernel) {
        std::string h;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(kernel);
        for (int i = 0; i < 72; ++i) {
            char t[3];
            std::snprintf(t, sizeof t, "%02x", b[i]);
            h += t;
        }
        return h;
    };
    std::string script = kHelpers;
    std::vector<std::string> inputs, results;
    int n = 0;
    for (const Group& g : kGroups) {
        CImgBuff img;
        ASSERT_TRUE(ktest::MakeNoise(img, 37, 23, g.format, 40 + n));
        inputs.push_back(ktest::Block(img));
        for (const double* kernel : {k, odd}) {
            CImgBuff work;
            work.CopyFrom(&img);
            ASSERT_EQ(ImgConvolve3x3(&work, 0, kernel), 1);
            results.push_back(ktest::Block(work));
            script += "a = load(sys.argv[" + std::to_string(n + 1) + "], 37, 23, " + g.dtype + ", " + std::to_string(g.stride) +
                      ")\nouts.append(conv_3x3(a, np.frombuffer(bytes.fromhex('" + hex(kernel) + "'), np.float64), " + g.top +
                      ").astype(" + g.dtype + "))\n";
        }
        ++n;
    }
    script = "outs = []\n" + script + "open(sys.argv[-1], 'wb').write(b''.join(o.tobytes() for o in outs))\n";
    ExpectBlocks(results, ktest::RunNumpy(script, inputs));
}

TEST(Median, MatchesTheBorderRules) {
    std::vector<Case> cases;
    for (uint64_t n : {3u, 5u, 7u})
        cases.push_back({"median(r, " + std::to_string(n) + ")", [n](CImgBuff& i) { return ImgMedian(&i, n, &kRegion); }});
    ExpectTranscription(cases, 50);
}

// The interiors against the libraries themselves, on larger frames.
TEST(Convolve, InteriorAgainstScipyAndOpenCv) {
    CImgBuff grey, rgb;
    ASSERT_TRUE(ktest::MakeNoise(grey, 64, 48, kImgGray8, 61));
    ASSERT_TRUE(ktest::MakeNoise(rgb, 64, 48, kImgRgb8, 62));
    const int32_t k5[25] = {1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9, 6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1};
    const double k3[9] = {0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625};
    std::vector<std::string> results;
    for (CImgBuff* src : {&grey, &rgb}) {
        CImgBuff a, b, c, d;
        a.CopyFrom(src);
        b.CopyFrom(src);
        c.CopyFrom(src);
        d.CopyFrom(src);
        ASSERT_EQ(ImgConvolve(&a, 5, k5, 1, 0, nullptr), 1);
        ASSERT_EQ(ImgConvolve3x3(&b, 0, k3), 1);
        ASSERT_EQ(ImgMedian(&c, 3, nullptr), 1);
        ASSERT_EQ(ImgMedian(&d, 5, nullptr), 1);
        for (CImgBuff* r : {&a, &b, &c, &d}) results.push_back(ktest::Block(*r));
    }
    // Per image: correlate (exact on the interior), filter2D (within 1: its
    // sums run in another order), medianBlur 3 and 5 (exact).
    const std::string out = ktest::RunNumpy(R"(
import cv2
from scipy import ndimage
k5 = np.array([1,2,3,2,1,2,4,6,4,2,3,6,9,6,3,2,4,6,4,2,1,2,3,2,1], np.float64).reshape(5, 5)
k3 = np.array([1,2,1,2,4,2,1,2,1], np.float64).reshape(3, 3) / 16
res = []
for path, ch in ((sys.argv[1], 1), (sys.argv[2], 3)):
    a = np.fromfile(path, np.uint8).reshape(48, 64, ch)
    c = np.stack([ndimage.correlate(a[:, :, i].astype(np.float64), k5) for i in range(ch)], 2)
    res.append(np.clip(np.trunc(c / 81), 0, 255).astype(np.uint8))
    res.append(cv2.filter2D(a.astype(np.float64), -1, k3, borderType=cv2.BORDER_CONSTANT).reshape(48, 64, ch))
    res.append(cv2.medianBlur(a, 3).reshape(48, 64, ch))
    res.append(cv2.medianBlur(a, 5).reshape(48, 64, ch))
out = np.concatenate([r.astype(np.float64).ravel() for r in res])
out.tofile(sys.argv[-1])
)",
                                            {ktest::Block(grey), ktest::Block(rgb)});
    std::vector<double> peer(out.size() / 8);
    std::memcpy(peer.data(), out.data(), out.size());
    size_t at = 0;
    for (int img = 0; img < 2; ++img) {
        const int ch = img ? 3 : 1;
        for (int op = 0; op < 4; ++op) {
            const std::string& ours = results[img * 4 + op];
            const int margin = op == 3 || op == 0 ? 2 : 1;
            for (int y = margin; y < 48 - margin; ++y)
                for (int x = margin; x < 64 - margin; ++x)
                    for (int c = 0; c < ch; ++c) {
                        const size_t i = (size_t(y) * 64 + x) * ch + c;
                        const double mine = static_cast<uint8_t>(ours[i]);
                        if (op == 1) {
                            ASSERT_NEAR(mine, peer[at + i], 1.0) << "filter2D " << x << "," << y;
                            ASSERT_LE(mine, peer[at + i] + 1e-9);
                        } else {
                            ASSERT_EQ(mine, peer[at + i]) << "op " << op << " image " << img << " at " << x << "," << y;
                        }
                    }
            at += size_t(48) * 64 * ch;
        }
    }
}

TEST(Convolve, WorkedCasesAndRefusals) {
    // 1 2 1 / 2 3 2 / 1 2 1 keeps a uniform image uniform (15, 11, 8 at the
    // interior, edges and corners).
    CImgBuff img;
    ASSERT_TRUE(img.buffer->Create(6, 5, kImgGray8));
    std::memset(img.buffer->pixels, 100, 30);
    const double k[] = {1, 2, 1, 2, 3, 2, 1, 2, 1};
    ASSERT_EQ(ImgConvolve3x3(&img, 0, k), 1);
    for (uint8_t v : ktest::Values<uint8_t>(img)) EXPECT_EQ(v, 100);
    const double sixteenth[] = {0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625, 0.0625};
    ASSERT_EQ(ImgConvolve3x3(&img, 0, sixteenth), 1);
    EXPECT_EQ(*img.buffer->PixelAt(2, 2), 56);  // 56.25
    EXPECT_EQ(*img.buffer->PixelAt(0, 0), 25);  // 4 cells
    // 254.9 stores 254; a negative sum stores 0 in both convolutions.
    // Weights below 1 are not scaled up: 255 x 0.9996 = 254.898.
    const double almost[] = {0, 0, 0, 0, 0.9996, 0, 0, 0, 0};
    std::memset(img.buffer->pixels, 255, 30);
    ASSERT_EQ(ImgConvolve3x3(&img, 0, almost), 1);
    EXPECT_EQ(*img.buffer->PixelAt(3, 3), 254);
    const double negative[] = {0, 0, 0, 0, -1, 0, 0, 0, 0};
    ASSERT_EQ(ImgConvolve3x3(&img, 0, negative), 1);
    EXPECT_EQ(*img.buffer->PixelAt(3, 3), 0);
    std::memset(img.buffer->pixels, 100, 30);
    const int32_t ineg[] = {0, 0, 0, 0, -1, 0, 0, 0, 0};
    ASSERT_EQ(ImgConvolve(&img, 3, ineg, 0, 1, nullptr), 1);
    EXPECT_EQ(*img.buffer->PixelAt(3, 3), 0);
    // Weights summing to 0 with normalising: the raw sum, clamped.
    std::memset(img.buffer->pixels, 100, 30);
    *img.buffer->PixelAt(2, 2) = 110;
    const int32_t zero[] = {0, 0, 0, -1, 1, 0, 0, 0, 0};
    ASSERT_EQ(ImgConvolve(&img, 3, zero, 1, 0, nullptr), 1);
    EXPECT_EQ(*img.buffer->PixelAt(2, 2), 10);
    EXPECT_EQ(*img.buffer->PixelAt(3, 2), 0);

    // Refusals leave the image unchanged.
    const std::string before = ktest::Block(img);
    const int32_t one[] = {1};
    EXPECT_EQ(ImgConvolve(&img, 2, one, 1, 0, nullptr), 0);
    EXPECT_EQ(ImgConvolve(&img, 0, one, 1, 0, nullptr), 0);
    EXPECT_EQ(ImgConvolve(&img, 1, one, 0, 0, nullptr), 0);
    EXPECT_EQ(ImgConvolve(&img, 1, one, 0, -2, nullptr), 0);
    EXPECT_EQ(ImgMedian(&img, 4, nullptr), 0);
    EXPECT_EQ(ImgMedian(&img, 0, nullptr), 0);
    const ImgRect outside{10, 10, 20, 20};
    EXPECT_EQ(ImgMedian(&img, 3, &outside), 0);
    EXPECT_EQ(ImgConvolve(&img, 1, one, 1, 0, &outside), 0);
    EXPECT_EQ(ImgMedian(&img, 1, nullptr), 1);  // N = 1 changes nothing
    EXPECT_EQ(ktest::Block(img), before);
    CImgBuff empty;
    EXPECT_EQ(ImgConvolve3x3(&empty, 0, k), 0);
    EXPECT_EQ(ImgMedian(&empty, 3, nullptr), 0);
}

TEST(Median, CornersUnsignedOrderAndHugeWindows) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 3, 3, kImgGray8, {10, 40, 0, 20, 30, 0, 0, 0, 0}));
    ASSERT_EQ(ImgMedian(&img, 3, nullptr), 1);
    EXPECT_EQ(*img.buffer->PixelAt(0, 0), 30);  // 10 20 30 40: the third smallest
    CImgBuff g32;
    ASSERT_TRUE(ktest::MakeFrom<uint32_t>(g32, 3, 1, kImgGray32, {0, 0, 4294967295u}));
    ASSERT_EQ(ImgMedian(&g32, 3, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint32_t>(g32)[1], 0u);
    ASSERT_TRUE(ktest::MakeFrom<uint32_t>(g32, 3, 1, kImgGray32, {0, 4294967295u, 4294967295u}));
    ASSERT_EQ(ImgMedian(&g32, 3, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint32_t>(g32)[1], 4294967295u);
    // A window far larger than the region covers all of it: each pixel gets
    // the region's upper median, without arrays of N x N samples.
    CImgBuff big;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(big, 4, 2, kImgGray8, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(ImgMedian(&big, (uint64_t(1) << 63) + 1, nullptr), 1);
    for (uint8_t v : ktest::Values<uint8_t>(big)) EXPECT_EQ(v, 5);
}

TEST(Convolve, CmykKeepsKAndOtherFormatsGoThroughRgb) {
    CImgBuff cmyk;
    ASSERT_TRUE(ktest::MakeNoise(cmyk, 9, 7, kImgCmyk8, 70));
    const std::vector<uint8_t> before = ktest::Values<uint8_t>(cmyk);
    const double k[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(ImgConvolve3x3(&cmyk, 0, k), 1);
    std::vector<uint8_t> after = ktest::Values<uint8_t>(cmyk);
    for (size_t i = 3; i < after.size(); i += 4) ASSERT_EQ(after[i], before[i]);
    CImgBuff m;
    ASSERT_TRUE(ktest::MakeNoise(m, 9, 7, kImgCmyk8, 71));
    const std::vector<uint8_t> mb = ktest::Values<uint8_t>(m);
    ASSERT_EQ(ImgMedian(&m, 3, nullptr), 1);
    after = ktest::Values<uint8_t>(m);
    for (size_t i = 3; i < after.size(); i += 4) ASSERT_EQ(after[i], mb[i]);
    // HSV, CMYK and XYZ in ImgConvolve: a uniform colour stays that colour.
    for (int32_t f : {kImgHsv16, kImgCmyk8, kImgXyz}) {
        CImgBuff u;
        ASSERT_TRUE(u.buffer->Create(5, 4, f));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) u.buffer->SetPixelRgb8(x, y, 200, 100, 50);
        const int32_t ones[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        ASSERT_EQ(ImgConvolve(&u, 3, ones, 1, 0, nullptr), 1);
        ASSERT_EQ(ImgMedian(&u, 3, nullptr), 1);
        ASSERT_EQ(ImgConvolve3x3(&u, 0, k), 1);
        uint8_t r, g, b;
        u.buffer->GetPixelRgb8(2, 2, &r, &g, &b);
        EXPECT_NEAR(r, 200, 1) << ImgFormatName(f);
        EXPECT_NEAR(g, 100, 1) << ImgFormatName(f);
        EXPECT_NEAR(b, 50, 1) << ImgFormatName(f);
    }
}

// 32-bit samples with the largest weights: sums beyond 64 bits.
TEST(Convolve, WideSumsDoNotOverflow) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeFrom<uint32_t>(img, 3, 1, kImgGray32, {4294967295u, 4294967295u, 4294967295u}));
    const int32_t k[] = {0, 0, 0, 2147483647, 2147483647, 2147483647, 0, 0, 0};
    ASSERT_EQ(ImgConvolve(&img, 3, k, 1, 0, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint32_t>(img), (std::vector<uint32_t>{4294967295u, 4294967295u, 4294967295u}));
    ASSERT_TRUE(ktest::MakeFrom<uint32_t>(img, 3, 1, kImgGray32, {4294967295u, 4294967295u, 4294967295u}));
    const int32_t mixed[] = {0, 0, 0, 2147483647, -2147483647 - 1, 2147483647, 0, 0, 0};
    ASSERT_EQ(ImgConvolve(&img, 3, mixed, 0, 2147483647, nullptr), 1);
    // Middle: (2^31 - 2) (2^32 - 1) / (2^31 - 1), from partial sums near 2^63.
    const std::vector<uint32_t> v = ktest::Values<uint32_t>(img);
    EXPECT_EQ(v[0], 0u);  // -(2^32 - 1) / divisor < 0
    EXPECT_EQ(v[1], 4294967292u);
}


// ---- the vector paths against plain transcriptions of the row loops ----

// Plain median of every sample of the region: its window clipped to the
// region, the upper middle of the sorted values; samples past `channels`
// in a pixel and everything outside the region kept.
template <class T>
std::vector<T> PlainMedian(const std::vector<T>& in, int32_t w, int stride, int channels, int n, const ImgRect& r) {
    std::vector<T> out = in;
    const int h = n / 2;
    std::vector<T> win;
    for (int32_t y = r.y0; y <= r.y1; ++y)
        for (int32_t x = r.x0; x <= r.x1; ++x)
            for (int c = 0; c < channels; ++c) {
                win.clear();
                for (int32_t yy = std::max(r.y0, y - h); yy <= std::min(r.y1, y + h); ++yy)
                    for (int32_t xx = std::max(r.x0, x - h); xx <= std::min(r.x1, x + h); ++xx)
                        win.push_back(in[(size_t(yy) * w + xx) * stride + c]);
                std::sort(win.begin(), win.end());
                out[(size_t(y) * w + x) * stride + c] = win[win.size() / 2];
            }
    return out;
}

// Plain 3 x 3 with double weights over the whole image: the in-image cells
// summed row by row, divided by their weight sum (at least 1), truncated
// and clamped.
template <class T>
std::vector<T> PlainConvolve3x3(const std::vector<T>& in, int32_t w, int32_t h, int stride, int channels, const double* k) {
    std::vector<T> out = in;
    const double top = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                double s = 0, ws = 0;
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        const int32_t yy = y + j - 1, xx = x + i - 1;
                        if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                        s += in[(size_t(yy) * w + xx) * stride + c] * k[3 * j + i];
                        ws += k[3 * j + i];
                    }
                double v = s / (ws >= 1.0 ? ws : 1.0);
                v = v > 0.0 ? v : 0.0;
                v = v < top ? v : top;
                out[(size_t(y) * w + x) * stride + c] = static_cast<T>(static_cast<int64_t>(v));
            }
    return out;
}

// Plain integer convolution of the region: the in-region cells' sum, divided
// by their weight sum when normalising (only above 1) or by the divisor,
// truncated toward zero and clamped.
template <class T>
std::vector<T> PlainConvolve(const std::vector<T>& in, int32_t w, int stride, int channels, int n, const int32_t* k, bool normalise,
                             int32_t divisor, const ImgRect& r) {
    std::vector<T> out = in;
    const int h = n / 2;
    const int64_t top = sizeof(T) == 1 ? 255 : sizeof(T) == 2 ? 65535 : 4294967295;
    for (int32_t y = r.y0; y <= r.y1; ++y)
        for (int32_t x = r.x0; x <= r.x1; ++x)
            for (int c = 0; c < channels; ++c) {
                int64_t s = 0, ws = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        const int32_t yy = y + j - h, xx = x + i - h;
                        if (yy < r.y0 || yy > r.y1 || xx < r.x0 || xx > r.x1) continue;
                        s += int64_t(in[(size_t(yy) * w + xx) * stride + c]) * k[j * n + i];
                        ws += k[j * n + i];
                    }
                const int64_t q = normalise ? (ws > 1 ? s / ws : s) : s / divisor;
                out[(size_t(y) * w + x) * stride + c] = static_cast<T>(std::clamp<int64_t>(q, 0, top));
            }
    return out;
}

// Where two sample lists first differ, for the failure message ("" when
// they are equal).
template <class T>
std::string FirstDifference(const std::vector<T>& ours, const std::vector<T>& want) {
    if (ours.size() != want.size()) return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(want.size());
    const auto d = std::mismatch(ours.begin(), ours.end(), want.begin());
    if (d.first == ours.end()) return "";
    return "sample " + std::to_string(d.first - ours.begin()) + ": " + std::to_string(uint64_t(*d.first)) + ", expected " +
           std::to_string(uint64_t(*d.second));
}

// The widths (in pixels) of the test frames: the runs of whole windows
// ((w - n + 1) x samples a pixel) fall just short of, on and just past every
// vector length of every level (2 to 64 samples), and the widest frames'
// rows run over several of the scratch blocks (8192 bytes).
std::vector<int32_t> TestWidths(int stride, int sampleBytes) {
    std::vector<int32_t> widths{1, 2, 3, 4, 5, 6, 7};
    for (int lanes : {2, 4, 8, 16, 32, 64})
        for (int n : {3, 5})
            for (int d : {-1, 0, 1}) {
                const int32_t w = (lanes + d + stride - 1) / stride + n - 1;
                if (w > 0) widths.push_back(w);
            }
    widths.push_back(8192 * 2 / sampleBytes / stride + 37);
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    return widths;
}

template <class T>
void ExpectPlainResults(int32_t format, int stride, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    const double kernels[][9] = {{1, 2, 1, 2, 4, 2, 1, 2, 1},
                                 {0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625},
                                 {1, 1, 1, 1, 1, 1, 1, 1, 1},
                                 {0, -1, 0, -1, 5, -1, 0, -1, 0},
                                 {0.3, -0.7, 0.1, 0.9, 0.05, -0.2, 0.4, 0.6, 0.0},
                                 {1e-3, 2.5, 1e-3, 3.25, 7, 3.25, 1e-3, 2.5, 1e-3},
                                 {0.5, 0.25, 0.5, 0.25, 0.125, 0.25, 0.5, 0.25, 0.5}};
    const std::vector<int32_t> widths = TestWidths(stride, int(sizeof(T)));
    for (size_t trial = 0; trial < widths.size(); ++trial) {
        const int32_t w = widths[trial];
        const bool wide = trial + 1 == widths.size();
        const int32_t h = wide ? 7 : 1 + static_cast<int32_t>(rng() % 8);
        CImgBuff img;
        ASSERT_TRUE(ktest::MakeNoise(img, w, h, format, seed + uint32_t(trial)));
        if (trial % 3 == 1) {  // few levels: many ties
            std::vector<T> v = ktest::Values<T>(img);
            for (T& s : v) s = static_cast<T>(s % 4 == 0 ? 0 : s % 4 == 1 ? T(~T(0)) : s & 0x0F);
            ASSERT_TRUE(ktest::MakeFrom<T>(img, w, h, format, v));
        }
        const std::vector<T> in = ktest::Values<T>(img);
        const std::string where = std::string(ImgFormatName(format)) + " " + std::to_string(w) + "x" + std::to_string(h);
        // Ours at every level the processor runs, against the transcription;
        // on the widest frame each level's own code runs from `from` on (SSE4,
        // or AVX2 where the only vector copy is the compiler's AVX2 one:
        // sums of 32-bit samples or of weights past 16 bits, CMYK read through
        // its RGB rendering).
        const auto expect = [&](const std::vector<T>& want, const std::string& what, int32_t from,
                                const std::function<int32_t(CImgBuff&)>& run) {
            for (int32_t level : kvtest::SimdLevels()) {
                kvtest::SimdCap cap(level);
                CImgBuff work;
                ASSERT_TRUE(ktest::MakeFrom<T>(work, w, h, format, in));
                kvtest::SimdRuns runs;
                ASSERT_EQ(run(work), 1);
                ASSERT_EQ(FirstDifference(ktest::Values<T>(work), want), "") << what << " " << where << " at " << ImgSimdName(level);
                ASSERT_TRUE(wide && level >= from ? runs.Ran(level) : runs.RanNoOther(level)) << what << " " << where;
                // The widest frame's rows are long enough for every
                // vector: a declined span there means the level's vector
                // code gave its rows to the plain loops (which run as the
                // level's code too, so Ran alone does not see it).
                if (wide && level >= from) {
                    ASSERT_EQ(runs.Declined(level), 0u) << what << " " << where << " at " << ImgSimdName(level);
                }
            }
        };
        const auto region = [&] {
            ImgRect r{static_cast<int32_t>(rng() % 3) % w, static_cast<int32_t>(rng() % 2) % h, w - 1, h - 1};
            if (trial % 2 || wide) r = {0, 0, w - 1, h - 1};
            return r;
        };
        for (int n : {3, 5, 7}) {
            if (n == 7 && wide) continue;  // the vector sizes only
            const ImgRect r = region();
            expect(PlainMedian<T>(in, w, stride, channels, n, r), "median " + std::to_string(n),
                   format == kImgCmyk8 ? kImgSimdAvx2 : kImgSimdSse4, [&](CImgBuff& i) { return ImgMedian(&i, n, &r); });
        }
        std::vector<int32_t> k5(25);
        for (int32_t& v : k5) v = static_cast<int32_t>(rng() % 9) - 3;
        const struct {
            int n;
            std::vector<int32_t> k;
            bool normalise;
            int32_t divisor;
        } integer[] = {{3, {1, 2, 1, 2, 4, 2, 1, 2, 1}, true, 0},
                       {3, {0, -1, 0, -1, 6, -1, 0, -1, 0}, false, 3},
                       {3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, false, 1},
                       {3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, false, 40000},
                       {3, {-1, -2, -1, 0, 0, 0, 1, 2, 1}, false, 1},
                       {5, k5, true, 0},
                       {5, std::vector<int32_t>(25, 1), false, 7},
                       {5, {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1}, true, 0},
                       {5, {1, 1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 3, 2, 2, 1, 1, 2, 1, 1, 1, 1, 2, 1, 1}, true, 0},
                       {3, {0, 0, 0, 0, 70000, 0, 0, 0, 0}, false, 70001}};
        // (The integer convolution reads CMYK and HSV through their RGB rendering.)
        for (const auto& c : integer) {
            if (format == kImgCmyk8 || format == kImgHsv16) break;
            const ImgRect r = region();
            expect(PlainConvolve<T>(in, w, stride, channels, c.n, c.k.data(), c.normalise, c.divisor, r),
                   "convolve " + std::to_string(c.n) + " " + std::to_string(c.k[0]) + " / " + std::to_string(c.divisor),
                   sizeof(T) == 4 || c.divisor > 65535 ? kImgSimdAvx2 : kImgSimdSse4, [&](CImgBuff& i) { return ImgConvolve(&i, c.n, c.k.data(), c.normalise, c.divisor, &r); });
        }
        for (const double* k : kernels)
            expect(PlainConvolve3x3<T>(in, w, h, stride, channels, k), "3x3 " + std::to_string(k[0]),
                   format == kImgCmyk8 ? kImgSimdAvx2 : kImgSimdSse4, [&](CImgBuff& i) { return ImgConvolve3x3(&i, 0, k); });
    }
}

// Every level the processor runs (and its plain code) gives the plain
// transcriptions' results for every grey, RGB, CMYK and HSV depth, on
// widths around every vector length and rows of several blocks, full range
// noise and few-level content, windows whole and clipped.
TEST(Neighbour, EveryLevelMatchesPlainTranscriptions) {
    ExpectPlainResults<uint8_t>(kImgGray8, 1, 1, 100);
    ExpectPlainResults<uint16_t>(kImgGray16, 1, 1, 200);
    ExpectPlainResults<uint32_t>(kImgGray32, 1, 1, 300);
    ExpectPlainResults<uint8_t>(kImgRgb8, 3, 3, 400);
    ExpectPlainResults<uint16_t>(kImgRgb16, 3, 3, 500);
    ExpectPlainResults<uint32_t>(kImgRgb32, 3, 3, 600);
    ExpectPlainResults<uint8_t>(kImgCmyk8, 4, 3, 700);
    ExpectPlainResults<uint16_t>(kImgHsv16, 3, 3, 800);
}

// The 3 x 3 median filters the image in place, in bands of rows that keep
// the source rows they still need: with any number of threads (so of
// bands), at every level, a tall frame gives cv2.medianBlur's result inside
// and the border rule's at its edges, and a region inside the frame leaves
// the rest as it was.
template <class T>
void ExpectThreeByThreeInBands(int32_t format, int stride, const std::string& peerBytes, const CImgBuff& src) {
    const int32_t w = src.buffer->width, h = src.buffer->height;
    const std::vector<T> in = ktest::Values<T>(src);
    std::vector<T> peer(in.size());
    ASSERT_EQ(peerBytes.size(), peer.size() * sizeof(T));
    std::memcpy(peer.data(), peerBytes.data(), peerBytes.size());
    const ImgRect whole{0, 0, w - 1, h - 1}, inner{5, 3, w - 4, h - 2};
    const std::vector<T> plainWhole = PlainMedian<T>(in, w, stride, stride, 3, whole);
    const std::vector<T> plainInner = PlainMedian<T>(in, w, stride, stride, 3, inner);
    // The border rule and OpenCV agree inside the frame.
    for (int32_t y = 1; y < h - 1; ++y)
        for (int32_t x = 1; x < w - 1; ++x)
            for (int c = 0; c < stride; ++c) {
                const size_t i = (size_t(y) * w + x) * stride + c;
                ASSERT_EQ(plainWhole[i], peer[i]) << ImgFormatName(format) << " at " << x << "," << y;
            }
    const uint64_t all = PoolGetProcessorCount();
    for (uint64_t threads : {uint64_t(1), uint64_t(2), uint64_t(3), all}) {
        if (threads > all) continue;
        ASSERT_EQ(PoolSetThreadCount(threads), 1);
        for (int32_t level : kvtest::SimdLevels()) {
            kvtest::SimdCap cap(level);
            const std::string where = std::string(ImgFormatName(format)) + " " + std::to_string(threads) + " threads at " + ImgSimdName(level);
            for (const ImgRect* r : {&whole, &inner}) {
                CImgBuff work;
                ASSERT_TRUE(ktest::MakeFrom<T>(work, w, h, format, in));
                ASSERT_EQ(ImgMedian(&work, 3, r == &whole ? nullptr : r), 1);
                EXPECT_EQ(FirstDifference(ktest::Values<T>(work), r == &whole ? plainWhole : plainInner), "")
                    << where << (r == &whole ? " whole" : " region");
            }
        }
    }
    PoolSetThreadCount(all);
}

TEST(Median, ThreeByThreeInBandsAgainstOpenCv) {
    const struct {
        int32_t format;
        int stride;
        const char* dtype;
    } frames[] = {{kImgGray8, 1, "np.uint8"}, {kImgRgb8, 3, "np.uint8"}, {kImgGray16, 1, "np.uint16"}};
    const int32_t w = 71, h = 45;
    CImgBuff images[3];
    std::vector<std::string> inputs;
    std::string script = "import cv2\nouts = []\n";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ktest::MakeNoise(images[i], w, h, frames[i].format, 900 + uint32_t(i)));
        inputs.push_back(ktest::Block(images[i]));
        script += "a = np.fromfile(sys.argv[" + std::to_string(i + 1) + "], " + frames[i].dtype + ").reshape(" + std::to_string(h) +
                  ", " + std::to_string(w) + ", " + std::to_string(frames[i].stride) + ")\nouts.append(cv2.medianBlur(a, 3))\n";
    }
    script += "open(sys.argv[-1], 'wb').write(b''.join(np.ascontiguousarray(o).tobytes() for o in outs))\n";
    const std::string out = ktest::RunNumpy(script, inputs);
    const size_t n8 = size_t(w) * h;
    ASSERT_EQ(out.size(), n8 + 3 * n8 + 2 * n8);
    ExpectThreeByThreeInBands<uint8_t>(kImgGray8, 1, out.substr(0, n8), images[0]);
    ExpectThreeByThreeInBands<uint8_t>(kImgRgb8, 3, out.substr(n8, 3 * n8), images[1]);
    ExpectThreeByThreeInBands<uint16_t>(kImgGray16, 1, out.substr(4 * n8, 2 * n8), images[2]);
}

}  // namespace

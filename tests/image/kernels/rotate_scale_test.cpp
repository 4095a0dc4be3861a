// Turning and scaling about a centre.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/kernels/rotate_scale.h"
#include "support/every_level.h"
#include "support/kernel_test_util.h"
#include "support/simd_levels.h"

namespace {

// The image as the resampling kernels see a format: each pixel read and
// written back through the accessor of its work rendering.
std::string ThroughRendering(const CImgBuff& source) {
    CImgBuff copy;
    copy.CopyFrom(&source);
    C_ImgBuff& b = *copy.buffer;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            if (b.format == kImgCmyk8) {
                uint8_t r, g, bl;
                b.GetPixelRgb8(x, y, &r, &g, &bl);
                b.SetPixelRgb8(x, y, r, g, bl);
            } else if (b.format == kImgHsv16) {
                uint16_t r, g, bl;
                b.GetPixelRgb16(x, y, &r, &g, &bl);
                b.SetPixelRgb16(x, y, r, g, bl);
            } else if (b.format == kImgXyz) {
                uint32_t r, g, bl;
                b.GetPixelRgb32(x, y, &r, &g, &bl);
                b.SetPixelRgb32(x, y, r, g, bl);
            }
        }
    return ktest::Block(copy);
}

// Each row is an angle and its expected wrap, which follows by whole turns of 360. For example 181
// gives 181 - 360 = -179, 1e6 leaves 280 after 2777 turns and so gives -80, and -900.75 gives
// 179.25 after three turns. Exactly 180 and -180 keep their sign, and so do 540 and -540, so both
// ends of the range occur.
TEST(WrapDegrees, StepsByWholeTurns) {
    const double cases[][2] = {{0, 0},         {180, 180},     {-180, -180}, {181, -179},   {-181, 179},      {360, 0},
                               {-360, 0},      {540, 180},     {-540, -180}, {720.5, 0.5},  {1e6, 280 - 360}, {370.25, 10.25},
                               {-900.75, 179.25}};
    for (const auto& c : cases) {
        // The output starts at 99, so a call that returned true without writing fails the
        // equality.
        double w = 99;
        ASSERT_TRUE(ImgWrapDegrees(c[0], &w)) << c[0];
        EXPECT_EQ(w, c[1]) << c[0];
        // Whole turns such as 360 and -360 must give positive zero, never -0.0.
        EXPECT_FALSE(std::signbit(w) && w == 0.0) << c[0];
    }
    // Far angles still end in range, quickly.
    double w = 0;
    // At 1e300 the gap between adjacent doubles is far more than 360, so subtracting 360 leaves
    // the value unchanged; the result must still land in range.
    ASSERT_TRUE(ImgWrapDegrees(1e300, &w));
    EXPECT_TRUE(w >= -180 && w <= 180);
    ASSERT_TRUE(ImgWrapDegrees(-1e300, &w));
    EXPECT_TRUE(w >= -180 && w <= 180);
    // Infinite and NaN angles are refused with false.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_FALSE(ImgWrapDegrees(bad, &w));
    // NaN passes through the radian conversion. Exact equality for 90 pins the conversion to
    // degrees times this pi literal over 180.
    EXPECT_TRUE(std::isnan(ImgNormalizeAngleRad(std::nan(""))));
    EXPECT_EQ(ImgNormalizeAngleRad(90.0), 90.0 * 3.141592653589793 / 180.0);
}

// The mapping's middle of an odd image is ((w - 1) / 2, (h - 1) / 2) = (6, 5), so a centre of (ox,
// oy) with no turn and no scale is the identity.
TEST(RotateScale, EdgeCasesInEveryFormat) {
    const int w = 13, h = 11, ox = 6, oy = 5;
    for (int32_t f : ktest::kAllFormats) {
        CImgBuff src;
        // Each format gets its own noise seed, 40 + f.
        ASSERT_TRUE(ktest::MakeNoise(src, w, h, f, 40 + f));
        const std::string rendered = ThroughRendering(src);
        // Each run works on a fresh copy of the source and must return 1, which is success; the
        // result is compared as the block of pixel bytes.
        const auto run = [&](int cx, int cy, double angle, double scale, int mirror, uint16_t white) {
            CImgBuff img;
            img.CopyFrom(&src);
            EXPECT_EQ(ImgRotateScale(&img, cx, cy, angle, scale, mirror, white), 1) << ImgFormatName(f);
            return ktest::Block(img);
        };
        // The identity mapping equals the rendered image, not the raw source, because pixels go
        // through the format's work rendering.
        const std::string same = run(ox, oy, 0.0, 1.0, 0, 0);
        EXPECT_TRUE(same == rendered) << ImgFormatName(f);
        // Whole turns wrap to the identity. The fill is white here but never shows, because no
        // output position maps outside.
        for (double a : {360.0, -360.0, 720.0}) EXPECT_TRUE(run(ox, oy, a, 1.0, 0, 1) == same) << a << " " << ImgFormatName(f);

        // Refused: the image is unchanged.
        const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
        // Each pair is (scale, angle): a zero, negative, NaN or infinite scale, or a NaN or
        // infinite angle. Each returns 0 and leaves every byte as it was.
        for (const auto& bad : {std::pair{0.0, 0.0}, {-1.0, 0.0}, {nan, 0.0}, {inf, 0.0}, {1.0, nan}, {1.0, inf}, {1.0, -inf}}) {
            CImgBuff img;
            img.CopyFrom(&src);
            EXPECT_EQ(ImgRotateScale(&img, ox, oy, bad.second, bad.first, 0, 0), 0);
            EXPECT_TRUE(ktest::Block(img) == ktest::Block(src));
        }

        // Centre 5 right of the middle: content moves 5 left, the last 5
        // columns come from outside (white with 1, black with 0).
        for (uint16_t white : {0, 1}) {
            // The one-pixel image gives the bytes that this format stores for an all-ones or
            // all-zero gray value, which are the expected fill.
            CImgBuff img, expect, fillPixel;
            img.CopyFrom(&src);
            // A centre of 11 maps output x to source x + 5, so source columns 13 to 17 lie
            // outside.
            ASSERT_EQ(ImgRotateScale(&img, ox + 5, oy, 0.0, 1.0, 0, white), 1);
            ASSERT_TRUE(fillPixel.buffer->Create(1, 1, f));
            fillPixel.buffer->SetPixelGray32(0, 0, white ? 4294967295u : 0u);
            const int bpp = ImgFormatBytes(f);
            // The expected image starts from the rendered bytes, which are laid out w * h pixels
            // of bpp bytes in row order.
            ASSERT_TRUE(ktest::MakeFrom<uint8_t>(expect, w, h, f, std::vector<uint8_t>(rendered.begin(), rendered.end())));
            for (int y = 0; y < h; ++y) {
                // The row shifts left by 5 pixels: columns 5 to 12 move to 0 to 7. The ranges
                // overlap, so memmove is needed.
                std::memmove(expect.buffer->PixelAt(0, y), expect.buffer->PixelAt(5, y), static_cast<size_t>(w - 5) * bpp);
                // Columns 8 to 12 take the fill pixel's bytes.
                for (int x = w - 5; x < w; ++x) std::memcpy(expect.buffer->PixelAt(x, y), fillPixel.buffer->pixels, bpp);
            }
            EXPECT_TRUE(ktest::Block(img) == ktest::Block(expect)) << ImgFormatName(f) << " white " << white;
        }

        // Mirror at angle 0: a left-right mirror of the rendering.
        CImgBuff mirrored;
        ASSERT_TRUE(ktest::MakeFrom<uint8_t>(mirrored, w, h, f, std::vector<uint8_t>(rendered.begin(), rendered.end())));
        // Mirror 1 at angle 0 about the middle maps output x to rendered x' = w - 1 - x, so column
        // 6 of 13 stays in place.
        const std::string got = run(ox, oy, 0.0, 1.0, 1, 0);
        const int bpp = ImgFormatBytes(f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(got.substr((static_cast<size_t>(y) * w + x) * bpp, bpp),
                          rendered.substr((static_cast<size_t>(y) * w + (w - 1 - x)) * bpp, bpp));
    }
    // An image with no pixels is refused with 0.
    CImgBuff empty;
    EXPECT_EQ(ImgRotateScale(&empty, 0, 0, 0.0, 1.0, 0, 0), 0);
}

TEST(RotateScale, QuarterTurnAndDoubleScale) {
    // Angle 90 about the middle of an odd square: the pixel right of the
    // centre lands below it (possibly one lower, cos 90 not being 0).
    CImgBuff img;
    std::vector<uint8_t> v(81, 0);
    // Row 4, column 5 is the pixel one right of the centre (4, 4) of the 9x9 image.
    v[4 * 9 + 5] = 200;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 9, 9, kImgGray8, v));
    ASSERT_EQ(ImgRotateScale(&img, 4, 4, 90.0, 1.0, 0, 0), 1);
    // In the replayed mapping the output (4, 5) has dx 0 and dy 1. The angle of -90 gives sin -1,
    // so u = 5; cos is about 6e-17, not 0, so v is a hair above 4. The row weight 1 - fy then
    // falls just under 1, and 200 times it truncates to 199.
    const uint8_t below = *img.buffer->PixelAt(4, 5);
    EXPECT_TRUE(below == 200 || below == 199) << int(below);
    // For (5, 4), dx is 1 and dy is 0, so u is about 4 and v = 3. That samples (4, 3), which is 0.
    EXPECT_EQ(*img.buffer->PixelAt(5, 4), 0);

    // Scale 2: output (X, Y) samples (X + ox) / 2 about the centre, so the
    // middle half fills the image.
    CImgBuff ramp;
    // The ramp value 10x + y is at most 165, so it fits a byte and differs at every pixel.
    std::vector<uint8_t> r(16 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) r[y * 16 + x] = static_cast<uint8_t>(10 * x + y);
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(ramp, 16, 16, kImgGray8, r));
    // The middle of 16 is 7, so output X samples (X - 7) / 2 + 7. Every such position is a whole
    // or half pixel, and the results checked below fall on whole pixels, which makes them exact.
    ASSERT_EQ(ImgRotateScale(&ramp, 7, 7, 0.0, 2.0, 0, 0), 1);
    EXPECT_EQ(*ramp.buffer->PixelAt(7, 7), 10 * 7 + 7);
    EXPECT_EQ(*ramp.buffer->PixelAt(1, 1), 10 * 4 + 4);    // 7 - 6 / 2 = 4
    EXPECT_EQ(*ramp.buffer->PixelAt(15, 15), 10 * 11 + 11);  // 7 + 8 / 2 = 11
}

// Every vector level gives the plain code's pixels: in every format, at
// widths that leave every remainder of a group and cross a span, on one
// row and on several, for turns whose groups lie wholly inside, wholly
// outside (shrunk) and across the edges (where positions between -1 and 0
// extrapolate), mirrored or not, with white or black outside.
TEST(RotateScale, EveryLevelGivesThePlainPixels) {
    // The centre is ImgRotateCentre of each side plus (dcx, dcy), so the same case fits every
    // size.
    struct Case {
        double angle, scale;
        int dcx, dcy, mirror;
        uint16_t white;
    } cases[] = {{0.0, 1.0, 0, 0, 0, 0},   {7.5, 1.07, 3, -2, 0, 1}, {-33.0, 0.45, 0, 0, 1, 0},
                 {90.0, 2.3, -1, 1, 1, 1}, {180.0, 1.0, 0, 0, 0, 1}, {211.25, 0.8, 5, 3, 1, 0}};
    // Widths 1 to 7, 9 and 13 leave each remainder of a lane group, and 517 crosses a span.
    // Heights 1 and 6 test a single row and several rows.
    for (int32_t f : ktest::kAllFormats)
        for (int w : {1, 2, 3, 4, 5, 6, 7, 9, 13, 517})
            for (int h : {1, 6}) {
                CImgBuff src;
                // Each combination of width, height and format gets a distinct noise seed.
                ASSERT_TRUE(ktest::MakeNoise(src, w, h, f, 11 * w + h + f));
                for (const Case& c : cases) {
                    const int cx = ImgRotateCentre(w) + c.dcx, cy = ImgRotateCentre(h) + c.dcy;
                    const auto render = [&] {
                        CImgBuff img;
                        img.CopyFrom(&src);
                        EXPECT_EQ(ImgRotateScale(&img, cx, cy, c.angle, c.scale, c.mirror, c.white), 1);
                        return ktest::Block(img);
                    };
                    // The widest rows run each level's own lanes from AVX2 on (not the case unturned and unscaled, which takes none).
                    if (!ktest::SameUnderEveryLevel(render, std::string(ImgFormatName(f)) + " " + std::to_string(w) + "x" +
                                                                std::to_string(h) + " angle " + std::to_string(c.angle),
                                                 w >= 517 && &c != &cases[0] ? kImgSimdAvx2 : ktest::kNarrow))
                        return;
                }
            }
}

// Every output pixel against a numpy replay of the mapping and the sampler
// (python's math.sin and cos are the C library's), in formats 1-6.
TEST(RotateScale, MatchesNumpyReplay) {
    // The centres include the middle (18, 11), a corner and a point left of the image. The angle
    // 395 wraps to 35, and the mirror and fill settings are mixed across the cases.
    struct Case {
        int cx, cy;
        double angle, scale;
        int mirror, white;
    } cases[] = {{10, 7, 33.5, 1.0, 0, 0},   {4, 9, -127.25, 0.8, 1, 1},   {10, 7, 180.0, 1.7, 0, 1}, {0, 0, 12.0, 1.0, 0, 1},
                 {20, 14, 395.0, 0.5, 1, 0}, {10, 7, -90.0, 1.0, 0, 0},    {-3, 2, 3.0, 1.02, 0, 1}};
    // The script uses the dtype and channel count to reshape the raw bytes, and maxv as both the
    // white fill and the top of the clamp.
    struct Fmt {
        int32_t format;
        const char* dtype;
        int channels;
        double maxv;
    } fmts[] = {{kImgGray8, "np.uint8", 1, 255.0},       {kImgGray16, "np.uint16", 1, 65535.0}, {kImgGray32, "np.uint32", 1, 4294967295.0},
                {kImgRgb8, "np.uint8", 3, 255.0},        {kImgRgb16, "np.uint16", 3, 65535.0},  {kImgRgb32, "np.uint32", 3, 4294967295.0}};
    // Every case starts from the same noise, seed 7, in its format.
    const int w = 37, h = 23;
    std::vector<std::string> inputs, results;
    std::string list = "cases = [";
    for (const Fmt& f : fmts)
        for (const Case& c : cases) {
            CImgBuff img;
            ASSERT_TRUE(ktest::MakeNoise(img, w, h, f.format, 7));
            inputs.push_back(ktest::Block(img));
            CImgBuff scalar;
            scalar.CopyFrom(&img);
            // This call runs at whatever level the processor allows, and its bytes are what the
            // numpy replay must reproduce.
            ASSERT_EQ(ImgRotateScale(&img, c.cx, c.cy, c.angle, c.scale, c.mirror, static_cast<uint16_t>(c.white)), 1);
            results.push_back(ktest::Block(img));
            // The scalar path gives the same pixels as the vector one.
            {
                // The cap holds the kernel to its scalar code for this inner block's call only.
                const kvtest::SimdCap cap(kImgSimdScalar);
                ASSERT_EQ(ImgRotateScale(&scalar, c.cx, c.cy, c.angle, c.scale, c.mirror, static_cast<uint16_t>(c.white)), 1);
            }
            EXPECT_TRUE(ktest::Block(scalar) == results.back()) << ImgFormatName(f.format) << " " << c.angle;
            char line[200];
            // The format %.17g prints each double so that python reads back exactly the same
            // value.
            std::snprintf(line, sizeof line, "(%s,%d,%.17g,%d,%d,%.17g,%.17g,%d,%d),", f.dtype, f.channels, f.maxv, c.cx, c.cy, c.angle,
                          c.scale, c.mirror, c.white);
            list += line;
        }
    // The script replays the mapping. It wraps -angle, uses python's sin and cos, and maps each
    // output offset from the middle through the inverse scale to (u, v). It then takes whole and
    // fractional parts by truncation and blends four neighbours, using O for those outside. The
    // result is clamped to [0, max] and truncated, and it is mirrored last.
    const std::string script = list + "]\n" + "W, H = " + std::to_string(w) + ", " + std::to_string(h) + "\n" + R"(
import math
def wrap(d):
    while d > 180: d -= 360
    while d < -180: d += 360
    return d
out = []
for k, (dt, C, mx, cx, cy, angle, scale, mirror, white) in enumerate(cases):
    a = np.fromfile(sys.argv[1 + k], dt).reshape(H, W, C).astype(np.float64)
    th = wrap(-angle) * 3.141592653589793 / 180.0
    s, c = math.sin(th), math.cos(th)
    inv = 1.0 / scale
    ox, oy = (W - 1) // 2, (H - 1) // 2
    Y, X = np.mgrid[0:H, 0:W]
    dx = (X - ox).astype(np.float64)
    dy = (Y - oy).astype(np.float64)
    u = (dx * c - dy * s) * inv + cx
    v = (dx * s + dy * c) * inv + cy
    ix, iy = np.trunc(u), np.trunc(v)
    fx, fy = (u - ix)[..., None], (v - iy)[..., None]
    ix, iy = ix.astype(np.int64), iy.astype(np.int64)
    O = mx if white else 0.0
    def at(xx, yy):
        inside = (xx >= 0) & (xx < W) & (yy >= 0) & (yy < H)
        return np.where(inside[..., None], a[np.clip(yy, 0, H - 1), np.clip(xx, 0, W - 1)], O)
    gx, gy = 1.0 - fx, 1.0 - fy
    r = (at(ix, iy) * gx + at(ix + 1, iy) * fx) * gy + (at(ix, iy + 1) * gx + at(ix + 1, iy + 1) * fx) * fy
    o = np.where(r >= mx, mx, np.where(r > 0, np.trunc(r), 0.0)).astype(dt)
    if mirror:
        o = o[:, ::-1]
    out.append(o.tobytes())
open(sys.argv[-1], 'wb').write(b''.join(out))
)";
    // Each result is compared with its own stretch of the script's concatenated output.
    ktest::ExpectConcatenated(results, ktest::RunNumpy(script, inputs));
}

// Against OpenCV's inverse-mapped linear warp on the interior of a smooth
// image: within 2 levels (OpenCV rounds and uses 1/32-pixel weights).
TEST(RotateScale, AgreesWithOpenCvWarpAffine) {
    // A smooth image keeps OpenCV's 1/32-pixel weights and rounding within a level or two of the
    // kernel.
    const int w = 64, h = 48;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<uint8_t>(128 + 100 * std::sin(0.11 * x + 0.07 * y + c) * std::cos(0.05 * y - 0.03 * x));
    struct Case {
        int cx, cy;
        double angle, scale;
    } cases[] = {{31, 23, 17.0, 1.0}, {35, 20, -40.0, 1.3}, {28, 26, 100.0, 0.9}};
    std::vector<std::string> inputs, results;
    std::string list = "cases = [";
    for (const Case& c : cases) {
        CImgBuff img;
        ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, w, h, kImgRgb8, px));
        inputs.push_back(ktest::Block(img));
        ASSERT_EQ(ImgRotateScale(&img, c.cx, c.cy, c.angle, c.scale, 0, 0), 1);
        results.push_back(ktest::Block(img));
        // std::to_string prints six decimals, which holds these angles and scales exactly.
        list += "(" + std::to_string(c.cx) + "," + std::to_string(c.cy) + "," + std::to_string(c.angle) + "," + std::to_string(c.scale) + "),";
    }
    // The matrix M sends output (x, y) to ((x - ox) c - (y - oy) s) / scale + cx and the like,
    // which is the kernel's inverse mapping. WARP_INVERSE_MAP makes OpenCV use it as given.
    const std::string script = list + "]\n" + "W, H = " + std::to_string(w) + ", " + std::to_string(h) + "\n" + R"(
import cv2, math
out = []
for k, (cx, cy, angle, scale) in enumerate(cases):
    a = np.fromfile(sys.argv[1 + k], np.uint8).reshape(H, W, 3)
    th = -angle * math.pi / 180.0
    s, c = math.sin(th), math.cos(th)
    ox, oy = (W - 1) // 2, (H - 1) // 2
    M = np.array([[c / scale, -s / scale, cx - (ox * c - oy * s) / scale],
                  [s / scale, c / scale, cy - (ox * s + oy * c) / scale]])
    o = cv2.warpAffine(a, M, (W, H), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    out.append(o.tobytes())
open(sys.argv[-1], 'wb').write(b''.join(out))
)";
    const std::string expected = ktest::RunNumpy(script, inputs);
    // The script's output is three cases of w * h * 3 bytes each.
    ASSERT_EQ(expected.size(), results.size() * px.size());
    for (size_t k = 0; k < results.size(); ++k) {
        // Only pixels whose source position lies a pixel inside the source:
        // at its edges the two differ in how the outside enters.
        const double th = -cases[k].angle * 3.141592653589793 / 180.0;
        int worst = 0, compared = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Integer division makes the middle (31, 23), as in the kernel.
                    const double dx = x - (w - 1) / 2, dy = y - (h - 1) / 2;
                    const double u = (dx * std::cos(th) - dy * std::sin(th)) / cases[k].scale + cases[k].cx;
                    const double v = (dx * std::sin(th) + dy * std::cos(th)) / cases[k].scale + cases[k].cy;
                    // The pixel is skipped when its source position lies within a pixel of the
                    // edge, where the kernel and OpenCV bring in the outside differently.
                    if (u < 1 || v < 1 || u > w - 2 || v > h - 2) continue;
                    const size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                    const uint8_t e = static_cast<uint8_t>(expected[k * px.size() + i]);
                    worst = std::max(worst, std::abs(int(static_cast<uint8_t>(results[k][i])) - int(e)));
                    ++compared;
                }
        EXPECT_LE(worst, 2) << "case " << k;
        // More than 1000 compared samples keeps the check from passing on an almost empty
        // interior.
        EXPECT_GT(compared, 1000) << "case " << k;
    }
}

}  // namespace

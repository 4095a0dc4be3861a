// Move-and-rotate into a new image with a coverage mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/kernels/overlap_transform.h"
#include "support/every_level.h"
#include "support/kernel_test_util.h"
#include "support/simd_levels.h"

namespace {

// Results start at sentinels (result -1, origin -99, -99) so a refused call can be seen to leave
// every output alone.
struct Placed {
    int32_t result = -1, x0 = -99, y0 = -99;
    CImgBuff out, mask;
};

// Passes the address of each field of p as the kernel's output, so one Placed holds a whole call's
// results.
void Place(const CImgBuff& src, double dx, double dy, double angle, double scale, Placed* p) {
    p->result = ImgOverlapTransform(&src, dx, dy, angle, scale, &p->out, &p->mask, &p->x0, &p->y0);
}

// The source as its accessor renders it (CMYK, HSV and XYZ through RGB).
std::string Rendered(const CImgBuff& source) {
    // Copies the source and, for CMYK, HSV and XYZ, reads each pixel back as 32-bit RGB and stores
    // it at the format's own depth: the top 8 bits for CMYK, the top 16 for HSV and all 32 for
    // XYZ. Other formats pass through unchanged. A placement that moves nothing should give
    // exactly this block.
    CImgBuff copy;
    copy.CopyFrom(&source);
    C_ImgBuff& b = *copy.buffer;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            uint32_t r, g, bl;
            if (b.format == kImgCmyk8 || b.format == kImgHsv16 || b.format == kImgXyz) {
                b.GetPixelRgb32(x, y, &r, &g, &bl);
                if (b.format == kImgCmyk8) b.SetPixelRgb8(x, y, uint8_t(r >> 24), uint8_t(g >> 24), uint8_t(bl >> 24));
                else if (b.format == kImgHsv16) b.SetPixelRgb16(x, y, uint16_t(r >> 16), uint16_t(g >> 16), uint16_t(bl >> 16));
                else b.SetPixelRgb32(x, y, r, g, bl);
            }
        }
    return ktest::Block(copy);
}

TEST(OverlapTransform, EdgeCasesInEveryFormat) {
    const int W = 9, H = 7;
    for (int32_t f : ktest::kAllFormats) {
        CImgBuff src;
        // The seed 60 + f gives each format different noise.
        ASSERT_TRUE(ktest::MakeNoise(src, W, H, f, 60 + f));
        // Unmoved: the box is the source, the output its rendering, full cover.
        Placed p;
        // No shift, no turn and scale 1 should give the source's own box at (0, 0), the same
        // format, and a mask of 255 everywhere.
        Place(src, 0, 0, 0, 1, &p);
        ASSERT_EQ(p.result, 1) << ImgFormatName(f);
        EXPECT_EQ(p.x0, 0);
        EXPECT_EQ(p.y0, 0);
        EXPECT_EQ(p.out.buffer->format, f);
        EXPECT_TRUE(ktest::Block(p.out) == Rendered(src)) << ImgFormatName(f);
        EXPECT_EQ(ktest::Values<uint8_t>(p.mask), std::vector<uint8_t>(W * H, 255));

        // Half a pixel right: the box starts at 11, every pixel blends two
        // columns, the last one only its left neighbour (cover 127).
        Placed half;
        // The box edges round away from zero. min x = 10.5 becomes 11 and max x = 18.5 becomes 19,
        // so the width stays 19 - 11 + 1 = 9. Column 0 samples u = 11 - 10.5 = 0.5, which blends
        // source columns 0 and 1, both inside, so the cover is 255. The last column samples u =
        // 8.5. Its right tap, column 9, is off the image and has weight 0, so the cover is
        // trunc(0.5 × 255) = 127.
        Place(src, 10.5, 0, 0, 1, &half);
        ASSERT_EQ(half.result, 1);
        EXPECT_EQ(half.x0, 11);
        EXPECT_EQ(half.out.buffer->width, W);
        const int bpp = ImgFormatBytes(f);
        const std::string rendered = Rendered(src);
        for (int y = 0; y < H; ++y) {
            EXPECT_EQ(*half.mask.buffer->PixelAt(W - 1, y), 127);
            EXPECT_EQ(*half.mask.buffer->PixelAt(0, y), 255);
            // The divide by the total weight cancels the missing tap, so the last column equals
            // the rendered last source column byte for byte.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(half.out.buffer->PixelAt(W - 1, y)), bpp),
                      rendered.substr((static_cast<size_t>(y) * W + W - 1) * bpp, bpp))
                << ImgFormatName(f);
        }
        Placed left;
        // Negative shifts round down: floor(-3.5) = -4. Output column 0 then samples u = -0.5,
        // which blends off-image column -1 with column 0, so the cover is 127.
        Place(src, -3.5, 0, 0, 1, &left);
        ASSERT_EQ(left.result, 1);
        EXPECT_EQ(left.x0, -4);
        EXPECT_EQ(*left.mask.buffer->PixelAt(0, 3), 127);

        // Turned by 45 degrees: a larger box whose corners are uncovered.
        Placed turned;
        // The box bounds all four turned corners. Its own corners lie outside the turned image and
        // get cover 0.
        Place(src, 0, 0, 45, 1, &turned);
        ASSERT_EQ(turned.result, 1);
        EXPECT_GT(turned.out.buffer->width, W);
        EXPECT_EQ(*turned.mask.buffer->PixelAt(0, 0), 0);
        EXPECT_EQ(*turned.mask.buffer->PixelAt(turned.out.buffer->width - 1, turned.out.buffer->height - 1), 0);
    }
}

TEST(OverlapTransform, RefusalsLeaveTheOutputs) {
    CImgBuff src, thin;
    // A 1-pixel-wide grey source is one of the refused inputs below.
    ASSERT_TRUE(ktest::MakeNoise(src, 8, 6, kImgRgb8, 1));
    ASSERT_TRUE(ktest::MakeNoise(thin, 1, 6, kImgGray8, 2));
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        const CImgBuff* src;
        double dx, dy, angle, scale;
    } cases[] = {{&thin, 0, 0, 0, 1},  {&src, 0, 0, 0, 0},   {&src, 0, 0, nan, 1},   {&src, 0, 0, inf, 1}, {&src, nan, 0, 0, 1},
                 {&src, 0, -inf, 0, 1}, {&src, 0, 0, 0, nan}, {&src, 0, 0, 0, 1e300}, {&src, 3e9, 0, 0, 1}};
    for (const Case& c : cases) {
        Placed p;
        // The output is filled beforehand with 3×3 Gray16 noise so the test can check that a
        // refusal writes nothing into it.
        ASSERT_TRUE(ktest::MakeNoise(p.out, 3, 3, kImgGray16, 5));
        const std::string before = ktest::Block(p.out);
        Place(*c.src, c.dx, c.dy, c.angle, c.scale, &p);
        EXPECT_EQ(p.result, 0) << c.dx << " " << c.dy << " " << c.angle << " " << c.scale;
        EXPECT_EQ(ktest::Block(p.out), before);
        EXPECT_EQ(p.x0, -99);
    }
    // A buffer that was never filled is refused as well.
    CImgBuff empty;
    Placed p;
    Place(empty, 0, 0, 0, 1, &p);
    EXPECT_EQ(p.result, 0);
    // A negative scale places the image turned by a further half turn.
    Placed neg;
    // Scale -1 maps x to (W - 1) - x and y to (H - 1) - y about the centre. Output (x, y) is
    // therefore source (7 - x, 5 - y); the 3 bytes compared are one Rgb8 pixel.
    Place(src, 0, 0, 0, -1, &neg);
    ASSERT_EQ(neg.result, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(std::memcmp(neg.out.buffer->PixelAt(x, y), src.buffer->PixelAt(7 - x, 5 - y), 3), 0);
    // Into the source itself.
    CImgBuff self;
    self.CopyFrom(&src);
    int32_t x0, y0;
    // The same buffer is passed as both source and output. The result must match a placement made
    // from an untouched copy.
    ASSERT_EQ(ImgOverlapTransform(&self, 2, 1, 30, 1.2, &self, &p.mask, &x0, &y0), 1);
    Placed aside;
    Place(src, 2, 1, 30, 1.2, &aside);
    EXPECT_TRUE(ktest::Block(self) == ktest::Block(aside.out));
}

// Every vector level gives the plain code's output, coverage mask and
// place: in every format, from sources whose widths leave every remainder
// of a group (the source is read where it lies, with no spare bytes after
// it) and cross a span, on one row and on several, moved by whole and half
// pixels, turned, shrunk (groups wholly off the image) and enlarged.
TEST(OverlapTransform, EveryLevelGivesThePlainPixels) {
    // The whole and half shifts, turns, shrinks (scale below 1), enlargements and negative scales
    // match the list in the comment above.
    const double cases[][4] = {{0, 0, 0, 1},        {10.5, 0, 0, 1},   {-3.5, 2.25, 0, 1},    {2.25, -1.5, 30, 0.9},
                               {0, 0, 45, 1},       {5.5, -3.25, 7.5, 1.07}, {0.5, 0.5, -12, -0.9}, {1, 2, 100, 2.6},
                               {0, 0, -140.5, 0.4}};
    for (int32_t f : ktest::kAllFormats)
        for (int w : {1, 2, 3, 4, 5, 6, 7, 9, 13, 517})
            for (int h : {1, 6}) {
                CImgBuff src;
                // The seed depends on width, height and format, so each source differs.
                ASSERT_TRUE(ktest::MakeNoise(src, w, h, f, 17 * w + h + f));
                for (const auto& c : cases) {
                    // Packs result, x0 and y0 ahead of the output and mask, so any difference
                    // among the levels shows, including a difference in placement alone.
                    const auto render = [&] {
                        Placed p;
                        Place(src, c[0], c[1], c[2], c[3], &p);
                        const int32_t place[3] = {p.result, p.x0, p.y0};
                        const std::string head(reinterpret_cast<const char*>(place), sizeof place);
                        return p.result ? head + ktest::Block(p.out) + ktest::Block(p.mask) : head;
                    };
                    // The widest rows run each level's own lanes from AVX2 on (not a move without a turn or scale, which takes none).
                    if (!ktest::SameUnderEveryLevel(render, std::string(ImgFormatName(f)) + " " + std::to_string(w) + "x" +
                                                                std::to_string(h) + " angle " + std::to_string(c[2]),
                                                 w >= 517 && (c[2] != 0 || c[3] != 1) ? kImgSimdAvx2 : ktest::kNarrow))
                        return;
                }
            }
}

// Output and mask against a numpy replay of the placement and the sampler.
TEST(OverlapTransform, MatchesNumpyReplay) {
    struct Case {
        double dx, dy, angle, scale;
    } cases[] = {{3.25, -1.5, 27.0, 1.0}, {0.0, 0.0, -140.5, 0.7}, {-5.75, 8.125, 90.0, 1.6}, {1.0, 2.0, 400.0, 1.0}, {0.5, 0.5, -12.0, -0.9}};
    struct Fmt {
        int32_t format;
        const char* dtype;
        int channels;
        double maxv;
    } fmts[] = {{kImgGray8, "np.uint8", 1, 255.0},       {kImgGray16, "np.uint16", 1, 65535.0}, {kImgGray32, "np.uint32", 1, 4294967295.0},
                {kImgRgb8, "np.uint8", 3, 255.0},        {kImgRgb16, "np.uint16", 3, 65535.0},  {kImgRgb32, "np.uint32", 3, 4294967295.0}};
    const int W = 33, H = 20;
    std::vector<std::string> inputs, results;
    std::string list = "cases = [";
    for (const Fmt& f : fmts)
        for (const Case& c : cases) {
            CImgBuff src;
            ASSERT_TRUE(ktest::MakeNoise(src, W, H, f.format, 13));
            Placed p, scalar;
            Place(src, c.dx, c.dy, c.angle, c.scale, &p);
            ASSERT_EQ(p.result, 1);
            // The scalar path gives the same pixels as the vector one.
            {
                // The scalar placement runs inside its own braces so that only it is made under
                // the scalar cap.
                const kvtest::SimdCap cap(kImgSimdScalar);
                Place(src, c.dx, c.dy, c.angle, c.scale, &scalar);
            }
            EXPECT_TRUE(ktest::Block(scalar.out) == ktest::Block(p.out) && ktest::Block(scalar.mask) == ktest::Block(p.mask))
                << ImgFormatName(f.format) << " " << c.angle;
            inputs.push_back(ktest::Block(src));
            // The header holds x0, y0, width and height in the order the script packs them with
            // struct.pack.
            std::string r(reinterpret_cast<const char*>(&p.x0), 4);
            r += std::string(reinterpret_cast<const char*>(&p.y0), 4);
            const int32_t size[2] = {p.out.buffer->width, p.out.buffer->height};
            r += std::string(reinterpret_cast<const char*>(size), 8);
            results.push_back(r + ktest::Block(p.out) + ktest::Block(p.mask));
            char line[200];
            // %.17g prints each double with enough digits to read back the same value in the
            // script.
            std::snprintf(line, sizeof line, "(%s,%d,%.17g,%.17g,%.17g,%.17g,%.17g),", f.dtype, f.channels, f.maxv, c.dx, c.dy, c.angle,
                          c.scale);
            list += line;
        }
    // The script wraps the angle, turns and scales the four corners about ((W-1)/2, (H-1)/2), and
    // rounds the box away from zero. It maps each box pixel back through -angle and 1/s. Bilinear
    // taps that fall off the source get weight 0, and the value is the weighted sum divided by the
    // weight total, truncated and clamped at maxv. A pixel with total 0 is 0, and its cover is
    // trunc(total × 255) capped at 255.
    const std::string script = list + "]\n" + "W, H = " + std::to_string(W) + ", " + std::to_string(H) + "\n" + R"(
import math, struct
def wrap(d):
    while d > 180: d -= 360
    while d < -180: d += 360
    return d
def away(v):
    return math.ceil(v) if v > 0 else math.floor(v)
out = []
for k, (dt, C, mx, dx, dy, angle, s) in enumerate(cases):
    a = np.fromfile(sys.argv[1 + k], dt).reshape(H, W, C).astype(np.float64)
    ra = wrap(angle) * 3.141592653589793 / 180.0
    rn = wrap(-angle) * 3.141592653589793 / 180.0
    sa, ca, sn, cn = math.sin(ra), math.cos(ra), math.sin(rn), math.cos(rn)
    cx, cy = (W - 1) * 0.5, (H - 1) * 0.5
    xs, ys = [], []
    for px, py in ((0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1)):
        ex, ey = px - cx, py - cy
        xs.append((ex * ca - ey * sa) * s + cx + dx)
        ys.append((ex * sa + ey * ca) * s + cy + dy)
    x0, x1, y0, y1 = away(min(xs)), away(max(xs)), away(min(ys)), away(max(ys))
    w, h = x1 - x0 + 1, y1 - y0 + 1
    inv = 1.0 / s
    Y, X = np.mgrid[y0:y1 + 1, x0:x1 + 1].astype(np.float64)
    ex, ey = X - dx - cx, Y - dy - cy
    u = (ex * cn - ey * sn) * inv + cx
    v = (ex * sn + ey * cn) * inv + cy
    fu, fv = np.floor(u), np.floor(v)
    fx, fy = u - fu, v - fv
    ix, iy = fu.astype(np.int64), fv.astype(np.int64)
    def inside(xx, yy):
        return (xx >= 0) & (xx < W) & (yy >= 0) & (yy < H)
    def val(xx, yy):
        return a[np.clip(yy, 0, H - 1), np.clip(xx, 0, W - 1)]
    ws = [np.where(inside(ix, iy), (1.0 - fx) * (1.0 - fy), 0.0), np.where(inside(ix + 1, iy), fx * (1.0 - fy), 0.0),
          np.where(inside(ix, iy + 1), (1.0 - fx) * fy, 0.0), np.where(inside(ix + 1, iy + 1), fx * fy, 0.0)]
    ps = [val(ix, iy), val(ix + 1, iy), val(ix, iy + 1), val(ix + 1, iy + 1)]
    Wt = ((ws[0] + ws[1]) + ws[2]) + ws[3]
    acc = np.zeros(Wt.shape + (C,))
    for wq, pq in zip(ws, ps):
        acc = np.where((wq != 0.0)[..., None], acc + wq[..., None] * pq, acc)
    safe = np.where(Wt == 0.0, 1.0, Wt)
    r = acc * (1.0 / safe)[..., None]
    o = np.where(Wt[..., None] == 0.0, 0.0, np.where(r >= mx, mx, np.where(r > 0, np.trunc(r), 0.0))).astype(dt)
    m = np.minimum(np.trunc(Wt * 255.0), 255).astype(np.uint8)
    out.append(struct.pack('<iiii', x0, y0, w, h) + o.tobytes() + m.tobytes())
open(sys.argv[-1], 'wb').write(b''.join(out))
)";
    // Each case's bytes must match the matching slice of the script's one output file.
    ktest::ExpectConcatenated(results, ktest::RunNumpy(script, inputs));
}

// Against OpenCV's inverse-mapped linear warp where the output lies wholly
// on the moved image: within 2 levels.
TEST(OverlapTransform, AgreesWithOpenCvWarpAffine) {
    const int W = 60, H = 44;
    std::vector<uint8_t> px(static_cast<size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * W + x) * 3 + c] =
                    static_cast<uint8_t>(128 + 100 * std::sin(0.12 * x - 0.05 * y + c) * std::cos(0.06 * y + 0.02 * x));
    CImgBuff src;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(src, W, H, kImgRgb8, px));
    const double dx = 4.3, dy = -2.7, angle = 21.0, scale = 1.15;
    Placed p;
    Place(src, dx, dy, angle, scale, &p);
    ASSERT_EQ(p.result, 1);
    const int w = p.out.buffer->width, h = p.out.buffer->height;
    char line[200];
    std::snprintf(line, sizeof line, "dx, dy, angle, s, x0, y0, w, h = %.17g, %.17g, %.17g, %.17g, %d, %d, %d, %d\n", dx, dy, angle, scale,
                  p.x0, p.y0, w, h);
    // M maps output (i, j) through the plane point (x0 + i, y0 + j), less the shift and centre,
    // turned by -angle and divided by s, back onto the source. WARP_INVERSE_MAP tells OpenCV that
    // M already goes from output to source.
    const std::string script = std::string(line) + "W, H = " + std::to_string(W) + ", " + std::to_string(H) + "\n" + R"(
import cv2, math
a = np.fromfile(sys.argv[1], np.uint8).reshape(H, W, 3)
t = -angle * math.pi / 180.0
c, sn = math.cos(t), math.sin(t)
cx, cy = (W - 1) * 0.5, (H - 1) * 0.5
# output (i, j) -> plane (x0 + i, y0 + j) -> source
ox, oy = x0 - dx - cx, y0 - dy - cy
M = np.array([[c / s, -sn / s, (ox * c - oy * sn) / s + cx], [sn / s, c / s, (ox * sn + oy * c) / s + cy]])
o = cv2.warpAffine(a, M, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_CONSTANT)
open(sys.argv[-1], 'wb').write(o.tobytes())
)";
    const std::string expected = ktest::RunNumpy(script, {ktest::Block(src)});
    ASSERT_EQ(expected.size(), static_cast<size_t>(w) * h * 3);
    int worst = 0, compared = 0;
    // Only pixels whose 3×3 neighbourhood has full cover are compared. At the border OpenCV blends
    // in its constant 0, while this kernel divides by the covered weight.
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            // Pixels wholly on the image, with neighbours that are too.
            bool full = true;
            for (int q = -1; q <= 1; ++q)
                for (int r = -1; r <= 1; ++r) full = full && *p.mask.buffer->PixelAt(x + r, y + q) == 255;
            if (!full) continue;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                worst = std::max(worst, std::abs(int(p.out.buffer->pixels[i]) - int(static_cast<uint8_t>(expected[i]))));
                ++compared;
            }
        }
    EXPECT_LE(worst, 2);
    // Requiring more than 3000 compared channel values makes sure the fully covered interior is
    // not nearly empty.
    EXPECT_GT(compared, 3000);
}

// Outputs that already have the result's shape are written over whole: a
// second placement into outputs full of another picture (and of stray
// bytes) gives what a placement into fresh outputs gives, uncovered corners
// included, in every format, on the vector paths and off them.
TEST(OverlapTransform, ReusedOutputsAreWrittenWhole) {
    // Runs once at the top vector level and once with the scalar cap.
    for (bool vectors : {true, false}) {
        const kvtest::SimdCap cap(vectors ? kvtest::SimdTop() : kImgSimdScalar);
        for (int32_t f : ktest::kAllFormats) {
            CImgBuff first, second;
            ASSERT_TRUE(ktest::MakeNoise(first, 45, 23, f, 7 + f));
            ASSERT_TRUE(ktest::MakeNoise(second, 45, 23, f, 70 + f));
            Placed fresh, reused;
            // Both sources are 45×23 and placed with the same parameters, so the boxes have the
            // same shape.
            Place(second, 2.25, -1.5, 30, 0.9, &fresh);
            Place(first, 2.25, -1.5, 30, 0.9, &reused);
            ASSERT_EQ(fresh.result, 1);
            ASSERT_EQ(reused.result, 1);
            ASSERT_EQ(reused.out.buffer->width, fresh.out.buffer->width);
            const uint64_t outBytes = uint64_t(reused.out.buffer->width) * reused.out.buffer->height * ImgFormatBytes(f);
            // Scribbles 0xA5 over half the output and 0x5A over half the mask. The next placement
            // must overwrite both, including the corners it leaves uncovered.
            std::memset(reused.out.buffer->pixels, 0xA5, outBytes / 2);
            std::memset(reused.mask.buffer->pixels, 0x5A, uint64_t(reused.mask.buffer->width) * reused.mask.buffer->height / 2);
            // The pixel pointer is kept so the test can check that an output of the right shape is
            // reused, not reallocated.
            const uint8_t* outBlock = reused.out.buffer->pixels;
            Place(second, 2.25, -1.5, 30, 0.9, &reused);
            ASSERT_EQ(reused.result, 1);
            EXPECT_EQ(reused.out.buffer->pixels, outBlock) << "the block of the right shape is kept";
            EXPECT_TRUE(ktest::Block(reused.out) == ktest::Block(fresh.out)) << ImgFormatName(f) << " vectors " << vectors;
            EXPECT_TRUE(ktest::Block(reused.mask) == ktest::Block(fresh.mask)) << ImgFormatName(f) << " vectors " << vectors;
        }
    }
}

}  // namespace

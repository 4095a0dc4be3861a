// HSV and brightness range extraction, the colour-range table and hue range
// widening.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "image/colour.h"
#include "image/kernels/hsv_range.h"
#include "image/kernels/hsv_range_rows.h"
#include "image/pool.h"
#include "support/kernel_test_util.h"

namespace {

// An HSV16 image, one pixel per hue, S and V high.
void HueRow(CImgBuff& img, const std::vector<uint16_t>& hues) {
    // Each pixel is stored as H, S, V with S and V both 60000, so with the S and V limits set to 0
    // .. 65535 only the hue decides whether a pixel is kept.
    std::vector<uint16_t> v;
    for (uint16_t h : hues) v.insert(v.end(), {h, 60000, 60000});
    ASSERT_TRUE(ktest::MakeFrom<uint16_t>(img, static_cast<int32_t>(hues.size()), 1, kImgHsv16, v));
}

// The mask (grey set, fill clear): kept pixels white, V = 65535 in HSV16.
std::vector<bool> Kept(const CImgBuff& img) {
    std::vector<bool> k;
    const auto v = ktest::Values<uint16_t>(img);
    // Starting at index 2 and stepping by 3 reads only the V channel of each HSV16 pixel, which is
    // 65535 for kept pixels in this mask mode.
    for (size_t i = 2; i < v.size(); i += 3) k.push_back(v[i] == 65535);
    return k;
}

TEST(HsvRange, HueRanges) {
    // The hues sit at the edges of the cases below: for 1000 ± 2000 the range runs from 65536 -
    // 1000 = 64536 up to 3000, so 64535 and 3001 are the first hues just outside it on either
    // side.
    const std::vector<uint16_t> hues = {64535, 64536, 65535, 0, 1000, 3000, 3001, 32768};
    struct Case {
        uint16_t centre, half;
        std::vector<bool> kept;
    } cases[] = {
        {1000, 2000, {false, true, true, true, true, true, false, false}},  // wraps through 0
        {1000, 0, {false, false, false, false, true, false, false, false}},
        {0, 32768, {true, true, true, true, true, true, true, true}},
        {32768, 100, {false, false, false, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        CImgBuff img;
        HueRow(img, hues);
        // The arguments are centre, half width, S min and max, V min and max, then the reverse,
        // grey and fill flags and an optional region; 1 means the image was processed.
        ASSERT_EQ(ImgExtractHsvRange(&img, c.centre, c.half, 0, 65535, 0, 65535, 0, 1, 0, nullptr), 1);
        EXPECT_EQ(Kept(img), c.kept) << c.centre << " +- " << c.half;
    }
}

TEST(HsvRange, RefusalsLeaveTheImage) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeNoise(img, 8, 8, kImgRgb8, 4));
    const std::string before = ktest::Block(img);
    const ImgRect outside{8, 8, 20, 20};
    // A half width of 32769 is past 32768, the widest range, which already covers every hue.
    EXPECT_EQ(ImgExtractHsvRange(&img, 0, 32769, 0, 65535, 0, 65535, 0, 1, 0, nullptr), 0);
    // S min 2 above S max 1 is refused, and so is the same V ordering on the next line.
    EXPECT_EQ(ImgExtractHsvRange(&img, 0, 100, 2, 1, 0, 65535, 0, 1, 0, nullptr), 0);
    EXPECT_EQ(ImgExtractHsvRange(&img, 0, 100, 0, 65535, 2, 1, 0, 1, 0, nullptr), 0);
    // The region starts at x = 8 and y = 8, one past the last pixel of the 8 x 8 image.
    EXPECT_EQ(ImgExtractHsvRange(&img, 0, 100, 0, 65535, 0, 65535, 0, 1, 0, &outside), 0);
    EXPECT_EQ(ImgExtractBrightnessRange(&img, 0, 65535, 0, 1, 0, &outside), 0);
    // The table builder refuses the same too-wide half width and, on the next line, S min 5 above
    // S max 1, returning null.
    EXPECT_EQ(ImgColorRangeTableCreate(0, 32769, 0, 1, 0, 1, 0), nullptr);
    EXPECT_EQ(ImgColorRangeTableCreate(0, 1, 5, 1, 0, 1, 0), nullptr);
    // Comparing the raw bytes shows that none of the refused calls wrote to the image.
    EXPECT_EQ(ktest::Block(img), before);
}

TEST(HsvRange, GreyImagesAndFlags) {
    std::vector<uint8_t> levels;
    // The 256 levels fill a 16 x 16 grey image, one pixel per level.
    for (int v = 0; v < 256; ++v) levels.push_back(static_cast<uint8_t>(v));
    CImgBuff img;
    // S min 0: brightness alone; levels 64 .. 128 stay, the rest black.
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 16, 16, kImgGray8, levels));
    // The kept levels 64 .. 128 are the high bytes of the V limits 0x4000 and 0x8000; with the
    // grey flag clear, matching pixels keep their level and the rest turn black.
    ASSERT_EQ(ImgExtractHsvRange(&img, 0, 0, 0, 65535, 0x4000, 0x8000, 0, 0, 0, nullptr), 1);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(ktest::Values<uint8_t>(img)[v], v >= 64 && v <= 128 ? v : 0) << v;
    // S min 1: a grey pixel never matches, so everything turns black.
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 16, 16, kImgGray8, levels));
    // The hue range covers everything, so only S decides, and a grey pixel has S = 0, below S min
    // 1.
    ASSERT_EQ(ImgExtractHsvRange(&img, 0, 32768, 1, 65535, 0, 65535, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(ktest::Values<uint8_t>(img), std::vector<uint8_t>(256, 0));

    // Every combination of the flags, and any non-zero value counts as set.
    struct Case {
        uint32_t reverse, grey, fill;
        // Following the rule in the RGB8 test below: a pixel whose match equals reverse becomes
        // 255 if fill is set, else 0; any other pixel becomes the opposite of that when grey is
        // set, else stays unchanged.
        int matching, other;  // expected for level 100 (matching) and 10 (not); -1 = unchanged
    } cases[] = {{0, 0, 0, -1, 0}, {0, 0, 1, -1, 255}, {0, 1, 0, 255, 0}, {0, 1, 1, 0, 255},
                 {1, 0, 0, 0, -1}, {1, 0, 1, 255, -1}, {1, 1, 0, 0, 255}, {1, 1, 1, 255, 0}};
    for (const Case& c : cases) {
        // 0x80000000 has a zero low byte, so it checks that the flags are tested as whole values.
        for (uint32_t set : {1u, 255u, 0x80000000u}) {
            // Kernel 0 is the full HSV extraction, with hue and S opened wide so that only
            // brightness decides; kernel 1 is the brightness-only function; both must give the
            // same table.
            for (int kernel = 0; kernel < 2; ++kernel) {
                CImgBuff g;
                ASSERT_TRUE(ktest::MakeFrom<uint8_t>(g, 2, 1, kImgGray8, {100, 10}));
                const uint32_t r = c.reverse * set, gr = c.grey * set, f = c.fill * set;
                // The limits 50 * 256 and 150 * 256 have high bytes 50 and 150, so level 100
                // matches and level 10 does not.
                if (kernel == 0) ASSERT_EQ(ImgExtractHsvRange(&g, 0, 32768, 0, 65535, 50 * 256, 150 * 256, r, gr, f, nullptr), 1);
                else ASSERT_EQ(ImgExtractBrightnessRange(&g, 50 * 256, 150 * 256, r, gr, f, nullptr), 1);
                const auto v = ktest::Values<uint8_t>(g);
                EXPECT_EQ(v[0], c.matching < 0 ? 100 : c.matching) << c.reverse << c.grey << c.fill << " set " << set;
                EXPECT_EQ(v[1], c.other < 0 ? 10 : c.other) << c.reverse << c.grey << c.fill << " set " << set;
            }
        }
    }

    // Brightness 257 .. 65535 as a mask: every non-zero pixel becomes 255.
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 16, 16, kImgGray8, levels));
    // The high byte of 257 is 1, so every level from 1 up matches, and with the grey flag set the
    // mask turns each of them 255.
    ASSERT_EQ(ImgExtractBrightnessRange(&img, 257, 65535, 0, 1, 0, nullptr), 1);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(ktest::Values<uint8_t>(img)[v], v ? 255 : 0);
}

// Colour pixels against a numpy model of the 16-bit HSV rule and the
// wrapping hue test.
TEST(HsvRange, RgbMatchesNumpyModel) {
    CImgBuff img;
    ASSERT_TRUE(ktest::MakeNoise(img, 64, 48, kImgRgb8, 8));
    const std::string in = ktest::Block(img);
    // The region corners are inclusive: x 4 .. 59 and y 4 .. 43 are the slices 4:60 and 4:44 in
    // the script.
    const ImgRect roi{4, 4, 59, 43};
    // The range wraps: 60000 - 8000 = 52000 and 60000 + 8000 = 68000, which is 2464 modulo 65536,
    // so the model keeps hues ≥ 52000 or ≤ 2464.
    ASSERT_EQ(ImgExtractHsvRange(&img, 60000, 8000, 10000, 60000, 20000, 65535, 0, 1, 0, &roi), 1);
    // The model widens each byte by 257 to 16 bits and uses a division that truncates toward zero,
    // like C integer division, in the hue sectors.
    const std::string script = R"(
a = np.fromfile(sys.argv[1], np.uint8).reshape(48, 64, 3)
c = a.astype(np.int64) * 257
R, G, B = c[..., 0], c[..., 1], c[..., 2]
mx = c.max(axis=2); mn = c.min(axis=2); d = mx - mn
def tdiv(n, q):
    q = np.maximum(q, 1)
    return np.sign(n) * (np.abs(n) // q)
H = np.where(R == mx, (tdiv((G - B) * 10922, d) + 65535) % 65535,
    np.where(G == mx, tdiv((B - R) * 10922, d) + 21844, tdiv((R - G) * 10922, d) + 43688))
H = np.where(d == 0, 0, H) % 65536
S = np.where(mx == 0, 0, d * 65534 // np.maximum(mx, 1))
V = mx
lo, hi = (60000 - 8000) % 65536, (60000 + 8000) % 65536
hue = (H >= lo) | (H <= hi)
m = hue & (S >= 10000) & (S <= 60000) & (V >= 20000)
out = a.copy()
out[4:44, 4:60] = np.where(m, 255, 0)[4:44, 4:60, None]
out.tofile(sys.argv[2])
)";
    EXPECT_EQ(ktest::Block(img), ktest::RunNumpy(script, {in}));
}

// 8-bit colour with every combination of the three flags, over a region
// whose rows are not a whole number of 16-pixel steps, against the 16-bit
// HSV rule pixel by pixel: outside the region nothing changes, kept pixels
// keep their colour unless the output is a mask.
TEST(HsvRange, Rgb8FlagsAndRegionsMatchTheHsv16Rule) {
    struct Range {
        uint16_t centre, halfWidth, sMin, sMax, vMin, vMax;
    };
    // The first range wraps through 0, the second covers every hue, the third keeps exactly hue
    // 43688, and the fourth wraps narrowly around 0 with V limits that exclude the darkest and
    // brightest levels.
    const Range ranges[] = {{60000, 8000, 10000, 60000, 20000, 65535}, {21844, 32768, 0, 30000, 0, 40000},
                            {43688, 0, 0, 65535, 0, 65535}, {0, 500, 0, 65535, 300, 65000}};
    CImgBuff noise;
    ASSERT_TRUE(ktest::MakeNoise(noise, 53, 9, kImgRgb8, 3));
    // Greys, pure primaries and ties between the largest channels.
    const uint8_t special[][3] = {{0, 0, 0}, {255, 255, 255}, {90, 90, 90}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                  {200, 200, 10}, {10, 200, 200}, {200, 10, 200}, {255, 0, 1}, {1, 255, 0}, {0, 1, 255}};
    // The special colours go into row 4 at x = 0 .. 11; the first three (black, white, grey 90)
    // lie left of the region and so check that nothing outside it changes.
    for (size_t i = 0; i < std::size(special); ++i)
        std::memcpy(noise.buffer->pixels + 3 * (53 * 4 + i), special[i], 3);
    // 49 - 3 + 1 = 47 = 16 + 16 + 15, so the row kernel must finish a partial step.
    const ImgRect roi{3, 1, 49, 7};  // 47 pixels: two 16-pixel steps and 15 more
    for (const Range& q : ranges)
        for (uint32_t flags = 0; flags < 8; ++flags) {
            // Bits 0, 1 and 2 of the loop counter give reverse, grey and fill, so all eight
            // combinations run for each range.
            const uint32_t reverse = flags & 1, grey = (flags >> 1) & 1, fill = flags >> 2;
            CImgBuff img;
            // Each run works on a copy, so the noise stays the unchanged reference for the
            // pixel-by-pixel check.
            img.CopyFrom(&noise);
            ASSERT_EQ(ImgExtractHsvRange(&img, q.centre, q.halfWidth, q.sMin, q.sMax, q.vMin, q.vMax, reverse, grey, fill,
                                         &roi),
                      1);
            for (int32_t y = 0; y < 9; ++y)
                for (int32_t x = 0; x < 53; ++x) {
                    const uint8_t* in = noise.buffer->PixelAt(x, y);
                    const uint8_t* out = img.buffer->PixelAt(x, y);
                    std::vector<uint8_t> want(in, in + 3);
                    if (x >= roi.x0 && x <= roi.x1 && y >= roi.y0 && y <= roi.y1) {
                        uint16_t h, s, v;
                        // Bytes are widened by 257 so the 16-bit HSV rule judges the 8-bit input,
                        // as in the numpy model.
                        ImgRgb16ToHsv16(in[0] * 257, in[1] * 257, in[2] * 257, &h, &s, &v);
                        const uint16_t lo = static_cast<uint16_t>(q.centre - q.halfWidth);
                        const uint16_t hi = static_cast<uint16_t>(q.centre + q.halfWidth);
                        // When lo is greater than hi the range wraps through 0, and a hue matches
                        // if it lies on either side; a half width of 32768 matches every hue.
                        const bool hue = q.halfWidth >= 32768 || (lo <= hi ? h >= lo && h <= hi : h >= lo || h <= hi);
                        const bool match = hue && s >= q.sMin && s <= q.sMax && v >= q.vMin && v <= q.vMax;
                        const uint8_t removed = fill ? 255 : 0;
                        // The pixel is removed when its match equals reverse; otherwise it is
                        // kept, and it becomes the opposite colour only in mask mode.
                        if (match == (reverse != 0))
                            want.assign(3, removed);
                        else if (grey)
                            want.assign(3, static_cast<uint8_t>(255 - removed));
                    }
                    ASSERT_EQ(std::vector<uint8_t>(out, out + 3), want)
                        << "pixel " << x << "," << y << " range " << q.centre << " flags " << flags;
                }
        }
}

TEST(ColorRangeTable, Entries) {
    // S min 0 lets the grey pixels (S = 0) match, so greyFlag is set and the grey entries follow V
    // alone.
    std::unique_ptr<ColorRangeTable> t(ImgColorRangeTableCreate(0, 32768, 0, 65535, 0x1234, 0x5678, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->greyFlag, 1u);
    // 18 and 86 are the high bytes of 0x1234 and 0x5678.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(t->grey[v], v >= 18 && v <= 86 ? 1 : 0) << v;

    // S min 100 rules out every grey, so greyFlag is clear and all 256 grey entries are 0.
    std::unique_ptr<ColorRangeTable> s(ImgColorRangeTableCreate(0, 32768, 100, 65535, 0x1234, 0x5678, 0));
    EXPECT_EQ(s->greyFlag, 0u);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(s->grey[v], 0);

    // Reverse marks exactly the complement.
    for (uint16_t smin : {0, 100}) {
        std::unique_ptr<ColorRangeTable> a(ImgColorRangeTableCreate(5000, 3000, smin, 50000, 0x1000, 0xF000, 0));
        std::unique_ptr<ColorRangeTable> b(ImgColorRangeTableCreate(5000, 3000, smin, 50000, 0x1000, 0xF000, 255));
        for (int i = 0; i < 256; ++i) ASSERT_EQ(a->grey[i] == 0, b->grey[i] != 0);
        // 32768 entries are 32 × 32 × 32 cells; reverse 255 must flip each one.
        for (int i = 0; i < 32768; ++i) ASSERT_EQ(a->cube[i] == 0, b->cube[i] != 0) << i;
    }
    // Cell (31, 0, 0) is pure red: hue 0; (0, 31, 0) green.
    std::unique_ptr<ColorRangeTable> red(ImgColorRangeTableCreate(0, 1000, 1, 65535, 1, 65535, 0));
    // Cell (31, 0, 0) is at 31 * 1024 and cell (0, 31, 0) at 31 * 32; green's hue lies far outside
    // 0 ± 1000, and the black cell 0 fails V min 1.
    EXPECT_EQ(red->cube[31 * 1024], 1);
    EXPECT_EQ(red->cube[31 * 32], 0);
    EXPECT_EQ(red->cube[0], 0);
}

TEST(ColorRangeTable, RowKernels) {
    std::unique_ptr<ColorRangeTable> red(ImgColorRangeTableCreate(0, 1000, 1, 65535, 1, 65535, 0));
    CImgBuff img;
    // A near-red pixel, a near-green pixel and a mid grey, run through the red-only table.
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(img, 3, 1, kImgRgb8, {250, 3, 2, 3, 250, 2, 40, 40, 40}));
    ColorTableJob job{&img, red.get(), 1, 0, 0, 0, 2, 0};
    PoolParallelFor(ImgExtractByTableRgb8Rows, &job, 1);
    // Only the near-red pixel keeps its colour; the green and grey pixels become 255.
    EXPECT_EQ(ktest::Values<uint8_t>(img), (std::vector<uint8_t>{250, 3, 2, 255, 255, 255, 255, 255, 255}));

    std::unique_ptr<ColorRangeTable> grey(ImgColorRangeTableCreate(0, 32768, 0, 65535, 0x4000, 0x8000, 0));
    CImgBuff g;
    ASSERT_TRUE(ktest::MakeFrom<uint8_t>(g, 3, 1, kImgGray8, {63, 64, 129}));
    ColorTableJob gjob{&g, grey.get(), 0, 7, 0, 0, 2, 0};  // mask
    PoolParallelFor(ImgExtractByTableGray8Rows, &gjob, 1);
    // Levels 63 and 129 fall just outside 0x40 .. 0x80 and turn 0; level 64 turns 255.
    EXPECT_EQ(ktest::Values<uint8_t>(g), (std::vector<uint8_t>{0, 255, 0}));
}

TEST(HueRangeAdd, Cases) {
    struct Case {
        // Each case gives the range before, the added hue and the expected range: for 1000 ± 100
        // with hue 600 the range becomes 600 .. 1100, width 500, so centre 850 and half width 250.
        uint16_t centre, half, hue, outCentre, outHalf;
    } cases[] = {
        {1000, 100, 1300, 1100, 200},      // high end moves onto the hue
        {1000, 100, 600, 850, 250},        // low end
        {1000, 100, 601, 850, 250},        // odd distance: one step beyond
        {0, 100, 32768, 49202, 16434},     // tie: the low end moves
        {1000, 100, 950, 1000, 100},       // inside
        {65500, 100, 30, 65500, 100},      // inside a wrapping range
        {7, 32768, 40000, 7, 32768},       // every hue
        {0, 32000, 32768, 65152, 32384},   // distances 768 both ways
        {100, 32767, 32868, 99, 32768},    // the last hue left: every hue
    };
    for (const Case& c : cases) {
        // Both outputs start at 1 so the check shows they were written.
        uint16_t nc = 1, nh = 1;
        ImgHueRangeAdd(c.centre, c.half, c.hue, &nc, &nh);
        EXPECT_EQ(nc, c.outCentre) << c.centre << " " << c.half << " " << c.hue;
        EXPECT_EQ(nh, c.outHalf) << c.centre << " " << c.half << " " << c.hue;
    }
    uint16_t nh = 0;
    // A null centre pointer is accepted, and the half width is still written.
    ImgHueRangeAdd(1000, 100, 1300, nullptr, &nh);
    EXPECT_EQ(nh, 200);
    // Repeated widening never passes 32768.
    uint16_t c = 0, h = 0;
    // Hues 0, 4099, … 61485 (16 steps) are added in turn, each time feeding the previous result
    // back in.
    for (uint32_t hue = 0; hue < 65536; hue += 4099) ImgHueRangeAdd(c, h, static_cast<uint16_t>(hue), &c, &h);
    EXPECT_LE(h, 32768);
}

}  // namespace

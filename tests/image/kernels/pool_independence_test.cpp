// Every kernel gives the same result with one pool thread as with all of
// them, in every pixel format.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "image/kernels/hsv_range_rows.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"
#include "support/kernel_test_util.h"

namespace {

using Kernel = std::function<void(CImgBuff&, const CImgBuff& background)>;

// Pairs a kernel call with the label printed when the one-thread and all-thread results differ or
// when the kernel leaves its input unchanged.
struct Named {
    const char* name;
    Kernel run;
};

// Region passed to most kernels; the mirror and table jobs repeat the same four numbers by hand,
// so a change here must be copied there too.
const ImgRect kRoi{3, 2, 60, 41};

// Background pixels among the noise, so that binary objects have edges.
void Gaps(CImgBuff& i) {
    // Zeroes a pixel where (x*7 + y*3) % 11 is below 4, which is 4 of the 11 residues: (0,0) gives
    // 0 and is cleared, (1,0) gives 7 and is kept, (0,1) gives 3 and is cleared. The gray-8 setter
    // is used whatever the format.
    for (int32_t y = 0; y < i.buffer->height; ++y)
        for (int32_t x = 0; x < i.buffer->width; ++x)
            if ((x * 7 + y * 3) % 11 < 4) i.buffer->SetPixelGray8(x, y, 0);
}

// Background of three frames: the image, the (smaller) background and the
// image again.
void BackgroundFrames(CImgBuff& i, const CImgBuff& bg, bool denoised, int32_t mode) {
    // i is the output of the background call, so its starting pixels are copied out first and the
    // frames are read from that copy rather than from i.
    CImgBuff first;
    first.CopyFrom(&i);
    const CImgBuff* frames[3] = {&first, &bg, &first};
    // A capture-free lambda, so it converts to the plain function type; user is the three-entry
    // frames array and index picks one of its entries, and every frame returns 1.
    const ImgFrameSourceFn source = [](uint64_t index, CImgBuff* image, void* user) {
        image->CopyFrom(static_cast<const CImgBuff* const*>(user)[index]);
        return int32_t(1);
    };
    // The count 3 matches the frames array; only the denoised variant takes the extra 40.0.
    if (denoised) ImgCreateBackgroundDenoised(&i, 3, mode, 40.0, source, frames);
    else ImgCreateBackground(&i, 3, mode, source, frames);
}

// Builds a fresh list on each call, once per format. Only subtract, the two object kernels and the
// background kernels read the background argument.
std::vector<Named> Kernels() {
    return {
        {"negate", [](CImgBuff& i, const CImgBuff&) { ImgNegate(&i, &kRoi); }},
        {"shift", [](CImgBuff& i, const CImgBuff&) { ImgShift(&i, -7, 5, 200); }},
        {"shift subpixel", [](CImgBuff& i, const CImgBuff&) { ImgShiftSubpixel(&i, 2.3, -1.6, 30); }},
        {"mirror h", [](CImgBuff& i, const CImgBuff&) {
             // Row kernels are driven through PoolParallelFor directly, so the way the pool splits
             // rows is what differs between the two runs.
             MirrorJob job{&i, 3, 2, 60, 41};
             PoolParallelFor(ImgMirrorHorizontalRows, &job, 40);
         }},
        {"mirror v", [](CImgBuff& i, const CImgBuff&) {
             MirrorJob job{&i, 3, 2, 60, 41};
             PoolParallelFor(ImgMirrorVerticalRows, &job, 20);
         }},
        {"turn", [](CImgBuff& i, const CImgBuff&) { ImgRotateQuarterTurns(&i, 1); }},
        {"half turn", [](CImgBuff& i, const CImgBuff&) { ImgRotateQuarterTurns(&i, 2); }},
        {"gamma", [](CImgBuff& i, const CImgBuff&) { ImgGammaCorrect(&i, 1.0, 1.8, &kRoi); }},
        {"gamma wide", [](CImgBuff& i, const CImgBuff&) { ImgGammaCorrectWide(&i, 2.2, 1.0, &kRoi); }},
        {"level table", [](CImgBuff& i, const CImgBuff&) {
             // Each run creates, applies and frees its own table inside the lambda, so nothing
             // carries over from the one-thread run to the all-thread run.
             ImgLevelTable* t = ImgLevelTableCreate(5000, 50000);
             ImgLevelTableApply(&i, t, &kRoi);
             ImgLevelTableFree(t);
         }},
        {"level stretch", [](CImgBuff& i, const CImgBuff&) { ImgLevelStretch(&i, 30, 200, &kRoi); }},
        {"histogram", [](CImgBuff& i, const CImgBuff&) {
             // The bins are written into the image so that they are compared too.
             uint64_t bins[256], largest = 0;
             // Each of the four modes XORs its 256 bins into its own 256-byte block, so the first
             // 1024 bytes carry the results; for example bins[v] = 3 with largest = 10 gives 31. A
             // 67 x 45 image holds 3015 bytes even at one byte per pixel.
             for (int mode = 1; mode <= 4; ++mode) {
                 ImgHistogram(&i, mode, bins, &largest, &kRoi);
                 for (int v = 0; v < 256; ++v) i.buffer->pixels[v + 256 * (mode - 1)] ^= static_cast<uint8_t>(bins[v] * 7 + largest);
             }
         }},
        {"equalize", [](CImgBuff& i, const CImgBuff&) { ImgFlattenHistogram(&i, &kRoi); }},
        {"hsv", [](CImgBuff& i, const CImgBuff&) { ImgExtractHsvRange(&i, 60000, 9000, 1000, 60000, 100, 65000, 0, 1, 0, &kRoi); }},
        {"brightness", [](CImgBuff& i, const CImgBuff&) { ImgExtractBrightnessRange(&i, 10000, 40000, 1, 0, 1, &kRoi); }},
        {"table", [](CImgBuff& i, const CImgBuff&) {
             std::unique_ptr<ColorRangeTable> t(ImgColorRangeTableCreate(20000, 6000, 0, 65535, 0, 65535, 0));
             ColorTableJob job{&i, t.get(), 1, 1, 3, 2, 60, 41};
             // Gray-8 images take the gray row kernel, and every other format takes the RGB one.
             PoolParallelFor(i.buffer->format == kImgGray8 ? ImgExtractByTableGray8Rows : ImgExtractByTableRgb8Rows, &job, 40);
         }},
        {"subtract", [](CImgBuff& i, const CImgBuff& bg) { ImgSubtractBackground(&i, &bg, 1, &kRoi); }},
        {"objects tiles", [](CImgBuff& i, const CImgBuff& bg) { ImgExtractObjects(&i, &bg, 1, 3000.0, 4, &kRoi); }},
        {"objects pixels", [](CImgBuff& i, const CImgBuff& bg) { ImgExtractObjects(&i, &bg, 0, 40.0, 1, &kRoi); }},
        {"rotate scale", [](CImgBuff& i, const CImgBuff&) { ImgRotateScale(&i, 30, 20, 23.5, 1.1, 1, 1); }},
        {"overlap transform", [](CImgBuff& i, const CImgBuff&) {
             CImgBuff out, mask;
             int32_t xy[2] = {0, 0};
             // The output replaces the image's pixels; 40 bytes of the mask and then the two
             // position ints at offset 40 are written over it.
             ImgOverlapTransform(&i, 3.3, -1.7, 33.0, 1.1, &out, &mask, &xy[0], &xy[1]);
             // The output, with the mask and the position written over its first bytes.
             i.buffer->TakePixels(out.buffer);
             std::memcpy(i.buffer->pixels, mask.buffer->pixels, 40);
             std::memcpy(i.buffer->pixels + 40, xy, sizeof xy);
         }},
        {"perspective", [](CImgBuff& i, const CImgBuff&) {
             const CameraMatrix cam{700.0, 690.0, 33.5, 22.5};
             const double angles[3] = {14.0, -9.0, 6.0};
             ImgPerspectiveTransform(&i, &cam, angles, 1.1, 1);
         }},
        {"align", [](CImgBuff& i, const CImgBuff&) {
             TileScore a{}, b{};
             // When no area is found the image is left untouched, and the test's check for
             // unchanged output then reports this kernel.
             if (!ImgFindReferenceArea(&i, 4, 4, 62, 40, 14, 14, &a, &b)) return;
             CImgBuff t0, t1;
             i.ExtractRect(&t0, a.x0, a.y0, a.x1, a.y1);
             i.ExtractRect(&t1, b.x0, b.y0, b.x1, b.y1);
             const CImgBuff* templates[2] = {&t0, &t1};
             const int32_t rx[2] = {a.x0, b.x0}, ry[2] = {a.y0, b.y0};
             // The templates are cut before the shift, so after it the image content no longer
             // sits at rx, ry.
             ImgShift(&i, 2, -1, 0);
             ImgAlignTwoPoints(0, &i, templates, rx, ry, 5, 255, 0);
         }},
        {"enlarge 2x", [](CImgBuff& i, const CImgBuff&) { ImgEnlarge2x(&i); }},
        {"match template", [](CImgBuff& i, const CImgBuff&) {
             // The results are written into the image so that they are compared.
             CImgBuff t;
             // The template is taken from the image itself. The two searches use different
             // parameters, and their four coordinates (16 bytes) and two scores (16 bytes from
             // offset 16) are written over the pixels.
             i.ExtractRect(&t, 20, 10, 35, 29);
             int32_t xy[4] = {0, 0, 0, 0};
             double s[2] = {0, 0};
             ImgMatchTemplate(&i, &t, 0, 0, 0, 0, 60, 40, &xy[0], &xy[1], 0, 0, 0, &s[0], nullptr, nullptr);
             ImgMatchTemplate(&i, &t, 5, 5, 0, 0, 60, 40, &xy[2], &xy[3], 1, 1, 0, &s[1], nullptr, nullptr);
             std::memcpy(i.buffer->pixels, xy, sizeof xy);
             std::memcpy(i.buffer->pixels + sizeof xy, s, sizeof s);
         }},
        {"match patterns", [](CImgBuff& i, const CImgBuff&) {
             ImageList* list = ImgMakeRotatedTemplates(&i, 20, 12, 31, 23);
             CriticalSection lock;
             // One job, and the one lock it points to, are shared by every pool task.
             MatchPatternsJob job{&i, list, 20, 12, 15, 7, 25, 17, 0, 0, 0.25, 0, nullptr, nullptr, &lock, 0, -1.0, 0.0, 0.0};
             // One task per rotated template; when no list is made, the job's initial best values
             // are what gets written below.
             if (list) PoolParallelFor(ImgMatchPatternsKernel, &job, list->count);
             ImgDeleteImageList(list);
             // bestIndex is widened to double so that all four values fit one 32-byte block.
             const double r[4] = {double(job.bestIndex), job.bestScore, job.bestX, job.bestY};
             std::memcpy(i.buffer->pixels, r, sizeof r);
         }},
        {"islands", [](CImgBuff& i, const CImgBuff&) {
             // The records are written into the image so that they are compared too.
             IslandSettings s{&i, 1, 4, 1, 0, 0.5, -1, nullptr, 0};
             IslandRecord rec[8];
             IslandSummary totals;
             // Zeroing the records means records the call leaves unused compare equal between the
             // two runs.
             std::memset(rec, 0, sizeof rec);
             const int32_t n = ImgMeasureIslands(&s, &totals, rec, 8, &kRoi);
             std::memcpy(i.buffer->pixels, rec, sizeof rec);
             std::memcpy(i.buffer->pixels + sizeof rec, &totals, sizeof totals);
             i.buffer->pixels[sizeof rec + sizeof totals] ^= static_cast<uint8_t>(n);
         }},
        {"remove by size", [](CImgBuff& i, const CImgBuff&) { ImgRemoveObjectsBySize(&i, 0, 60, 8, 0, &kRoi); }},
        {"expand", [](CImgBuff& i, const CImgBuff&) {
             // Clears the gap pattern first so the binary expansion has background pixels to grow
             // into.
             Gaps(i);
             ImgBinaryExpand(&i, 4, 0, &kRoi);
         }},
        {"border", [](CImgBuff& i, const CImgBuff&) { ImgBinaryBorder(&i, 8, 0, &kRoi); }},
        {"thin", [](CImgBuff& i, const CImgBuff&) { ImgBinaryThin(&i, 8, 0, &kRoi); }},
        {"convolve", [](CImgBuff& i, const CImgBuff&) {
             const int32_t k[25] = {1, 2, 3, 2, 1, 0, -1, 4, -1, 0, 2, 2, 9, 2, 2, 0, -1, 4, -1, 0, 1, 2, 3, 2, 1};
             ImgConvolve(&i, 5, k, 1, 0, &kRoi);
         }},
        {"convolve 3x3", [](CImgBuff& i, const CImgBuff&) {
             const double k[9] = {0.5, 1, 0.5, 1, 3, 1, 0.5, 1, 0.5};
             ImgConvolve3x3(&i, 0, k);
         }},
        {"median", [](CImgBuff& i, const CImgBuff&) { ImgMedian(&i, 3, &kRoi); }},
        {"up convert", [](CImgBuff& i, const CImgBuff&) {
             // Every format is first turned into RGB-8, so the depth change always starts from the
             // same format.
             i.buffer->ConvertFormat(kImgRgb8);
             ImgUpConvertDepth(&i, 32);
         }},
        {"particles", [](CImgBuff& i, const CImgBuff&) {
             Gaps(i);
             ImgSeparateParticles(&i, 0, 8, 0, &kRoi);
         }},
        {"particles grey", [](CImgBuff& i, const CImgBuff&) { ImgSeparateParticles(&i, 1, 4, 1, &kRoi); }},
        {"edge objects", [](CImgBuff& i, const CImgBuff&) { ImgEraseEdgeObjects(&i, 1, 0, 1, 1, 4, 1, &kRoi); }},
        {"fft spectrum", [](CImgBuff& i, const CImgBuff&) {
             // Each run owns its state and resets it before returning, so the two runs share none
             // of it.
             ImgFftState st{};
             ImgFftForward(&st, &i);
             ImgFftSpectrumImage(&st, &i);
             ImgFftReset(&st);
         }},
        {"background average", [](CImgBuff& i, const CImgBuff& bg) { BackgroundFrames(i, bg, false, 0); }},
        {"background maximum", [](CImgBuff& i, const CImgBuff& bg) { BackgroundFrames(i, bg, false, 1); }},
        {"background lab", [](CImgBuff& i, const CImgBuff& bg) { BackgroundFrames(i, bg, true, 0); }},
        {"background mirrored", [](CImgBuff& i, const CImgBuff& bg) { BackgroundFrames(i, bg, true, -1); }},
        {"bayer mosaic", [](CImgBuff& i, const CImgBuff&) { ImgBayer(&i, 0, 5, nullptr, nullptr); }},
        {"bayer linear", [](CImgBuff& i, const CImgBuff&) { ImgBayer(&i, 1, 2, nullptr, &kRoi); }},
        {"bayer linear xtrans", [](CImgBuff& i, const CImgBuff&) { ImgBayer(&i, 1, 5, nullptr, &kRoi); }},
        {"bayer adaptive", [](CImgBuff& i, const CImgBuff&) {
             const double gains[4] = {0, 1.2, 0.9, 1.7};
             ImgBayer(&i, 2, 1, gains, &kRoi);
         }},
        {"component", [](CImgBuff& i, const CImgBuff&) {
             // A different code in each band of rows, with and without colour.
             for (int32_t code = 1; code <= 22; ++code) {
                 // Row bands step by two: code 1 gives {3, 2, 60, 3} and code 22 gives {3, 44, 60,
                 // 45}. Each band is processed first with code % 2 and then with 0.
                 const ImgRect band{3, code * 2, 60, code * 2 + 1};
                 ImgExtractComponent(&i, code, code % 2, &band);
                 ImgExtractComponent(&i, code, 0, &band);
             }
         }},
        {"white balance", [](CImgBuff& i, const CImgBuff&) {
             // The estimate is written into the image so that it is compared too.
             double rgb[3] = {0, 0, 0};
             int32_t used = -1;
             // The estimate is taken before the LUT is applied, so it comes from the untouched
             // noise; its 24 bytes then overwrite the first pixels.
             ImgEstimateWhiteBalance(&i, &rgb[0], &rgb[1], &rgb[2], 60, 40, &used);
             ColorLut* lut = ImgColorLutCreateWhiteBalance(0.9, 0.8, 0.6);
             ImgColorLutApply(lut, &i);
             ImgColorLutDestroy(lut);
             std::memcpy(i.buffer->pixels, rgb, sizeof rgb);
         }},
        {"colour correction", [](CImgBuff& i, const CImgBuff&) {
             const double r[6] = {0.9, 0.8, 0.2, 0.1, 0.2, 0.8}, g[6] = {0.2, 0.8, 0.9, 0.7, 0.1, 0.1}, b[6] = {0.1, 0.1, 0.2, 0.9, 0.9, 0.7};
             ColorLut* lut = ImgColorLutCreateColorCorrection(r, g, b, nullptr, nullptr, nullptr, 1, 1);
             ImgColorLutApply(lut, &i);
             ImgColorLutDestroy(lut);
         }},
        {"wavelength tint", [](CImgBuff& i, const CImgBuff&) { ImgWavelengthFilter(&i, 520.5, 1, 0, 1.0, &kRoi); }},
        {"wavelength grey", [](CImgBuff& i, const CImgBuff&) {
             ImgWavelengthFilter(&i, 610.0, 2, 1, 1.0, &kRoi);
             ImgWavelengthFilter(&i, 470.0, 0, 3, 1.7, &kRoi);
         }},
        {"fft inverse", [](CImgBuff& i, const CImgBuff&) {
             ImgFftState st{};
             CImgBuff mask;
             ImgFftForward(&st, &i);
             // The spectrum image of the same transform serves as the mask for the inverse.
             ImgFftSpectrumImage(&st, &mask);
             ImgFftInverse(&st, &i, nullptr, &mask);
             ImgFftReset(&st);
         }},
    };
}

TEST(PoolIndependence, OneThreadAndAllThreadsAgree) {
    // With no running pool every call would run inline at any thread count.
    ASSERT_EQ(PoolStart(), 1);
    for (int32_t f : ktest::kAllFormats) {
        CImgBuff source, background;
        // Source 67 x 45 and background 50 x 40 are seeded differently, so they differ before the
        // even rows 0 to 38 are copied over.
        ASSERT_TRUE(ktest::MakeNoise(source, 67, 45, f, 90));
        ASSERT_TRUE(ktest::MakeNoise(background, 50, 40, f, 91));
        // Half of the pixels equal the background, so that extraction paints.
        for (int y = 0; y < 40; y += 2) std::memcpy(source.buffer->PixelAt(0, y), background.buffer->PixelAt(0, y), 50 * source.buffer->BytesPerPixel());
        // The kernel list is rebuilt for each format.
        for (const Named& k : Kernels()) {
            CImgBuff one, all;
            // Both runs start from a fresh copy of source, so kernels that resize or reformat the
            // image begin from the same input.
            ktest::WithOneAndAllThreads([&] { one.CopyFrom(&source); k.run(one, background); },
                                        [&] { all.CopyFrom(&source); k.run(all, background); });
            // Widths are checked on their own, so a size mismatch is reported apart from a content
            // mismatch.
            EXPECT_EQ(one.buffer->width, all.buffer->width);
            EXPECT_TRUE(ktest::Block(one) == ktest::Block(all)) << k.name << " " << ImgFormatName(f);
            // Every kernel except "objects pixels" must change something, so a call that silently
            // does nothing fails here.
            EXPECT_FALSE(ktest::Block(one) == ktest::Block(source) && std::string(k.name) != "objects pixels")
                << k.name << " changed nothing in " << ImgFormatName(f);
        }
    }
    PoolStop();
}

}  // namespace

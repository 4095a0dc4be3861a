// The colour filters on 1920 x 1080 frames (RGB8 and RGB16), with one thread
// and with every processor, OpenCV with as many:
//  - component extraction, white balance, colour correction (warm cache),
//    Bayer convert (mosaic and both demosaics) and the wavelength filter
//    through the chain behind a whole-image "Process rect" against their
//    kernels called directly; select components + Reversal against the
//    working image made, negated and stored directly;
//  - the colour map's step (count, shade, texture) per view on RGB8, and
//    its counting against cv::cvtColor (XYZ, Lab, HSV_FULL) followed by a
//    256 x 256 cv::calcHist of the two chart channels. calcHist runs on one
//    thread whatever setNumThreads says: with more threads the peer
//    converts and counts in as many horizontal bands and adds the bands'
//    tables (checked once against the one call). Each side runs once
//    before the timing, so that outputs are made outside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_chain.h"
#include "bench_support.h"
#include "filters/core/filterctrl.h"
#include "filters/core/workimage.h"
#include "filters/processing/colour_charts.h"
#include "filters/processing/lf_bayer.h"
#include "filters/processing/lf_color_correction.h"
#include "filters/processing/lf_color_map.h"
#include "filters/processing/lf_convert.h"
#include "filters/processing/lf_rect.h"
#include "filters/processing/lf_reversal.h"
#include "filters/processing/lf_select.h"
#include "filters/processing/lf_wave.h"
#include "filters/processing/lf_white_balance.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Times the colour filters inside whole-image chains against the kernels, colour tables or
// working-image steps they stand for. Each row fills a synthetic frame and runs its side once
// untimed before measuring, either repeatedly on the same frame or, with fresh, on untimed copies
// of the filled one. The colour map is timed twice: as its whole step on a filter object without a
// chain, and as counting alone paired with an OpenCV conversion and histogram. BuildColourCharts
// runs before any benchmark does. Every time lands in one RatioReporter, from which the overhead
// table, the step table and the pairs table are printed by name.
constexpr int32_t kWidth = 1920, kHeight = 1080;
// Inclusive corners: the last column and row are 1919 and 1079.
const ImgRect kAll{0, 0, kWidth - 1, kHeight - 1};

// Takes a list of filters run in order, so a select followed by a reversal can form one chain.
struct Chain : kvbench::WholeImageChain {
    explicit Chain(std::vector<CImgFilter*> filters) : WholeImageChain(std::move(filters), kWidth, kHeight) {}
};

// Smooth colour fields with a little noise: many colours, as in a picture.
void Fill(CImgBuff& image, int32_t format) {
    image.buffer->Create(kWidth, kHeight, format);
    uint32_t s = 12345;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            s = s * 1103515245u + 12345u;
            // The top three bits of the generator state, 0 to 7, are the noise; for x = 960 and n
            // = 3, red is 127 + 3 = 130.
            const uint32_t n = s >> 29;
            const auto r = static_cast<uint8_t>((x * 255 / kWidth + n) & 255);
            const auto g = static_cast<uint8_t>((y * 255 / kHeight + (n >> 1)) & 255);
            const auto b = static_cast<uint8_t>(((x + y) / 12 + n) & 255);
            image.buffer->SetPixelRgb8(x, y, r, g, b);
        }
}

// Any format other than kImgRgb8 is labelled rgb16.
const char* Label(int32_t format) { return format == kImgRgb8 ? "rgb8" : "rgb16"; }


// With `fresh`, every run starts from the filled frame again (untimed):
// the colour caches change the frame into colours they have not seen.
template <class Make>
std::function<void(benchmark::State&)> ChainBody(int32_t format, Make make, bool fresh = false) {
    // Each run of the returned body makes its own filters through make and fills its own frame.
    return [format, make, fresh](benchmark::State& s) {
        Chain chain(make());
        CImgBuff image;
        Fill(image, format);
        // The warm run goes to a separate copy so the source stays as filled and every timed run
        // starts from the same pixels.
        if (fresh) {
            CImgBuff warm;
            warm.CopyFrom(&image);
            chain.RunChain(&warm, 0);
            kvbench::RunOnCopies(s, image, [&](CImgBuff* i) { chain.RunChain(i, 0); });
            return;
        }
        // Without fresh the same frame is processed again each iteration, so from the second run
        // on the filter works on its own output; only rows whose output repeats use this path.
        chain.RunChain(&image, 0);  // warm
        for (auto _ : s) chain.RunChain(&image, 0);
    };
}

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    benchmark::Initialize(&argc, argv);
    // The charts are built before any benchmark, the colour map included, runs.
    BuildColourCharts();

    kvbench::Overhead overhead;
    for (int32_t format : {kImgRgb8, kImgRgb16}) {
        const std::string label = Label(format);
        // Component extraction, coloured (the format stays, so runs repeat).
        overhead.Add(
            "component/" + label,
            ChainBody(format, [] {
                auto* f = static_cast<CLfConvert*>(CreateLfConvert());
                f->color.Set(1);
                return std::vector<CImgFilter*>{f};
            }),
            [format](benchmark::State& s) {
                CImgBuff image;
                Fill(image, format);
                // The direct side, like the chain without fresh, works on the same frame every
                // iteration.
                const int32_t code = CLfConvert::Code(3, 0);
                kvbench::Timed(s, [&] { ImgExtractComponent(&image, code, 1, &kAll); });
            });
        overhead.Add(
            "white balance/" + label,
            ChainBody(format, [] {
                auto* f = static_cast<CLfWhiteBalance*>(CreateLfWhiteBalance());
                f->SetReference(0.9, 0.8, 0.7);
                return std::vector<CImgFilter*>{f};
            }, true),
            [format](benchmark::State& s) {
                CImgBuff image;
                Fill(image, format);
                // The table is built and tried once outside the timing; only its application to
                // fresh copies is timed.
                ColorLut* lut = ImgColorLutCreateWhiteBalance(0.9, 0.8, 0.7);
                CImgBuff warm;
                warm.CopyFrom(&image);
                ImgColorLutApply(lut, &warm);
                kvbench::RunOnCopies(s, image, [&](CImgBuff* i) { ImgColorLutApply(lut, i); });
                ImgColorLutDestroy(lut);
            });
        overhead.Add(
            "colour correction/" + label,
            ChainBody(format, [] {
                auto* f = static_cast<CLfColorCorrection*>(CreateLfColorCorrection());
                const auto& d = CLfColorCorrection::kDefaults[0];
                // Only the first image colour changes, green raised by 20 out of 255 from its
                // default; the direct side below makes the same change to ig[0].
                f->SetColour(CLfColorCorrection::kImage, 0, d[0] / 255.0, (d[1] + 20) / 255.0, d[2] / 255.0);
                return std::vector<CImgFilter*>{f};
            }, true),
            [format](benchmark::State& s) {
                CImgBuff image;
                Fill(image, format);
                double ir[6], ig[6], ib[6], sr[6], sg[6], sb[6];
                // Image and standard colours start equal to the six defaults, so after the change
                // they differ in just that one entry.
                for (int i = 0; i < 6; ++i) {
                    const auto& d = CLfColorCorrection::kDefaults[i];
                    ir[i] = sr[i] = d[0] / 255.0;
                    ig[i] = sg[i] = d[1] / 255.0;
                    ib[i] = sb[i] = d[2] / 255.0;
                }
                ig[0] = (CLfColorCorrection::kDefaults[0][1] + 20) / 255.0;
                ColorLut* lut = ImgColorLutCreateColorCorrection(ir, ig, ib, sr, sg, sb, 0, 0);
                CImgBuff warm;
                warm.CopyFrom(&image);
                ImgColorLutApply(lut, &warm);
                kvbench::RunOnCopies(s, image, [&](CImgBuff* i) { ImgColorLutApply(lut, i); });
                ImgColorLutDestroy(lut);
            });
        for (uint32_t action : {0u, 1u, 2u}) {
            // The same action goes to the filter and to ImgBayer, so each row pairs one mode of
            // both.
            const char* names[3] = {"mosaic", "linear", "acpi"};
            overhead.Add(
                std::string("bayer ") + names[action] + "/" + label,
                ChainBody(format, [action] {
                    auto* f = static_cast<CLfBayer*>(CreateLfBayer());
                    f->action.Set(action);
                    return std::vector<CImgFilter*>{f};
                }),
                [format, action](benchmark::State& s) {
                    CImgBuff image;
                    Fill(image, format);
                    kvbench::Timed(s, [&] { ImgBayer(&image, action, 0, nullptr, &kAll); });
                });
        }
        overhead.Add(
            "wavelength 550.1/" + label,
            ChainBody(format, [] {
                auto* f = static_cast<CLfWave*>(CreateLfWave());
                // Wavelength, filter mode and gain mode are the same values the direct call passes
                // as 550.1, 1 and 0.
                f->SetWavelength(550.1);
                f->filterMode.Set(1);
                f->gainMode.Set(0);
                return std::vector<CImgFilter*>{f};
            }),
            [format](benchmark::State& s) {
                CImgBuff image;
                Fill(image, format);
                kvbench::Timed(s, [&] { ImgWavelengthFilter(&image, 550.1, 1, 0, 1.0, &kAll); });
            });
        overhead.Add(
            "select R + reversal/" + label,
            ChainBody(format, [] {
                auto* f = static_cast<CLfSelect*>(CreateLfSelect());
                f->sel.Set(1);
                return std::vector<CImgFilter*>{f, CreateLfReversal()};
            }),
            [format](benchmark::State& s) {
                CImgBuff image, work;
                Fill(image, format);
                const uint32_t code = CLfSelect::Code(1, 0);
                // The direct side times the three steps together: making the working image of the
                // selected component, negating all of it and storing it back.
                kvbench::Timed(s, [&] {
                    MakeWorkingImage(&image, &work, code);
                    ImgNegate(&work, &kAll);
                    StoreWorkingImage(&image, &work, code);
                });
            });
    }

    // The colour map: its step per view, and its counting beside OpenCV.
    kvbench::Pairs pairs;
    const char* views[3] = {"xy", "lab", "hsv"};
    for (uint32_t view = 0; view < 3; ++view) {
        benchmark::RegisterBenchmark((std::string("color map step/") + views[view]).c_str(),
                                     [view](benchmark::State& s) {
                                         // Only the all-processor count is timed for the step.
                                         kvbench::SetThreads(PoolGetProcessorCount());
                                         CLfColorMap f;
                                         f.view.Set(static_cast<int32_t>(view));
                                         CImgBuff image;
                                         Fill(image, kImgRgb8);
                                         kvbench::Timed(s, [&] { f.OnFilter(&image, 0, 0, 0, kWidth, kHeight, 8, 1, nullptr, nullptr); });
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ComputeStatistics("min", kvbench::Shortest)
            ->ReportAggregatesOnly(true);
        pairs.Add(
            std::string("count ") + views[view], "rgb8",
            [view](benchmark::State& s) {
                CImgBuff image;
                Fill(image, kImgRgb8);
                // 65536 cells is the 256 x 256 table, the same size as the peer's histogram.
                std::unique_ptr<uint32_t[]> table(new uint32_t[65536]);
                kvbench::Timed(s, [&] { benchmark::DoNotOptimize(CLfColorMap::CountCells(&image, kAll, view, table.get())); });
            },
            [view](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
                CImgBuff image;
                Fill(image, kImgRgb8);
                cv::Mat m(kHeight, kWidth, CV_8UC3, image.buffer->pixels), converted, hist;
                // Views 0, 1 and 2 map to XYZ, Lab and HSV_FULL, in the order of views.
                const int code = view == 0 ? cv::COLOR_RGB2XYZ : view == 1 ? cv::COLOR_RGB2Lab : cv::COLOR_RGB2HSV_FULL;
                const int channels[2][2] = {{0, 1}, {1, 2}};
                // Lab counts channels 1 and 2; XYZ and HSV count channels 0 and 1.
                const int* ch = channels[view == 1 ? 1 : 0];
                const int histSize[] = {256, 256};
                // calcHist's upper bound is exclusive, so each 8-bit value gets a bin of its own.
                const float range[] = {0, 256};
                const float* ranges[] = {range, range};
                // Allocated once at full size, so each band's cvtColor writes into its rows of
                // this one Mat instead of allocating.
                converted.create(m.size(), m.type());
                std::vector<cv::Mat> part(size_t(kvbench::BandCount(kHeight)));
                const auto bands = [&](cv::Mat& out) {
                    kvbench::InIndexedBands(kHeight, [&](int i, int y0, int y1) {
                        cv::Mat c = converted.rowRange(y0, y1);
                        cv::cvtColor(m.rowRange(y0, y1), c, code);
                        cv::calcHist(&c, 1, ch, cv::Mat(), part[size_t(i)], 2, histSize, ranges);
                    });
                    // The first band's table is copied and the others added to it, giving the
                    // count for the whole frame.
                    part[0].copyTo(out);
                    for (size_t i = 1; i < part.size(); ++i) out += part[i];
                };
                const auto one = [&](cv::Mat& out) {
                    cv::Mat c;
                    cv::cvtColor(m, c, code);
                    cv::calcHist(&c, 1, ch, cv::Mat(), out, 2, histSize, ranges);
                };
                // When the banded tables differ from the single call's, the row returns without
                // being timed.
                if (!kvbench::BandsMatchOneCall(s, hist, one, bands)) return;
                kvbench::Timed(s, [&] { bands(hist); });
#else
                (void)view, (void)s;
#endif
            });
    }

    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    overhead.Print(reporter);
    std::printf("\n%-22s %10s\n", "color map step (all)", "ms");
    for (const char* v : views)
        std::printf("%-22s %10.2f\n", v, reporter.Time(std::string("color map step/") + v));
    // 16.7 ms is one refresh at 60 Hz, 1000 / 60.
    std::printf("(within one 60 Hz refresh when below 16.7 ms)\n");
    pairs.Print(reporter);
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

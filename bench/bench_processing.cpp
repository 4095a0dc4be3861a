// The first processing filters on 1920 x 1080 frames: "Process rect (whole
// image) -> Reversal -> Equalize histogram" run through the chain against the
// two kernels called directly (the chain's overhead), and the filters'
// kernels beside their OpenCV peers with one thread and with every processor:
// reversal against cv::bitwise_not, equalisation against cv::equalizeHist on
// 8-bit grey (reported only: ranking by stable order is not OpenCV's
// cumulative table), up convert 8 -> 16 bits against convertTo + a 3 x 3 blur.
//
// Like for like: each side runs once before the timing (outputs and
// scratch made and touched there); what changes its frame starts every run
// from it again (restored untimed), the chain and the direct kernels
// included. bitwise_not, convertTo and blur run on one thread whatever
// setNumThreads says: with more threads their peers run in as many
// horizontal bands (checked once against the one call). Our up conversion
// makes its output in every run (from the block cache of freed frames);
// its peer keeps its output ("upconvert16 <frame>") or makes a new one in
// every run ("<frame>-newdst").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_support.h"
#include "filters/core/filterctrl.h"
#include "filters/processing/lf_flatting_histogram.h"
#include "filters/processing/lf_rect.h"
#include "filters/processing/lf_reversal.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;

void Fill(CImgBuff& image, int32_t format) {
    image.buffer->Create(kWidth, kHeight, format);
    const uint64_t bytes = uint64_t(kWidth) * kHeight * ImgFormatBytes(format);
    uint32_t s = 12345;
    for (uint64_t i = 0; i < bytes; ++i) {
        s = s * 1103515245u + 12345u;
        image.buffer->pixels[i] = static_cast<uint8_t>((i / 7 % 200) + (s >> 29));
    }
}

// A controller whose chain is run on the calling thread.
struct Chain : CFilterCtrl {
    Chain() {
        uint64_t index;
        AddFilter(CreateLfRect(), &index);
        AddFilter(CreateLfReversal(), &index);
        AddFilter(CreateLfFlattingHistogram(), &index);
        SetSourceFormat(kWidth, kHeight, 3, 1);
    }
    ~Chain() override { StopWorker(); }
};

// Both start every run from the filled frame (restored untimed): the
// equalisation's time depends on what it is given.
void ChainRun(benchmark::State& state, int32_t format) {
    Chain chain;
    CImgBuff source, image;
    Fill(source, format);
    image.CopyFrom(&source);
    kvbench::TimedFresh(state, [&] { image.CopyFrom(&source); }, [&] { chain.RunChain(&image, 0); });
}

void KernelsDirect(benchmark::State& state, int32_t format) {
    CImgBuff source, image;
    Fill(source, format);
    image.CopyFrom(&source);
    const ImgRect all{0, 0, kWidth - 1, kHeight - 1};
    kvbench::TimedFresh(state, [&] { image.CopyFrom(&source); }, [&] {
        ImgNegate(&image, &all);
        ImgFlattenHistogram(&image, &all);
    });
}

// 8-bit grey frames for the equalisation: noise, and contents whose levels
// many pixels share (few levels, flat areas), where ties decide the ranks.
void Gray(CImgBuff& image, uint8_t (*level)(int32_t x, int32_t y, uint32_t noise)) {
    image.buffer->Create(kWidth, kHeight, kImgGray8);
    uint32_t s = 12345;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            s = s * 1103515245u + 12345u;
            image.buffer->pixels[size_t(y) * kWidth + x] = level(x, y, s >> 16);
        }
}

struct EqualizeContent {
    const char* name;
    void (*make)(CImgBuff&);
};

const EqualizeContent kEqualizeContents[] = {
    {"noise", [](CImgBuff& i) { Fill(i, kImgGray8); }},
    {"16levels", [](CImgBuff& i) { Gray(i, [](int32_t, int32_t, uint32_t n) { return uint8_t((n & 15) * 16); }); }},
    {"halves40-200", [](CImgBuff& i) { Gray(i, [](int32_t x, int32_t, uint32_t) { return uint8_t(x < kWidth / 2 ? 40 : 200); }); }},
    {"checker-2bit",
     [](CImgBuff& i) {
         Gray(i, [](int32_t x, int32_t y, uint32_t n) { return uint8_t(((x / 64 + y / 64) % 2 ? 200 : 20) + (n & 3)); });
     }},
    {"ramp", [](CImgBuff& i) { Gray(i, [](int32_t x, int32_t, uint32_t) { return uint8_t(x * 256 / kWidth); }); }},
    {"constant", [](CImgBuff& i) { Gray(i, [](int32_t, int32_t, uint32_t) { return uint8_t(128); }); }},
};

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    benchmark::Initialize(&argc, argv);
    const uint64_t all = PoolGetProcessorCount();
    for (int32_t format : {kImgRgb8, kImgGray16}) {
        const std::string label = format == kImgRgb8 ? "rgb8" : "gray16";
        benchmark::RegisterBenchmark(("chain/" + label).c_str(),
                                     [format, all](benchmark::State& s) {
                                         kvbench::SetThreads(all);
                                         ChainRun(s, format);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ComputeStatistics("min", kvbench::Shortest)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("kernels/" + label).c_str(),
                                     [format, all](benchmark::State& s) {
                                         kvbench::SetThreads(all);
                                         KernelsDirect(s, format);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ComputeStatistics("min", kvbench::Shortest)
            ->ReportAggregatesOnly(true);
    }

    kvbench::Pairs pairs;
    for (int32_t format : {kImgRgb8, kImgGray8, kImgGray16}) {
        const std::string label = format == kImgRgb8 ? "rgb8" : format == kImgGray8 ? "gray8" : "gray16";
        pairs.Add(
            "reversal", label,
            [format](benchmark::State& s) {
                CImgBuff image;
                Fill(image, format);
                const ImgRect r{0, 0, kWidth - 1, kHeight - 1};
                kvbench::Timed(s, [&] { ImgNegate(&image, &r); });
            },
            [format](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
                CImgBuff image;
                Fill(image, format);
                cv::Mat m = kvbench::Wrap(image);
                kvbench::Timed(s, [&] {
                    kvbench::Banded(m, m, [](const cv::Mat& a, cv::Mat& b) { cv::bitwise_not(a, b); });
                });
#else
                (void)format, (void)s;
#endif
            });
    }
    // Equalisation changes its input: both sides start every run from a
    // fresh copy of the frame (ours copied outside the timing, OpenCV's
    // written into a second frame).
    for (const EqualizeContent& content : kEqualizeContents) {
        const auto make = content.make;
        pairs.Add(
            "equalize", std::string("gray8-") + content.name,
            [make](benchmark::State& s) {
                CImgBuff source, image;
                make(source);
                image.CopyFrom(&source);
                const ImgRect r{0, 0, kWidth - 1, kHeight - 1};
                kvbench::TimedFresh(
                    s, [&] { std::memcpy(image.buffer->pixels, source.buffer->pixels, size_t(kWidth) * kHeight); },
                    [&] { ImgFlattenHistogram(&image, &r); });
            },
            [make](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
                CImgBuff source;
                make(source);
                cv::Mat m = kvbench::Wrap(source), out(kHeight, kWidth, CV_8UC1);
                kvbench::Timed(s, [&] { cv::equalizeHist(m, out); });
#else
                (void)make, (void)s;
#endif
            });
    }
    for (int32_t format : {kImgGray8, kImgRgb8})
        for (bool newdst : {false, true}) {
            const std::string label = std::string(format == kImgRgb8 ? "rgb8" : "gray8") + (newdst ? "-newdst" : "");
            pairs.Add(
                "upconvert16", label,
                [format](benchmark::State& s) {
                    CImgBuff source, image;
                    Fill(source, format);
                    kvbench::TimedFresh(s, [&] { image.CopyFrom(&source); }, [&] { ImgUpConvertDepth(&image, 16); });
                },
                [format, newdst](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
                    CImgBuff source;
                    Fill(source, format);
                    const cv::Mat m = kvbench::Wrap(source);
                    const int wideType = format == kImgRgb8 ? CV_16UC3 : CV_16UC1;
                    cv::Mat wide(kHeight, kWidth, wideType), kept;
                    // Widen every band, then blur every band (a band's blur
                    // reads its neighbours' widened rows).
                    const auto bands = [&](cv::Mat& out) {
                        out.create(kHeight, kWidth, wideType);
                        kvbench::Banded(m, wide, [&](const cv::Mat& a, cv::Mat& b) { a.convertTo(b, wideType, 257.0); });
                        kvbench::Banded(wide, out, [](const cv::Mat& a, cv::Mat& b) { cv::blur(a, b, cv::Size(3, 3)); });
                    };
                    const auto one = [&](cv::Mat& out) {
                        cv::Mat w;
                        m.convertTo(w, wideType, 257.0);
                        cv::blur(w, out, cv::Size(3, 3));
                    };
                    if (!kvbench::BandsMatchOneCall(s, kept, one, bands)) return;
                    kvbench::Timed(s, [&] {
                        if (newdst) {
                            cv::Mat fresh;
                            bands(fresh);
                            benchmark::DoNotOptimize(fresh.data);
                        } else {
                            bands(kept);
                        }
                    });
#else
                    (void)format, (void)newdst, (void)s;
#endif
                });
        }

    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-10s %12s %12s %10s\n", "frame", "chain ms", "kernels ms", "overhead");
    for (const char* label : {"rgb8", "gray16"}) {
        const double c = reporter.Time(std::string("chain/") + label);
        const double k = reporter.Time(std::string("kernels/") + label);
        std::printf("%-10s %12.2f %12.2f %9.1f%%\n", label, c, k, k > 0 ? (c / k - 1.0) * 100.0 : 0.0);
    }
    pairs.Print(reporter);
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

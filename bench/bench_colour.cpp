// Colour kernels beside OpenCV, one thread and all threads on both sides,
// with a ratio table at the end; the whole run once per vector level from
// AVX2 up, OpenCV capped alike (bench_caps.h). Pinned to two cores
// (taskset -c 6,7, or make bench BENCH_CPUS=6,7), "all" is two threads on
// both sides.
//  - ImgBayer mode 1 (linear) against cv::cvtColor Bayer to RGB, mode 2
//    (adaptive colour plane) against its edge-aware variant, on 8- and
//    16-bit RGGB mosaics of 4096 x 3072. Each of our runs starts from the
//    grey mosaic again (restored outside the timing), since the kernel
//    turns it into colour.
//  - ImgExtractComponent grey, R, S, V and L* of an RGB8 frame of 4096 x
//    3072 against cvtColor to grey, extractChannel, cvtColor to HSV (full
//    range) and to L*a*b*.
//  - Composing 1920 x 1080 from three 8-bit grey channels in RGB and in
//    L*a*b*, against cv::merge and cv::cvtColor(COLOR_Lab2RGB). The L*a*b*
//    peer runs twice: from the same three 8-bit channels (merged, then its
//    8-bit conversion: "from 8-bit"), and from L*a*b* floats prepared
//    outside the timing ("from floats"), which leaves out the part of the
//    work that turns channels into its input.
// The results differ (OpenCV's edge-aware variant is another method, and
// its colour conversions use fixed-point tables): compare times only.
//
// Like for like: every output, ours and OpenCV's, is made before the
// timing by a first untimed run of each side. extractChannel and merge run
// on one thread whatever setNumThreads says, so with more threads their
// peers run in as many horizontal bands; cvtColor spreads its own rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "app/composite_ui.h"
#include "bench_caps.h"
#include "bench_frames.h"
#include "bench_support.h"
#include "image/kernels/kernels.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kW = 4096, kH = 3072;

// A smooth picture with a little noise, as a sensor would see it.
const CImgBuff& Picture(int32_t format) {
    static CImgBuff frames[10];
    CImgBuff& f = frames[format];
    if (!f.buffer->pixels) {
        f.buffer->Create(kW, kH, format);
        std::mt19937 rng(format);
        C_ImgBuff& b = *f.buffer;
        const int ch = format == kImgRgb8 ? 3 : 1;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                for (int c = 0; c < ch; ++c) {
                    const double v = 0.5 + 0.35 * std::sin(0.013 * x + 0.9 * c) * std::cos(0.011 * y - 0.5 * c) +
                                     0.1 * std::sin(0.17 * x + 0.13 * y) + 0.04 * ((rng() >> 24) / 255.0 - 0.5);
                    const double cl = std::min(1.0, std::max(0.0, v));
                    const uint64_t i = (uint64_t(y) * kW + x) * ch + c;
                    if (format == kImgGray16) reinterpret_cast<uint16_t*>(b.pixels)[i] = uint16_t(cl * 65535);
                    else b.pixels[i] = uint8_t(cl * 255);
                }
    }
    return f;
}

// Our kernels turn the frame into their result: each run starts from the
// frame again (restored untimed).
auto OursBayer(int32_t format, uint32_t mode) {
    return [format, mode](benchmark::State& s) {
        CImgBuff img;
        kvbench::TimedFresh(s, [&] { img.CopyFrom(&Picture(format)); }, [&] { ImgBayer(&img, mode, 2, nullptr, nullptr); });
    };
}

auto PeerBayer(int32_t format, int code) {
    return [format, code](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
        cv::Mat src = kvbench::Wrap(Picture(format)), dst;
        kvbench::Timed(s, [&] { cv::cvtColor(src, dst, code); });
#else
        (void)format, (void)code, (void)s;
#endif
    };
}

auto OursComponent(int32_t code) {
    return [code](benchmark::State& s) {
        CImgBuff img;
        kvbench::TimedFresh(s, [&] { img.CopyFrom(&Picture(kImgRgb8)); },
                            [&] { ImgExtractComponent(&img, code, 0, nullptr); });
    };
}

// code >= 0: a cvtColor conversion; -1: extractChannel of channel 0, in
// bands.
auto PeerComponent(int code) {
    return [code](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
        cv::Mat src = kvbench::Wrap(Picture(kImgRgb8)), dst;
        if (code >= 0) {
            kvbench::Timed(s, [&] { cv::cvtColor(src, dst, code); });
            return;
        }
        const auto bands = [&](cv::Mat& d) {
            kvbench::Banded(src, d, [](const cv::Mat& a, cv::Mat& b) { cv::extractChannel(a, b, 0); });
        };
        if (!kvbench::BandsMatchOneCall(s, dst, [&](cv::Mat& d) { cv::extractChannel(src, d, 0); }, bands)) return;
        kvbench::Timed(s, [&] { bands(dst); });
#else
        (void)code, (void)s;
#endif
    };
}

// --- composing three grey channels ---

constexpr int kComposeW = 1920, kComposeH = 1080;

struct Channels {
    CImgBuff image[3];
#ifdef KV_HAVE_OPENCV
    cv::Mat grey[3];
    cv::Mat lab;  // the L*a*b* floats the channels stand for
#endif
};
Channels g_Channels;

void MakeChannels() {
    std::vector<uint8_t> rgb;
    kvbench::MakeMovingFrame(rgb, kComposeW, kComposeH, 7);
    for (int c = 0; c < 3; ++c) {
        C_ImgBuff* b = g_Channels.image[c].buffer;
        b->Create(kComposeW, kComposeH, kImgGray8);
        for (size_t i = 0; i < static_cast<size_t>(kComposeW) * kComposeH; ++i) b->pixels[i] = rgb[3 * i + c];
#ifdef KV_HAVE_OPENCV
        g_Channels.grey[c] = cv::Mat(kComposeH, kComposeW, CV_8UC1, b->pixels);
#endif
    }
#ifdef KV_HAVE_OPENCV
    cv::Mat f[3];
    g_Channels.grey[0].convertTo(f[0], CV_32F, 100.0 / 255.0);
    g_Channels.grey[1].convertTo(f[1], CV_32F, 1.0, -128.0);
    g_Channels.grey[2].convertTo(f[2], CV_32F, 1.0, -128.0);
    cv::merge(f, 3, g_Channels.lab);
#endif
}

void Compose(benchmark::State& state, int32_t space) {
    const CImgBuff* in[4] = {&g_Channels.image[0], &g_Channels.image[1], &g_Channels.image[2], nullptr};
    CImgBuff result;
    kvbench::Timed(state, [&] {
        if (!ComposeChannels(in, space, &result)) state.SkipWithError("compose failed");
    });
}

enum class PeerInput { kRgb, kLabFrom8Bit, kLabFromFloats };

void PeerCompose([[maybe_unused]] benchmark::State& state, [[maybe_unused]] PeerInput input) {
#ifdef KV_HAVE_OPENCV
    cv::Mat out(kComposeH, kComposeW, CV_8UC3), lab8(kComposeH, kComposeW, CV_8UC3);
    // The three channels merged band by band into `to`.
    const auto merge = [&](cv::Mat& to) {
        kvbench::InBands(kComposeH, [&](int y0, int y1) {
            const cv::Mat band[3] = {g_Channels.grey[0].rowRange(y0, y1), g_Channels.grey[1].rowRange(y0, y1),
                                     g_Channels.grey[2].rowRange(y0, y1)};
            cv::Mat dst = to.rowRange(y0, y1);
            cv::merge(band, 3, dst);
        });
    };
    cv::Mat one;
    cv::merge(g_Channels.grey, 3, one);
    merge(out);
    if (!kvbench::SameMat(one, out)) return state.SkipWithError("the banded peer differs from one call");
    kvbench::Timed(state, [&] {
        if (input == PeerInput::kRgb) {
            merge(out);
        } else if (input == PeerInput::kLabFrom8Bit) {
            // The channels are OpenCV's 8-bit L*a*b* (L x 255 / 100, a + 128, b + 128).
            merge(lab8);
            cv::cvtColor(lab8, out, cv::COLOR_Lab2RGB);
        } else {
            cv::cvtColor(g_Channels.lab, out, cv::COLOR_Lab2RGB);
        }
        benchmark::DoNotOptimize(out.data);
    });
#endif
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (kvbench::RunPerLevel(argv, &status)) return status;
    benchmark::Initialize(&argc, argv);
    PoolStart();
    MakeChannels();
    kvbench::Pairs pairs;
#ifdef KV_HAVE_OPENCV
    const int linear = cv::COLOR_BayerBG2RGB, edge = cv::COLOR_BayerBG2RGB_EA;
#else
    const int linear = 0, edge = 0;
#endif
    for (int32_t f : {kImgGray8, kImgGray16}) {
        const std::string frame = std::string(f == kImgGray8 ? "gray8" : "gray16") + "/4096x3072";
        pairs.Add("bayer linear", frame, OursBayer(f, 1), PeerBayer(f, linear));
        pairs.Add("bayer adaptive", frame, OursBayer(f, 2), PeerBayer(f, edge));
    }
#ifdef KV_HAVE_OPENCV
    const int grey = cv::COLOR_BGR2GRAY, hsv = cv::COLOR_BGR2HSV_FULL, lab = cv::COLOR_BGR2Lab;
#else
    const int grey = 0, hsv = 0, lab = 0;
#endif
    const std::string rgb = "rgb8/4096x3072";
    pairs.Add("component grey", rgb, OursComponent(kComponentGrey), PeerComponent(grey));
    pairs.Add("component R", rgb, OursComponent(kComponentRed), PeerComponent(-1));
    pairs.Add("component S", rgb, OursComponent(kComponentSaturation), PeerComponent(hsv));
    pairs.Add("component V", rgb, OursComponent(kComponentValue), PeerComponent(hsv));
    pairs.Add("component L*", rgb, OursComponent(kComponentLightness), PeerComponent(lab));
    pairs.Add("compose rgb", "1080p", [](benchmark::State& s) { Compose(s, kCompositeRgb); },
              [](benchmark::State& s) { PeerCompose(s, PeerInput::kRgb); });
    pairs.Add("compose lab", "1080p from 8-bit", [](benchmark::State& s) { Compose(s, kCompositeLab); },
              [](benchmark::State& s) { PeerCompose(s, PeerInput::kLabFrom8Bit); });
    pairs.Add("compose lab", "1080p from floats", [](benchmark::State& s) { Compose(s, kCompositeLab); },
              [](benchmark::State& s) { PeerCompose(s, PeerInput::kLabFromFloats); });
    kvbench::RunAndPrint(pairs);
    PoolStop();
    return 0;
}

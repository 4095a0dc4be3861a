// Pixel-format conversion of a 4096 x 3072 frame: C_ImgBuff::ConvertFormat
// beside OpenCV's cvtColor / convertTo on the same pixels, in the same run,
// with one thread and with every processor on both sides; a table of the
// ratios ends the run. OpenCV's RGB -> grey uses other (fixed-point)
// weights: compare times only. Each side runs once before the timing, so
// that kept outputs and caches are made outside it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.h"

#include "image/imgbuff.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 3072;

// One shared source frame per format, filled with a fixed pattern.
const C_ImgBuff& Source(int32_t format) {
    static C_ImgBuff frames[10];
    C_ImgBuff& f = frames[format];
    if (!f.pixels) {
        f.Create(kWidth, kHeight, format);
        uint64_t n = uint64_t(kWidth) * kHeight * f.BytesPerPixel();
        uint32_t s = 12345;
        for (uint64_t i = 0; i < n; ++i) {
            s = s * 1103515245u + 12345u;
            f.pixels[i] = uint8_t(s >> 24);
        }
    }
    return f;
}

// Each run converts a fresh copy of the source (the copy is not timed);
// the first runs before the timing.
void OursConvert(benchmark::State& state, int32_t from, int32_t to) {
    const C_ImgBuff& src = Source(from);
    C_ImgBuff work;
    kvbench::TimedFresh(state, [&] { work.CopyFrom(&src); }, [&] {
        if (!work.ConvertFormat(uint32_t(to))) state.SkipWithError("conversion refused");
        benchmark::DoNotOptimize(work.pixels);
    });
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

#ifdef KV_HAVE_OPENCV
// cvtColor spreads its rows itself; convertTo runs on one thread whatever
// setNumThreads says, so with more threads it runs in as many bands.
void CvConvert(const cv::Mat& src, cv::Mat& dst, int32_t from, int32_t to) {
    if (from == kImgRgb8 && to == kImgGray8) {
        cv::cvtColor(src, dst, cv::COLOR_RGB2GRAY);
    } else if (from == kImgGray8 && to == kImgRgb8) {
        cv::cvtColor(src, dst, cv::COLOR_GRAY2RGB);
    } else {
        dst.create(src.size(), CV_8UC3);  // RGB16 -> RGB8
        kvbench::Banded(src, dst, [](const cv::Mat& a, cv::Mat& b) { a.convertTo(b, CV_8U, 1.0 / 256.0); });
    }
}
#endif

// Like ConvertFormat, each OpenCV conversion produces a new image (the
// destination is allocated in the timed region), or, with `preallocated`,
// writes a destination allocated once outside the timing.
void PeerConvert(benchmark::State& state, int32_t from, int32_t to, bool preallocated) {
#ifdef KV_HAVE_OPENCV
    cv::Mat src = kvbench::Wrap(Source(from));
    cv::Mat kept;
    if (from == kImgRgb16) {
        cv::Mat one;
        src.convertTo(one, CV_8U, 1.0 / 256.0);
        CvConvert(src, kept, from, to);
        if (!kvbench::SameMat(one, kept)) return state.SkipWithError("the banded peer differs from one call");
    }
    kvbench::Timed(state, [&] {
        cv::Mat fresh;
        cv::Mat& dst = preallocated ? kept : fresh;
        CvConvert(src, dst, from, to);
        benchmark::DoNotOptimize(dst.data);
    });
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
#else
    (void)state, (void)from, (void)to, (void)preallocated;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    benchmark::Initialize(&argc, argv);
    const struct {
        const char* name;
        int32_t from, to;
    } conversions[] = {{"rgb8>gray8", kImgRgb8, kImgGray8},
                       {"gray8>rgb8", kImgGray8, kImgRgb8},
                       {"rgb16>rgb8", kImgRgb16, kImgRgb8}};
    kvbench::Pairs pairs;
    for (const auto& c : conversions)
        for (bool preallocated : {true, false}) {
            const int32_t from = c.from, to = c.to;
            pairs.Add(
                std::string("convert ") + c.name, preallocated ? "4096x3072" : "4096x3072-newdst",
                [from, to](benchmark::State& s) { OursConvert(s, from, to); },
                [from, to, preallocated](benchmark::State& s) { PeerConvert(s, from, to, preallocated); });
        }
    kvbench::RunAndPrint(pairs);
    PoolStop();
    return 0;
}

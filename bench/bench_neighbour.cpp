// Neighbourhood filters beside OpenCV on 4096 x 3072 frames of noise
// (grey8, RGB8, grey16): the integer convolution at 3 x 3 against
// cv::GaussianBlur (its kernel {1,2,1; 2,4,2; 1,2,1} is separable, and
// GaussianBlur is OpenCV's fastest way to apply it), at 5 x 5 and the double
// 3 x 3 against cv::filter2D, the median at 3 and 5 against cv::medianBlur.
// One thread and all threads, with a ratio table at the end; the whole run
// once per vector level from AVX2 up, OpenCV capped alike (bench_caps.h).
// The medians also run cold, every cache evicted before each run, in the
// row below the warm one.
// Pinned to two cores (taskset -c 6,7), "all" is two threads on both sides.
//
// Like for like: every run of ours starts from the noise again (restored
// outside the timing, as our filters work in place); every output, ours and
// the peer's, is made before the timing; filter2D and medianBlur run on one
// thread whatever setNumThreads says, so with more threads their peers run
// in as many horizontal bands, checked once to give the one call's result.
// Results differ at the borders (OpenCV reflects, ours clips the window) and
// in rounding (ours truncates; the differences inside the frame are printed
// for the 3 x 3 row): compare times only.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_caps.h"
#include "bench_support.h"
#include "image/kernels/kernels.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Frame {
    const char* name;
    int32_t format;
};

const CImgBuff& Noise(int32_t format) {
    static CImgBuff frames[10];
    CImgBuff& f = frames[format];
    if (!f.buffer->pixels) {
        f.buffer->Create(4096, 3072, format);
        std::mt19937 rng(format);
        const uint64_t n = uint64_t(4096) * 3072 * f.buffer->BytesPerPixel();
        for (uint64_t i = 0; i < n; ++i) f.buffer->pixels[i] = static_cast<uint8_t>(rng() >> 24);
    }
    return f;
}

uint64_t Bytes(const CImgBuff& img) { return uint64_t(img.buffer->width) * img.buffer->height * img.buffer->BytesPerPixel(); }

// Ours works in place: each run starts from the noise (restored untimed,
// and then evicted from the caches for the cold rows).
template <class Op>
auto Ours(int32_t format, Op op, bool cold = false) {
    return [format, op, cold](benchmark::State& s) {
        CImgBuff img;
        img.CopyFrom(&Noise(format));
        kvbench::TimedFresh(
            s,
            [&] {
                PoolParallelCopy(img.buffer->pixels, Noise(format).buffer->pixels, Bytes(img));
                if (cold) kvbench::Evict();
            },
            [&] { op(img); });
    };
}

const int32_t k3[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
const double d3[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
int32_t k5[25];

#ifdef KV_HAVE_OPENCV
cv::Mat Kernel5() {
    cv::Mat k(5, 5, CV_32F);
    int sum = 0;
    for (int v : k5) sum += v;
    for (int i = 0; i < 25; ++i) k.at<float>(i / 5, i % 5) = float(k5[i]) / sum;
    return k;
}

// filter2D in bands (it reads the rows beyond a band from the frame).
auto PeerFilter2D(int32_t format, cv::Mat k) {
    return [format, k](benchmark::State& s) {
        const cv::Mat src = kvbench::Wrap(Noise(format));
        cv::Mat dst;
        const auto bands = [&](cv::Mat& d) { kvbench::Banded(src, d, [&](const cv::Mat& a, cv::Mat& b) { cv::filter2D(a, b, -1, k); }); };
        if (!kvbench::BandsMatchOneCall(s, dst, [&](cv::Mat& d) { cv::filter2D(src, d, -1, k); }, bands)) return;
        kvbench::Timed(s, [&] { bands(dst); });
    };
}

// medianBlur in bands with their neighbours' rows (it takes a band for
// the whole image).
auto PeerMedian(int32_t format, int n, bool cold = false) {
    return [format, n, cold](benchmark::State& s) {
        const cv::Mat src = kvbench::Wrap(Noise(format));
        cv::Mat dst;
        kvbench::HaloBands halo;
        const auto bands = [&](cv::Mat& d) { halo.Run(src, d, n / 2, [&](const cv::Mat& a, cv::Mat& b) { cv::medianBlur(a, b, n); }); };
        if (!kvbench::BandsMatchOneCall(s, dst, [&](cv::Mat& d) { cv::medianBlur(src, d, n); }, bands)) return;
        if (cold) {
            kvbench::TimedCold(s, [&] { bands(dst); });
        } else {
            kvbench::Timed(s, [&] { bands(dst); });
        }
    };
}

// GaussianBlur runs on every thread by itself.
auto PeerGaussian(int32_t format) {
    return [format](benchmark::State& s) {
        const cv::Mat src = kvbench::Wrap(Noise(format));
        cv::Mat dst;
        kvbench::Timed(s, [&] { cv::GaussianBlur(src, dst, cv::Size(3, 3), 0, 0); });
    };
}

// Inside the frame (away from the border rules): how often and by how much
// ours, filter2D and GaussianBlur differ on the 3 x 3 kernel.
void PrintThreeByThreeDifferences() {
    std::printf("\n3 x 3 {1,2,1; 2,4,2; 1,2,1} / 16 inside the frame (ours truncates, OpenCV rounds):\n");
    for (const Frame f : {Frame{"gray8", kImgGray8}, Frame{"rgb8", kImgRgb8}, Frame{"gray16", kImgGray16}}) {
        CImgBuff img;
        img.CopyFrom(&Noise(f.format));
        ImgConvolve(&img, 3, k3, 1, 0, nullptr);
        const cv::Mat src = kvbench::Wrap(Noise(f.format)), ours = kvbench::Wrap(img);
        cv::Mat gauss, filt, k(3, 3, CV_32F);
        for (int i = 0; i < 9; ++i) k.at<float>(i / 3, i % 3) = k3[i] / 16.0f;
        cv::GaussianBlur(src, gauss, cv::Size(3, 3), 0, 0);
        cv::filter2D(src, filt, -1, k);
        const cv::Rect inner(1, 1, src.cols - 2, src.rows - 2);
        const auto compare = [&](const cv::Mat& a, const cv::Mat& b, double* maxDiff, double* share) {
            cv::Mat d;
            cv::absdiff(a(inner), b(inner), d);
            *maxDiff = cv::norm(d, cv::NORM_INF);
            *share = double(cv::countNonZero(d.reshape(1))) / double(d.total() * d.channels());
        };
        double m1, s1, m2, s2;
        compare(ours, gauss, &m1, &s1);
        compare(filt, gauss, &m2, &s2);
        std::printf("  %-7s ours vs GaussianBlur: max %g, %.1f%% of samples; filter2D vs GaussianBlur: max %g, %.1f%%\n",
                    f.name, m1, 100 * s1, m2, 100 * s2);
    }
}
#else
auto PeerFilter2D(int32_t, int) { return [](benchmark::State&) {}; }
auto PeerMedian(int32_t, int, bool = false) { return [](benchmark::State&) {}; }
auto PeerGaussian(int32_t) { return [](benchmark::State&) {}; }
#endif

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (kvbench::RunPerLevel(argv, &status)) return status;
    benchmark::Initialize(&argc, argv);
    PoolStart();
    for (int i = 0; i < 25; ++i) k5[i] = 1 + (i % 5 == 2) + (i / 5 == 2);
    kvbench::Pairs pairs;
    for (const Frame f : {Frame{"gray8", kImgGray8}, Frame{"rgb8", kImgRgb8}, Frame{"gray16", kImgGray16}}) {
        const int32_t format = f.format;
#ifdef KV_HAVE_OPENCV
        cv::Mat d3k(3, 3, CV_64F);
        for (int i = 0; i < 9; ++i) d3k.at<double>(i / 3, i % 3) = d3[i] / 16.0;
        const cv::Mat k5m = Kernel5();
#else
        const int d3k = 0, k5m = 0;
#endif
        pairs.Add("convolve 3x3", f.name, Ours(format, [](CImgBuff& i) { ImgConvolve(&i, 3, k3, 1, 0, nullptr); }),
                  PeerGaussian(format));
        pairs.Add("convolve 5x5", f.name, Ours(format, [](CImgBuff& i) { ImgConvolve(&i, 5, k5, 1, 0, nullptr); }),
                  PeerFilter2D(format, k5m));
        pairs.Add("convolve3x3 double", f.name, Ours(format, [](CImgBuff& i) { ImgConvolve3x3(&i, 0, d3); }),
                  PeerFilter2D(format, d3k));
        for (int n : {3, 5})
            for (bool cold : {false, true})
                pairs.Add("median " + std::to_string(n) + (cold ? " cold" : ""), f.name,
                          Ours(format, [n](CImgBuff& i) { ImgMedian(&i, n, nullptr); }, cold), PeerMedian(format, n, cold));
    }
    kvbench::RunAndPrint(pairs);
#ifdef KV_HAVE_OPENCV
    PrintThreeByThreeDifferences();
#endif
    PoolStop();
    return 0;
}

// The comparison of two whole 1080p RGB frames (ImgCompareImages), by mean
// absolute difference and by correlation, with one thread and with every
// processor; and of two 64 x 64 grey cuts. The peer of the correlation is cv::matchTemplate with
// TM_CCOEFF_NORMED on frames of the same size (one position); it normalises
// by the centred norms where ours divides by the raw ones: compare times
// only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_support.h"
#include "image/kernels/image_compare.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;

// A frame of fixed noise; b is half a and half other noise.
void Frames(CImgBuff& a, CImgBuff& b) {
    a.buffer->Create(kWidth, kHeight, kImgRgb8);
    b.buffer->Create(kWidth, kHeight, kImgRgb8);
    uint32_t s = 1;
    const uint64_t n = uint64_t(kWidth) * kHeight * 3;
    for (uint64_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        a.buffer->pixels[i] = uint8_t(s >> 24);
        s = s * 1103515245u + 12345u;
        b.buffer->pixels[i] = uint8_t((a.buffer->pixels[i] + (s >> 24)) / 2);
    }
}

// The timed loop of a comparison row. range(0): method (0 difference,
// 1 correlation); range(1): all threads.
void CompareLoop(benchmark::State& state, CImgBuff& a, CImgBuff& b, const std::string& what) {
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    const int32_t method = static_cast<int32_t>(state.range(0));
    double score = ImgCompareImages(&a, &b, 0, 0, method, 0);
    for (auto _ : state) {
        score = ImgCompareImages(&a, &b, 0, 0, method, 0);
        benchmark::DoNotOptimize(score);
    }
    state.SetLabel(what + (method ? "correlation" : "difference") + (state.range(1) ? " all threads" : " one thread"));
}

// range(0): method (0 difference, 1 correlation); range(1): all threads.
void BM_Compare(benchmark::State& state) {
    static CImgBuff a, b;
    if (!a.buffer->pixels) Frames(a, b);
    CompareLoop(state, a, b, "");
}
BENCHMARK(BM_Compare)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// Two 64 x 64 grey cuts, as a tracker or an alignment compares them: a
// call of a few microseconds, where a hand-off to the pool costs as much.
// range(0): method; range(1): all threads.
void BM_CompareCut(benchmark::State& state) {
    static CImgBuff a, b;
    if (!a.buffer->pixels) {
        CImgBuff fa, fb;
        Frames(fa, fb);
        a.buffer->Create(64, 64, kImgGray8);
        b.buffer->Create(64, 64, kImgGray8);
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                a.buffer->pixels[y * 64 + x] = fa.buffer->pixels[(y * kWidth + x) * 3];
                b.buffer->pixels[y * 64 + x] = fb.buffer->pixels[(y * kWidth + x) * 3];
            }
    }
    CompareLoop(state, a, b, "64 x 64 ");
}
BENCHMARK(BM_CompareCut)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

#ifdef KV_HAVE_OPENCV
void BM_CompareOpenCv(benchmark::State& state) {
    static CImgBuff a, b;
    if (!a.buffer->pixels) Frames(a, b);
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    const cv::Mat ma(kHeight, kWidth, CV_8UC3, a.buffer->pixels), mb(kHeight, kWidth, CV_8UC3, b.buffer->pixels);
    cv::Mat result;
    cv::matchTemplate(ma, mb, result, cv::TM_CCOEFF_NORMED);
    for (auto _ : state) {
        cv::matchTemplate(ma, mb, result, cv::TM_CCOEFF_NORMED);
        benchmark::DoNotOptimize(result.data);
    }
    state.SetLabel(state.range(1) ? "matchTemplate all threads" : "matchTemplate one thread");
}
BENCHMARK(BM_CompareOpenCv)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) { return kvbench::RunWithPool(argc, argv); }

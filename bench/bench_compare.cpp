// The comparison of two whole 1080p RGB frames (ImgCompareImages), by mean
// absolute difference and by correlation, with one thread and with every
// processor, warm and cold (every cache evicted before each run); and of two
// 64 x 64 grey cuts. Beside it, over the same bytes: a plain loop summing
// |a - b| (the floor a difference can hope for), and the peers:
// cv::norm(a, b, NORM_L1), cv::absdiff into a kept output then cv::sum, and
// for the correlation cv::matchTemplate with TM_CCOEFF_NORMED on frames of
// the same size (one position), which normalises by the centred norms where
// ours divides by the raw ones: compare times only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench_pairs.h"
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

// The two whole frames, made once.
struct FramePair {
    CImgBuff a, b;
    FramePair() { Frames(a, b); }
};
FramePair& Whole() {
    static FramePair pair;
    return pair;
}

// Warm (the frames in the caches from the run before) or cold.
template <class Op>
void Loop(benchmark::State& state, bool cold, Op&& op) {
    if (cold) kvbench::TimedCold(state, op);
    else kvbench::Timed(state, op);
}

std::string Threads(benchmark::State& state) { return state.range(1) ? " all threads" : " one thread"; }
std::string Warmth(bool cold) { return cold ? " cold" : ""; }

// range(0): method (0 difference, 1 correlation); range(1): all threads;
// range(2): cold.
void BM_Compare(benchmark::State& state) {
    FramePair& f = Whole();
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    const int32_t method = static_cast<int32_t>(state.range(0));
    Loop(state, state.range(2) != 0, [&] { benchmark::DoNotOptimize(ImgCompareImages(&f.a, &f.b, 0, 0, method, 0)); });
    state.SetLabel(std::string(method ? "correlation" : "difference") + Threads(state) + Warmth(state.range(2) != 0));
}
BENCHMARK(BM_Compare)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// The plain sum of |a - b| over the same bytes, as the compiler makes the
// loop (a row's sum fits 32 bits, which it sums a vector at a time); all
// threads: rows split over the pool. range(0): unused (0); range(1): all
// threads; range(2): cold.
uint64_t PlainSum(const uint8_t* a, const uint8_t* b, uint64_t rows, uint64_t row) {
    uint64_t sum = 0;
    for (uint64_t r = 0; r < rows; ++r, a += row, b += row) {
        uint32_t part = 0;
        for (uint64_t i = 0; i < row; ++i) part += static_cast<uint32_t>(std::abs(int32_t{a[i]} - int32_t{b[i]}));
        sum += part;
    }
    return sum;
}
uint64_t PlainSumOfFrames(const FramePair& f) {
    constexpr uint64_t kRow = uint64_t(kWidth) * 3;
    std::atomic<uint64_t> total{0};
    auto rows = [&](uint64_t first, uint64_t count) {
        total += PlainSum(f.a.buffer->pixels + first * kRow, f.b.buffer->pixels + first * kRow, count, kRow);
    };
    PoolParallelRun(kHeight, rows);
    return total.load();
}
void BM_ComparePlainSum(benchmark::State& state) {
    FramePair& f = Whole();
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    Loop(state, state.range(2) != 0, [&] { benchmark::DoNotOptimize(PlainSumOfFrames(f)); });
    state.SetLabel("plain sum of |a - b|" + Threads(state) + Warmth(state.range(2) != 0));
}
BENCHMARK(BM_ComparePlainSum)->ArgsProduct({{0}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Two 64 x 64 grey cuts, as a tracker or an alignment compares them: a
// call of a few microseconds, where a hand-off to the pool costs as much.
// range(0): method; range(1): all threads.
void BM_CompareCut(benchmark::State& state) {
    static CImgBuff a, b;
    if (!a.buffer->pixels) {
        FramePair& f = Whole();
        a.buffer->Create(64, 64, kImgGray8);
        b.buffer->Create(64, 64, kImgGray8);
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                a.buffer->pixels[y * 64 + x] = f.a.buffer->pixels[(y * kWidth + x) * 3];
                b.buffer->pixels[y * 64 + x] = f.b.buffer->pixels[(y * kWidth + x) * 3];
            }
    }
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    const int32_t method = static_cast<int32_t>(state.range(0));
    kvbench::Timed(state, [&] { benchmark::DoNotOptimize(ImgCompareImages(&a, &b, 0, 0, method, 0)); });
    state.SetLabel(std::string("64 x 64 ") + (method ? "correlation" : "difference") + Threads(state));
}
BENCHMARK(BM_CompareCut)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

#ifdef KV_HAVE_OPENCV
// range(0): 0 cv::norm(NORM_L1), 1 cv::absdiff then cv::sum, 2
// matchTemplate; range(1): all threads; range(2): cold.
void BM_CompareOpenCv(benchmark::State& state) {
    FramePair& f = Whole();
    kvbench::SetThreads(state.range(1) ? PoolGetProcessorCount() : 1);
    const cv::Mat ma(kHeight, kWidth, CV_8UC3, f.a.buffer->pixels), mb(kHeight, kWidth, CV_8UC3, f.b.buffer->pixels);
    cv::Mat out;
    const bool cold = state.range(2) != 0;
    static const char* const kNames[] = {"norm L1", "absdiff + sum", "matchTemplate"};
    switch (state.range(0)) {
        case 0: Loop(state, cold, [&] { benchmark::DoNotOptimize(cv::norm(ma, mb, cv::NORM_L1)); }); break;
        case 1:
            Loop(state, cold, [&] {
                cv::absdiff(ma, mb, out);
                benchmark::DoNotOptimize(cv::sum(out));
            });
            break;
        default:
            Loop(state, cold, [&] {
                cv::matchTemplate(ma, mb, out, cv::TM_CCOEFF_NORMED);
                benchmark::DoNotOptimize(out.data);
            });
    }
    state.SetLabel(kNames[state.range(0)] + Threads(state) + Warmth(cold));
}
BENCHMARK(BM_CompareOpenCv)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
#endif

// The whole-frame comparison beside the plain sum of |a - b| (and OpenCV's
// L1 norm) in pairs (bench_pairs.h): the ratio is what the comparison costs
// over the floor, one thread and all, warm and cold.
void PairedComparisons(int pairs) {
    FramePair& f = Whole();
    kvbench::PrintPairsHeader("ours", "floor");
    for (uint64_t t : {uint64_t(1), PoolGetProcessorCount()}) {
        kvbench::SetThreads(t);
#ifdef KV_HAVE_OPENCV
        const cv::Mat ma(kHeight, kWidth, CV_8UC3, f.a.buffer->pixels), mb(kHeight, kWidth, CV_8UC3, f.b.buffer->pixels);
#endif
        for (bool cold : {false, true}) {
            const auto prep = [&] {
                if (cold) kvbench::Evict();
            };
            const std::string suffix = "/t" + std::to_string(t) + (cold ? " cold" : " warm");
            for (int32_t method : {0, 1}) {
                const auto ours = [&] { benchmark::DoNotOptimize(ImgCompareImages(&f.a, &f.b, 0, 0, method, 0)); };
                kvbench::PrintPairs(std::string(method ? "correlation" : "difference") + " / plain sum" + suffix,
                                    kvbench::TimePairs(pairs, prep, ours, [&] { benchmark::DoNotOptimize(PlainSumOfFrames(f)); }));
#ifdef KV_HAVE_OPENCV
                if (method == 0)
                    kvbench::PrintPairs("difference / cv::norm L1" + suffix,
                                        kvbench::TimePairs(pairs, prep, ours, [&] { benchmark::DoNotOptimize(cv::norm(ma, mb, cv::NORM_L1)); }));
#endif
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // KV_BENCH_PAIRS=<count>: the pairs as well (with --benchmark_filter=none
    // alone).
    const char* pairs = std::getenv("KV_BENCH_PAIRS");
    if (pairs && std::atoi(pairs) > 0) PairedComparisons(std::atoi(pairs));
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

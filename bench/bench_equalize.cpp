// Histogram equalisation beside cv::equalizeHist on the same 8-bit grey
// frames, in the same run, with one thread and with every processor on both
// sides (our pool's thread count and cv::setNumThreads; equalizeHist splits
// its histogram and its table over OpenCV's threads). Contents: uniform
// noise (coarse classes), "noise" (short runs of one level plus a little
// noise), sixteen levels at random, a ramp in tiles of 8 x 8 with 20
// levels of noise (a camera's frame of a smooth scene, near where the
// sample turns from exact classes to coarse ones), two halves, a checker
// with two bits of noise, a ramp and a constant frame. The whole run once
// per vector level from AVX2 up, OpenCV capped alike (bench_caps.h);
// pinned to two cores (taskset -c 6,7), "all" is two threads on both
// sides.
//
// The peer writes into an output made before the timing; ours starts every
// run from a fresh copy of the frame (untimed), since it works in place.
// Every frame also runs cold, every cache evicted before each run (untimed),
// in the row below the warm one.
// The two do not compute the same levels (ours ranks ties by neighbourhood):
// compare times only.
// KV_BENCH_PAIRS=<count> also times ours and the peer in pairs
// (bench_pairs.h), one thread and all, warm and cold, on the contents
// whose ratio is watched (uniform noise, "noise", sixteen levels, the
// ramp with noise) at 0.5, 2 and 12.6 MP (--benchmark_filter=none for the
// pairs alone).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_caps.h"
#include "bench_pairs.h"
#include "bench_support.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Content {
    const char* name;
    uint8_t (*level)(int32_t x, int32_t y, int32_t w, uint32_t noise, uint64_t i);
};
const Content kContents[] = {
    {"uniform", [](int32_t, int32_t, int32_t, uint32_t n, uint64_t) { return uint8_t(n >> 8); }},
    {"noise", [](int32_t, int32_t, int32_t, uint32_t n, uint64_t i) { return uint8_t((i / 7 % 200) + (n >> 13)); }},
    {"16levels", [](int32_t, int32_t, int32_t, uint32_t n, uint64_t) { return uint8_t((n & 15) * 16); }},
    {"ramp-noise20", [](int32_t x, int32_t y, int32_t, uint32_t n, uint64_t) { return uint8_t((x / 8 + y / 8) % 237 + n % 20); }},
    {"halves40-200", [](int32_t x, int32_t, int32_t w, uint32_t, uint64_t) { return uint8_t(x < w / 2 ? 40 : 200); }},
    {"checker-2bit",
     [](int32_t x, int32_t y, int32_t, uint32_t n, uint64_t) { return uint8_t(((x / 64 + y / 64) % 2 ? 200 : 20) + (n & 3)); }},
    {"ramp", [](int32_t x, int32_t, int32_t w, uint32_t, uint64_t) { return uint8_t(int64_t(x) * 256 / w); }},
    {"constant", [](int32_t, int32_t, int32_t, uint32_t, uint64_t) { return uint8_t(128); }},
};

void FillContent(CImgBuff& img, int32_t w, int32_t h, const Content& c) {
    img.buffer->Create(w, h, kImgGray8);
    uint32_t s = 12345;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            const uint64_t i = uint64_t(y) * uint64_t(w) + uint64_t(x);
            img.buffer->pixels[i] = c.level(x, y, w, s >> 16, i);
        }
}

void RunOurs(benchmark::State& state, int32_t w, int32_t h, const Content& c, bool cold) {
    CImgBuff source, work;
    FillContent(source, w, h, c);
    work.CopyFrom(&source);
    const uint64_t bytes = uint64_t(w) * uint64_t(h);
    kvbench::TimedFresh(state,
                        [&] {
                            PoolParallelCopy(work.buffer->pixels, source.buffer->pixels, bytes);
                            if (cold) kvbench::Evict();
                        },
                        [&] {
                            ImgFlattenHistogram(&work, nullptr);
                            benchmark::DoNotOptimize(work.buffer->pixels);
                        });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void RunPeer(benchmark::State& state, int32_t w, int32_t h, const Content& c, bool cold) {
#ifdef KV_HAVE_OPENCV
    CImgBuff source;
    FillContent(source, w, h, c);
    cv::Mat src = kvbench::Wrap(source), dst(h, w, CV_8UC1);
    const auto op = [&] {
        cv::equalizeHist(src, dst);
        benchmark::DoNotOptimize(dst.data);
    };
    if (cold) kvbench::TimedCold(state, op);
    else kvbench::Timed(state, op);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w) * int64_t(h));
#else
    (void)state, (void)w, (void)h, (void)c, (void)cold;
#endif
}

// Ours and equalizeHist in pairs on each watched content and size.
void PairedEqualisation(int pairs) {
#ifdef KV_HAVE_OPENCV
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{960, 540}, {1920, 1080}, {4096, 3072}};
    kvbench::PrintPairsHeader("ours", "equalizeHist");
    std::vector<uint64_t> counts{1};
    if (PoolGetProcessorCount() > 1) counts.push_back(PoolGetProcessorCount());
    for (uint64_t t : counts) {
        kvbench::SetThreads(t);
        for (const Size& z : sizes)
            for (const Content* c : {&kContents[0], &kContents[1], &kContents[2], &kContents[3]})
                for (bool cold : {false, true}) {
                    CImgBuff source, work;
                    FillContent(source, z.w, z.h, *c);
                    work.CopyFrom(&source);
                    const uint64_t bytes = uint64_t(z.w) * uint64_t(z.h);
                    cv::Mat src = kvbench::Wrap(source), dst(z.h, z.w, CV_8UC1);
                    const auto prep = [&] {
                        PoolParallelCopy(work.buffer->pixels, source.buffer->pixels, bytes);
                        if (cold) kvbench::Evict();
                    };
                    const auto ours = [&] { benchmark::DoNotOptimize(ImgFlattenHistogram(&work, nullptr)); };
                    const auto peer = [&] {
                        cv::equalizeHist(src, dst);
                        benchmark::DoNotOptimize(dst.data);
                    };
                    kvbench::PrintPairs(std::to_string(z.w) + "x" + std::to_string(z.h) + "-" + c->name + "/t" + std::to_string(t) +
                                            (cold ? " cold" : " warm"),
                                        kvbench::TimePairs(pairs, prep, ours, peer));
                }
    }
#else
    (void)pairs;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (kvbench::RunPerLevel(argv, &status)) return status;
    benchmark::Initialize(&argc, argv);
    PoolStart();
    kvbench::Pairs pairs;
    const auto add = [&](const std::string& frame, int32_t w, int32_t h, const Content& c) {
        for (bool cold : {false, true})
            pairs.Add(cold ? "equalize cold" : "equalize", frame, [w, h, &c, cold](benchmark::State& s) { RunOurs(s, w, h, c, cold); },
                      [w, h, &c, cold](benchmark::State& s) { RunPeer(s, w, h, c, cold); });
    };
    for (const Content& c : kContents) add(std::string("1920x1080-") + c.name, 1920, 1080, c);
    add("4096x3072-uniform", 4096, 3072, kContents[0]);
    kvbench::RunAndPrint(pairs);
    const char* paired = std::getenv("KV_BENCH_PAIRS");
    if (paired && std::atoi(paired) > 0) PairedEqualisation(std::atoi(paired));
    kvbench::SetThreads(PoolGetProcessorCount());
    PoolStop();
    return 0;
}

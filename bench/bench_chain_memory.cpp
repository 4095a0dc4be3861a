// A steady chain run: the filters with the largest work buffers (zoom,
// projective transformation, binary expansion, 5 x 5 median, depth
// up-conversion; tests/filters/processing/support/heavy_chain.h) on the
// chain worker over 4096 x 3072 RGB8 frames, two pictures in turn, as a
// movie plays. Each iteration is one frame after two frames of warm-up; the
// counters give the minor page faults per frame (first touches of fresh
// pages, about 30 us each on a virtual machine) and their share of a
// frame's pages. One thread and every processor; no peer.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../tests/filters/processing/support/heavy_chain.h"
#include "bench_support.h"
#include "filters/core/filterctrl.h"
#include "image/imgbuff.h"
#include "image/pool.h"

namespace {

constexpr int32_t kWidth = 4096, kHeight = 3072;

int64_t MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Ctrl : CFilterCtrl {
    ~Ctrl() override { StopWorker(); }
};

void Noise(CImgBuff& image, uint32_t seed) {
    image.buffer->Create(kWidth, kHeight, kImgRgb8);
    std::mt19937 rng(seed);
    const uint64_t n = uint64_t(kWidth) * kHeight * 3;
    for (uint64_t i = 0; i < n; ++i) image.buffer->pixels[i] = static_cast<uint8_t>(rng());
}

void SteadyChain(benchmark::State& state) {
    Ctrl ctrl;
    ctrl.SetSourceFormat(kWidth, kHeight, 3, 1000);
    if (!kvtest::AddHeavyChain(ctrl, kWidth, kHeight)) return state.SkipWithError("chain not made");
    CImgBuff sources[2], result;
    Noise(sources[0], 11);
    Noise(sources[1], 12);
    uint64_t frame = 0;
    for (; frame < 2; ++frame) ctrl.RequestRun(&result, &sources[frame % 2], frame, 0);
    const int64_t before = MinorFaults();
    for (auto _ : state) {
        ctrl.RequestRun(&result, &sources[frame % 2], frame, 0);
        ++frame;
    }
    const double faults = double(MinorFaults() - before);
    const double pages = double(kWidth) * kHeight * 3 / 4096;
    state.counters["faults/frame"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    state.counters["%pages"] = benchmark::Counter(faults * 100 / pages, benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    PoolStart();
    benchmark::Initialize(&argc, argv);
    std::vector<uint64_t> threads{1};
    if (PoolGetProcessorCount() > 1) threads.push_back(PoolGetProcessorCount());
    for (uint64_t t : threads)
        benchmark::RegisterBenchmark(("steady chain/4096x3072 rgb8/t" + std::to_string(t)).c_str(),
                                     [t](benchmark::State& s) {
                                         kvbench::SetThreads(t);
                                         SteadyChain(s);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(18);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

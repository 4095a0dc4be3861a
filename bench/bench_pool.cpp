// Worker pool: parallel byte copy and fill against single-threaded
// memcpy/memset on 256 MiB, the cost of one parallel-for dispatch, and
// calls of two ranges and of many at one thread against two: a bare call
// and equalisation of a 1080p 8-bit frame. Pin it to two cores
// (taskset -c 6,7); the "two threads / one" lines below 1 mean two threads
// are faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/imgbuff.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;

// Source and destination, touched once so page faults stay out of the timing.
struct Buffers {
    std::vector<uint8_t> src = std::vector<uint8_t>(kBytes, 0x5A);
    std::vector<uint8_t> dst = std::vector<uint8_t>(kBytes, 0x01);
};

Buffers& Shared() {
    static Buffers b;
    return b;
}

void BM_PoolParallelCopy(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(PoolParallelCopy(b.dst.data(), b.src.data(), kBytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Memcpy(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(std::memcpy(b.dst.data(), b.src.data(), kBytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_PoolParallelZero(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(PoolParallelZero(b.dst.data(), kBytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Memset(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(std::memset(b.dst.data(), 0, kBytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void TouchRange(void* ctx, uint64_t first, uint64_t count) {
    benchmark::DoNotOptimize(ctx);
    benchmark::DoNotOptimize(first + count);
}

// One dispatch of 2P tiny ranges: posting, waking the workers, waiting.
void BM_PoolDispatchTiny(benchmark::State& state) {
    const uint64_t n = 2 * PoolGetProcessorCount();
    int ctx = 0;
    for (auto _ : state) PoolParallelFor(TouchRange, &ctx, n);
}

// --- calls of two ranges and of many, at one thread and at two ---

using Clock = std::chrono::steady_clock;

// Arithmetic that the compiler cannot drop or shorten.
void Spin(uint64_t steps) {
    uint64_t x = 1;
    for (uint64_t i = 0; i < steps; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
}

// Steps of Spin per microsecond, the fastest of a few trials.
uint64_t StepsPerMicrosecond() {
    static const uint64_t perUs = [] {
        double best = 0;
        for (int trial = 0; trial < 5; ++trial) {
            const auto t0 = Clock::now();
            Spin(2000000);
            best = std::max(best, 2000000 / std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return std::max<uint64_t>(1, static_cast<uint64_t>(best));
    }();
    return perUs;
}

// Work between two calls on the calling thread (equalisation's walk over
// its classes takes about this long between its passes): longer than the
// workers spin, so that each call finds them asleep.
constexpr double kSerialUs = 450;

void SpinRange(void* ctx, uint64_t, uint64_t count) { Spin(*static_cast<const uint64_t*>(ctx) * count); }

// n ranges of `totalUs` / n each (on one thread); the call alone is timed.
void RunCalls(benchmark::State& state, uint64_t n, double totalUs) {
    const uint64_t threads = static_cast<uint64_t>(state.range(0));
    if (PoolSetThreadCount(threads) != 1) {
        state.SkipWithError("more threads than processors");
        return;
    }
    uint64_t steps = static_cast<uint64_t>(totalUs * StepsPerMicrosecond()) / n;
    const uint64_t serial = static_cast<uint64_t>(kSerialUs * StepsPerMicrosecond());
    for (auto _ : state) {
        Spin(serial);
        const auto t0 = Clock::now();
        PoolParallelFor(SpinRange, &steps, n);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    PoolSetThreadCount(PoolGetProcessorCount());
}

// Two ranges of 0.7 ms each: equalisation's passes split into two bands.
void BM_PoolTwoRanges(benchmark::State& state) { RunCalls(state, 2, 1400); }
// 1000 indices of 1.4 us each, cut into 2P chunks.
void BM_PoolManyRanges(benchmark::State& state) { RunCalls(state, 1000, 1400); }

// Equalisation of a 1080p 8-bit frame of uniform noise, restored from a
// copy (untimed) before every run.
void BM_Equalize1080p(benchmark::State& state) {
    const uint64_t threads = static_cast<uint64_t>(state.range(0));
    if (PoolSetThreadCount(threads) != 1) {
        state.SkipWithError("more threads than processors");
        return;
    }
    constexpr int32_t kW = 1920, kH = 1080;
    CImgBuff source, work;
    source.buffer->Create(kW, kH, kImgGray8);
    uint32_t seed = 12345;
    for (uint64_t i = 0; i < uint64_t(kW) * kH; ++i) {
        seed = seed * 1103515245u + 12345u;
        source.buffer->pixels[i] = static_cast<uint8_t>(seed >> 24);
    }
    work.CopyFrom(&source);
    ImgFlattenHistogram(&work, nullptr);  // scratch made and touched untimed
    for (auto _ : state) {
        std::memcpy(work.buffer->pixels, source.buffer->pixels, uint64_t(kW) * kH);
        const auto t0 = Clock::now();
        ImgFlattenHistogram(&work, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    PoolSetThreadCount(PoolGetProcessorCount());
}

// The medians of five repetitions, at one thread and at two.
void OneAndTwoThreads(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_PoolTwoRanges)->Apply(OneAndTwoThreads);
BENCHMARK(BM_PoolManyRanges)->Apply(OneAndTwoThreads);
BENCHMARK(BM_Equalize1080p)->Apply(OneAndTwoThreads);

BENCHMARK(BM_PoolParallelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolParallelZero)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolDispatchTiny)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Console output plus the real time of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
    }
    // Two threads' time over one thread's, of the median runs.
    void PrintThreads(const char* name) const {
        auto one = seconds_.find(std::string(name) + "/1/manual_time");
        auto two = seconds_.find(std::string(name) + "/2/manual_time");
        if (one == seconds_.end() || two == seconds_.end() || one->second <= 0) return;
        std::printf("%s: two threads / one = %.2f\n", name, two->second / one->second);
    }
    void PrintRatio(const char* ours, const char* peer) const {
        auto a = seconds_.find(ours);
        auto b = seconds_.find(peer);
        if (a == seconds_.end() || b == seconds_.end() || a->second <= 0) return;
        std::printf("%s is %.2fx as fast as %s\n", ours, b->second / a->second, peer);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    std::printf("pool: %llu processors, %llu worker threads\n",
                static_cast<unsigned long long>(PoolGetProcessorCount()),
                static_cast<unsigned long long>(g_PoolThreadCount.load()));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_PoolParallelCopy/real_time", "BM_Memcpy/real_time");
    reporter.PrintRatio("BM_PoolParallelZero/real_time", "BM_Memset/real_time");
    for (const char* name : {"BM_PoolTwoRanges", "BM_PoolManyRanges", "BM_Equalize1080p"}) reporter.PrintThreads(name);
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

// Shared by the kernel benchmarks that compare with OpenCV at one thread and
// at all threads: the thread setting of both sides, the timed loops that
// keep allocation and first touch out of the timing on both sides, OpenCV
// peers run in horizontal bands on as many threads as ours, the cold runs
// (caches evicted before each), and the ratio table.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "image/imgbuff.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#endif

namespace kvbench {

// Our pool and OpenCV get the same number of threads.
inline void SetThreads(uint64_t n) {
    PoolSetThreadCount(n);
#ifdef KV_HAVE_OPENCV
    cv::setNumThreads(static_cast<int>(n));
#endif
}

// The whole of a benchmark program's main that needs nothing but the pool
// around its registered benchmarks.
inline int RunWithPool(int argc, char** argv) {
    PoolStart();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PoolStop();
    return 0;
}

// --- timing both sides alike ---
//
// A fresh page costs about 30 us on its first touch on this kind of machine,
// so an output made in the first timed iteration charges a whole frame of
// page faults to every trial. Each body therefore runs its operation once
// before the timed loop: outputs, scratch and caches are made and touched
// there, for ours and for the peer alike.
template <class Op>
void Timed(benchmark::State& s, Op&& op) {
    op();
    for (auto _ : s) op();
}

// For an operation that changes what it reads: the input is restored
// before the untimed first run and before every timed run, outside the
// timing, so that no run is fed the last one's result.
template <class Restore, class Op>
void TimedFresh(benchmark::State& s, Restore&& restore, Op&& op) {
    restore();
    op();
    for (auto _ : s) {
        s.PauseTiming();
        restore();
        s.ResumeTiming();
        op();
    }
}

// --- cold working memory ---
//
// Before each timed run, outside the timing, a write over a buffer of twice
// the last-level cache evicts the input, the output and the scratch of
// either side. At most 256 MB: a core caches in its own complex's share of
// what the system reports.
inline void Evict() {
    static std::vector<uint8_t> junk;
    static uint8_t fill = 0;
    if (junk.empty()) {
        const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        junk.resize(std::min<size_t>(2 * static_cast<size_t>(llc > 0 ? llc : 64L << 20), size_t(256) << 20));
    }
    std::memset(junk.data(), ++fill, junk.size());
}

// Like Timed, the caches evicted before each run.
template <class Op>
void TimedCold(benchmark::State& s, Op&& op) {
    op();
    for (auto _ : s) {
        s.PauseTiming();
        Evict();
        s.ResumeTiming();
        op();
    }
}

#ifdef KV_HAVE_OPENCV
// An OpenCV header over an image's pixels (no copy): grey or three
// channels, of 8, 16 or 32 bits a sample.
inline cv::Mat Wrap(const C_ImgBuff& b) {
    static const int kTypes[] = {0, CV_8UC1, CV_16UC1, CV_32SC1, CV_8UC3, CV_16UC3, CV_32SC3};
    const int type = b.format > 0 && b.format < int32_t(std::size(kTypes)) ? kTypes[b.format] : CV_8UC1;
    return cv::Mat(b.height, b.width, type, b.pixels);
}
inline cv::Mat Wrap(const CImgBuff& img) { return Wrap(*img.buffer); }

// --- OpenCV peers on as many threads as ours ---
//
// OpenCV runs many functions (filter2D, medianBlur, dilate, erode, the
// element-wise operations, flip, rotate, merge, convertTo, calcHist, ...)
// on one thread whatever setNumThreads says. Their peers run in as many
// horizontal bands as OpenCV has threads, one band a thread, as a caller
// would split the frame; OpenCV's own calls inside a band run on the
// band's thread. With one thread a band is the whole frame: one call.
inline int PeerThreads() { return std::max(1, cv::getNumThreads()); }

// The number of bands `rows` rows are split into.
inline int BandCount(int rows) { return std::max(1, std::min(PeerThreads(), rows)); }

// fn(band index, first row, end row) for each of BandCount(rows) bands.
template <class Fn>
void InIndexedBands(int rows, Fn&& fn) {
    const int n = BandCount(rows);
    if (n == 1) {
        fn(0, 0, rows);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, n),
        [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) fn(i, int(int64_t(rows) * i / n), int(int64_t(rows) * (i + 1) / n));
        },
        n);
}

// fn(first row, end row) for each band.
template <class Fn>
void InBands(int rows, Fn&& fn) {
    InIndexedBands(rows, [&](int, int a, int b) { fn(a, b); });
}

// fn(source band, destination band) over bands of rows of a destination
// made beforehand (dst.create), for functions that read the rows beyond a
// band from the parent image (filter2D, dilate, erode, blur) and for
// element-wise ones: the bands together give the one call's result.
template <class Fn>
void Banded(const cv::Mat& src, cv::Mat& dst, Fn&& fn) {
    InBands(src.rows, [&](int a, int b) {
        cv::Mat d = dst.rowRange(a, b);
        fn(src.rowRange(a, b), d);
    });
}

// For functions that take a band for the whole image (medianBlur, which
// replicates a band's edge rows): each band reads `halo` more rows on each
// side where the frame has them, into scratch of its own kept between runs,
// and its own rows are copied into the destination.
class HaloBands {
public:
    template <class Fn>
    void Run(const cv::Mat& src, cv::Mat& dst, int halo, Fn&& fn) {
        if (PeerThreads() == 1) {
            fn(src, dst);
            return;
        }
        scratch_.resize(size_t(BandCount(src.rows)));
        InIndexedBands(src.rows, [&](int i, int a, int b) {
            const int a0 = std::max(0, a - halo), b0 = std::min(src.rows, b + halo);
            cv::Mat& out = scratch_[size_t(i)];
            fn(src.rowRange(a0, b0), out);
            out.rowRange(a - a0, b - a0).copyTo(dst.rowRange(a, b));
        });
    }

private:
    std::vector<cv::Mat> scratch_;
};

// True when the two have the same size, type and values.
inline bool SameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// Makes `dst` with the one call's result and checks, once and outside the
// timing, that the banded peer gives the same; false (and the benchmark
// skipped) when it does not.
template <class One, class Bands>
bool BandsMatchOneCall(benchmark::State& s, cv::Mat& dst, One&& one, Bands&& bands) {
    cv::Mat whole;
    one(whole);
    dst.create(whole.size(), whole.type());
    bands(dst);
    if (SameMat(whole, dst)) return true;
    s.SkipWithError("the banded peer differs from one call");
    return false;
}
#endif

// Collects the real time of every run for the ratio table; of repeated
// benchmarks the shortest repetition, the least disturbed on a shared
// machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
            times_[r.run_type == Run::RT_Aggregate ? r.run_name.str() : r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    double Time(const std::string& name) const {
        for (const auto& [key, t] : times_)
            if (key.rfind(name, 0) == 0) return t;
        return 0.0;
    }

private:
    std::map<std::string, double> times_;
};

inline double Shortest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Registers "<op>/ours/<frame>/t<n>" and "<op>/opencv/<frame>/t<n>" for one
// thread and for all processors, and remembers the pair for the table.
struct Pairs {
    std::vector<std::string> names;  // "<op>|<frame>"
    template <class Ours, class Peer>
    void Add(const std::string& op, const std::string& frame, Ours ours, Peer peer) {
        names.push_back(op + "|" + frame);
        // One processor (a run pinned to one core): the one-thread rows only.
        std::vector<uint64_t> counts{1};
        if (PoolGetProcessorCount() > 1) counts.push_back(PoolGetProcessorCount());
        for (uint64_t t : counts) {
            const std::string suffix = "/" + frame + "/t" + std::to_string(t);
            benchmark::RegisterBenchmark((op + "/ours" + suffix).c_str(),
                                         [ours, t](benchmark::State& s) {
                                             SetThreads(t);
                                             ours(s);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->ComputeStatistics("min", Shortest)
                ->ReportAggregatesOnly(true);
#ifdef KV_HAVE_OPENCV
            benchmark::RegisterBenchmark((op + "/opencv" + suffix).c_str(),
                                         [peer, t](benchmark::State& s) {
                                             SetThreads(t);
                                             peer(s);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->ComputeStatistics("min", Shortest)
                ->ReportAggregatesOnly(true);
#else
            (void)peer;
#endif
        }
    }
    void Print(const RatioReporter& r) const {
        const uint64_t all = PoolGetProcessorCount();
        std::printf("\n%-22s %-18s %10s %10s %8s %10s %10s %8s\n", "kernel", "frame", "ours 1t", "cv 1t", "ratio", "ours all",
                    "cv all", "ratio");
        for (const std::string& n : names) {
            const std::string op = n.substr(0, n.find('|')), frame = n.substr(n.find('|') + 1);
            const auto t = [&](const char* side, uint64_t th) {
                return r.Time(op + "/" + side + "/" + frame + "/t" + std::to_string(th));
            };
            const double o1 = t("ours", 1), p1 = t("opencv", 1), oa = t("ours", all), pa = t("opencv", all);
            std::printf("%-22s %-18s %10.2f %10.2f %8.2f %10.2f %10.2f %8.2f\n", op.c_str(), frame.c_str(), o1, p1,
                        p1 > 0 ? o1 / p1 : 0.0, oa, pa, pa > 0 ? oa / pa : 0.0);
        }
        std::printf("(ratio = ours / OpenCV; below 1 means ours is faster)\n");
    }
};

// Runs the registered benchmarks, prints the pairs' table and shuts down.
inline void RunAndPrint(const Pairs& pairs) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    pairs.Print(reporter);
    benchmark::Shutdown();
}

}  // namespace kvbench

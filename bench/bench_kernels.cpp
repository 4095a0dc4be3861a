// Point-wise and pixel-moving kernels beside their OpenCV peers on the same
// frames, in the same run, with one thread and with every processor on both
// sides (our pool's thread count and cv::setNumThreads): negative against
// cv::bitwise_not, gamma and level tables against cv::LUT, mirrors and turns against cv::flip /
// cv::rotate, HSV range extraction against cvtColor + inRange, background subtraction against absdiff +
// threshold. Every peer writes into an output made before the timing (in
// place where ours works in place), and ours runs once before the timing
// too. OpenCV runs bitwise_not, flip, rotate and inRange on one thread
// whatever setNumThreads says: with more threads those peers run in as many
// horizontal bands, checked once against the one call. A copy of the same bytes
// (PoolParallelCopy) with the same threads is the yardstick of the point kernels. At the end a table gives
// each pair's times and ratio (ours / OpenCV).
//
// The peers do not compute the same numbers in every case (OpenCV's HSV
// differs from ours): compare times only. Equalisation has a benchmark of
// its own (bench_equalize.cpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image/kernels/kernels.h"
#include "image/pool.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Frame {
    int32_t width, height, format;
};

std::string Label(const Frame& f) {
    return std::string(f.format == kImgGray8 ? "gray8" : "rgb8") + "/" + std::to_string(f.width) + "x" + std::to_string(f.height);
}

uint64_t Bytes(const Frame& f) { return uint64_t(f.width) * f.height * ImgFormatBytes(f.format); }

// A frame of fixed noise; `seed` picks one of several.
void Fill(CImgBuff& img, const Frame& f, uint32_t seed) {
    img.buffer->Create(f.width, f.height, f.format);
    uint32_t s = seed * 2654435761u + 1;
    const uint64_t n = Bytes(f);
    for (uint64_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        img.buffer->pixels[i] = uint8_t(s >> 24);
    }
}

void Finish(benchmark::State& state, const Frame& f) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes(f))); }

// Runs `op` on the frame; with `fresh` the input is restored before each
// iteration (not timed) because the operation changes what it reads.
template <class Op>
void RunOurs(benchmark::State& state, const Frame& f, bool fresh, Op op) {
    CImgBuff source, work;
    Fill(source, f, 1);
    work.CopyFrom(&source);
    const auto run = [&] {
        op(work);
        benchmark::DoNotOptimize(work.buffer->pixels);
    };
    if (fresh)
        kvbench::TimedFresh(state, [&] { PoolParallelCopy(work.buffer->pixels, source.buffer->pixels, Bytes(f)); }, run);
    else
        kvbench::Timed(state, run);
    Finish(state, f);
}

#ifdef KV_HAVE_OPENCV
// With `one`, the single call the banded `op` stands for: both run once on
// copies, outside the timing, and must give the same frame and result.
template <class Op, class One>
void RunOpenCv(benchmark::State& state, const Frame& f, Op op, One one) {
    CImgBuff source, second;
    Fill(source, f, 1);
    Fill(second, f, 2);
    cv::Mat src = kvbench::Wrap(source), other = kvbench::Wrap(second), dst;
    if (one) {
        cv::Mat a = src.clone(), b = src.clone(), ra, rb;
        one(a, other, ra);
        op(b, other, rb);
        if (!kvbench::SameMat(a, b) || !kvbench::SameMat(ra, rb)) {
            state.SkipWithError("the banded peer differs from one call");
            return;
        }
    }
    op(src, other, dst);  // allocates the destination once
    for (auto _ : state) {
        op(src, other, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    Finish(state, f);
}
#endif

// --- background creation, frames folded where they lie ---
// 100 frames of 1080p (10 distinct pictures in turn) folded in memory. Ours
// is the fold the background filter runs (ImgBackgroundFold), finished into
// a result made once. The peer, at its best: the average sums in floats
// with cv::accumulate into a sum made once (exact for 100 frames of 8- or
// 16-bit samples) and scales with convertTo into an output made once; the
// maximum and minimum start from a copy of frame 0 and fold the others in
// place with cv::max / cv::min. Those OpenCV calls run on one thread
// whatever setNumThreads says, so with more threads the peer's every step
// is cut into as many horizontal stripes, run by cv::parallel_for_. The
// peer's average rounds where ours truncates: compare times only.
constexpr int kBgFrames = 100, kBgDistinct = 10;
constexpr int32_t kBgWidth = 1920, kBgHeight = 1080;

const std::vector<std::unique_ptr<CImgBuff>>& BgMovie(int32_t format) {
    static std::map<int32_t, std::vector<std::unique_ptr<CImgBuff>>> movies;
    auto& frames = movies[format];
    if (frames.empty()) {
        const Frame f{kBgWidth, kBgHeight, format};
        for (int k = 0; k < kBgDistinct; ++k) {
            frames.push_back(std::make_unique<CImgBuff>());
            Fill(*frames.back(), f, uint32_t(100 + k));
        }
    }
    return frames;
}

void BackgroundFoldOurs(benchmark::State& state, int32_t format, int32_t mode) {
    const auto& movie = BgMovie(format);
    CImgBuff result;
    result.buffer->Create(kBgWidth, kBgHeight, format);
    for (auto _ : state) {
        ImgBackgroundFold fold(mode);
        for (int i = 0; i < kBgFrames; ++i) fold.Add(movie[size_t(i % kBgDistinct)].get());
        if (!fold.Finish(&result)) state.SkipWithError("fold refused");
        benchmark::DoNotOptimize(result.buffer->pixels);
    }
}

void BackgroundFoldPeer(benchmark::State& state, int32_t format, int32_t mode) {
#ifdef KV_HAVE_OPENCV
    std::vector<cv::Mat> movie;
    for (const auto& f : BgMovie(format)) movie.push_back(kvbench::Wrap(*f));
    const int type = movie[0].type();
    cv::Mat out(kBgHeight, kBgWidth, type), sum(kBgHeight, kBgWidth, CV_MAKETYPE(CV_32F, movie[0].channels()));
    for (auto _ : state) {
        if (mode == 0) {
            kvbench::InBands(kBgHeight, [&](int a, int b) { sum.rowRange(a, b).setTo(cv::Scalar::all(0)); });
            for (int i = 0; i < kBgFrames; ++i)
                kvbench::InBands(kBgHeight, [&](int a, int b) {
                    cv::accumulate(movie[size_t(i % kBgDistinct)].rowRange(a, b), sum.rowRange(a, b));
                });
            kvbench::InBands(kBgHeight, [&](int a, int b) {
                cv::Mat o = out.rowRange(a, b);
                sum.rowRange(a, b).convertTo(o, type, 1.0 / kBgFrames);
            });
        } else {
            kvbench::InBands(kBgHeight, [&](int a, int b) {
                cv::Mat o = out.rowRange(a, b);
                movie[0].rowRange(a, b).copyTo(o);
            });
            for (int i = 1; i < kBgFrames; ++i)
                kvbench::InBands(kBgHeight, [&](int a, int b) {
                    cv::Mat o = out.rowRange(a, b);
                    if (mode == 1) cv::max(o, movie[size_t(i % kBgDistinct)].rowRange(a, b), o);
                    else cv::min(o, movie[size_t(i % kBgDistinct)].rowRange(a, b), o);
                });
        }
        benchmark::DoNotOptimize(out.data);
    }
#else
    (void)state, (void)format, (void)mode;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Frame frames[] = {{1920, 1080, kImgGray8}, {1920, 1080, kImgRgb8}, {4096, 3072, kImgGray8}, {4096, 3072, kImgRgb8}};
    static GammaTable* gamma = ImgGammaTableCreate(1.0, 2.2);
    static ImgLevelTable* levels = ImgLevelTableCreate(256 * 20, 256 * 230 + 255);
    kvbench::Pairs pairs;
    std::vector<std::string> pointFrames;  // "<op>|<frame>" of the point kernels
    const uint64_t all = PoolGetProcessorCount();

#ifdef KV_HAVE_OPENCV
    using PeerOp = std::function<void(cv::Mat&, cv::Mat&, cv::Mat&)>;
#else
    using PeerOp = std::function<void()>;
#endif
    for (const Frame& f : frames) {
        const std::string l = Label(f);
        const auto add = [&](const std::string& op, std::function<void(CImgBuff&)> ours, bool fresh, PeerOp peer,
                             PeerOp one = nullptr) {
            pairs.Add(op, l, [=](benchmark::State& s) { RunOurs(s, f, fresh, ours); },
                      [=](benchmark::State& s) {
#ifdef KV_HAVE_OPENCV
                          RunOpenCv(s, f, peer, one);
#else
                          (void)s, (void)one;
#endif
                      });
        };
#ifdef KV_HAVE_OPENCV
        const auto lut = [](const uint8_t* table) {
            return PeerOp([m = cv::Mat(1, 256, CV_8U, const_cast<uint8_t*>(table)).clone()](cv::Mat& a, cv::Mat&, cv::Mat&) {
                cv::LUT(a, m, a);
            });
        };
#define KV_PEER(...) PeerOp(__VA_ARGS__)
#else
        const auto lut = [](const uint8_t*) { return PeerOp([] {}); };
#define KV_PEER(...) PeerOp([] {})
#endif
        // The yardstick of the point kernels: a copy of the same bytes.
        for (uint64_t t : {uint64_t{1}, all})
            benchmark::RegisterBenchmark(("copy/pool/" + l + "/t" + std::to_string(t)).c_str(), [f, t](benchmark::State& s) {
                kvbench::SetThreads(t);
                CImgBuff a, b;
                Fill(a, f, 1);
                Fill(b, f, 2);
                for (auto _ : s) PoolParallelCopy(b.buffer->pixels, a.buffer->pixels, Bytes(f));
                Finish(s, f);
            })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->ComputeStatistics("min", kvbench::Shortest)
                ->ReportAggregatesOnly(true);
        add("negate", [](CImgBuff& i) { ImgNegate(&i, nullptr); }, false,
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat&) {
                kvbench::Banded(a, a, [](const cv::Mat& x, cv::Mat& y) { cv::bitwise_not(x, y); });
            }),
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat&) { cv::bitwise_not(a, a); }));
        add("gamma", [](CImgBuff& i) { ImgGammaTableApply(&i, gamma, nullptr); }, false, lut(gamma->table8));
        add("levels", [](CImgBuff& i) { ImgLevelTableApply(&i, levels, nullptr); }, false, lut(levels->table8));
        for (const char* op : {"negate", "gamma", "levels"}) pointFrames.push_back(std::string(op) + "|" + l);
        // Each band of the destination comes from its own rows (mirror) or
        // columns (quarter turn) of the source.
        add("flip_h",
            [f](CImgBuff& i) {
                MirrorJob job{&i, 0, 0, f.width - 1, f.height - 1};
                PoolParallelFor(ImgMirrorHorizontalRows, &job, uint64_t(f.height));
            },
            false,
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                d.create(a.size(), a.type());
                kvbench::Banded(a, d, [](const cv::Mat& x, cv::Mat& y) { cv::flip(x, y, 1); });
            }),
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) { cv::flip(a, d, 1); }));
        add("flip_v",
            [f](CImgBuff& i) {
                MirrorJob job{&i, 0, 0, f.width - 1, f.height - 1};
                PoolParallelFor(ImgMirrorVerticalRows, &job, uint64_t(f.height / 2));
            },
            false,
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                d.create(a.size(), a.type());
                kvbench::InBands(a.rows, [&](int y0, int y1) {
                    cv::Mat band = d.rowRange(y0, y1);
                    cv::flip(a.rowRange(a.rows - y1, a.rows - y0), band, 0);
                });
            }),
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) { cv::flip(a, d, 0); }));
        add("turn_cw", [](CImgBuff& i) { ImgRotateQuarterTurns(&i, 1); }, false,
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                d.create(a.cols, a.rows, a.type());
                kvbench::InBands(d.rows, [&](int y0, int y1) {
                    cv::Mat band = d.rowRange(y0, y1);
                    cv::rotate(a.colRange(y0, y1), band, cv::ROTATE_90_CLOCKWISE);
                });
            }),
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) { cv::rotate(a, d, cv::ROTATE_90_CLOCKWISE); }));
        add("half_turn", [](CImgBuff& i) { ImgRotateQuarterTurns(&i, 2); }, false,
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                d.create(a.size(), a.type());
                kvbench::InBands(a.rows, [&](int y0, int y1) {
                    cv::Mat band = d.rowRange(y0, y1);
                    cv::rotate(a.rowRange(a.rows - y1, a.rows - y0), band, cv::ROTATE_180);
                });
            }),
            KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) { cv::rotate(a, d, cv::ROTATE_180); }));
        {
            auto bg = std::make_shared<CImgBuff>();
            Fill(*bg, f, 2);
            add("bgsub", [bg](CImgBuff& i) { ImgSubtractBackground(&i, bg.get(), 0, nullptr); }, true,
                KV_PEER([diff = std::make_shared<cv::Mat>()](cv::Mat& a, cv::Mat& b, cv::Mat& d) {
                    cv::absdiff(a, b, *diff);
                    cv::threshold(*diff, d, 0, 255, cv::THRESH_TOZERO);
                }));
        }
        if (f.format != kImgGray8)
            add("hsv_range",
                [](CImgBuff& i) { ImgExtractHsvRange(&i, 60000, 8000, 10000, 60000, 20000, 65535, 0, 1, 0, nullptr); }, true,
                KV_PEER([hsv = std::make_shared<cv::Mat>()](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                    hsv->create(a.size(), a.type());
                    d.create(a.size(), CV_8UC1);
                    kvbench::InBands(a.rows, [&](int y0, int y1) {
                        cv::Mat h = hsv->rowRange(y0, y1), out = d.rowRange(y0, y1);
                        cv::cvtColor(a.rowRange(y0, y1), h, cv::COLOR_RGB2HSV_FULL);
                        cv::inRange(h, cv::Scalar(0, 39, 78), cv::Scalar(255, 234, 255), out);
                    });
                }),
                KV_PEER([](cv::Mat& a, cv::Mat&, cv::Mat& d) {
                    cv::Mat hsv;
                    cv::cvtColor(a, hsv, cv::COLOR_RGB2HSV_FULL);
                    cv::inRange(hsv, cv::Scalar(0, 39, 78), cv::Scalar(255, 234, 255), d);
                }));
#undef KV_PEER
    }

    // Background creation, frames folded where they lie (both sides).
    for (int32_t format : {kImgRgb8, kImgGray16})
        for (int32_t mode : {0, 1, -1}) {
            const std::string op = std::string("bg ") + (mode == 0 ? "average" : mode == 1 ? "maximum" : "minimum") + " in place";
            pairs.Add(op, std::string("100 x 1080p ") + (format == kImgRgb8 ? "rgb8" : "gray16"),
                      [format, mode](benchmark::State& s) { BackgroundFoldOurs(s, format, mode); },
                      [format, mode](benchmark::State& s) { BackgroundFoldPeer(s, format, mode); });
        }

    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    pairs.Print(reporter);
    std::printf("\n%-22s %-18s %10s %10s\n", "point kernel", "frame", "ours/copy 1t", "all");
    for (const std::string& n : pointFrames) {
        const std::string op = n.substr(0, n.find('|')), frame = n.substr(n.find('|') + 1);
        const auto ratio = [&](uint64_t t) {
            const std::string tail = "/" + frame + "/t" + std::to_string(t) + "/";
            const double ours = reporter.Time(op + "/ours" + tail), copy = reporter.Time("copy/pool" + tail);
            return copy > 0 ? ours / copy : 0.0;
        };
        std::printf("%-22s %-18s %10.2f %10.2f\n", op.c_str(), frame.c_str(), ratio(1), ratio(all));
    }
    kvbench::SetThreads(all);
    ImgGammaTableFree(gamma);
    ImgLevelTableFree(levels);
    benchmark::Shutdown();
    return 0;
}

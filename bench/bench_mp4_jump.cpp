// A jump into a long group of pictures: from frame 0 to frame 497 of a
// 1080p movie with a key frame every 250 frames (libx264, -bf 0, 500
// frames, made by ffmpeg here), through the facade as the main screen
// jumps, against OpenCV's VideoCapture seeking to the frame
// (CAP_PROP_POS_FRAMES) and reading it. Each pass shows frame 0 first,
// untimed, then times the jump: both decode frames 250 .. 497.
// Rows /t1 give our pool and OpenCV one thread and must run pinned
// (taskset -c 2 bench_mp4_jump --benchmark_filter=/t1): OpenCV 4.6's FFmpeg
// back end decodes on as many threads as there are processors whatever it
// is told, so only the pinning holds it to one. Rows /tN run on every
// processor. The ratio is ours over OpenCV's at the same threads.
//
// After them, the ratios of the gesture a user repeats (each the median of
// a few passes, each pass on a handle opened anew, with the range), at the
// pool's thread count (--threads=N, default 1 and 2):
// - the open over reading every frame once opened, and the open of a movie
//   four times as long (2000 frames) over the open of this one;
// - the first step back after a jump (0 to 240, in the first group) over a
//   step forward;
// - from frame 469 (the second group), a jump back to 230 cancelled after
//   100 pictures, then the step forward to 470, over a step forward;
// - that cancelled target asked for again, over the whole jump from 469 to
//   230 on a handle that was never cancelled.
// --movies=FOLDER keeps the two movies there for the next run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image/pool.h"
#include "media/codec.h"

#ifdef KV_HAVE_VIDEOIO
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#endif

namespace {

constexpr uint64_t kW = 1920, kH = 1080, kFrames = 500, kTarget = 497;

std::string g_movie;
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string g_long;  // the same movie four times as long

bool MakeMovie(const std::string& path, uint64_t frames) {
    const std::string command = "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                                std::to_string(frames) +
                                " -c:v libx264 -pix_fmt yuv420p -bf 0 -g 250 -x264-params scenecut=0 '" + path +
                                "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// The movies in a new folder, or in `folder` (--movies=FOLDER), made there
// when they are not there yet, so that several runs share them.
bool MakeMovies(std::string folder) {
    if (folder.empty()) {
        char pattern[] = "/tmp/bench_mp4_jump_XXXXXX";
        if (!mkdtemp(pattern)) return false;
        folder = pattern;
    }
    g_movie = folder + "/movie.mp4";
    g_long = folder + "/long.mp4";
    auto have = [](const std::string& path) { return access(path.c_str(), R_OK) == 0; };
    return (have(g_movie) || MakeMovie(g_movie, kFrames)) && (have(g_long) || MakeMovie(g_long, 4 * kFrames));
}

// --- the gesture's ratios ---

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
    double median, low, high;
};
Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// Cancels a read after `left` pictures.
int32_t CancelAfter(uint64_t, uint64_t, int32_t phase, void* context) {
    uint64_t* left = static_cast<uint64_t*>(context);
    if (phase != 0) return 1;
    if (*left == 0) return 0;
    --*left;
    return 1;
}

struct Handle {
    codec_file* f;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kW * kH * 3);
    explicit Handle(const std::string& path) : f(codec_file_open(Wide(path).c_str(), nullptr, nullptr)) {}
    ~Handle() { codec_file_close(f); }
    // Milliseconds of a read of frame k; a cancel after `stop` pictures.
    double Read(uint64_t k, uint64_t stop = UINT64_MAX) {
        const auto start = std::chrono::steady_clock::now();
        uint64_t left = stop;
        const int32_t r = stop == UINT64_MAX ? codec_file_read_frame(f, 0, k, 0, frame.data())
                                             : codec_file_read_frame_progress(f, 0, k, frame.data(), CancelAfter, &left);
        if (r != (stop == UINT64_MAX ? 1 : -1)) fprintf(stderr, "read of frame %llu: %d\n", (unsigned long long)k, r);
        return MsSince(start);
    }
};

void PrintRow(const char* what, const std::vector<double>& ratios, const char* goal) {
    const Spread s = SpreadOf(ratios);
    printf("  %-62s %8.3f  [%.3f .. %.3f]  goal %s\n", what, s.median, s.low, s.high, goal);
}

void PrintGesture(uint64_t threads, int passes) {
    PoolSetThreadCount(threads);
    std::vector<double> open_read, long_open, step_back, step_after_cancel, again;
    for (int pass = 0; pass < passes; ++pass) {
        // The open, the long movie's open, and reading every frame once.
        auto start = std::chrono::steady_clock::now();
        double open_ms, all_ms, long_ms;
        {
            Handle h(g_movie);
            open_ms = MsSince(start);
            start = std::chrono::steady_clock::now();
            for (uint64_t k = 0; k < kFrames; ++k) h.Read(k);
            all_ms = MsSince(start);
        }
        start = std::chrono::steady_clock::now();
        { Handle h(g_long); long_ms = MsSince(start); }
        open_read.push_back(open_ms / all_ms);
        long_open.push_back(long_ms / open_ms);
        // A step forward: the median of ten in the second group.
        std::vector<double> forward;
        {
            Handle h(g_movie);
            h.Read(400);
            for (uint64_t k = 401; k <= 410; ++k) forward.push_back(h.Read(k));
        }
        const double step = SpreadOf(forward).median;
        {
            Handle h(g_movie);
            h.Read(240);
            step_back.push_back(h.Read(239) / step);
        }
        double whole;
        {
            Handle h(g_movie);
            h.Read(469);
            whole = h.Read(230);
        }
        {
            Handle h(g_movie);
            h.Read(469);
            h.Read(230, 100);
            step_after_cancel.push_back(h.Read(470) / step);
            again.push_back(h.Read(230) / whole);
        }
    }
    printf("gesture rows, %llu thread%s, %d passes: median [range]\n", (unsigned long long)threads,
           threads == 1 ? "" : "s", passes);
    PrintRow("open / reading every frame once opened", open_read, "<= 0.1");
    PrintRow("open of a movie 4x as long / open", long_open, "<= 2");
    PrintRow("first step back after a jump / step forward", step_back, "<= 3");
    PrintRow("step forward after a cancelled jump elsewhere / step forward", step_after_cancel, "<= 3");
    PrintRow("cancelled target asked again / the whole jump", again, "131/231 = 0.57");
}

std::vector<uint8_t> g_ours;  // frame 497 as our jump read it

void BM_Jump(benchmark::State& state) {
    codec_file* f = codec_file_open(Wide(g_movie).c_str(), nullptr, nullptr);
    if (!f || f->info.frame_count != kFrames) {
        state.SkipWithError("open failed");
        codec_file_close(f);
        return;
    }
    std::vector<uint8_t> frame(kW * kH * 3);
    for (auto _ : state) {
        state.PauseTiming();
        if (!codec_file_read_frame(f, 0, 0, 0, frame.data())) state.SkipWithError("read failed");
        state.ResumeTiming();
        if (!codec_file_read_frame(f, 0, kTarget, 0, frame.data())) state.SkipWithError("read failed");
    }
    g_ours = frame;
    codec_file_close(f);
}

#ifdef KV_HAVE_VIDEOIO
cv::Mat g_theirs;  // frame 497 as OpenCV's jump read it, in RGB

void BM_CvJump(benchmark::State& state) {
    cv::VideoCapture capture(g_movie, cv::CAP_FFMPEG);
    if (!capture.isOpened()) {
        state.SkipWithError("VideoCapture failed");
        return;
    }
    cv::Mat frame;
    for (auto _ : state) {
        state.PauseTiming();
        capture.set(cv::CAP_PROP_POS_FRAMES, 0);
        if (!capture.read(frame)) state.SkipWithError("read failed");
        state.ResumeTiming();
        capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(kTarget));
        if (!capture.read(frame)) state.SkipWithError("read failed");
    }
    cv::cvtColor(frame, g_theirs, cv::COLOR_BGR2RGB);
}

// Mean absolute difference of our frame from OpenCV's: the two convert
// I420 to RGB a little differently, but a neighbouring frame (testsrc2
// moves every frame) lies farther.
double MeanDifference(const std::vector<uint8_t>& ours, const cv::Mat& theirs) {
    if (ours.size() != theirs.total() * theirs.elemSize() || !theirs.isContinuous()) return -1;
    double sum = 0;
    for (size_t i = 0; i < ours.size(); ++i) sum += std::abs(int(ours[i]) - int(theirs.data[i]));
    return sum / double(ours.size());
}
#else
void BM_CvJump(benchmark::State& state) { state.SkipWithError("no OpenCV videoio"); }
#endif

}  // namespace

int main(int argc, char** argv) {
    PoolStart();
    // --threads=N: the gesture rows at N threads only.
    uint64_t only = 0;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--threads=", 10) == 0) only = strtoull(argv[i] + 10, nullptr, 10);
        if (strncmp(argv[i], "--movies=", 9) == 0) folder = argv[i] + 9;
    }
    if (!MakeMovies(folder)) {
        fprintf(stderr, "could not make the 1080p movie (ffmpeg with libx264 needed)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    kvbench::Pairs pairs;
    pairs.Add("mp4_jump_0_to_497", "1080p_gop250", BM_Jump, BM_CvJump);
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    pairs.Print(reporter);
#ifdef KV_HAVE_VIDEOIO
    if (!g_ours.empty() && !g_theirs.empty())
        printf("frame %llu: ours is %.2f levels from OpenCV's on average\n", static_cast<unsigned long long>(kTarget),
               MeanDifference(g_ours, g_theirs));
#endif
    for (uint64_t threads : {uint64_t{1}, uint64_t{2}})
        if (only == 0 || only == threads) PrintGesture(threads, 5);
    PoolStop();
    return 0;
}

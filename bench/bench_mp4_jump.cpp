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
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

bool MakeMovie() {
    char pattern[] = "/tmp/bench_mp4_jump_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    g_movie = std::string(pattern) + "/movie.mp4";
    const std::string command = "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                                std::to_string(kFrames) +
                                " -c:v libx264 -pix_fmt yuv420p -bf 0 -g 250 -x264-params scenecut=0 '" + g_movie +
                                "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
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
    if (!MakeMovie()) {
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
    PoolStop();
    return 0;
}

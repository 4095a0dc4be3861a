// Playing a 1080p MJPEG AVI (made by ffmpeg at 30 frames/s, -q:v 3) at its
// own rate through the main screen, as a user does: CMainScreen::OpenFile,
// then the scene bar's play loop from the first scene to the last (offscreen
// driver, no frame skip). Beside it the same loop unpaced (1 ms per scene),
// which is how fast the road can go. The table gives, for one thread and for
// every processor, the set rate, the unpaced rate and the rate played: the
// pacing holds the set rate whenever the unpaced loop is faster than it.
// For one core pinned, run under `taskset -c N`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/main_screen.h"
#include "bench_support.h"
#include "image/pool.h"
#include "platform/utf8.h"
#include "toolkit/fg_loop.h"

namespace {

constexpr int kFrames = 90;  // three seconds at 30 frames/s

std::string g_Movie;
struct Result {
    double setRate = 0, played = 0;
};
Result g_Results[2][2];  // [1 thread/all][paced/unpaced]

// Plays the movie once from the first scene to the last; `paced` at the
// movie's own rate, else at 1 ms per scene.
void Play(benchmark::State& state, int slot, uint64_t threads, bool paced) {
    kvbench::SetThreads(threads);
    CMainScreen screen;
    if (!screen.Create(-1, -1, 1280, 800, L"korvane 1.11.0", kFgStyleResizable, nullptr)) {
        state.SkipWithError("no window");
        return;
    }
    screen.Layout();
    screen.frameSkip = 0;
    screen.OpenFile(PlatUtf8ToWide(g_Movie.c_str()).c_str());
    FgPumpMessages();
    if (screen.sceneBar.sceneCount != static_cast<uint64_t>(kFrames)) {
        state.SkipWithError("the movie did not open");
        return;
    }
    screen.sceneBar.frameSkip = 0;
    const uint64_t interval = paced ? screen.sceneBar.msPerScene : 1;
    screen.sceneBar.msPerScene = interval;
    const uint64_t scenes = kFrames - 1;  // played from scene 0 to the last
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.SeekScene(0);
        FgPumpMessages();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        screen.sceneBar.Play(+1);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (screen.sceneBar.position != scenes) state.SkipWithError("the play loop stopped early");
    }
    Result& r = g_Results[slot][paced ? 0 : 1];
    r.setRate = 1000.0 / static_cast<double>(interval);
    // The loop ends one interval after the last scene was shown.
    if (seconds > 0) r.played = scenes / seconds;
    state.counters["fps"] = r.played;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kv_bench_play_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    g_Movie = dir + "/movie.avi";
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30 -frames " +
                             std::to_string(kFrames) + " -c:v mjpeg -q:v 3 '" + g_Movie + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the MJPEG movie (ffmpeg needed)\n");
        return 1;
    }
    PoolStart();
    const uint64_t all = PoolGetProcessorCount();
    for (int slot : {0, 1})
        for (bool paced : {false, true}) {
            const uint64_t t = slot ? all : 1;
            benchmark::RegisterBenchmark(
                (std::string(paced ? "play_at_rate" : "play_unpaced") + (slot ? "/all" : "/t1")).c_str(),
                [slot, t, paced](benchmark::State& s) { Play(s, slot, t, paced); })
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
                ->ComputeStatistics("min", kvbench::Shortest)->ReportAggregatesOnly(true);
        }
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-8s %10s %12s %12s %10s %8s\n", "threads", "set fps", "unpaced fps", "played fps", "played/set",
                "holds");
    for (int slot : {0, 1}) {
        // The shortest of the repetitions of each.
        const double unpaced = (kFrames - 1) * 1000.0 / reporter.Time(std::string("play_unpaced/") + (slot ? "all" : "t1"));
        const double played = (kFrames - 1) * 1000.0 / reporter.Time(std::string("play_at_rate/") + (slot ? "all" : "t1"));
        const double set = g_Results[slot][0].setRate;
        // Held: within 2 % of the set rate whenever the unpaced loop is at
        // least 10 % faster than it.
        const char* holds = unpaced < 1.1 * set ? "n/a" : played >= 0.98 * set ? "yes" : "NO";
        std::printf("%-8s %10.2f %12.2f %12.2f %10.3f %8s\n", slot ? std::to_string(all).c_str() : "1", set, unpaced,
                    played, set > 0 ? played / set : 0.0, holds);
    }
    std::filesystem::remove_all(dir);
    PoolStop();
    benchmark::Shutdown();
    return 0;
}

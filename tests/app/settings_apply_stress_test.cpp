// Saved settings applied while the chain runs: for every built-in filter, its
// settings are loaded again and again (as File > Open filter list and a
// filter's own OPEN do, with the filter already in the chain) while the
// chain worker runs that filter over the frames of a movie. Loaders that
// refill textures or measure text take g_GlLock; the worker takes g_GlLock
// before the filter's own lock, so a loader that takes them the other way
// round deadlocks here, and the watchdog ends the program with its word.
// Meant also for the ThreadSanitizer build (`make tsan-test`).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/filter_registry.h"
#include "filters/core/cfgfile.h"
#include "filters/core/filterctrl.h"
#include "filters/core/imgfilter.h"
#include "image/imgbuff.h"
#include "media/codec.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "support/counting_ctrl.h"
#include "support/watchdog.h"

namespace {

[[maybe_unused]] const int kNoDisplay = setenv("SDL_VIDEODRIVER", "dummy", 0);

using RunCtrl = kvtest::CountingCtrl;

// The frames of a small colour movie made by ffmpeg, read through the media
// facade as the main screen reads them.
std::vector<std::unique_ptr<CImgBuff>> MovieFrames(const kvtest::TempDir& dir) {
    const std::string path = dir.file("scenes.avi");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 6 "
                            "-c:v rawvideo -pix_fmt bgr24 " + kvtest::ShellQuote(path);
    std::vector<std::unique_ptr<CImgBuff>> frames;
    EXPECT_EQ(kvtest::RunCommand(cmd), 0) << cmd;
    codec_file* movie = codec_file_open(PlatUtf8ToWide(path.c_str()).c_str(), nullptr, nullptr);
    EXPECT_NE(movie, nullptr);
    if (!movie) return frames;
    for (uint64_t i = 0; i < movie->info.frame_count; ++i) {
        auto frame = std::make_unique<CImgBuff>();
        EXPECT_EQ(frame->ReadFrame(movie, i), 1);
        frames.push_back(std::move(frame));
    }
    codec_file_close(movie);
    return frames;
}

TEST(SettingsApplyStress, EveryFilterTakesItsSettingsWhileTheChainRunsIt) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    ASSERT_EQ(g_FilterRegistryCount, kFilterRegistryCount);
    kvtest::TempDir dir("settings_apply");
    const auto frames = MovieFrames(dir);
    ASSERT_FALSE(frames.empty());
    codec_file_info info{};
    ASSERT_EQ(frames[0]->GetFrameInfo(&info), 1);

    kvtest::Watchdog watchdog(std::chrono::seconds(120));
    for (uint32_t i = 0; i < g_FilterRegistryCount; ++i) {
        const FilterRegistryEntry& entry = g_FilterRegistry[i];
        SCOPED_TRACE(PlatWideToUtf8(entry.identifier));
        RunCtrl ctrl;
        ctrl.SetSourceFormat(info.width, info.height, info.bytes_per_pixel, frames.size());
        CImgFilter* filter = CreateFilterById(entry.id);
        ASSERT_NE(filter, nullptr);
        uint64_t index = 0;
        ASSERT_EQ(ctrl.AddFilter(filter, &index), 1);
        // Its settings as a filter list holds them.
        CCfgFile file;
        CCfgPack* section = file.AddPack(filter->GetId());
        ASSERT_NE(section, nullptr);
        filter->SaveConfig(section);

        CImgBuff result;
        for (int pass = 0; pass < 100; ++pass) {
            ctrl.RequestRun(&result, frames[pass % frames.size()].get(), pass % frames.size(), 1);
            filter->LoadConfig(section);
        }
        ctrl.RequestRun(&result, frames[0].get(), 0, 0);
        EXPECT_GT(ctrl.Done(), 0);
    }
}

}  // namespace

// A failed step of making a window or its OpenGL context is kept with SDL's
// own reason: one row per step, each made to fail through the layer and
// compared with what SDL itself says when called the same way; and every
// call of such a step in the sources goes through the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/plat_sdl.h"
#include "platform/plat_window.h"
#include "support/bounded.h"

namespace {

namespace fs = std::filesystem;

struct StepRow {
    const char* name;           // the test's name
    const char* sdlCall;        // the SDL function the step's failure comes from
    PlatWindowStep step;
    // Makes the step fail through the layer (asserting that it did) and
    // returns SDL's words for the same call made directly.
    std::function<std::string()> provoke;
};

constexpr int kTooLarge = 20000;  // beyond the largest window SDL makes

std::string WindowTooLarge() {
    EXPECT_EQ(PlatCreateWindow(L"too large", 0, 0, kTooLarge, kTooLarge, kPlatStyleFixed), 0u);
    EXPECT_EQ(SDL_CreateWindow("too large", 0, 0, kTooLarge, kTooLarge, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN), nullptr);
    return SDL_GetError();
}

std::string ContextOfNoSuchVersion() {
    const uint32_t window = PlatCreateWindow(L"context", 0, 0, 64, 48, kPlatStyleFixed);
    EXPECT_NE(window, 0u);
    int major = 0;
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 99);
    EXPECT_EQ(PlatCreateGlContext(window), nullptr);
    EXPECT_EQ(SDL_GL_CreateContext(SDL_GetWindowFromID(window)), nullptr);
    const std::string words = SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
    PlatDestroyWindow(window);
    return words;
}

// A context current on one thread cannot be made current on another.
std::string ContextCurrentElsewhere() {
    const uint32_t window = PlatCreateWindow(L"current", 0, 0, 64, 48, kPlatStyleFixed);
    void* context = PlatCreateGlContext(window);
    EXPECT_NE(context, nullptr);
    EXPECT_TRUE(PlatMakeCurrent(window, context));
    std::string words;
    kvtest::TestThread other("the other thread's make-current", [&] {
        EXPECT_FALSE(PlatMakeCurrent(window, context));
        EXPECT_NE(SDL_GL_MakeCurrent(SDL_GetWindowFromID(window), context), 0);
        words = SDL_GetError();  // SDL keeps its error per thread
    });
    other.Join();
    PlatMakeCurrent(0, nullptr);
    PlatDeleteGlContext(context);
    PlatDestroyWindow(window);
    return words;
}

// In a process of its own (SDL's video starts once per process): a video
// driver that does not exist.
[[noreturn]] void VideoInitOfNoSuchDriver() {
    setenv("SDL_VIDEODRIVER", "korvane-none", 1);
    PlatClearWindowFailure();
    const bool made = PlatCreateWindow(L"no video", 0, 0, 64, 48, kPlatStyleFixed) != 0;
    const PlatWindowFailure failure = PlatGetWindowFailure();
    const bool sdlFailed = SDL_Init(SDL_INIT_VIDEO) != 0;
    const std::string words = SDL_GetError();
    std::fprintf(stderr, "made %d, step %u, reason '%s', SDL says '%s'\n", made, failure.step,
                 failure.reason.c_str(), words.c_str());
    const bool good = !made && sdlFailed && !words.empty() && failure.step == kPlatStepVideoInit &&
                      failure.reason == words;
    std::_Exit(good ? 0 : 1);
}

const StepRow kRows[] = {
    {"VideoInit", "SDL_Init", kPlatStepVideoInit, nullptr},
    {"Window", "SDL_CreateWindow", kPlatStepWindow, WindowTooLarge},
    {"GlContext", "SDL_GL_CreateContext", kPlatStepGlContext, ContextOfNoSuchVersion},
    {"MakeCurrent", "SDL_GL_MakeCurrent", kPlatStepMakeCurrent, ContextCurrentElsewhere},
};

class PlatWindowFailureStep : public ::testing::TestWithParam<StepRow> {};

TEST_P(PlatWindowFailureStep, KeepsTheStepAndSdlsReason) {
    const StepRow& row = GetParam();
    if (row.step == kPlatStepVideoInit) {
        // A fresh process: this one's video is already up.
        const std::string style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(VideoInitOfNoSuchDriver(), ::testing::ExitedWithCode(0), "");
        GTEST_FLAG_SET(death_test_style, style);
        return;
    }
    ASSERT_TRUE(PlatSdlInit());
    PlatClearWindowFailure();
    const std::string sdlWords = row.provoke();
    const PlatWindowFailure failure = PlatGetWindowFailure();
    EXPECT_FALSE(sdlWords.empty());
    EXPECT_EQ(failure.step, row.step);
    EXPECT_EQ(failure.reason, sdlWords);
    // Later failures do not replace the first; a clear starts afresh.
    WindowTooLarge();
    EXPECT_EQ(PlatGetWindowFailure().step, row.step);
    PlatClearWindowFailure();
    EXPECT_EQ(PlatGetWindowFailure().step, kPlatStepNone);
    EXPECT_TRUE(PlatGetWindowFailure().reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, PlatWindowFailureStep, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<StepRow>& info) { return std::string(info.param.name); });

// SDL's calls that start video, make a window or a context, or make one
// current. Each must have its row above and be made through PlatStep with
// that row's step; a call of one without a row is a new place to cover.
constexpr const char* kStepCalls[] = {
    "SDL_Init",         "SDL_InitSubSystem",      "SDL_VideoInit",   "SDL_CreateWindow",   "SDL_CreateWindowFrom",
    "SDL_CreateShapedWindow", "SDL_CreateWindowAndRenderer", "SDL_GL_LoadLibrary", "SDL_GL_CreateContext",
    "SDL_GL_MakeCurrent",
};

TEST(PlatWindowFailure, EveryStepCallInTheSourcesGoesThroughTheRecord) {
    const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
    std::string alternatives;
    for (const char* call : kStepCalls) alternatives += std::string(alternatives.empty() ? "" : "|") + call;
    const std::regex callRe("\\b(" + alternatives + ")\\s*\\(");
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string code = text.str();
        for (auto it = std::sregex_iterator(code.begin(), code.end(), callRe); it != std::sregex_iterator(); ++it) {
            const std::string call = (*it)[1];
            const size_t at = static_cast<size_t>(it->position());
            const size_t line = static_cast<size_t>(std::count(code.begin(), code.begin() + at, '\n')) + 1;
            const std::string where = entry.path().lexically_relative(src).string() + ":" + std::to_string(line);
            const StepRow* row = nullptr;
            for (const StepRow& r : kRows)
                if (call == r.sdlCall) row = &r;
            if (!row) {
                ADD_FAILURE() << where << ": " << call << " has no row in this test";
                continue;
            }
            // The text before the call, back to the PlatStep that wraps it.
            const size_t from = code.rfind("PlatStep(", at);
            const std::string before = from == std::string::npos ? "" : code.substr(from, at - from);
            const std::regex wrapped("^PlatStep\\(\\s*" + std::string("kPlatStep") + row->name + ",\\s*$");
            EXPECT_TRUE(std::regex_match(before, wrapped))
                << where << ": " << call << " is not made through PlatStep(kPlatStep" << row->name << ", ...)";
            found.insert(call);
        }
    }
    for (const StepRow& row : kRows) EXPECT_EQ(found.count(row.sdlCall), 1u) << row.sdlCall << " is made nowhere";
}

}  // namespace

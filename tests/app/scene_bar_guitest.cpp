// The scene bar: layout and thumb, the play loop with a scripted clock and
// a recorded sleep, drags, keys, and its drawing in a dialog.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "app/scene_bar.h"
#include "platform/plat_messages.h"
#include "toolkit/fg_dialog.h"
#include "toolkit/fg_loop.h"
#include "toolkit/support/ui_input.h"

namespace {

// The play loop's clock: it stands still while the loop reads it; the work
// of each step (`g_Passes`, one duration per scene told, 0 when none is
// left) and each sleep (the asked time plus `g_Oversleep`) advance it.
std::deque<uint32_t> g_Passes;
std::vector<uint32_t> g_Sleeps;
uint32_t g_Now = 0;
uint32_t g_Oversleep = 0;
// Every play loop of these tests ends within a few hundred reads of its
// clock; one that has read it this often never would: the test fails
// naming what it waited for, and the quit request ends the loop.
constexpr uint64_t kClockReadLimit = 100000;
uint64_t g_ClockReads = 0;
const char* g_Awaited = "the play loop to end";
uint32_t ScriptedTick() {
    if (++g_ClockReads == kClockReadLimit) {
        ADD_FAILURE() << "gave up waiting for " << g_Awaited;
        g_QuitRequested = 1;
    }
    return g_Now;
}
std::function<void()> g_AfterSleep;
void RecordSleep(uint32_t ms) {
    g_Sleeps.push_back(ms);
    g_Now += ms + g_Oversleep;
    if (g_AfterSleep) g_AfterSleep();
}

// Records every position it is told; may act on the bar at a position.
class Recorder : public CVideoPanelListener {
public:
    std::vector<uint64_t> seen;
    std::function<void(uint64_t)> at;
    void OnPositionChanged(uint64_t p) override {
        seen.push_back(p);
        if (!g_Passes.empty()) {
            g_Now += g_Passes.front();
            g_Passes.pop_front();
        }
        if (at) at(p);
    }
};

class SceneBarTest : public testing::Test {
protected:
    void SetUp() override {
        // A quit message left by an earlier test would end the loop early.
        FgPumpMessages();
        g_QuitRequested = 0;
        g_Passes.clear();
        g_Sleeps.clear();
        g_AfterSleep = nullptr;
        g_Now = 0xFFFFFFF0u;  // the counter wraps during the test
        g_Oversleep = 0;
        g_ClockReads = 0;
        g_Awaited = "the play loop to end";
        bar.tickCount = ScriptedTick;
        bar.sleep = RecordSleep;
        bar.listener = &recorder;
        bar.SetRect(0, 460, 640, 40);
        bar.Layout();
    }
    CVideoPanel bar;
    Recorder recorder;
};

TEST_F(SceneBarTest, LayoutPlacesButtonsTrackAndThumb) {
    const int32_t x0 = 640 - 36;
    EXPECT_EQ(bar.elements[kScenePlayForward].x, x0);
    EXPECT_EQ(bar.elements[kSceneStop].x, x0 - 32);
    EXPECT_EQ(bar.elements[kScenePlayBackward].x, x0 - 64);
    EXPECT_EQ(bar.elements[kSceneNext].x, x0 - 112);
    EXPECT_EQ(bar.elements[kScenePrevious].x, x0 - 144);
    EXPECT_EQ(bar.elements[kSceneFirst].x, -1);
    EXPECT_EQ(bar.elements[kSceneLast].x, -1);
    EXPECT_EQ(bar.elements[kSceneNext].y, 464);
    EXPECT_EQ(bar.trackStart, 0);
    EXPECT_EQ(bar.trackEnd, x0 - 176);
    // One scene: the thumb at the track's start.
    EXPECT_EQ(bar.elements[kSceneThumb].x, 0);
    EXPECT_EQ(bar.elements[kSceneThumb].hitX, 10);
    bar.sceneCount = 11;
    const struct {
        uint64_t position;
        int32_t x;
    } thumbs[] = {{0, 0}, {5, (428 + 1) * 5 / 10}, {10, 429}};
    for (const auto& t : thumbs) {
        bar.position = t.position;
        bar.UpdateThumb();
        EXPECT_EQ(bar.elements[kSceneThumb].x, t.x) << t.position;
    }
    // Narrower than 213 pixels: no track.
    bar.SetRect(0, 460, 212, 40);
    bar.Layout();
    EXPECT_EQ(bar.trackStart, -1);
    EXPECT_EQ(bar.trackEnd, -1);
    bar.SetRect(0, 460, 213, 40);
    bar.Layout();
    EXPECT_EQ(bar.trackStart, 0);
}

TEST_F(SceneBarTest, PlayLoopCases) {
    struct Case {
        const char* name;
        uint64_t count, start;
        int32_t direction;
        uint32_t frameSkip;
        std::vector<uint32_t> passes;
        std::vector<uint64_t> told;
        std::vector<uint32_t> sleeps;
    };
    const Case cases[] = {
        {"forward at the last scene", 5, 4, +1, 0, {}, {}, {}},
        {"backward from 3", 10, 3, -1, 0, {5, 5, 5}, {2, 1, 0}, {28, 28, 28}},
        {"a pass of exactly the interval", 3, 0, +1, 0, {33, 33}, {1, 2}, {}},
        // 17 ms late, then 34: the second lateness exceeds the interval and
        // is not caught up.
        {"late without skipping", 4, 0, +1, 0, {50, 50, 50}, {1, 2, 3}, {}},
        // Less than an interval late: the next scene at once, no skip; the
        // third is due at 66.
        {"a little late with skipping", 5, 0, +1, 1, {50, 10}, {1, 2, 3, 4}, {6, 33, 33}},
        // At 80 ms scene 3 (due at 66) is shown; scene 4 is due at 99.
        {"late with skipping", 6, 0, +1, 1, {80, 10, 10}, {1, 3, 4, 5}, {9, 23, 33}},
        // At 100 ms scene 4 would be due: the last scene is 3.
        {"skipping clamps at the end", 4, 0, +1, 1, {100, 10}, {1, 3}, {22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        recorder.seen.clear();
        bar.sceneCount = c.count;
        bar.position = c.start;
        bar.frameSkip = c.frameSkip;
        bar.msPerScene = 33;
        g_Passes.assign(c.passes.begin(), c.passes.end());
        bar.Play(c.direction);
        EXPECT_EQ(recorder.seen, c.told);
        EXPECT_EQ(g_Sleeps, c.sleeps);
        EXPECT_EQ(bar.playDirection, 0);
    }
}

// The set rate holds whenever the work of a scene fits in the interval on
// average, however much each sleep overshoots and however the work varies
// from scene to scene: no scene is skipped, and the last one is due
// `scenes` intervals after the start.
TEST_F(SceneBarTest, PacingHoldsTheSetRateWhileTheWorkFitsInTheInterval) {
    struct Case {
        const char* name;
        uint64_t msPerScene;
        std::vector<uint32_t> work;  // repeated scene after scene
        uint32_t oversleep;
    };
    const Case cases[] = {
        {"30 fps, 23 ms of work, sleeps 2 ms long", 33, {23}, 2},
        {"30 fps, 30 ms of work, sleeps 1 ms long", 33, {30}, 1},
        {"30 fps, 10 and 45 ms of work in turn", 33, {10, 45}, 1},
        {"25 fps, 36 ms of work, sleeps 3 ms long", 40, {36}, 3},
        {"500 fps, no work, sleeps 1 ms long", 2, {0}, 1},
    };
    constexpr uint64_t kScenes = 60;
    for (const Case& c : cases)
        for (uint32_t skip : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (skip ? ", frame skip" : ""));
            SetUp();
            recorder.seen.clear();
            bar.sceneCount = kScenes + 1;
            bar.position = 0;
            bar.frameSkip = skip;
            bar.msPerScene = c.msPerScene;
            g_Oversleep = c.oversleep;
            for (uint64_t i = 0; i < kScenes; ++i) g_Passes.push_back(c.work[i % c.work.size()]);
            const uint32_t start = g_Now;
            bar.Play(+1);
            const double elapsed = static_cast<uint32_t>(g_Now - start);
            EXPECT_EQ(recorder.seen.size(), kScenes);
            EXPECT_EQ(bar.position, kScenes);
            const double interval = static_cast<double>(c.msPerScene);
            EXPECT_GE(elapsed, kScenes * interval);
            EXPECT_LE(elapsed, kScenes * interval + interval) << "scenes per second: " << kScenes * 1000 / elapsed;
            for (uint32_t ms : g_Sleeps) EXPECT_LE(ms, kPlayWaitSlice);
        }
}

// However long the interval (a settings file can hold 2^64 - 1), the loop
// waits in short slices and a stop or a quit ends it after the slice.
TEST_F(SceneBarTest, LongIntervalsWaitInSlicesAndStopAtOnce) {
    struct Case {
        const char* name;
        uint64_t msPerScene;
        uint32_t frameSkip;
        std::vector<uint32_t> passes;
        bool quit;  // else the stop button
        std::vector<uint64_t> told;
    };
    const Case cases[] = {
        {"largest interval, stop", UINT64_MAX, 0, {7}, false, {1}},
        {"largest interval, quit", UINT64_MAX, 0, {7}, true, {1}},
        {"beyond 32 bits, stop", (uint64_t{1} << 32) + 40, 0, {7}, false, {1}},
        {"an hour, late with skipping, quit", 3600000, 1, {2 * 3600000 + 130}, true, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        recorder.seen.clear();
        bar.sceneCount = 10;
        bar.position = 0;
        bar.msPerScene = c.msPerScene;
        bar.frameSkip = c.frameSkip;
        g_Passes.assign(c.passes.begin(), c.passes.end());
        g_AfterSleep = [&] {
            if (g_Sleeps.size() < 3) return;
            if (c.quit)
                g_QuitRequested = 1;
            else
                bar.playDirection = 0;
        };
        bar.Play(+1);
        EXPECT_EQ(recorder.seen, c.told);
        EXPECT_EQ(g_Sleeps.size(), 3u);
        for (uint32_t ms : g_Sleeps) EXPECT_LE(ms, 50u);
        g_AfterSleep = nullptr;
        g_QuitRequested = 0;
        bar.playDirection = 0;
    }
}

TEST_F(SceneBarTest, PlayingTheOtherWayReversesTheRunningLoop) {
    bar.sceneCount = 10;
    bar.position = 5;
    int loops = 0;
    recorder.at = [&](uint64_t p) {
        if (p == 7) {
            // The handler of the other play button, dispatched inside the loop.
            const int32_t old = bar.playDirection;
            bar.Play(-1);
            loops += old != 0 ? 0 : 1;
        }
        if (p == 4) bar.playDirection = 0;  // the stop button
    };
    bar.Play(+1);
    EXPECT_EQ(recorder.seen, (std::vector<uint64_t>{6, 7, 6, 5, 4}));
    EXPECT_EQ(loops, 0);
}

TEST_F(SceneBarTest, OneSceneChangesNothing) {
    bar.sceneCount = 1;
    EXPECT_EQ(bar.StepForward(), 0);
    EXPECT_EQ(bar.StepBackward(), 0);
    bar.Play(+1);
    bar.Play(-1);
    EXPECT_EQ(bar.SetPosition(1), 0);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(bar.elements[kSceneThumb].x, bar.trackStart);
}

TEST_F(SceneBarTest, ThumbDragMovesByTrackLengthsAndClamps) {
    bar.sceneCount = 100;
    bar.position = 10;
    bar.UpdateThumb();
    const int32_t hitX = bar.elements[kSceneThumb].hitX;
    bar.OnMouseMove(hitX + 2, 10);
    ASSERT_EQ(bar.hovered, kSceneThumb);
    bar.playDirection = 1;
    bar.OnLButtonDown(hitX + 2, 10);
    EXPECT_EQ(bar.playDirection, 0);
    const int64_t span = bar.trackEnd - bar.trackStart + 1;
    bar.OnMouseMove(hitX + 2 + static_cast<int32_t>(span) / 10, 10);  // a tenth of the track
    EXPECT_EQ(bar.position, 10u + 100 * (span / 10) / span);
    bar.OnMouseMove(hitX + 2 + static_cast<int32_t>(span), 10);  // a whole track: clamped
    EXPECT_EQ(bar.position, 99u);
    bar.OnMouseMove(hitX + 2 - static_cast<int32_t>(span), 10);
    EXPECT_EQ(bar.position, 0u);
    bar.OnLButtonUp(0, 0);
    EXPECT_EQ(bar.dragAnchorX, 0);
    // Beyond 2^31 scenes the drag and the thumb stay exact in 64 bits.
    const uint64_t huge = uint64_t{1} << 40;
    bar.sceneCount = huge;
    bar.position = huge / 2;
    bar.UpdateThumb();
    EXPECT_EQ(bar.elements[kSceneThumb].x, static_cast<int32_t>(span * (huge / 2) / (huge - 1)));
    bar.dragAnchorX = 100;
    bar.dragStartPosition = huge / 2;
    bar.OnMouseMove(100 + 3, 10);
    EXPECT_EQ(bar.position, huge / 2 + static_cast<uint64_t>(3 * static_cast<__int128>(huge) / span));
    bar.OnMouseMove(100 + static_cast<int32_t>(span), 10);
    EXPECT_EQ(bar.position, huge - 1);
    bar.dragAnchorX = 0;
}

TEST_F(SceneBarTest, PlayLoopBeyondThirtyTwoBitScenes) {
    const uint64_t huge = (uint64_t{1} << 32) + 5;
    bar.sceneCount = huge;
    bar.position = huge - 3;
    bar.msPerScene = 1;
    bar.Play(+1);
    EXPECT_EQ(recorder.seen, (std::vector<uint64_t>{huge - 2, huge - 1}));
}

TEST_F(SceneBarTest, ArrowKeysStepPlayAndStop) {
    // The key state lives with the owner screen.
    CFgUIDialog dialog;
    ASSERT_EQ(dialog.Create(-1, -1, 640, 40, L"bar", 0, nullptr), 1);
    dialog.AddChild(&bar);
    bar.sceneCount = 5;
    bar.position = 2;
    bar.SetKeyState(8);  // right
    bar.OnKeyStateChanged();
    EXPECT_EQ(bar.position, 3u);
    bar.SetKeyState(4);  // left
    bar.OnKeyRepeat();
    EXPECT_EQ(bar.position, 2u);
    bar.SetKeyState(8 | 16);  // shift + right plays to the end
    bar.OnKeyStateChanged();
    EXPECT_EQ(bar.position, 4u);
    bar.SetKeyState(4 | 16);
    bar.OnKeyStateChanged();
    EXPECT_EQ(bar.position, 0u);
    bar.playDirection = 1;
    bar.SetKeyState(1);  // up stops
    bar.OnKeyStateChanged();
    EXPECT_EQ(bar.playDirection, 0);
    bar.SetKeyState(0);
    dialog.RemoveChild(&bar);
    dialog.Destroy();
}

// A press acts on the element under it now, not on the hover of the last
// move: the thumb moves under a mouse that stands still (a key, the wheel,
// a play step, a redirected read), and the thumb the user grabs is the one
// the bar drags.
TEST_F(SceneBarTest, APressActsOnWhatIsUnderItNow) {
    bar.sceneCount = 100;
    const int64_t span = bar.trackEnd - bar.trackStart + 1;
    auto thumbAt = [&](uint64_t scene) {
        bar.position = scene;
        bar.UpdateThumb();
        return bar.elements[kSceneThumb].x + 16;
    };
    struct Row {
        const char* name;
        uint64_t mouseOver;    // the mouse stands on the middle of this scene's thumb
        uint64_t thumbAtMove;  // the thumb's scene at the mouse's last move
        uint64_t thumbAtPress;
        bool grabs;
    };
    const Row rows[] = {
        {"the thumb moved away from a still mouse", 10, 10, 60, false},
        {"the thumb moved under a still mouse", 60, 10, 60, true},
        {"the thumb where it was", 30, 30, 30, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recorder.seen.clear();
        const int32_t mouseX = thumbAt(row.mouseOver);
        thumbAt(row.thumbAtMove);
        bar.OnMouseMove(mouseX, 20);
        ASSERT_EQ(bar.hovered, row.mouseOver == row.thumbAtMove ? kSceneThumb : -1);
        thumbAt(row.thumbAtPress);
        bar.OnLButtonDown(mouseX, 20);
        EXPECT_EQ(bar.dragAnchorX != 0, row.grabs);
        EXPECT_EQ(bar.hovered, row.grabs ? kSceneThumb : -1);
        if (row.grabs) {
            // The drag moves on from the thumb grabbed.
            bar.OnMouseMove(mouseX + static_cast<int32_t>(span / 10), 20);
            EXPECT_EQ(bar.position, row.thumbAtPress + 100 * (span / 10) / span);
            bar.OnLButtonUp(0, 0);
        }
        EXPECT_EQ(recorder.seen.size(), row.grabs ? 1u : 0u);
    }
}

// A play asked for while the listener holds play waits, and starts when
// the listener starts it; a stop, a step or a thumb grab take it back.
TEST_F(SceneBarTest, APlayAskedForWhileHeldWaits) {
    struct Holding : Recorder {
        bool held = true;
        bool PositionHeld() override { return false; }
        bool PlayHeld() override { return held; }
    } holding;
    bar.listener = &holding;
    bar.sceneCount = 6;
    struct Row {
        const char* name;
        int32_t direction;
        std::function<void()> then;  // while still held
        std::vector<uint64_t> told;  // after the listener lets go
    };
    const Row rows[] = {
        {"forward", +1, nullptr, {3, 4, 5}},
        {"backward", -1, nullptr, {1, 0}},
        {"the other way, the last asked wins", +1, [&] { bar.Play(-1); }, {1, 0}},
        {"stopped", +1, [&] { bar.Stop(); }, {}},
        {"a step", +1, [&] { bar.StepBackward(); }, {}},
        {"a thumb grab", +1,
         [&] {
             bar.OnMouseMove(bar.elements[kSceneThumb].x + 16, 20);
             bar.OnLButtonDown(bar.elements[kSceneThumb].x + 16, 20);
             bar.OnLButtonUp(0, 0);
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bar.position = 2;
        bar.UpdateThumb();
        bar.msPerScene = 33;
        holding.held = true;
        holding.seen.clear();
        bar.Play(row.direction);
        EXPECT_EQ(bar.playDirection, 0) << "a loop ran while held";
        if (row.then) row.then();
        EXPECT_TRUE(holding.seen.size() <= 1u);
        holding.seen.clear();
        bar.StartWaitingPlay();  // still held: nothing
        EXPECT_TRUE(holding.seen.empty());
        holding.held = false;
        bar.StartWaitingPlay();
        EXPECT_EQ(holding.seen, row.told);
        EXPECT_EQ(bar.playDirection, 0);
        EXPECT_EQ(bar.waitingPlay, 0);
    }
    bar.listener = &recorder;
}

// A dialog holding only the bar, to read back what it draws.
TEST(SceneBarDrawing, HoverBandIconsAndTheDisabledLook) {
    CFgUIDialog dialog;
    ASSERT_EQ(dialog.Create(-1, -1, 640, 40, L"bar", 0, nullptr), 1);
    CVideoPanel bar;
    dialog.AddChild(&bar);
    bar.SetRect(0, 0, 640, 40);
    bar.sceneCount = 20;
    bar.position = 10;
    bar.Layout();
    const SceneBarElement& play = bar.elements[kScenePlayForward];
    bar.OnMouseMove(play.x + 5, 10);
    ASSERT_EQ(bar.hovered, kScenePlayForward);
    PlatFrame frame = kvtest::CaptureFrame(dialog, dialog);
    kvtest::SaveScreenshot(frame, "scene-bar");
    const uint8_t* band = kvtest::PixelAt(frame, play.x + 1, 1);  // above the icon's frame
    EXPECT_NEAR(band[0], 0.7 * 255, 2);
    EXPECT_EQ(band[1], 255);
    const uint8_t* ground = kvtest::PixelAt(frame, bar.elements[kSceneStop].x + 1, 1);
    EXPECT_EQ(ground[0], 255);
    // The stop icon's dot is black when enabled, half-way grey when disabled.
    const int32_t dotX = bar.elements[kSceneStop].x + 16, dotY = bar.elements[kSceneStop].y + 16;
    EXPECT_LT(kvtest::PixelAt(frame, dotX, dotY)[0], 10);
    bar.enabled = 0;
    frame = kvtest::CaptureFrame(dialog, dialog);
    kvtest::SaveScreenshot(frame, "scene-bar-disabled");
    EXPECT_NEAR(kvtest::PixelAt(frame, dotX, dotY)[0], 128, 3);
    EXPECT_EQ(kvtest::PixelAt(frame, play.x + 1, 1)[0], 255);  // no hover band
    // A panel without a track still draws the end piece and the thumb.
    bar.enabled = 1;
    bar.SetRect(0, 0, 200, 40);
    bar.Layout();
    frame = kvtest::CaptureFrame(dialog, dialog);
    int ink = 0;
    for (int32_t x = 0; x < 10; ++x) ink += kvtest::PixelAt(frame, x, 20)[0] < 100 ? 1 : 0;
    EXPECT_GT(ink, 0);
    dialog.RemoveChild(&bar);
    dialog.Destroy();
}

}  // namespace

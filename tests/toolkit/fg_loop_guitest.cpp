// The main, modal and pumping loops over real screens, keyboard messages
// through the queue, and the hand-off wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/plat_messages.h"
#include "toolkit/fg_keys.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "support/bounded.h"
#include "support/testsupport.h"
#include "toolkit/support/screen_recorder.h"

namespace {

using kvtest::RecordingScreen;

class FgLoop : public ::testing::Test {
protected:
    void SetUp() override {
        g_QuitRequested = 0;
        ASSERT_EQ(main.Create(0, 0, 200, 100, L"main", kFgStyleFixed, nullptr), 1);
        ASSERT_EQ(modal.Create(300, 0, 150, 80, L"modal", kFgStyleFixed, &main), 1);
        FgPumpMessages();
        main.events.clear();
        modal.events.clear();
        main.redraws = modal.redraws = 0;
        // A hung loop fails the test instead of blocking the run: a quit
        // ends it, and the test fails naming the loop that did not end.
        watchdog = std::thread([this] {
            if (kvtest::WaitFor("the test's loops to end", [this] { return finished.load(); }, kvtest::kWaitLimit,
                                std::chrono::milliseconds(10)))
                return;
            watchdogQuit = true;
            PlatPostQuitMessage(99);
        });
    }
    void TearDown() override {
        finished = true;
        watchdog.join();
        EXPECT_FALSE(watchdogQuit.load()) << "a loop of the test did not end by itself within "
                                          << kvtest::kWaitLimit.count() << " s: the watchdog's quit ended it";
        FgPumpMessages();
        g_QuitRequested = 0;
        g_MainScreen = nullptr;
    }
    RecordingScreen main, modal;
    std::atomic<bool> finished{false};
    std::atomic<bool> watchdogQuit{false};
    std::thread watchdog;
};

TEST_F(FgLoop, QuitInsideModalLoopEndsItAndTheMainLoop) {
    bool modalReturned = false;
    main.onClick = [&](RecordingScreen*, int32_t, int32_t) {
        main.onClick = nullptr;
        PlatPostTestClick(main.window, 7, 7);  // dropped while the modal screen runs
        PlatPostRedraw(main.window);           // still dispatched
        PlatPostTestKey(main.window, 'K', true);  // dropped
        PlatPostTestClick(modal.window, 5, 6);
        volatile int32_t done = 0;
        FgRunModalLoop(&done, &modal);
        modalReturned = true;
        EXPECT_EQ(done, 0);
        EXPECT_EQ(g_QuitRequested.load(), 1u);
    };
    modal.onClick = [](RecordingScreen*, int32_t, int32_t) { PlatPostQuitMessage(0); };
    PlatPostTestClick(main.window, 1, 2);
    PlatPostTestClick(main.window, 3, 4);  // after the quit: never dispatched
    FgRunMessageLoop(&main);
    finished = true;
    EXPECT_TRUE(modalReturned);
    EXPECT_EQ(g_MainScreen, &main);
    EXPECT_EQ(main.Joined(), "click 1 2");
    EXPECT_EQ(main.redraws, 1);
    EXPECT_EQ(modal.Joined(), "click 5 6");
    // Once set, the flag keeps the main loop from starting again.
    PlatPostTestClick(main.window, 9, 9);
    FgRunMessageLoop(&main);
    EXPECT_EQ(main.Joined(), "click 1 2");
}

TEST_F(FgLoop, ModalLoopEndsWhenItsFlagIsSet) {
    volatile int32_t done = 1;  // reset by the loop
    modal.onClick = [&](RecordingScreen*, int32_t, int32_t) { done = 1; };
    PlatPostTestClick(modal.window, 10, 10);
    PlatPostTestClick(modal.window, 11, 11);  // stays queued
    FgRunModalLoop(&done, &modal);
    finished = true;
    EXPECT_EQ(done, 1);
    EXPECT_EQ(g_QuitRequested.load(), 0u);
    EXPECT_EQ(modal.Joined(), "click 10 10");
    EXPECT_EQ(FgPumpMessages(), 1);
    EXPECT_EQ(modal.Joined(), "click 10 10, click 11 11");
}

TEST_F(FgLoop, ModalLoopWithoutScreenDispatchesToAll) {
    volatile int32_t done = 0;
    main.onClick = [&](RecordingScreen*, int32_t, int32_t) { done = 1; };
    PlatPostTestClick(modal.window, 1, 1);
    PlatPostTestClick(main.window, 2, 2);
    FgRunModalLoop(&done, nullptr);
    finished = true;
    EXPECT_EQ(modal.Joined(), "click 1 1");
    EXPECT_EQ(main.Joined(), "click 2 2");
}

TEST_F(FgLoop, ModalStartHookSeesEachModalScreenAndItsInputIsServed) {
    struct Seen {
        std::vector<CFgScreen*> screens;
        RecordingScreen* target;
    } seen{{}, &modal};
    FgModalStartHook previous = FgSetModalStartHook(
        [](CFgScreen* screen, void* user) {
            auto* s = static_cast<Seen*>(user);
            s->screens.push_back(screen);
            PlatPostTestClick(s->target->window, 4, 5);
        },
        &seen);
    EXPECT_EQ(previous, nullptr);
    volatile int32_t done = 0;
    modal.onClick = [&](RecordingScreen*, int32_t, int32_t) { done = 1; };
    FgRunModalLoop(&done, &modal);
    FgRunModalLoop(&done, nullptr);
    finished = true;
    FgSetModalStartHook(nullptr, nullptr);
    ASSERT_EQ(seen.screens.size(), 2u);
    EXPECT_EQ(seen.screens[0], &modal);
    EXPECT_EQ(seen.screens[1], nullptr);
    EXPECT_EQ(modal.Joined(), "click 4 5, click 4 5");
}

TEST_F(FgLoop, DestroyingTheMainScreenEndsTheMainLoop) {
    main.onClick = [](RecordingScreen* self, int32_t, int32_t) { self->Destroy(); };
    PlatPostTestClick(main.window, 1, 1);
    FgRunMessageLoop(&main);
    finished = true;
    EXPECT_EQ(main.window, 0u);
    EXPECT_EQ(g_QuitRequested.load(), 1u);
}

TEST_F(FgLoop, MessagePostedFromAnotherThreadWakesTheLoop) {
    main.onClick = [](RecordingScreen*, int32_t, int32_t) { PlatPostQuitMessage(0); };
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PlatPostTestClick(main.window, 4, 4);
    });
    FgRunMessageLoop(&main);
    finished = true;
    poster.join();
    EXPECT_FALSE(watchdogQuit.load()) << "the posted click did not wake the loop";
    EXPECT_EQ(main.Joined(), "click 4 4");
}

TEST_F(FgLoop, PumpDispatchesEverythingAndReportsQuit) {
    PlatPostTestClick(main.window, 1, 1);
    PlatPostTestClick(modal.window, 2, 2);
    EXPECT_EQ(FgPumpMessages(), 1);
    EXPECT_EQ(main.Joined(), "click 1 1");
    EXPECT_EQ(modal.Joined(), "click 2 2");
    PlatPostQuitMessage(0);
    EXPECT_EQ(FgPumpMessages(), 0);
    EXPECT_EQ(g_QuitRequested.load(), 1u);
    finished = true;
}

// A worker that asks for a redraw after each step of a tight loop, each
// step shorter than a redraw: a pump dispatches the redraw queued when it
// started and returns, where one that took messages until none was left ran
// for as long as the worker did. Each redraw here waits until the worker
// has asked for the next one; the hundredth stops the worker, so that a
// pump that does not return fails the test instead of hanging it.
TEST_F(FgLoop, PumpReturnsWhileAnotherThreadKeepsPostingRedraws) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> posts{0};
    struct Screen : CFgScreen {
        std::function<void()> onRedraw;
        int redraws = 0;
        void Redraw() override {
            if (DeferRedraw()) return;
            ++redraws;
            if (onRedraw) onRedraw();
        }
    } screen;
    ASSERT_EQ(screen.Create(0, 200, 100, 60, L"busy", kFgStyleFixed, &main), 1);
    FgPumpMessages();
    screen.onRedraw = [&] {
        if (screen.redraws >= 100) stop = true;
        // A post that starts now queues the next redraw (this one left the queue).
        const uint64_t seen = posts.load();
        EXPECT_TRUE(kvtest::WaitFor("the worker's next post", [&] { return posts.load() > seen + 1 || stop.load(); }));
    };
    const int before = screen.redraws;
    {
        kvtest::TestThread worker("the thread posting redraws", [&] {
            while (!stop.load()) {
                PlatPostRedraw(screen.window);
                ++posts;
            }
        });
        ASSERT_TRUE(kvtest::WaitFor("the first redraw posted", [&] { return posts.load() > 0; }));
        for (int pass = 0; pass < 20; ++pass) {
            const int redraws = screen.redraws;
            EXPECT_EQ(FgPumpMessages(), 1);
            EXPECT_EQ(screen.redraws - redraws, 1) << "pass " << pass;
        }
        stop = true;
    }
    EXPECT_EQ(screen.redraws - before, 20);
    screen.onRedraw = nullptr;
    screen.Destroy();
    finished = true;
}

TEST_F(FgLoop, KeyMessagesReachTheScreen) {
    g_KeyState = PlatCapsLockToggled() ? kFgKeyStateCapsLock : 0;
    uint16_t capsOff = g_KeyState;
    uint32_t w = main.window;
    PlatPostTestKey(w, 20, true);  // caps lock toggles
    PlatPostTestKey(w, 20, false);
    PlatPostTestKey(w, 229, true);  // input-method key: caps already agrees
    PlatPostTestKey(w, 'A', true);
    PlatPostTestKey(w, 'A', false);
    PlatPostTestKey(w, 20, true);
    PlatPostTestKey(w, 46, true);
    PlatPostTestKey(w, 46, true);
    PlatPostTestKey(w, 46, false);
    PlatPostTestKey(w, 13, true);
    PlatPostTestChar(w, 13);
    PlatPostTestChar(w, 13);  // repeated character: release and press first
    PlatPostTestKey(w, 13, false);
    FgPumpMessages();
    finished = true;
    std::string caps = "special+ 0, state " + std::to_string(capsOff ^ kFgKeyStateCapsLock);
    std::string back = "special+ 0, state " + std::to_string(capsOff);
    std::string letter = capsOff ? "97" : "65";
    EXPECT_EQ(main.Joined(), caps + ", down " + letter + ", up " + letter + ", " + back +
                                 ", down 46, char 127, char 127, up 46, down 10, char 10, up 10, down 10, char 10, up 10");
    g_KeyState = 0;
}

TEST(FgWaitEvent, SignalsLeavesTheLockAndWaits) {
    EXPECT_EQ(FgWaitEvent(nullptr, nullptr, nullptr), 0);
    AutoResetEvent request, reply;
    CriticalSection cs;
    std::atomic<bool> lockWasFree{false};
    std::thread worker([&] {
        // Unsignalled, the worker answers anyway after the limit, so that
        // the wait ends and the test fails instead of hanging.
        EXPECT_TRUE(request.Wait(std::chrono::milliseconds(kvtest::kWaitLimit).count()))
            << "waited " << kvtest::kWaitLimit.count() << " s for FgWaitEvent's signal";
        lockWasFree = cs.TryEnter();
        if (lockWasFree) cs.Leave();
        reply.Set();
    });
    reply.Set();  // a stale signal is cleared before the wait
    cs.Enter();
    EXPECT_EQ(FgWaitEvent(&request, &reply, &cs), 1);
    worker.join();
    EXPECT_TRUE(lockWasFree.load());
}

}  // namespace

namespace {

// Once the program is quitting, a modal loop or a message box waits for no
// answer: it returns at once, with nothing shown and the queue untouched.
TEST_F(FgLoop, NothingModalWaitsOnceTheProgramIsQuitting) {
    int started = 0;
    const FgModalStartHook previous =
        FgSetModalStartHook([](CFgScreen*, void* user) { ++*static_cast<int*>(user); }, &started);
    g_QuitRequested = 1;
    PlatPostTestClick(modal.window, 4, 4);
    volatile int32_t done = 1;
    FgRunModalLoop(&done, &modal);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(FgMessageBox(L"canceled", L"confirmation", 1, &main), -1);
    finished = true;
    FgSetModalStartHook(previous, nullptr);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(modal.Joined(), "");
    EXPECT_EQ(FgPumpMessages(), 1);
    EXPECT_EQ(modal.Joined(), "click 4 4");
}

}  // namespace

namespace {

// A quit taken by a loop nested in a modal loop's dispatch ends the outer
// modal loop as well: it would otherwise wait for messages that never come.
TEST_F(FgLoop, QuitTakenByANestedLoopEndsTheOuterModalLoop) {
    RecordingScreen inner;
    ASSERT_EQ(inner.Create(0, 200, 100, 60, L"inner", kFgStyleFixed, &main), 1);
    FgPumpMessages();
    bool innerReturned = false, started = false;
    modal.onClick = [&](RecordingScreen*, int32_t, int32_t) {
        if (started) return;
        started = true;
        PlatPostTestClick(inner.window, 2, 2);
        volatile int32_t innerDone = 0;
        FgRunModalLoop(&innerDone, &inner);
        innerReturned = true;
    };
    inner.onClick = [](RecordingScreen*, int32_t, int32_t) { PlatPostQuitMessage(0); };
    PlatPostTestClick(modal.window, 1, 1);
    volatile int32_t done = 0;
    FgRunModalLoop(&done, &modal);
    // The watchdog's own quit would end a stuck loop, and say so.
    EXPECT_FALSE(watchdogQuit.load()) << "the outer modal loop went on waiting after the nested quit";
    finished = true;
    EXPECT_TRUE(innerReturned);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(g_QuitRequested.load(), 1u);
}

}  // namespace

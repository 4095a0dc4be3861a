// The main screen's long frame reads: the frame reader decodes on its own
// thread while the window answers; a progress box shows after a while and
// its "中断" keeps the scene; a read goes on to its end under every modal
// loop of the toolkit and its box shows its progress there; the newest
// scene asked for during a read is the one shown; a close ends the
// program. These tests run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "media/codec.h"
#include "media/frame_glue.h"
#include "media/mp4.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "support/watchdog.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_menu.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

// How long one wait of these tests may take before it fails: a read of the
// test movie takes well under a second, many times that under
// ThreadSanitizer on a busy machine.
const std::chrono::milliseconds kLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(kvtest::kWaitLimit) * kvtest::kWatchdogSlowdown;

// The program's frame read, held at a gate: each picture the decoder
// reports waits there (reporting on every few milliseconds, which is where
// a cancel takes effect) until the test opens the gate. Each wait also
// posts a redraw to the probe screen, whose handler is the test's hand
// inside the user-interface thread's wait.
struct LongReadGate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    // A gate the test never opens opens by itself at this time (the test
    // fails on its bound, see LongReadTest::Await), so that a read never
    // waits longer than one limit in all.
    std::chrono::steady_clock::time_point until{};
    std::atomic<int> reads{0};      // reads started
    std::atomic<int> cancelled{0};  // reads that ended cancelled
    std::atomic<uint64_t> announced{0};  // pictures the last read announced
    std::atomic<uint32_t> probe{0};
    struct Relay {
        codec_progress_fn progress;
        void* context;
        bool decoded = false;  // a picture was reported
    };

    void Set(bool value) {
        std::lock_guard<std::mutex> hold(lock);
        open = value;
        if (!value) until = std::chrono::steady_clock::now() + kLimit;
        opened.notify_all();
    }
    static int32_t Read(CImgBuff* image, codec_file* file, uint64_t index, codec_progress_fn progress, void* context);
    static int32_t Report(uint64_t done, uint64_t total, int32_t phase, void* context);
};
LongReadGate g_LongRead;

int32_t LongReadGate::Read(CImgBuff* image, codec_file* file, uint64_t index, codec_progress_fn progress,
                           void* context) {
    ++g_LongRead.reads;
    Relay relay{progress, context};
    const int32_t r = ReadFrameWithProgress(image, file, index, &LongReadGate::Report, &relay);
    if (r < 0) ++g_LongRead.cancelled;
    // A frame the reader had at hand (it decoded no picture for it) is held
    // at a closed gate all the same, as one picture: every read the test
    // holds is a long one, whatever the reader keeps.
    if (r >= 0 && !relay.decoded && !Report(0, 1, 0, &relay)) {
        ++g_LongRead.cancelled;
        return -1;
    }
    return r;
}

int32_t LongReadGate::Report(uint64_t done, uint64_t total, int32_t phase, void* context) {
    LongReadGate& g = g_LongRead;
    Relay* relay = static_cast<Relay*>(context);
    if (phase == 1) g.announced = total;
    if (phase == 0) relay->decoded = true;
    while (phase == 0) {
        {
            std::unique_lock<std::mutex> hold(g.lock);
            if (g.opened.wait_for(hold, std::chrono::milliseconds(10), [&] { return g.open; })) break;
            if (std::chrono::steady_clock::now() > g.until) {
                g.open = true;
                break;
            }
        }
        if (!relay->progress(done, total, 0, relay->context)) return 0;
        if (const uint32_t probe = g.probe.load()) PlatPostRedraw(probe);
    }
    return relay->progress(done, total, phase, relay->context);
}

// A small screen whose redraws run `step` on the user-interface thread,
// and which records the clicks it is given.
class LongReadProbe : public CFgScreen {
public:
    std::function<void()> step;
    std::function<void()> check;  // runs before `step`, on every redraw
    int clicks = 0;
    void Redraw() override {
        if (check) check();
        if (step) step();
    }
    void OnLButtonDown(int32_t, int32_t) override { ++clicks; }
};

// Knocks on a window's door (a posted redraw) every few milliseconds, so
// that its handler runs inside whichever loop the user-interface thread
// is in, however long that loop lasts.
class Knocker {
public:
    explicit Knocker(uint32_t window)
        : thread_([this, window] {
              std::unique_lock<std::mutex> hold(lock_);
              while (!cv_.wait_for(hold, std::chrono::milliseconds(20), [this] { return stop_; }))
                  PlatPostRedraw(window);
          }) {}
    ~Knocker() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Knocker(const Knocker&) = delete;
    Knocker& operator=(const Knocker&) = delete;

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

class LongReadTest : public MainScreenTest {
protected:
    void SetUp() override {
        MainScreenTest::SetUp();
        KV_NEED_TOOLS("ffmpeg");
        ASSERT_NO_FATAL_FAILURE(MakeMovie());
        movie = Made().movie;
        screen->SetLanguage(L"en");
        screen->OpenFile(W(movie).c_str());
        ASSERT_NE(screen->movieFile, nullptr);
        ASSERT_EQ(screen->sceneBar.sceneCount, 60u);
        ASSERT_EQ(probe.Create(-1, -1, 60, 40, L"probe", kFgStyleFixed, nullptr), 1);
        g_LongRead.probe = probe.window;
        g_LongRead.reads = g_LongRead.cancelled = 0;
        g_LongRead.announced = 0;
        g_LongRead.Set(true);
        previousRead = CFramePrefetch::SetReadForTesting(&LongReadGate::Read);
        probe.check = [this] { CheckBound(); };
        knocker = std::make_unique<Knocker>(probe.window);
    }
    void TearDown() override {
        knocker.reset();
        mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
        mp4_set_spare_decoders_for_testing(UINT32_MAX);
        CFramePrefetch::SetReadForTesting(previousRead);
        g_LongRead.probe = 0;
        g_LongRead.Set(true);
        probe.Destroy();
        PlatCaptureEverySwap(false);
        MainScreenTest::TearDown();
    }
    // Names the state the next call waits for and starts its limit. Past
    // the limit the test fails naming it, the gate opens and the quit
    // message ends every read, play and modal loop at once: no wait of
    // these tests outlasts its limit, however the program is broken.
    void Await(const std::string& what) {
        awaited = what;
        awaitedUntil = std::chrono::steady_clock::now() + kLimit;
    }
    void Settled() { awaited.clear(); }
    void CheckBound() {
        if (awaited.empty() || gaveUp || std::chrono::steady_clock::now() <= awaitedUntil) return;
        gaveUp = true;
        ADD_FAILURE() << "gave up waiting for " << awaited;
        g_LongRead.Set(true);
        PlatPostQuitMessage(0);
    }
    // Pumps until `ready` holds, within the bound of `what`.
    ::testing::AssertionResult PumpUntil(const std::string& what, const std::function<bool()>& ready) {
        Await(what);
        while (!ready()) {
            if (gaveUp || std::chrono::steady_clock::now() > awaitedUntil)
                return ::testing::AssertionFailure() << "gave up waiting for " << what;
            kvtest::Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Settled();
        return ::testing::AssertionSuccess();
    }
    static std::string Bytes(const CImgBuff& image) {
        const C_ImgBuff* b = image.buffer;
        if (!b || !b->pixels) return {};
        return std::string(reinterpret_cast<const char*>(b->pixels),
                           static_cast<size_t>(b->width) * b->height * b->BytesPerPixel());
    }
    // The scene shown: the bar, the frame, the source, the title, the picture.
    struct Shown {
        uint64_t position, frame;
        int32_t thumb;
        std::string source;
        std::wstring title;
        std::vector<uint8_t> picture;
    };
    Shown Now() {
        const PlatFrame f = kvtest::CaptureFrame(*screen, *screen);
        return {screen->sceneBar.position, screen->currentFrame, screen->sceneBar.elements[kSceneThumb].x,
                Bytes(screen->sourceImage), screen->titleText, f.rgba};
    }
    void ExpectScene(uint64_t k) {
        EXPECT_EQ(screen->sceneBar.position, k);
        EXPECT_EQ(screen->currentFrame, k);
        EXPECT_TRUE(Bytes(screen->sourceImage) == frames[k]) << "frame " << k;
    }
    // The movie opened again without a picture cache and with one decoder:
    // every jump decodes (a long read at the gate), however often the test
    // makes it.
    void WithoutPictureCache() {
        mp4_set_picture_cache_bytes_for_testing(0);
        mp4_set_spare_decoders_for_testing(0);
        screen->OpenFile(W(movie).c_str());
        ASSERT_NE(screen->movieFile, nullptr);
    }
    // What the user sees: every frame the main window swaps is kept (the
    // last one is the screen), those of the other windows are dropped.
    void WatchTheScreen() {
        PlatCaptureEverySwap(true);
        probe.check = [this] {
            CheckBound();
            TakeSwaps();
        };
        screen->Redraw();
    }
    void TakeSwaps() {
        for (PlatFrame& f : PlatTakeEverySwapFrames(screen->window)) shown = std::move(f);
        if (const CFgUIProgressBox* box = screen->FrameReadBox()) PlatTakeEverySwapFrames(box->window);
    }
    // The x of the middle of the thumb on the screen, -1 when none is
    // drawn: the ink of its upright bar in a row above the track pieces.
    int32_t DrawnThumbMiddle() {
        TakeSwaps();
        const CVideoPanel& bar = screen->sceneBar;
        const int32_t y = bar.elements[kSceneThumb].y + 10;
        if (shown.rgba.empty() || y < 0 || y >= shown.height) return -1;
        int32_t first = -1, last = -1;
        const int32_t end = std::min<int32_t>(shown.width, bar.elements[kScenePrevious].x);
        for (int32_t x = std::max<int32_t>(0, static_cast<int32_t>(bar.trackStart)); x < end; ++x) {
            const uint8_t* p = kvtest::PixelAt(shown, x, y);
            if (p[0] < 100 && p[1] < 100 && p[2] < 100) {
                if (first < 0) first = x;
                last = x;
            }
        }
        return first < 0 ? -1 : (first + last + 1) / 2;
    }
    // The middle of the thumb the bar hit-tests.
    int32_t HitThumbMiddle() const { return screen->sceneBar.elements[kSceneThumb].x + 16; }
    // Posts a drag of the thumb from x0 to x1 (window coordinates) at the
    // thumb's height; `release` ends it.
    void PostDrag(int32_t x0, int32_t x1, int moves, bool release) {
        const int32_t y = screen->sceneBar.elements[kSceneThumb].y + 16;
        PlatPostTestMouse(screen->window, kPlatMsgMouseMove, x0, y);
        PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, x0, y);
        for (int k = 1; k <= moves; ++k)
            PlatPostTestMouse(screen->window, kPlatMsgMouseMove, x0 + (x1 - x0) * k / moves, y);
        if (release) PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, x1, y);
    }
    // The scene a drag from the thumb of scene `from` by dx pixels reaches.
    uint64_t DragTarget(uint64_t from, int32_t dx) const {
        const CVideoPanel& bar = screen->sceneBar;
        const int64_t span = bar.trackEnd - bar.trackStart + 1;
        const int64_t to = static_cast<int64_t>(from) + static_cast<int64_t>(dx) * 60 / span;
        return static_cast<uint64_t>(std::clamp<int64_t>(to, 0, 59));
    }
    // A mouse move to a point of the picture no other move of the tests
    // uses, posted after other input: once the window has taken it, it
    // has taken everything posted before it.
    void PostSentinel() {
        screen->cursorX = screen->cursorY = -1;
        PlatPostTestMouse(screen->window, kPlatMsgMouseMove, 3, SentinelY());
    }
    bool SentinelTaken() const { return screen->cursorX == 3 && screen->cursorY == SentinelY(); }
    int32_t SentinelY() const { return screen->sceneBar.y - 3; }
    // Clicks the progress box's "中断".
    static void ClickAbort(CFgUIProgressBox* box) {
        const CFgUIButton& b = box->abortButton;
        PlatPostTestClick(box->window, b.x + b.width / 2, b.y + b.height / 2);
    }

    // The test movie and the frames of a sequential read of it, made once
    // for the suite: every case reads the same file, which none changes.
    struct Movie {
        std::string movie;
        std::vector<std::string> frames;
    };
    static Movie& Made() {
        static Movie made;
        return made;
    }
    static void MakeMovie() {
        Movie& made = Made();
        if (made.frames.size() == 60) return;
        made = {};
        // One key frame for the whole movie: a jump decodes from frame 0.
        const std::string options = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2.4 -c:v libx264 -bf 0 "
                                    "-pix_fmt yuv420p -x264-params keyint=300:min-keyint=300:scenecut=0 -f mp4";
        made.movie = kvtest::CachedFile("app", "long-gop", options, "mp4", [&](const std::string& part) {
            return kvtest::RunCommand("ffmpeg -v error -nostdin -y " + options + " " + kvtest::ShellQuote(part)) == 0;
        });
        ASSERT_FALSE(made.movie.empty());
        // The frames of a sequential read of a handle of its own.
        codec_file* file = codec_file_open(W(made.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(file, nullptr);
        std::vector<std::string> frames;
        for (uint64_t k = 0; k < file->info.frame_count; ++k) {
            CImgBuff frame;
            ASSERT_EQ(frame.ReadFrame(file, k), 1) << k;
            frames.push_back(Bytes(frame));
        }
        codec_file_close(file);
        ASSERT_EQ(frames.size(), 60u);
        made.frames = std::move(frames);
    }

    std::string movie;
    const std::vector<std::string>& frames = Made().frames;
    LongReadProbe probe;
    std::unique_ptr<Knocker> knocker;
    PlatFrame shown;  // the last frame the main window swapped
    std::string awaited;
    std::chrono::steady_clock::time_point awaitedUntil{};
    bool gaveUp = false;
    CFramePrefetch::ReadFn previousRead = nullptr;
};

// While a jump decodes a long way, the window answers (its messages are
// handled, its menus open) and shows a progress box after a while; the
// roads that would touch the document wait for the read (a menu command,
// input to another window, a re-run) or are refused; "中断" leaves the
// scene as it was, and the file reads on right.
TEST_F(LongReadTest, TheWindowAnswersAndACancelledJumpKeepsTheScene) {
    Await("the read of scene 10");
    ASSERT_EQ(screen->sceneBar.SetPosition(10), 1);
    ExpectScene(10);
    auto* probeFilter = AddProbe();

    // A read that ends soon after the first messages are handled shows no box.
    bool pumped = false, boxSeen = false;
    g_LongRead.Set(false);
    probe.step = [&] {
        pumped = pumped || screen->DocumentHeld();
        boxSeen = boxSeen || screen->FrameReadBox();
        g_LongRead.Set(true);
    };
    const auto start = std::chrono::steady_clock::now();
    Await("the read of scene 12, its gate opened by the first message handled during it");
    ASSERT_EQ(screen->sceneBar.SetPosition(12), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(pumped) << "no message was handled while the read ran";
    if (took < std::chrono::milliseconds(450)) {
        EXPECT_FALSE(boxSeen);
    }
    ExpectScene(12);

    for (const wchar_t* language : {L"en", L"jp"}) {
        SCOPED_TRACE(PlatWideToUtf8(language));
        screen->SetLanguage(language);
        const Shown before = Now();
        const int reads = g_LongRead.reads, cancels = g_LongRead.cancelled, runs = probeFilter->runs;
        // What the test does from inside the wait, once: each road that
        // would touch the document, as the user's input reaches it.
        int menus = 0, selections = 0, selectionsDuringRead = 0;
        bool held = false, tried = false, clicked = false;
        int clicksDuringRead = -1;
        uint64_t rangeStep = 0;
        struct Hook {
            int* menus;
            int* selections;
            int* selectionsDuringRead;
            CMainScreen* screen;
        } hookData{&menus, &selections, &selectionsDuringRead, screen.get()};
        const FgModalStartHook previousHook = FgSetModalStartHook(
            [](CFgScreen* modal, void* user) {
                auto* h = static_cast<Hook*>(user);
                if (dynamic_cast<CFgUIMenu*>(modal)) {
                    // The File menu opened: its first row, "open", is chosen.
                    ++*h->menus;
                    const int32_t y = 2 + 7;
                    PlatPostTestMouse(modal->window, kPlatMsgMouseMove, 10, y);
                    PlatPostTestMouse(modal->window, kPlatMsgLButtonDown, 10, y);
                    PlatPostTestMouse(modal->window, kPlatMsgLButtonUp, 10, y);
                } else if (auto* files = dynamic_cast<CFgFileSelectScreen*>(modal)) {
                    ++*h->selections;
                    if (h->screen->DocumentHeld()) ++*h->selectionsDuringRead;
                    PlatPostTestClick(files->window, files->cancelButton.x + 4, files->cancelButton.y + 4);
                }
            },
            &hookData);
        g_LongRead.Set(false);
        probe.step = [&] {
            held = held || screen->DocumentHeld();
            if (!tried && screen->DocumentHeld()) {
                tried = true;
                // Play, a play range, a new document, a re-run of the
                // chain (a scene change redirects the read: see below).
                screen->sceneBar.Play(+1);
                EXPECT_EQ(screen->sceneBar.playDirection, 0);
                screen->SetPlayRange(1, 20, 2);
                rangeStep = screen->playRangeStep;
                CImgBuff still;
                ASSERT_TRUE(still.buffer->Create(8, 8, kImgRgb8));
                screen->SetDocumentImage(&still);
                screen->sidePanel.Refilter(0);
                // Real input: a click on another window, a click on the
                // menu bar's "File" (whose menu, once open, takes input
                // for itself alone, as every modal screen does).
                PlatPostTestClick(probe.window, 5, 5);
                PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, 12, 6);
                PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, 12, 6);
            }
            if (screen->DocumentHeld()) clicksDuringRead = probe.clicks;
            if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !clicked && menus) {
                clicked = true;
                kvtest::SaveScreenshot(kvtest::CaptureFrame(*box, *box),
                                       std::string("frame-read-progress-") + PlatWideToUtf8(language));
                // The frame, and the pictures decoded of those the decoder announced.
                const std::wstring text = box->message;
                EXPECT_NE(text.find(L" 41 ("), std::wstring::npos) << PlatWideToUtf8(text.c_str());
                EXPECT_NE(text.find(L"/" + std::to_wstring(g_LongRead.announced.load()) + L")"), std::wstring::npos)
                    << PlatWideToUtf8(text.c_str());
                EXPECT_GT(g_LongRead.announced.load(), 1u);
                ClickAbort(box);
            }
        };
        Await("the read of scene 40, its progress box, the File menu opened and \"中断\"");
        EXPECT_EQ(screen->sceneBar.SetPosition(40), 0);
        probe.step = nullptr;
        EXPECT_TRUE(held) << "no message was handled while the read ran";
        EXPECT_TRUE(tried);
        EXPECT_TRUE(clicked) << "no progress box";
        EXPECT_EQ(menus, 1) << "the menu bar did not answer";
        // The command chosen ("open") waited for the read and ran once
        // after it: its file selection opened then (and was cancelled).
        EXPECT_EQ(selectionsDuringRead, 0) << "a menu command ran during the read";
        EXPECT_EQ(selections, 1) << "the menu command chosen during the read was lost";
        FgSetModalStartHook(previousHook, nullptr);
        // The click on the other window waited too, and comes after.
        EXPECT_EQ(clicksDuringRead, 0) << "another window took input during the read";
        EXPECT_TRUE(PumpUntil("the click on another window, given back after the read",
                              [&] { return probe.clicks == 1; }));
        probe.clicks = 0;
        EXPECT_EQ(rangeStep, 0u) << "a play range was set during the read";
        EXPECT_EQ(g_LongRead.reads, reads + 1) << "the frame road was entered again";
        EXPECT_EQ(g_LongRead.cancelled, cancels + 1);
        EXPECT_EQ(screen->FrameReadBox(), nullptr);
        EXPECT_NE(screen->movieFile, nullptr);
        // The re-run asked for during the read ran once, over the scene kept.
        EXPECT_EQ(probeFilter->runs, runs + 1);
        const Shown after = Now();
        EXPECT_EQ(after.position, before.position);
        EXPECT_EQ(after.frame, before.frame);
        EXPECT_EQ(after.thumb, before.thumb);
        EXPECT_TRUE(after.source == before.source);
        EXPECT_EQ(after.title, before.title);
        EXPECT_TRUE(after.picture == before.picture) << "the picture changed";
        g_LongRead.Set(true);
    }

    // Playing into a long read: "中断" stops the play where it was. The
    // scenes whose pictures the cancelled jumps kept play at once; the
    // first that must be decoded is the long read.
    g_LongRead.Set(false);
    uint64_t reading = 0;
    probe.step = [&] {
        if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !box->cancel) {
            reading = screen->currentFrame;
            ClickAbort(box);
        }
    };
    Await("a play into a long read, stopped by the read's \"中断\"");
    screen->sceneBar.Play(+1);
    probe.step = nullptr;
    EXPECT_EQ(screen->sceneBar.playDirection, 0);
    ASSERT_GT(reading, 12u);
    ExpectScene(reading - 1);
    g_LongRead.Set(true);

    // The file reads on right: the jump, a step back into the group of
    // pictures, a jump back, forward again.
    for (uint64_t k : {40u, 39u, 13u, 14u, 59u}) {
        Await("the read of scene " + std::to_string(k));
        ASSERT_EQ(screen->sceneBar.SetPosition(k), 1);
        ExpectScene(k);
    }
}

// A long read inside a save of scenes belongs to the save: no box of its
// own, and the save's "中断" stops the read and the save.
TEST_F(LongReadTest, ASavesCancelStopsALongReadOfItsScene) {
    Await("the read of scene 30");
    ASSERT_EQ(screen->sceneBar.SetPosition(30), 1);
    g_LongRead.Set(false);
    bool ownBox = false, pressed = false;
    probe.step = [&] {
        ownBox = ownBox || screen->FrameReadBox();
        if (pressed || !screen->DocumentHeld()) return;
        // The save's box, among the program's windows.
        for (uint32_t id = screen->window + 1; id < screen->window + 1000 && !pressed; ++id)
            if (auto* box = dynamic_cast<CFgUIProgressBox*>(static_cast<CFgScreen*>(PlatGetWindowUser(id))))
                if (box != screen->FrameReadBox()) {
                    ClickAbort(box);
                    pressed = true;
                }
    };
    kvtest::ModalAnswers answers({W(fx.dir().file("saved.avi"))});
    Await("a save of scenes whose read is held, stopped by the save's \"中断\"");
    screen->SaveScenes(0, 40);
    probe.step = nullptr;
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(ownBox);
    EXPECT_EQ(g_LongRead.cancelled, 1);
    EXPECT_EQ(answers.messages, (std::vector<std::wstring>{L"aborted"}));
    EXPECT_EQ(screen->busyCount, 0u);
    g_LongRead.Set(true);
}

// Closing the window during a long read cancels it and ends the program:
// the quit request reaches the main loop, the window stays until then.
TEST_F(LongReadTest, CloseDuringALongReadEndsTheProgram) {
    g_LongRead.Set(false);
    bool closed = false;
    probe.step = [&] {
        if (!closed && screen->DocumentHeld()) {
            closed = true;
            PlatPostMessage(screen->window, kPlatMsgClose);
        }
    };
    Await("the read of scene 30, ended by a close of the window");
    EXPECT_EQ(screen->sceneBar.SetPosition(30), 0);
    probe.step = nullptr;
    EXPECT_TRUE(closed);
    EXPECT_EQ(g_QuitRequested.load(), 1u);
    EXPECT_EQ(g_LongRead.cancelled, 1);
    EXPECT_NE(screen->window, 0u);
    EXPECT_EQ(screen->sceneBar.position, 0u);
    // The program's loop ends at once; the screen then goes.
    FgRunMessageLoop(screen.get());
    screen.reset();
    g_QuitRequested = 0;
}


// A read goes on to its end under every modal loop the toolkit has, and
// its box shows the read's progress when that loop draws it: each loop is
// opened while a jump decodes (held at the gate), the gate is opened from
// inside the loop, and the loop stays open until the reader has finished
// and the box says so. The scene is shown once the loop has closed.
TEST_F(LongReadTest, AReadGoesOnToItsEndUnderEveryModalLoop) {
    WithoutPictureCache();
    // The loop of the row being tried; `modal` is the screen the
    // modal-start hook was given (null for loops without one).
    struct Loop {
        bool inside = false;   // the loop runs
        bool closing = false;  // the test asked it to end
        CFgScreen* modal = nullptr;
        volatile int32_t done = 0;
    } loop;
    struct Row {
        const char* name;
        std::function<void()> open;             // runs the loop, or makes the window open it
        std::function<void(CFgScreen*)> close;  // ends it, from inside it
    };
    auto escape = [](CFgScreen* menu) { kvtest::PostTypedKey(menu->window, kvtest::kVkEscape, 27); };
    auto pump = [&](bool forScreens) {
        loop.inside = true;
        CFgScreen* live[1] = {&probe};
        while (!loop.done && !g_QuitRequested.load()) {
            if (forScreens)
                FgPumpMessagesFor(live, 1);
            else
                FgPumpMessages();
        }
    };
    const Row rows[] = {
        {"the menu bar's menu",
         [&] {
             // A click on "File", which the window takes during the read.
             PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, 12, 6);
             PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, 12, 6);
         },
         escape},
        {"a popup menu", [&] { FgTrackPopupMenu(L"one\t1\ntwo\t2\n", 20, 20, nullptr, screen.get(), -1); }, escape},
        {"a message box", [&] { FgMessageBox(L"a message", L"box", 1, screen.get()); },
         [](CFgScreen* modal) {
             auto* box = dynamic_cast<CMsgboxScreen*>(modal);
             ASSERT_NE(box, nullptr);
             const CFgUIButton& b = box->buttons[0];
             PlatPostTestClick(box->window, b.x + b.width / 2, b.y + b.height / 2);
         }},
        {"the file selection",
         [&] {
             wchar_t path[kFgPathMax + 1] = {};
             FgSelectFile(path, kFgPathMax + 1, nullptr, screen.get());
         },
         [](CFgScreen* modal) {
             auto* files = dynamic_cast<CFgFileSelectScreen*>(modal);
             ASSERT_NE(files, nullptr);
             PlatPostTestClick(files->window, files->cancelButton.x + 4, files->cancelButton.y + 4);
         }},
        {"a modal loop without a modal screen", [&] { FgRunModalLoop(&loop.done, nullptr); },
         [&](CFgScreen*) { loop.done = 1; }},
        {"a progress box's pump",
         [&] {
             CFgUIProgressBox box;
             ASSERT_EQ(box.Open(10, 0, L"busy", L"an operation", screen.get()), 1);
             pump(false);
             box.Destroy();
         },
         [&](CFgScreen*) { loop.done = 1; }},
        {"a pump for given screens", [&] { pump(true); }, [&](CFgScreen*) { loop.done = 1; }},
    };
    const FgModalStartHook previousHook = FgSetModalStartHook(
        [](CFgScreen* modal, void* user) {
            auto* l = static_cast<Loop*>(user);
            if (l->inside) return;  // a loop nested in the row's own
            l->inside = true;
            l->modal = modal;
        },
        &loop);
    uint64_t scene = 10;
    Await("the read of scene 10");
    ASSERT_EQ(screen->sceneBar.SetPosition(scene), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        loop.inside = loop.closing = false;
        loop.modal = nullptr;
        loop.done = 0;
        scene = scene == 10 ? 40 : 10;
        bool opened = false, gateOpened = false, finishedInside = false, boxShowedIt = false;
        std::wstring boxText;
        std::chrono::steady_clock::time_point giveUp{};
        g_LongRead.Set(false);
        probe.step = [&] {
            if (!opened && screen->FrameReadBox()) {
                opened = true;
                row.open();
                return;
            }
            if (!loop.inside || loop.closing) return;
            if (!gateOpened) {
                gateOpened = true;
                giveUp = std::chrono::steady_clock::now() + kvtest::kWaitLimit;
                g_LongRead.Set(true);
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                // The box never showed it: the loop ends, the test fails.
                loop.closing = true;
                row.close(loop.modal);
                return;
            }
            if (!screen->prefetch.Busy()) {
                finishedInside = true;
                // The reader posted the box's redraw as it ended; the loop
                // drew it.
                const CFgUIProgressBox* box = screen->FrameReadBox();
                const int32_t announced = static_cast<int32_t>(g_LongRead.announced.load());
                if (box && box->message && box->bar.maximum == announced && box->bar.position == announced) {
                    boxText = box->message;
                    boxShowedIt = true;
                    loop.closing = true;
                    row.close(loop.modal);
                    return;
                }
            }
            // Comes back for as long as the loop is open.
            PlatPostRedraw(probe.window);
        };
        const int cancels = g_LongRead.cancelled;
        Await(std::string("the read of scene ") + std::to_string(scene) + " to end under " + row.name);
        EXPECT_EQ(screen->sceneBar.SetPosition(scene), 1);
        probe.step = nullptr;
        EXPECT_TRUE(opened) << "no progress box";
        EXPECT_TRUE(loop.inside) << "the loop did not open";
        EXPECT_TRUE(finishedInside) << "the read did not end while the loop was open";
        EXPECT_TRUE(boxShowedIt) << "the box did not show the read's end while the loop was open";
        const std::wstring all = std::to_wstring(g_LongRead.announced.load());
        EXPECT_NE(boxText.find(L"frame " + std::to_wstring(scene + 1) + L" (" + all + L"/" + all + L")"),
                  std::wstring::npos)
            << PlatWideToUtf8(boxText.c_str());
        EXPECT_EQ(g_LongRead.cancelled, cancels);
        EXPECT_EQ(screen->FrameReadBox(), nullptr);
        ExpectScene(scene);
    }
    FgSetModalStartHook(previousHook, nullptr);
}

// The newest scene asked for during a long read is the one shown: a drag
// of the thumb in eight moves lands where it was released; a step, a seek
// (a typed frame number), the wheel and a click on "next" during one read
// end on the last of them. Each redirects the read in flight.
TEST_F(LongReadTest, TheNewestSceneAskedForWins) {
    WithoutPictureCache();
    CVideoPanel& bar = screen->sceneBar;
    ASSERT_GE(bar.trackStart, 0);
    ASSERT_EQ(bar.position, 0u);
    const SceneBarElement& thumb = bar.elements[kSceneThumb];
    const int32_t span = static_cast<int32_t>(bar.trackEnd - bar.trackStart + 1);
    const int32_t x0 = thumb.hitX + 4, y = thumb.y + 16;
    // Released at five sixths of the track: the scene a drag of one move
    // there reaches.
    const int32_t release = x0 + span * 5 / 6;
    const uint64_t landed = static_cast<uint64_t>(static_cast<int64_t>(release - x0) * 60 / span);
    ASSERT_GT(landed, 40u);
    ASSERT_LT(landed, 59u);

    g_LongRead.Set(false);
    // The gate opens once every move and the release were taken.
    probe.step = [&] {
        if (bar.dragAnchorX == 0 && screen->DocumentHeld()) g_LongRead.Set(true);
    };
    const int reads = g_LongRead.reads;
    PlatPostTestMouse(screen->window, kPlatMsgMouseMove, x0, y);
    PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, x0, y);
    for (int k = 1; k <= 8; ++k) PlatPostTestMouse(screen->window, kPlatMsgMouseMove, x0 + (release - x0) * k / 8, y);
    PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, release, y);
    EXPECT_TRUE(PumpUntil("the drag's read, redirected by its moves to scene " + std::to_string(landed), [&] {
        return bar.dragAnchorX == 0 && !screen->DocumentHeld() && screen->currentFrame == landed;
    }));
    probe.step = nullptr;
    ExpectScene(landed);
    EXPECT_GT(g_LongRead.reads, reads + 1) << "the drag made one read only";

    // One read, asked to go elsewhere four times.
    bool asked = false;
    g_LongRead.Set(false);
    probe.step = [&] {
        if (!asked && screen->DocumentHeld()) {
            asked = true;
            EXPECT_EQ(bar.StepBackward(), 1);     // 4
            EXPECT_EQ(screen->SeekScene(30), 1);  // a typed frame number
            PlatPostTestMouse(screen->window, kPlatMsgMouseWheel, ImageCenterX(), ImageCenterY(), 3);  // 33
            const SceneBarElement& next = bar.elements[kSceneNext];
            PlatPostTestMouse(screen->window, kPlatMsgMouseMove, next.x + 16, next.y + 16);
            PlatPostTestClick(screen->window, next.x + 16, next.y + 16);  // 34
        }
        if (asked && bar.position == 34) g_LongRead.Set(true);
    };
    Await("the read of scene 5, redirected by a step, a seek, the wheel and \"next\" to scene 34");
    EXPECT_EQ(bar.SetPosition(5), 1);
    probe.step = nullptr;
    EXPECT_TRUE(asked);
    ExpectScene(34);

    // The read's box takes the keyboard focus when it shows: an arrow key
    // typed then still steps the scene bar, which had the focus, and so
    // redirects the read.
    screen->SetFocus(&bar);
    ASSERT_EQ(bar.focused, 1u);
    bool typed = false;
    g_LongRead.Set(false);
    probe.step = [&] {
        if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !typed) {
            typed = true;
            PlatPostTestKey(box->window, kvtest::kVkRight, true);
            PlatPostTestKey(box->window, kvtest::kVkRight, false);
            PostSentinel();
        }
        if (typed && SentinelTaken()) g_LongRead.Set(true);
    };
    Await("the read of scene 20, redirected by a Right key typed into its box to scene 21");
    EXPECT_EQ(bar.SetPosition(20), 1);
    probe.step = nullptr;
    EXPECT_TRUE(typed) << "no progress box";
    ExpectScene(21);

    // A roll reads the frame again: a step during that read redirects it
    // too, and the scene stepped to is shown rolled.
    asked = false;
    g_LongRead.Set(false);
    probe.step = [&] {
        if (!asked && screen->DocumentHeld()) {
            asked = true;
            EXPECT_EQ(bar.StepForward(), 1);
            g_LongRead.Set(true);
        }
    };
    Await("the read of scene 34");
    ASSERT_EQ(bar.SetPosition(34), 1);
    Await("the roll's read of scene 34, redirected by a step to scene 35");
    screen->MenuCommand(g_ConfigMenuItem, 502);
    probe.step = nullptr;
    EXPECT_TRUE(asked);
    EXPECT_EQ(screen->roll, 2);
    EXPECT_EQ(bar.position, 35u);
    EXPECT_EQ(screen->currentFrame, 35u);
    // Half a turn: the frame's bytes in reverse pixel order.
    std::string turned = frames[35];
    for (size_t i = 0, n = turned.size() / 3; i < n / 2; ++i)
        for (size_t c = 0; c < 3; ++c) std::swap(turned[i * 3 + c], turned[(n - 1 - i) * 3 + c]);
    EXPECT_TRUE(Bytes(screen->sourceImage) == turned) << "not frame 35 rolled";

    // A roll whose read is cancelled leaves the scene as it was: its
    // frame, and the roll it was read with, which the chain was told.
    for (const wchar_t* language : {L"en", L"jp"}) {
        SCOPED_TRACE(PlatWideToUtf8(language));
        screen->SetLanguage(language);
        const std::string before = Bytes(screen->sourceImage);
        const uint64_t chainWidth = static_cast<CFilterCtrl&>(screen->sidePanel).width;
        bool aborted = false;
        g_LongRead.Set(false);
        probe.step = [&] {
            if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !aborted) {
                aborted = true;
                kvtest::SaveScreenshot(kvtest::CaptureFrame(*screen, *screen),
                                       std::string("long-read-") + PlatWideToUtf8(language));
                ClickAbort(box);
            }
        };
        Await("the roll's read of scene 35, cancelled by its \"中断\"");
        screen->MenuCommand(g_ConfigMenuItem, 501);
        probe.step = nullptr;
        g_LongRead.Set(true);
        EXPECT_TRUE(aborted);
        EXPECT_EQ(screen->roll, 2);
        EXPECT_EQ(static_cast<CFilterCtrl&>(screen->sidePanel).width, chainWidth);
        EXPECT_EQ(screen->currentFrame, 35u);
        EXPECT_TRUE(Bytes(screen->sourceImage) == before) << "the scene changed";
    }
}

// The thumb the user sees is the one the bar takes: however a scene is
// asked for during a long read, the screen shows the thumb at the scene
// asked for while the read runs (a press there grabs it), and where the
// scene is once the read has ended, a cancelled one included.
TEST_F(LongReadTest, TheThumbIsDrawnWhereTheBarTakesIt) {
    WithoutPictureCache();
    WatchTheScreen();
    CVideoPanel& bar = screen->sceneBar;
    ASSERT_GE(bar.trackStart, 0);
    const int32_t span = static_cast<int32_t>(bar.trackEnd - bar.trackStart + 1);
    struct Row {
        const char* name;
        uint64_t from;
        std::function<void()> ask;  // posts or makes the demand that starts the long read
        std::function<void()> inside;  // more demands during the read
        bool cancel;                   // "中断" ends the read
        uint64_t expected;             // the scene once the read has ended
    };
    const Row rows[] = {
        {"a drag of the thumb", 6, [&] { PostDrag(HitThumbMiddle(), HitThumbMiddle() + span / 2, 1, true); }, nullptr,
         false, DragTarget(6, span / 2)},
        {"a click on \"next\"", 20,
         [&] {
             const SceneBarElement& next = bar.elements[kSceneNext];
             PlatPostTestMouse(screen->window, kPlatMsgMouseMove, next.x + 16, next.y + 16);
             PlatPostTestClick(screen->window, next.x + 16, next.y + 16);
         },
         nullptr, false, 21},
        {"the wheel", 30,
         [&] { PlatPostTestMouse(screen->window, kPlatMsgMouseWheel, ImageCenterX(), ImageCenterY(), 9); }, nullptr,
         false, 39},
        {"a seek", 40, [&] { EXPECT_EQ(screen->SeekScene(12), 1); }, nullptr, false, 12},
        {"the wheel, redirected by a drag, then \"中断\"", 8,
         [&] { PlatPostTestMouse(screen->window, kPlatMsgMouseWheel, ImageCenterX(), ImageCenterY(), 30); },
         [&] { PostDrag(HitThumbMiddle(), HitThumbMiddle() - span / 4, 2, true); }, true, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_LongRead.Set(true);
        Await("the read of scene " + std::to_string(row.from));
        ASSERT_EQ(bar.SetPosition(row.from), 1);
        ASSERT_TRUE(PumpUntil("the thumb of scene " + std::to_string(row.from) + " on the screen",
                              [&] { return DrawnThumbMiddle() == HitThumbMiddle(); }))
            << "drawn at " << DrawnThumbMiddle() << ", taken at " << HitThumbMiddle();
        g_LongRead.Set(false);
        struct Seen {
            int32_t drawn = -2, hit = -2;
            uint64_t position = 0;
            int32_t under = -2;  // what a press on the drawn thumb takes
        } first, redirected;
        bool asked = false, aborted = false;
        probe.step = [&] {
            if (!screen->DocumentHeld()) return;
            if (!asked) {
                asked = true;
                // The read's first moment has passed: the screen shows it.
                first = {DrawnThumbMiddle(), HitThumbMiddle(), bar.position, -2};
                const SceneBarElement& thumb = bar.elements[kSceneThumb];
                first.under = bar.HitElement(first.drawn - bar.x, thumb.y + 16 - bar.y);
                if (row.inside) row.inside();
                return;
            }
            if (bar.dragAnchorX != 0 || redirected.drawn != -2) return;
            if (row.inside && g_LongRead.reads.load() < 2) return;
            redirected = {DrawnThumbMiddle(), HitThumbMiddle(), bar.position, -2};
            if (!row.cancel) {
                g_LongRead.Set(true);
            } else if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !aborted) {
                aborted = true;
                ClickAbort(box);
            } else if (!box) {
                redirected.drawn = -2;  // again once the box shows
            }
        };
        const int reads = g_LongRead.reads;
        g_LongRead.reads = 0;
        Await(std::string("the read asked for by ") + row.name + " to end at scene " + std::to_string(row.expected));
        row.ask();
        const bool ended = PumpUntil("the read asked for by " + std::string(row.name), [&] {
            return asked && !screen->DocumentHeld() && bar.dragAnchorX == 0 && screen->currentFrame == row.expected &&
                   (redirected.drawn != -2 || row.cancel);
        });
        probe.step = nullptr;
        EXPECT_TRUE(ended);
        EXPECT_TRUE(asked) << "no long read";
        EXPECT_NE(first.drawn, -1) << "no thumb on the screen during the read";
        EXPECT_EQ(first.drawn, first.hit) << "during the read, scene " << first.position;
        EXPECT_EQ(first.under, kSceneThumb) << "a press on the thumb shown does not take it";
        if (!row.cancel) {
            EXPECT_EQ(redirected.drawn, redirected.hit) << "during the read, scene " << redirected.position;
        } else {
            EXPECT_TRUE(aborted);
        }
        ExpectScene(row.expected);
        EXPECT_TRUE(PumpUntil("the thumb of scene " + std::to_string(row.expected) + " on the screen after the read",
                              [&] { return DrawnThumbMiddle() == HitThumbMiddle(); }))
            << "drawn at " << DrawnThumbMiddle() << ", taken at " << HitThumbMiddle();
        g_LongRead.reads = reads + g_LongRead.reads;
    }
}

// The user's gesture of a long jump: a drag starts a long read; the thumb
// is grabbed where the screen shows it, during the read, and dragged
// elsewhere; the scene shown is the second drag's.
TEST_F(LongReadTest, ADragStartedOnTheThumbShownDuringALongReadRedirectsIt) {
    WithoutPictureCache();
    WatchTheScreen();
    CVideoPanel& bar = screen->sceneBar;
    const int32_t span = static_cast<int32_t>(bar.trackEnd - bar.trackStart + 1);
    const uint64_t firstTarget = DragTarget(0, span / 3), secondTarget = 57;
    ASSERT_TRUE(PumpUntil("the thumb of scene 0 on the screen", [&] { return DrawnThumbMiddle() == HitThumbMiddle(); }))
        << "drawn at " << DrawnThumbMiddle() << ", taken at " << HitThumbMiddle();
    g_LongRead.Set(false);
    bool grabbed = false;
    int32_t grabbedAt = -1;
    probe.step = [&] {
        if (!screen->DocumentHeld() || bar.dragAnchorX != 0) return;
        if (!grabbed) {
            // The first drag was released: grab the thumb the screen shows.
            grabbed = true;
            grabbedAt = DrawnThumbMiddle();
            const int32_t to = grabbedAt + static_cast<int32_t>((secondTarget - firstTarget) * span / 60) + 2;
            PostDrag(grabbedAt, to, 4, true);
            PostSentinel();
            return;
        }
        if (SentinelTaken()) g_LongRead.Set(true);
    };
    Await("the first drag's read, redirected by the second drag to scene " + std::to_string(secondTarget));
    PostDrag(HitThumbMiddle(), HitThumbMiddle() + span / 3, 1, true);
    EXPECT_TRUE(PumpUntil("the scene of the second drag", [&] {
        return grabbed && !screen->DocumentHeld() && bar.dragAnchorX == 0 && screen->currentFrame == secondTarget;
    })) << "the thumb was grabbed at x " << grabbedAt << "; the scene shown is " << screen->currentFrame
        << ", the first drag's " << firstTarget;
    probe.step = nullptr;
    ExpectScene(secondTarget);
}

// Menu commands chosen during a read wait for the frame and then run, in
// the order chosen, whether the read ended or was cancelled; a close
// during the read ends the program at once, and nothing waiting runs.
TEST_F(LongReadTest, MenuCommandsChosenDuringAReadRunAfterIt) {
    WithoutPictureCache();
    struct Command {
        int32_t* menu;
        int32_t id;
    };
    struct Row {
        const char* name;
        std::vector<Command> commands;
        enum { kEnd, kCancel, kClose } ending;
        int32_t zoom;  // the picture's zoom code afterwards
        int32_t roll;
        uint64_t scene;
    };
    const Row rows[] = {
        {"two zooms, in order", {{&g_ViewMenuItem, 1200}, {&g_ViewMenuItem, 1400}}, Row::kEnd, 4, 0, 40},
        {"a roll, which reads the frame again", {{&g_ConfigMenuItem, 501}}, Row::kEnd, 0, 1, 40},
        {"a zoom, the read cancelled", {{&g_ViewMenuItem, 1050}}, Row::kCancel, -2, 0, 10},
        {"a zoom, the window closed", {{&g_ViewMenuItem, 1800}}, Row::kClose, 0, 0, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_QuitRequested = 0;
        kvtest::Pump();
        g_QuitRequested = 0;
        screen->picture.SetZoom(0);
        screen->MenuCommand(g_ConfigMenuItem, 500);  // no roll
        g_LongRead.Set(true);
        Await("the read of scene 10");
        ASSERT_EQ(screen->sceneBar.SetPosition(10), 1);
        g_LongRead.Set(false);
        bool chosen = false, ended = false;
        int32_t zoomDuring = -100, rollDuring = -100;
        probe.step = [&] {
            if (!screen->DocumentHeld()) return;
            if (!chosen) {
                chosen = true;
                for (const Command& c : row.commands) screen->MenuCommand(*c.menu, c.id);
                zoomDuring = screen->picture.zoom;
                rollDuring = screen->roll;
                return;
            }
            if (ended) return;
            if (row.ending == Row::kEnd) {
                ended = true;
                g_LongRead.Set(true);
            } else if (row.ending == Row::kClose) {
                ended = true;
                PlatPostMessage(screen->window, kPlatMsgClose);
            } else if (CFgUIProgressBox* box = screen->FrameReadBox()) {
                ended = true;
                ClickAbort(box);
            }
        };
        Await(std::string("the read of scene 40, ") + row.name);
        screen->sceneBar.SetPosition(40);
        probe.step = nullptr;
        EXPECT_TRUE(chosen);
        EXPECT_EQ(zoomDuring, 0) << "a command ran during the read";
        EXPECT_EQ(rollDuring, 0) << "a command ran during the read";
        EXPECT_EQ(screen->picture.zoom, row.zoom);
        EXPECT_EQ(screen->roll, row.roll);
        EXPECT_EQ(screen->currentFrame, row.scene);
        EXPECT_EQ(g_QuitRequested.load(), row.ending == Row::kClose ? 1u : 0u);
        if (row.roll == 1) {
            // The frame read again, rolled.
            const C_ImgBuff* b = screen->sourceImage.buffer;
            ASSERT_TRUE(b && b->pixels);
            EXPECT_EQ(b->width, 240);
            EXPECT_EQ(b->height, 320);
        } else {
            ExpectScene(row.scene);
        }
    }
    g_QuitRequested = 0;
    kvtest::Pump();
    g_QuitRequested = 0;
}

// A play asked for during a read waits for the frame and then plays from
// it; a stop, a step or "中断" during the read take it back.
TEST_F(LongReadTest, APlayAskedForDuringAReadWaitsForTheFrame) {
    WithoutPictureCache();
    CVideoPanel& bar = screen->sceneBar;
    struct Row {
        const char* name;
        std::function<void()> after;  // after the play was asked, still during the read
        bool cancel;
        uint64_t scene;  // the scene at the end
    };
    const SceneBarElement& stop = bar.elements[kSceneStop];
    const SceneBarElement& next = bar.elements[kSceneNext];
    auto click = [&](const SceneBarElement& e) {
        PlatPostTestMouse(screen->window, kPlatMsgMouseMove, e.x + 16, e.y + 16);
        PlatPostTestClick(screen->window, e.x + 16, e.y + 16);
    };
    const Row rows[] = {
        {"play", nullptr, false, 59},
        {"play, then stop", [&] { click(stop); }, false, 55},
        {"play, then a step", [&] { click(next); }, false, 56},
        {"play, then \"中断\"", nullptr, true, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_LongRead.Set(true);
        Await("the read of scene 10");
        ASSERT_EQ(bar.SetPosition(10), 1);
        g_LongRead.Set(false);
        bool asked = false, ended = false;
        int32_t directionDuring = -2;
        probe.step = [&] {
            if (!screen->DocumentHeld()) return;
            if (!asked) {
                asked = true;
                click(bar.elements[kScenePlayForward]);
                if (row.after) row.after();
                PostSentinel();
                return;
            }
            if (ended) return;
            directionDuring = bar.playDirection;
            if (!row.cancel) {
                if (SentinelTaken()) {
                    ended = true;
                    g_LongRead.Set(true);
                }
            } else if (CFgUIProgressBox* box = screen->FrameReadBox(); box && bar.waitingPlay != 0) {
                ended = true;
                ClickAbort(box);
            }
        };
        Await(std::string("the read of scene 55, ") + row.name);
        bar.SetPosition(55);
        EXPECT_TRUE(PumpUntil(std::string("the scene bar at rest after ") + row.name,
                              [&] { return ended && !screen->DocumentHeld() && bar.playDirection == 0; }));
        probe.step = nullptr;
        EXPECT_EQ(directionDuring, 0) << "a play loop ran during the read";
        EXPECT_EQ(bar.waitingPlay, 0);
        ExpectScene(row.scene);
    }
}

}  // namespace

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
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "media/codec.h"
#include "media/frame_glue.h"
#include "media/mp4.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_menu.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

// The program's frame read, held at a gate: each picture the decoder
// reports waits there (reporting on every few milliseconds, which is where
// a cancel takes effect) until the test opens the gate. Each wait also
// posts a redraw to the probe screen, whose handler is the test's hand
// inside the user-interface thread's wait.
struct LongReadGate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> reads{0};      // reads started
    std::atomic<int> cancelled{0};  // reads that ended cancelled
    std::atomic<uint64_t> announced{0};  // pictures the last read announced
    std::atomic<uint32_t> probe{0};
    struct Relay {
        codec_progress_fn progress;
        void* context;
    };

    void Set(bool value) {
        std::lock_guard<std::mutex> hold(lock);
        open = value;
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
    return r;
}

int32_t LongReadGate::Report(uint64_t done, uint64_t total, int32_t phase, void* context) {
    LongReadGate& g = g_LongRead;
    const Relay* relay = static_cast<const Relay*>(context);
    if (phase == 1) g.announced = total;
    // A program that never lets the test's hand in would wait at the gate
    // for ever: it opens by itself after the generous limit.
    const auto limit = std::chrono::steady_clock::now() + kvtest::kWaitLimit;
    while (phase == 0 && std::chrono::steady_clock::now() < limit) {
        {
            std::unique_lock<std::mutex> hold(g.lock);
            if (g.opened.wait_for(hold, std::chrono::milliseconds(10), [&] { return g.open; })) break;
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
    int clicks = 0;
    void Redraw() override {
        if (step) step();
    }
    void OnLButtonDown(int32_t, int32_t) override { ++clicks; }
};

class LongReadTest : public MainScreenTest {
protected:
    void SetUp() override {
        MainScreenTest::SetUp();
        KV_NEED_TOOLS("ffmpeg");
        // One key frame for the whole movie: a jump decodes from frame 0.
        movie = fx.dir().file("long-gop.mp4");
        ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2.4 "
                                     "-c:v libx264 -bf 0 -pix_fmt yuv420p -x264-params "
                                     "keyint=300:min-keyint=300:scenecut=0 " + kvtest::ShellQuote(movie)),
                  0);
        // The frames of a sequential read of a handle of its own.
        codec_file* file = codec_file_open(W(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(file, nullptr);
        for (uint64_t k = 0; k < file->info.frame_count; ++k) {
            CImgBuff frame;
            ASSERT_EQ(frame.ReadFrame(file, k), 1) << k;
            frames.push_back(Bytes(frame));
        }
        codec_file_close(file);
        ASSERT_EQ(frames.size(), 60u);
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
    }
    void TearDown() override {
        mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
        CFramePrefetch::SetReadForTesting(previousRead);
        g_LongRead.probe = 0;
        g_LongRead.Set(true);
        probe.Destroy();
        MainScreenTest::TearDown();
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
    // The movie opened again without a picture cache: every jump decodes
    // (a long read at the gate), however often the test makes it.
    void WithoutPictureCache() {
        mp4_set_picture_cache_bytes_for_testing(0);
        screen->OpenFile(W(movie).c_str());
        ASSERT_NE(screen->movieFile, nullptr);
    }
    // Clicks the progress box's "中断".
    static void ClickAbort(CFgUIProgressBox* box) {
        const CFgUIButton& b = box->abortButton;
        PlatPostTestClick(box->window, b.x + b.width / 2, b.y + b.height / 2);
    }

    std::string movie;
    std::vector<std::string> frames;
    LongReadProbe probe;
    CFramePrefetch::ReadFn previousRead = nullptr;
};

// While a jump decodes a long way, the window answers (its messages are
// handled, its menus open) and shows a progress box after a while; every
// road that would touch the document is refused meanwhile; "中断" leaves
// the scene as it was, and the file reads on right.
TEST_F(LongReadTest, TheWindowAnswersAndACancelledJumpKeepsTheScene) {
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
        int menus = 0, selections = 0;
        bool held = false, tried = false, clicked = false;
        uint64_t rangeStep = 0;
        struct Hook {
            int* menus;
            int* selections;
        } hookData{&menus, &selections};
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
                // Real input: a click on the menu bar's "File", a click on
                // another window.
                PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, 12, 6);
                PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, 12, 6);
                PlatPostTestClick(probe.window, 5, 5);
            }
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
        EXPECT_EQ(screen->sceneBar.SetPosition(40), 0);
        probe.step = nullptr;
        FgSetModalStartHook(previousHook, nullptr);
        EXPECT_TRUE(held) << "no message was handled while the read ran";
        EXPECT_TRUE(tried);
        EXPECT_TRUE(clicked) << "no progress box";
        EXPECT_EQ(menus, 1) << "the menu bar did not answer";
        EXPECT_EQ(selections, 0) << "a menu command ran during the read";
        EXPECT_EQ(probe.clicks, 0) << "another window took input during the read";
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
    screen->sceneBar.Play(+1);
    probe.step = nullptr;
    EXPECT_EQ(screen->sceneBar.playDirection, 0);
    ASSERT_GT(reading, 12u);
    ExpectScene(reading - 1);
    g_LongRead.Set(true);

    // The file reads on right: the jump, a step back into the group of
    // pictures, a jump back, forward again.
    for (uint64_t k : {40u, 39u, 13u, 14u, 59u}) {
        ASSERT_EQ(screen->sceneBar.SetPosition(k), 1);
        ExpectScene(k);
    }
}

// A long read inside a save of scenes belongs to the save: no box of its
// own, and the save's "中断" stops the read and the save.
TEST_F(LongReadTest, ASavesCancelStopsALongReadOfItsScene) {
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
    EXPECT_TRUE(kvtest::WaitFor("the drag's read", [&] {
        kvtest::Pump();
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
    EXPECT_EQ(bar.SetPosition(5), 1);
    probe.step = nullptr;
    EXPECT_TRUE(asked);
    ExpectScene(34);
}

}  // namespace

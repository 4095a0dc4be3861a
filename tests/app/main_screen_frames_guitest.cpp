// The main screen's frame road when a frame cannot be read: for every kind
// of document whose frames are read scene by scene (AVI, MP4, numbered
// files, image-module streams), the picture keeps the scene counter and
// says which frame could not be read, and nothing of another scene stands
// in for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/frame_glue.h"
#include "media/image_module.h"
#include "media/mp4.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_menu.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

// Frame k of a test movie: a flat colour of its own.
std::string FlatFrame(uint64_t w, uint64_t h, int k) {
    std::string pixels(w * h * 3, '\0');
    for (uint64_t i = 0; i < w * h; ++i) {
        pixels[3 * i] = static_cast<char>(40 * k + 20);
        pixels[3 * i + 1] = static_cast<char>(200 - 30 * k);
        pixels[3 * i + 2] = static_cast<char>(90);
    }
    return pixels;
}

void WriteMovie(const std::string& path, uint64_t w, uint64_t h, int frames, uint32_t avi_codec) {
    const codec_file_info info{kCodecKindMovie, 1, static_cast<uint64_t>(frames), 3, w, h, 40000};
    const codec_write_options options{90, avi_codec, 0, 0, 2000000, 1};
    codec_file* f = codec_file_create(W(path).c_str(), &info, &options);
    ASSERT_NE(f, nullptr) << path;
    for (int k = 0; k < frames; ++k) {
        // Noise over the flat colour, so that every MP4 sample is large.
        std::string pixels = FlatFrame(w, h, k);
        for (size_t i = 0; i < pixels.size(); i += 7) pixels[i] = static_cast<char>(pixels[i] ^ (i * 31 % 64));
        ASSERT_EQ(codec_file_write_frame(f, 0, 0, pixels.data()), 1) << path;
    }
    ASSERT_EQ(codec_file_close(f), 1) << path;
}

// Writes `bytes` over the file at `offset`, in place.
void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Pixels of the frame inside the rectangle for which `match` holds.
int Count(const PlatFrame& frame, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
          const std::function<bool(const uint8_t*)>& match) {
    int n = 0;
    for (int32_t y = std::max(0, y0); y <= y1 && y < frame.height; ++y)
        for (int32_t x = std::max(0, x0); x <= x1 && x < frame.width; ++x) n += match(kvtest::PixelAt(frame, x, y));
    return n;
}

TEST_F(MainScreenTest, AFrameThatCannotBeReadIsSaidOnThePictureForEveryKindOfMovie) {
    screen->SetLanguage(L"en");
    const std::string dir = fx.dir().path();
    // AVI of MJPEG frames whose third frame's data is damaged.
    const std::string avi = dir + "/damaged.avi";
    WriteMovie(avi, 64, 48, 4, kAviMjpg);
    {
        std::string bytes = kvtest::ReadFileBytes(avi);
        size_t at = 0;
        for (int k = 0; k < 3; ++k) at = bytes.find("00dc", at + 1);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 8] = bytes[at + 9] = 0;  // no start-of-image marker
        ASSERT_TRUE(kvtest::WriteFileBytes(avi, bytes));
    }
    const std::string mp4 = dir + "/clip.mp4";
    WriteMovie(mp4, 160, 120, 4, 0);
    const std::vector<std::string> seq = fx.Sequence("numbered", 4);
    const std::string ozt = dir + "/clip.ozt";
    {
        ImageModuleStream* out = CreateModuleStream(W(ozt).c_str(), kModuleStreamMovie, 64, 48, 24, 4, 40);
        ASSERT_NE(out, nullptr);
        for (int k = 0; k < 4; ++k) {
            CImgBuff frame;
            ASSERT_TRUE(frame.buffer->Create(64, 48, kImgRgb8));
            const std::string pixels = FlatFrame(64, 48, k);
            std::memcpy(frame.buffer->pixels, pixels.data(), pixels.size());
            ASSERT_EQ(WriteModuleFrame(out, &frame), 1);
        }
        ASSERT_EQ(CloseModuleStream(out), 1);
    }

    struct Row {
        const char* name;
        std::function<void()> open;
        std::function<void()> damage;  // after the open: the third frame goes
        uint64_t scenes;
    };
    const Row rows[] = {
        {"AVI, a damaged MJPEG frame", [&] { screen->OpenFile(W(avi).c_str()); }, {}, 4},
        {"MP4, a sample overwritten after the open", [&] { screen->OpenFile(W(mp4).c_str()); },
         [&] {
             const Mp4Sample& s = screen->movieFile->mp4_reader->samples[2];
             Overwrite(mp4, s.offset, std::string("\xff\xff\xff\xff", 4));  // a NAL length past the sample
         },
         4},
        {"numbered files, one replaced by another kind", [&] {
             screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[3]).c_str());
         },
         [&] { ASSERT_TRUE(kvtest::WriteFileBytes(seq[2], "not a picture")); }, 4},
        {"image-module stream, cut after the open", [&] { screen->OpenFile(W(ozt).c_str()); },
         [&] { ASSERT_EQ(truncate(ozt.c_str(), 24 + 2 * 64 * 48 * 3 + 100), 0); }, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.open();
        ASSERT_TRUE(screen->movieFile || screen->moduleStream);
        ASSERT_EQ(screen->sceneBar.sceneCount, r.scenes);
        if (r.damage) r.damage();
        ASSERT_EQ(screen->SeekScene(1), 1);
        ASSERT_EQ(screen->frameReadFailed, 0u);
        ASSERT_TRUE(screen->resultImage.buffer->pixels);

        ASSERT_EQ(screen->SeekScene(2), 1);
        EXPECT_EQ(screen->frameReadFailed, 1u);
        EXPECT_EQ(screen->FrameFailureText(), L"frame 3 cannot be read");
        EXPECT_EQ(screen->sceneBar.sceneCount, r.scenes);
        EXPECT_EQ(screen->sceneBar.position, 2u);
        // Neither the frame nor the result of scene 2 stands for scene 3:
        // a save or the title's readout finds nothing.
        EXPECT_EQ(screen->sourceImage.buffer->pixels, nullptr);
        EXPECT_EQ(screen->resultImage.buffer->pixels, nullptr);

        // On the picture: the counter "3/4" in the guide colour (red) at
        // its top left, the message in white across its middle.
        const PlatFrame frame = kvtest::CaptureFrame(*screen, *screen);
        if (&r == &rows[0]) kvtest::SaveScreenshot(frame, "frame-not-read");
        const CFgUIPicture& p = screen->picture;
        const int red = Count(frame, p.x, p.y, p.x + 40, p.y + 16,
                              [](const uint8_t* c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; });
        const int32_t middle = p.y + p.height / 2;
        const int white = Count(frame, p.x, middle - 12, p.Right(), middle + 12,
                                [](const uint8_t* c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; });
        EXPECT_GT(red, 10) << "the scene counter";
        EXPECT_GT(white, 40) << "the message";

        // The next good scene shows again, with no message.
        ASSERT_EQ(screen->SeekScene(3) || screen->SeekScene(0), 1);
        if (screen->frameReadFailed) {
            ASSERT_EQ(screen->SeekScene(0), 1);
        }
        EXPECT_EQ(screen->frameReadFailed, 0u);
        EXPECT_EQ(screen->FrameFailureText(), L"");
        EXPECT_NE(screen->sourceImage.buffer->pixels, nullptr);
        const PlatFrame shown = kvtest::CaptureFrame(*screen, *screen);
        const int32_t cx = p.fit.x0 + (p.fit.x1 - p.fit.x0) / 2, cy = p.fit.y0 + (p.fit.y1 - p.fit.y0) / 2;
        EXPECT_EQ(Count(shown, cx - 20, cy - 8, cx + 20, cy + 8,
                        [](const uint8_t* c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }),
                  0)
            << "no message over a frame that was read";
    }
    // The message in the other language names the frame too.
    ASSERT_EQ(screen->SeekScene(2), 1);
    screen->SetLanguage(L"jp");
    EXPECT_EQ(screen->FrameFailureText(), L"フレーム 3 を読み込めません");
    {
        const PlatFrame frame = kvtest::CaptureFrame(*screen, *screen);
        kvtest::SaveScreenshot(frame, "frame-not-read-jp");
        const CFgUIPicture& p = screen->picture;
        const int32_t middle = p.y + p.height / 2;
        EXPECT_GT(Count(frame, p.x, middle - 12, p.Right(), middle + 12,
                        [](const uint8_t* c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }),
                  40)
            << "the message in Japanese";
    }
    // A new document clears it.
    screen->OpenFile(W(fx.Solid("still.png", 8, 8, 1, 2, 3)).c_str());
    EXPECT_EQ(screen->frameReadFailed, 0u);
}

// --- a long read ---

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
        if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
        // One key frame for the whole movie: a jump decodes from frame 0.
        movie = fx.dir().file("long-gop.mp4");
        ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2.4 "
                                     "-c:v libx264 -bf 0 -pix_fmt yuv420p -x264-params "
                                     "keyint=300:min-keyint=300:scenecut=0 '" + movie + "'"),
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
                // The scene bar (its buttons and keys end here), a seek, a
                // play range, a new document, a re-run of the chain.
                EXPECT_EQ(screen->sceneBar.StepForward(), 0);
                EXPECT_EQ(screen->sceneBar.StepBackward(), 0);
                screen->sceneBar.Play(+1);
                EXPECT_EQ(screen->sceneBar.playDirection, 0);
                EXPECT_EQ(screen->SeekScene(3), 0);
                screen->SetPlayRange(1, 20, 2);
                rangeStep = screen->playRangeStep;
                CImgBuff still;
                ASSERT_TRUE(still.buffer->Create(8, 8, kImgRgb8));
                screen->SetDocumentImage(&still);
                screen->sidePanel.Refilter(0);
                // Real input: the wheel over the picture, a click on the
                // menu bar's "File", a click on another window.
                PlatPostTestMouse(screen->window, kPlatMsgMouseWheel, ImageCenterX(), ImageCenterY(), 3);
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

    // Playing into a long read: "中断" stops the play where it was.
    g_LongRead.Set(false);
    probe.step = [&] {
        if (CFgUIProgressBox* box = screen->FrameReadBox(); box && !box->cancel) ClickAbort(box);
    };
    screen->sceneBar.Play(+1);
    probe.step = nullptr;
    EXPECT_EQ(screen->sceneBar.playDirection, 0);
    ExpectScene(12);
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

}  // namespace

// The main screen's frame road when a frame cannot be read: for every kind
// of document whose frames are read scene by scene (AVI, MP4, numbered
// files, image-module streams), the picture keeps the scene counter and
// says which frame could not be read, and nothing of another scene stands
// in for it. Where the reader says why, the picture and the save's message
// say it too, in the language chosen.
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
#include "app/support/size_changing_movie.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/frame_glue.h"
#include "media/image_module.h"
#include "media/mp4.h"
#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "platform/plat_window.h"
#include "support/shown_text.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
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

// Answers the modal screens as ModalAnswers does, and keeps a picture of
// each message box as it opens.
struct MessageShots {
    explicit MessageShots(std::string name) : name_(std::move(name)) {
        answer_ = FgSetModalStartHook(&MessageShots::Hook, this);
    }
    ~MessageShots() { FgSetModalStartHook(answer_, &answers); }
    kvtest::ModalAnswers answers;

private:
    static void Hook(CFgScreen* modal, void* user) {
        auto* self = static_cast<MessageShots*>(user);
        if (auto* box = dynamic_cast<CMsgboxScreen*>(modal))
            kvtest::SaveScreenshot(kvtest::CaptureFrame(*box, *box), self->name_ + "-" + std::to_string(self->shots_++));
        self->answer_(modal, &self->answers);
    }
    std::string name_;
    int shots_ = 0;
    FgModalStartHook answer_ = nullptr;
};

std::wstring SaveFailed(const wchar_t* language, int frame) {
    const std::wstring n = std::to_wstring(frame);
    return language[0] == L'j' ? L"セーブできませんでした (フレーム " + n + L" を読み込めません)"
                               : L"saving failed (frame " + n + L" cannot be read)";
}

// The lines the picture draws, read back as one text whatever the wrap.
std::wstring Shown(const CMainScreen& screen, const std::wstring& expected) {
    return kvtest::ShownText(screen.FrameFailureLines(), expected);
}

TEST_F(MainScreenTest, AFrameThatCannotBeReadSaysWhyWhereItsReaderSays) {
    const auto [movie, damaged] = SizeChangingMovieAndCopy(fx.dir());
    ASSERT_FALSE(movie.empty());
    screen->OpenFile(W(movie).c_str());
    ASSERT_NE(screen->movieFile, nullptr);
    ASSERT_EQ(screen->sceneBar.sceneCount, 8u);

    const std::wstring growsEn = kSizeChangeEnglish, growsJp = kSizeChangeJapanese;
    struct Row {
        const wchar_t* language;
        uint64_t scene;
        std::wstring first, reason;  // the picture's two lines ("" no line)
    };
    const Row rows[] = {
        {L"en", 5, L"frame 6 cannot be read", growsEn},
        {L"en", 1, L"", L""},
        {L"jp", 7, L"フレーム 8 を読み込めません", growsJp},
        {L"en", 4, L"frame 5 cannot be read", growsEn},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(PlatWideToUtf8(r.language) + " scene " + std::to_string(r.scene));
        screen->SetLanguage(r.language);
        ASSERT_EQ(screen->SeekScene(r.scene), 1);
        EXPECT_EQ(screen->FrameFailureText(), r.first);
        EXPECT_EQ(screen->FrameFailureReason(), r.reason);
        const std::wstring both = r.reason.empty() ? r.first : r.first + L"\n" + r.reason;
        EXPECT_EQ(Shown(*screen, both), both);
        if (r.first.empty()) {
            EXPECT_TRUE(screen->FrameFailureLines().lines.empty());
        }
    }
    // As the user sees it: every line drawn, in white, inside the picture,
    // in either language; and the save's message, said before any file is
    // chosen, with the reason on a line of its own.
    const CFgUIPicture& p = screen->picture;
    const int32_t lineHeight = static_cast<int32_t>(screen->font.height);
    for (const wchar_t* language : {L"en", L"jp"}) {
        SCOPED_TRACE(PlatWideToUtf8(language));
        screen->SetLanguage(language);
        const FgTextLayout lines = screen->FrameFailureLines();
        ASSERT_GE(lines.lines.size(), 2u);
        const PlatFrame frame = kvtest::CaptureFrame(*screen, *screen);
        kvtest::SaveScreenshot(frame, "frame-not-read-why-" + PlatWideToUtf8(language));
        for (const FgTextLine& line : lines.lines) {
            EXPECT_GE(line.x, p.x);
            EXPECT_LE(line.x + line.width - 1, p.Right());
            EXPECT_GE(line.y, p.y);
            EXPECT_LE(line.y + lineHeight - 1, p.Bottom());
            EXPECT_GT(Count(frame, line.x, line.y, line.x + line.width - 1, line.y + lineHeight - 1,
                            [](const uint8_t* c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; }),
                      line.width / 4)
                << "the line drawn: " << PlatWideToUtf8(line.text.c_str());
        }
        MessageShots shots("save-frame-not-read-why-" + PlatWideToUtf8(language));
        screen->SaveScenes(0, 40);
        EXPECT_TRUE(shots.answers.startFolders.empty());
        EXPECT_EQ(shots.answers.messages, (std::vector<std::wstring>{SaveFailed(language, 5) + L"\n" +
                                                                      (language[0] == L'j' ? growsJp : growsEn)}));
    }
    // A window too low for the message: as many lines as the picture
    // holds, inside it, the last one marked "…"; held at the edge where a
    // second line fits. One line: the first alone, marked, not run on into
    // the reason. Two: the reason's start under it, cut within its line.
    const int32_t chrome = static_cast<int32_t>(screen->height) - (p.Bottom() - p.y + 1);
    const struct {
        int32_t pictureHeight;
        size_t lines;
    } lows[] = {{2 * lineHeight - 1, 1}, {2 * lineHeight, 2}};
    for (const auto& low : lows) {
        PlatSetWindowSize(screen->window, 220, chrome + low.pictureHeight);
        ASSERT_TRUE(kvtest::WaitFor("the picture to be " + std::to_string(low.pictureHeight) + " high", [&] {
            kvtest::Pump();
            return p.Bottom() - p.y + 1 == low.pictureHeight && p.Right() - p.x + 1 <= 220;
        }));
        for (const wchar_t* language : {L"en", L"jp"}) {
            SCOPED_TRACE(PlatWideToUtf8(language) + " in " + std::to_string(low.pictureHeight) + " pixels");
            screen->SetLanguage(language);
            const FgTextLayout lines = screen->FrameFailureLines();
            const std::wstring first = screen->FrameFailureText();
            const std::wstring reason = language[0] == L'j' ? growsJp : growsEn;
            ASSERT_EQ(lines.lines.size(), low.lines);
            if (low.lines == 1) {
                EXPECT_EQ(lines.lines[0].text, first + L"…");
            } else {
                EXPECT_EQ(lines.lines[0].text, first);
                const std::wstring& cut = lines.lines[1].text;
                ASSERT_GT(cut.size(), 4u);
                EXPECT_EQ(cut.back(), L'…');
                EXPECT_EQ(cut.substr(0, cut.size() - 1), reason.substr(0, cut.size() - 1));
            }
            for (const FgTextLine& line : lines.lines) {
                EXPECT_GE(line.x, p.x);
                EXPECT_LE(line.x + line.width - 1, p.Right());
                EXPECT_EQ(line.width, screen->font.TextWidth(line.text.c_str()));
                EXPECT_GE(line.y, p.y);
                EXPECT_LE(line.y + lineHeight - 1, p.Bottom());
            }
        }
    }
    PlatSetWindowSize(screen->window, 640, 500);
    ASSERT_TRUE(kvtest::WaitFor("the picture to grow again", [&] {
        kvtest::Pump();
        return p.Right() - p.x + 1 > 220;
    }));

    screen->SetLanguage(L"en");
    ASSERT_EQ(screen->SeekScene(0), 1);
    {
        kvtest::ModalAnswers answers({W(fx.dir().file("grows.avi"))});
        screen->SaveScenes(0, 40);
        EXPECT_EQ(answers.messages, (std::vector<std::wstring>{SaveFailed(L"en", 5) + L"\n" + growsEn}));
    }

    // A damaged MP4 sample: the reader's own check names the sample and its
    // byte counts, on the picture and in the save, replacing the reason of
    // the frame shown before it.
    screen->OpenFile(W(damaged).c_str());
    ASSERT_NE(screen->movieFile, nullptr);
    {
        const Mp4Sample& s = screen->movieFile->mp4_reader->samples[2];
        Overwrite(damaged, s.offset, std::string("\xff\xff\xff\xff", 4));  // a NAL length past the sample
    }
    ASSERT_EQ(screen->SeekScene(6), 1);
    EXPECT_EQ(screen->FrameFailureReason(), growsEn);
    ASSERT_EQ(screen->SeekScene(2), 1);
    EXPECT_EQ(screen->FrameFailureText(), L"frame 3 cannot be read");
    const std::wstring pastSample =
        L"A NAL unit's length runs past the end of its sample (sample 3: a NAL unit of 4294967295 bytes at byte 0 of ";
    const std::wstring why = screen->FrameFailureReason();
    EXPECT_EQ(why.substr(0, pastSample.size()), pastSample);
    const std::wstring both = L"frame 3 cannot be read\n" + why;
    EXPECT_EQ(Shown(*screen, both), both);
    kvtest::ModalAnswers answers;
    screen->SaveScenes(0, 40);
    EXPECT_EQ(answers.messages, (std::vector<std::wstring>{SaveFailed(L"en", 3) + L"\n" + why}));
}

}  // namespace

// Saving the result and every scene, checked with identify, ffprobe and
// tiffinfo on the files written; the questions answered through the
// modal-start hook; guides and the selected area; failed saves and the
// refusal to overwrite the open movie.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "media/support/prompt_script.h"
#include "platform/atomic_save.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"
#include "platform/plat_messages.h"

namespace {

using namespace kvapptest;
using kvmedia::Box;
using kvmedia::Choose;
namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
    std::string out;
    EXPECT_EQ(kvtest::RunCommand(command, &out), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Sets the processed region and draws a filled square in the top-left
// corner of the image as its overlay.
class RegionFilter : public CImgFilter {
public:
    int64_t rx = 0, ry = 0, rw = 0, rh = 0;
    const wchar_t* GetName(const wchar_t*) override { return L"Region"; }
    int32_t Filter(CImgBuff*, uint64_t, int64_t* x, int64_t* y, int64_t* w, int64_t* h, uint32_t*, uint32_t*,
                   uint32_t*, uint32_t*) override {
        if (rw > 0) *x = rx, *y = ry, *w = rw, *h = rh;
        return 1;
    }
    void OnOverlayView(OverlayToGlFn toGlX, OverlayToGlFn toGlY, CFgScreen*, CFgFont*, int32_t dx0, int32_t dy0,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {
        glColor3d(0, 1, 0);
        glBegin(GL_QUADS);
        glVertex2d(toGlX(dx0), toGlY(dy0));
        glVertex2d(toGlX(dx0 + 8), toGlY(dy0));
        glVertex2d(toGlX(dx0 + 8), toGlY(dy0 + 6));
        glVertex2d(toGlX(dx0), toGlY(dy0 + 6));
        glEnd();
    }
};

class SaveTest : public MainScreenTest {
protected:
    std::string Out(const std::string& name) const { return fx.dir().file(name); }
    void ExpectUnlocked() { EXPECT_EQ(screen->busyCount, 0u); }
};

TEST_F(SaveTest, ImageOfAStillAndOfAMovieFrame) {
    screen->SetLanguage(L"en");
    screen->OpenFile(W(fx.Solid("still.png", 33, 21, 250, 10, 20)).c_str());
    const std::string png = Out("result.png");
    {
        kvmedia::PromptScript script({Choose(W(png)), Box(L"saved", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 1);
    }
    ExpectUnlocked();
    EXPECT_EQ(Shell("identify -format '%w %h %z %[channels]' " + kvtest::ShellQuote(png)), "33 21 8 srgb");
    ASSERT_TRUE(screen->lastSavePath);
    EXPECT_EQ(std::wstring(screen->lastSavePath), W(png));
    // Overwriting asks first; "no" changes nothing and says nothing more.
    const std::string before = kvtest::ReadFileBytes(png);
    {
        kvmedia::PromptScript script(
            {Choose(W(png)), Box(L"Do you want to overwrite it?", L"confirmation", 2, 1)});
        screen->SaveImage();
    }
    EXPECT_EQ(kvtest::ReadFileBytes(png), before);
    // A failed write leaves the old file and no temporary.
    screen->MenuCommand(g_ConfigMenuItem, 255);
    const AtomicSaveHook previous = AtomicSaveSetTestHook([](const char*, void*) { return 0; }, nullptr);
    {
        kvmedia::PromptScript script({Choose(W(png)), Box(L"Do you want to overwrite it?", L"confirmation", 2, 0),
                                      Box(L"saving failed (write)", L"error", 1)});
        screen->SaveImage();
    }
    AtomicSaveSetTestHook(previous, nullptr);
    ExpectUnlocked();
    EXPECT_EQ(kvtest::ReadFileBytes(png), before);
    for (const auto& entry : fs::directory_iterator(fx.dir().path()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

    // A movie's frame: saved, but the remembered save folder stays.
    const std::vector<std::string> seq = fx.Sequence("m", 3);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    delete[] screen->lastSavePath;
    screen->lastSavePath = nullptr;
    const std::string jpg = Out("frame.jpg");
    {
        kvmedia::PromptScript script({Choose(W(jpg)), Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    EXPECT_EQ(Shell("identify -format '%w %h %m' " + kvtest::ShellQuote(jpg)), "64 48 JPEG");
    EXPECT_EQ(screen->lastSavePath, nullptr);
}

TEST_F(SaveTest, DepthQuestionBeforeJpegOfADeepResult) {
    screen->SetLanguage(L"en");
    const std::string deep = Out("deep-source.png");
    ASSERT_EQ(kvtest::RunCommand("convert -size 16x12 gradient:'#012345678901'-'#fedcba987654' "
                                 "-depth 16 -define png:color-type=2 " + kvtest::ShellQuote(deep)),
              0);
    screen->OpenFile(W(deep).c_str());
    ASSERT_EQ(screen->resultImage.buffer->format, kImgRgb16);
    const wchar_t* question =
        L"The number of bits that can be handled by the file is insufficient.\nIt will deteriorate at the time of "
        L"storage. Are you sure?";
    const std::string jpg = Out("deep.jpg");
    {
        kvmedia::PromptScript script({Choose(W(jpg)), Box(question, L"confirmation", 2, 1)});
        screen->SaveImage();
    }
    ExpectUnlocked();
    EXPECT_FALSE(fs::exists(jpg));
    {
        kvmedia::PromptScript script({Choose(W(jpg)), Box(question, L"confirmation", 2, 0),
                                      Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    EXPECT_EQ(Shell("identify -format '%w %h %z' " + kvtest::ShellQuote(jpg)), "16 12 8");
    // PNG holds 16 bits: nothing is asked.
    const std::string png = Out("deep16.png");
    {
        kvmedia::PromptScript script({Choose(W(png)), Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    EXPECT_EQ(Shell("identify -format '%z' " + kvtest::ShellQuote(png)), "16");
}

TEST_F(SaveTest, ScenesAsMovieSequenceAndMultiPage) {
    KV_NEED_TOOLS("ffprobe", "tiffinfo");
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("odd", 3, 641, 480);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    ASSERT_EQ(screen->sceneBar.sceneCount, 3u);
    // MP4: odd sizes made even.
    const std::string mp4 = Out("scenes.MP4");
    {
        kvmedia::PromptScript script({Choose(W(mp4)), Box(L"saved", L"confirmation", 1)});
        screen->SaveScenes(0, 33);
    }
    ExpectUnlocked();
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=width,height,nb_read_frames -of csv=p=0 " + kvtest::ShellQuote(mp4)),
              "640,480,3");
    EXPECT_EQ(std::wstring(screen->lastSavePath), W(mp4));
    EXPECT_EQ(screen->sceneBar.position, 2u);  // the run ends on the last scene
    // AVI at the scene bar's interval, from the menu.
    screen->sceneBar.msPerScene = 33;
    const std::string avi = Out("scenes.avi");
    {
        kvmedia::PromptScript script({Choose(W(avi)), Box(L"saved", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 5);
    }
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=width,height,nb_read_frames -of csv=p=0 " + kvtest::ShellQuote(avi)),
              "641,480,3");
    // The main header's microseconds per frame (the stream rate is whole frames a second).
    const std::string bytes = kvtest::ReadFileBytes(avi);
    ASSERT_GT(bytes.size(), 36u);
    EXPECT_EQ(bytes.substr(24, 4), "avih");
    const uint8_t* us = reinterpret_cast<const uint8_t*>(bytes.data() + 32);
    EXPECT_EQ(us[0] | us[1] << 8 | us[2] << 16 | us[3] << 24, 33000);
    // Multi-page TIFF.
    const std::string tif = Out("pages.tif");
    {
        kvmedia::PromptScript script({Choose(W(tif)), Box(L"saved", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 4);
    }
    EXPECT_EQ(Shell("tiffinfo " + kvtest::ShellQuote(tif) + " 2>/dev/null | grep -c 'TIFF Directory'"), "3");
    // Numbered files.
    const std::string first = Out("num_001.png");
    {
        kvmedia::PromptScript script({Choose(W(first)), Box(L"saved", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 3);
    }
    for (const char* name : {"num_001.png", "num_002.png", "num_003.png"})
        EXPECT_EQ(Shell("identify -format '%w %h' " + kvtest::ShellQuote(Out(name))), "641 480") << name;
    ExpectUnlocked();
}

// Every scene save writes each scene's own frame, whether the scene bar is
// shown or hidden (View > Video panel): lossless outputs equal their source
// frames pixel for pixel (ImageMagick's compare), the MJPEG AVI's frames
// (decoded by ffmpeg) keep each frame's own red level, the ozt movie read
// back through its module equals the frames as opened.
TEST_F(SaveTest, EveryScenesOwnFrameWithTheBarShownOrHidden) {
    KV_NEED_TOOLS("ffmpeg", "compare");
    screen->SetLanguage(L"en");
    const int n = 4;
    const std::vector<std::string> seq = fx.Sequence("src", n);
    auto bytes = [](const CImgBuff& image) {
        const C_ImgBuff* b = image.buffer;
        return std::string(reinterpret_cast<const char*>(b->pixels),
                           static_cast<size_t>(b->width) * b->height * b->BytesPerPixel());
    };
    auto same = [](const std::string& a, const std::string& b) {
        return Shell("compare -metric AE " + kvtest::ShellQuote(a) + " " + kvtest::ShellQuote(b) + " null: 2>&1 || true") == "0";
    };
    struct Format {
        const char* name;
        int32_t command;  // of the File menu
        const char* file;
    };
    const Format formats[] = {
        {"numbered files", 3, "num_001.png"},
        {"multi-page TIFF", 4, "pages.tif"},
        {"AVI", 5, "movie.avi"},
        {"ozt movie", 5, "movie.ozt"},
    };
    for (const bool shown : {true, false}) {
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(f.name) + (shown ? ", bar shown" : ", bar hidden"));
            const std::string dir = Out(std::string(shown ? "shown_" : "hidden_") + std::to_string(&f - formats));
            fs::create_directories(dir);
            const std::string target = dir + "/" + f.file;
            screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[n - 1]).c_str());
            ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
            std::vector<std::string> opened;
            for (int k = 0; k < n; ++k) {
                ASSERT_EQ(screen->SeekScene(k), 1);
                opened.push_back(bytes(screen->sourceImage));
            }
            ASSERT_EQ(screen->SeekScene(1), 1);  // the current scene is not the first
            if (!shown) screen->MenuCommand(g_ViewMenuItem, 101);
            ASSERT_EQ(screen->sceneBarShown, shown ? 1u : 0u);
            screen->sceneBar.msPerScene = 40;
            {
                kvmedia::PromptScript script({Choose(W(target)), Box(L"saved", L"confirmation", 1)});
                screen->MenuCommand(g_FileMenuItem, f.command);
            }
            ExpectUnlocked();
            if (f.command == 3) {
                for (int k = 0; k < n; ++k) {
                    char name[32];
                    std::snprintf(name, sizeof name, "/num_%03d.png", k + 1);
                    EXPECT_TRUE(same(seq[k], dir + name)) << k;
                }
            } else if (f.command == 4) {
                EXPECT_EQ(Shell("identify " + kvtest::ShellQuote(target) + " | wc -l"), std::to_string(n));
                for (int k = 0; k < n; ++k) EXPECT_TRUE(same(seq[k], target + "[" + std::to_string(k) + "]")) << k;
            } else if (std::string(f.file).find("avi") != std::string::npos) {
                ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -i " + kvtest::ShellQuote(target) + " " + kvtest::ShellQuote(dir + "/f_%03d.png")), 0);
                for (int k = 0; k < n; ++k) {
                    char name[32];
                    std::snprintf(name, sizeof name, "/f_%03d.png", k + 1);
                    const std::string red =
                        Shell("convert " + kvtest::ShellQuote(dir + name) + " -format '%[fx:int(255*p{40,30}.r+0.5)]' info:");
                    EXPECT_NEAR(std::atoi(red.c_str()), 20 * (k + 1), 4) << k;
                }
                EXPECT_FALSE(fs::exists(dir + "/f_005.png"));
            } else {
                screen->OpenFile(W(target).c_str());
                ASSERT_NE(screen->moduleStream, nullptr);
                ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(screen->SeekScene(k), 1);
                    EXPECT_EQ(bytes(screen->sourceImage), opened[k]) << k;
                }
            }
            if (!screen->sceneBarShown) screen->MenuCommand(g_ViewMenuItem, 101);
        }
    }
}

std::atomic<uint64_t> g_SavePaints{0};
void CountSavePaints(CFgScreen* screen, CFgFont* font, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                     int32_t g, int32_t h, int32_t zoom, void* data) {
    ++g_SavePaints;
    CMainScreen::OnPictureOverlay(screen, font, a, b, c, d, e, f, g, h, zoom, data);
}

// Saving a run of scenes paints the main screen at most once per
// `savePaintMs` (every scene when it is 0) and shows the last scene when
// the run ends; the file holds every scene either way.
TEST_F(SaveTest, ScenesPaintSparinglyAndEndShowingTheLast) {
    KV_NEED_TOOLS("ffprobe");
    screen->SetLanguage(L"en");
    const int n = 6;
    const std::vector<std::string> seq = fx.Sequence("sparse", n);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[n - 1]).c_str());
    ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
    screen->picture.overlayCallback = CountSavePaints;
    struct Case {
        uint32_t ms;
        uint64_t paints;  // during the save and at its end
    };
    for (const Case c : {Case{0, n}, Case{600000, 1}}) {
        SCOPED_TRACE(c.ms);
        ASSERT_EQ(screen->SeekScene(0), 1);
        kvtest::Pump();
        screen->savePaintMs = c.ms;
        g_SavePaints = 0;
        const std::string avi = Out("sparse_" + std::to_string(c.ms) + ".avi");
        EXPECT_EQ(screen->SaveScenesBuiltIn(W(avi).c_str(), L"en", 0, nullptr, n - 1, 33), 1);
        kvtest::Pump();  // a redraw posted for a scene would be a paint too
        EXPECT_EQ(g_SavePaints.load(), c.paints);
        EXPECT_EQ(screen->sceneBar.position, static_cast<uint64_t>(n - 1));
        // The picture's texture holds the last scene (red 20 n).
        const CFgTexture* t = screen->picture.GetTexture();
        ASSERT_NE(t->pixels, nullptr);
        const uint64_t bpp = t->alpha ? 4 : 3;
        EXPECT_EQ(t->pixels[(30 * t->texWidth + 40) * bpp], 20 * n);
        EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + kvtest::ShellQuote(avi)),
                  std::to_string(n));
    }
    screen->savePaintMs = 250;
    screen->picture.overlayCallback = CMainScreen::OnPictureOverlay;
}

TEST_F(SaveTest, RefusalsAndNoticesReleaseTheLock) {
    screen->SetLanguage(L"en");
    {
        kvmedia::PromptScript script({Box(L"there is no image", L"confirmation", 1)});
        screen->SaveScenes(0, 33);
    }
    ExpectUnlocked();
    {
        kvmedia::PromptScript script({Box(L"there is no image", L"confirmation", 1)});
        screen->SaveImage();
    }
    screen->OpenFile(W(fx.Solid("one.png", 8, 8, 1, 2, 3)).c_str());
    {
        kvmedia::PromptScript script({Box(L"there is no video", L"confirmation", 1)});
        screen->SaveScenes(1, 0);
    }
    ExpectUnlocked();
    // The open movie cannot be overwritten, also through a link to it.
    const std::string movie = Out("open.avi");
    ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=30 -frames:v 4 -c:v mjpeg " + kvtest::ShellQuote(movie)),
              0);
    const std::string link = Out("link.avi");
    ASSERT_EQ(symlink(movie.c_str(), link.c_str()), 0);
    screen->OpenFile(W(movie).c_str());
    ASSERT_EQ(screen->sceneBar.sceneCount, 4u);
    const std::string before = kvtest::ReadFileBytes(movie);
    for (const std::string& target : {movie, link}) {
        kvmedia::PromptScript script({Choose(W(target)), Box(L"Videos cannot overwrite themselves", L"confirmation", 1)});
        screen->SaveScenes(0, 33);
    }
    ExpectUnlocked();
    EXPECT_EQ(kvtest::ReadFileBytes(movie), before);
    // Cancelling the selection ends quietly.
    {
        kvmedia::PromptScript script({Choose(L"")});
        screen->SaveScenes(0, 0);
    }
    ExpectUnlocked();
}

// A numbered run is checked whole before its first file is written: names
// that include a file of the open sequence are refused, and other existing
// files are replaced only after one question that counts them.
TEST_F(SaveTest, NumberedRunOverTheOpenSequenceIsRefusedAndOthersAskOnce) {
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("ov", 6);
    std::vector<std::string> before;
    for (const std::string& p : seq) before.push_back(kvtest::ReadFileBytes(p));
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[5]).c_str());
    AddProbe()->invert = true;
    // The typed name itself, a later file of the sequence, and a name before
    // the first whose run reaches into it.
    for (const char* name : {"ov_001.png", "ov_002.png", "ov_000.png"}) {
        SCOPED_TRACE(name);
        kvmedia::PromptScript script(
            {Choose(W(Out(name))), Box(L"Videos cannot overwrite themselves", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 3);
    }
    ExpectUnlocked();
    for (size_t k = 0; k < seq.size(); ++k) EXPECT_EQ(kvtest::ReadFileBytes(seq[k]), before[k]) << seq[k];
    EXPECT_FALSE(fs::exists(Out("ov_000.png")));

    // Two of the six files of another run exist: "no" leaves both and
    // writes nothing, "yes" replaces them with the run.
    const std::string dir = Out("other");
    fs::create_directories(dir);
    const std::string old2 = fx.Solid("other/out_002.png", 5, 5, 1, 2, 3);
    const std::string old4 = fx.Solid("other/out_004.png", 5, 5, 4, 5, 6);
    const std::string bytes2 = kvtest::ReadFileBytes(old2), bytes4 = kvtest::ReadFileBytes(old4);
    const wchar_t* question = L"2 files already exist. Do you want to overwrite them?";
    {
        kvmedia::PromptScript script({Choose(W(dir + "/out_001.png")), Box(question, L"confirmation", 2, 1)});
        screen->MenuCommand(g_FileMenuItem, 3);
    }
    EXPECT_EQ(kvtest::ReadFileBytes(old2), bytes2);
    EXPECT_EQ(kvtest::ReadFileBytes(old4), bytes4);
    EXPECT_FALSE(fs::exists(dir + "/out_001.png"));
    {
        kvmedia::PromptScript script({Choose(W(dir + "/out_001.png")), Box(question, L"confirmation", 2, 0),
                                      Box(L"saved", L"confirmation", 1)});
        screen->MenuCommand(g_FileMenuItem, 3);
    }
    ExpectUnlocked();
    for (int k = 1; k <= 6; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/out_%03d.png", k);
        // Frame k inverted: red 255 - 20 k.
        EXPECT_EQ(Shell("convert " + kvtest::ShellQuote(dir + name) + " -format '%[fx:int(255*p{40,30}.r+0.5)]' info:"),
                  std::to_string(255 - 20 * k))
            << name;
    }
}

TEST_F(SaveTest, GuidesAndSelectedArea) {
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("g", 2, 64, 48);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[1]).c_str());
    auto* region = new RegionFilter;
    ASSERT_EQ(screen->AddFilterToChain(region, 1), 1);
    screen->saveSettings.saveWithGuide = 1;
    const std::string png = Out("guide.png");
    {
        kvmedia::PromptScript script({Choose(W(png)), Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    ASSERT_EQ(Shell("identify -format '%w %h' " + kvtest::ShellQuote(png)), "64 48");
    // The overlay's square is in the top-left corner, not the bottom-left.
    EXPECT_EQ(Shell("convert " + kvtest::ShellQuote(png) + " -format '%[pixel:p{2,2}]' info:"), "srgb(0,255,0)");
    EXPECT_NE(Shell("convert " + kvtest::ShellQuote(png) + " -format '%[pixel:p{2,45}]' info:"), "srgb(0,255,0)");
    // With guides every scene is written as 8-bit RGB.
    const std::string tif = Out("guides.tif");
    {
        kvmedia::PromptScript script({Choose(W(tif)), Box(L"saved", L"confirmation", 1)});
        screen->SaveScenes(0, 0);
    }
    EXPECT_EQ(Shell("identify -format '%z ' " + kvtest::ShellQuote(tif)), "8 8");
    // Only the selected area.
    screen->saveSettings.saveWithGuide = 0;
    screen->saveSettings.saveSelectedArea = 1;
    region->rx = 10, region->ry = 5, region->rw = 20, region->rh = 12;
    screen->RunFilterChain(0);
    const std::string area = Out("area.png");
    {
        kvmedia::PromptScript script({Choose(W(area)), Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    EXPECT_EQ(Shell("identify -format '%w %h' " + kvtest::ShellQuote(area)), "20 12");
    ExpectUnlocked();
}

// Draws, through the overlay converters, a green square and a translucent
// red band blended over the picture.
class BandFilter : public CImgFilter {
public:
    const wchar_t* GetName(const wchar_t*) override { return L"Band"; }
    void OnOverlayView(OverlayToGlFn toGlX, OverlayToGlFn toGlY, CFgScreen*, CFgFont*, int32_t dx0, int32_t dy0,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {
        const auto quad = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
            glBegin(GL_QUADS);
            glVertex2d(toGlX(dx0 + x0), toGlY(dy0 + y0));
            glVertex2d(toGlX(dx0 + x1), toGlY(dy0 + y0));
            glVertex2d(toGlX(dx0 + x1), toGlY(dy0 + y1));
            glVertex2d(toGlX(dx0 + x0), toGlY(dy0 + y1));
            glEnd();
        };
        glColor3d(0, 1, 0);
        quad(50, 30, 61, 41);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glColor4d(1, 0, 0, 0.4);
        quad(3, 20, 67, 28);
        glDisable(GL_BLEND);
    }
};

// The picture of every scene saved with guides is the one the screen shows
// at 1:1: the frame's pixels and the guides blended over them, the scene
// number included, whether or not the run of scenes painted that scene.
TEST_F(SaveTest, GuidesSavedAreThePixelsDrawnOnScreen) {
    screen->SetLanguage(L"en");
    const int n = 3, w = 71, h = 53;
    std::vector<std::string> seq;
    for (int k = 1; k <= n; ++k) {
        const std::string path = fx.dir().file("noise_" + std::to_string(k) + ".png");
        ASSERT_EQ(kvtest::RunCommand("convert -seed " + std::to_string(k) + " -size " + std::to_string(w) + "x" +
                                     std::to_string(h) + " xc:gray +noise Random -define png:color-type=2 " + kvtest::ShellQuote(path)),
                  0);
        seq.push_back(path);
    }
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[n - 1]).c_str());
    ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
    ASSERT_EQ(screen->AddFilterToChain(new BandFilter, 1), 1);
    screen->picture.SetZoom(1);
    screen->saveSettings.saveWithGuide = 1;
    // Only the first scene of the run is painted.
    screen->savePaintMs = 600000;
    ASSERT_EQ(screen->SeekScene(0), 1);
    kvtest::Pump();
    const std::string first = Out("guided_1.png");
    ASSERT_EQ(screen->SaveScenesBuiltIn(W(first).c_str(), L"en", 1, nullptr, n - 1, 0), 1);
    screen->savePaintMs = 250;
    const std::string still = Out("still.png");
    ASSERT_EQ(screen->SaveImageBuiltIn(W(still).c_str(), L"en"), 1);
    for (int k = 1; k <= n + 1; ++k) {
        const std::string file = k <= n ? Out("guided_" + std::to_string(k) + ".png") : still;
        SCOPED_TRACE(file);
        ASSERT_EQ(screen->SeekScene(static_cast<uint64_t>(k <= n ? k - 1 : n - 1)), 1);
        kvtest::Pump();
        const PlatFrame shown = kvtest::CaptureFrame(*screen, *screen);
        ASSERT_GE(shown.width, screen->picture.view.x0 + w);
        std::string saved;
        ASSERT_EQ(kvtest::RunCommand("convert " + kvtest::ShellQuote(file) + " -depth 8 rgb:- | od -An -v -tu1", &saved), 0);
        std::vector<int> bytes;
        for (const char* p = saved.c_str(); *p;) {
            char* end;
            const long v = std::strtol(p, &end, 10);
            if (end == p) break;
            bytes.push_back(static_cast<int>(v));
            p = end;
        }
        ASSERT_EQ(bytes.size(), static_cast<size_t>(w * h * 3));
        int differ = 0;
        std::string where;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = kvtest::PixelAt(shown, screen->picture.view.x0 + x, screen->picture.view.y0 + y);
                const int* q = &bytes[(static_cast<size_t>(y) * w + x) * 3];
                if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
                if (++differ <= 5) where += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        EXPECT_EQ(differ, 0) << "pixels unlike the screen's, e.g." << where;
    }
    screen->saveSettings.saveWithGuide = 0;
}

// Records, when the "saved" notice opens, which dialogs the busy lock holds.
struct LockProbe {
    CMainScreen* screen;
    std::vector<uint32_t> enabled;
    static void Hook(CFgScreen* modal, void* user) {
        auto* self = static_cast<LockProbe*>(user);
        if (auto* files = dynamic_cast<CFgFileSelectScreen*>(modal)) {
            files->nameField.SetLineText(0, self->path.c_str());
            PlatPostTestClick(files->window, files->okButton.x + 2, files->okButton.y + 2);
        } else if (auto* box = dynamic_cast<CMsgboxScreen*>(modal)) {
            CMainScreen& s = *self->screen;
            self->enabled = {s.CFgUICtrl::enabled, s.calibration.CFgUICtrl::enabled, s.playEdit.CFgUICtrl::enabled,
                             s.saveSettings.CFgUICtrl::enabled, s.composite.CFgUICtrl::enabled};
            PlatPostTestClick(box->window, box->buttons[0].x + 2, box->buttons[0].y + 2);
        }
    }
    std::wstring path;
};

TEST_F(SaveTest, DialogsAreLockedDuringASaveButTheCompositeIsNot) {
    screen->OpenFile(W(fx.Solid("lock.png", 8, 8, 1, 2, 3)).c_str());
    screen->calibration.Show(screen.get());
    screen->composite.Show(screen.get());
    LockProbe probe{screen.get(), {}, W(Out("locked.png"))};
    const FgModalStartHook previous = FgSetModalStartHook(&LockProbe::Hook, &probe);
    screen->SaveImage();
    FgSetModalStartHook(previous, nullptr);
    EXPECT_EQ(probe.enabled, (std::vector<uint32_t>{0, 0, 0, 0, 1}));
    ExpectUnlocked();
    EXPECT_EQ(screen->calibration.CFgUICtrl::enabled, 1u);
}

// Presses the progress box's abort on its third run.
class CancelFilter : public CImgFilter {
public:
    CFgUIProgressBox* box = nullptr;
    int runs = 0;
    const wchar_t* GetName(const wchar_t*) override { return L"Cancel"; }
    int32_t OnFilter(CImgBuff*, uint64_t, int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, uint32_t*,
                     uint32_t*) override {
        if (box && ++runs == 3) box->cancel = 1;
        return 1;
    }
};

TEST_F(SaveTest, CancelledRunKeepsTheFramesWritten) {
    KV_NEED_TOOLS("ffprobe");
    const std::vector<std::string> seq = fx.Sequence("c", 5);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[4]).c_str());
    auto* cancel = new CancelFilter;
    ASSERT_EQ(screen->AddFilterToChain(cancel, 1), 1);
    CFgUIProgressBox box;
    ASSERT_EQ(box.Open(5, 0, L"saving", nullptr, screen.get()), 1);
    cancel->box = &box;
    const std::string avi = Out("cancelled.avi");
    EXPECT_EQ(screen->SaveScenesBuiltIn(W(avi).c_str(), L"en", 0, &box, 4, 33), -1);
    cancel->box = nullptr;
    box.Destroy();
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                    "-of csv=p=0 " + kvtest::ShellQuote(avi)),
              "3");
}

// Closes the main window on its third run, as the window manager's close
// box would in the middle of a save.
class CloseFilter : public CImgFilter {
public:
    CMainScreen* screen = nullptr;
    int runs = 0;
    uint32_t enabledAtClose = 1;
    const wchar_t* GetName(const wchar_t*) override { return L"Close"; }
    int32_t OnFilter(CImgBuff*, uint64_t, int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, uint32_t*,
                     uint32_t*) override {
        if (screen && ++runs == 3) {
            enabledAtClose = screen->CFgScreen::enabled;
            PlatPostMessage(screen->window, kPlatMsgClose);
        }
        return 1;
    }
};

// The close cancels the save at once, with no box: the file holds the
// frames written and is whole, and the program's loop ends.
TEST_F(SaveTest, CloseDuringASaveCancelsItAndEndsTheProgram) {
    KV_NEED_TOOLS("ffprobe");
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("q", 6);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[5]).c_str());
    auto* closer = new CloseFilter;
    ASSERT_EQ(screen->AddFilterToChain(closer, 1), 1);
    closer->screen = screen.get();
    const std::string avi = Out("closed.avi");
    {
        kvmedia::PromptScript script({Choose(W(avi))});
        screen->SaveScenes(0, 33);
    }
    closer->screen = nullptr;
    EXPECT_EQ(closer->enabledAtClose, 0u);
    EXPECT_EQ(g_QuitRequested.load(), 1u);  // the main loop ends after this dispatch
    ExpectUnlocked();
    EXPECT_NE(screen->window, 0u);  // the save's screen was not destroyed under it
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                    "-of csv=p=0 " + kvtest::ShellQuote(avi)),
              "3");
    g_QuitRequested = 0;  // the flag ends the program's loop; this test goes on
}

// The ozt image module of the plugin folder writes what its extension
// names: the result as a still, the scenes as a movie at the scene
// interval; both read back through the module with the same pixels.
TEST_F(SaveTest, ResultAndScenesThroughTheImageModule) {
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("mod", 3, 20, 10);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    ASSERT_EQ(screen->sceneBar.sceneCount, 3u);
    auto bytes = [](const CImgBuff& image) {
        const C_ImgBuff* b = image.buffer;
        return std::string(reinterpret_cast<const char*>(b->pixels),
                           static_cast<size_t>(b->width) * b->height * b->BytesPerPixel());
    };
    std::vector<std::string> frames;
    for (uint64_t k = 0; k < 3; ++k) {
        ASSERT_EQ(screen->sceneBar.SetPosition(k), 1);
        frames.push_back(bytes(screen->resultImage));
    }
    ASSERT_NE(frames[0], frames[2]);
    ASSERT_EQ(screen->sceneBar.SetPosition(1), 1);
    const std::string still = Out("still.ozt");
    {
        kvmedia::PromptScript script({Choose(W(still)), Box(L"saved", L"confirmation", 1)});
        screen->SaveImage();
    }
    screen->sceneBar.msPerScene = 40;
    const std::string movie = Out("movie.ozt");
    {
        kvmedia::PromptScript script({Choose(W(movie)), Box(L"saved", L"confirmation", 1)});
        screen->SaveScenes(0, 40);
    }
    ExpectUnlocked();
    screen->OpenFile(W(still).c_str());
    EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
    EXPECT_EQ(bytes(screen->sourceImage), frames[1]);
    screen->OpenFile(W(movie).c_str());
    ASSERT_NE(screen->moduleStream, nullptr);
    ASSERT_EQ(screen->sceneBar.sceneCount, 3u);
    EXPECT_EQ(screen->movieMsPerFrame, 40u);
    for (uint64_t k = 0; k < 3; ++k) {
        ASSERT_EQ(screen->sceneBar.SetPosition(k), 1);
        EXPECT_EQ(bytes(screen->sourceImage), frames[k]) << k;
    }
}

}  // namespace

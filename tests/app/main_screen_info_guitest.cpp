// File > Image info of a file of pages: the info box says how many pages
// became frames and, for each page left out or converted, what became of
// it and why, in both languages; its lines fit the box. Screenshots of the
// box in both languages are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/main_screen_fixture.h"
#include "media/support/tiff_bytes.h"
#include "platform/plat_messages.h"
#include "support/shown_text.h"
#include "toolkit/fg_msgbox.h"

namespace {

using namespace kvapptest;
using kvmedia::Field;
using kvmedia::PageFields;
using kvmedia::TiffBytes;

// Answers every message box with its button, after keeping its text and a
// screenshot and checking that each line lies inside the box.
struct InfoBoxes {
    std::vector<std::wstring> texts;
    std::string shot;  // screenshot name of the next box
    FgModalStartHook previous = nullptr;
    void* previousUser = nullptr;

    InfoBoxes() { previous = FgSetModalStartHook(&Hook, this); }
    ~InfoBoxes() { FgSetModalStartHook(previous, nullptr); }

    static void Hook(CFgScreen* screen, void* user) {
        auto* self = static_cast<InfoBoxes*>(user);
        auto* box = dynamic_cast<CMsgboxScreen*>(screen);
        if (!box) return;
        for (const FgTextLine& line : box->layout.lines) {
            EXPECT_GE(line.x, 0) << "a line starts left of the box";
            EXPECT_LE(line.x + line.width, static_cast<int32_t>(box->width)) << "a line runs past the box";
        }
        self->texts.push_back(kvtest::ShownText(*box));
        if (!self->shot.empty()) {
            PlatCaptureNextSwap(box->window);
            box->Redraw();
            PlatFrame frame;
            EXPECT_TRUE(PlatTakeCapturedFrame(box->window, &frame));
            kvtest::SaveScreenshot(frame, self->shot);
            self->shot.clear();
        }
        const CFgUIButton& ok = box->buttons[0];
        PlatPostTestClick(box->window, ok.x + ok.width / 2, ok.y + ok.height / 2);
    }
};

// Four 16 x 12 pages: 8-bit grey, Deflate, 16-bit grey and one of another
// size; or, `still`, the first two only.
std::string PagesFile(const std::string& path, bool still) {
    TiffBytes t;
    const std::string px(16 * 12 * 2, '\x40');
    const uint32_t at = t.Blob(px);
    t.Directory(PageFields(16, 12, 8, 1, {at}, {16 * 12}, 12));
    t.Directory(PageFields(16, 12, 8, 1, {at}, {16 * 12}, 12, {{259, 3, {8}}}));
    if (!still) {
        t.Directory(PageFields(16, 12, 16, 1, {at}, {16 * 12 * 2}, 12));
        t.Directory(PageFields(20, 12, 8, 1, {at}, {20 * 12}, 12));
    }
    EXPECT_TRUE(kvtest::WriteFileBytes(path, t.bytes()));
    return path;
}

TEST_F(MainScreenTest, InfoAccountsForEveryPage) {
    const std::string pages = PagesFile(fx.dir().file("pages.tif"), false);
    const std::string still = PagesFile(fx.dir().file("still.tif"), true);
    struct Case {
        const wchar_t* language;
        const std::string& path;
        const char* shot;
        const wchar_t* text;
    } cases[] = {
        {L"en", pages, "info_pages_en",
         L"W:16 H:12 8bit grayscale\n"
         L"4 pages, 2 frames\n"
         L"page 2: left out: This TIFF compression is not read (Compression 8 (Deflate))\n"
         L"page 3: converted from 16bit grayscale\n"
         L"page 4: left out: The page is of another size than the first page (20 x 12)"},
        {L"jp", pages, "info_pages_jp",
         L"幅:16 高:12 8bitグレースケール\n"
         L"4ページ、2フレーム\n"
         L"2ページ目: 除外: この圧縮方式のTIFFは読めません（Compression 8 (Deflate)）\n"
         L"3ページ目: 16bitグレースケールから変換\n"
         L"4ページ目: 除外: 最初のページと大きさが違います（20 x 12）"},
        // A file whose pages leave one frame opens as a still.
        {L"en", still, nullptr,
         L"W:16 H:12 8bit grayscale\n"
         L"2 pages, 1 frame\n"
         L"page 2: left out: This TIFF compression is not read (Compression 8 (Deflate))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        screen->SetLanguage(c.language);
        screen->OpenFile(W(c.path).c_str());
        ASSERT_TRUE(screen->sourceImage.buffer->pixels);
        InfoBoxes boxes;
        if (c.shot) boxes.shot = c.shot;
        screen->ShowInfo();
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], c.text);
    }
}

}  // namespace

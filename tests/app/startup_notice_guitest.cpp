// The start-up notice: a plug-in folder holding broken files (cut copies of
// real modules and plug-ins, text, a folder and a pipe under their names)
// and a settings file that cannot be read. The main screen starts with the
// good modules and plug-ins, and says every file left out and the settings
// file in one box, in the language chosen; screenshots of it in both
// languages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/core/filter_plugin.h"
#include "media/image_module.h"
#include "platform/plat_messages.h"
#include "support/shown_text.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/support/screen_recorder.h"

namespace {

using namespace kvapptest;
namespace fs = std::filesystem;

// Every message box a modal loop starts: its text as shown, its title, a
// screenshot, and its button clicked.
struct Boxes {
    std::vector<std::wstring> texts;
    std::vector<std::wstring> titles;
    std::string shot;
    static void Hook(CFgScreen* screen, void* user) {
        auto* self = static_cast<Boxes*>(user);
        auto* box = dynamic_cast<CMsgboxScreen*>(screen);
        if (!box) return;
        self->texts.push_back(kvtest::ShownText(*box));
        self->titles.push_back(box->title);
        if (!self->shot.empty()) {
            PlatCaptureNextSwap(box->window);
            box->Redraw();
            PlatFrame f;
            if (PlatTakeCapturedFrame(box->window, &f))
                kvtest::WritePngRgba(kvtest::ScreenshotDir() + "/" + self->shot + ".png", f.width, f.height, f.rgba);
            // Every line lies inside the box.
            for (const FgTextLine& line : box->layout.lines) {
                EXPECT_GE(line.x, 8) << self->shot;
                EXPECT_LE(line.x + line.width, static_cast<int32_t>(box->width) - 8) << self->shot;
            }
        }
        const CFgUIButton& b = box->buttons[0];
        PlatPostTestClick(box->window, b.x + b.width / 2, b.y + b.height / 2);
    }
};

class StartupNoticeTest : public MainScreenTest {
protected:
    void TearDown() override {
        CMainScreen::SetPluginFolderForTesting(nullptr);
        MainScreenTest::TearDown();
    }
    std::string CfgPath() const { return fx.dir().path() + "/config/korvane/korvane.cfg"; }
    // A new main screen over the plug-in folder, made as the program makes
    // it, and what its start-up notice showed.
    Boxes Start(const std::string& shot) {
        screen.reset();
        testing::internal::CaptureStderr();
        screen = std::make_unique<CMainScreen>();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(screen->Create(-1, -1, 640, 500, L"korvane 1.11.0", kFgStyleResizable, nullptr), 1);
        screen->Layout();
        kvtest::Pump();
        Boxes boxes;
        boxes.shot = shot;
        void* previousUser = nullptr;
        const FgModalStartHook previous = FgSetModalStartHook(&Boxes::Hook, &boxes, &previousUser);
        screen->ShowStartupNotice();
        FgSetModalStartHook(previous, previousUser);
        return boxes;
    }
};

std::string TestLib(const std::string& name) { return std::string(KV_BINARY_DIR) + "/testlibs/" + name + ".so"; }
std::string Ozt() { return std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim"; }

void WriteCut(const std::string& whole, const std::string& path, size_t at) {
    ASSERT_TRUE(kvtest::WriteFileBytes(path, kvtest::ReadFileBytes(whole).substr(0, at)));
}

TEST_F(StartupNoticeTest, FilesLeftOutAndAnUnreadableSettingsFileAreSaidInOneBox) {
    kvtest::TempDir plugins("plugin");
    fs::copy_file(Ozt(), plugins.file("ozt.wim"));
    fs::copy_file(TestLib("tp_plugin"), plugins.file("good.wfm"));
    WriteCut(TestLib("tp_plugin"), plugins.file("broken.wfm"), 3000);
    WriteCut(Ozt(), plugins.file("broken.wim"), fs::file_size(Ozt()) / 2);
    ASSERT_TRUE(fs::create_directory(plugins.file("x.wfm")));
    ASSERT_EQ(mkfifo(plugins.file("fifo.wim").c_str(), 0644), 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(plugins.file("notes.wim"), "not a library\n"));
    CMainScreen::SetPluginFolderForTesting(W(plugins.path()).c_str());

    struct Case {
        const char* language;  // of the settings file; null: a file that cannot be read
        bool japanese;
        std::vector<std::wstring> lines;  // each shown, in this order
        const char* shot;
    };
    const Case cases[] = {
        {nullptr, true,
         {L"プラグインフォルダーの次のファイルは読み込みませんでした:", W(plugins.path()),
          L"broken.wim: 途中で切れています: ", L"fifo.wim: 通常のファイルではありません",
          L"notes.wim: 共有ライブラリではありません（ELF ヘッダーがありません）", L"broken.wfm: 途中で切れています: ",
          L"x.wfm: フォルダーです", L"設定ファイルを読み込めません: 途中で切れています。", W(CfgPath()),
          L"既定の設定を使います。"},
         "startup_notice_jp"},
        {"en", false,
         {L"These files of the plug-in folder were left out:", W(plugins.path()), L"broken.wim: it is cut short: ",
          L"fifo.wim: it is not a regular file", L"notes.wim: it is not a shared library (no ELF header)",
          L"broken.wfm: it is cut short: ", L"x.wfm: it is a folder"},
         "startup_notice_en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        screen.reset();  // it writes its settings
        fs::create_directories(fs::path(CfgPath()).parent_path());
        ASSERT_TRUE(kvtest::WriteFileBytes(
            CfgPath(), c.language ? std::string("[korvane] {\n cfg_ver 1\n lang ") + c.language + "\n}\n"
                                  : std::string("[korvane] {\n cfg_ver 1\n lang e")));
        const Boxes boxes = Start(c.shot);
        // The good module and plug-in came in.
        EXPECT_NE(FindImageModule(L"ozt"), nullptr);
        ASSERT_EQ(g_FilterPluginCount, 1u);
        EXPECT_EQ(fs::path(PlatWideToUtf8(g_FilterPluginTable[0].path)).filename(), "good.wfm");
        // One box, in the language chosen, holding every line in order.
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.titles[0], c.japanese ? L"エラー" : L"error");
        const std::wstring& text = boxes.texts[0];
        EXPECT_EQ(text, screen->StartupNotice());
        size_t at = 0;
        for (const std::wstring& line : c.lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::wstring::npos) << PlatWideToUtf8(line.c_str()) << "\nin\n"
                                                 << PlatWideToUtf8(text.c_str());
            if (found != std::wstring::npos) at = found + line.size();
        }
        if (c.language) {
            EXPECT_EQ(text.find(W(CfgPath())), std::wstring::npos) << "a settings file that was read is not named";
        }
    }
}

// However many files are left out, the box names the first twenty and
// counts the others, so that it never grows taller than the screen.
TEST_F(StartupNoticeTest, ManyFilesLeftOutAreCountedPastTheFirstTwenty) {
    for (size_t count : {20u, 21u, 300u}) {
        SCOPED_TRACE(count);
        screen->pluginsLeftOut.clear();
        for (size_t i = 0; i < count; ++i) {
            PlatLeftOutLibrary file;
            file.path = L"/p/plugin/f" + std::to_wstring(i) + L".wfm";
            file.problem.fault = kPlatLibNotElf;
            screen->pluginsLeftOut.push_back(file);
        }
        const std::wstring notice = screen->StartupNotice();
        size_t named = 0;
        for (size_t at = 0; (at = notice.find(L".wfm: ", at)) != std::wstring::npos; ++at) ++named;
        EXPECT_EQ(named, std::min<size_t>(count, 20));
        EXPECT_NE(notice.find(L"f19.wfm: "), std::wstring::npos);
        const std::wstring more = L"ほか " + std::to_wstring(count - 20) + L" 個のファイル";
        EXPECT_EQ(notice.find(more) != std::wstring::npos, count > 20) << PlatWideToUtf8(notice.c_str());
    }
}

TEST_F(StartupNoticeTest, AStartThatFoundNothingWrongShowsNoBox) {
    kvtest::TempDir plugins("plugin");
    fs::copy_file(Ozt(), plugins.file("ozt.wim"));
    fs::copy_file(TestLib("tp_plugin"), plugins.file("good.wfm"));
    CMainScreen::SetPluginFolderForTesting(W(plugins.path()).c_str());
    const Boxes boxes = Start(std::string());
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(screen->StartupNotice(), L"");
    EXPECT_NE(FindImageModule(L"ozt"), nullptr);
}

}  // namespace

// The start-up notice: a plug-in folder holding broken files (cut copies of
// real modules and plug-ins, text, a folder and a pipe under their names)
// and a settings file that cannot be read. The main screen starts with the
// good modules and plug-ins, and says every file left out and the settings
// file in one box, in the language chosen; screenshots of it in both
// languages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>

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
    // `language`, when given, is chosen before the box is shown.
    Boxes Start(const std::string& shot, const wchar_t* language = nullptr) {
        screen.reset();
        testing::internal::CaptureStderr();
        screen = std::make_unique<CMainScreen>();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(screen->Create(-1, -1, 640, 500, L"korvane 1.11.0", kFgStyleResizable, nullptr), 1);
        // Not the user's change: the settings file is kept.
        if (language) screen->AdoptSettings([&] { screen->SetLanguage(language); });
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

// A settings file the system cannot read is said once, in the language
// chosen, the system's reason in that language too: "cannot be read" is the
// sentence's, the reason after it the system's.
TEST_F(StartupNoticeTest, ASettingsFileTheSystemCannotReadIsSaidOnceInEachLanguage) {
    struct Case {
        int error;
        const wchar_t* japanese;
        const wchar_t* english;
    };
    const Case cases[] = {
        {EACCES, L"アクセスが許可されていません", L"permission denied"},
        {ENOENT, L"ファイルまたはフォルダーがありません", L"no such file or folder"},
        {EISDIR, L"フォルダーです", L"it is a folder"},
        {EIO, L"入出力エラーです", L"input/output error"},
        {ENOSPC, L"ディスクの空き容量がありません", L"no space left on the device"},
        {ELOOP, L"シンボリックリンクが循環しています", L"its symbolic links loop"},
        {ENOMEM, L"メモリーが足りません", L"not enough memory"},
    };
    const auto count = [](const std::wstring& text, const std::wstring& words) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(words, at)) != std::wstring::npos; at += words.size()) ++n;
        return n;
    };
    screen->settingsPath = L"/home/u/.config/korvane/korvane.cfg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        screen->settingsFault = SettingsFault::kUnreadable;
        screen->settingsError = c.error;
        screen->SetLanguage(L"jp");
        std::wstring jp = screen->StartupNotice();
        EXPECT_NE(jp.find(L"設定ファイルを読み込めません: " + std::wstring(c.japanese) + L"。\n"), std::wstring::npos)
            << PlatWideToUtf8(jp.c_str());
        EXPECT_EQ(count(jp, L"読み込めません"), 1u) << PlatWideToUtf8(jp.c_str());
        // Nothing in English but the path.
        jp.erase(jp.find(screen->settingsPath), screen->settingsPath.size());
        EXPECT_FALSE(std::regex_search(PlatWideToUtf8(jp.c_str()), std::regex("[A-Za-z]"))) << PlatWideToUtf8(jp.c_str());
        screen->SetLanguage(L"en");
        const std::wstring en = screen->StartupNotice();
        EXPECT_NE(en.find(L"The settings file cannot be read: " + std::wstring(c.english)), std::wstring::npos)
            << PlatWideToUtf8(en.c_str());
        EXPECT_EQ(count(en, L"cannot be read"), 1u) << PlatWideToUtf8(en.c_str());
    }
    screen->SetLanguage(L"jp");
    // A number the table does not name is given by its number, in Japanese
    // without the C library's English.
    screen->settingsError = 1234;
    const std::wstring unknown = screen->StartupNotice();
    EXPECT_NE(unknown.find(L"設定ファイルを読み込めません: システムエラー（番号 1234）。"), std::wstring::npos)
        << PlatWideToUtf8(unknown.c_str());

    // As the program meets it: a settings file that is a link to itself
    // (the superuser too is refused it), shown in both languages.
    screen.reset();
    fs::create_directories(fs::path(CfgPath()).parent_path());
    fs::remove(CfgPath());
    fs::create_symlink(CfgPath(), CfgPath());
    for (const auto& [language, shot, words] :
         {std::tuple{L"jp", "startup_notice_settings_jp", L"設定ファイルを読み込めません: シンボリックリンクが循環しています。"},
          std::tuple{L"en", "startup_notice_settings_en", L"The settings file cannot be read: its symbolic links loop."}}) {
        SCOPED_TRACE(shot);
        const Boxes boxes = Start(shot, language);
        EXPECT_EQ(screen->settingsFault, SettingsFault::kUnreadable);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_NE(boxes.texts[0].find(words), std::wstring::npos) << PlatWideToUtf8(boxes.texts[0].c_str());
        EXPECT_EQ(boxes.texts[0], screen->StartupNotice());
    }
    // The link is kept as it was, through the starts above and a change of
    // the user's, whose save cannot follow the link and writes nothing.
    screen->SetGuideColor(5);
    if (!screen->SettingsChangedByUser()) screen->SetGuideColor(6);
    ASSERT_TRUE(screen->SettingsChangedByUser());
    screen.reset();
    ASSERT_TRUE(fs::is_symlink(CfgPath()));
    EXPECT_EQ(fs::read_symlink(CfgPath()), fs::path(CfgPath()));
    fs::remove(CfgPath());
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

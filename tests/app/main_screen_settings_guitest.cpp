// The settings file: written from the defaults, read back through a restart
// of the main screen, the values it accepts and ignores, damaged files, and
// a save that fails part-way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "image/pool.h"
#include "media/codec.h"
#include "media/image_module.h"
#include "platform/atomic_save.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/support/file_select_answer.h"

namespace {

using namespace kvapptest;
namespace fs = std::filesystem;

// Fixture for the settings tests: a main screen over the fixture's own folder, with helpers that
// place a settings file where the screen reads it and start a fresh screen over it.
class SettingsTest : public MainScreenTest {
protected:
    // Every path the tests check is built from here, so the screen is expected to read and write
    // its settings under the fixture's folder and never under the real home.
    std::string Folder() const { return fx.dir().path() + "/config/korvane"; }
    std::string CfgPath() const { return Folder() + "/korvane.cfg"; }
    // The folder is created first because a fresh fixture folder has no config tree. The file is
    // opened binary so CR, LF and NUL bytes land exactly as given. The temporary stream closes at
    // the end of the statement, so the bytes are on disk before anything reads them.
    void WriteCfg(const std::string& bytes) {
        fs::create_directories(Folder());
        std::ofstream(CfgPath(), std::ios::binary) << bytes;
    }
    // The program ends (writing its settings) and starts again (reading them).
    void Restart() {
        // The old screen is destroyed before the new one is built, so its settings are written
        // before the next start reads them. Assigning make_unique directly would construct the new
        // screen, and read the old file, before the old one wrote.
        screen.reset();
        screen = std::make_unique<CMainScreen>();
    }
    // Starts a screen over `bytes`; the settings lines it printed on stderr.
    std::string StartWith(const std::string& bytes) {
        // The running screen is closed before the bytes are written, so its own save on close
        // cannot overwrite the file this start must read.
        screen.reset();
        WriteCfg(bytes);
        // Only the constructor's output is captured, which is where reading the settings file
        // reports a fault.
        testing::internal::CaptureStderr();
        screen = std::make_unique<CMainScreen>();
        const std::string err = testing::internal::GetCapturedStderr();
        std::string lines;
        size_t at = 0;
        // This collects each stretch from the prefix up to and including its newline, dropping
        // whatever came before the prefix on that line. For example "x korvane: settings file /p:
        // cut short\n" yields the text from "korvane" onward. With no newline after a match,
        // substr takes the rest, at becomes npos and the loop ends. An empty result means the
        // start printed no settings line.
        while ((at = err.find("korvane: settings file", at)) != std::string::npos) {
            const size_t end = err.find('\n', at);
            lines += err.substr(at, end - at + 1);
            at = end;
        }
        return lines;
    }
};

// With no settings file present, closing the screen writes the full default set. The golden string
// pins the order of the keys, their spelling, the one-space indent and the empty "unit" value. The
// last folder is set first so that "last_dir" has a known value.
TEST_F(SettingsTest, DefaultsWrittenAsGolden) {
    FgSetLastFileDir(L"/tmp");
    screen.reset();
    EXPECT_EQ(kvtest::ReadFileBytes(CfgPath()),
              "[korvane] {\n cfg_ver 1\n use_cpu 4\n last_dir /tmp\n wheel_mode 2\n color_picker 1\n"
              " guide_color 1\n frame_skip 0\n auto_ms_per_frame 1\n ms_per_frame 33\n zoom 0\n connect 8\n bg 1\n"
              " lang jp\n axis_y 1\n scale 1\n unit \n ext png\n encode_codec 1\n encode_jpg 75\n"
              " encode_mp4_bps_sel 0\n encode_mp4_bps 5000000\n encode_mp4_ql 25\n encode_mp4_key_sel 1\n"
              " encode_mp4_key 10\n encode_regist 2\n}\n");
    // Nothing is left beside it.
    size_t files = 0;
    // Only regular files are counted, so a temporary left behind by the save would make this 2.
    for (const auto& entry : fs::directory_iterator(Folder())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// Every kind of value gets a non-default setting here and must survive a close and a start: a
// language, colour and zoom, a calibration with a very small scale and a non-ASCII unit, and
// encoder values that include the largest 32-bit bit rate. The Config command sent last is what
// leaves the pool at two threads after the restart, as the final check shows.
TEST_F(SettingsTest, RestartKeepsWhatTheUserSet) {
    screen->SetLanguage(L"en");
    screen->SetGuideColor(6);
    screen->picture.SetZoom(4);
    screen->calibration.SetCalibration(1.4e-6, -1, L"µm");
    screen->saveSettings.jpegQuality = 90;
    screen->saveSettings.aviCodec = 2;
    screen->saveSettings.mp4Bps = 4294967295u;
    screen->saveSettings.mp4RateMode = 1;
    screen->saveSettings.pathPolicy = 0;
    std::wcscpy(screen->saveSettings.extension, L"tif");
    screen->MenuCommand(g_ConfigMenuItem, 402);
    Restart();
    EXPECT_EQ(screen->sidePanel.language, L"en");
    // The save dialog's English flag follows the language read back, and the menu label shows that
    // the menus were rebuilt in English.
    EXPECT_EQ(screen->saveSettings.english, 1u);
    EXPECT_EQ(screen->menuBar.items[0].label, L"File");
    EXPECT_EQ(screen->guideColor, 6u);
    // Guide colour 6 must also reach the side panel's colour components, not only the screen's
    // index.
    EXPECT_EQ(screen->sidePanel.guideBlue, 0.0);
    EXPECT_EQ(screen->picture.zoom, 4);
    // The scale survives in plain decimals ("%lf" would give 0.000001).
    EXPECT_EQ(screen->calibration.scale, 1.4e-6);
    EXPECT_EQ(screen->sidePanel.calibScale, 1.4e-6);
    EXPECT_EQ(screen->calibration.axisY, -1);
    EXPECT_STREQ(screen->sidePanel.calibUnit, L"µm");
    EXPECT_EQ(screen->saveSettings.jpegQuality, 90u);
    EXPECT_EQ(screen->saveSettings.aviCodec, 2u);
    EXPECT_EQ(screen->saveSettings.mp4Bps, 4294967295u);
    EXPECT_EQ(screen->saveSettings.mp4RateMode, 1u);
    EXPECT_EQ(screen->saveSettings.pathPolicy, 0u);
    EXPECT_STREQ(screen->saveSettings.extension, L"tif");
    // The thread count lives in a global pool, so it is put back to four. Otherwise later tests
    // would start with two threads.
    EXPECT_EQ(g_PoolThreadCount.load(), 2u);
    SetWorkerThreadCount(4);
}

// Each case is a minimal valid file holding one key. A refused value is silent: no stderr line,
// and its default stays. The rules these cases show include the following. use_cpu takes 2 and 3
// but falls back to the fixture's 4 for 0, -1 and 9. Scale takes only plain decimals, so "1e-6" is
// refused while "0.0000004" is kept. An extension longer than four characters is cut, so "tiffany"
// gives "tiff". encode_mp4_ql accepts 101 and refuses 102.
TEST_F(SettingsTest, AcceptedAndIgnoredValues) {
    struct Case {
        const char* line;
        std::function<bool(CMainScreen&)> check;
    };
    const Case cases[] = {
        {"use_cpu 3", [](CMainScreen&) { return g_PoolThreadCount.load() == 3; }},
        {"use_cpu 0", [](CMainScreen&) { return g_PoolThreadCount.load() == 4; }},
        {"use_cpu 2", [](CMainScreen&) { return g_PoolThreadCount.load() == 2; }},
        {"use_cpu -1", [](CMainScreen&) { return g_PoolThreadCount.load() == 4; }},
        {"use_cpu 9", [](CMainScreen&) { return g_PoolThreadCount.load() == 4; }},
        {"frame_skip true", [](CMainScreen& s) { return s.frameSkip == 0; }},
        {"frame_skip 1", [](CMainScreen& s) { return s.frameSkip == 1 && s.sceneBar.frameSkip == 1; }},
        {"zoom 3", [](CMainScreen& s) { return s.picture.zoom == 0; }},
        {"zoom -2", [](CMainScreen& s) { return s.picture.zoom == -2; }},
        {"ext jpeg", [](CMainScreen& s) { return std::wcscmp(s.saveSettings.extension, L"jpeg") == 0; }},
        {"ext tiffany", [](CMainScreen& s) { return std::wcscmp(s.saveSettings.extension, L"tiff") == 0; }},
        {"wheel_mode x", [](CMainScreen& s) { return s.wheelMode == 2; }},
        {"wheel_mode 0", [](CMainScreen& s) { return s.wheelMode == 0; }},
        {"guide_color 8", [](CMainScreen& s) { return s.guideColor == 1; }},
        {"ms_per_frame 0", [](CMainScreen& s) { return s.msPerFrame == 33; }},
        {"ms_per_frame 50", [](CMainScreen& s) { return s.msPerFrame == 50 && s.sceneBar.msPerScene == 50; }},
        {"connect 6", [](CMainScreen& s) { return s.sidePanel.connect.load() == 8; }},
        {"bg 0", [](CMainScreen& s) { return s.sidePanel.bg.load() == 0; }},
        {"axis_y 2", [](CMainScreen& s) { return s.calibration.axisY == 1; }},
        {"scale 0", [](CMainScreen& s) { return s.calibration.scale == 1.0; }},
        {"scale 1e-6", [](CMainScreen& s) { return s.calibration.scale == 1.0; }},
        {"scale 0.0000004", [](CMainScreen& s) { return s.calibration.scale == 4e-7 && s.sidePanel.calibScale == 4e-7; }},
        {"encode_jpg 101", [](CMainScreen& s) { return s.saveSettings.jpegQuality == 75; }},
        {"encode_jpg 100", [](CMainScreen& s) { return s.saveSettings.jpegQuality == 100; }},
        // Beyond 32 bits is refused, not wrapped to 0.
        {"encode_mp4_bps 4294967296", [](CMainScreen& s) { return s.saveSettings.mp4Bps == 5000000; }},
        {"encode_mp4_key 4294967297", [](CMainScreen& s) { return s.saveSettings.mp4KeyFrame == 10; }},
        {"encode_mp4_ql 101", [](CMainScreen& s) { return s.saveSettings.mp4Quality == 101; }},
        {"encode_mp4_ql 102", [](CMainScreen& s) { return s.saveSettings.mp4Quality == 25; }},
        {"encode_mp4_bps_sel 7", [](CMainScreen& s) { return s.saveSettings.mp4RateMode == 1; }},
        {"encode_mp4_key_sel 0", [](CMainScreen& s) { return s.saveSettings.mp4KeyFrameOn == 0; }},
        {"encode_codec 3", [](CMainScreen& s) { return s.saveSettings.aviCodec == 1; }},
        {"encode_regist 1", [](CMainScreen& s) { return s.saveSettings.pathPolicy == 1; }},
        {"lang en", [](CMainScreen& s) { return s.sidePanel.language == L"en" && s.calibration.english == 1; }},
        // Written empty: no language and no extension is empty, a unit is.
        {"lang ", [](CMainScreen& s) { return s.sidePanel.language == L"jp"; }},
        {"ext ", [](CMainScreen& s) { return std::wcscmp(s.saveSettings.extension, L"png") == 0; }},
        {"unit ", [](CMainScreen& s) { return s.calibration.unit[0] == 0 && s.sidePanel.calibUnit[0] == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case becomes "[korvane] {\n cfg_ver 1\n <line>\n}\n". The version line is required,
        // so without it every case would fail as a damaged file instead of testing its value.
        EXPECT_EQ(StartWith(std::string("[korvane] {\n cfg_ver 1\n ") + c.line + "\n}\n"), "");
        EXPECT_TRUE(c.check(*screen));
        // Cases that set use_cpu change the global pool, so it is reset before the next case
        // checks it.
        SetWorkerThreadCount(4);
    }
    // Written back in plain decimals.
    StartWith("[korvane] {\n cfg_ver 1\n scale 0.0000004\n}\n");
    screen.reset();
    EXPECT_NE(kvtest::ReadFileBytes(CfgPath()).find(" scale 0.0000004\n"), std::string::npos);
}

// A time per frame no movie can hold is damage: the default stays, one
// line says so, and the rest of the file applies.
TEST_F(SettingsTest, MsPerFrameBeyondAnyMovieIsRefusedWithOneLine) {
    // A value that is too large is refused with exactly one line, and only that key falls back to
    // its default. The cases sit on either side of a bound: 4294967 is kept and 4294968 is
    // refused. Multiplied by 1000, these lie just below and just above 4294967295, the largest
    // 32-bit value. Values at or beyond 2^32 and 2^64 are refused as well and are not wrapped.
    struct Case {
        const char* value;
        uint64_t expected;
        bool refused;
    };
    const Case cases[] = {
        {"18446744073709551615", 33, true},
        {"4294967296", 33, true},
        {"4294968", 33, true},
        {"4294967", 4294967, false},
        {"1", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string lines =
            StartWith(std::string("[korvane] {\n cfg_ver 1\n guide_color 5\n ms_per_frame ") + c.value + "\n}\n");
        if (c.refused) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
            // The single line must name both the file's full path and the offending key.
            EXPECT_NE(lines.find(CfgPath()), std::string::npos) << lines;
            EXPECT_NE(lines.find("ms_per_frame"), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines, "");
        }
        EXPECT_EQ(screen->msPerFrame, c.expected);
        // The scene bar must agree with the screen, whether the value is applied or refused.
        EXPECT_EQ(screen->sceneBar.msPerScene, c.expected);
        EXPECT_EQ(screen->guideColor, 5u);
    }
}

// With CRLF line ends, the CR must not stay on a value. Otherwise "en" and "mm" would carry a
// trailing CR and fail the language and unit checks.
TEST_F(SettingsTest, CrLfFileIsRead) {
    EXPECT_EQ(StartWith("[korvane] {\r\n cfg_ver 1\r\n guide_color 3\r\n lang en\r\n unit mm\r\n}\r\n"), "");
    EXPECT_EQ(screen->guideColor, 3u);
    EXPECT_EQ(screen->sidePanel.language, L"en");
    EXPECT_STREQ(screen->calibration.unit, L"mm");
}

// Unlike a single bad value, these faults drop the whole file. Each start prints exactly one line
// naming the path and the one reason, and the language and guide colour stay at their defaults
// even where the file sets lang en and guide_color 5.
TEST_F(SettingsTest, DamagedFilesGiveDefaultsAndOneLine) {
    const std::string good = "[korvane] {\n cfg_ver 1\n lang en\n guide_color 5\n}\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The truncated case ends at "guide_co" with no newline. The binary case is built with an
    // explicit length of 16 because it holds NUL bytes. A version number too big for 64 bits
    // counts as newer, not as malformed.
    const Case cases[] = {
        {"empty", "", "no \"korvane\" section"},
        {"truncated inside a line", good.substr(0, good.find("guide_co") + 8), "cut short"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "not settings text"},
        {"invalid UTF-8", "[korvane] {\n cfg_ver 1\n unit \xff\xfe\n lang en\n}\n", "not settings text"},
        {"no section", " cfg_ver 1\n lang en\n", "no \"korvane\" section"},
        {"other section", "[other] {\n cfg_ver 1\n lang en\n}\n", "no \"korvane\" section"},
        {"no version", "[korvane] {\n lang en\n guide_color 5\n}\n", "no \"cfg_ver\""},
        {"version 2", "[korvane] {\n cfg_ver 2\n lang en\n guide_color 5\n}\n", "newer version"},
        {"version beyond 64 bits", "[korvane] {\n cfg_ver 99999999999999999999999\n lang en\n}\n", "newer version"},
        {"empty version", "[korvane] {\n cfg_ver \n lang en\n guide_color 5\n}\n", "\"cfg_ver\" is empty"},
        {"version -1", "[korvane] {\n cfg_ver -1\n lang en\n guide_color 5\n}\n", "\"cfg_ver\" is not a version number"},
        {"version 1.0", "[korvane] {\n cfg_ver 1.0\n lang en\n}\n", "\"cfg_ver\" is not a version number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lines = StartWith(c.bytes);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find(CfgPath()), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
        // The reason is the one fault: no other reason is given beside it.
        for (const char* other : {"no \"cfg_ver\"", "newer version", "is empty", "not a version number"})
            if (std::string(c.reason).find(other) == std::string::npos) {
                EXPECT_EQ(lines.find(other), std::string::npos) << lines;
            }
        EXPECT_EQ(screen->sidePanel.language, L"jp");
        EXPECT_EQ(screen->guideColor, 1u);
    }
    // A folder where the file should be cannot be read; no file says nothing.
    screen.reset();
    // This removes the file the last case left, so a directory can take its place.
    fs::remove(CfgPath());
    fs::create_directories(CfgPath());
    testing::internal::CaptureStderr();
    screen = std::make_unique<CMainScreen>();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("korvane: settings file"), std::string::npos);
    // With the path free again, an absent file is normal and must print nothing.
    screen.reset();
    fs::remove(CfgPath());
    testing::internal::CaptureStderr();
    screen = std::make_unique<CMainScreen>();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("korvane: settings file"), std::string::npos);
}

// A settings file that cannot be read is named, with its reason, in the
// start-up notice, and kept byte for byte through a session that changes no
// setting (choosing a file's folder is no setting); the first session that
// changes one writes the settings over it.
TEST_F(SettingsTest, AFileThatCannotBeReadIsSaidAndKeptUntilASettingChanges) {
    const std::string good = "[korvane] {\n cfg_ver 1\n lang en\n guide_color 5\n}\n";
    struct Case {
        const char* what;
        std::string bytes;
        SettingsFault fault;
        const wchar_t* japanese;  // the reason as the notice gives it
    };
    // The large case is 10 << 20 = 10485760 bytes: a valid section followed by spaces. The notice
    // reports that exact byte count.
    std::string large(10 << 20, ' ');
    large.replace(0, good.size(), good);
    const Case cases[] = {
        {"cut short", good.substr(0, good.find("guide_co") + 8), SettingsFault::kCutShort, L"途中で切れています"},
        {"junk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), SettingsFault::kNotText,
         L"設定のテキストではありません"},
        {"10 MB", large, SettingsFault::kTooLarge, L"大きすぎます（10485760 バイト）"},
        {"newer version", "[korvane] {\n cfg_ver 2\n lang en\n}\n", SettingsFault::kNewerVersion,
         L"より新しいバージョンで作成されています"},
        {"no section", "[other] {\n cfg_ver 1\n}\n", SettingsFault::kNoSection, L"「korvane」セクションがありません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartWith(c.bytes);
        EXPECT_EQ(screen->settingsFault, c.fault);
        const std::wstring notice = screen->StartupNotice();
        EXPECT_NE(notice.find(L"設定ファイルを読み込めません: " + std::wstring(c.japanese)), std::wstring::npos)
            << PlatWideToUtf8(notice.c_str());
        EXPECT_NE(notice.find(W(CfgPath())), std::wstring::npos) << PlatWideToUtf8(notice.c_str());
        EXPECT_NE(notice.find(L"既定の設定を使います"), std::wstring::npos);
        // A session that changes no setting leaves the file as it was.
        FgSetLastFileDir(L"/tmp");
        screen.reset();
        // EXPECT_TRUE reports only the message on a mismatch, not the two strings, one of which
        // can be 10 MB.
        EXPECT_TRUE(kvtest::ReadFileBytes(CfgPath()) == c.bytes) << "the file was written over";
        // One that changes a setting writes the settings.
        screen = std::make_unique<CMainScreen>();
        EXPECT_EQ(screen->settingsFault, c.fault);
        screen->SetGuideColor(4);
        screen.reset();
        EXPECT_NE(kvtest::ReadFileBytes(CfgPath()).find(" guide_color 4\n"), std::string::npos);
        screen = std::make_unique<CMainScreen>();
        EXPECT_EQ(screen->settingsFault, SettingsFault::kNone);
        EXPECT_EQ(screen->guideColor, 4u);
        EXPECT_EQ(screen->StartupNotice(), L"");
    }
}

// A folder where the file should be, and a file the user may not read:
// said with their reason, and left alone.
TEST_F(SettingsTest, AFolderOrAnUnreadableFileIsSaidAndLeftAlone) {
    screen.reset();
    fs::remove(CfgPath());
    fs::create_directories(CfgPath());
    screen = std::make_unique<CMainScreen>();
    EXPECT_EQ(screen->settingsFault, SettingsFault::kFolder);
    EXPECT_NE(screen->StartupNotice().find(L"設定ファイルを読み込めません: フォルダーです"), std::wstring::npos);
    screen.reset();
    EXPECT_TRUE(fs::is_directory(CfgPath()));
    fs::remove(CfgPath());
    // Permissions do not hold the superuser back.
    if (geteuid() == 0) return;
    WriteCfg("[korvane] {\n cfg_ver 1\n lang en\n}\n");
    fs::permissions(CfgPath(), fs::perms::none);
    screen = std::make_unique<CMainScreen>();
    EXPECT_EQ(screen->settingsFault, SettingsFault::kUnreadable);
    EXPECT_NE(screen->StartupNotice().find(L"設定ファイルを読み込めません: アクセスが許可されていません。"), std::wstring::npos);
    screen.reset();
    // After the close, the file's permission bits are still none and the bytes are the same as
    // before, so the file was left as it was and not replaced.
    EXPECT_EQ(fs::status(CfgPath()).permissions(), fs::perms::none);
    // Read access is restored only so that the bytes can be read back for the comparison.
    fs::permissions(CfgPath(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(kvtest::ReadFileBytes(CfgPath()), "[korvane] {\n cfg_ver 1\n lang en\n}\n");
}

// A movie of `frames` grey frames at `interval` µs, written by our writers
// (the ozt module for ".ozt").
std::string WriteMovie(const std::string& path, uint64_t interval, uint64_t frames = 3) {
    constexpr uint64_t w = 32, h = 24;
    const std::string pixels(w * h * 3, '\x50');
    const bool module = path.size() > 4 && path.substr(path.size() - 4) == ".ozt";
    ImageModuleStream* stream = nullptr;
    codec_file* file = nullptr;
    if (module) {
        stream = CreateModuleStream(W(path).c_str(), kModuleStreamMovie, w, h, 24, frames, interval / 1000);
    } else {
        codec_file_info info{kCodecKindMovie, 1, frames, 3, w, h, interval};
        file = codec_file_create(W(path).c_str(), &info, nullptr);
    }
    EXPECT_TRUE(stream || file) << path;
    // If neither writer opened, each expression yields 0 and the expectation fails, so a null
    // writer is never called.
    for (uint64_t k = 0; k < frames; ++k)
        EXPECT_EQ(stream ? WriteModulePixels(stream, pixels.data()) : file ? codec_file_write_frame(file, 0, 0, pixels.data()) : 0, 1);
    // The path is returned so that callers can create and name a movie in one const
    // initialisation.
    EXPECT_EQ(stream ? CloseModuleStream(stream) : file ? codec_file_close(file) : 0, 1);
    return path;
}

// Counts the saves that reach their commit.
int32_t CountCommit(const char*, void* user) {
    ++*static_cast<int*>(user);
    return 1;
}

// Every road that changes a setting, with a settings file that cannot be
// read and with one that can: what the program takes on its own (a movie's
// frame time from the command line or File > Open, a module movie's, a
// filter list's header, a track file's calibration, the window's size, the
// layout, the folder of a file chosen) leaves the file byte for byte; what
// the user changes writes it through AtomicSave, and the next start reads
// back the settings as they were at the close.
TEST_F(SettingsTest, OnlyTheUsersChangeReplacesTheFile) {
    // The module movie road needs the ozt module, so without it the rest would test nothing.
    ASSERT_NE(FindImageModule(L"ozt"), nullptr);
    // An interval of 40000 µs gives 25 frames per second, unlike the default of 33 ms per frame,
    // so opening the movie really adopts a different frame time.
    const std::string mp4 = WriteMovie(fx.dir().file("pal.mp4"), 40000);
    const std::string avi = WriteMovie(fx.dir().file("pal.avi"), 40000);
    const std::string ozt = WriteMovie(fx.dir().file("pal.ozt"), 40000);
    const std::string still = fx.Solid("still.png", 40, 30, 10, 20, 30);
    const std::vector<std::string> seq = fx.Sequence("q", 3);
    const std::string list = fx.dir().file("header.ifl");
    // The filter list's header carries its own connect, bg and calibration values, which the
    // program adopts on its own.
    ASSERT_TRUE(kvtest::WriteFileBytes(
        list, "[korvane] {\n ifl_ver 1\n connect 4\n bg 0\n axis_y -1\n scale 0.5\n unit mm\n}\n"));
    // A still in another folder means choosing it changes the last folder, which is not a setting.
    fs::create_directories(fx.dir().path() + "/elsewhere");
    const std::string elsewhere = fx.Solid("elsewhere/other.png", 20, 20, 1, 2, 3);

    using Act = std::function<void(CMainScreen&)>;
    struct Road {
        const char* what;
        bool users;  // a change of the user's
        Act act;
    };
    // The menu item is passed by pointer and read only when the road runs, not when the table is
    // built.
    const auto menu = [](int32_t* item, int32_t id) { return [item, id](CMainScreen& s) { s.MenuCommand(*item, id); }; };
    const Road roads[] = {
        // The program's own.
        {"an MP4 at 25 fps from the command line", false, [&](CMainScreen& s) { s.OpenFile(W(mp4).c_str()); }},
        {"an MP4 through File > Open", false,
         [&](CMainScreen& s) {
             kvtest::ModalAnswers answers({W(mp4)});
             s.MenuCommand(g_FileMenuItem, 0);
         }},
        {"an AVI at 25 fps", false, [&](CMainScreen& s) { s.OpenFile(W(avi).c_str()); }},
        {"a module movie at 25 fps", false, [&](CMainScreen& s) { s.OpenFile(W(ozt).c_str()); }},
        {"a numbered sequence", false,
         [&](CMainScreen& s) { s.OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str()); }},
        {"a still from another folder", false, [&](CMainScreen& s) {
             kvtest::ModalAnswers answers({W(elsewhere)});
             s.MenuCommand(g_FileMenuItem, 0);
         }},
        {"a filter list with a header of its own", false, [&](CMainScreen& s) { s.ReadFilterListFile(W(list).c_str()); }},
        {"a track file's calibration", false,
         [](CMainScreen& s) { s.sidePanel.ChangeCalibration(0.25, -1, L"px"); }},
        {"the window resized", false,
         [](CMainScreen& s) {
             PlatSetWindowSize(s.window, 500, 400);
             kvtest::Pump();
         }},
        {"the side panel and scene bar shown", false,
         [&](CMainScreen& s) {
             s.OpenFile(W(avi).c_str());
             s.MenuCommand(g_ViewMenuItem, 102);
             s.MenuCommand(g_ViewMenuItem, 101);
             s.MenuCommand(g_ViewMenuItem, 101);
         }},
        {"the wheel through scenes", false,
         [&](CMainScreen& s) {
             s.OpenFile(W(avi).c_str());
             // The wheel mode is forced to scenes for a single turn and then put back, so the mode
             // field itself ends unchanged and only what the wheel does is tested. The point is
             // the centre of pictureRect, taken as x + width / 2 and y + height / 2.
             const uint32_t mode = s.wheelMode;
             s.wheelMode = 2;
             s.OnMouseWheel(s.pictureRect[0] + s.pictureRect[2] / 2, s.pictureRect[1] + s.pictureRect[3] / 2, 1);
             s.wheelMode = mode;
         }},
        // The user's.
        {"View > Guide color", true, menu(&g_ViewMenuItem, 403)},
        {"View > Zoom", true, menu(&g_ViewMenuItem, 1400)},
        {"View > Color picker", true, menu(&g_ViewMenuItem, 13)},
        {"View > Skip frame", true, menu(&g_ViewMenuItem, 100)},
        {"View > Playback speed", true, menu(&g_ViewMenuItem, 204)},
        {"Config > Bg color", true,
         [](CMainScreen& s) { s.MenuCommand(g_ConfigMenuItem, s.sidePanel.bg.load() ? 0 : 255); }},
        {"Config > Connect", true,
         [](CMainScreen& s) { s.MenuCommand(g_ConfigMenuItem, s.sidePanel.connect.load() == 8 ? 4 : 8); }},
        {"Config > Mouse wheel", true, menu(&g_ConfigMenuItem, 101)},
        {"Config > Language", true,
         [](CMainScreen& s) { s.MenuCommand(g_ConfigMenuItem, s.Japanese() ? 301 : 300); }},
        {"Config > CPU", true, menu(&g_ConfigMenuItem, 403)},
        {"the calibration dialog", true,
         [](CMainScreen& s) {
             s.calibration.editLength = 3;
             s.calibration.editPixels = 4;
             s.calibration.Commit();
         }},
        {"the save settings dialog", true,
         [](CMainScreen& s) {
             // The change is made on the working copy, and only Commit, which must report 1,
             // applies it.
             s.saveSettings.working.jpegQuality = 42;
             EXPECT_EQ(s.saveSettings.Commit(), 1);
         }},
        {"the wheel zoom over a still", true,
         [&](CMainScreen& s) {
             s.OpenFile(W(still).c_str());
             const uint32_t mode = s.wheelMode;
             // Wheel mode 1 over a still zooms, which the user does directly, unlike turning
             // through scenes.
             s.wheelMode = 1;
             s.OnMouseWheel(s.pictureRect[0] + s.pictureRect[2] / 2, s.pictureRect[1] + s.pictureRect[3] / 2, 1);
             s.wheelMode = mode;
         }},
    };
    // Cut short, and whole with values of its own, each applied through
    // the setters the menus use (language, guide colour, connectivity, ...).
    const std::string files[] = {
        "[korvane] {\n cfg_ver 1\n lang en\n guide_co",
        "[korvane] {\n cfg_ver 1\n use_cpu 2\n last_dir /tmp\n wheel_mode 0\n color_picker 2\n guide_color 5\n"
        " frame_skip 0\n auto_ms_per_frame 1\n ms_per_frame 50\n zoom 2\n connect 8\n bg 1\n lang en\n axis_y 1\n"
        " scale 2\n unit cm\n ext tif\n}\n",
    };
    for (const std::string& bytes : files) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.what) + (bytes.back() == '\n' ? ", a file that was read" : ", a file cut short"));
            StartWith(bytes);
            // A real window with a layout is needed before the roads run, because resizing, the
            // view commands and the picture rectangle used by the wheel all depend on it.
            ASSERT_EQ(screen->Create(-1, -1, 640, 500, L"korvane 1.11.0", kFgStyleResizable, nullptr), 1);
            screen->Layout();
            kvtest::Pump();
            road.act(*screen);
            EXPECT_EQ(screen->SettingsChangedByUser(), road.users);
            // The settings at the close are taken before the destructor saves them, so the next
            // start can be compared with them.
            const CMainScreen::SettingItems atClose = screen->CurrentSettings();
            int commits = 0;
            // The hook counts only the saves made while the screen closes, and the previous hook
            // is put back straight after.
            const AtomicSaveHook previous = AtomicSaveSetTestHook(&CountCommit, &commits);
            screen.reset();
            AtomicSaveSetTestHook(previous, nullptr);
            // Config > CPU and the file's use_cpu 2 both change the global pool, so it is reset to
            // four before the next road.
            SetWorkerThreadCount(4);
            const std::string after = kvtest::ReadFileBytes(CfgPath());
            if (!road.users) {
                EXPECT_EQ(commits, 0);
                EXPECT_TRUE(after == bytes) << "the file was written over:\n" << after;
                continue;
            }
            // A user's change makes exactly one save, the file differs from what was written, and
            // the next start reads it without fault and with the same settings.
            EXPECT_EQ(commits, 1);
            EXPECT_NE(after, bytes);
            screen = std::make_unique<CMainScreen>();
            EXPECT_EQ(screen->settingsFault, SettingsFault::kNone);
            EXPECT_TRUE(screen->CurrentSettings() == atClose) << after;
            SetWorkerThreadCount(4);
        }
    }
}

// Every place in the program's shell that changes a setting the file
// keeps, by what it is: the user's command or dialog, the settings file's
// own reading, a definition, or the program's adoption of a value, which
// must lie inside AdoptSettings. A new place fails until it is listed here.
TEST(SettingsRoads, EveryValueTheProgramTakesOnItsOwnIsAdopted) {
    enum Kind { kUser, kLoad, kDefinition, kAdopt };
    struct Known {
        const char* file;
        const char* what;  // a name in the patterns below
        int count;
        Kind kind;
    } const known[] = {
        {"main_screen_menus.cpp", "msPerFrame", 2, kUser},
        {"main_screen_menus.cpp", "useMovieRate", 2, kUser},
        {"main_screen_menus.cpp", "frameSkip", 1, kUser},
        {"main_screen_menus.cpp", "wheelMode", 1, kUser},
        {"main_screen_menus.cpp", "colorPicker", 1, kUser},
        {"main_screen_menus.cpp", "SetGuideColor", 1, kUser},
        {"main_screen_menus.cpp", "SetZoom", 1, kUser},
        {"main_screen_menus.cpp", "SetConnect", 1, kUser},
        {"main_screen_menus.cpp", "bg", 1, kUser},
        {"main_screen_menus.cpp", "SetWorkerThreadCount", 2, kUser},
        {"main_screen_menus.cpp", "SetLanguage", 1, kUser},
        {"main_screen.cpp", "ZoomBySteps", 1, kUser},  // the wheel over the picture
        {"main_screen.cpp", "SetWorkerThreadCount", 1, kDefinition},
        {"calibration_ui.cpp", "calibration", 1, kUser},  // its SET button
        {"encode_ui.cpp", "encode", 2, kUser},            // its SET button
        {"main_screen_layout.cpp", "guideColor", 1, kDefinition},
        {"main_screen_layout.cpp", "SetGuideColor", 1, kDefinition},
        {"main_screen_layout.cpp", "SetConnect", 1, kDefinition},
        {"main_screen_layout.cpp", "connect", 1, kDefinition},
        {"main_screen_layout.cpp", "SetLanguage", 1, kDefinition},
        {"main_screen_settings.cpp", "msPerFrame", 1, kLoad},
        {"main_screen_settings.cpp", "useMovieRate", 1, kLoad},
        {"main_screen_settings.cpp", "frameSkip", 1, kLoad},
        {"main_screen_settings.cpp", "wheelMode", 1, kLoad},
        {"main_screen_settings.cpp", "colorPicker", 1, kLoad},
        {"main_screen_settings.cpp", "SetGuideColor", 1, kLoad},
        {"main_screen_settings.cpp", "SetZoom", 1, kLoad},
        {"main_screen_settings.cpp", "SetConnect", 1, kLoad},
        {"main_screen_settings.cpp", "bg", 1, kLoad},
        {"main_screen_settings.cpp", "SetWorkerThreadCount", 1, kLoad},
        {"main_screen_settings.cpp", "SetLanguage", 1, kLoad},
        {"main_screen_settings.cpp", "calibration", 1, kLoad},
        {"main_screen_settings.cpp", "encode", 9, kLoad},
        {"main_screen_open.cpp", "msPerFrame", 1, kAdopt},  // a movie's frame time
        {"filter_list.cpp", "SetConnect", 1, kAdopt},       // a filter list's header
        {"filter_list.cpp", "bg", 1, kAdopt},
        {"filter_list.cpp", "calibration", 1, kAdopt},
        {"side_panel.cpp", "calibration", 1, kAdopt},  // a track file's calibration
    };
    // Each write of a setting the file keeps (last_dir aside); a field
    // reached through another object's member (sceneBar.frameSkip) is not.
    const std::pair<const char*, std::regex> patterns[] = {
        {"msPerFrame", std::regex(R"((^|[^.\w])msPerFrame\s*=[^=])")},
        {"useMovieRate", std::regex(R"((^|[^.\w])useMovieRate\s*=[^=])")},
        {"frameSkip", std::regex(R"((^|[^.\w])frameSkip\s*=[^=])")},
        {"wheelMode", std::regex(R"((^|[^.\w])wheelMode\s*=[^=])")},
        {"colorPicker", std::regex(R"((^|[^.\w])colorPicker\s*=[^=])")},
        {"guideColor", std::regex(R"((^|[^.\w])guideColor\s*=[^=])")},
        {"SetGuideColor", std::regex(R"((^|[^.\w])SetGuideColor\()")},
        {"SetZoom", std::regex(R"(\bSetZoom\()")},
        {"ZoomBySteps", std::regex(R"(\bZoomBySteps\()")},
        {"SetConnect", std::regex(R"(\bSetConnect\()")},
        {"connect", std::regex(R"(\bconnect\.store\()")},
        {"bg", std::regex(R"(\bbg\.store\()")},
        {"SetWorkerThreadCount", std::regex(R"(\bSetWorkerThreadCount\()")},
        {"SetLanguage", std::regex(R"((^|[^.\w:])SetLanguage\(|CMainScreen::SetLanguage\()")},
        {"calibration", std::regex(R"(calibration\.SetCalibration\(|\baxisY\s*=\s*editAxisY)")},
        {"encode", std::regex(R"(EncodeValues\*>\(this\)\s*=[^=]|saveSettings\.\w+\s*=[^=]|wcsn?cpy\((saveSettings\.)?extension\b)")},
    };
    // KV_SOURCE_DIR is the source root. Only the top level of src/app is scanned, not subfolders.
    const fs::path app = fs::path(KV_SOURCE_DIR) / "src" / "app";
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> found;  // match offsets
    std::map<std::string, std::string> texts;
    for (const fs::directory_entry& e : fs::directory_iterator(app)) {
        if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
        const std::string file = e.path().filename().string();
        std::string& text = texts[file];
        std::ifstream in(e.path());
        // Each line is cut at its first "//", so commented-out code is not counted. The offsets
        // refer to this stripped text, which is why the text is kept for the AdoptSettings check.
        for (std::string line; std::getline(in, line);) text += line.substr(0, line.find("//")) + "\n";
        for (const auto& [what, pattern] : patterns)
            for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
                found[{file, what}].push_back(static_cast<size_t>(it->position()));
    }
    // Inside the parentheses of an AdoptSettings call.
    const auto adopted = [](const std::string& text, size_t at) {
        const size_t call = text.rfind("AdoptSettings(", at);
        if (call == std::string::npos) return false;
        int depth = 0;
        for (size_t i = call; i < at; ++i) depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
        return depth > 0;
    };
    std::set<std::pair<std::string, std::string>> listed;
    for (const Known& k : known) {
        listed.insert({k.file, k.what});
        // operator[] inserts an empty vector for a listed pair that never matched, so a listed
        // count of 1 with no match still reports 0 here.
        const std::vector<size_t>& at = found[{k.file, k.what}];
        EXPECT_EQ(static_cast<int>(at.size()), k.count) << k.file << ": " << k.what;
        for (size_t a : at)
            EXPECT_EQ(adopted(texts[k.file], a), k.kind == kAdopt)
                << k.file << ": " << k.what << " at byte " << a
                << (k.kind == kAdopt ? ": the program's own value must go through AdoptSettings"
                                     : ": a user's change or the file's reading is no adoption");
    }
    // Every pair the scan found must either be listed or have no matches. An unlisted write
    // anywhere in src/app fails with the steps for adding it.
    for (const auto& [where, at] : found)
        EXPECT_TRUE(listed.count(where) || at.empty())
            << where.first << ": " << at.size() << " new place(s) that change the setting '" << where.second
            << "': a value the program takes on its own goes through CMainScreen::AdoptSettings (it alone must not "
               "replace the settings file); then list the place here and give OnlyTheUsersChangeReplacesTheFile a row";
}

// A hook that records the temporary's path, overwrites the temporary with a settings file cut
// short, and returns 0 so that the save fails before it replaces the real file.
int32_t TruncateAndFail(const char* temporary, void* user) {
    *static_cast<std::string*>(user) = temporary;
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << "[korvane] {\n cfg_v";
    return 0;
}

// A first save with guide colour 4 makes a good file to protect. A second save with colour 2 is
// then made to fail. The temporary must be a hidden ".korvane.*.cfg" in the same folder, the old
// bytes must remain, and no temporary may be left beside the file.
TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
    screen->SetGuideColor(4);
    screen.reset();
    const std::string before = kvtest::ReadFileBytes(CfgPath());
    ASSERT_NE(before.find("guide_color 4"), std::string::npos);
    screen = std::make_unique<CMainScreen>();
    screen->SetGuideColor(2);
    std::string temporary;
    const AtomicSaveHook previous = AtomicSaveSetTestHook(&TruncateAndFail, &temporary);
    screen->SaveSettings();
    AtomicSaveSetTestHook(previous, nullptr);
    // rfind with a start position of 0 tests only whether the path starts with the prefix.
    EXPECT_EQ(temporary.rfind(Folder() + "/.korvane.", 0), 0u) << temporary;
    EXPECT_EQ(temporary.substr(temporary.size() - 4), ".cfg");
    EXPECT_EQ(kvtest::ReadFileBytes(CfgPath()), before);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Folder())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace

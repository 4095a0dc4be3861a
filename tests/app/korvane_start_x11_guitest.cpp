// The program, started where its main window cannot be made, says why: on
// stderr, in English and Japanese, the step that failed and SDL's own
// reason, and where a display exists the same words in a box that needs no
// OpenGL. SDL's reason is what SDL itself says when asked the same way
// (Debian's python3 calling libSDL2 through ctypes). Two places: a display
// that does not exist, and a display without OpenGL (ctest runs the second
// on an Xvfb started without its GLX extension).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/testsupport.h"
#include "support/x11_program.h"

namespace {

// What SDL itself says when its x11 video starts on `display` and, with
// `window`, when it makes an OpenGL window there; empty when that works.
std::string SdlsOwnReason(const std::string& display, bool window) {
    static const char* const kScript = R"(
import ctypes, os, sys
os.environ["DISPLAY"] = sys.argv[1]
os.environ["SDL_VIDEODRIVER"] = "x11"
sdl = ctypes.CDLL("libSDL2-2.0.so.0")
sdl.SDL_GetError.restype = ctypes.c_char_p
sdl.SDL_CreateWindow.restype = ctypes.c_void_p
SDL_INIT_VIDEO, SDL_WINDOW_OPENGL, SDL_WINDOW_HIDDEN = 0x20, 0x2, 0x8
if sdl.SDL_Init(SDL_INIT_VIDEO) != 0:
    sys.stdout.write(sdl.SDL_GetError().decode())
elif sys.argv[2] == "1" and not sdl.SDL_CreateWindow(b"x", 0, 0, 64, 48, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN):
    sys.stdout.write(sdl.SDL_GetError().decode())
)";
    std::string out;
    if (kvtest::RunPython(kScript, {display, window ? "1" : "0"}, &out) != 0) return std::string();
    return out;
}

// The two lines the program writes to stderr for a failed step (Xlib or the
// OpenGL library may write lines of their own around them).
std::string Expected(const std::string& english, const std::string& japanese, const std::string& reason) {
    return "korvane: the main window cannot be created: " + english + " failed: " + reason + "\n" +
           "korvane: メインウィンドウを作成できません: " + japanese + "に失敗しました: " + reason + "\n";
}


TEST(KorvaneX11Start, WithoutADisplayNamesTheVideoStepAndSdlsReason) {
    // Debian's python3 finds SDL's own words.
    KV_NEED_TOOLS("python3", "xdpyinfo", "xwininfo");
    // A display number no server answers on, as SDL itself finds.
    std::string nowhere, reason;
    for (int n = 4711; n < 4720 && reason.empty(); ++n) {
        nowhere = ":" + std::to_string(n);
        reason = SdlsOwnReason(nowhere, false);
    }
    ASSERT_FALSE(reason.empty()) << "every display tried answers";
    kvtest::TempDir dir("korvane_start");
    const std::string err = dir.file("stderr.txt");
    const pid_t pid =
        kvx11::StartProgram({}, {{"DISPLAY", nowhere}, {"XDG_CONFIG_HOME", dir.file("config")}}, err);
    ASSERT_GT(pid, 0);
    // No display, no box to wait for: the program ends by itself.
    EXPECT_EQ(kvx11::WaitForExit(pid, 60), 1);
    const std::string expected =
        Expected("starting the video system (the display)", "ビデオシステム (ディスプレイ) の起動", reason);
    EXPECT_NE(kvtest::ReadFileBytes(err).find(expected), std::string::npos)
        << "stderr: " << kvtest::ReadFileBytes(err) << "\nexpected: " << expected;
}

TEST(KorvaneX11NoGl, NamesTheWindowStepAndSdlsReasonAndShowsThemInABox) {
    KV_NEED_TOOLS("python3", "xdpyinfo", "xwininfo", "xlsfonts");
    if (!std::getenv("DISPLAY"))
        KV_ORACLE_MISSING("no X display without GLX (ctest runs this under scripts/x11_test_run.sh)");
    std::string extensions;
    kvtest::RunCommand("xdpyinfo -queryExtensions 2>/dev/null", &extensions);
    if (extensions.find("GLX") != std::string::npos)
        KV_ORACLE_MISSING("the display offers GLX (ctest runs this on a server without it)");
    const std::string reason = SdlsOwnReason(std::getenv("DISPLAY"), true);
    ASSERT_FALSE(reason.empty()) << "SDL makes an OpenGL window without GLX";
    kvtest::TempDir dir("korvane_nogl");
    const std::string err = dir.file("stderr.txt");
    const pid_t pid = kvx11::StartProgram({}, {{"XDG_CONFIG_HOME", dir.file("config")}}, err);
    ASSERT_GT(pid, 0);
    const std::string expected = Expected("creating the window", "ウィンドウの作成", reason);
    EXPECT_TRUE(kvtest::WaitFor("the reason on stderr",
                                [&] { return kvtest::ReadFileBytes(err).find(expected) != std::string::npos; }))
        << "stderr: " << kvtest::ReadFileBytes(err) << "\nexpected: " << expected;
    // SDL's box draws its text with the server's core fonts.
    std::string fonts;
    kvtest::RunCommand("xlsfonts -fn '-*-*-medium-r-normal--*-120-*-*-*-*-*-*' 2>/dev/null | head -1", &fonts);
    if (fonts.empty()) {
        EXPECT_EQ(kvx11::WaitForExit(pid, 60), 1);
        KV_ORACLE_MISSING("no box: the server has no core fonts for it (Debian package xfonts-base)");
    }
    std::string box;
    EXPECT_TRUE(kvx11::WaitForTopLevel("korvane", &box));
    // The box holds the program until it is closed; then it ends, failed.
    if (!box.empty()) {
        EXPECT_TRUE(kvx11::SendDeleteWindow(std::strtoul(box.c_str(), nullptr, 10)));
    }
    EXPECT_EQ(kvx11::WaitForExit(pid, 60), 1);
}

}  // namespace

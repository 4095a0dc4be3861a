// The program itself: without a display it explains and exits 1; under X
// (ctest runs the smoke case under Xvfb) it opens a sequence named on its
// command line, plays through it with the wheel, shows the scenes, and
// exits 0 when its window is closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/testsupport.h"
#include "support/x11_program.h"

namespace {

using kvx11::Program;

TEST(KorvaneProgram, WithoutADisplayExplainsAndExitsOne) {
    std::string out;
    kvtest::TempDir dir("korvane_nodisplay");
    const int status = kvtest::RunCommand("XDG_CONFIG_HOME=" + kvtest::ShellQuote(dir.path()) + " SDL_VIDEODRIVER=no-such-driver " + kvtest::ShellQuote(Program()) + " 2>&1",
                                          &out);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("main window cannot be created"), std::string::npos) << out;
}

TEST(KorvaneX11Smoke, OpensSequenceFromCommandLinePlaysAndCloses) {
    KV_NEED_TOOLS("xdotool", "import");
    if (!std::getenv("DISPLAY")) KV_ORACLE_MISSING("no X display (ctest runs this under scripts/x11_test_run.sh)");
    kvtest::TempDir dir("korvane_x11");
    for (int k = 1; k <= 5; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "f_%03d.png", k);
        ASSERT_EQ(kvtest::RunCommand("convert -size 160x120 xc:'rgb(" + std::to_string(40 * k) +
                                     ",60,90)' -define png:color-type=2 " + kvtest::ShellQuote(dir.file(name))),
                  0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        const std::string first = dir.path() + "/f_001.png", last = dir.path() + "/f_005.png";
        execl(Program().c_str(), "korvane", first.c_str(), last.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string id = kvx11::FindWindow(pid, "korvane 1.11.0");
    if (id.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "no main window";
    }
    // The title names the document: the sequence was opened.
    EXPECT_TRUE(kvx11::WaitForTitle(id, "f_001.png"));
    auto shot = [&](const std::string& name) {
        kvtest::RunCommand("import -window " + id + " " + kvtest::ShellQuote(kvtest::ScreenshotDir() + "/" + name + ".png"));
    };
    // Scene 1 shown, then three scenes forward through the wheel over the
    // picture (a notch towards the user is a scene forward): scene 4.
    EXPECT_TRUE(kvx11::WaitForPixel(id, 200, 200, "srgb(40,60,90)")) << "scene 1 not shown";
    shot("main-screen-x11-first");
    kvtest::RunCommand("xdotool mousemove --window " + id + " --sync 200 200 click --repeat 3 --delay 100 5");
    EXPECT_TRUE(kvx11::WaitForPixel(id, 200, 200, "srgb(160,60,90)")) << "the wheel did not step to scene 4";
    shot("main-screen-x11");
    ASSERT_TRUE(kvx11::SendDeleteWindow(std::strtoul(id.c_str(), nullptr, 10)));
    EXPECT_EQ(kvx11::WaitForExit(pid, 30), 0) << "the program did not end with 0 after its window was closed";
}

}  // namespace

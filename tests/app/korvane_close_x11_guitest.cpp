// The program under X ends at the first close of its main window
// (WM_DELETE_WINDOW, as a window manager's close box sends it), whatever it
// went through before: a command-line document that fails to open (its
// error box still up), a TIFF sequence, File > Open cycles (the later ones
// typing a whole path, which leaves a message box over the file selection),
// a large picture zoomed by the wheel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "support/x11_program.h"

namespace {

// Clicks the main window `w` of `pid` at each place in turn (window
// pixels): the first opens a menu and each further one but the last opens a
// submenu, whose window is awaited before the next click.
void ChooseFromMenu(const std::string& w, pid_t pid, const std::vector<std::pair<int, int>>& places) {
    std::vector<std::string> shown{w};
    for (size_t i = 0; i < places.size(); ++i) {
        kvtest::RunCommand("xdotool mousemove --window " + w + " --sync " + std::to_string(places[i].first) + " " +
                           std::to_string(places[i].second) + " click 1");
        if (i + 1 == places.size()) break;
        std::string menu;
        ASSERT_TRUE(kvx11::WaitForOtherWindow(pid, shown, "the menu opened by click " + std::to_string(i + 1), &menu));
        shown.push_back(menu);
    }
}

// Processing > Pixel values > Invert, then > Histogram equalisation, on a
// picture of one colour: the chain must show the inverted colour, then
// another one.
void AddTwoFilters(const std::string& w, pid_t pid, int r, int g, int b) {
    ChooseFromMenu(w, pid, {{174, 6}, {213, 109}, {292, 127}});
    const std::string inverted =
        "srgb(" + std::to_string(255 - r) + "," + std::to_string(255 - g) + "," + std::to_string(255 - b) + ")";
    EXPECT_TRUE(kvx11::WaitForPixel(w, 200, 200, inverted)) << "no inverting filter";
    ChooseFromMenu(w, pid, {{174, 6}, {213, 109}, {340, 190}});
    EXPECT_TRUE(kvx11::WaitForPixel(
        w, 200, 200, [&](const std::string& c) { return c != inverted; }, "a colour other than " + inverted))
        << "no second filter";
}

// The scene bar's thumb, an upright dark bar, at the first and at the last
// scene of a 640-pixel-wide main window (the track runs from 0 to 428).
constexpr int kThumbFirst = 16, kThumbLast = 444, kThumbY = 474;

::testing::AssertionResult WaitForThumb(const std::string& w, int x) {
    return kvx11::WaitForPixel(
        w, x, kThumbY, [](const std::string& c) { return c == "srgb(0,0,0)"; },
        std::string("the scene bar's thumb at the ") + (x == kThumbFirst ? "first" : "last") + " scene");
}

// The wheel over the picture zooms (the settings ask for it): from the fit
// to the window, any step shows the large picture at 1:1, which covers the
// dark margin beside the fitted picture.
void ZoomIn(const std::string& w) {
    const std::string margin = kvx11::PixelAt(w, 20, 100);
    kvtest::RunCommand("xdotool mousemove --window " + w + " --sync 300 300 click --repeat 4 --delay 100 4");
    EXPECT_TRUE(kvx11::WaitForPixel(
        w, 20, 100, [&](const std::string& c) { return c != margin; }, "the picture zoomed over the margin"));
}

// `count` uncompressed TIFFs `prefix`_001.tif ... of one colour each, the
// k-th rgb(base + step * k, 60, 90), in one run of ImageMagick.
::testing::AssertionResult MakeTiffs(const std::string& d, const std::string& prefix, int count, const char* size,
                                     int base, int step) {
    std::string command = "convert -size " + std::string(size);
    for (int k = 1; k <= count; ++k) command += " xc:'rgb(" + std::to_string(base + step * k) + ",60,90)'";
    command += " -compress none +adjoin -scene 1 " + kvtest::ShellQuote(d + "/" + prefix + "_%03d.tif");
    if (kvtest::RunCommand(command) != 0) return ::testing::AssertionFailure() << command;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MakePng(const std::string& path, const std::string& picture) {
    const std::string command =
        "convert -size 2048x2048 " + picture + " -define png:color-type=2 " + kvtest::ShellQuote(path);
    if (kvtest::RunCommand(command) != 0) return ::testing::AssertionFailure() << command;
    return ::testing::AssertionSuccess();
}

// One state: its files made in `d`, the program started with `args` (and
// settings of its own), `act` run on its main window, then one close.
struct State {
    std::vector<std::string> args;
    std::function<void(const std::string& window, pid_t pid)> act;
    bool wheelZooms = false;  // the settings set the wheel to zoom
};

void CloseAfter(const std::string& d, const State& s) {
    const std::string config = d + "/config";
    if (s.wheelZooms) {
        ASSERT_EQ(kvtest::RunCommand("mkdir -p " + kvtest::ShellQuote(config + "/korvane")), 0);
        ASSERT_TRUE(kvtest::WriteFileBytes(config + "/korvane/korvane.cfg", "[korvane] {\n cfg_ver 1\n wheel_mode 1\n}\n"));
    }
    const pid_t pid = kvx11::StartProgram(s.args, {{"XDG_CONFIG_HOME", config}});
    ASSERT_GE(pid, 0);
    const std::string id = kvx11::FindWindow(pid, "korvane 1.11.0");
    if (id.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "no main window";
    }
    s.act(id, pid);
    ASSERT_TRUE(kvx11::SendDeleteWindow(std::strtoul(id.c_str(), nullptr, 10)));
    EXPECT_EQ(kvx11::WaitForExit(pid, 30), 0) << "one close did not end the program";
}

// Each state is a case of its own: ctest runs them as shards of the suite,
// each under an Xvfb of its own and beside the others.
class KorvaneX11Close : public ::testing::Test {
protected:
    void SetUp() override {
        KV_NEED_TOOLS("xdotool", "convert");
        if (!std::getenv("DISPLAY")) KV_ORACLE_MISSING("no X display (ctest runs this under scripts/x11_test_run.sh)");
    }
    void run(const std::string& command) { kvtest::RunCommand(command); }
    // File > Open types paths under this folder: one xdotool can type.
    kvtest::TempDir dir{"korvane_close", kvtest::TypedTempRoot()};
    const std::string d = dir.path();
};

TEST_F(KorvaneX11Close, ADocumentThatCannotBeOpened) {
    CloseAfter(d, {{d + "/missing.png"}, [](const std::string& w, pid_t pid) {
                       std::string box;
                       EXPECT_TRUE(kvx11::WaitForOtherWindow(pid, {w}, "the error box", &box));
                   }});
}

TEST_F(KorvaneX11Close, ATiffSequence) {
    ASSERT_TRUE(MakeTiffs(d, "t", 3, "160x120", 0, 60));
    CloseAfter(d, {{d + "/t_001.tif", d + "/t_003.tif"},
                   [](const std::string& w, pid_t) { EXPECT_TRUE(kvx11::WaitForTitle(w, "t_001.tif")); }});
}

TEST_F(KorvaneX11Close, FileOpenThreeTimes) {
    ASSERT_TRUE(MakeTiffs(d, "t", 3, "160x120", 0, 60));
    CloseAfter(d, {{}, [&](const std::string& w, pid_t pid) {
                       // File > the first item (open an image), its path typed into the
                       // file selection in front of the name it offers (the file
                       // opened last), and that name deleted after it. A message box
                       // (a file that cannot be opened) ends the cycles.
                       for (int k = 1; k <= 3; ++k) {
                           SCOPED_TRACE("File > Open " + std::to_string(k));
                           run("xdotool windowfocus --sync " + w + " mousemove --window " + w + " --sync 12 6 click 1");
                           std::string menu, select;
                           ASSERT_TRUE(kvx11::WaitForOtherWindow(pid, {w}, "the File menu", &menu));
                           run("xdotool key Down space");
                           ASSERT_TRUE(kvx11::WaitForWindowGone(pid, menu, "the File menu"));
                           ASSERT_TRUE(kvx11::WaitForOtherWindow(pid, {w}, "the file selection", &select));
                           const std::string name = "t_00" + std::to_string(k) + ".tif";
                           run("xdotool windowfocus --sync " + select + " type --delay 5 " +
                               kvtest::ShellQuote(d + "/" + name) +
                               " && xdotool key --delay 5 Delete Delete Delete Delete Delete Delete Delete Delete Delete");
                           run("xdotool mousemove --window " + select + " --sync 129 198 click 1");  // OK
                           bool boxed = false;
                           ASSERT_TRUE(kvtest::WaitFor("the file opened, or a message box over the file selection", [&] {
                               const std::vector<std::string> shown = kvx11::WindowsOf(pid);
                               boxed = shown.size() >= 3;
                               return boxed ||
                                      (shown.size() == 1 && kvx11::WindowName(w).find(name) != std::string::npos);
                           }));
                           if (boxed) break;
                       }
                       EXPECT_NE(kvx11::WindowName(w).find("t_00"), std::string::npos) << kvx11::WindowName(w);
                   }});
}

TEST_F(KorvaneX11Close, ALargePictureZoomed) {
    ASSERT_TRUE(MakePng(d + "/big.png", "gradient:red-blue"));
    CloseAfter(d, {{d + "/big.png"}, [&](const std::string& w, pid_t) { ZoomIn(w); }, true});
}

TEST_F(KorvaneX11Close, ASequencePlayedBackAndForthWithTwoFilters) {
    ASSERT_TRUE(MakeTiffs(d, "c", 20, "320x240", 100, 5));
    CloseAfter(d, {{d + "/c_001.tif", d + "/c_020.tif"}, [&](const std::string& w, pid_t pid) {
                       AddTwoFilters(w, pid, 105, 60, 90);
                       // The scene bar's play forward and play backward buttons, three
                       // passes over the twenty scenes, each awaited until the thumb
                       // reaches the end it plays to.
                       for (int pass = 0; pass < 3; ++pass) {
                           run("xdotool mousemove --window " + w + (pass % 2 ? " 555 479" : " 618 479") + " click 1");
                           EXPECT_TRUE(WaitForThumb(w, pass % 2 ? kThumbFirst : kThumbLast));
                       }
                       run("xdotool mousemove --window " + w + " 300 200");
                   }});
}

TEST_F(KorvaneX11Close, ALargePictureZoomedWithTwoFilters) {
    ASSERT_TRUE(MakePng(d + "/flat.png", "xc:'rgb(200,60,90)'"));
    CloseAfter(d, {{d + "/flat.png"},
                   [&](const std::string& w, pid_t pid) {
                       AddTwoFilters(w, pid, 200, 60, 90);
                       ZoomIn(w);
                   },
                   true});
}

}  // namespace

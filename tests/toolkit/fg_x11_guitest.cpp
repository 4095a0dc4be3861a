// Real X input under Xvfb (ctest runs these under xvfb-run), driven by
// xdotool: typing and selecting in an edit box, the clipboard both ways
// through xclip, and the file selection screen answered by typing and
// clicking, and a menu-bar menu with a submenu chosen and dismissed by the
// mouse and the keyboard. Skipped on other drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_messages.h"
#include "platform/plat_sdl.h"
#include "platform/utf8.h"
#include "support/bounded.h"
#include "support/testsupport.h"
#include "toolkit/fg_dialog.h"
#include "toolkit/fg_edit.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_menubar.h"
#include "toolkit/support/ui_input.h"

namespace {

bool HaveX11() {
    return std::getenv("DISPLAY") && PlatSdlInit() &&
           std::string(SDL_GetCurrentVideoDriver()) == "x11";
}

// Runs a shell command on another thread while this thread pumps messages
// (selection requests and input are answered from the loop) until `until`
// holds after the command ended, or the wait limit passed (which fails the
// test, naming the command). The command's status.
int RunWhilePumping(const std::string& command, const std::function<bool()>& until, std::string* out = nullptr) {
    std::atomic<int> status{-1};
    std::string output;
    kvtest::TestThread driver(command, [&] { status = kvtest::RunCommand(command, &output); });
    EXPECT_TRUE(kvtest::WaitFor(
        "the command to end and what it brings about: " + command, [&] { return status.load() >= 0 && until(); },
        kvtest::kWaitLimit, std::chrono::milliseconds(10), [] { FgPumpMessages(); }));
    driver.Join(2 * kvtest::kWaitLimit);
    if (out) *out = output;
    return status.load();
}

std::wstring Doc(const CFgUIEdit& e) {
    std::wstring out;
    for (const FgEditLine* l = e.firstLine; l; l = l->next) out += l->text;
    return out;
}

// Sets $w to the window named `title` and gives it the focus.
std::string Find(const char* title) { return kvtest::ShellFindWindow("w", title, true) + " && "; }

TEST(FgX11Smoke, EditBoxClipboardThroughXclip) {
    KV_NEED_TOOLS("xdotool", "xclip");
    if (!HaveX11()) KV_ORACLE_MISSING("no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)");
    class Dialog : public CFgUIDialog {
    public:
        CFgUIEdit edit;
        Dialog() {
            edit.multiLine = 1;
            edit.SetRect(10, 10, 280, 100);
            AddChild(&edit);
        }
    } d;
    ASSERT_EQ(d.Create(40, 30, 300, 120, L"korvane-x11-edit", kFgStyleFixed, nullptr), 1);
    d.SetFocus(&d.edit);
    FgPumpMessages();

    // Type, select the last word with Shift+Left (xdotool releases Shift
    // before the arrow) and copy it.
    ASSERT_EQ(RunWhilePumping(Find("korvane-x11-edit") +
                                  "xdotool type --delay 30 'hello world' && "
                                  "xdotool key --delay 30 shift+Left shift+Left shift+Left shift+Left shift+Left ctrl+c",
                              [&] { return d.edit.selStartLine != nullptr; }),
              0);
    FgPumpMessages();
    EXPECT_EQ(Doc(d.edit), L"hello world");
    EXPECT_EQ(d.edit.SelectedText(), L"world");
    std::string copied;
    ASSERT_EQ(RunWhilePumping("xclip -o -selection clipboard", [] { return true; }, &copied), 0);
    EXPECT_EQ(copied, "world");

    // Japanese text with CR LF from another program replaces the selection
    // without its carriage returns.
    kvtest::TempDir dir("x11clip");
    std::ofstream(dir.file("clip.txt"), std::ios::binary) << "日本語\r\nテキスト";
    ASSERT_EQ(kvtest::RunCommand("xclip -i -selection clipboard < " + kvtest::ShellQuote(dir.file("clip.txt")) + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(RunWhilePumping(Find("korvane-x11-edit") + "xdotool key --delay 30 ctrl+v",
                              [&] { return d.edit.lineCount == 2; }),
              0);
    FgPumpMessages();
    EXPECT_EQ(Doc(d.edit), L"hello 日本語\nテキスト");
    d.Destroy();
}

TEST(FgX11Smoke, FileSelectionByTypingAndClicking) {
    KV_NEED_TOOLS("xdotool", "xclip", "xwininfo");
    if (!HaveX11()) KV_ORACLE_MISSING("no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)");
    kvtest::TempDir dir("x11files");
    for (const char* name : {"a.png", "画像001.png", "データ.jpg"}) std::ofstream(dir.file(name)) << "x";
    const std::wstring root = PlatUtf8ToWide(dir.path().c_str());
    FgSelectFileOptions options;
    options.title = L"korvane-x11-files";
    options.startPath = root.c_str();
    options.extensions = L"png jpg";

    // A watchdog closes a screen that is still open after the wait limit,
    // failing the test.
    static std::atomic<uint32_t> window{0};
    FgModalStartHook previous =
        FgSetModalStartHook([](CFgScreen* screen, void*) { window = screen->window; }, nullptr);
    auto select = [&](const std::string& actions, wchar_t* path) {
        // The search goes by title: a selection closed just before may still
        // be on the server, and focusing it would fail with BadWindow.
        EXPECT_TRUE(kvtest::WaitFor("the previous file selection to go away", [] {
            return kvtest::RunCommand("t=$(xwininfo -root -tree 2>/dev/null) && "
                                      "! printf '%s' \"$t\" | grep -q '\"korvane-x11-files\"'") == 0;
        }));
        std::atomic<bool> finished{false};
        std::atomic<int> status{-1};
        kvtest::TestThread driver(actions, [&] {
            status = kvtest::RunCommand(Find("korvane-x11-files") + actions);
            if (kvtest::WaitFor("the file selection to close after: " + actions, [&] { return finished.load(); },
                                kvtest::kWaitLimit, std::chrono::milliseconds(10)))
                return;
            ADD_FAILURE() << "the file selection stayed open after: " << actions;
            if (window) PlatPostMessage(window, kPlatMsgClose);
        });
        const int32_t chosen = FgSelectFile(path, 1024, &options, nullptr);
        finished = true;
        driver.Join(3 * kvtest::kWaitLimit);
        EXPECT_EQ(status.load(), 0) << actions;
        return chosen;
    };
    // OK is at (16, 182, 226, 32); the file list's rows are 14 pixels from 17.
    wchar_t path[1024] = L"";
    EXPECT_EQ(select("xdotool type --delay 30 'picked.png' && "
                     "xdotool mousemove --window $w --sync 129 198 click 1",
                     path),
              1);
    EXPECT_EQ(std::wstring(path), root + L"/picked.png");
    EXPECT_STREQ(g_LastFileDir, root.c_str());
    // The listing order puts 画像001.png (U+753B) after データ.jpg (U+30C7): row 2.
    EXPECT_EQ(select("xdotool mousemove --window $w --sync 300 52 click 1 && "
                     "xdotool mousemove --window $w --sync 129 198 click 1",
                     path),
              1);
    EXPECT_EQ(std::wstring(path), root + L"/画像001.png");
    FgSetModalStartHook(previous, nullptr);
    g_LastFileDir[0] = 0;
}

TEST(FgX11Smoke, MenuBarSubmenuByMouseAndKeys) {
    KV_NEED_TOOLS("xdotool", "xwininfo");
    if (!HaveX11()) KV_ORACLE_MISSING("no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)");
    class Dialog : public CFgUIDialog {
    public:
        CFgUIMenuBar bar;
        std::vector<int32_t> chosen;
        Dialog() {
            AddChild(&bar);
            bar.AddItem(L"File", L"Open\t1\nRecent\t{\nOne\t21\nTwo\t22\n}\nQuit\t3\n", nullptr, nullptr);
            bar.callback = [](CFgUIMenuBar*, void* data, int32_t, int32_t id) {
                static_cast<Dialog*>(data)->chosen.push_back(id);
            };
            bar.data = this;
        }
    } d;
    ASSERT_EQ(d.Create(40, 30, 300, 120, L"korvane-x11-menu", kFgStyleFixed, nullptr), 1);
    FgPumpMessages();
    static std::atomic<int> opened{0};
    FgModalStartHook previous = FgSetModalStartHook([](CFgScreen*, void*) { ++opened; }, nullptr);
    auto at = [](int32_t x, int32_t y) {
        return "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    };
    // 14-pixel font: rows of 16. The root menu (8 columns, a blank one before
    // the submenu mark: 60 x 50) opens below the title; "Recent" (row 1)
    // opens its submenu (25 x 34) at the root's right edge less half a row,
    // level with the row.
    const int32_t rootX = d.x + 8, rootY = d.y + 22;
    const int32_t subX = rootX + 60 - 8, subY = rootY + 2 + 16;
    // Each menu's window is awaited at its place before the next click.
    auto shown = [](const std::string& what, int32_t w, int32_t h, int32_t x, int32_t y) {
        const std::string place = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                                  std::to_string(y);
        return kvtest::ShellWaitFor("xwininfo -root -tree | grep -q ' " + place + " '", what + " at " + place);
    };
    const std::string rootShown = shown("the root menu", 60, 50, rootX, rootY);
    const std::string subShown = shown("the submenu", 25, 34, subX, subY);
    std::string tree;
    ASSERT_EQ(RunWhilePumping(Find("korvane-x11-menu") + at(d.x + 20, d.y + 10) + " && " + rootShown + " && " +
                                  at(rootX + 10, rootY + 2 + 16 + 7) + " && " + subShown + " && xwininfo -root -tree && " +
                                  "(import -window root " + kvtest::ShellQuote(kvtest::ScreenshotDir() + "/menu-x11-screen.png") + " || true) && " +
                                  at(subX + 10, subY + 2 + 16 + 7),
                              [&] { return !d.chosen.empty(); }, &tree),
              0);
    EXPECT_EQ(d.chosen, std::vector<int32_t>{22});
    auto place = [](int32_t w, int32_t h, int32_t x, int32_t y) {
        return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    };
    EXPECT_NE(tree.find(place(60, 50, rootX, rootY)), std::string::npos) << tree;
    EXPECT_NE(tree.find(place(25, 34, subX, subY)), std::string::npos) << tree;

    // Esc, and a click on the desktop outside every window, close the tree
    // without a choice.
    for (const std::string& dismiss : {std::string("xdotool key Escape"), at(600, 440)}) {
        SCOPED_TRACE(dismiss);
        const int before = opened;
        ASSERT_EQ(RunWhilePumping(Find("korvane-x11-menu") + at(d.x + 20, d.y + 10) + " && " + rootShown + " && " +
                                      at(rootX + 10, rootY + 2 + 16 + 7) + " && " + subShown + " && " + dismiss,
                                  [&] { return opened > before && PlatGetCapture() == 0; }),
                  0);
        EXPECT_EQ(opened, before + 1);
        EXPECT_EQ(PlatGetCapture(), 0u);
    }
    EXPECT_EQ(d.chosen, std::vector<int32_t>{22});
    FgSetModalStartHook(previous, nullptr);
    d.Destroy();
}

}  // namespace

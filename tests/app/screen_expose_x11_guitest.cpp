// Screens that cover each other on a real X server (Xvfb, no window
// manager): whatever part of a screen the server reports uncovered is
// painted again, whenever that happens. Filter panels open over each other,
// the language is switched from the Config menu, which makes every panel
// again in the other language's size; afterwards the pixels the server
// shows of each panel, wherever no other window lies over it, are those of
// a fresh paint of that panel. Other kinds of screen (a dialog, a message
// box, the file selection, the progress box, a table window, a menu) are
// covered by a screen of their own and uncovered again, and must paint the
// uncovered part.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/analysis/csv_viewer.h"
#include "filters/processing/dialog_filter.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "support/x11_client.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_menu.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/ui_input.h"

// Types and constants only: the functions are reached at run time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kvapptest;

bool OnX11() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    return std::getenv("DISPLAY") && driver && std::string(driver) == "x11";
}

uint32_t IdOf(const wchar_t* english) {
    for (uint32_t id = kFilterRegistryFirst; id < kFilterRegistryFirst + kFilterRegistryCount; ++id)
        if (std::wstring(FilterMenuName(id, L"en")) == english) return id;
    return 0;
}

// What the X server shows of a window (RGB, rows top to bottom) and which
// of those pixels other windows cover, read through a connection of the
// test's own.
struct ServerPixels {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> covered;  // 1 where a window above it lies
};

template <typename Fn>
Fn X(const char* name) {
    return kvx11::XFunction<Fn>(name);
}

bool ReadFromServer(Window window, ServerPixels* out) {
    auto open = X<Display* (*)(const char*)>("XOpenDisplay");
    auto close = X<int (*)(Display*)>("XCloseDisplay");
    auto attributes = X<Status (*)(Display*, Window, XWindowAttributes*)>("XGetWindowAttributes");
    auto tree = X<Status (*)(Display*, Window, Window*, Window*, Window**, unsigned*)>("XQueryTree");
    auto freeData = X<int (*)(void*)>("XFree");
    auto translate =
        X<Bool (*)(Display*, Window, Window, int, int, int*, int*, Window*)>("XTranslateCoordinates");
    auto getImage = X<XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int)>("XGetImage");
    auto getPixel = X<unsigned long (*)(XImage*, int, int)>("XGetPixel");
    auto destroy = X<int (*)(XImage*)>("XDestroyImage");
    if (!open || !close || !attributes || !tree || !freeData || !translate || !getImage || !getPixel || !destroy)
        return false;
    Display* display = open(nullptr);
    if (!display) return false;
    bool ok = false;
    XWindowAttributes own{};
    Window root = 0, parent = 0, child = 0, *children = nullptr;
    unsigned count = 0;
    int ox = 0, oy = 0;
    if (attributes(display, window, &own) && own.width > 0 && own.height > 0 &&
        tree(display, own.root, &root, &parent, &children, &count) &&
        translate(display, window, own.root, 0, 0, &ox, &oy, &child)) {
        out->width = own.width;
        out->height = own.height;
        out->rgb.assign(static_cast<size_t>(own.width) * own.height * 3, 0);
        out->covered.assign(static_cast<size_t>(own.width) * own.height, 0);
        // The top-level windows above this one, from the bottom up.
        bool above = false;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == window) {
                above = true;
                continue;
            }
            XWindowAttributes a{};
            if (!above || !attributes(display, children[i], &a) || a.map_state != IsViewable) continue;
            const int b = a.border_width;
            for (int y = a.y - oy; y < a.y - oy + a.height + 2 * b; ++y)
                for (int x = a.x - ox; x < a.x - ox + a.width + 2 * b; ++x)
                    if (x >= 0 && y >= 0 && x < own.width && y < own.height)
                        out->covered[static_cast<size_t>(y) * own.width + x] = 1;
        }
        if (XImage* image = getImage(display, window, 0, 0, static_cast<unsigned>(own.width),
                                     static_cast<unsigned>(own.height), AllPlanes, ZPixmap)) {
            for (int y = 0; y < own.height; ++y)
                for (int x = 0; x < own.width; ++x) {
                    const unsigned long p = getPixel(image, x, y);  // 24-bit TrueColor
                    uint8_t* d = &out->rgb[(static_cast<size_t>(y) * own.width + x) * 3];
                    d[0] = static_cast<uint8_t>(p >> 16);
                    d[1] = static_cast<uint8_t>(p >> 8);
                    d[2] = static_cast<uint8_t>(p);
                }
            destroy(image);
            ok = true;
        }
    }
    if (children) freeData(children);
    close(display);
    return ok;
}

// Pixels the server shows differently from `frame`, counted where no window
// lies over the screen.
size_t StalePixels(const ServerPixels& shown, const PlatFrame& frame, size_t* compared) {
    size_t stale = 0;
    *compared = 0;
    if (shown.width != frame.width || shown.height != frame.height) return static_cast<size_t>(-1);
    for (int32_t y = 0; y < shown.height; ++y)
        for (int32_t x = 0; x < shown.width; ++x) {
            if (shown.covered[static_cast<size_t>(y) * shown.width + x]) continue;
            ++*compared;
            const uint8_t* s = &shown.rgb[(static_cast<size_t>(y) * shown.width + x) * 3];
            const uint8_t* f = kvtest::PixelAt(frame, x, y);
            if (s[0] != f[0] || s[1] != f[1] || s[2] != f[2]) ++stale;
        }
    return stale;
}

void SaveServerPixels(const ServerPixels& shown, const std::string& name) {
    PlatFrame frame;
    frame.width = shown.width;
    frame.height = shown.height;
    frame.rgba.resize(static_cast<size_t>(shown.width) * shown.height * 4, 255);
    for (size_t i = 0; i < static_cast<size_t>(shown.width) * shown.height; ++i)
        for (int c = 0; c < 3; ++c) frame.rgba[i * 4 + c] = shown.rgb[i * 3 + c];
    kvtest::SaveScreenshot(frame, name);
}

// Lets the program answer what the server reports: every request made so far
// handled by the server, the events it caused dispatched, and the repaints
// they brought handled by the server too.
void Settle(uint32_t window) {
    PlatWindowSystemRoundTrip(window);
    FgPumpMessages();
    PlatWindowSystemRoundTrip(window);
}

// A fresh paint of the screen, read back from its own frame buffer.
PlatFrame FreshPaint(CFgScreen& screen) {
    PlatFrame frame;
    PlatCaptureNextSwap(screen.window);
    screen.Redraw();
    PlatTakeCapturedFrame(screen.window, &frame);
    return frame;
}

// Waits until the server shows `screen` as the screen last painted itself
// (`painted`, or a frame it swapped since), wherever no window lies over it,
// then compares what it shows with a fresh paint. Every swap is being kept
// (PlatCaptureEverySwap).
::testing::AssertionResult ShowsFreshPaint(CFgScreen& screen, const std::string& name, PlatFrame painted = {}) {
    ServerPixels shown;
    size_t stale = 0, compared = 0;
    const Window xid = static_cast<Window>(PlatGetNativeWindowId(screen.window));
    PlatFrame last = std::move(painted);
    const ::testing::AssertionResult settled = kvtest::WaitFor(
        name + " shown as painted",
        [&] {
            Settle(screen.window);
            std::vector<PlatFrame> frames = PlatTakeEverySwapFrames(screen.window);
            if (!frames.empty()) last = frames.back();
            if (last.rgba.empty() || !ReadFromServer(xid, &shown)) return false;
            stale = StalePixels(shown, last, &compared);
            return stale == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    const PlatFrame fresh = FreshPaint(screen);
    if (shown.rgb.empty()) return ::testing::AssertionFailure() << name << ": not read from the server";
    stale = StalePixels(shown, fresh, &compared);
    if (compared == 0) return ::testing::AssertionFailure() << name << ": no pixel of it is uncovered";
    if (stale == 0 && settled) return ::testing::AssertionSuccess();
    SaveServerPixels(shown, "x11-expose-" + name + "-shown");
    kvtest::SaveScreenshot(fresh, "x11-expose-" + name + "-fresh");
    return ::testing::AssertionFailure() << name << ": " << stale << " of " << compared
                                         << " uncovered pixels differ from a fresh paint";
}

// A plain screen laid over another one and taken away again.
class Cover : public CFgUIDialog {
public:
    void DrawBackground() override {
        glClearColor(0.9f, 0.1f, 0.6f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
};

// Lays a cover over most of `screen`, takes it away, and checks that the
// server then shows a fresh paint of the screen.
::testing::AssertionResult PaintsWhatWasUncovered(CFgScreen& screen, const std::string& name) {
    if (!screen.window) return ::testing::AssertionFailure() << name << ": not open";
    Settle(screen.window);
    const PlatFrame painted = FreshPaint(screen);
    Cover cover;
    const uint64_t w = std::max<uint64_t>(screen.width * 3 / 4, 8), h = std::max<uint64_t>(screen.height * 3 / 4, 8);
    // A popup, so that it is placed exactly and takes no focus.
    if (!cover.Create(screen.x + 2, screen.y + 2, w, h, L"cover", kFgStylePopup, nullptr))
        return ::testing::AssertionFailure() << "no cover";
    Settle(screen.window);
    PlatCaptureEverySwap(true);
    cover.Destroy();
    ::testing::AssertionResult result = ShowsFreshPaint(screen, name, painted);
    PlatCaptureEverySwap(false);
    return result;
}

class ScreenExposeX11 : public MainScreenTest {
protected:
    void SetUp() override {
        if (!OnX11() || !X<Display* (*)(const char*)>("XOpenDisplay"))
            KV_ORACLE_MISSING("no X server with SDL on x11 and libX11 (ctest runs this under scripts/x11_test_run.sh)");
        MainScreenTest::SetUp();
    }
    void TearDown() override {
        PlatCaptureEverySwap(false);
        if (screen) MainScreenTest::TearDown();
    }
    // The Config menu's command, as the menu bar gives it.
    void ChooseConfig(int32_t id) {
        for (int32_t i = 0; i < screen->menuBar.ItemCount(); ++i) {
            const std::wstring& label = screen->menuBar.items[static_cast<size_t>(i)].label;
            if (label == L"Config" || label == L"設定") {
                screen->menuBar.callback(&screen->menuBar, screen->menuBar.data, i, id);
                return;
            }
        }
        ADD_FAILURE() << "no Config menu";
    }
};

TEST_F(ScreenExposeX11, PanelsUnderOthersShowAFreshPaintAfterALanguageSwitch) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    screen->OpenFile(W(fx.Solid("expose.png", 64, 48, 200, 120, 40)).c_str());
    ChooseConfig(301);  // English
    std::vector<CDialogFilterBase*> panels;
    for (const wchar_t* name : {L"Extraction", L"Binary image process", L"Gamma", L"Flip"}) {
        CImgFilter* f = CreateFilterById(IdOf(name));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(screen->AddFilterToChain(f, 0), 1);
        panels.push_back(dynamic_cast<CDialogFilterBase*>(f));
        ASSERT_NE(panels.back(), nullptr);
        ASSERT_NE(panels.back()->window, 0u) << "the panel did not open";
    }
    for (const int32_t language : {300, 301, 300}) {  // Japanese, English, Japanese
        Settle(screen->window);
        PlatCaptureEverySwap(true);
        ChooseConfig(language);
        for (CDialogFilterBase* p : panels) {
            const std::string name = PlatWideToUtf8(p->GetName(L"en")) + (language == 300 ? "-jp" : "-en");
            EXPECT_TRUE(ShowsFreshPaint(*p, name));
        }
        PlatCaptureEverySwap(false);
        kvtest::RunCommand("import -window root " + kvtest::ShellQuote(kvtest::ScreenshotDir() + "/x11-expose-panels-" + (language == 300 ? "jp" : "en") + ".png"));
    }
}

// Every kind of screen, covered and uncovered again while it is open; the
// modal ones are checked from inside their own loop.
TEST_F(ScreenExposeX11, EveryKindOfScreenPaintsWhatWasUncovered) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    screen->OpenFile(W(fx.Solid("kinds.png", 96, 64, 30, 140, 200)).c_str());
    kvtest::Pump();
    struct Modal {
        std::string name;
        bool checked = false;
        ::testing::AssertionResult result = ::testing::AssertionFailure() << "not opened";
    } modal;
    // Checks the modal screen that opens, then closes it as its user would.
    auto hook = [](CFgScreen* opened, void* user) {
        auto* m = static_cast<Modal*>(user);
        if (m->checked) return;
        m->checked = true;
        m->result = PaintsWhatWasUncovered(*opened, m->name);
        if (auto* files = dynamic_cast<CFgFileSelectScreen*>(opened)) {
            PlatPostTestClick(files->window, files->cancelButton.x + 4, files->cancelButton.y + 4);
        } else if (auto* box = dynamic_cast<CMsgboxScreen*>(opened)) {
            PlatPostTestClick(box->window, box->buttons[0].x + 4, box->buttons[0].y + 4);
        } else {
            kvtest::PostTypedKey(opened->window, kvtest::kVkEscape, 27);
        }
    };
    const FgModalStartHook previous = FgSetModalStartHook(hook, &modal);
    auto checkModal = [&](const std::string& name, const std::function<void()>& open) {
        modal = Modal{};
        modal.name = name;
        open();
        EXPECT_TRUE(modal.result) << name;
    };
    checkModal("message-box", [&] { FgMessageBox(L"a message\nof two lines", L"confirmation", 1, screen.get()); });
    checkModal("file-selection", [&] {
        wchar_t path[1024];
        FgSelectFile(path, 1024, nullptr, screen.get());
    });
    checkModal("menu", [&] {
        FgTrackPopupMenu(L"one\t1\ntwo\t2\nthree\t{\nfour\t4\n}\n", screen->x + 40, screen->y + 40, screen.get(),
                         screen.get(), -1);
    });
    FgSetModalStartHook(previous, nullptr);

    EXPECT_TRUE(PaintsWhatWasUncovered(*screen, "main-screen"));
    screen->calibration.Show(screen.get());
    EXPECT_TRUE(PaintsWhatWasUncovered(screen->calibration, "dialog"));
    screen->calibration.Destroy();
    CImgFilter* gamma = CreateFilterById(IdOf(L"Gamma"));
    ASSERT_NE(gamma, nullptr);
    ASSERT_EQ(screen->AddFilterToChain(gamma, 0), 1);
    EXPECT_TRUE(PaintsWhatWasUncovered(*dynamic_cast<CDialogFilterBase*>(gamma), "filter-panel"));
    {
        CFgUIProgressBox box;
        ASSERT_EQ(box.Open(10, 0, L"progress", L"3/10", screen.get()), 1);
        box.bar.position = 3;
        EXPECT_TRUE(PaintsWhatWasUncovered(box, "progress-box"));
        box.Destroy();
    }
    {
        CCsvViewer table;
        table.Open(screen->x + 20, screen->y + 20, 240, 160, L"table", screen.get());
        table.SizeWithHeaders(3, 5);
        EXPECT_TRUE(PaintsWhatWasUncovered(table, "table-window"));
        table.Destroy();
    }
}

}  // namespace

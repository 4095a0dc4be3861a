// Where screens open: every kind the program makes (a filter panel, a
// remembered panel place, a main-screen dialog, a table window, a message
// box, the file selection, a progress box) opens with its whole client
// rectangle inside the desktop's usable area, also when it is taller than
// the main window or its remembered place is off the desktop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/analysis/lf_ameasure.h"
#include "filters/processing/dialog_filter.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_button.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

struct Area {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

void ExpectInside(uint32_t window, const Area& a, const std::string& what) {
    int32_t x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(PlatGetWindowRect(window, &x, &y, &w, &h)) << what;
    EXPECT_GE(x, a.x) << what;
    EXPECT_GE(y, a.y) << what;
    EXPECT_LE(x + w, a.x + a.w) << what << " at " << x << "," << y << " " << w << "x" << h;
    EXPECT_LE(y + h, a.y + a.h) << what << " at " << x << "," << y << " " << w << "x" << h;
}

uint32_t IdOf(const wchar_t* english) {
    for (uint32_t id = kFilterRegistryFirst; id < kFilterRegistryFirst + kFilterRegistryCount; ++id)
        if (std::wstring(FilterMenuName(id, L"en")) == english) return id;
    return 0;
}

// Records where each modal screen opened, then closes it with Esc.
struct ModalPlaces {
    Area area;
    std::vector<std::string> seen;
    std::string what;
};

void CheckModal(CFgScreen* modal, void* user) {
    auto* m = static_cast<ModalPlaces*>(user);
    m->seen.push_back(m->what);
    ExpectInside(modal->window, m->area, m->what);
    // Answered by its last button (the message box's "OK", the selection's cancel).
    const CFgUIButton* last = nullptr;
    if (auto* dialog = dynamic_cast<CFgUIDialog*>(modal))
        for (const CFgUIObj* c = dialog->first; c; c = c->next)
            if (const auto* b = dynamic_cast<const CFgUIButton*>(c)) last = b;
    ASSERT_NE(last, nullptr) << m->what;
    PlatPostTestClick(modal->window, last->x + last->width / 2, last->y + last->height / 2);
}

class ScreenPlaceTest : public MainScreenTest {};

TEST_F(ScreenPlaceTest, EveryKindOfScreenOpensInsideTheUsableArea) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    Area a;
    ASSERT_TRUE(PlatGetUsableArea(&a.x, &a.y, &a.w, &a.h));
    // The main window at the desktop's top left, shorter than the tallest panels.
    screen.reset();
    screen = std::make_unique<CMainScreen>();
    ASSERT_EQ(screen->Create(a.x, a.y, 640, 500, L"korvane", kFgStyleResizable, nullptr), 1);
    screen->Layout();
    kvtest::Pump();
    screen->OpenFile(W(fx.Solid("place.png", 64, 48, 10, 20, 30)).c_str());

    for (const wchar_t* language : {L"en", L"jp"}) {
        screen->SetLanguage(language);
        const std::string lang = language[0] == L'j' ? " (jp)" : " (en)";
        // Filter panels: the tallest one, centred on the shorter main window.
        CImgFilter* strobe = CreateFilterById(IdOf(L"Strobe photo"));
        ASSERT_NE(strobe, nullptr);
        ASSERT_EQ(screen->AddFilterToChain(strobe, 0), 1);
        auto* panel = dynamic_cast<CDialogFilterBase*>(strobe);
        ASSERT_NE(panel, nullptr);
        ASSERT_GT(panel->CFgScreen::height, 500u);
        ExpectInside(panel->window, a, "strobe photo panel" + lang);
        // A panel brought back to a place now off the desktop.
        CImgFilter* gamma = CreateFilterById(IdOf(L"Gamma"));
        ASSERT_EQ(screen->AddFilterToChain(gamma, 0), 1);
        auto* gammaPanel = dynamic_cast<CDialogFilterBase*>(gamma);
        gammaPanel->ShowUi(0, nullptr);
        gammaPanel->position = {1, a.x + a.w + 300, a.y + a.h + 300};
        gammaPanel->ShowUi(1, screen.get());
        ExpectInside(gammaPanel->window, a, "gamma panel at a far place" + lang);
        // A table window.
        CImgFilter* measure = CreateFilterById(IdOf(L"Auto measurement"));
        ASSERT_EQ(screen->AddFilterToChain(measure, 0), 1);
        auto* table = dynamic_cast<CLfAmeasure*>(measure);
        ASSERT_NE(table, nullptr);
        ASSERT_NE(table->table.window, 0u);
        ExpectInside(table->table.window, a, "measurement table" + lang);
        // The main screen's dialogs.
        screen->calibration.Show(screen.get());
        ExpectInside(screen->calibration.window, a, "calibration" + lang);
        screen->composite.Show(screen.get());
        ExpectInside(screen->composite.window, a, "composite" + lang);
        screen->saveSettings.Show(screen.get());
        ExpectInside(screen->saveSettings.window, a, "save settings" + lang);
        screen->playEdit.Show(screen.get());
        ExpectInside(screen->playEdit.window, a, "play edit" + lang);
        screen->calibration.Destroy();
        screen->composite.Destroy();
        screen->saveSettings.Destroy();
        screen->playEdit.Destroy();
        screen->sidePanel.RemoveAllFilters(1);
    }

    // Modal screens: a message box and the file selection, over a parent
    // whose centre is near the desktop's bottom right corner.
    CFgUIDialog corner;
    ASSERT_EQ(corner.Create(a.x + a.w - 140, a.y + a.h - 60, 136, 50, L"corner", kFgStyleFixed, nullptr), 1);
    ModalPlaces modal;
    modal.area = a;
    const FgModalStartHook previous = FgSetModalStartHook(CheckModal, &modal);
    modal.what = "message box";
    FgMessageBox(L"A message box over a window in the desktop's corner", L"note", 1, &corner);
    modal.what = "file selection";
    wchar_t path[1024] = {};
    const std::wstring start = W(fx.dir().path());
    FgSelectFileOptions options;
    options.startPath = start.c_str();
    EXPECT_EQ(FgSelectFile(path, 1024, &options, &corner), 0);
    FgSetModalStartHook(previous, nullptr);
    EXPECT_EQ(modal.seen, (std::vector<std::string>{"message box", "file selection"}));
    // A progress box over the same parent.
    CFgUIProgressBox progress;
    ASSERT_EQ(progress.Open(100, 0, L"progress", L"working", &corner), 1);
    ExpectInside(progress.window, a, "progress box");
}

}  // namespace

// Every text of every screen shows whole, in English and in Japanese: the
// menus, the main screen's dialogs, the panel of every filter of the
// registry and the side panel's list filled with every filter. A text fits
// when, measured by the font's own width rule (height / 2 per half-width
// character, the height per other one) and placed as its control draws it,
// it lies inside the control's drawing area and runs into no other control
// shown beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/analysis/lf_ameasure.h"
#include "filters/analysis/lf_track2d.h"
#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "toolkit/fg_button.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_label.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_menu.h"
#include "toolkit/fg_menubar.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_tab.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

std::string U(const std::wstring& s) { return PlatWideToUtf8(s.c_str()); }

// Where a control draws its text (dialog pixels, inclusive) and the area
// the text must stay in.
struct TextPlace {
    std::wstring text;
    int32_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    int32_t left = 0, right = -1;
};

// The places, restated from how each kind of control draws.
bool PlaceOf(const CFgUIObj* o, int32_t fh, TextPlace* p) {
    const int32_t right = o->x + o->width - 1, bottom = o->y + o->height - 1;
    auto width = [fh](const std::wstring& t) { return FgTextWidth(t.c_str(), static_cast<uint64_t>(fh)); };
    if (const auto* c = dynamic_cast<const CFgUIChkButton*>(o)) {
        p->text = c->label;
        p->x0 = o->x + 24;
        p->left = o->x + 3;
        p->right = right - 3;
    } else if (const auto* b = dynamic_cast<const CFgUIButton*>(o)) {
        p->text = b->label;
        p->x0 = (right - width(p->text) + 1 + o->x) / 2;
        p->left = o->x + 2;  // inside the bevel
        p->right = right - 2;
    } else if (const auto* l = dynamic_cast<const CFgUILabel*>(o)) {
        p->text = l->text;
        p->x0 = (o->x + 1 + right - width(p->text)) / 2;
        p->left = o->x;
        p->right = right;
    } else if (const auto* g = dynamic_cast<const CFgUIGroup*>(o)) {
        p->text = g->label;
        p->x0 = o->x + 6;
        p->left = o->x;
        p->right = right - 3;  // the frame's top edge goes on after the label
    } else if (const auto* t = dynamic_cast<const CFgUITab*>(o)) {
        if (t->tabs.empty()) return false;
        p->text = t->tabs.back().label;
        p->x0 = o->x + 3 + t->tabs.back().x0;
        p->left = o->x;
        p->right = right;
    } else {
        return false;
    }
    if (p->text.empty()) return false;
    p->x1 = p->x0 + width(p->text) - 1;
    p->y0 = (o->y + 1 + bottom - fh) / 2;
    p->y1 = p->y0 + fh - 1;
    return true;
}

// What a neighbour draws: a check button its mark and text, a label its
// text, any other control its whole rectangle.
void DrawnArea(const CFgUIObj* q, int32_t fh, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) {
    *x0 = q->x;
    *y0 = q->y;
    *x1 = q->x + q->width - 1;
    *y1 = q->y + q->height - 1;
    TextPlace p;
    const bool text = PlaceOf(q, fh, &p);
    if (dynamic_cast<const CFgUIChkButton*>(q)) {
        const int32_t markTop = (q->y + q->height - 1 - 16 + q->y) / 2;
        *x1 = text ? std::max(q->x + 15, p.x1) : q->x + 15;
        *y0 = text ? std::min(markTop, p.y0) : markTop;
        *y1 = text ? std::max(markTop + 15, p.y1) : markTop + 15;
    } else if (dynamic_cast<const CFgUILabel*>(q)) {
        if (!text) {
            *x1 = *x0 - 1;  // draws nothing
            return;
        }
        *x0 = p.x0;
        *x1 = p.x1;
        *y0 = p.y0;
        *y1 = p.y1;
    }
}

bool Holds(const CFgUIObj* outer, const CFgUIObj* inner) {
    return outer->x <= inner->x && outer->y <= inner->y && outer->x + outer->width >= inner->x + inner->width &&
           outer->y + outer->height >= inner->y + inner->height;
}

// Counts the texts checked; every misfit is a failure naming the screen.
int CheckTexts(const CFgUICtrl& dialog, const std::string& where) {
    const int32_t fh = static_cast<int32_t>(dialog.font.height);
    int checked = 0;
    for (const CFgUIObj* o = dialog.first; o; o = o->next) {
        TextPlace p;
        // A control never placed (no rectangle) is never shown.
        if (o->width < 1 || !PlaceOf(o, fh, &p)) continue;
        ++checked;
        EXPECT_TRUE(p.x0 >= p.left && p.x1 <= p.right)
            << where << ": \"" << U(p.text) << "\" spans x " << p.x0 << ".." << p.x1 << ", its box draws "
            << p.left << ".." << p.right;
        if (!o->visible) continue;
        for (const CFgUIObj* q = dialog.first; q; q = q->next) {
            if (q == o || !q->visible || Holds(q, o) || Holds(o, q)) continue;
            int32_t qx0, qy0, qx1, qy1;
            DrawnArea(q, fh, &qx0, &qy0, &qx1, &qy1);
            // A pixel clear of the text on each side.
            const bool meets = qx0 <= p.x1 + 1 && qx1 >= p.x0 - 1 && qy0 <= p.y1 && qy1 >= p.y0;
            EXPECT_FALSE(meets) << where << ": \"" << U(p.text) << "\" (x " << p.x0 << ".." << p.x1 << ", y "
                                << p.y0 << ".." << p.y1 << ") runs into what the control at " << q->x << ","
                                << q->y << " " << q->width << "x" << q->height << " draws (" << qx0 << ".." << qx1
                                << ", " << qy0 << ".." << qy1 << ")";
        }
    }
    return checked;
}

void Screenshot(CFgUIDialog& dialog, const std::string& name) {
    if (!dialog.window) return;
    const PlatFrame frame = kvtest::CaptureFrame(dialog, dialog);
    ASSERT_GT(frame.width, 0) << name;
    kvtest::SaveScreenshot(frame, name);
}

// Shows the menu and its submenus, checks each label against the menu's
// width and its submenu mark, and photographs them.
void CheckMenu(CFgUIMenu& menu, int32_t x, int32_t y, CFgScreen* owner, const std::string& name) {
    ASSERT_EQ(menu.Show(x, y, owner, -1), 1) << name;
    const int32_t h = static_cast<int32_t>(menu.ctrl->fontHeight);
    const int32_t w = static_cast<int32_t>(menu.width);
    const int32_t markLeft = (static_cast<int32_t>(menu.columns) - 1) * (h / 2) + 2;
    bool anySubmenu = false;
    for (const CFgUIMenu::Item& item : menu.items) anySubmenu = anySubmenu || item.submenu;
    for (const CFgUIMenu::Item& item : menu.items) {
        const int32_t end = 2 + FgTextWidth(item.label.c_str(), static_cast<uint64_t>(h)) - 1;
        EXPECT_LE(end, w - 3) << name << ": \"" << U(item.label) << "\"";
        // Half a cell clear before the submenu marks.
        if (anySubmenu) {
            EXPECT_LT(end + h / 2, markLeft) << name << ": \"" << U(item.label) << "\" meets the mark";
        }
    }
    PlatCaptureNextSwap(menu.window);
    menu.Redraw();
    PlatFrame frame;
    ASSERT_TRUE(PlatTakeCapturedFrame(menu.window, &frame)) << name;
    kvtest::SaveScreenshot(frame, name);
    for (size_t i = 0; i < menu.items.size(); ++i)
        if (menu.items[i].submenu)
            CheckMenu(*menu.items[i].submenu, x + w, y, &menu, name + "-" + std::to_string(i));
    menu.Hide();
}

// A modal screen is checked and photographed when it starts, then answered
// by its last button.
struct ModalCheck {
    std::string name;
    int checked = 0;
};

void CheckModal(CFgScreen* modal, void* user) {
    auto* m = static_cast<ModalCheck*>(user);
    auto* dialog = dynamic_cast<CFgUIDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << m->name;
    m->checked += CheckTexts(*dialog, m->name);
    Screenshot(*dialog, "textfit-" + m->name);
    const CFgUIButton* last = nullptr;
    for (const CFgUIObj* c = dialog->first; c; c = c->next)
        if (const auto* b = dynamic_cast<const CFgUIButton*>(c)) last = b;
    ASSERT_NE(last, nullptr) << m->name;
    PlatPostTestClick(modal->window, last->x + last->width / 2, last->y + last->height / 2);
}

// Every menu of every menu bar among the dialog's children; the count of
// menus checked.
int CheckMenuBars(CFgUICtrl& dialog, CFgScreen* owner, const std::string& name) {
    int menus = 0;
    for (CFgUIObj* o = dialog.first; o; o = o->next) {
        auto* bar = dynamic_cast<CFgUIMenuBar*>(o);
        if (!bar) continue;
        for (int32_t i = 0; i < bar->ItemCount(); ++i) {
            const FgMenuBarItem& item = bar->items[static_cast<size_t>(i)];
            const wchar_t* made = item.textCallback ? item.textCallback(item.data, i) : nullptr;
            const std::wstring text = item.textCallback ? std::wstring(made ? made : L"") : item.menuText;
            auto record = std::make_unique<CFgUIMenuCtrl>();
            record->fontHeight = dialog.font.height;
            record->root.ctrl = record.get();
            EXPECT_EQ(record->root.Build(text.c_str(), nullptr), 1) << name << " " << U(item.label);
            if (record->root.Count() == 0) continue;
            CheckMenu(record->root, 10, 10, owner, "textfit-" + name + "-" + std::to_string(i));
            record->root.Clear();
            ++menus;
        }
    }
    return menus;
}

class TextFitTest : public MainScreenTest {};

TEST_F(TextFitTest, EveryTextOfEveryScreenShowsWholeInBothLanguages) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    screen->OpenFile(W(fx.Solid("fit.png", 64, 48, 90, 120, 150)).c_str());
    // Every filter of the registry, its panel open.
    std::vector<CImgFilter*> filters;
    for (uint32_t id = kFilterRegistryFirst; id < kFilterRegistryFirst + kFilterRegistryCount; ++id) {
        if (!FilterBuilt(id)) continue;
        CImgFilter* f = CreateFilterById(id);
        ASSERT_NE(f, nullptr) << id;
        ASSERT_EQ(screen->AddFilterToChain(f, 0), 1) << id;
        filters.push_back(f);
    }
    ASSERT_GE(filters.size(), 40u);
    for (const wchar_t* language : {L"en", L"jp"}) {
        const std::string lang = language[0] == L'j' ? "jp" : "en";
        SCOPED_TRACE(lang);
        screen->SetLanguage(language);
        kvtest::Pump();

        // The menus of the main screen's bar.
        EXPECT_GT(CheckMenuBars(*screen, screen.get(), lang + "-menu"), 0);

        // The main screen's own controls (the side panel's buttons).
        EXPECT_GT(CheckTexts(*screen, lang + " main screen"), 0);

        // The main screen's dialogs.
        screen->calibration.Show(screen.get());
        screen->saveSettings.Show(screen.get());
        screen->playEdit.Show(screen.get());
        screen->composite.Show(screen.get());
        const std::pair<CFgUIDialog*, const char*> dialogs[] = {{&screen->calibration, "calibration"},
                                                                {&screen->saveSettings, "save-settings"},
                                                                {&screen->playEdit, "play-edit"},
                                                                {&screen->composite, "composite"}};
        for (const auto& [dialog, name] : dialogs) {
            ASSERT_NE(dialog->window, 0u) << name;
            EXPECT_GT(CheckTexts(*dialog, lang + " " + name), 0) << name;
            Screenshot(*dialog, "textfit-" + lang + "-" + name);
        }

        // The modal screens: message boxes of each kind and the file selection.
        ModalCheck modal;
        const FgModalStartHook previous = FgSetModalStartHook(CheckModal, &modal);
        for (int32_t type : {0, 1, 2}) {
            modal.name = lang + "-message-box-" + std::to_string(type);
            FgMessageBox(screen->Text(L"JPG品質は1-100の範囲の値を設定してください",
                                      L"Jpg quality should be in the range of 1-100"),
                         L"error", type, screen.get());
        }
        modal.name = lang + "-file-selection";
        wchar_t chosen[1024] = {};
        const std::wstring start = W(fx.dir().path());
        FgSelectFileOptions options;
        options.startPath = start.c_str();
        FgSelectFile(chosen, 1024, &options, screen.get());
        FgSetModalStartHook(previous, nullptr);
        EXPECT_GT(modal.checked, 4);

        // Every filter panel (and the binary tracking options).
        int panels = 0;
        int tables = 0;
        for (CImgFilter* f : filters) {
            const std::string name = U(f->GetName(L"en"));
            std::string file = name;
            for (char& c : file)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            // A table filter's window is its panel.
            if (auto* measure = dynamic_cast<CLfAmeasure*>(f)) {
                ASSERT_NE(measure->table.window, 0u) << name;
                ++tables;
                CheckTexts(measure->table, lang + " table of " + name);
                EXPECT_GT(CheckMenuBars(measure->table, &measure->table, lang + "-table-menu-" + file), 0);
                Screenshot(measure->table, "textfit-" + lang + "-table-" + file);
            }
            auto* dialog = dynamic_cast<CFgUIDialog*>(f);
            if (!dialog) continue;
            ASSERT_NE(dialog->window, 0u) << name;
            ++panels;
            CheckTexts(*dialog, lang + " panel " + name);
            CheckMenuBars(*dialog, dialog, lang + "-panel-menu-" + file);
            Screenshot(*dialog, "textfit-" + lang + "-panel-" + file);
            if (auto* track = dynamic_cast<CLfTrack2d*>(f)) {
                track->ShowOptions();
                if (track->optionsUi.window) {
                    EXPECT_GT(CheckTexts(track->optionsUi, lang + " options of " + name), 0);
                    Screenshot(track->optionsUi, "textfit-" + lang + "-options-" + file);
                    track->optionsUi.Destroy();
                }
            }
        }
        EXPECT_GE(panels, 30);
        EXPECT_EQ(tables, 1);

        // The side panel's list: each name whole, or cut and ended with "…".
        CSidePanel& side = screen->sidePanel;
        ASSERT_GT(side.NameRoom(), 0);
        for (CImgFilter* f : filters) {
            const std::wstring full = f->GetName(language);
            const std::wstring shown = side.ShownName(f);
            EXPECT_LE(FgTextWidth(shown.c_str(), screen->font.height), side.NameRoom()) << U(full);
            if (shown != full) {
                ASSERT_FALSE(shown.empty()) << U(full);
                EXPECT_EQ(shown.back(), L'\u2026') << U(full);
                EXPECT_EQ(full.compare(0, shown.size() - 1, shown, 0, shown.size() - 1), 0) << U(full);
            }
        }
        for (size_t first = 0; first < filters.size(); first += side.fullRows ? side.fullRows : 1) {
            side.listScrollBar.position = static_cast<int32_t>(first);
            Screenshot(*screen, "textfit-" + lang + "-side-panel-" + std::to_string(first));
        }
        side.listScrollBar.position = 0;
    }
}

}  // namespace

/*
 * Lays out, draws and drives a tab control, and draws a labelled group frame. LayoutHeaders places
 * the headers left to right in control-relative coordinates whenever tabs or labels change, and
 * Draw lays them out again when the font height no longer matches. Selection always goes through
 * SelectTab, which hides the old page's controls and shows the new page's. A press on a header
 * selects that tab on release, and the left and right key states cycle through the tabs. RemoveTab
 * keeps current and pressedTab pointing at the same records as before the removal.
 */
#include "toolkit/fg_tab.h"

#include <GL/gl.h>

#include <algorithm>

#include "toolkit/fg_dialog.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_font.h"
#include "toolkit/fg_keys.h"

namespace {

// Font height used while the control has no parent screen.
constexpr uint64_t kDefaultFontHeight = 14;
const double kBlack[3] = {0, 0, 0};

// One-pixel lines as filled rectangles, so that they cover exactly their pixels.
void HLine(CFgScreen* s, int32_t x0, int32_t x1, int32_t y) {
    // Both ends are inclusive, so x0 == x1 gives a single pixel; a reversed range draws nothing.
    if (x0 <= x1) FgFillRect(s, x0, y, x1, y, kBlack);
}
void VLine(CFgScreen* s, int32_t x, int32_t y0, int32_t y1) {
    if (y0 <= y1) FgFillRect(s, x, y0, x, y1, kBlack);
}

// Stores an inclusive rectangle through the pointers given; 0 when it is empty.
int32_t StoreRect(int32_t l, int32_t t, int32_t r, int32_t b, int32_t* left, int32_t* top, int32_t* right,
                  int32_t* bottom) {
    // Inclusive bounds: l = 5, r = 4 gives width 0 and returns 0 without touching the outputs.
    if (r - l + 1 < 1 || b - t + 1 < 1) return 0;
    if (left) *left = l;
    if (top) *top = t;
    if (right) *right = r;
    if (bottom) *bottom = b;
    return 1;
}

}  // namespace

CFgUITab::~CFgUITab() {
    // The pages' controls may be gone already: only the records go.
    tabs.clear();
}

int32_t CFgUITab::FontHeight() const {
    return static_cast<int32_t>(parent ? parent->font.height : kDefaultFontHeight);
}

void CFgUITab::LayoutHeaders(size_t from) {
    const int32_t f = FontHeight();
    for (size_t i = from; i < tabs.size(); ++i) {
        FgTabRecord& t = tabs[i];
        // Each header spans rows 1 to f + 7; with f = 14 that is rows 1 to 21, which Draw checks
        // to detect a font change.
        t.y0 = 1;
        t.y1 = f + 7;
        // Headers are 2 pixels apart. With a first label 30 pixels wide, x0 = 1 and x1 = 35, so
        // the second header starts at 37. Each header depends only on the one before it, so laying
        // out from the changed index is enough.
        t.x0 = i == 0 ? 1 : tabs[i - 1].x1 + 2;
        t.x1 = t.x0 + FgTextWidth(t.label.c_str(), static_cast<uint64_t>(f)) + 4;
    }
}

void CFgUITab::ShowControls(const FgTabRecord& tab, uint32_t shown) {
    for (CFgUIObj* c : tab.controls)
        if (c) c->SetVisible(shown, 0);
}

int32_t CFgUITab::AddTab(const wchar_t* label) {
    // A null or empty label adds nothing. Only the new header needs a layout because the earlier
    // ones are unchanged.
    if (!label || !*label) return -1;
    FgTabRecord record;
    record.label = label;
    tabs.push_back(std::move(record));
    LayoutHeaders(tabs.size() - 1);
    // The first tab becomes current while it still has no controls. AddControl later shows each
    // control it is given.
    if (current < 0) current = 0;
    return TabCount() - 1;
}

int32_t CFgUITab::RemoveTab(int32_t index) {
    if (index < 0 || index >= TabCount()) return 0;
    // The controls are hidden before the record, and with it the list of controls, is erased.
    ShowControls(tabs[static_cast<size_t>(index)], 0);
    tabs.erase(tabs.begin() + index);
    // pressedTab keeps following the same record; a pending release of a removed header selects
    // nothing, because SelectTab rejects -1.
    if (pressedTab == index) {
        pressedTab = -1;
    } else if (pressedTab > index) {
        --pressedTab;
    }
    if (tabs.empty()) {
        current = -1;
    } else if (index < current) {
        --current;
    } else if (index == current) {
        current = std::min(index, TabCount() - 1);
        ShowControls(tabs[static_cast<size_t>(current)], 1);
    }
    // The headers after the removed one move left, so they are laid out again from its index.
    LayoutHeaders(static_cast<size_t>(index));
    RedrawParent();
    return 1;
}

void CFgUITab::RemoveAllTabs() {
    while (!tabs.empty()) RemoveTab(TabCount() - 1);
}

int32_t CFgUITab::SetTabLabel(int32_t index, const wchar_t* label) {
    if (index < 0 || index >= TabCount() || !label || !*label) return 0;
    // Only the layout changes here; nothing is repainted.
    tabs[static_cast<size_t>(index)].label = label;
    // Later headers follow this one.
    LayoutHeaders(static_cast<size_t>(index));
    return 1;
}

int32_t CFgUITab::AddControl(int32_t index, CFgUIObj* control) {
    if (index < 0 || index >= TabCount() || !control) return 0;
    tabs[static_cast<size_t>(index)].controls.push_back(control);
    // The control starts hidden unless its tab is current.
    control->SetVisible(index == current ? 1 : 0, 0);
    return 1;
}

int32_t CFgUITab::SelectTab(int32_t index, int32_t force) {
    if (index < 0 || index >= TabCount()) return 0;
    // With force, the current tab is selected again: its controls are shown again and the callback
    // receives the same index twice.
    if (!force && index == current) return 1;
    const int32_t old = current;
    // old is -1 when no tab was current. The old page is hidden before the new page is shown.
    if (old >= 0 && old < TabCount() && old != index) ShowControls(tabs[static_cast<size_t>(old)], 0);
    current = index;
    ShowControls(tabs[static_cast<size_t>(index)], 1);
    RedrawParent();
    // The callback runs after the repaint request, so it sees the new current index.
    if (callback) callback(this, data, index, old);
    return 1;
}

int32_t CFgUITab::GetPageRect(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const {
    // The page starts below the header strip. With x = 10, width = 100 and f = 14, the page runs
    // from left 12 to right 107, with top y + 21.
    return StoreRect(x + 2, y + 7 + FontHeight(), x + width - 3, y + height - 3, left, top, right, bottom);
}

// The parent's font height may differ once the control is attached, so every header is laid out
// again.
void CFgUITab::OnAttach() { LayoutHeaders(0); }

void CFgUITab::OnLButtonDown(int32_t px, int32_t py) {
    for (size_t i = 0; i < tabs.size(); ++i) {
        const FgTabRecord& t = tabs[i];
        // The press point is compared directly with the control-relative header rectangles. A
        // press outside every header does nothing.
        if (px >= t.x0 && px <= t.x1 && py >= t.y0 && py <= t.y1) {
            pressedTab = static_cast<int32_t>(i);
            pressing = 1;
            SetCapture();
            return;
        }
    }
}

void CFgUITab::OnLButtonUp(int32_t, int32_t) {
    // A release anywhere completes the press: the pressed tab is selected, and a press on the
    // current tab changes nothing.
    if (!pressing) return;
    pressing = 0;
    ReleaseCapture();
    const int32_t tab = pressedTab;
    pressedTab = -1;
    SelectTab(tab, 0);
}

void CFgUITab::OnKeyStateChanged() {
    const int32_t n = TabCount();
    // With fewer than two tabs there is nothing to cycle. Right wins when both states are set.
    if (n < 2) return;
    const uint16_t state = GetKeyState();
    // Right wraps from the last tab to 0. Left wraps from 0, or from -1 when no tab is current, to
    // the last tab.
    if (state & kFgKeyStateRight)
        SelectTab(current + 1 >= n ? 0 : current + 1, 0);
    else if (state & kFgKeyStateLeft)
        SelectTab(current <= 0 ? n - 1 : current - 1, 0);
}

void CFgUITab::Draw(CFgScreen* screen, CFgFont* font) {
    if (!font) return;
    if (!tabs.empty() && tabs[0].y1 != FontHeight() + 7) LayoutHeaders(0);
    const double* text = Color(enabled ? kFgColorLabel : kFgColorDisabledText);
    const double* face = Color(enabled && focused ? kFgColorFocusFace : kFgColorFace);
    const int32_t right = Right(), bottom = Bottom();
    const int32_t pageTop = y + FontHeight() + 7;
    // Drawing is limited to the control's rectangle. Both the scissor test and the stencil test
    // are switched off at the end.
    FgScissorRect(screen, x, y, right, bottom);
    // The page outline; its top edge stays open under the current header.
    const FgTabRecord* open = current >= 0 && current < TabCount() ? &tabs[static_cast<size_t>(current)] : nullptr;
    if (open) {
        // The gap runs from x + x0 to x + x1, and the open header's side lines close it off.
        HLine(screen, x, x + open->x0, pageTop);
        HLine(screen, x + open->x1, right, pageTop);
    } else {
        HLine(screen, x, right, pageTop);
    }
    HLine(screen, x, right, bottom);
    VLine(screen, x, pageTop, bottom);
    VLine(screen, right, pageTop, bottom);
    for (const FgTabRecord& t : tabs) {
        const int32_t l = x + t.x0, r = x + t.x1, tp = y + t.y0, bt = y + t.y1;
        HLine(screen, l, r, tp);
        VLine(screen, l, tp, bt);
        VLine(screen, r, tp, bt);
        // The current header has no bottom edge, so it opens into the page.
        if (&t != open) HLine(screen, l, r, bt);
    }
    // The focus face fills the inside of the open header down to its bottom row, where the edge is
    // missing.
    if (open && focused) FgFillRect(screen, x + open->x0 + 1, y + open->y0 + 1, x + open->x1 - 1, y + open->y1, face);
    glColor3dv(text);
    // Each label sits 3 pixels right of its header's left edge and 4 pixels below its top.
    for (const FgTabRecord& t : tabs) font->DrawText(x + 3 + t.x0, y + 4 + t.y0, t.label.c_str());
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
}

// The headers, laid out from their texts, end inside the control.
int32_t CFgUITab::TextFitWidth(const CFgFont*) const { return tabs.empty() ? 0 : tabs.back().x1 + 2; }

// The label starts 6 pixels in; the frame's top edge goes on after it.
int32_t CFgUIGroup::TextFitWidth(const CFgFont* font) const {
    // 6 pixels of frame before the label and 6 after it; 0 without a font or a label.
    return font && !label.empty() ? 6 + font->TextWidth(label.c_str()) + 6 : 0;
}

int32_t CFgUIGroup::GetInnerRect(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const {
    // The inner area begins below the label row.
    const int32_t f = static_cast<int32_t>(parent ? parent->font.height : kDefaultFontHeight);
    return StoreRect(x + 2, y + 2 + f, x + width - 3, y + height - 3, left, top, right, bottom);
}

void CFgUIGroup::Draw(CFgScreen* screen, CFgFont* font) {
    if (!font) return;
    const int32_t f = static_cast<int32_t>(font->height);
    const int32_t right = Right(), bottom = Bottom();
    FgScissorRect(screen, x, y, right, bottom);
    glColor3dv(Color(enabled ? kFgColorLabel : kFgColorDisabledText));
    // DrawText's result is taken as the label width, so the frame's top edge resumes right where
    // the label ends.
    const int32_t labelEnd = x + 6 + font->DrawText(x + 6, y, label.c_str());
    // One strip around the control from the label's left to its right end,
    // with its top edge through the label's middle.
    const int32_t top = y + (f - 1) / 2;
    // A 3-pixel stub covers x to x + 2, which leaves a gap from x + 3 to x + 5 before the label
    // starts at x + 6.
    HLine(screen, x, x + 2, top);
    VLine(screen, x, top, bottom);
    HLine(screen, x, right, bottom);
    VLine(screen, right, top, bottom);
    HLine(screen, labelEnd, right, top);
    glDisable(GL_SCISSOR_TEST);
}

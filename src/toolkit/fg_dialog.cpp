/*
 * Implements the control container and the dialog built on it. The container keeps its children in
 * a doubly linked list, and that one order serves three uses: it is the paint order, it is the
 * hit-test order read backwards, and it is the tab order. The focused, hovered and captured
 * pointers all point into that list, and RemoveChild clears them so none outlives a child's
 * membership. Mouse events pass through RouteTarget, which picks the child, updates focus and
 * hover, and hands on coordinates relative to the child; the dialog passes key events to its
 * focused child. FitTexts widens children to fit their text, and CFgUIDialog adds the resulting
 * growth to the client width in Create and RefitTexts.
 */
#include "toolkit/fg_dialog.h"

#include <GL/gl.h>

#include <algorithm>
#include <vector>

#include "platform/plat_window.h"

namespace {

// Row i is the RGB triple of colour index i, in the order of the kFgColor indices, each component
// in 0..1 as glColor3dv takes it.
const double kDefaultColors[8][3] = {
    {0, 0, 0}, {1, 1, 1}, {0.8, 0.95, 0.95}, {0, 0, 0}, {0, 0, 0}, {0.9, 0.9, 0.9}, {0.8, 0.95, 0.95}, {0.7, 0.7, 0.7},
};
// Character code OnKeyUp compares with to focus the first tab stop when no child has the focus.
constexpr uint16_t kKeyTab = 9;

}  // namespace

// Each container copies the defaults into its own table, so changing one dialog's colours leaves
// every other dialog alone.
CFgUICtrl::CFgUICtrl() {
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 3; ++c) colors[i][c] = kDefaultColors[i][c];
    font.Create(14, nullptr);
}

// RemoveChild unlinks the current head on each pass, so the loop ends once the list is empty;
// children are only detached (parent cleared), not deleted here.
CFgUICtrl::~CFgUICtrl() {
    while (first) RemoveChild(first);
}

namespace {

// The most a push keeps of the space that was between two children.
constexpr int32_t kFitGap = 4;

// Vertical overlap on half-open row ranges: y 10 with height 20 covers rows 10..29 and shares row
// 29 with y 29, but not with y 30.
bool SharesRows(const CFgUIObj* a, const CFgUIObj* b) { return a->y < b->y + b->height && b->y < a->y + a->height; }

// Containment with touching edges allowed; a child never holds itself, but two different children
// with identical rectangles hold each other both ways.
bool HoldsChild(const CFgUIObj* outer, const CFgUIObj* inner) {
    return outer != inner && outer->x <= inner->x && outer->y <= inner->y &&
           outer->x + outer->width >= inner->x + inner->width && outer->y + outer->height >= inner->y + inner->height;
}

// `moved` ended at `oldEnd` and now ends at its right edge: what follows it
// in its rows is pushed right as far as it must to keep the space it had
// (at most kFitGap), and so on along the row.
void PushAlong(const std::vector<CFgUIObj*>& children, CFgUIObj* moved, int32_t oldEnd) {
    // A child that did not grow past its old end pushes nothing.
    const int32_t newEnd = moved->x + moved->width;
    if (newEnd <= oldEnd) return;
    std::vector<CFgUIObj*> along;
    // Candidates start at or after the old end, share rows with the moved child, and are neither
    // inside it nor around it.
    for (CFgUIObj* c : children)
        if (c != moved && c->x >= oldEnd && SharesRows(c, moved) && !HoldsChild(c, moved) && !HoldsChild(moved, c))
            along.push_back(c);
    for (CFgUIObj* c : along) {
        // What a holder pushed along holds goes with it.
        if (std::any_of(along.begin(), along.end(), [c](const CFgUIObj* h) { return HoldsChild(h, c); })) continue;
        // The old gap is kept up to kFitGap: with old end 100 and new end 110, a child at 103 goes
        // to 113; a child at 120 wants 114, stays put, and the wider gap absorbs the growth.
        const int32_t wanted = newEnd + std::min(c->x - oldEnd, kFitGap);
        if (wanted <= c->x) continue;
        const int32_t dx = wanted - c->x;
        const int32_t cEnd = c->x + c->width;
        // Children held by c move by the same dx before c does, so they stay inside it; the any_of
        // test above keeps them from being pushed a second time.
        for (CFgUIObj* inner : children)
            if (HoldsChild(c, inner)) inner->SetRect(inner->x + dx, inner->y, inner->width, inner->height);
        c->SetRect(wanted, c->y, c->width, c->height);
        // Recurses with c's own old end so the push carries on along the row.
        PushAlong(children, c, cEnd);
    }
}

}  // namespace

int32_t CFgUICtrl::FitTexts() {
    std::vector<CFgUIObj*> children;
    // Right ends are summed in 64 bits so that x + width cannot overflow int32.
    int64_t rightBefore = 0;
    for (CFgUIObj* c = first; c; c = c->next) {
        children.push_back(c);
        rightBefore = std::max<int64_t>(rightBefore, static_cast<int64_t>(c->x) + c->width);
    }
    // What each child holds (group frames, tab pages) before anything moves,
    // with the space it leaves after each.
    struct Held {
        CFgUIObj* outer;
        CFgUIObj* inner;
        int32_t gap;
    };
    std::vector<Held> held;
    for (CFgUIObj* outer : children)
        for (CFgUIObj* inner : children)
            if (HoldsChild(outer, inner))
                held.push_back({outer, inner, std::min(outer->x + outer->width - (inner->x + inner->width), kFitGap)});
    // Left to right, so that a child pushed along is measured where it ends up.
    std::stable_sort(children.begin(), children.end(), [](const CFgUIObj* a, const CFgUIObj* b) { return a->x < b->x; });
    for (CFgUIObj* grown : children) {
        // A child not placed yet (no rectangle) is fitted once it is.
        const int32_t need = grown->width > 0 && grown->height > 0 ? grown->TextFitWidth(&font) : 0;
        // Text that already fits, or no text (0), leaves the child as it is; fitting never narrows
        // a child.
        if (need <= grown->width) continue;
        const int32_t oldEnd = grown->x + grown->width;
        grown->SetRect(grown->x, grown->y, need, grown->height);
        PushAlong(children, grown, oldEnd);
    }
    // A holder widens as far as it must to hold what it held, with its space.
    for (bool more = true; more;) {
        more = false;
        for (const Held& h : held) {
            // Example: an inner child ending at 250 with gap 4, inside a holder at x 100, wants a
            // width of 154.
            const int32_t wanted = h.inner->x + h.inner->width + h.gap - h.outer->x;
            if (wanted <= h.outer->width) continue;
            const int32_t oldEnd = h.outer->x + h.outer->width;
            h.outer->SetRect(h.outer->x, h.outer->y, wanted, h.outer->height);
            PushAlong(children, h.outer, oldEnd);
            more = true;
        }
    }
    int64_t rightAfter = 0;
    for (const CFgUIObj* c : children) rightAfter = std::max<int64_t>(rightAfter, static_cast<int64_t>(c->x) + c->width);
    // Clamped at 0, so a layout whose right end did not move yields 0.
    return static_cast<int32_t>(std::max<int64_t>(rightAfter - rightBefore, 0));
}

// A null child, or one already in any container, is ignored. The child is appended, so it paints
// last and is hit-tested first; OnAttach runs after linking, so parent is already set when it
// reads colors.
void CFgUICtrl::AddChild(CFgUIObj* child) {
    if (!child || child->parent) return;
    child->previous = last;
    child->next = nullptr;
    if (last)
        last->next = child;
    else
        first = child;
    last = child;
    child->parent = this;
    child->OnAttach();
}

void CFgUICtrl::RemoveChild(CFgUIObj* child) {
    // Only children of this container are unlinked.
    if (!child || child->parent != this) return;
    if (child->previous)
        child->previous->next = child->next;
    else
        first = child->next;
    if (child->next)
        child->next->previous = child->previous;
    else
        last = child->previous;
    // The container's pointers to the child are cleared, and capture is released through the child
    // while its parent is still set.
    if (focused == child) focused = nullptr;
    if (hovered == child) hovered = nullptr;
    if (captured == child) child->ReleaseCapture();
    child->next = child->previous = nullptr;
    child->parent = nullptr;
}

void CFgUICtrl::Redraw() {
    // Nothing is painted without an owner, while the owner defers redraws, or when BeginPaint
    // fails; children are painted in list order between the background and the overlay.
    if (!owner || owner->DeferRedraw() || !owner->BeginPaint()) return;
    FgExchangeSharedPages(&font);
    DrawBackground();
    for (CFgUIObj* child = first; child; child = child->next)
        if (child->visible) child->Draw(owner, &font);
    DrawOverlay();
    FgExchangeSharedPages(&font);
    owner->EndPaint(1);
}

int32_t CFgUICtrl::SetFocus(CFgUIObj* child) {
    // Returns 0 for a child of another container or when the focus would not change; null clears
    // the focus. The old child is unfocused first and learns which child takes over.
    if ((child && child->parent != this) || child == focused) return 0;
    CFgUIObj* old = focused;
    focused = child;
    if (old) {
        old->focused = 0;
        old->OnKillFocus(child);
    }
    if (child) {
        child->focused = 1;
        child->OnSetFocus();
    }
    Redraw();
    return 1;
}

bool CFgUICtrl::Eligible(const CFgUIObj* child) { return child->visible && child->enabled && child->tabStop; }

// The walk visits every child once, ending on the focused child itself, so
// it keeps the focus only when no other child qualifies.
void CFgUICtrl::FocusNext() {
    if (!first) return;
    // Starts after the focused child, or at the head, and wraps at the end: with A, B, C and B
    // focused, it tries C, then A, then B; the outer loop only counts the steps.
    CFgUIObj* child = focused && focused->next ? focused->next : first;
    for (CFgUIObj* c = first; c; c = c->next) {
        if (Eligible(child)) {
            SetFocus(child);
            return;
        }
        child = child->next ? child->next : first;
    }
    SetFocus(nullptr);
}

void CFgUICtrl::FocusPrevious() {
    if (!last) return;
    // Mirrors FocusNext, walking backwards from the child before the focus and wrapping to the
    // tail.
    CFgUIObj* child = focused && focused->previous ? focused->previous : last;
    for (CFgUIObj* c = first; c; c = c->next) {
        if (Eligible(child)) {
            SetFocus(child);
            return;
        }
        child = child->previous ? child->previous : last;
    }
    SetFocus(nullptr);
}

void CFgUICtrl::EnableAll(int32_t enable) {
    const uint32_t on = enable ? 1 : 0;
    // OnEnableAll can keep the children from changing, but the enabled flags of the container and
    // its owner change regardless. A child refusing through CanEnable keeps its state; a focused
    // child that is disabled passes the focus on, and FocusNext skips it because its flag is
    // already 0.
    if (OnEnableAll(enable)) {
        for (CFgUIObj* child = first; child; child = child->next) {
            if (!child->CanEnable(enable)) continue;
            child->enabled = on;
            if (!on && focused == child) FocusNext();
        }
    }
    if (owner) owner->enabled = on;
    enabled = on;
    Redraw();
}

CFgUIObj* CFgUICtrl::RouteTarget(int32_t x, int32_t y, Press press) {
    // A captured child receives every mouse event, even outside its rectangle; otherwise the
    // target is the last visible, enabled child under the point, which is the topmost one drawn.
    CFgUIObj* target = captured;
    for (CFgUIObj* c = last; c && !target; c = c->previous)
        if (c->visible && c->enabled && c->Contains(x, y)) target = c;
    if (!target) {
        if (CFgUIObj* old = hovered) {
            hovered = nullptr;
            old->OnMouseLeave();
        }
        return nullptr;
    }
    // A left press focuses only tab stops, while right and middle presses focus any target; moves,
    // releases and the wheel never change the focus.
    if ((press == Press::Left && target->tabStop) || press == Press::Other) SetFocus(target);
    if (target != hovered) {
        CFgUIObj* old = hovered;
        hovered = target;
        // The old child gets OnMouseLeave before the new child gets OnMouseEnter.
        if (old) old->OnMouseLeave();
        target->OnMouseEnter();
    }
    return target;
}

void CFgUICtrl::RouteMouseMove(int32_t x, int32_t y) {
    // Points reach the child relative to its top-left corner: (30, 40) on a child at (10, 20)
    // arrives as (20, 20).
    if (CFgUIObj* t = RouteTarget(x, y, Press::None)) t->OnMouseMove(x - t->x, y - t->y);
}
void CFgUICtrl::RouteLButtonDown(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::Left)) t->OnLButtonDown(x - t->x, y - t->y);
}
void CFgUICtrl::RouteLButtonUp(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::None)) t->OnLButtonUp(x - t->x, y - t->y);
}
void CFgUICtrl::RouteRButtonDown(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::Other)) t->OnRButtonDown(x - t->x, y - t->y);
}
void CFgUICtrl::RouteRButtonUp(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::None)) t->OnRButtonUp(x - t->x, y - t->y);
}
void CFgUICtrl::RouteMButtonDown(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::Other)) t->OnMButtonDown(x - t->x, y - t->y);
}
void CFgUICtrl::RouteMButtonUp(int32_t x, int32_t y) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::None)) t->OnMButtonUp(x - t->x, y - t->y);
}
void CFgUICtrl::RouteMouseWheel(int32_t x, int32_t y, int32_t notches) {
    if (CFgUIObj* t = RouteTarget(x, y, Press::None)) t->OnMouseWheel(x - t->x, y - t->y, notches);
}

CFgUIDialog::CFgUIDialog() {
    // The dialog is its own owner screen, so container redraws and the font paint into this
    // window.
    owner = this;
    font.AttachToScreen(this);
}

CFgUIDialog::~CFgUIDialog() {
    font.DetachFromScreen();
    Destroy();
}

void CFgUIDialog::DrawBackground() {
    // The quad spans -1..1 on both axes, filling the view with the face colour before the children
    // draw.
    glColor3dv(colors[kFgColorFace]);
    glBegin(GL_QUADS);
    glVertex2d(-1, -1);
    glVertex2d(1, -1);
    glVertex2d(1, 1);
    glVertex2d(-1, 1);
    glEnd();
}

// Redraw requests on the screen side go to the container's painting.
void CFgUIDialog::Redraw() { CFgUICtrl::Redraw(); }

int32_t CFgUIDialog::Create(int32_t x, int32_t y, uint64_t width, uint64_t height, const wchar_t* title, uint32_t style,
                            CFgScreen* parent) {
    // Only a titled window that is not a popup fits its texts, adding the growth to the client
    // width: a width of 300 with children pushed 12 pixels further right gives 312.
    if (title && style != kFgStylePopup) width += static_cast<uint64_t>(FitTexts());
    return CFgScreen::Create(x, y, width, height, title, style, parent);
}

void CFgUIDialog::RefitTexts(uint64_t designWidth) {
    const uint64_t fitted = (designWidth ? designWidth : width) + static_cast<uint64_t>(FitTexts());
    // Nothing changes without a window, when the width stays the same, or when the width does not
    // fit the int32 the platform call takes.
    if (!window || fitted == width || fitted > INT32_MAX) return;
    // A fixed screen keeps the size it is given here through the size message.
    width = fitted;
    PlatSetWindowSize(window, static_cast<int32_t>(fitted), static_cast<int32_t>(height));
}

CFgUIObj* CFgUIDialog::KeyTarget() const {
    // A hidden or disabled focused child receives no keys.
    return focused && focused->visible && focused->enabled ? focused : nullptr;
}

void CFgUIDialog::OnSpecialKeyDown(uint32_t code) {
    if (CFgUIObj* t = KeyTarget()) t->OnSpecialKeyDown(code);
}
void CFgUIDialog::OnSpecialKeyUp(uint32_t code) {
    if (CFgUIObj* t = KeyTarget()) t->OnSpecialKeyUp(code);
}
void CFgUIDialog::OnKeyStateChanged() {
    if (CFgUIObj* t = KeyTarget()) t->OnKeyStateChanged();
}
void CFgUIDialog::OnKeyRepeat() {
    if (CFgUIObj* t = KeyTarget()) t->OnKeyRepeat();
}
void CFgUIDialog::OnKeyDown(uint16_t key) {
    if (CFgUIObj* t = KeyTarget()) t->OnKeyDown(key);
}
void CFgUIDialog::OnKeyUp(uint16_t key) {
    // A focused child that is hidden or disabled swallows Tab, since the fallback runs only when
    // nothing is focused.
    if (CFgUIObj* t = KeyTarget())
        t->OnKeyUp(key);
    else if (!focused && key == kKeyTab)
        FocusNext();
}
void CFgUIDialog::OnChar(uint16_t character) {
    if (CFgUIObj* t = KeyTarget()) t->OnChar(character);
}

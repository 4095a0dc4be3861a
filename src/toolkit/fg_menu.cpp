/*
 * Builds a tree of popup menus from menu text and tracks it modally. FgTrackPopupMenu creates a
 * CFgUIMenuCtrl record whose root menu parses the text, and every submenu shares the record's ctrl
 * pointer. It then shows the root, gives it the mouse capture and dispatches messages until a
 * handler sets done. Only the menu named in ctrl->active reacts to input, and a release over an
 * ancestor menu is handed on through ChainMenuAt. Highlighting a row keeps ctrl->currentId equal
 * to the id that row would choose, so ending the loop just returns currentId, which is -1 for
 * nothing.
 */
#include "toolkit/fg_menu.h"

#include <GL/gl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>

#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "toolkit/fg_dialog.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_keys.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_text_columns.h"

namespace {

constexpr size_t kMaxIdCharacters = 31;
const double kWhite[3] = {1, 1, 1};
const double kBlack[3] = {0, 0, 0};

// Columns by the font's own width rule: a half-width character takes one,
// any other two (as the label is drawn).
uint64_t LabelColumns(const std::wstring& label) {
    uint64_t n = 0;
    // For example, a label of two ASCII letters and one full-width kana counts 1 + 1 + 2 = 4
    // columns.
    for (wchar_t c : label) n += static_cast<uint64_t>(FgCharCells(c));
    return n;
}

// The id field of a plain item. Negative ids are greyed items (-2); a field
// longer than 31 characters or a positive id beyond 32 bits is malformed.
bool ParseId(const wchar_t* begin, const wchar_t* end, int32_t* id) {
    const size_t length = static_cast<size_t>(end - begin);
    // The field is copied into a zero-filled buffer of 32 characters so wcstoll sees a terminated
    // string; this length check keeps the copy inside it.
    if (length > kMaxIdCharacters) return false;
    if (length == 0) {
        *id = 0;
        return true;
    }
    wchar_t field[kMaxIdCharacters + 1] = {};
    std::copy(begin, end, field);
    // errno is cleared so that a later ERANGE can only come from this conversion.
    errno = 0;
    const long long value = std::wcstoll(field, nullptr, 10);
    // Any negative value, even one too large for long long, marks the item greyed, so "-7" and
    // "-99999999999999999999" both give -2; only positive overflow, such as "4294967296", fails
    // the parse.
    if (value < 0) {
        *id = -2;
        return true;
    }
    if (errno == ERANGE || value > INT32_MAX) return false;
    *id = static_cast<int32_t>(value);
    return true;
}

// Submenu items (-1) and greyed items (-2) both map to -1, so highlighting or activating them
// never reports a choice.
int32_t ChosenId(int32_t id) { return id < 0 ? -1 : id; }

}  // namespace

CFgUIMenu::CFgUIMenu() = default;

CFgUIMenu::~CFgUIMenu() {
    // The items go first, so each submenu's window is destroyed by its own destructor before this
    // menu's window.
    items.clear();
    font.DetachFromScreen();
    Destroy();
}

int32_t CFgUIMenu::Build(const wchar_t* text, CFgUIMenu* parent) {
    items.clear();
    columns = 0;
    parentMenu = parent;
    highlighted = -1;
    // A null text is a valid, empty menu.
    if (!text) return 1;
    if (Parse(text, text + std::wcslen(text))) return 1;
    // Parse may have pushed items before it failed; they are discarded so a malformed text leaves
    // nothing behind.
    items.clear();
    columns = 0;
    return 0;
}

int32_t CFgUIMenu::Parse(const wchar_t* p, const wchar_t* end) {
    bool anySubmenu = false;
    // A '}' at a line start ends the menu; inside a submenu's range the matching brace is already
    // excluded, so that parse runs to the range's end.
    while (p < end && *p != L'}') {
        const wchar_t* tab = std::find(p, end, L'\t');
        // Text after the last item that has no TAB is ignored, and the parse still succeeds.
        if (tab == end) break;
        Item item;
        item.label.assign(p, tab);
        const wchar_t* q = tab + 1;
        if (q == end) return 0;
        const wchar_t* field = q;
        const wchar_t* subBegin = nullptr;
        const wchar_t* subEnd = nullptr;
        while (q < end && *q != L'\n') {
            // Only the first '{' of a line opens a submenu, and depth counts nested ones. For
            // "File\t{\nOpen\t1\n}\n" the range runs from after '{' to just before the matching
            // '}', and scanning resumes at the LF after it.
            if (*q == L'{' && !subBegin) {
                int depth = 1;
                const wchar_t* r = q + 1;
                for (; r < end; ++r) {
                    if (*r == L'{') ++depth;
                    if (*r == L'}' && --depth == 0) break;
                }
                if (r == end) return 0;
                subBegin = q + 1;
                subEnd = r;
                q = r + 1;
                continue;
            }
            ++q;
        }
        if (q == end) return 0;  // every line ends with LF
        if (subBegin) {
            // The submenu's lines start after the "{" or after an LF right behind it.
            if (subBegin < subEnd && *subBegin == L'\n') ++subBegin;
            item.id = -1;
            item.submenu = std::make_unique<CFgUIMenu>();
            // The submenu takes ctrl from this menu, so ctrl must be set before parsing starts, as
            // FgTrackPopupMenu does before Build.
            item.submenu->ctrl = ctrl;
            item.submenu->parentMenu = this;
            // A failure anywhere deeper fails the whole parse; the local item and its submenu are
            // dropped unpushed.
            if (!item.submenu->Parse(subBegin, subEnd)) return 0;
            anySubmenu = true;
        } else if (!ParseId(field, q, &item.id)) {
            return 0;
        }
        // Labels of submenu items count too; the 2 extra columns for the mark are added once,
        // after the loop.
        columns = std::max(columns, LabelColumns(item.label));
        items.push_back(std::move(item));
        p = q + 1;
    }
    // One blank column between the widest label and the submenu mark, one for the mark.
    if (anySubmenu) columns += 2;
    return 1;
}

int32_t CFgUIMenu::Show(int32_t px, int32_t py, CFgScreen* owner, int32_t initialRow) {
    if (px < 0 || py < 0 || !ctrl) return 0;
    // An out-of-range initial row, including -1, means no highlight.
    highlighted = initialRow >= 0 && initialRow < Count() ? initialRow : -1;
    // A menu shown before keeps its window, size and font; it is only shown again and repainted.
    if (window) {
        PlatShowWindow(window, true);
        Redraw();
        return 1;
    }
    const uint64_t h = ctrl->fontHeight;
    // Each column is half the font height, with 2 pixels of border on each side: 10 columns at
    // height 16 give 10 * 16 / 2 + 4 = 84 pixels, and rows of h + 2 pixels make 3 items 3 * 18 + 2
    // = 56 high.
    const uint64_t w = columns * h / 2 + 4;
    const uint64_t hh = items.size() * (h + 2) + 2;
    if (w > INT32_MAX || hh > INT32_MAX) return 0;
    if (!Create(px, py, w, hh, L"", kFgStylePopup, owner)) return 0;
    // Without a font nothing can be drawn, so the new window is destroyed again and Show fails.
    if (!font.Create(h, nullptr)) {
        Destroy();
        return 0;
    }
    font.AttachToScreen(this);
    // rowHeight stays 0 until a window and font exist, and RowAt and Redraw treat 0 as nothing to
    // hit or draw.
    rowHeight = static_cast<int32_t>(h + 2);
    Redraw();
    return 1;
}

void CFgUIMenu::HideSubmenus() {
    for (Item& item : items)
        if (item.submenu && item.submenu->window && item.submenu->shown) item.submenu->Hide();
}

void CFgUIMenu::Hide() {
    HideSubmenus();
    // The capture is released only when this menu holds it, so hiding an inactive menu leaves the
    // active one's capture alone.
    if (window && PlatGetCapture() == window) PlatReleaseCapture();
    highlighted = -1;
    if (window) PlatShowWindow(window, false);
}

void CFgUIMenu::Clear() {
    items.clear();
    columns = 0;
    highlighted = -1;
    font.DetachFromScreen();
    Destroy();
    rowHeight = 0;
}

void CFgUIMenu::MakeActive() {
    ctrl->active = this;
    // With the capture, mouse messages come to this menu in its own client coordinates even over
    // another menu of the chain; ChainMenuAt maps them.
    PlatSetCapture(window);
}

void CFgUIMenu::HideTree() {
    // Hiding the root also hides every open submenu through HideSubmenus, and done = 1 ends the
    // loop in FgTrackPopupMenu with nothing chosen.
    ctrl->root.Hide();
    ctrl->currentId = -1;
    ctrl->done = 1;
}

int32_t CFgUIMenu::RowAt(int32_t px, int32_t py) const {
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    // Rows start 2 pixels inside the border, and the last 2 pixels of each row are a gap. With
    // rowHeight 18, py = 19 gives (19 - 2) % 18 = 17 > 15, a gap, while py = 20 gives row 1.
    if (rowHeight <= 0 || px < 2 || px > w - 3 || py < 2 || py > h - 3) return -1;
    if ((py - 2) % rowHeight > rowHeight - 3) return -1;
    const int32_t row = (py - 2) / rowHeight;
    return row < Count() ? row : -1;
}

void CFgUIMenu::Highlight(int32_t row) {
    highlighted = row;
    // currentId follows the highlight, so whatever ends the loop next returns this row's id.
    ctrl->currentId = row >= 0 ? ChosenId(items[static_cast<size_t>(row)].id) : -1;
    Redraw();
}

CFgUIMenu* CFgUIMenu::ChainMenuAt(int32_t px, int32_t py, int32_t* cx, int32_t* cy) {
    // The point becomes a desktop position in 64 bits and is then taken relative to each menu of
    // the parent chain; only this menu and its ancestors are searched, and hidden ones are
    // skipped.
    const int64_t dx = static_cast<int64_t>(x) + px, dy = static_cast<int64_t>(y) + py;
    for (CFgUIMenu* m = this; m; m = m->parentMenu) {
        if (!m->window || !m->shown) continue;
        const int64_t lx = dx - m->x, ly = dy - m->y;
        if (lx >= 0 && ly >= 0 && lx < static_cast<int64_t>(m->width) && ly < static_cast<int64_t>(m->height)) {
            *cx = static_cast<int32_t>(lx);
            *cy = static_cast<int32_t>(ly);
            return m;
        }
    }
    return nullptr;
}

void CFgUIMenu::OpenSubmenu(int32_t row, int32_t initialRow) {
    HideSubmenus();
    CFgUIMenu* sub = items[static_cast<size_t>(row)].submenu.get();
    // The submenu overlaps this menu's right edge by half a row and starts level with the row's
    // top.
    const int32_t sx = x + static_cast<int32_t>(width) - rowHeight / 2;
    const int32_t sy = y + 2 + row * rowHeight;
    if (!sub->Show(sx, sy, this, initialRow)) {
        // When the submenu cannot be shown, this menu stays active with nothing chosen.
        ctrl->currentId = -1;
        return;
    }
    // If the keys opened the submenu with its first row highlighted, currentId takes that row's id
    // at once.
    ctrl->currentId = sub->highlighted >= 0 ? ChosenId(sub->items[static_cast<size_t>(sub->highlighted)].id) : -1;
    sub->MakeActive();
}

void CFgUIMenu::Activate() {
    if (highlighted < 0 || highlighted >= Count()) return;
    const Item& item = items[static_cast<size_t>(highlighted)];
    if (item.id == -2) return;
    // A submenu opens with no row highlighted; a plain item ends tracking, and its id is already
    // in currentId from Highlight.
    if (item.submenu)
        OpenSubmenu(highlighted, -1);
    else
        ctrl->done = 1;
}

void CFgUIMenu::OnMouseMove(int32_t px, int32_t py) {
    // Only the active menu, the one holding the capture, reacts to input.
    if (!ctrl || ctrl->active != this) return;
    const int32_t row = RowAt(px, py);
    // A point in a gap or outside the rows keeps the current highlight.
    if (row >= 0 && row != highlighted) Highlight(row);
}

void CFgUIMenu::OnLButtonDown(int32_t px, int32_t py) {
    if (!ctrl || ctrl->active != this) return;
    int32_t cx, cy;
    // A press outside this menu and its ancestors closes the whole tree; a press inside acts only
    // on its release.
    if (!ChainMenuAt(px, py, &cx, &cy)) HideTree();
}

void CFgUIMenu::OnLButtonUp(int32_t px, int32_t py) {
    if (!ctrl || ctrl->active != this) return;
    int32_t cx, cy;
    CFgUIMenu* m = ChainMenuAt(px, py, &cx, &cy);
    if (!m) return;
    if (m == this) {
        // The release acts on the row under the pointer.
        OnMouseMove(px, py);
        Activate();
        return;
    }
    // A release over an ancestor closes this menu and makes that ancestor active. The move, press
    // and release are then replayed in the ancestor's coordinates, so it acts as if it had taken
    // the click itself; a release outside the chain does nothing.
    Hide();
    ctrl->currentId = -1;
    m->MakeActive();
    m->OnMouseMove(cx, cy);
    m->OnLButtonDown(cx, cy);
    m->OnLButtonUp(cx, cy);
}

void CFgUIMenu::OnRButtonUp(int32_t px, int32_t py) {
    if (!ctrl || ctrl->active != this) return;
    OnMouseMove(px, py);
    Hide();
    // On the root, tracking ends with currentId as the last highlight left it, so a right release
    // over a plain item chooses it; a submenu instead steps back to its parent with nothing
    // chosen.
    if (this == &ctrl->root) {
        ctrl->done = 1;
        return;
    }
    ctrl->currentId = -1;
    parentMenu->MakeActive();
}

void CFgUIMenu::OnKeyStateChanged() {
    if (!ctrl || ctrl->active != this) return;
    const uint16_t state = GetKeyState();
    if (state & kFgKeyStateDown) {
        // Down from no highlight (-1) moves to the first row; at the last row it stays.
        if (highlighted < Count() - 1) Highlight(highlighted + 1);
    } else if (state & kFgKeyStateUp) {
        // Up at the first row, or with no highlight, closes the tree only on a root whose record
        // has closeOnUp set; anywhere else it does nothing.
        if (highlighted > 0)
            Highlight(highlighted - 1);
        else if (this == &ctrl->root && ctrl->closeOnUp)
            HideTree();
    } else if (state & kFgKeyStateRight) {
        if (highlighted >= 0 && items[static_cast<size_t>(highlighted)].submenu) {
            // The Right bit is cleared from the key state once used, and the submenu opens with
            // its first row highlighted.
            SetKeyState(static_cast<uint16_t>(state & ~kFgKeyStateRight));
            OpenSubmenu(highlighted, 0);
        }
    } else if (state & kFgKeyStateLeft) {
        // Left closes a submenu back to its parent; on the root it does nothing.
        if (parentMenu) {
            SetKeyState(static_cast<uint16_t>(state & ~kFgKeyStateLeft));
            Hide();
            ctrl->currentId = -1;
            parentMenu->MakeActive();
        }
    }
}

void CFgUIMenu::OnChar(uint16_t character) {
    if (!ctrl || ctrl->active != this) return;
    // Character 10 (LF) and 32 (space) act on the highlight as a release does; 27 (Escape) closes
    // the tree.
    if (character == 10 || character == 32)
        Activate();
    else if (character == 27)
        HideTree();
}

void CFgUIMenu::Redraw() {
    if (DeferRedraw()) return;
    if (!ctrl || rowHeight <= 0 || !BeginPaint()) return;
    FgExchangeSharedPages(&font);
    const int32_t w = static_cast<int32_t>(width), hh = static_cast<int32_t>(height);
    const int32_t h = static_cast<int32_t>(ctrl->fontHeight);
    const double* text = ctrl->textColor;
    const double* back = ctrl->backColor;
    double grey[3];
    // Greyed labels are drawn in the colour midway between text and background.
    for (int i = 0; i < 3; ++i) grey[i] = (text[i] + back[i]) / 2;
    FgDrawBevel(this, 0, 0, w - 1, hh - 1, back, kWhite, kBlack);
    FgScissorRect(this, 2, 2, w - 3, hh - 3);
    const int32_t cols = static_cast<int32_t>(columns);
    for (int32_t i = 0; i < Count(); ++i) {
        const Item& item = items[static_cast<size_t>(i)];
        const int32_t top = 2 + i * rowHeight;
        const double* color = item.id == -2 ? grey : text;
        if (i == highlighted) {
            // The highlight bar spans the label columns, (h / 2) * cols + 1 pixels from x = 2, and
            // the label on it is drawn in the background colour, inverting the row.
            FgFillRect(this, 2, top, (h / 2) * cols + 1, top + h - 1, text);
            color = back;
        }
        glColor3dv(color);
        font.DrawText(2, top, item.label.c_str());
        // The submenu mark is a block filling the last column, up to 4 pixels from the right edge,
        // in the row's label colour.
        if (item.submenu) FgFillRect(this, (cols - 1) * (h / 2) + 2, top + 1, w - 4, top + h - 2, color);
    }
    glDisable(GL_SCISSOR_TEST);
    FgExchangeSharedPages(&font);
    EndPaint(1);
}

int32_t FgTrackPopupMenu(const wchar_t* text, int32_t x, int32_t y, CFgUICtrl* container, CFgScreen* owner,
                         int32_t initialRow) {
    // The record holds a whole screen with its font: too large for the stack.
    auto record = std::make_unique<CFgUIMenuCtrl>();
    CFgUIMenuCtrl& rec = *record;
    if (container) {
        // Without a container, the record's defaults apply: height 16 and black text on white.
        rec.fontHeight = container->font.height;
        std::copy(container->colors[kFgColorLabel], container->colors[kFgColorLabel] + 3, rec.textColor);
        std::copy(container->colors[kFgColorFace], container->colors[kFgColorFace] + 3, rec.backColor);
    }
    rec.closeOnUp = 1;
    // ctrl is set before Build, because Parse copies it into each submenu.
    rec.root.ctrl = &rec;
    if (!rec.root.Build(text, nullptr)) return -1;
    int32_t row = -1;
    if (initialRow >= 0 && initialRow < rec.root.Count()) {
        // An initial row sets currentId at once, so pressing Enter or space straight away chooses
        // it.
        row = initialRow;
        rec.currentId = ChosenId(rec.root.items[static_cast<size_t>(row)].id);
    }
    // A menu that cannot be shown chose nothing.
    if (!rec.root.Show(x, y, owner, row)) return -1;
    // The root takes input and capture before the modal-start hook is told the loop has begun.
    rec.root.MakeActive();
    FgNotifyModalStart(&rec.root);
    PlatMessage message;
    while (!rec.done) {
        // When the message wait fails or returns the quit message, the quit flag is set and
        // nothing is chosen.
        if (PlatGetMessage(&message) <= 0) {
            g_QuitRequested.store(1);
            rec.currentId = -1;
            break;
        }
        PlatDispatchMessage(message);
        // A loop nested in the dispatch took the quit message.
        if (g_QuitRequested.load()) {
            rec.currentId = -1;
            break;
        }
    }
    // Clear destroys the root window and, through its items, every submenu window before the
    // record is freed.
    PlatReleaseCapture();
    rec.root.Clear();
    return rec.currentId;
}

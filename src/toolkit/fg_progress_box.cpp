#include "toolkit/fg_progress_box.h"

#include <GL/gl.h>

#include <algorithm>

#include "toolkit/fg_box_text.h"

namespace {
const wchar_t kAbort[] = L"中断";
}  // namespace

CFgUIProgressBox::CFgUIProgressBox() {
    abortButton.SetLabel(kAbort);
    abortButton.data = this;
    abortButton.callback = [](CFgUIButton*, void* data) { static_cast<CFgUIProgressBox*>(data)->cancel = 1; };
    AddChild(&bar);
    AddChild(&abortButton);
}

int32_t CFgUIProgressBox::Open(int32_t maximum, int32_t, const wchar_t* title, const wchar_t* text,
                               CFgScreen* parentScreen) {
    const int32_t fh = static_cast<int32_t>(font.height);
    const int32_t abortWidth = font.TextWidth(kAbort);
    // The message wraps as a message box's does; the bar and the button move
    // down by its further lines.
    font.LayoutLines(text, &layout, FgBoxTextRoom());
    const int32_t m = std::max(text ? layout.width : 0, 16 * fh);
    const int32_t more = text ? layout.height - fh : 0;
    cancel = 0;
    bar.maximum = maximum;
    bar.position = 0;
    message = text;
    bar.SetRect(8, fh + 16 + more, m + 4, fh + 4);
    abortButton.SetRect((m + 20 - (fh + 16 + abortWidth)) / 2, 2 * fh + 28 + more, abortWidth + fh + 16, fh + 16);
    abortButton.SetVisible(1, 0);
    messageX = 10;
    messageY = 8;
    blockWidth = m;
    CFgScreen::enabled = 0;  // the close box does nothing
    return Create(-1, -1, static_cast<uint64_t>(m + 20), static_cast<uint64_t>(3 * fh + 52 + more), title,
                  kFgStyleFixed, parentScreen);
}

void CFgUIProgressBox::DrawOverlay() {
    if (!message) return;
    // The caller may have changed the message since the last draw.
    font.LayoutLines(message, &layout, blockWidth);
    glColor3dv(colors[kFgColorText]);
    for (const FgTextLine& line : layout.lines)
        font.DrawText((messageX + blockWidth - line.width) / 2, messageY + line.y, line.text.c_str());
}

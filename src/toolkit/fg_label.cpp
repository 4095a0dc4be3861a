/*
 * Draws one line of static text, cut to 255 characters, centred in its rectangle and clipped to
 * it, in the label colour or the disabled colour.
 */
#include "toolkit/fg_label.h"

#include <GL/gl.h>

#include "toolkit/fg_dialog.h"

void CFgUILabel::SetText(const wchar_t* value) {
    text = value ? value : L"";
    if (text.size() > 255) text.resize(255);
}

// Centred: a pixel clear on each side keeps the text off its neighbours.
int32_t CFgUILabel::TextFitWidth(const CFgFont* font) const {
    return font && !text.empty() ? font->TextWidth(text.c_str()) + 2 : 0;
}

void CFgUILabel::Draw(CFgScreen* screen, CFgFont* font) {
    if (!font) return;
    const int32_t right = Right();
    const int32_t bottom = Bottom();
    const int32_t fh = static_cast<int32_t>(font->height);
    glColor3dv(Color(enabled ? kFgColorLabel : kFgColorDisabledText));
    screen->SetClipRect(x, y, right, bottom);
    // Centring example: x 10, right 110 and text 40 wide give (10 + 1 + 110 - 40) / 2 = 40.
    font->DrawText((x + 1 + right - font->TextWidth(text.c_str())) / 2, (y + 1 + bottom - fh) / 2, text.c_str());
    glDisable(GL_STENCIL_TEST);
}

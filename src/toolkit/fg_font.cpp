/*
 * Turns character codes into drawn glyphs through page textures made on demand: code / 128 picks
 * one of 512 pages and code % 128 picks its cell in a 16 by 8 grid. EnsurePage makes a page on its
 * first draw, by copying it from a source font, reading a PNG, filling it with white or
 * rasterising it, and binds it to the screen if the font is attached. Create must succeed first,
 * since a height of 0 makes attaching and drawing return 0. Widths follow the half-width rule
 * throughout, and g_GlLock is always held before any font's own lock is taken.
 */
#include "toolkit/fg_font.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/plat_glyph.h"
#include "toolkit/fg_line_break.h"
#include "toolkit/fg_png.h"
#include "toolkit/fg_screen.h"
#include "toolkit/fg_text_columns.h"

namespace {

constexpr wchar_t kDefaultFace[] = L"ＭＳ 明朝";
constexpr uint32_t kPageColumns = 16;
constexpr uint32_t kPageRows = 8;

CriticalSection g_SharedFontLock;
CFgFont* g_SharedFont = nullptr;

}  // namespace

CFgFont::CFgFont() = default;

CFgFont::~CFgFont() {
    ReleasePages();
    if (handle) PlatGlyphClose(handle);
}

void CFgFont::ReleasePages() {
    // The GL lock comes before the font's own lock on every path, as pages take it.
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    for (auto& page : pages) {
        page.ReleaseGl();
        page.Clear();
    }
}

// The handle and height are cleared before any check, so a failed call leaves a font of height 0
// that attaches and draws nothing; face and height are set only on success. Example: Create(1,
// nullptr) returns 0 with the old pages and handle already gone.
int32_t CFgFont::Create(uint64_t newHeight, const wchar_t* newFace) {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    ReleasePages();
    if (handle) PlatGlyphClose(handle);
    handle = nullptr;
    height = 0;
    if (newHeight < 2) return 0;
    std::wstring name = newFace ? newFace : kDefaultFace;
    if (name.size() > 31) name.resize(31);
    // An empty face needs no rasteriser: its pages are plain white.
    if (!name.empty() && pagePattern.empty()) {
        handle = PlatGlyphOpen(name.c_str(), static_cast<int32_t>(newHeight));
        if (!handle) return 0;
    }
    face = name;
    height = newHeight;
    return 1;
}

// Attaching twice to the same screen succeeds without doing anything, but a font attached
// elsewhere must be detached first. Only pages that already have pixels are bound here; the rest
// are bound when EnsurePage makes them.
int32_t CFgFont::AttachToScreen(CFgScreen* target) {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    if (!target || height == 0) return 0;
    if (screen) return screen == target ? 1 : 0;
    screen = target;
    for (auto& page : pages) {
        if (page.pixels && !page.AttachToScreen(target)) {
            // One page that fails to bind undoes the whole attach and leaves the screen null.
            DetachFromScreen();
            return 0;
        }
    }
    return 1;
}

// The GL objects go but the pixels stay, so a later AttachToScreen binds the same pages without
// remaking them.
void CFgFont::DetachFromScreen() {
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    for (auto& page : pages) page.ReleaseGl();
    screen = nullptr;
}

int32_t CFgFont::CharAdvance(uint32_t code) const {
    const int32_t h = static_cast<int32_t>(height);
    // Example at height 14: a half-width character advances 7 and any other 14; at height 15 the
    // half width rounds down to 7.
    return FgIsHalfWidth(static_cast<wchar_t>(FgGlyphCode(code))) ? h / 2 : h;
}

int32_t CFgFont::TextWidth(const wchar_t* text) const { return FgTextWidth(text, height); }

int32_t FgTextWidth(const wchar_t* text, uint64_t height) {
    const int32_t h = static_cast<int32_t>(height);
    int32_t width = 0;
    for (; text && *text; ++text)
        width += FgIsHalfWidth(static_cast<wchar_t>(FgGlyphCode(static_cast<uint32_t>(*text)))) ? h / 2 : h;
    return width;
}

// Example at height 14, width 40, text "abcdefgh" (56 wide), with "…" measuring 14: room is 26, a
// to c use 21, and d would reach 28, so the result is "abc…".
std::wstring FgElideText(const wchar_t* text, int32_t width, uint64_t height) {
    std::wstring whole = text ? text : L"";
    if (FgTextWidth(whole.c_str(), height) <= width) return whole;
    constexpr wchar_t kEllipsis[] = L"\u2026";
    const int32_t room = width - FgTextWidth(kEllipsis, height);
    // Not even the mark fits, so nothing is shown.
    if (room < 0) return std::wstring();
    int32_t used = 0;
    size_t n = 0;
    for (; n < whole.size(); ++n) {
        const wchar_t one[2] = {whole[n], 0};
        const int32_t w = FgTextWidth(one, height);
        if (used + w > room) break;
        used += w;
    }
    // No blank is left before the mark.
    while (n > 0 && whole[n - 1] == L' ') --n;
    return whole.substr(0, n) + kEllipsis;
}

int32_t CFgFont::EnsurePage(uint32_t page) {
    if (page >= kFgFontPages) return 0;
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock);
    // A page that has pixels counts as made, whether or not it is bound yet.
    if (pages[page].pixels) return 1;
    // A failed page is wiped, so the next call tries to make it again instead of keeping a
    // half-made texture.
    if (height == 0 || !MakePage(page)) {
        pages[page].ReleaseGl();
        pages[page].Clear();
        return 0;
    }
    // The pixels are dropped when binding fails, so the page is rebuilt and bound again on the
    // next draw.
    if (screen && !pages[page].AttachToScreen(screen)) {
        pages[page].Clear();
        return 0;
    }
    return 1;
}

int32_t CFgFont::MakePage(uint32_t page) {
    // Page 0 (codes 0-127) gets cells half as wide as the height. Example at height 14: page 0 is
    // a 112 by 112 grid of 7 by 14 cells, and every other page is 224 by 112.
    const uint64_t cellWidth = page == 0 ? height / 2 : height;
    CFgTexture& tex = pages[page];
    if (!tex.Create(cellWidth, height, kPageColumns, kPageRows, 1, nullptr)) return 0;
    tex.tinted = 1;
    // The first case that applies is used: another font's page, then the PNG pattern, then white
    // for an empty face, then the rasteriser.
    if (source && source != this) {
        if (!source->EnsurePage(page)) return 0;
        CriticalSectionLock other(source->lock);
        // The sizes differ when the source has another height, and the page is then refused
        // instead of copied.
        if (source->pages[page].byteSize != tex.byteSize) return 0;
        std::memcpy(tex.pixels, source->pages[page].pixels, tex.byteSize);
        return 1;
    }
    if (!pagePattern.empty()) return LoadPageImage(page);
    if (face.empty()) {
        std::memset(tex.pixels, 255, tex.byteSize);
        return 1;
    }
    return RasterisePage(page);
}

// Reads the page's PNG and copies as much of it as fits into the page; a
// picture of another size is cut or leaves the rest of the page empty.
int32_t CFgFont::LoadPageImage(uint32_t page) {
    wchar_t name[1024];
    // pagePattern is the format string and the page number its argument; a name that does not fit
    // in 1023 characters makes swprintf fail.
    if (std::swprintf(name, 1024, pagePattern.c_str(), static_cast<int>(page)) < 0) return 0;
    CFgPngLoader png;
    if (!png.Load(name)) return 0;
    const uint64_t width = png.Width();
    const uint64_t rowsInImage = png.Height();
    std::vector<uint8_t> rgba;
    rgba.resize(width * rowsInImage * 4);
    // An image with no pixels, or one that cannot be copied out as RGBA, fails the page.
    if (rgba.empty() || !png.CopyRgba(rgba.data(), rgba.size())) return 0;
    CFgTexture& tex = pages[page];
    const uint64_t copyWidth = std::min(width, tex.cellWidth * tex.columns);
    const uint64_t copyRows = std::min(rowsInImage, tex.cellHeight * tex.rows);
    for (uint64_t y = 0; y < copyRows; ++y)
        std::memcpy(tex.pixels + y * tex.RowBytes(), rgba.data() + y * width * 4, copyWidth * 4);
    return 1;
}

// Draws each character of the page into a grey cell and spreads its
// coverage into all four bytes of the cell's texels (alpha = coverage).
int32_t CFgFont::RasterisePage(uint32_t page) {
    if (!handle) return 0;
    CFgTexture& tex = pages[page];
    const int32_t cw = static_cast<int32_t>(tex.cellWidth);
    const int32_t ch = static_cast<int32_t>(tex.cellHeight);
    std::vector<uint8_t> cell(static_cast<size_t>(cw) * ch);
    for (uint32_t r = 0; r < kPageRows; ++r) {
        for (uint32_t c = 0; c < kPageColumns; ++c) {
            // Codes run row by row: on page 3, row 2, column 5 renders code 384 + 32 + 5 = 421.
            const uint32_t code = kFgPageChars * page + kPageColumns * r + c;
            // A single glyph that fails to render fails the whole page.
            if (!PlatGlyphRender(handle, code, cell.data(), cw, ch, cw)) return 0;
            for (int32_t y = 0; y < ch; ++y) {
                uint8_t* dst = tex.pixels + (static_cast<uint64_t>(r) * ch + y) * tex.RowBytes() +
                               static_cast<uint64_t>(c) * cw * 4;
                const uint8_t* src = cell.data() + static_cast<size_t>(y) * cw;
                for (int32_t x = 0; x < cw; ++x, dst += 4) dst[0] = dst[1] = dst[2] = dst[3] = src[x];
            }
        }
    }
    return 1;
}

int32_t CFgFont::DrawChar(int32_t x, int32_t y, uint32_t code) {
    if (!screen || height == 0) return 0;
    code = FgGlyphCode(code);
    const uint32_t page = code / kFgPageChars;
    // A character whose page cannot be made draws nothing and adds no advance, so the next
    // character takes its place.
    if (!EnsurePage(page)) return 0;
    pages[page].DrawCell(x, y, 0, 0, code % kFgPageChars);
    return CharAdvance(code);
}

int32_t CFgFont::DrawText(int32_t x, int32_t y, const wchar_t* text) {
    int32_t advance = 0;
    for (; text && *text; ++text) advance += DrawChar(x + advance, y, static_cast<uint32_t>(*text));
    return advance;
}

int32_t CFgFont::LayoutLines(const wchar_t* text, FgTextLayout* layout, int32_t maxWidth) const {
    if (!layout) return 0;
    layout->lines.clear();
    layout->width = 0;
    const int32_t fh = static_cast<int32_t>(height);
    // Each pass takes the text up to the next LF. A trailing LF adds a final empty line, and empty
    // or null text gives one empty line, so there is always at least one line.
    const wchar_t* start = text ? text : L"";
    auto advance = [this](wchar_t c) { return CharAdvance(static_cast<uint32_t>(c)); };
    for (;;) {
        const wchar_t* end = start;
        while (*end && *end != L'\n') ++end;
        std::vector<std::wstring> pieces{std::wstring(start, end)};
        // Wrapping runs only for a line wider than maxWidth, so a line that fits stays one piece.
        if (maxWidth > 0 && TextWidth(pieces[0].c_str()) > maxWidth) pieces = FgWrapLine(pieces[0], maxWidth, advance);
        for (std::wstring& piece : pieces) {
            FgTextLine line;
            line.text = std::move(piece);
            line.width = TextWidth(line.text.c_str());
            // Lines stack at whole font heights and x stays 0; at height 14 the third line sits at
            // y = 28.
            line.y = static_cast<int32_t>(layout->lines.size()) * fh;
            layout->width = std::max(layout->width, line.width);
            layout->lines.push_back(std::move(line));
        }
        if (!*end) break;
        start = end + 1;
    }
    layout->height = static_cast<int32_t>(layout->lines.size()) * fh;
    return static_cast<int32_t>(layout->lines.size());
}

CFgFont* FgSharedFont() {
    // Creating the font takes the GL lock, which always comes first.
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock shared(g_SharedFontLock);
    // A failed Create leaves the pointer null and lets the unique_ptr free the font, so the next
    // call tries again.
    if (!g_SharedFont) {
        auto font = std::make_unique<CFgFont>();
        if (font->Create(14, nullptr)) g_SharedFont = font.release();
    }
    return g_SharedFont;
}

void FgExchangeSharedPages(CFgFont* font) {
    // The shared font is fetched before the locks are taken, because FgSharedFont takes those
    // locks itself.
    CFgFont* shared = FgSharedFont();
    if (!font || !shared || font == shared) return;
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock sharedLock(g_SharedFontLock);
    // Pages are shared only between two rasterised fonts of equal face and height; a font built
    // from PNG pages or copied from a source is left alone.
    if (font->height != shared->height || font->face != shared->face || !font->pagePattern.empty() ||
        font->source)
        return;
    CriticalSectionLock own(font->lock);
    for (uint32_t p = 0; p < kFgFontPages; ++p) {
        CFgTexture& mine = font->pages[p];
        CFgTexture& theirs = shared->pages[p];
        // Each page missing on one side is copied from the other, while a page that both have, or
        // neither has, is left untouched. Only the copy made into `font` is bound to a screen.
        if (theirs.pixels && !mine.pixels) {
            if (mine.CopyFrom(&theirs) && font->screen) mine.AttachToScreen(font->screen);
        } else if (mine.pixels && !theirs.pixels) {
            theirs.CopyFrom(&mine);
        }
    }
}

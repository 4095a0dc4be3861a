/*
 * Colour correction by a colour table built from six reference pairs: a colour measured in the
 * image and the standard it should become. Colours and table live under the own lock; each change
 * builds a new table from a copy and replaces the old one only when the build succeeds. The panel
 * shows six squares, each with the standard colour filling it and the image colour over its top
 * half. Clicking the image asks the next filter run to sample the selected reference's colour
 * there. The swatch textures are refilled only on the user-interface thread, at once or through a
 * flag checked in Redraw.
 */
#include "filters/processing/lf_color_correction.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "filters/core/cfgfile.h"
#include "filters/processing/colour_pick.h"
#include "filters/processing/region_clip.h"
#include "platform/plat_window.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_keys.h"
#include "toolkit/fg_screen.h"

CImgFilter* CreateLfColorCorrection() { return new (std::nothrow) CLfColorCorrection; }

// The reference colours on a 0 to 255 scale; the code divides them by 255 for the 0 to 1 range the
// table uses.
const int32_t CLfColorCorrection::kDefaults[kRefs][3] = {{175, 54, 60}, {231, 199, 31}, {70, 148, 73},
                                                         {8, 133, 161}, {56, 61, 150},  {187, 86, 149}};

namespace {

constexpr int32_t kSquare = 96;

// A channel outside 0 to 1 refuses the whole colour.
bool ValidColour(double r, double g, double b) {
    for (double c : {r, g, b})
        if (!(c >= 0 && c <= 1)) return false;  // also NaN
    return true;
}

}  // namespace

void CLfColorCorrection::SquareOf(int32_t index, int32_t* left, int32_t* top) {
    // Top row red, green, blue; bottom row cyan, magenta, yellow.
    static const int32_t places[kRefs][2] = {{8, 8}, {216, 112}, {112, 8}, {8, 112}, {216, 8}, {112, 112}};
    *left = places[index][0];
    *top = places[index][1];
}

CLfColorCorrection::CLfColorCorrection() {
    // Both sets start equal and no table is built, so OnFilter leaves images untouched until a
    // colour is set or loaded.
    for (int32_t i = 0; i < kRefs; ++i)
        for (int c = 0; c < 3; ++c) colours_[kImage][i][c] = colours_[kStandard][i][c] = kDefaults[i][c] / 255.0;
    RefillSwatches();
    AttachControls();
}

CLfColorCorrection::~CLfColorCorrection() {
    CriticalSectionLock own(lock_);
    ImgColorLutDestroy(transform_);
    transform_ = nullptr;
}

// No controls: 320 by 216 is the last square's edge (216 + 96 = 312, 112 + 96 = 208) plus an
// 8-pixel margin.
PanelSpec CLfColorCorrection::Panel() { return {L"Color correction", L"色補正", 320, 216, 320, 216, {}}; }

void CLfColorCorrection::Colour(Which which, int32_t index, double rgb[3]) const {
    // Copies under the lock, so a worker replacing the colours cannot be seen half written.
    CriticalSectionLock own(lock_);
    for (int c = 0; c < 3; ++c) rgb[c] = colours_[which][index][c];
}

bool CLfColorCorrection::HasTransform() const {
    CriticalSectionLock own(lock_);
    return transform_ != nullptr;
}

ColorLut* CLfColorCorrection::Build(const double (&image)[kRefs][3], const double (&standard)[kRefs][3]) const {
    double ir[kRefs], ig[kRefs], ib[kRefs], sr[kRefs], sg[kRefs], sb[kRefs];
    for (int32_t i = 0; i < kRefs; ++i) {
        ir[i] = image[i][0], ig[i] = image[i][1], ib[i] = image[i][2];
        sr[i] = standard[i][0], sg[i] = standard[i][1], sb[i] = standard[i][2];
    }
    // Callers hold the own lock, so correctS and the given sets are read together.
    return ImgColorLutCreateColorCorrection(ir, ig, ib, sr, sg, sb, static_cast<int32_t>(correctS.load()), 0);
}

int32_t CLfColorCorrection::SetColour(Which which, int32_t index, double r, double g, double b) {
    // An index outside 0 to 5, or any channel outside 0 to 1 or NaN, is refused with 0.
    if (index < 0 || index >= kRefs || !ValidColour(r, g, b)) return 0;
    {
        CriticalSectionLock own(lock_);
        double next[2][kRefs][3];
        std::memcpy(next, colours_, sizeof next);
        next[which][index][0] = r, next[which][index][1] = g, next[which][index][2] = b;
        ColorLut* built = Build(next[kImage], next[kStandard]);
        // A failed build leaves the colours and the current table as they were.
        if (!built) return 0;
        std::memcpy(colours_, next, sizeof next);
        ImgColorLutDestroy(transform_);
        transform_ = built;
    }
    // The swatches are refreshed after the lock is released.
    SwatchesChanged();
    return 1;
}

void CLfColorCorrection::Reset() {
    {
        CriticalSectionLock own(lock_);
        // Every image colour equals its standard again and the table is dropped, so no correction
        // is applied until the next change.
        std::memcpy(colours_[kImage], colours_[kStandard], sizeof colours_[kImage]);
        ImgColorLutDestroy(transform_);
        transform_ = nullptr;
    }
    SwatchesChanged();
}

// Swatches are textures: refilled on the user-interface thread.
void CLfColorCorrection::SwatchesChanged() {
    // On the user-interface thread the swatches are refilled at once; elsewhere the flag leaves it
    // to the next Redraw.
    if (PlatIsUiThread()) {
        RefillSwatches();
        if (PanelShown()) CFgUICtrl::Redraw();
        return;
    }
    swatchesDue_.store(1);
    CFgUICtrl::Redraw();
}

void CLfColorCorrection::RefillSwatches() {
    double copy[2][kRefs][3];
    {
        CriticalSectionLock own(lock_);
        // The colours are copied under the lock and the textures filled outside it.
        std::memcpy(copy, colours_, sizeof copy);
    }
    for (int32_t i = 0; i < kRefs; ++i) {
        // The image swatch is 96 by 48, the top half of its square.
        FillSwatch(&swatches[kImage][i], kSquare, kSquare / 2, copy[kImage][i]);
        FillSwatch(&swatches[kStandard][i], kSquare, kSquare, copy[kStandard][i]);
    }
}

void CLfColorCorrection::ShowUi(int32_t show, CFgScreen* parentScreen) {
    CDialogFilterBase::ShowUi(show, parentScreen);
    if (!show || !PanelShown()) return;
    // The textures are attached only once the panel window exists.
    for (auto& row : swatches)
        for (CFgTexture& t : row) t.AttachToScreen(this);
    CFgUICtrl::Redraw();
}

void CLfColorCorrection::Redraw() {
    // exchange clears the flag, so one refill serves each request.
    if (PlatIsUiThread() && swatchesDue_.exchange(0)) RefillSwatches();
    CFgUIDialog::Redraw();
}

void CLfColorCorrection::DrawOverlay() {
    const int32_t s = selected.load();
    if (s >= 0 && s < kRefs) {
        int32_t left, top;
        SquareOf(s, &left, &top);
        const double black[3] = {0, 0, 0};
        // The black square is 4 pixels larger on each side and drawn first, so it shows as a frame
        // around the selected swatches.
        FgFillRect(this, left - 4, top - 4, left + kSquare + 3, top + kSquare + 3, black);
    }
    for (int32_t i = 0; i < kRefs; ++i) {
        int32_t left, top;
        SquareOf(i, &left, &top);
        swatches[kStandard][i].DrawCell(left, top, kSquare, kSquare, 0);
        swatches[kImage][i].DrawCell(left, top, kSquare, kSquare / 2, 0);
    }
}

void CLfColorCorrection::OnLButtonDown(int32_t x, int32_t y) {
    for (int32_t i = 0; i < kRefs; ++i) {
        int32_t left, top;
        SquareOf(i, &left, &top);
        // Clicks outside all six squares go to the dialog.
        if (x < left || x >= left + kSquare || y < top || y >= top + kSquare) continue;
        selected.store(i);
        // A click on the lower half (y from top + 48) copies the standard colour into the image
        // colour for that reference, then reruns the chain.
        if (y >= top + kSquare / 2) {
            double standard[3];
            Colour(kStandard, i, standard);
            SetColour(kImage, i, standard[0], standard[1], standard[2]);
            Rerun(0);
        }
        CFgUICtrl::Redraw();
        return;
    }
    CFgUIDialog::OnLButtonDown(x, y);
}

void CLfColorCorrection::OnKeyStateChanged() {
    const uint16_t keys = GetKeyState();
    int32_t s = selected.load();
    const int32_t before = s;
    // With no selection any key selects reference 0.
    if (s < 0 || s >= kRefs) {
        s = 0;
    } else {
        static const int32_t other[kRefs] = {3, 4, 5, 0, 1, 2};  // the other row
        static const int32_t leftOf[kRefs] = {4, 5, 0, 1, 2, 3};  // red -> blue -> green -> red, cyan -> yellow -> magenta -> cyan
        static const int32_t rightOf[kRefs] = {2, 3, 4, 5, 0, 1};
        const bool up = keys & kFgKeyStateUp, down = keys & kFgKeyStateDown;
        const bool left = keys & kFgKeyStateLeft, right = keys & kFgKeyStateRight;
        // Pressing exactly one of up and down moves to the same column in the other row, and the
        // same holds for left and right; for example 2 with right gives 4 and 0 with left wraps to
        // 4.
        if (up != down) s = other[s];
        if (left != right) s = left ? leftOf[s] : rightOf[s];
    }
    selected.store(s);
    if (s != before) CFgUICtrl::Redraw();
}

void CLfColorCorrection::OnChar(uint16_t character) {
    const int32_t s = selected.load();
    // Only a space with a reference selected acts, the same way as a click on the lower half.
    if (character != L' ' || s < 0 || s >= kRefs) return;
    double standard[3];
    Colour(kStandard, s, standard);
    SetColour(kImage, s, standard[0], standard[1], standard[2]);
    Rerun(0);
}

void CLfColorCorrection::OnLButtonDown(int64_t x, int64_t y, uint32_t) {
    // Coordinates are clamped to 32 bits and stored; the sampling itself waits for OnFilter on the
    // worker.
    clickX.store(static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)));
    clickY.store(static_cast<int32_t>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX)));
    clickRequest.store(1);
    Rerun(0);
}

int32_t CLfColorCorrection::OnFilter(CImgBuff* image, uint64_t, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t,
                                     uint32_t, uint32_t*, uint32_t*) {
    // The user-interface thread replaces the transform too: it is read and
    // applied under the own lock, taken after g_GlLock.
    CriticalSectionLock gl(g_GlLock);
    CriticalSectionLock own(lock_);
    // Only formats from kImgRgb8 to kImgCmyk8 are handled; other images return 0.
    if (!image || !image->buffer || image->buffer->format < kImgRgb8 || image->buffer->format > kImgCmyk8) return 0;
    if (!transform_ && !clickRequest.load()) return 0;
    const int32_t s = selected.load();
    // Without a selection the request is not read and stays set for a later run.
    if (s >= 0 && s < kRefs && clickRequest.exchange(0)) {
        double mean[3];
        // When sampling fails the colours stay as they were.
        if (MeanRgb5x5(image, clickX.load(), clickY.load(), mean)) SetColour(kImage, s, mean[0], mean[1], mean[2]);
    }
    if (!transform_) return 0;
    ImgRect r;
    if (!ClippedRegion(image, x, y, w, h, &r)) return 0;
    // A region covering the whole image is corrected in place; otherwise a copy of it is corrected
    // and pasted back, so pixels outside stay as they were.
    const bool whole = r.x0 == 0 && r.y0 == 0 && r.x1 == image->buffer->width - 1 && r.y1 == image->buffer->height - 1;
    if (whole) return ImgColorLutApply(transform_, image);
    CImgBuff copy;
    if (!image->ExtractRect(&copy, r.x0, r.y0, r.x1, r.y1)) return 0;
    if (!ImgColorLutApply(transform_, &copy)) return 0;
    return image->PasteImage(&copy, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0));
}

namespace {
// One key per set and channel, each holding that channel of all six references.
const wchar_t* const kKeys[2][3] = {{L"IMG_R", L"IMG_G", L"IMG_B"}, {L"STD_R", L"STD_G", L"STD_B"}};
}

void CLfColorCorrection::SaveConfig(CCfgPack* pack) {
    CDialogFilterBase::SaveConfig(pack);
    if (!pack) return;
    double copy[2][kRefs][3];
    {
        CriticalSectionLock own(lock_);
        std::memcpy(copy, colours_, sizeof copy);
    }
    for (int which : {kStandard, kImage})
        for (int c = 0; c < 3; ++c) {
            std::wstring text;
            for (int32_t i = 0; i < kRefs; ++i) {
                wchar_t piece[64];
                // Each piece starts with a comma and pieces are joined by a space; the leading
                // comma is skipped, so 0.5 and 0.25 are written as "0.500000 ,0.250000".
                std::swprintf(piece, 64, L",%lf", copy[which][i][c]);
                if (i) text += L' ';
                text += piece;
            }
            pack->AddItem(kKeys[which][c], text.c_str() + 1);
        }
    pack->AddItem(L"CORRECT_S", correctS.load() ? L"1" : L"0");
}

void CLfColorCorrection::LoadConfig(CCfgPack* pack) {
    CDialogFilterBase::LoadConfig(pack);
    if (!pack) return;
    // CORRECT_S first, so that the transform built below uses it.
    if (const wchar_t* text = CfgFindValue(pack, L"CORRECT_S")) correctS.store(std::wcscmp(text, L"0") == 0 ? 0 : 1);
    double loaded[2][kRefs][3];
    // Missing keys and short lists keep the defaults.
    for (int32_t i = 0; i < kRefs; ++i)
        for (int c = 0; c < 3; ++c) loaded[kImage][i][c] = loaded[kStandard][i][c] = kDefaults[i][c] / 255.0;
    for (int which : {kStandard, kImage})
        for (int c = 0; c < 3; ++c) {
            const wchar_t* p = CfgFindValue(pack, kKeys[which][c]);
            // Each value is read at p, then p moves past the next comma; wcstod skips the leading
            // space.
            for (int32_t i = 0; p && i < kRefs; ++i) {
                loaded[which][i][c] = std::wcstod(p, nullptr);
                p = std::wcschr(p, L',');
                if (p) ++p;
            }
        }
    // The whole loaded set at once when it is valid; otherwise colour by
    // colour, keeping what each refused value replaced.
    bool allValid = true;
    for (const auto& set : loaded)
        for (const auto& rgb : set) allValid = allValid && ValidColour(rgb[0], rgb[1], rgb[2]);
    if (allValid) {
        bool taken = false;
        {
            CriticalSectionLock own(lock_);
            if (ColorLut* built = Build(loaded[kImage], loaded[kStandard])) {
                std::memcpy(colours_, loaded, sizeof colours_);
                ImgColorLutDestroy(transform_);
                transform_ = built;
                taken = true;
            }
        }
        // The swatches' textures take g_GlLock, which comes before the own
        // lock: they are refilled once it is left.
        if (taken) {
            SwatchesChanged();
            return;
        }
    }
    // Also reached when the set is valid but its table fails to build. Each colour then goes
    // through SetColour, which builds its own table.
    for (int32_t i = 0; i < kRefs; ++i) {
        SetColour(kStandard, i, loaded[kStandard][i][0], loaded[kStandard][i][1], loaded[kStandard][i][2]);
        SetColour(kImage, i, loaded[kImage][i][0], loaded[kImage][i][1], loaded[kImage][i][2]);
    }
}

/*
 * One morphological operation on a binary image, chosen by six radio buttons, with a repeat count
 * for the three growing and shrinking types and a whisker length for thinning. Settings change in
 * the deferred scheme: typing or clicking marks them pending and the set button applies them. On
 * the chain worker, OnFilter clips the region and runs the applied type. A repeated pass copies
 * the region's bytes first and stops once a pass leaves them unchanged, using scratch memory kept
 * between frames.
 */
#include "filters/processing/lf_binary.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "filters/core/cfgfile.h"
#include "filters/processing/region_clip.h"
#include "image/bitmask.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/morphology.h"

// Null when allocation fails, since nothrow new is used.
CImgFilter* CreateLfBinary() { return new (std::nothrow) CLfBinary; }

// --- the 64-bit count setting ---

void CSettingCount64::Format(wchar_t* text, size_t size) const {
    std::swprintf(text, size, L"%lu", static_cast<unsigned long>(Get()));
}

bool CSettingCount64::Parse(const wchar_t* text) {
    // As wcstoul reads it: blanks, an optional sign, the digits up to the
    // first other character; too large saturates, "-n" wraps.
    const wchar_t* p = text;
    while (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\r' || *p == L'\f' || *p == L'\v') ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
    uint64_t v = 0;
    bool overflow = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - L'0');
        // v * 10 + digit would pass UINT64_MAX exactly when v exceeds (UINT64_MAX - digit) / 10;
        // later digits keep running but the saturated value replaces the result.
        if (v > (UINT64_MAX - digit) / 10) overflow = true;
        v = v * 10 + digit;
    }
    if (overflow)
        v = UINT64_MAX;
    else if (negative)
        v = 0 - v;
    Set(v);
    return true;
}

// --- the panel ---

CLfBinary::CLfBinary() {
    // typeButtons[0] leads the group, and every button calls back with the filter itself as data.
    for (int i = 1; i < 6; ++i) typeButtons[0].AddToGroup(&typeButtons[i]);
    for (CFgUIChkButton& b : typeButtons) {
        b.callback = OnTypeRadio;
        b.data = this;
    }
    // Both edits share the callbacks; the callbacks tell them apart by address.
    for (CFgUIEdit* e : {&repeatEdit, &shaveEdit}) {
        e->changed = OnCountTyped;
        e->focusLost = OnCountCommit;
        e->data = this;
    }
    UseSetButton(&setButton);
    // The controls show the settings before they are attached; AttachControls then runs
    // ApplyRules.
    ShowSettings();
    AttachControls();
}

PanelSpec CLfBinary::Panel() {
    const bool jp = Japanese();
    // The Japanese labels are narrower, so the edits and their labels move left.
    const int32_t radioW = jp ? 90 : 160, editX = jp ? 100 : 180, labelX = jp ? 145 : 220;
    // The panel is 275 by 180 in either language; the edits carry no label, so their text is left
    // as it is.
    return {L"Binary image process", L"2値画像処理", 275, 180, 275, 180,
            {
                {&typeButtons[0], 10, 10, radioW, 20, L"exclusive expansion", L"排他膨張"},
                {&typeButtons[1], 10, 30, radioW, 20, L"expansion", L"膨張"},
                {&typeButtons[2], 10, 50, radioW, 20, L"degeneracy", L"縮退"},
                {&typeButtons[3], 10, 70, radioW, 20, L"thinning", L"細線化"},
                {&typeButtons[4], 10, 90, radioW, 20, L"extract border", L"輪郭抽出"},
                {&typeButtons[5], 10, 110, radioW, 20, L"holl fill", L"穴埋め"},
                {&repeatEdit, editX, 30, 40, 20, nullptr, nullptr},
                {&repeatLabel, labelX, 30, jp ? 70 : 50, 20, L"repeat", L"回処理する"},
                {&shaveEdit, editX, 70, 40, 20, nullptr, nullptr},
                {&shaveLabel, labelX, 70, jp ? 120 : 50, 20, L"shave", L"pixelのヒゲを除去"},
                {&setButton, 10, 140, 255, 30, L"set", L"決定"},
            }};
}

void CLfBinary::ApplyRules() {
    const int32_t t = type.Pending();
    // The repeat count only matters for exclusive expansion, expansion and degeneracy, and the
    // shave length only for thinning.
    const uint32_t counted = t >= ExclusiveExpansion && t <= Degeneracy, thinning = t == Thinning;
    repeatEdit.enabled = repeatLabel.enabled = counted;
    shaveEdit.enabled = shaveLabel.enabled = thinning;
    // The set button follows the pending flag rather than the type.
    setButton.enabled = pendingChanges ? 1 : 0;
    // A disabled control passes the focus on.
    for (CFgUIObj* c : {static_cast<CFgUIObj*>(&repeatEdit), static_cast<CFgUIObj*>(&shaveEdit)})
        if (!c->enabled && focused == c) FocusNext();
}

void CLfBinary::ShowCount(CFgUIEdit* edit) {
    wchar_t text[32];
    // Shows the pending value of whichever setting the edit belongs to.
    std::swprintf(text, 32, L"%lu", static_cast<unsigned long>(edit == &repeatEdit ? repeat.Pending() : shave.Pending()));
    auto changed = edit->changed;
    edit->changed = nullptr;
    edit->SetLineText(0, text);
    edit->changed = changed;
}

void CLfBinary::ShowSettings() {
    const int32_t t = type.Pending();
    // A type outside 0 to 5 selects no button.
    typeButtons[0].SelectInGroup(t >= 0 && t <= 5 ? t : -1, 0);
    ShowCount(&repeatEdit);
    ShowCount(&shaveEdit);
}

void CLfBinary::LoadConfig(CCfgPack* pack) {
    CDialogFilter<CLfBinary>::LoadConfig(pack);
    bool shown = false;
    for (CFgUIEdit* edit : {&repeatEdit, &shaveEdit}) {
        // A key missing from the pack leaves the formatted value in its box.
        const wchar_t* stored = CfgFindValue(pack, edit == &repeatEdit ? repeat.key : shave.key);
        if (!stored) continue;
        auto changed = edit->changed;
        edit->changed = nullptr;
        edit->SetLineText(0, stored);
        edit->changed = changed;
        shown = true;
    }
    if (shown && PanelShown()) CFgUICtrl::Redraw();
}

void CLfBinary::OnTypeRadio(CFgUIChkButton* button, void* data) {
    auto* f = static_cast<CLfBinary*>(data);
    const int32_t index = (button->leader ? button->leader : button)->GetGroupSelection();
    // Reselecting the type already pending is ignored.
    if (index < 0 || index > 5 || index == f->type.Pending()) return;
    f->type.SetPending(index);
    f->Changed();
    // Changed reruns the rules only on the first pending change, so a later type change still
    // needs this call to enable or disable the count boxes.
    f->ApplyRules();
}

// Any typing marks the panel pending, before the text is checked.
void CLfBinary::OnCountTyped(CFgUIEdit*, void* data) { static_cast<CLfBinary*>(data)->Changed(); }

void CLfBinary::OnCountCommit(CFgUIEdit* edit, void* data) {
    auto* f = static_cast<CLfBinary*>(data);
    const bool isRepeat = edit == &f->repeatEdit;
    // Decimal digits only, not empty; the repeat count also not 0.
    const wchar_t* text = edit->GetText();
    bool valid = text && *text;
    uint64_t v = 0;
    // Unlike Parse, overflow is refused here rather than saturated. For example "12a", "" and, for
    // the repeat count, "0" are refused, while a shave of "0" is taken.
    for (const wchar_t* p = text; valid && *p; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - L'0');
        // The digit computed from a non-digit character is never used, since the test fails first.
        if (*p < L'0' || *p > L'9' || v > (UINT64_MAX - digit) / 10) valid = false;
        else v = v * 10 + digit;
    }
    if (valid && isRepeat && v == 0) valid = false;
    if (!valid) {
        f->ShowCount(edit);
        if (f->PanelShown()) f->CFgUICtrl::Redraw();
        return;
    }
    CSettingCount64& s = isRepeat ? f->repeat : f->shave;
    // An unchanged count marks nothing pending.
    if (v == s.Pending()) return;
    s.SetPending(v);
    f->Changed();
}

// --- the step ---

namespace {

// A copy and a compare of a region's bytes: 0.2-0.7 ns a pixel at one
// thread (the suite's regions).
constexpr double kRegionBytesPixelNanos = 0.5;

// The region's bytes, to tell whether a pass changed anything.
// The region's rows before a pass, copied and compared on the pool: with
// the pass itself they are the whole cost of a repeat. False when memory
// runs out.
bool CopyRegion(const CImgBuff* image, const ImgRect& r, ImgScratch<uint8_t>& out) {
    // The rectangle is inclusive: x0 = 10 and x1 = 19 give 10 pixels a row, times the bytes per
    // pixel.
    const size_t rowBytes = static_cast<size_t>(r.x1 - r.x0 + 1) * static_cast<size_t>(image->buffer->BytesPerPixel());
    // False when the scratch cannot be sized for all rows.
    if (!out.Reset(rowBytes * static_cast<size_t>(r.y1 - r.y0 + 1))) return false;
    // Each row writes only its own slice of the copy, so the rows can run on the pool together.
    ImgForEachRegionRow(r, kRegionBytesPixelNanos, [&](int32_t y) {
        std::memcpy(out.data() + rowBytes * static_cast<size_t>(y - r.y0), image->buffer->PixelAt(r.x0, y), rowBytes);
    });
    return true;
}

bool SameRegion(const CImgBuff* image, const ImgRect& r, const ImgScratch<uint8_t>& before) {
    const size_t rowBytes = static_cast<size_t>(r.x1 - r.x0 + 1) * static_cast<size_t>(image->buffer->BytesPerPixel());
    // Once one row differs, the flag lets later rows skip their compare.
    std::atomic<bool> same{true};
    ImgForEachRegionRow(r, kRegionBytesPixelNanos, [&](int32_t y) {
        if (same.load(std::memory_order_relaxed) &&
            std::memcmp(before.data() + rowBytes * static_cast<size_t>(y - r.y0), image->buffer->PixelAt(r.x0, y), rowBytes))
            same.store(false, std::memory_order_relaxed);
    });
    return same.load();
}

}  // namespace

int32_t CLfBinary::OnFilter(CImgBuff* image, uint64_t, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t connect,
                            uint32_t bg, uint32_t*, uint32_t*) {
    ImgRect r;
    // Every path returns 1, including a region that clips to nothing and an image with format 0.
    if (!ClippedRegion(image, x, y, w, h, &r) || !image->buffer->format) return 1;
    const auto c = static_cast<int32_t>(connect);
    const int32_t t = type.Get();
    switch (t) {
    case ExclusiveExpansion:
    case Expansion:
    case Degeneracy: {
        // The counted types only run with connectivity 4 or 8.
        if (c != 4 && c != 8) return 1;
        // The applied count is used and may be very large: with a count of 1000 and an expansion
        // that fills the region in 7 passes, the eighth pass changes nothing and ends the loop.
        const uint64_t passes = repeat.Get();
        for (uint64_t i = 0; i < passes; ++i) {
            // Without memory for the copy a pass cannot tell whether it
            // changed anything: it is the last.
            const bool compared = CopyRegion(image, r, before_);
            if (t == ExclusiveExpansion) {
                ImgBinaryExpandExclusive(image, c, bg, r.x0, r.y0, r.x1, r.y1);
            } else if (t == Expansion) {
                ImgBinaryExpand(image, c, bg, &r);
            } else {
                // Degeneracy builds a foreground mask each pass and frees it after the shrink.
                BitMask* mask = ImgForegroundMask(image, bg, r.x0, r.y0, r.x1, r.y1);
                // Without a mask this pass is skipped and the next one starts, without a compare.
                if (!mask) continue;
                ImgBinaryShrink(mask, image, c, bg, r.x0, r.y0, r.x1, r.y1);
                ImgBitMaskDestroy(mask);
            }
            if (!compared || SameRegion(image, r, before_)) break;
        }
        return 1;
    }
    case Thinning:
        // Thinning runs once regardless of the repeat count; the shave follows only for a nonzero
        // length.
        ImgBinaryThin(image, c, bg, &r);
        if (shave.Get() > 0) ImgBinaryShave(image, shave.Get(), c, bg, &r);
        return 1;
    case ExtractBorder:
        ImgBinaryBorder(image, c, bg, &r);
        return 1;
    case HoleFill:
        ImgBinaryFillHoles(image, c, bg, &r);
        return 1;
    default:
        // A type outside the enum leaves the image as it is.
        return 1;
    }
}

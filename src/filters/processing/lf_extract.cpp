/*
 * Keeps the pixels of the processed region whose hue, saturation and brightness fall within set
 * ranges and removes the rest; in grey mode, or on non-colour formats, only brightness is used.
 * The panel's bars and boxes write the ranges into ranges_ under lock_ and rerun the filter. In
 * pick mode a click only stores its position; the next OnFilter call consumes it with the frame's
 * image, widening the ranges from a 5 x 5 square and pushing the previous ranges onto history_,
 * which a right click pops. OnFilter either extracts in place or, in preview, draws a checkered
 * tint over the removed pixels, band by band on the pool. SaveConfig and LoadConfig store the
 * ranges as the keys hc, hw, s and v, next to the base settings.
 */
#include "filters/processing/lf_extract.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "filters/core/cfgfile.h"
#include "filters/processing/panel_rules.h"
#include "filters/processing/region_clip.h"
#include "image/kernels/hsv_range.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"
#include "platform/plat_window.h"

// nothrow makes a failed allocation return null instead of throwing.
CImgFilter* CreateLfExtract() { return new (std::nothrow) CLfExtract; }

namespace {

// Colour formats are those from kImgRgb8 through kImgCmyk8; formats outside that span take the
// brightness-only paths below.
bool ColourFormat(int32_t format) { return format >= kImgRgb8 && format <= kImgCmyk8; }

// "%u,%u" with low <= high < 65536.
bool ParsePair(const wchar_t* text, uint16_t* low, uint16_t* high) {
    const wchar_t* comma = std::wcschr(text, L',');
    if (!comma) return false;
    const std::wstring first(text, comma);
    const uint32_t a = SettingTextToUInt32(first.c_str()), b = SettingTextToUInt32(comma + 1);
    // Reversed or over-16-bit pairs fail and leave both outputs untouched; "50,100" gives low 50
    // and high 100, while "100,50" fails.
    if (a > b || b >= 65536) return false;
    *low = static_cast<uint16_t>(a);
    *high = static_cast<uint16_t>(b);
    return true;
}

}  // namespace

CLfExtract::CLfExtract() {
    // Both scroll bars share OnHueBar, which tells them apart by pointer; a step of 256 is 1/256
    // of the 0..65535 scale.
    for (CFgUIScrollBar* bar : {&hueBar, &widthBar}) {
        bar->orientation = kFgBarHorizontal;
        bar->minimum = 0;
        bar->page = 1;
        bar->step = 256;
        bar->callback = OnHueBar;
        bar->data = this;
    }
    hueBar.maximum = 65535;
    // A tolerance above 32768 is never set from this bar; Preview and LoadConfig use the same
    // bound.
    widthBar.maximum = 32768;
    for (CFgUIRangeBar* bar : {&satBar, &valBar}) {
        bar->orientation = kFgBarHorizontal;
        bar->minimum = 0;
        bar->maximum = 65535;
        bar->step = 256;
        bar->callback = OnRangeBar;
        bar->data = this;
    }
    for (CFgUIChkButton* box : {&reverseBox, &fillBox, &grayBox, &previewBox}) {
        box->callback = OnBox;
        box->data = this;
    }
    for (CFgUIChkButton* box : {&pickSetBox, &pickAddBox}) {
        box->callback = OnPickBox;
        box->data = this;
    }
    // The boxes and bars get the current values before they are attached.
    ShowSettings();
    AttachControls();
}

PanelSpec CLfExtract::Panel() {
    const bool jp = Japanese();
    // Both layouts end the bars at x = 369 (75 + 294 and 95 + 274); the Japanese labels are 20
    // pixels narrower.
    const int32_t labelW = jp ? 60 : 80, barX = jp ? 75 : 95, barW = jp ? 294 : 274;
    return {L"Extraction", L"抽出", 380, 190, 380, 190,
            {
                {&hueLabel, 10, 10, labelW, 20, L"hue", L"色相"},
                {&widthLabel, 10, 35, labelW, 20, L"tolerance", L"許容範囲"},
                {&satLabel, 10, 60, labelW, 20, L"saturation", L"彩度"},
                {&valLabel, 10, 85, labelW, 20, L"bright", L"輝度"},
                {&hueBar, barX, 10, barW, 20, nullptr, nullptr},
                {&widthBar, barX, 35, barW, 20, nullptr, nullptr},
                {&satBar, barX, 60, barW, 20, nullptr, nullptr},
                {&valBar, barX, 85, barW, 20, nullptr, nullptr},
                {&reverseBox, 10, 115, 120, 20, L"reverse", L"反転"},
                {&fillBox, 10, 140, 120, 20, L"fill", L"塗りつぶす"},
                {&grayBox, 10, 165, 200, 20, L"grayscale", L"グレースケールとして処理"},
                {&pickSetBox, 245, 115, 130, 20, L"pickup and set", L"マウスで色選択"},
                {&pickAddBox, 245, 140, 130, 20, L"pickup and add", L"マウスで色追加"},
                {&previewBox, 245, 165, 130, 20, L"preview", L"プレビュー"},
            }};
}

void CLfExtract::ApplyRules() {
    // Grey mode uses only the brightness range, so the hue, tolerance and saturation bars are
    // disabled while the brightness bar stays live.
    const bool on = gray.Get() == 0;
    SetControlEnabled(this, &hueBar, on);
    SetControlEnabled(this, &widthBar, on);
    SetControlEnabled(this, &satBar, on);
}

void CLfExtract::ShowSettings() {
    reverseBox.checked = reverse.Get();
    fillBox.checked = fill.Get();
    grayBox.checked = gray.Get();
    ShowRanges();
}

void CLfExtract::ShowRanges() {
    ExtractRanges r;
    uint32_t mode;
    {
        CriticalSectionLock own(lock_);
        // The ranges and mode are copied under the lock and the controls are set outside it;
        // clearing pickedDue_ stops Redraw from showing the same pick again.
        r = ranges_;
        mode = pickMode_;
        pickedDue_ = false;
    }
    // Each bar only shows a value it can hold (a pair only when ordered).
    if (r.hueCentre >= hueBar.minimum && r.hueCentre <= hueBar.maximum) hueBar.position = r.hueCentre;
    if (r.hueWidth >= widthBar.minimum && r.hueWidth <= widthBar.maximum) widthBar.position = r.hueWidth;
    if (r.satLow <= r.satHigh) {
        satBar.low = r.satLow;
        satBar.high = r.satHigh;
    }
    if (r.valLow <= r.valHigh) {
        valBar.low = r.valLow;
        valBar.high = r.valHigh;
    }
    // The two pick boxes mirror pickMode_ 1 (set) and 2 (add), so at most one is checked.
    pickSetBox.checked = mode == 1 ? 1 : 0;
    pickAddBox.checked = mode == 2 ? 1 : 0;
}

// A copy taken under the lock, so a caller on another thread never sees a half-written set.
ExtractRanges CLfExtract::Ranges() const {
    CriticalSectionLock own(lock_);
    return ranges_;
}

uint32_t CLfExtract::PickMode() const {
    CriticalSectionLock own(lock_);
    return pickMode_;
}

size_t CLfExtract::PickHistorySize() const {
    CriticalSectionLock own(lock_);
    return history_.size();
}

void CLfExtract::SetRanges(const ExtractRanges& r) {
    {
        CriticalSectionLock own(lock_);
        ranges_ = r;
    }
    ShowRanges();
    Rerun(1);
    // The panel is redrawn only while shown.
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CLfExtract::EndPick() {
    {
        CriticalSectionLock own(lock_);
        // Not picking: returns before the boxes are touched or a redraw is made.
        if (pickMode_ == 0) return;
        pickMode_ = 0;
        history_.clear();
        // shrink_to_fit also gives back the history's memory.
        history_.shrink_to_fit();
    }
    pickSetBox.checked = pickAddBox.checked = 0;
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CLfExtract::OnHueBar(CFgUIScrollBar* bar, void* data, int32_t position) {
    auto* f = static_cast<CLfExtract*>(data);
    {
        CriticalSectionLock own(f->lock_);
        // Out-of-range positions are clamped, not dropped: the hue to 0..65535, the tolerance to
        // 0..32768.
        if (bar == &f->hueBar) f->ranges_.hueCentre = static_cast<uint16_t>(std::clamp(position, 0, 65535));
        if (bar == &f->widthBar) f->ranges_.hueWidth = static_cast<uint16_t>(std::clamp(position, 0, 32768));
    }
    f->Rerun(1);
    // Moving a bar by hand leaves pick mode, which also discards the undo history of the picks.
    f->EndPick();
}

void CLfExtract::OnRangeBar(CFgUIRangeBar* bar, void* data, int32_t low, int32_t high) {
    auto* f = static_cast<CLfExtract*>(data);
    // A reversed or out-of-range pair is ignored and the ranges stay as they were.
    if (low < 0 || high > 65535 || low > high) return;
    {
        CriticalSectionLock own(f->lock_);
        // Any bar but satBar writes the brightness pair; pair[1] is taken as the high bound, which
        // needs each high field to follow its low one in ExtractRanges.
        uint16_t* pair = bar == &f->satBar ? &f->ranges_.satLow : &f->ranges_.valLow;
        pair[0] = static_cast<uint16_t>(low);
        pair[1] = static_cast<uint16_t>(high);
    }
    f->Rerun(1);
    f->EndPick();
}

void CLfExtract::OnBox(CFgUIChkButton* box, void* data) {
    auto* f = static_cast<CLfExtract*>(data);
    const uint32_t on = box->checked ? 1 : 0;
    if (box == &f->reverseBox) f->reverse.Set(on);
    if (box == &f->fillBox) f->fill.Set(on);
    if (box == &f->grayBox) f->gray.Set(on);
    // Preview is not a saved setting; it is an atomic read by OnFilter on the worker thread.
    if (box == &f->previewBox) f->preview_.store(on);
    f->Rerun(0);
    // Only the grey box changes which bars are enabled.
    if (box == &f->grayBox) f->ApplyRules();
    if (f->PanelShown()) f->CFgUICtrl::Redraw();
}

void CLfExtract::OnPickBox(CFgUIChkButton* box, void* data) {
    auto* f = static_cast<CLfExtract*>(data);
    // Unchecking either box leaves pick mode and drops the history, without a rerun.
    if (!box->checked) {
        {
            CriticalSectionLock own(f->lock_);
            f->pickMode_ = 0;
            f->history_.clear();
            f->history_.shrink_to_fit();
        }
        if (f->PanelShown()) f->CFgUICtrl::Redraw();
        return;
    }
    if (box == &f->pickSetBox) {
        {
            CriticalSectionLock own(f->lock_);
            f->pickMode_ = 1;
            // The ranges from before "set" are saved, so a right click can bring them back.
            f->history_.push_back(f->ranges_);
        }
        f->pickAddBox.checked = 0;
        // The ranges restart from ExtractRanges' defaults; the first click then seeds them from
        // the clicked pixel in PickLocked.
        f->SetRanges(ExtractRanges{});
        return;
    }
    {
        CriticalSectionLock own(f->lock_);
        // Add mode keeps the current ranges; each click only widens them.
        f->pickMode_ = 2;
    }
    f->pickSetBox.checked = 0;
    f->Rerun(0);
    if (f->PanelShown()) f->CFgUICtrl::Redraw();
}

void CLfExtract::OnLButtonDown(int64_t x, int64_t y, uint32_t) {
    {
        CriticalSectionLock own(lock_);
        if (pickMode_ == 0) return;
        pickX_ = x;
        pickY_ = y;
        // Only the position is stored; OnFilter, which has the image, does the pick and clears
        // pickRequest_.
        pickRequest_ = true;
    }
    Rerun(0);
}

void CLfExtract::OnRButtonDown(int64_t, int64_t, uint32_t) {
    ExtractRanges last;
    {
        CriticalSectionLock own(lock_);
        // Each pick and each entry into set mode pushes one entry, so every right click undoes one
        // of them.
        if (pickMode_ == 0 || history_.empty()) return;
        last = history_.back();
        history_.pop_back();
        if (history_.empty()) history_.shrink_to_fit();
    }
    SetRanges(last);
}

void CLfExtract::UpdateGuide() {
    // Maps 0..1 to 0..255 truncating (0.5 gives 127); above 1 gives 255, while below 0 and NaN
    // give 0, since NaN fails both comparisons.
    const auto byte = [](double c) -> uint32_t { return c >= 0 && c <= 1 ? static_cast<uint32_t>(c * 255) : c > 1 ? 255 : 0; };
    // Packed as 0xRRGGBB for MakeTints.
    guide_.store(byte(guideRed) << 16 | byte(guideGreen) << 8 | byte(guideBlue));
}

void CLfExtract::OnGuideColor(double, double, double) {
    UpdateGuide();
    // The guide colour only shows in the preview, so other modes skip the rerun.
    if (preview_.load()) Rerun(0);
}

void CLfExtract::ShowUi(int32_t show, CFgScreen* parentScreen) {
    UpdateGuide();
    CDialogFilterBase::ShowUi(show, parentScreen);
}

void CLfExtract::Redraw() {
    if (DeferRedraw()) return;
    bool due;
    {
        CriticalSectionLock own(lock_);
        due = pickedDue_;
    }
    // A pick made on the worker thread reaches the controls here; ShowRanges clears the flag.
    if (due) ShowRanges();
    CFgUIDialog::Redraw();
}

void CLfExtract::PickLocked(const CImgBuff* image) {
    // Runs with lock_ held. The request is cleared first, so a click on an unusable image is
    // dropped, not retried.
    pickRequest_ = false;
    if (!image || !image->buffer || !image->buffer->pixels || !ImgFormatValid(image->buffer->format)) return;
    const C_ImgBuff& b = *image->buffer;
    const int64_t px = pickX_, py = pickY_;
    // A 5 x 5 square around the click, clamped to 32-bit before clipping so far-off 64-bit
    // positions do not wrap; `any` is false when nothing of it is inside the image.
    ImgRect square{static_cast<int32_t>(std::clamp<int64_t>(px - 2, INT32_MIN, INT32_MAX)),
                   static_cast<int32_t>(std::clamp<int64_t>(py - 2, INT32_MIN, INT32_MAX)),
                   static_cast<int32_t>(std::clamp<int64_t>(px + 2, INT32_MIN, INT32_MAX)),
                   static_cast<int32_t>(std::clamp<int64_t>(py + 2, INT32_MIN, INT32_MAX))};
    const bool any = ImgClipRect(&square, image) != 0;
    // History grows even when the click misses the image, so one right click undoes each click.
    history_.push_back(ranges_);
    const bool colour = ColourFormat(b.format);
    ExtractRanges r = ranges_;
    // Set mode first seeds the ranges from the clicked pixel alone (zero width, single levels), so
    // the square then widens from that pixel rather than from the defaults; on grey formats only
    // brightness is seeded.
    if (pickMode_ == 1 && px >= 0 && py >= 0 && px < b.width && py < b.height) {
        uint16_t h, s, v;
        b.GetPixelHsv16(static_cast<int32_t>(px), static_cast<int32_t>(py), &h, &s, &v);
        if (colour) {
            r.hueCentre = h;
            r.hueWidth = 0;
            r.satLow = r.satHigh = s;
        }
        r.valLow = r.valHigh = v;
    }
    if (any)
        for (int32_t y = square.y0; y <= square.y1; ++y)
            for (int32_t x = square.x0; x <= square.x1; ++x) {
                uint16_t h, s, v;
                b.GetPixelHsv16(x, y, &h, &s, &v);
                if (colour) {
                    // The hue grows around the circle through ImgHueRangeAdd, with the centre and
                    // width both updated.
                    ImgHueRangeAdd(r.hueCentre, r.hueWidth, h, &r.hueCentre, &r.hueWidth);
                    r.satLow = std::min(r.satLow, s);
                    r.satHigh = std::max(r.satHigh, s);
                }
                r.valLow = std::min(r.valLow, v);
                r.valHigh = std::max(r.valHigh, v);
            }
    ranges_ = r;
    // After the first set click the mode becomes add, so later clicks widen the ranges.
    if (pickMode_ == 1) pickMode_ = 2;
    // Tells OnFilter and Redraw that the controls must show the new ranges.
    pickedDue_ = true;
}

void CLfExtract::Extract(CImgBuff* image, const ImgRect& r, const ExtractRanges& ranges, uint32_t reverseFlag,
                         uint32_t grey, uint32_t fillFlag, uint32_t background) {
    const int32_t format = image->buffer->format;
    const bool colour = ColourFormat(format);
    // The kernels' flags: their "grey" is the two-level output (fill here),
    // their "fill" the removed pixels' level (the background here).
    if (!grey && colour) {
        ImgExtractHsvRange(image, ranges.hueCentre, ranges.hueWidth, ranges.satLow, ranges.satHigh, ranges.valLow,
                           ranges.valHigh, reverseFlag, fillFlag, background, &r);
    } else if (ranges.valLow <= ranges.valHigh) {
        // Grey mode and non-colour formats use brightness only; a reversed brightness range leaves
        // the image unchanged.
        ImgExtractBrightnessRange(image, ranges.valLow, ranges.valHigh, reverseFlag, fillFlag, background, &r);
    }
    // A filled extraction of the whole picture is a two-level grey image.
    if (colour && fillFlag && r.x0 == 0 && r.y0 == 0 && r.x1 == image->buffer->width - 1 &&
        r.y1 == image->buffer->height - 1)
        image->buffer->ConvertFormat(format == kImgRgb8 || format == kImgCmyk8 ? kImgGray8 : kImgGray16);
}

namespace {

// Tints of the even and the odd cells, and a span's bytes of them per row
// parity: spans start on a cell boundary and hold an even number of cells,
// so one pattern per parity serves them all.
struct HatchTints {
    // tint[0] is the even cells, tint[1] the odd ones.
    uint8_t tint[2][3];
    uint8_t pattern[2][3 * kImgSpanPixels];
};
// Cells are 4 pixels wide (i >> 2), so a pair is 8; spans that are multiples of 8 start on an even
// cell, and the pattern's phase then matches dx / 4.
static_assert(kImgSpanPixels % 8 == 0, "spans hold whole pairs of cells");

void MakeTints(uint32_t guide, HatchTints* h) {
    const uint8_t channel[3] = {static_cast<uint8_t>(guide >> 16), static_cast<uint8_t>(guide >> 8),
                                static_cast<uint8_t>(guide)};
    // A black guide gives a neutral hatch (127 and 0); otherwise each set channel gets 192 or 64
    // and each clear one 0, so 0xFF0000 gives (192,0,0) and (64,0,0).
    const bool flagged = channel[0] || channel[1] || channel[2];
    for (int c = 0; c < 3; ++c) {
        h->tint[0][c] = flagged ? (channel[c] ? 192 : 0) : 127;
        h->tint[1][c] = flagged ? (channel[c] ? 64 : 0) : 0;
    }
    for (int parity = 0; parity < 2; ++parity)
        for (int32_t i = 0; i < kImgSpanPixels; ++i)
            for (int c = 0; c < 3; ++c) h->pattern[parity][3 * i + c] = h->tint[((i >> 2) + parity) & 1][c];
}

// 8-bit RGB bytes under a mask of the same layout whose bytes are 0x00
// (removed: averaged with the pattern) or 0xFF (kept), without branches.
struct HatchTwoLevelRgb8Loop {
    static void Loop(uint8_t* p, const uint8_t* m, const uint8_t* pat, int32_t bytes) {
        for (int32_t s = 0; s < bytes; ++s) {
            // Sums in int, so 200 and 192 give 196 without overflow.
            const uint8_t blended = static_cast<uint8_t>((p[s] + pat[s]) >> 1);
            // A 0xFF mask byte keeps the pixel and 0x00 takes the blend.
            p[s] = static_cast<uint8_t>((p[s] & m[s]) | (blended & ~m[s]));
        }
    }
};
void HatchTwoLevelRgb8(uint8_t* p, const uint8_t* m, const uint8_t* pat, int32_t bytes) {
    ImgSimdLoop<HatchTwoLevelRgb8Loop>(p, m, pat, bytes);
}

// The hatch of one row of the rectangle: `width` pixels from (x0, y) under
// row my of the mask m (from its column 0); cy is the row's cell row.
// `twoLevel`: m is the extraction's mask in the image's format, so an RGB8
// mask holds 0x00 or 0xFF in all three bytes of a pixel.
void HatchRow(C_ImgBuff& b, int32_t x0, int32_t y, int32_t width, const C_ImgBuff& m, int32_t my, int32_t cy,
              const HatchTints& h, bool twoLevel) {
    // Fast path only when both the image and the band mask are 8-bit RGB.
    if (b.format == kImgRgb8 && m.format == kImgRgb8) {
        // One pattern per cell-row parity serves every span, because s0 advances by whole spans.
        const uint8_t* pat = h.pattern[cy & 1];
        // The mask row starts at column 0, since the band was copied from r.x0.
        const uint8_t* lv = m.PixelAt(0, my);
        uint8_t* row = b.PixelAt(x0, y);
        for (int32_t s0 = 0; s0 < width; s0 += kImgSpanPixels) {
            const int32_t n = std::min(kImgSpanPixels, width - s0);
            if (twoLevel) {
                HatchTwoLevelRgb8(row + 3 * s0, lv + 3 * s0, pat, 3 * n);
                continue;
            }
            // The picture as its own mask (refused ranges): its weighted
            // grey is 0 below 500 / 1000.
            uint8_t sel[3 * kImgSpanPixels];
            for (int32_t k = 0; k < n; ++k) {
                const uint8_t* q = lv + 3 * (s0 + k);
                // The sum runs 0..255000, so only pixels that are near black count as removed;
                // unlike the two-level mask, here sel 0xFF marks the blend.
                const bool removed = 299u * q[0] + 587u * q[1] + 114u * q[2] < 500u;
                sel[3 * k] = sel[3 * k + 1] = sel[3 * k + 2] = removed ? 0xFF : 0;
            }
            uint8_t* p = row + 3 * s0;
            for (int32_t s = 0; s < 3 * n; ++s)
                p[s] = static_cast<uint8_t>((p[s] & ~sel[s]) | (((p[s] + pat[s]) >> 1) & sel[s]));
        }
        return;
    }
    // General path: a mask level of 0 counts as removed, and the same checkerboard is blended one
    // pixel at a time.
    uint8_t levels[kImgSpanPixels];
    for (int32_t s0 = 0; s0 < width; s0 += kImgSpanPixels) {
        const int32_t n = std::min(kImgSpanPixels, width - s0);
        ImgReadGray8Span(m, s0, my, n, levels);
        for (int32_t k = 0; k < n; ++k) {
            if (levels[k]) continue;
            const int32_t dx = s0 + k;
            const uint8_t* t = h.tint[(dx / 4 + cy) & 1];
            const int32_t x = x0 + dx;
            uint8_t pr, pg, pb;
            b.GetPixelRgb8(x, y, &pr, &pg, &pb);
            b.SetPixelRgb8(x, y, static_cast<uint8_t>((pr + t[0]) / 2), static_cast<uint8_t>((pg + t[1]) / 2),
                           static_cast<uint8_t>((pb + t[2]) / 2));
        }
    }
}

// Bytes of a band's copy: small enough to stay in cache between its copy,
// its extraction and its hatch.
constexpr int64_t kBandBytes = 64 * 1024;

}  // namespace

bool CLfExtract::Preview(CImgBuff* image, const ImgRect& r, const ExtractRanges& q, uint32_t reverseFlag, uint32_t grey,
                         uint32_t guide) {
    C_ImgBuff& b = *image->buffer;
    const int32_t format = b.format;
    const int32_t width = r.x1 - r.x0 + 1;
    // The row worker that Extract's kernel would run, as a two-level mask
    // (removed black, kept white); none for ranges the kernel refuses.
    HsvRangeJob job{nullptr, q.hueCentre, q.hueWidth, q.satLow, q.satHigh, q.valLow, q.valHigh, reverseFlag, 0, 1, 0, 0,
                    width - 1, 0};
    PoolWorkerFn worker = nullptr;
    if (!grey) {
        if (q.hueWidth <= 32768 && q.satLow <= q.satHigh && q.valLow <= q.valHigh) worker = ImgExtractHsvRows;
    } else if (q.valLow <= q.valHigh) {
        worker = ImgFormatIn(ImgFormat8BitMask, format) ? ImgExtractBrightnessGray8Rows : ImgExtractBrightnessGray16Rows;
    }
    HatchTints tints;
    MakeTints(guide, &tints);
    // Each band of rows is copied, extracted and hatched while it is in
    // cache, on the pool; bands never overlap, so the copies see the
    // picture before its hatch.
    const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(b.BytesPerPixel());
    // For example 1000 RGB8 pixels give 3000 bytes a row and 21 rows a band; rows wider than 64 KB
    // give 0, which max raises to 1.
    const uint64_t bandRows = std::max<uint64_t>(1, static_cast<uint64_t>(kBandBytes) / rowBytes);
    std::atomic<bool> failed{false};
    // Each pool chunk owns one band buffer and reuses it for all of its bands.
    auto chunk = [&](uint64_t first, uint64_t count) {
        const int32_t rows = static_cast<int32_t>(std::min(count, bandRows));
        CImgBuff band;
        // A failed band is recorded, and Preview then returns false, so OnFilter returns 0; other
        // chunks keep running.
        if (!band.buffer || !band.buffer->Create(width, rows, format)) {
            failed.store(true);
            return;
        }
        HsvRangeJob own = job;
        // Each chunk works on its own job copy, since image and y1 differ per band.
        own.image = &band;
        for (uint64_t i = first; i < first + count; i += static_cast<uint64_t>(rows)) {
            const int32_t n = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(rows), first + count - i));
            const int32_t y0 = r.y0 + static_cast<int32_t>(i);
            // The rows are copied before the worker turns the band into the mask, so the mask is
            // built from unhatched pixels.
            for (int32_t k = 0; k < n; ++k) std::memcpy(band.buffer->PixelAt(0, k), b.PixelAt(r.x0, y0 + k), rowBytes);
            if (worker) {
                own.y1 = n - 1;
                worker(&own, 0, static_cast<uint64_t>(n));
            }
            for (int32_t k = 0; k < n; ++k)
                HatchRow(b, r.x0, y0 + k, width, *band.buffer, k, (y0 + k - r.y0) / 4, tints, worker != nullptr);
        }
    };
    PoolParallelRun(static_cast<uint64_t>(r.y1 - r.y0 + 1), chunk);
    return !failed.load();
}

int32_t CLfExtract::OnFilter(CImgBuff* image, uint64_t, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t,
                             uint32_t bg, uint32_t*, uint32_t*) {
    // An unusable image is passed on unchanged, returning 1.
    if (!image || !image->buffer || !image->buffer->pixels || !ImgFormatValid(image->buffer->format)) return 1;
    ExtractRanges ranges;
    bool picked = false;
    {
        CriticalSectionLock own(lock_);
        // The pick runs under the lock on this frame before ranges is copied, so this same run
        // already uses the picked ranges.
        if (pickRequest_) {
            PickLocked(image);
            picked = pickedDue_;
        }
        ranges = ranges_;
    }
    // The controls follow on the user-interface thread (a posted redraw
    // when this runs on the chain worker).
    if (picked) {
        if (PlatIsUiThread())
            ShowRanges();
        else
            CFgUICtrl::Redraw();
    }
    ImgRect r;
    if (!preview_.load()) {
        // An empty clipped region still returns 1, with nothing changed.
        if (ClippedRegion(image, x, y, w, h, &r)) Extract(image, r, ranges, reverse.Get(), gray.Get(), fill.Get(), bg);
        return 1;
    }
    // The preview: the result shown over the picture (in colour), removed
    // pixels hatched.
    const int32_t format = image->buffer->format;
    // Grey formats are converted first so a coloured hatch can be drawn; a failed conversion
    // returns 0.
    if (format <= kImgGray32 && !image->buffer->ConvertFormat(format + 3)) return 0;
    if (!ClippedRegion(image, x, y, w, h, &r)) return 1;
    return Preview(image, r, ranges, reverse.Get(), gray.Get(), guide_.load()) ? 1 : 0;
}

void CLfExtract::SaveConfig(CCfgPack* pack) {
    // Base settings first; the ranges get their own keys.
    CDialogFilterBase::SaveConfig(pack);
    if (!pack) return;
    const ExtractRanges r = Ranges();
    wchar_t text[32];
    // 32 wide characters hold the longest value, "65535,65535".
    std::swprintf(text, 32, L"%u", static_cast<unsigned>(r.hueCentre));
    pack->AddItem(L"hc", text);
    std::swprintf(text, 32, L"%u", static_cast<unsigned>(r.hueWidth));
    pack->AddItem(L"hw", text);
    std::swprintf(text, 32, L"%u,%u", static_cast<unsigned>(r.satLow), static_cast<unsigned>(r.satHigh));
    pack->AddItem(L"s", text);
    std::swprintf(text, 32, L"%u,%u", static_cast<unsigned>(r.valLow), static_cast<unsigned>(r.valHigh));
    pack->AddItem(L"v", text);
}

void CLfExtract::LoadConfig(CCfgPack* pack) {
    CDialogFilterBase::LoadConfig(pack);
    if (!pack) return;
    {
        CriticalSectionLock own(lock_);
        // Each key is read separately: a missing one keeps its value, as does a hue over 65535 or
        // a tolerance over 32768.
        if (const wchar_t* t = CfgFindValue(pack, L"hc")) {
            const uint32_t v = SettingTextToUInt32(t);
            if (v < 65536) ranges_.hueCentre = static_cast<uint16_t>(v);
        }
        if (const wchar_t* t = CfgFindValue(pack, L"hw")) {
            const uint32_t v = SettingTextToUInt32(t);
            if (v <= 32768) ranges_.hueWidth = static_cast<uint16_t>(v);
        }
        // A pair that ParsePair rejects leaves both of its values unchanged.
        if (const wchar_t* t = CfgFindValue(pack, L"s")) ParsePair(t, &ranges_.satLow, &ranges_.satHigh);
        if (const wchar_t* t = CfgFindValue(pack, L"v")) ParsePair(t, &ranges_.valLow, &ranges_.valHigh);
    }
    ShowRanges();
    // Rules are applied after loading, since the grey setting may have changed.
    ApplyRules();
    if (PanelShown()) CFgUICtrl::Redraw();
}

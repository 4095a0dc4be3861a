/*
 * Tracks an object by colour and provides the panel that edits that colour. A range of hue,
 * saturation and value selects pixels. TrackBinarise turns an image into black objects, with
 * optional hole filling, size-based noise removal and edge cutting. Find measures the islands that
 * remain and reports one island's weighted centre, while BuildPreview tints the pixels the range
 * rejects. CPanelHSV mirrors its range into sliders, grows it from small pixel boxes clicked in
 * pick mode, and keeps an undo stack that the right button pops. CreateTrack and StoreToTrack copy
 * that range into a CTrackHSV.
 */
#include "filters/analysis/track_hsv.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "image/colour.h"
#include "image/kernels/hsv_range.h"
#include "image/kernels/islands.h"
#include "image/kernels/morphology.h"
#include "image/kernels/object_removal.h"
#include "image/objects.h"
#include "image/pool.h"
#include "toolkit/fg_dialog.h"

// Saturation and value are closed intervals. Hue is a circular interval of hueCentre ± hueWidth on
// a 65536-step wheel. A width of 32768 or more is half the wheel on each side, so it accepts every
// hue.
bool HsvRangeContains(const HsvRange& r, uint16_t h, uint16_t s, uint16_t v) {
    if (v < r.valLow || v > r.valHigh || s < r.satLow || s > r.satHigh) return false;
    if (r.hueWidth >= 32768) return true;
    int32_t lo = static_cast<int32_t>(r.hueCentre) - r.hueWidth;
    if (lo < 0) lo += 65536;
    int32_t hi = static_cast<int32_t>(r.hueCentre) + r.hueWidth;
    if (hi > 65535) hi -= 65536;
    // When the interval wraps past zero it is the union of its two ends. With centre 1000 and
    // width 2000, lo is -1000 + 65536 = 64536 and hi is 3000, so any h up to 3000 or from 64536 on
    // passes.
    if (lo <= hi) return h >= lo && h <= hi;
    return h <= hi || h >= lo;
}

// The checkerboard has 4×4-pixel cells: the parity of x/4 + y/4 picks dark or light. With no flag
// set the tint is grey 0 or 127. Otherwise flagged channels get 64 or 192 and unflagged ones 0.
// For flags {255,0,0} at (5,1), 1 + 0 is odd, so the tint is {64,0,0}.
void TrackTintColour(const uint8_t flags[3], int32_t x, int32_t y, uint8_t out[3]) {
    const bool dark = ((x / 4 + y / 4) & 1) != 0;
    const bool any = flags[0] || flags[1] || flags[2];
    for (int c = 0; c < 3; ++c) {
        if (!any)
            out[c] = dark ? 0 : 127;
        else
            out[c] = flags[c] ? (dark ? 64 : 192) : 0;
    }
}

// Options come from ctrl, or from the defaults table when ctrl is null. The image is overwritten
// with the mask, so BuildPreview passes a copy, while Find binarises its own input. Only a failed
// extraction returns false; the later steps' results are not checked.
bool TrackBinarise(CImgBuff* image, const HsvRange& r, int64_t boxW, int64_t boxH, const CTrackCtrl* ctrl) {
    auto option = [&](uint32_t i) { return ctrl ? ctrl->Option(i) : kTrackOptionDefaults[i]; };
    const int32_t connect = static_cast<int32_t>(option(kTrackOptConnect));
    // The kept pixels become black objects on a white background.
    if (!ImgExtractHsvRange(image, r.hueCentre, r.hueWidth, r.satLow, r.satHigh, r.valLow, r.valHigh, 0, 1, 1, nullptr))
        return false;
    if (option(kTrackOptHoleFill)) ImgBinaryFillHoles(image, connect, 255, nullptr);
    uint64_t minimum = 0, maximum = 0;
    if (option(kTrackOptNoiseAuto)) {
        // Negative box sizes count as zero. The automatic bounds keep objects from 1% to half of
        // the box area: a 40×30 box gives area 1200, minimum 12 and maximum 600. Area 0 gives
        // minimum 0 and maximum 1.
        const uint64_t area = static_cast<uint64_t>(std::max<int64_t>(boxW, 0)) * static_cast<uint64_t>(std::max<int64_t>(boxH, 0));
        minimum = area / 100;
        maximum = std::max<uint64_t>(1, area / 2);
    } else {
        // A bound whose checkbox is off is 0.
        minimum = option(kTrackOptNoiseEnableLow) ? option(kTrackOptNoiseLow) : 0;
        maximum = option(kTrackOptNoiseEnableHigh) ? option(kTrackOptNoiseHigh) : 0;
    }
    // Removal runs when either bound is set. Both bounds are clamped to 32 bits before narrowing.
    if (minimum > 0 || maximum >= 1)
        ImgRemoveObjectsBySize(image, static_cast<uint32_t>(std::min<uint64_t>(minimum, UINT32_MAX)),
                               static_cast<uint32_t>(std::min<uint64_t>(maximum, UINT32_MAX)), connect, 1, nullptr);
    if (option(kTrackOptWindowCut)) ImgEraseEdgeObjects(image, 1, 1, 1, 1, connect, 1, nullptr);
    return true;
}

// Pixels the tracker keeps are left untouched; every other pixel is averaged half and half with
// the checkerboard tint. With preview on, "kept" means black in a binarised copy, so the noise and
// edge options show too. With preview off it means inside the HSV range alone.
void CTrackHSV::BuildPreview(CImgBuff* image) {
    C_ImgBuff* b = image ? image->buffer : nullptr;
    if (!b || !b->pixels || b->width < 1 || b->height < 1) return;
    uint8_t flags[3] = {255, 255, 255};
    uint32_t preview = kTrackOptionDefaults[kTrackOptPreview];
    // Without an owner all three tint channels are on and the preview setting is its default.
    if (owner) {
        for (int c = 0; c < 3; ++c) flags[c] = owner->tint[c].load();
        preview = owner->Option(kTrackOptPreview);
    }
    // A local copy of the range gives every row worker the same range.
    const HsvRange r = range;
    CImgBuff mask;
    if (preview) {
        // The binarised copy says which pixels the tracker keeps.
        if (!mask.CopyFrom(image) || !mask.buffer || !mask.buffer->pixels) return;
        TrackBinarise(&mask, r, w, h, owner);
    }
    const C_ImgBuff* m = preview ? mask.buffer : nullptr;
    auto rows = [&](uint64_t first, uint64_t count) {
        uint8_t tint[3];
        for (uint64_t i = 0; i < count; ++i) {
            const int32_t yy = static_cast<int32_t>(first + i);
            for (int32_t xx = 0; xx < b->width; ++xx) {
                uint8_t own[3];
                if (m) {
                    uint16_t g = 0;
                    m->GetPixelGray16(xx, yy, &g);
                    // A black mask pixel is one the tracker keeps.
                    if (g == 0) continue;
                    b->GetPixelRgb8(xx, yy, &own[0], &own[1], &own[2]);
                } else {
                    uint16_t hh, ss, vv;
                    b->GetPixelHsv16(xx, yy, &hh, &ss, &vv);
                    if (HsvRangeContains(r, hh, ss, vv)) continue;
                    uint16_t c16[3];
                    ImgHsv16ToRgb16(hh, ss, vv, &c16[0], &c16[1], &c16[2]);
                    // Each 8-bit channel is the top byte of the 16-bit one.
                    for (int c = 0; c < 3; ++c) own[c] = static_cast<uint8_t>(c16[c] >> 8);
                }
                TrackTintColour(flags, xx, yy, tint);
                // For example, own 200 and tint 64 give 132. The sum is at most 510, so the int
                // addition cannot overflow a byte before the halving.
                b->SetPixelRgb8(xx, yy, static_cast<uint8_t>((own[0] + tint[0]) / 2),
                                static_cast<uint8_t>((own[1] + tint[1]) / 2), static_cast<uint8_t>((own[2] + tint[2]) / 2));
            }
        }
    };
    // A pixel's HSV read, conversion and tint cost about 20 ns at one
    // thread; a tracking box is a few hundred to a few thousand pixels.
    constexpr double kPreviewPixelNanos = 20.0;
    // The pool splits the rows into blocks of consecutive rows starting at first. Each call writes
    // only pixels of its own rows of b.
    PoolParallelRunWork(static_cast<uint64_t>(b->height), PoolRowsWork(static_cast<uint64_t>(b->height), static_cast<uint64_t>(b->width), kPreviewPixelNanos), 1, rows);
}

// Binarises the caller's image in place, then measures islands in two passes: the first only
// counts them and the second fills an array of that size. Returns 1 and writes the chosen island's
// weighted centre to whichever of x and y is non-null, or 0 when nothing is chosen or allocation
// fails.
int32_t CTrackHSV::Find(CImgBuff* image, double* x, double* y) {
    if (!image || !image->buffer || !image->buffer->pixels) return 0;
    const C_ImgBuff* b = image->buffer;
    TrackBinarise(image, range, w, h, owner);
    IslandSettings s{};
    s.image = image;
    s.inverted = 1;
    s.connectivity = owner ? owner->Option(kTrackOptConnect) : kTrackOptionDefaults[kTrackOptConnect];
    s.islands = 0;
    s.unweighted = 1;
    s.lengthPerPixel = 1.0;
    s.yAxis = 1;
    const int32_t count = ImgMeasureIslands(&s, nullptr, nullptr, 0, nullptr);
    if (count < 1) return 0;
    IslandRecord* records = new (std::nothrow) IslandRecord[static_cast<size_t>(count)];
    if (!records) return 0;
    const int32_t measured = ImgMeasureIslands(&s, nullptr, records, static_cast<uint64_t>(count), nullptr);
    int32_t best = -1;
    // A single island is taken whatever the multi-select option says.
    if (measured == 1) {
        best = 0;
    } else if (measured > 1) {
        const uint32_t select = owner ? owner->Option(kTrackOptMultiSelect) : kTrackOptionDefaults[kTrackOptMultiSelect];
        // Mode 1 takes the island whose centre is nearest the image centre, compared by squared
        // distance. Mode 2 takes the largest area. Both keep the first island on ties because the
        // comparisons are strict. Any other mode leaves best at -1, so several islands give 0.
        if (select == 1) {
            const double cx = b->width * 0.5, cy = b->height * 0.5;
            double bestDistance = 0;
            for (int32_t i = 0; i < measured; ++i) {
                const double dx = records[i].weightedX - cx, dy = records[i].weightedY - cy;
                const double d = dx * dx + dy * dy;
                if (best < 0 || d < bestDistance) {
                    best = i;
                    bestDistance = d;
                }
            }
        } else if (select == 2) {
            for (int32_t i = 0; i < measured; ++i)
                if (best < 0 || records[i].area > records[best].area) best = i;
        }
    }
    int32_t found = 0;
    if (best >= 0) {
        if (x) *x = records[best].weightedX;
        if (y) *y = records[best].weightedY;
        found = 1;
    }
    // The records are released on every path that allocated them.
    delete[] records;
    return found;
}

// ---- panel ----

CPanelHSV::CPanelHSV(CTrackCtrl* ownerCtrl, CFgUICtrl* container) {
    owner = ownerCtrl;
    dialog = container;
    // The centre bar spans the whole 16-bit wheel. The width bar ends at 32768, which
    // HsvRangeContains treats as all hues, so the initial position accepts every hue.
    hueCentreBar.orientation = kFgBarHorizontal;
    hueCentreBar.minimum = 0;
    hueCentreBar.maximum = 65535;
    hueCentreBar.position = 0;
    hueWidthBar.orientation = kFgBarHorizontal;
    hueWidthBar.minimum = 0;
    hueWidthBar.maximum = 32768;
    hueWidthBar.position = 32768;
    // The saturation and value bars start fully open.
    for (CFgUIRangeBar* bar : {&satBar, &valBar}) {
        bar->orientation = kFgBarHorizontal;
        bar->minimum = 0;
        bar->maximum = 65535;
        bar->low = 0;
        bar->high = 65535;
        bar->data = this;
    }
    hueCentreBar.data = hueWidthBar.data = this;
    // Each slider callback first calls SliderMoved, which leaves pick mode, then stores the new
    // value into range and notifies.
    hueCentreBar.callback = [](CFgUIScrollBar*, void* data, int32_t position) {
        auto* p = static_cast<CPanelHSV*>(data);
        p->SliderMoved();
        p->range.hueCentre = static_cast<uint16_t>(position);
        p->NotifyChange();
    };
    hueWidthBar.callback = [](CFgUIScrollBar*, void* data, int32_t position) {
        auto* p = static_cast<CPanelHSV*>(data);
        p->SliderMoved();
        // The width is clamped to 32768 before narrowing to 16 bits.
        p->range.hueWidth = static_cast<uint16_t>(std::min(position, 32768));
        p->NotifyChange();
    };
    satBar.callback = [](CFgUIRangeBar*, void* data, int32_t low, int32_t high) {
        auto* p = static_cast<CPanelHSV*>(data);
        p->SliderMoved();
        p->range.satLow = static_cast<uint16_t>(low);
        p->range.satHigh = static_cast<uint16_t>(high);
        p->NotifyChange();
    };
    valBar.callback = [](CFgUIRangeBar*, void* data, int32_t low, int32_t high) {
        auto* p = static_cast<CPanelHSV*>(data);
        p->SliderMoved();
        p->range.valLow = static_cast<uint16_t>(low);
        p->range.valHigh = static_cast<uint16_t>(high);
        p->NotifyChange();
    };
    colorSet.data = colorAdd.data = optionButton.data = this;
    // Checking "color set" clears "color add" and sets pickMode 0. It saves the current range on
    // the history and opens the range to kHsvAcceptAll, so the first pick replaces it. Unchecking
    // either button discards the history.
    colorSet.callback = [](CFgUIChkButton* button, void* data) {
        auto* p = static_cast<CPanelHSV*>(data);
        if (button->checked) {
            p->colorAdd.checked = 0;
            p->pickMode = 0;
            p->Push(p->range);
            p->range = kHsvAcceptAll;
            p->ShowRange();
            p->Repaint();
            p->NotifyChange();
        } else {
            p->FreeHistory();
        }
    };
    colorAdd.callback = [](CFgUIChkButton* button, void* data) {
        auto* p = static_cast<CPanelHSV*>(data);
        if (button->checked) {
            p->colorSet.checked = 0;
            // In mode 1 each pick widens the current range.
            p->pickMode = 1;
            p->Repaint();
        } else {
            p->FreeHistory();
        }
    };
    optionButton.callback = [](CFgUIButton*, void* data) {
        auto* p = static_cast<CPanelHSV*>(data);
        if (p->owner) p->owner->ShowOptions();
    };
    // The controls stay hidden until Layout shows them.
    CFgUIObj* controls[] = {&labels[0], &labels[1], &labels[2],  &labels[3], &hueCentreBar, &hueWidthBar,
                            &satBar,    &valBar,    &optionButton, &colorSet, &colorAdd};
    for (CFgUIObj* c : controls) {
        c->visible = 0;
        if (dialog) dialog->AddChild(c);
    }
}

CPanelHSV::~CPanelHSV() { FreeHistory(); }

void CPanelHSV::Layout(int32_t show, int32_t x, int32_t y, int32_t right, int32_t bottom, const wchar_t* language) {
    (void)bottom;
    // Japanese text and positions are used only for the exact code "jp"; any other code, or none,
    // gives English.
    const bool jp = language && std::wcscmp(language, L"jp") == 0;
    CFgUIObj* all[] = {&labels[0], &labels[1], &labels[2],  &labels[3], &hueCentreBar, &hueWidthBar,
                       &satBar,    &valBar,    &optionButton, &colorSet, &colorAdd};
    if (!show) {
        for (CFgUIObj* c : all) c->SetVisible(0, 0);
        return;
    }
    struct Place {
        int32_t dx, dy, w;
    };
    static const wchar_t* const kEn[] = {L"H center", L"H width", L"S", L"V"};
    static const wchar_t* const kJp[] = {L"色相(中心)", L"色相(幅)", L"彩度", L"輝度"};
    static const Place kLabelEn[] = {{8, 8, 56}, {9, 28, 48}, {9, 48, 8}, {8, 68, 8}};
    static const Place kLabelJp[] = {{8, 8, 72}, {8, 28, 56}, {8, 48, 32}, {8, 68, 32}};
    for (int i = 0; i < 4; ++i) {
        const Place& p = jp ? kLabelJp[i] : kLabelEn[i];
        labels[i].SetText(jp ? kJp[i] : kEn[i]);
        labels[i].SetRect(x + p.dx, y + p.dy, p.w, 20);
        labels[i].SetVisible(1, 0);
    }
    // The sliders start right of the labels and reach 8 pixels short of right. In English with x 0
    // and right 300 they sit at 80 and are 212 wide. A width under 1 keeps each slider's old
    // rectangle but still shows it.
    const int32_t sliderX = x + (jp ? 96 : 80);
    const int64_t sliderW = static_cast<int64_t>(right) - x - (jp ? 104 : 88);
    CFgUIObj* sliders[] = {&hueCentreBar, &hueWidthBar, &satBar, &valBar};
    for (int i = 0; i < 4; ++i) {
        if (sliderW >= 1) sliders[i]->SetRect(sliderX, y + 8 + 20 * i, static_cast<int32_t>(sliderW), 20);
        sliders[i]->SetVisible(1, 0);
    }
    optionButton.SetLabel(jp ? L"オプション" : L"OPTION");
    optionButton.SetRect(x + 8, y + 96, jp ? 80 : 64, 20);
    colorSet.SetLabel(jp ? L"色選択" : L"color set");
    colorSet.SetRect(x + (jp ? 96 : 80), y + 96, 96, 20);
    colorAdd.SetLabel(jp ? L"色追加" : L"color add");
    colorAdd.SetRect(x + (jp ? 176 : 174), y + 96, 96, 20);
    for (CFgUIObj* c : {static_cast<CFgUIObj*>(&optionButton), static_cast<CFgUIObj*>(&colorSet),
                        static_cast<CFgUIObj*>(&colorAdd)})
        c->SetVisible(1, 0);
}

// Returns a new CTrackHSV holding a copy of range, or null when allocation fails.
CTrack* CPanelHSV::CreateTrack() {
    CTrackHSV* t = new (std::nothrow) CTrackHSV;
    if (!t) return nullptr;
    t->range = range;
    return t;
}

void CPanelHSV::LoadFromTrack(CTrack* track) {
    // Only a CTrackHSV whose kind is 1 is read; anything else is ignored.
    CTrackHSV* t = dynamic_cast<CTrackHSV*>(track);
    if (!t || t->kind != 1) return;
    range = t->range;
    ShowRange();
    Repaint();
}

void CPanelHSV::StoreToTrack(CTrack* track) {
    CTrackHSV* t = dynamic_cast<CTrackHSV*>(track);
    if (!t || t->kind != 1) return;
    if (owner) {
        // With an owner, the copy is made while its lock is held, so code taking the same lock
        // sees a whole range.
        CriticalSectionLock hold(owner->lock);
        t->range = range;
    } else {
        t->range = range;
    }
}

// A value outside its bar's limit, or a low/high pair out of order, leaves that bar where it was.
// The bars are not redrawn here; callers call Repaint.
void CPanelHSV::ShowRange() {
    if (range.hueCentre <= hueCentreBar.maximum) hueCentreBar.position = range.hueCentre;
    if (range.hueWidth <= hueWidthBar.maximum) hueWidthBar.position = range.hueWidth;
    if (range.satLow <= range.satHigh) {
        satBar.low = range.satLow;
        satBar.high = range.satHigh;
    }
    if (range.valLow <= range.valHigh) {
        valBar.low = range.valLow;
        valBar.high = range.valHigh;
    }
}

void CPanelHSV::Repaint() {
    if (dialog) dialog->Redraw();
}

// In pick mode, moving a slider unchecks both pick buttons and drops any pending pick. The history
// is kept.
void CPanelHSV::SliderMoved() {
    if (!PickMode()) return;
    colorSet.checked = 0;
    colorAdd.checked = 0;
    pickPending = 0;
    Repaint();
}

void CPanelHSV::Reset() {
    colorSet.checked = 0;
    colorAdd.checked = 0;
    pickPending = 0;
    FreeHistory();
}

// The history grows by one entry per push. When realloc fails the entry is dropped and the old
// history stays.
void CPanelHSV::Push(const HsvRange& entry) {
    HsvRange* grown = static_cast<HsvRange*>(std::realloc(history, (historyCount + 1) * sizeof(HsvRange)));
    if (!grown) return;
    history = grown;
    history[historyCount++] = entry;
}

// Entries come back last in, first out. Emptying the stack releases its buffer.
bool CPanelHSV::Pop(HsvRange* entry) {
    if (historyCount == 0) return false;
    *entry = history[--historyCount];
    if (historyCount == 0) FreeHistory();
    return true;
}

void CPanelHSV::FreeHistory() {
    std::free(history);
    history = nullptr;
    historyCount = 0;
}

// Samples at most a 5×5 box around the last click, only while pickPending is set. For a click at
// (1,10) in a large image the box is x 0..3, y 8..12. Always returns 1.
int32_t CPanelHSV::OnFilter(CImgBuff* image, uint64_t, int64_t x, int64_t y, int64_t width, int64_t height) {
    if (!pickPending) return 1;
    const C_ImgBuff* b = image ? image->buffer : nullptr;
    if (!b || !b->pixels) return 1;
    // The box is clipped to the step's region and to the image.
    const int64_t x0 = pickX < 2 ? 0 : pickX - 2, y0 = pickY < 2 ? 0 : pickY - 2;
    const int64_t x1 = std::min({pickX + 2, x + width - 1, static_cast<int64_t>(b->width) - 1});
    const int64_t y1 = std::min({pickY + 2, y + height - 1, static_cast<int64_t>(b->height) - 1});
    if (x0 > x1 || y0 > y1) return 1;
    HsvRange next = range;
    // In set mode the range restarts from the box's top-left pixel: a zero-width hue with
    // single-point saturation and value. The loop then grows it. In add mode it grows the current
    // range, with hue merged through ImgHueRangeAdd.
    if (pickMode == 0) {
        uint16_t hh, ss, vv;
        b->GetPixelHsv16(static_cast<int32_t>(x0), static_cast<int32_t>(y0), &hh, &ss, &vv);
        next = {hh, 0, ss, ss, vv, vv};
    }
    for (int64_t yy = y0; yy <= y1; ++yy) {
        for (int64_t xx = x0; xx <= x1; ++xx) {
            uint16_t hh, ss, vv;
            b->GetPixelHsv16(static_cast<int32_t>(xx), static_cast<int32_t>(yy), &hh, &ss, &vv);
            ImgHueRangeAdd(next.hueCentre, next.hueWidth, hh, &next.hueCentre, &next.hueWidth);
            next.satLow = std::min(next.satLow, ss);
            next.satHigh = std::max(next.satHigh, ss);
            next.valLow = std::min(next.valLow, vv);
            next.valHigh = std::max(next.valHigh, vv);
        }
    }
    // The previous range is pushed so a right click can restore it.
    Push(range);
    range = next;
    ShowRange();
    // After the first set pick the panel switches to add mode, so further clicks extend the range.
    if (pickMode == 0) {
        colorSet.checked = 0;
        colorAdd.checked = 1;
        pickMode = 1;
    }
    Repaint();
    return 1;
}

// In pick mode the press returns 0, as the other handlers do when they act on a click; otherwise
// it returns 1.
int32_t CPanelHSV::OnLButtonDown(int32_t, int32_t) { return PickMode() ? 0 : 1; }

// pickPending is set only around this NotifyChange call, so OnFilter samples the clicked point
// only during it.
int32_t CPanelHSV::OnLButtonUp(int32_t x, int32_t y) {
    if (!PickMode()) return 1;
    pickX = x;
    pickY = y;
    pickPending = 1;
    NotifyChange();
    pickPending = 0;
    return 0;
}

// Pops one history entry, shows it and notifies. It returns 0 in pick mode even when the history
// is empty.
int32_t CPanelHSV::OnRButtonDown(int32_t, int32_t) {
    if (!PickMode()) return 1;
    HsvRange entry;
    if (!Pop(&entry)) return 0;
    range = entry;
    ShowRange();
    Repaint();
    NotifyChange();
    return 0;
}

// The release pops a further entry and notifies. It does not update the sliders or repaint.
int32_t CPanelHSV::OnRButtonUp() {
    if (!PickMode()) return 1;
    HsvRange entry;
    if (!Pop(&entry)) return 0;
    range = entry;
    NotifyChange();
    return 0;
}

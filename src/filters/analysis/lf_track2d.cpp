// The 2D tracking filter: construction, the controller's hooks, the filter
// step, the overlay, the mouse and the settings. The panel and its commands
// are in lf_track2d_panel.cpp.
#include "filters/analysis/lf_track2d.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>

#include "filters/analysis/sequence_run.h"
#include "filters/analysis/track_hsv.h"
#include "filters/analysis/track_pat.h"
#include "filters/core/cfgfile.h"
#include "filters/core/filterctrl.h"
#include "platform/utf8.h"
#include "toolkit/fg_font.h"
#include "toolkit/fg_keys.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_screen.h"

// Implements a 2D tracking filter whose engine, fixed at construction, is 0 for HSV tracking or 1
// for pattern tracking. The tracking controller calls the hooks here to get the frame range, seek,
// tick progress, capture a work image and wait for a manual click. OnFilter records calibration
// changes and moves the boxes, the overlay draws boxes and trails, and the mouse handlers draw,
// move and pick targets according to the current tab. Targets, boxes, the point table and the
// panel values are shared with the user-interface thread under `lock`, calibration under
// calibLock_ and the capture pointer under captureLock_. Where both are needed, g_GlLock is always
// taken before `lock`.
CImgFilter* CreateLfTrack2dHsv() { return new (std::nothrow) CLfTrack2d(0); }
CImgFilter* CreateLfTrack2dPattern() { return new (std::nothrow) CLfTrack2d(1); }

namespace {

// Saturates a 64-bit value into int32 range instead of wrapping, e.g. 3000000000 becomes INT32_MAX
// and -3000000000 becomes INT32_MIN.
int32_t ClampToInt(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

// The two windows are destroyed before the base Destroy; then each panel is deleted and its slot
// nulled so nothing later can reach a freed panel.
CLfTrack2d::~CLfTrack2d() {
    tableWindow.Destroy();
    optionsUi.Destroy();
    Destroy();
    for (CTrackPanel*& p : panels) {
        delete p;
        p = nullptr;
    }
}

// Only an exact "jp" code selects Japanese, and a null code gives English; engine 1 names the
// pattern tracker and any other engine the HSV tracker.
const wchar_t* CLfTrack2d::GetName(const wchar_t* languageCode) {
    const bool jp = languageCode && std::wcscmp(languageCode, L"jp") == 0;
    if (Engine() == 1) return jp ? L"2D パターン追跡" : L"2D pattern tracking";
    return jp ? L"2D HSV追跡" : L"2D hsv tracking";
}

void CLfTrack2d::EnableUi(int32_t enable) {
    // While a run is active the call is ignored, so a run keeps the controls it set.
    if (Running()) return;
    CDialogFilterBase::EnableUi(enable);
    // Enabled again, the run state decides each control.
    if (enable) UpdateControls();
}

int32_t CLfTrack2d::QueryClose() {
    // A run, a STEP or a manual wait still uses the targets and the panel.
    if (Running() || stepping.load() || manualWait.load()) return 0;
    return CDialogFilterBase::QueryClose();
}

// --- state broadcasts ---

void CLfTrack2d::RemoveAllTargetsAndPoints() {
    // The selection is cleared before the targets go, so a reader of `selected` never indexes a
    // removed target; the table is reset under the lock the filter step holds.
    selected = -1;
    RemoveAllTargets();
    CriticalSectionLock hold(lock);
    table.Reset();
}

void CLfTrack2d::OnSize(uint64_t, uint64_t, uint64_t, uint64_t frameCount) {
    // A new source discards every target and its points.
    RemoveAllTargetsAndPoints();
    {
        CriticalSectionLock hold(lock);
        // The table gets one row per source frame, capped at UINT32_MAX rows.
        table.SetRows(static_cast<uint32_t>(std::min<uint64_t>(frameCount, UINT32_MAX)));
    }
    RebuildIdList();
    SizeTable();
    // Inside a broadcast: the run is requested, not waited for.
    Rerun(1);
}

void CLfTrack2d::OnGuideColor(double red, double green, double blue) {
    // Each guide component collapses to 0 or 255 by sign alone, e.g. (0.3, 0, 1.0) becomes (255,
    // 0, 255); an unchanged colour skips the rerun.
    const uint8_t bytes[3] = {static_cast<uint8_t>(red > 0 ? 255 : 0), static_cast<uint8_t>(green > 0 ? 255 : 0),
                              static_cast<uint8_t>(blue > 0 ? 255 : 0)};
    if (bytes[0] == guide_[0] && bytes[1] == guide_[1] && bytes[2] == guide_[2]) return;
    for (int i = 0; i < 3; ++i) {
        guide_[i] = bytes[i];
        tint[i] = bytes[i];
    }
    Rerun(1);
}

// --- controller hooks ---

int32_t CLfTrack2d::GetFrameRange(int32_t* first, int32_t* last) {
    const uint64_t n = CImgFilter::frames;
    // With no frames or no chain, 0 is returned and the outputs are left untouched.
    if (n == 0 || !Chain()) return 0;
    const int32_t current = static_cast<int32_t>(std::min<uint64_t>(Chain()->GetCurrentFrame(), INT32_MAX));
    const int32_t end = static_cast<int32_t>(std::min<uint64_t>(n - 1, INT32_MAX));
    // A forward step tracks from the current frame to the end, a backward one from frame 0 up to
    // it: with 100 frames and current frame 40, Step 1 gives 40..99 and Step -1 gives 0..40.
    if (Step() > 0) {
        *first = std::min(current, end);
        *last = end;
    } else {
        *first = 0;
        *last = std::min(current, end);
    }
    return 1;
}

int32_t CLfTrack2d::GoToFrame(int32_t frame) {
    // A frame outside 0..frames-1 fails without seeking.
    if (frame < 0 || static_cast<uint64_t>(frame) >= CImgFilter::frames || !Chain()) return 0;
    if (run_) {
        // The run helper seeks, takes the frame as it reached this filter,
        // pumps and reads the cancel: a frame never delivered ends the run.
        const CSequenceRun::StepResult got = run_->Step(static_cast<uint64_t>(frame), &runImage_);
        // Only kCanceled raises the cancel flag; any other non-ready result just reports failure
        // for this frame.
        if (got == CSequenceRun::kCanceled) cancel = 1;
        return got == CSequenceRun::kReady ? 1 : 0;
    }
    // Outside a run the hook is a plain seek.
    return Chain()->Seek(static_cast<uint64_t>(frame)) ? 1 : 0;
}

int32_t CLfTrack2d::ProgressTick() {
    // Messages are pumped only while no quit is requested; a failed pump counts as a cancel.
    if (!g_QuitRequested.load() && !FgPumpMessages()) cancel = 1;
    if (g_QuitRequested.load()) cancel = 1;
    if (run_ && run_->Canceled()) cancel = 1;
    // Yields the processor so other threads make progress between frames; the return of 1 tells
    // the caller to stop.
    sched_yield();
    return cancel.load() ? 1 : 0;
}

void CLfTrack2d::Refresh() { Rerun(0); }

CImgBuff* CLfTrack2d::GetWorkImage() {
    // During a run the frame Step stored in runImage_ is the work image.
    if (run_) return &runImage_;
    std::unique_ptr<CImgBuff> capture(new (std::nothrow) CImgBuff);
    // If the capture buffer cannot be made, an emptied workImage_ is returned so the caller never
    // sees a stale frame.
    if (!capture || !capture->buffer) {
        workImage_.FreePixels();
        return &workImage_;
    }
    {
        std::lock_guard<std::mutex> hold(captureLock_);
        // With capture_ set, the next OnFilter copies its image into this buffer.
        capture_ = capture.get();
    }
    // Rerun(0) runs the filter on the current frame here, unlike the requested Rerun(1), so the
    // copy is made before capture_ is cleared.
    Rerun(0);
    {
        std::lock_guard<std::mutex> hold(captureLock_);
        // capture_ is cleared before the buffer it points to goes out of scope, so OnFilter never
        // writes into freed memory.
        capture_ = nullptr;
    }
    const C_ImgBuff* b = capture->buffer;
    // A frame without pixels or a failed copy leaves an empty work image instead of an old one.
    if (!b || !b->pixels || !workImage_.CopyFrom(capture.get())) workImage_.FreePixels();
    return &workImage_;
}

void CLfTrack2d::GetImageSize(int32_t* w, int32_t* h) {
    // Either output may be null, and sizes above INT32_MAX are capped.
    if (w) *w = static_cast<int32_t>(std::min<uint64_t>(CImgFilter::width, INT32_MAX));
    if (h) *h = static_cast<int32_t>(std::min<uint64_t>(CImgFilter::height, INT32_MAX));
}

int32_t CLfTrack2d::ManualTrack(int32_t target, int32_t frame, int32_t* x, int32_t* y) {
    // Fails without waiting for a target or frame outside the table.
    if (target < 0 || target >= targetCount || frame < 0 || static_cast<uint32_t>(frame) >= table.Rows()) return 0;
    // A program that is quitting gets no click: the wait counts as a cancel.
    if (g_QuitRequested.load()) {
        cancel = 1;
        if (run_) run_->Cancel();
        return 0;
    }
    // A lost answer left over from an earlier wait must not end this one.
    lostAnswer = 0;
    SelectTarget(target);
    if (Chain()) Chain()->EnableImageView(1);
    // manualWait is set before the redraw so the overlay shows only the current target with a
    // 1-pixel outline and OnLButtonDown treats a press as the manual click.
    manualWait = 1;
    UpdateControls();
    Rerun(0);

    clickX = clickY = 0;
    // OnLButtonUp sets manualDone on the release of a manual-mode press, after storing the click
    // in clickX and clickY; the modal loop waits on it.
    FgRunModalLoop(&manualDone, nullptr);
    const bool quit = g_QuitRequested.load() != 0;

    manualWait = 0;
    const bool lost = lostAnswer.load() != 0;
    lostAnswer = 0;
    // The mouse mode is reset so a press whose release never came does not carry into later
    // clicks.
    mouseMode = kMouseNone;
    if (Chain()) Chain()->EnableImageView(0);
    UpdateControls();
    Rerun(0);
    // A quit during the wait cancels the whole run, not only this frame.
    if (quit) {
        cancel = 1;
        if (run_) run_->Cancel();
        return 0;
    }
    // The run button's cancel ends the wait too: nothing is stored.
    if (cancel.load() || lost) return 0;
    *x = clickX;
    *y = clickY;
    return 1;
}

void CLfTrack2d::ShowOptions() {
    optionsUi.Relabel(language.c_str());
    // The options window gets this filter as its owner only while the panel is shown.
    optionsUi.Open(options, PanelShown() ? this : nullptr);
}

int32_t CLfTrack2d::AddTargetAt(CTrack* target, int32_t x, int32_t y) {
    // The target is owned from here on: it is deleted on every failure path, so callers must not
    // touch it after a -1.
    if (!target) return -1;
    const int32_t index = CTrackCtrl::AddTargetAt(target, x, y);
    if (index < 0) {
        delete target;
        return -1;
    }
    {
        // The box starts as one pixel at the click; it is written under the lock because the
        // filter step reads boxes.
        CriticalSectionLock hold(lock);
        target->x = x;
        target->y = y;
        target->w = target->h = 1;
    }
    AppendIdEntry(index);
    SelectTarget(index);
    return index;
}

// --- selection ---

int32_t CLfTrack2d::ValidSelection() const {
    // `selected` is read once, so the range check and the returned value see the same selection
    // even if another thread changes it.
    const int32_t s = selected.load();
    return s >= 0 && s < targetCount ? s : -1;
}

void CLfTrack2d::SelectTarget(int32_t index) {
    // An out-of-range index is clamped to the nearest target, e.g. with 3 targets 7 selects 2 and
    // -5 selects 0; with no targets the selection becomes -1.
    if (index < 0 || index >= targetCount) index = targetCount > 0 ? std::clamp(index, 0, targetCount - 1) : -1;
    const int32_t before = selected.exchange(index);
    // The panel reloads only when the selection moves to a valid target, so reselecting keeps
    // edits not yet stored in the track.
    if (index != before && index >= 0) {
        // The filter step reads the panel's values for the selected target.
        // The panel repaints its controls, which takes g_GlLock: it comes
        // before the own lock.
        CriticalSectionLock gl(g_GlLock);
        CriticalSectionLock hold(lock);
        EnginePanel()->LoadFromTrack(targets[index]);
    }
}

void CLfTrack2d::GrowTable() {
    const uint64_t n = std::min<uint64_t>(CImgFilter::frames, UINT32_MAX);
    CriticalSectionLock hold(lock);
    // The table only grows here; recorded rows are never cut.
    if (table.Rows() < n) table.SetRows(static_cast<uint32_t>(n));
}

void CLfTrack2d::RedrawPicture() {
    if (FilterOn() && Chain()) Chain()->Redraw();
}

void CLfTrack2d::RepaintTable() { tableWindow.ContentsChanged(); }

// --- filter step ---

int32_t CLfTrack2d::OnFilter(CImgBuff* image, uint64_t frame, int64_t x, int64_t y, int64_t w, int64_t h,
                             uint32_t connect, uint32_t, uint32_t*, uint32_t*) {
    // The controller's connectivity is written into the options block on every step.
    options[kTrackOptConnect] = connect;
    CSequenceRun::Capture(this, image, frame);
    {
        std::lock_guard<std::mutex> hold(captureLock_);
        // Set only while GetWorkImage waits for a frame.
        if (capture_ && image) capture_->CopyFrom(image);
    }
    // A new calibration reaches the table's calibration block.
    bool changed = false, usable = false;
    double scale = 0;
    int32_t axis = 0;
    std::wstring unit;
    {
        std::lock_guard<std::mutex> hold(calibLock_);
        // The unit is copied at most 64 wide characters long so the comparison and the table both
        // use the same bounded text.
        unit.assign(calibUnit, std::min<size_t>(std::wcslen(calibUnit), 64));
        if (calibScale != seenScale_ || calibAxisY != seenAxis_ || unit != seenUnit_) {
            seenScale_ = calibScale;
            seenAxis_ = calibAxisY;
            seenUnit_ = unit;
            changed = true;
            scale = calibScale;
            axis = calibAxisY;
            // A calibration is usable only with a finite positive scale and an axis of 1 or -1,
            // e.g. scale 0.5 with axis -1; axis 0 or a NaN scale is not.
            usable = std::isfinite(scale) && scale > 0 && (axis == 1 || axis == -1);
        }
    }
    if (changed) {
        {
            CriticalSectionLock hold(lock);
            if (usable) {
                table.info.scale = scale;
                table.info.yDirection = axis;
                // Cut before a character that would not fit whole.
                P2dSetUnitText(&table.info, PlatWideToUtf8(unit.c_str()).c_str());
            } else {
                // An unusable calibration leaves the previous scale and unit in place and only
                // marks the table's error.
                table.error = kP2dBadArgument;
            }
        }
        RepaintTable();
    }

    // Targets, boxes and the selection change on the user-interface thread:
    // the rest of the step holds the controller's lock.
    CriticalSectionLock hold(lock);
    const bool regist = currentTab_.load() == kTabRegist;
    CTrackPanel* panel = EnginePanel();
    if (regist) {
        // When the engine panel rejects the step, the frame passes on unchanged and nothing else
        // here runs.
        if (!panel->OnFilter(image, frame, x, y, w, h)) return 1;
        const int32_t s = ValidSelection();
        // The panel's values are written into the selected track before its preview is built.
        if (s >= 0) panel->StoreToTrack(targets[s]);
    }
    const int32_t step = Step();
    const int32_t f = static_cast<int32_t>(std::min<uint64_t>(frame, INT32_MAX));
    // Boxes follow the recorded points only when no drag is in progress and no run is active, so
    // neither a drag nor the tracker is overridden.
    if (mouseMode.load() == kMouseNone && !Running() && targetCount > 0) {
        // The boxes follow the recorded points while the user steps through.
        for (int32_t i = 0; i < targetCount; ++i) {
            double px = 0, py = 0;
            if (FindNearestPoint(i, f, step, &px, &py)) {
                CTrack* t = targets[i];
                // Keeps the box size and centres it on the found point.
                TrackCentreBox(px, py, t->w, t->h, &t->x, &t->y);
            }
        }
    }
    const int32_t s = ValidSelection();
    const C_ImgBuff* b = image ? image->buffer : nullptr;
    if (regist && s >= 0 && b && b->pixels) {
        // The selected box shows what its engine sees.
        const CTrack* t = targets[s];
        // The box is clipped to the image, e.g. x=-3 with w=10 on a 640-wide image gives columns
        // 0..6; a box wholly outside is skipped.
        const int64_t x0 = std::max<int64_t>(t->x, 0), y0 = std::max<int64_t>(t->y, 0);
        const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(t->x) + t->w - 1, b->width - 1);
        const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(t->y) + t->h - 1, b->height - 1);
        if (x0 <= x1 && y0 <= y1) {
            CImgBuff cut;
            if (image->ExtractRect(&cut, static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                                   static_cast<int32_t>(y1)) &&
                cut.buffer && cut.buffer->pixels) {
                targets[s]->BuildPreview(&cut);
                // The preview goes back at the clipped corner, where it was cut out.
                image->PasteImage(&cut, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0));
            }
        }
    }
    return 1;
}

// --- overlay ---

bool CLfTrack2d::PointAt(int32_t target, int64_t frame, double* x, double* y) {
    // A negative or past-the-end frame and a frame whose slot holds no point both count as no
    // point.
    if (target < 0 || frame < 0 || frame >= table.Rows()) return false;
    P2dPoint p{};
    if (!table.GetPoint(static_cast<uint32_t>(frame), static_cast<uint32_t>(target), &p) || !P2dPointPresent(p))
        return false;
    *x = p.x;
    *y = p.y;
    return true;
}

bool CLfTrack2d::IdChosen(int32_t index) const {
    // An empty list or a selected item 0 shows every target; otherwise target i is shown when item
    // i+1 is selected, e.g. target 2 needs item 3.
    if (idList.Count() == 0 || idList.items[0].selected) return true;
    const int32_t item = index + 1;
    return item < idList.Count() && idList.items[static_cast<size_t>(item)].selected != 0;
}

void CLfTrack2d::DrawTarget(int32_t index, int32_t frame, bool box, bool trail, int32_t outline,
                            const OverlayRect& rect, OverlayToGlFn toGlX, OverlayToGlFn toGlY, CFgFont* font) {
    COverlayPen* pen = OverlayPen();
    const double red = CImgFilter::guideRed, green = CImgFilter::guideGreen, blue = CImgFilter::guideBlue;
    // The pen takes the guide colour from the image filter's fields, not from guide_.
    pen->Colour(red, green, blue);
    const int32_t zoom = rect.zoom;
    auto view = [&](int64_t px, int64_t py, int32_t* vx, int32_t* vy) {
        *vx = ClampToInt(px);
        *vy = ClampToInt(py);
        CImgFilter::MapImageToView(vx, vy, rect.viewX0, rect.viewY0, rect.viewX1, rect.viewY1, rect.imageX0,
                                   rect.imageY0, rect.imageX1, rect.imageY1, zoom);
    };
    auto loop = [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
        const double gx0 = toGlX(ax), gy0 = toGlY(ay), gx1 = toGlX(bx), gy1 = toGlY(by);
        pen->Line(gx0, gy0, gx1, gy0);
        pen->Line(gx1, gy0, gx1, gy1);
        pen->Line(gx1, gy1, gx0, gy1);
        pen->Line(gx0, gy1, gx0, gy0);
    };
    CTrack* t = targets[index];
    if (box) {
        int32_t ax, ay, bx, by;
        view(t->x, t->y, &ax, &ay);
        view(static_cast<int64_t>(t->x) + t->w - 1, static_cast<int64_t>(t->y) + t->h - 1, &bx, &by);
        // At zoom z the far corner maps to the top-left of its pixel's z-by-z cell, so z-1 is
        // added to cover the whole pixel, e.g. +3 at zoom 4.
        if (zoom > 1) {
            bx += zoom - 1;
            by += zoom - 1;
        }
        loop(ax, ay, bx, by);
        // A positive outline draws a second rectangle that many view pixels outside the box.
        if (outline > 0) loop(ax - outline, ay - outline, bx + outline, by + outline);
        if (font) {
            wchar_t text[24];
            // Labels are 1-based, drawn 4 pixels right of the box's top edge.
            std::swprintf(text, 24, L"%ld", static_cast<long>(index) + 1);
            font->DrawText(bx + 4, ay, text);
        }
        t->DrawOverlay(toGlX, toGlY, rect, red, green, blue);
        // The track's own overlay may change the pen colour, so the guide colour is set again
        // before the trail.
        pen->Colour(red, green, blue);
    }
    if (!trail) return;
    // Trail points sit at the centre of their zoomed pixel, e.g. +2 at zoom 4 and +0 at zoom 1.
    const int32_t half = zoom > 1 ? zoom / 2 : 0;
    auto point = [&](int64_t f, double* gx, double* gy) {
        double px, py;
        if (!PointAt(index, f, &px, &py)) return false;
        int32_t vx, vy;
        view(static_cast<int64_t>(px), static_cast<int64_t>(py), &vx, &vy);
        *gx = vx + half;
        *gy = vy + half;
        return true;
    };
    double cx, cy;
    if (point(frame, &cx, &cy)) {
        const int32_t ix = static_cast<int32_t>(cx), iy = static_cast<int32_t>(cy);
        // A cross 9 view pixels wide and tall marks the point of the current frame.
        pen->Line(toGlX(ix - 4), toGlY(iy), toGlX(ix + 5), toGlY(iy));
        pen->Line(toGlX(ix), toGlY(iy - 4), toGlX(ix), toGlY(iy + 5));
    }
    const int64_t rows = table.Rows();
    double prevX = 0, prevY = 0;
    bool prev = false;
    auto visit = [&](int64_t f) {
        double gx, gy;
        if (!point(f, &gx, &gy)) {
            prev = false;  // a frame without a point breaks the line
            return;
        }
        if (prev)
            pen->Line(toGlX(static_cast<int32_t>(prevX)), toGlY(static_cast<int32_t>(prevY)),
                      toGlX(static_cast<int32_t>(gx)), toGlY(static_cast<int32_t>(gy)));
        prevX = gx;
        prevY = gy;
        prev = true;
    };
    // Either every frame's point is joined, or the current frame and up to lineLen frames behind
    // it, stepping by Step.
    if (lineAll.Get()) {
        for (int64_t f = 0; f < rows; ++f) visit(f);
    } else {
        const int64_t step = Step(), len = lineLen.Get();
        visit(frame);
        for (int64_t k = 1; k <= len; ++k) {
            // With frame 50, step 2 and length 3 this visits 50, 48, 46 and 44; a negative step
            // looks forward instead, and the first frame outside the table ends the trail.
            const int64_t f = frame - k * step;
            if (f < 0 || f >= rows) break;
            visit(f);
        }
    }
}

void CLfTrack2d::OnOverlayView(OverlayToGlFn toGlX, OverlayToGlFn toGlY, CFgScreen*, CFgFont* font, int32_t dx0,
                               int32_t dy0, int32_t dx1, int32_t dy1, int32_t ix0, int32_t iy0, int32_t ix1,
                               int32_t iy1, int32_t zoom) {
    if (!toGlX || !toGlY || !Chain()) return;
    CriticalSectionLock hold(lock);
    // Nothing is drawn without targets.
    if (targetCount == 0) return;
    const OverlayRect rect{dx0, dy0, dx1, dy1, ix0, iy0, ix1, iy1, zoom};
    const int32_t frame = static_cast<int32_t>(std::min<uint64_t>(Chain()->GetCurrentFrame(), INT32_MAX));
    const bool waiting = manualWait.load() != 0;
    const int32_t order = Order();
    const int32_t sel = ValidSelection();
    // During a manual wait, or a run in order 1 or 2, only the current target is drawn, with a
    // 1-pixel outline while waiting and a 2-pixel one while running.
    if (waiting || (Running() && (order == 1 || order == 2))) {
        const int32_t c = currentTarget.load();
        if (c >= 0 && c < targetCount) DrawTarget(c, frame, true, true, waiting ? 1 : 2, rect, toGlX, toGlY, font);
        return;
    }
    // Idle on a tab other than registration: each chosen target's trail is drawn, its box only
    // where it has a point in this frame, and the selected one is outlined only then.
    if (!Running() && currentTab_.load() != kTabRegist) {
        for (int32_t i = 0; i < targetCount; ++i) {
            if (!IdChosen(i)) continue;
            double px, py;
            const bool here = PointAt(i, frame, &px, &py);
            DrawTarget(i, frame, here, true, here && i == sel ? 2 : 0, rect, toGlX, toGlY, font);
        }
        return;
    }
    // Otherwise each target not marked lost shows its box without a trail and the selection gets a
    // 2-pixel outline.
    for (int32_t i = 0; i < targetCount; ++i) {
        if (targets[i]->lost) continue;
        DrawTarget(i, frame, true, false, i == sel ? 2 : 0, rect, toGlX, toGlY, font);
    }
}

// --- mouse ---

void CLfTrack2d::OnMouseMove(int64_t x64, int64_t y64, uint32_t) {
    const int32_t x = ClampToInt(x64), y = ClampToInt(y64);
    // On the registration tab the engine panel sees the move first and can consume it.
    if (currentTab_.load() == kTabRegist && !EnginePanel()->OnMouseMove(x, y)) return;
    const uint32_t mode = mouseMode.load();
    const int32_t s = ValidSelection();
    // Only a draw or move drag of a valid selection changes a box.
    if ((mode != kMouseDraw && mode != kMouseMove) || s < 0) return;
    pointX = x;
    pointY = y;
    {
        CriticalSectionLock hold(lock);
        CTrack* t = targets[s];
        if (mode == kMouseDraw) {
            // The box spans press and pointer inclusively whichever way the drag goes, e.g. press
            // (10,20) and pointer (4,25) give x=4, y=20, w=7, h=6.
            t->x = std::min(pressX, pointX);
            t->y = std::min(pressY, pointY);
            t->w = ClampToInt(std::llabs(static_cast<int64_t>(pointX) - pressX) + 1);
            t->h = ClampToInt(std::llabs(static_cast<int64_t>(pointY) - pressY) + 1);
            // The drawn size is remembered as the size of boxes made by a right click.
            lastBoxW = t->w;
            lastBoxH = t->h;
        } else {
            // A move keeps the box size and shifts the press-time corner by the drag distance.
            t->x = ClampToInt(static_cast<int64_t>(cornerX) + pointX - pressX);
            t->y = ClampToInt(static_cast<int64_t>(cornerY) + pointY - pressY);
        }
    }
    Rerun(0);
}

void CLfTrack2d::OnLButtonDown(int64_t x64, int64_t y64, uint32_t flags) {
    const int32_t x = ClampToInt(x64), y = ClampToInt(y64);
    const int32_t tab = static_cast<int32_t>(currentTab_.load());
    if (tab == kTabRegist && !EnginePanel()->OnLButtonDown(x, y)) return;
    if (!Chain()) return;
    // During a manual wait a press only records the position; the answer is delivered on release.
    if (manualWait.load()) {
        mouseMode = kMouseManual;
        pressX = pointX = x;
        pressY = pointY = y;
        return;
    }
    // Boxes cannot be changed during a run or a STEP.
    if (Running() || stepping.load()) return;
    const int32_t frame = static_cast<int32_t>(std::min<uint64_t>(Chain()->GetCurrentFrame(), INT32_MAX));
    auto inBox = [&](const CTrack* t) {
        return x >= t->x && x <= static_cast<int64_t>(t->x) + t->w - 1 && y >= t->y &&
               y <= static_cast<int64_t>(t->y) + t->h - 1;
    };
    if (tab == kTabRegist) {
        int32_t hit = -1;
        bool hasPoints = false;
        {
            CriticalSectionLock hold(lock);
            // The first box containing the click in index order wins.
            for (int32_t i = 0; i < targetCount && hit < 0; ++i)
                if (inBox(targets[i])) hit = i;
            if (hit >= 0) {
                for (uint32_t r = 0; r < table.Rows() && !hasPoints; ++r) {
                    double px, py;
                    hasPoints = PointAt(hit, r, &px, &py);
                }
                cornerX = targets[hit]->x;
                cornerY = targets[hit]->y;
            }
        }
        // Clicking an empty spot makes a new target and starts drawing its box from there.
        if (hit >= 0) {
            // A target with recorded points keeps its box.
            if (hasPoints) return;
            SelectTarget(hit);
            mouseMode = kMouseMove;
        } else {
            CTrack* t = EnginePanel()->CreateTrack();
            if (!t) return;
            if (AddTargetAt(t, x, y) < 0) return;  // deleted there
            mouseMode = kMouseDraw;
            SizeTable();
        }
        pressX = pointX = x;
        pressY = pointY = y;
        Rerun(0);
        return;
    }
    if (tab == kTabTrack) {
        int32_t hit = -1;
        {
            CriticalSectionLock hold(lock);
            // On the track tab only boxes of targets with a point in this frame can be selected.
            for (int32_t i = 0; i < targetCount && hit < 0; ++i) {
                double px, py;
                if (PointAt(i, frame, &px, &py) && inBox(targets[i])) hit = i;
            }
        }
        if (hit < 0) return;
        SelectTarget(hit);
        Rerun(0);
        return;
    }
    // Edit tab: the nearest point of this frame fills the edit fields.
    int32_t best = -1;
    double bestD = 0;
    {
        CriticalSectionLock hold(lock);
        for (int32_t i = 0; i < targetCount; ++i) {
            double px, py;
            if (!PointAt(i, frame, &px, &py)) continue;
            // Squared distance is enough for the comparison; on a tie the lower target keeps the
            // pick.
            const double d = (px - x) * (px - x) + (py - y) * (py - y);
            if (best < 0 || d < bestD) {
                best = i;
                bestD = d;
            }
        }
    }
    if (best < 0) return;
    // Shift, from bit 0 of the flags or the key state, fills only the second id field.
    const bool shift = (flags & 1u) || (GetKeyState() & kFgKeyStateShift);
    if (shift) {
        SetField(id2Edit, best + 1);
    } else {
        SetField(eraseIdEdit, best + 1);
        SetField(splitIdEdit, best + 1);
        SetField(id1Edit, best + 1);
        int64_t first = -1, last = -1;
        {
            CriticalSectionLock hold(lock);
            // The erase range becomes the first and last frames holding a point of the picked
            // target, shown 1-based like the ids and the split frame.
            for (int64_t r = 0; r < table.Rows(); ++r) {
                double px, py;
                if (!PointAt(best, r, &px, &py)) continue;
                if (first < 0) first = r;
                last = r;
            }
        }
        if (first >= 0) {
            SetField(eraseFirstEdit, first + 1);
            SetField(eraseLastEdit, last + 1);
        }
        SetField(splitFrameEdit, static_cast<int64_t>(frame) + 1);
    }
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CLfTrack2d::OnLButtonUp(int64_t x64, int64_t y64, uint32_t) {
    const int32_t x = ClampToInt(x64), y = ClampToInt(y64);
    // On the registration tab the panel sees the release first and can consume it.
    if (currentTab_.load() == kTabRegist) {
        if (!EnginePanel()->OnLButtonUp(x, y)) return;
    }
    {
        const int32_t s = ValidSelection();
        if (s >= 0 && currentTab_.load() == kTabRegist) EnginePanel()->StoreToTrack(targets[s]);
    }
    // The exchange ends the drag exactly once, so a second release finds no mode.
    const uint32_t mode = mouseMode.exchange(kMouseNone);
    if (mode == kMouseDraw) {
        const int32_t s = ValidSelection();
        double px = 0, py = 0;
        // After drawing, the box is centred on the nearest recorded point of the selected target,
        // if any.
        if (s >= 0 && FindNearestPoint(s, static_cast<int32_t>(GetFrameCount()), Step(), &px, &py)) {
            CriticalSectionLock hold(lock);
            CTrack* t = targets[s];
            TrackCentreBox(px, py, t->w, t->h, &t->x, &t->y);
        }
        Rerun(0);
    } else if (mode == kMouseManual && manualWait.load()) {
        clickX = x;
        clickY = y;
        manualDone = 1;
    }
}

void CLfTrack2d::OnRButtonDown(int64_t x64, int64_t y64, uint32_t) {
    const int32_t x = ClampToInt(x64), y = ClampToInt(y64);
    if (currentTab_.load() != kTabRegist) return;
    // When the panel takes the press, its values are stored into the selection and no target is
    // made.
    if (!EnginePanel()->OnRButtonDown(x, y)) {
        const int32_t s = ValidSelection();
        if (s >= 0) EnginePanel()->StoreToTrack(targets[s]);
        return;
    }
    if (!Chain() || Running() || stepping.load() || manualWait.load()) return;
    CTrack* t = EnginePanel()->CreateTrack();
    if (!t) return;
    // The new box has the last drawn size centred on the click, e.g. width 9 at x=100 puts its
    // left edge at 96.
    t->w = lastBoxW;
    t->h = lastBoxH;
    t->x = ClampToInt(static_cast<int64_t>(x) - lastBoxW / 2);
    t->y = ClampToInt(static_cast<int64_t>(y) - lastBoxH / 2);
    const int32_t index = AddTarget(t);
    // The target is still owned here, so a failed add deletes it.
    if (index < 0) {
        delete t;
        return;
    }
    AppendIdEntry(index);
    SelectTarget(index);
    SizeTable();
    pressX = pointX = x;
    pressY = pointY = y;
    {
        // The filter step may move the new box meanwhile.
        CriticalSectionLock hold(lock);
        cornerX = t->x;
        cornerY = t->y;
    }
    // The new box follows the pointer as a move drag until release.
    mouseMode = kMouseMove;
    Rerun(0);
}

void CLfTrack2d::OnRButtonUp(int64_t, int64_t, uint32_t) {
    if (currentTab_.load() == kTabRegist && !EnginePanel()->OnRButtonUp()) return;
    // A right release never ends a manual-mode press, whose left release still has to answer the
    // wait.
    if (mouseMode.load() != kMouseManual) mouseMode = kMouseNone;
}

// --- settings ---

void CLfTrack2d::OptionsToSettings() {
    // The options block is edited by its own window: its words are copied
    // into the settings that save them.
    engineIndex.Set(Engine());
    // Any connectivity other than 4 is saved as 8, e.g. 6 becomes 8.
    connectOption.Set(Option(kTrackOptConnect) == 4 ? 4 : 8);
    multiSelect.Set(Option(kTrackOptMultiSelect));
    noiseAuto.Set(Option(kTrackOptNoiseAuto) ? 1 : 0);
    noiseEnableLow.Set(Option(kTrackOptNoiseEnableLow) ? 1 : 0);
    noiseEnableHigh.Set(Option(kTrackOptNoiseEnableHigh) ? 1 : 0);
    // Noise limits above INT32_MAX are capped to fit the signed settings.
    noiseLow.Set(static_cast<int32_t>(std::min<uint32_t>(Option(kTrackOptNoiseLow), INT32_MAX)));
    noiseHigh.Set(static_cast<int32_t>(std::min<uint32_t>(Option(kTrackOptNoiseHigh), INT32_MAX)));
    windowCut.Set(Option(kTrackOptWindowCut) ? 1 : 0);
    holeFill.Set(Option(kTrackOptHoleFill) ? 1 : 0);
    previewOption.Set(Option(kTrackOptPreview) ? 1 : 0);
}

void CLfTrack2d::SaveConfig(CCfgPack* pack) {
    // The options block is copied first so the saved pack holds its current words.
    OptionsToSettings();
    CDialogFilterBase::SaveConfig(pack);
}

void CLfTrack2d::LoadConfig(CCfgPack* pack) {
    // Settings not in the pack keep the values the options block holds.
    OptionsToSettings();
    CDialogFilterBase::LoadConfig(pack);
}

void CLfTrack2d::ShowSettings() {
    options[kTrackOptConnect] = connectOption.Get();
    options[kTrackOptMultiSelect] = multiSelect.Get();
    options[kTrackOptNoiseAuto] = noiseAuto.Get();
    options[kTrackOptNoiseEnableLow] = noiseEnableLow.Get();
    options[kTrackOptNoiseEnableHigh] = noiseEnableHigh.Get();
    options[kTrackOptNoiseLow] = static_cast<uint32_t>(noiseLow.Get());
    options[kTrackOptNoiseHigh] = static_cast<uint32_t>(noiseHigh.Get());
    options[kTrackOptWindowCut] = windowCut.Get();
    options[kTrackOptHoleFill] = holeFill.Get();
    options[kTrackOptPreview] = previewOption.Get();
    // Any nonzero saved engine means engine 1.
    const uint32_t engine = engineIndex.Get() ? 1 : 0;
    if (engine != Engine()) {
        // Before the engine switches, the old panel drops any pending add and is laid out with an
        // empty rectangle; then the new engine's panel is laid out.
        EnginePanel()->CancelAdd();
        EnginePanel()->Layout(0, 0, 0, 0, 0, language.c_str());
        engine_ = engine;
        LayoutEngine();
    }
    // The panel's check boxes, slider and order radios take their states from the loaded settings
    // before UpdateControls applies the run state.
    idCheck.checked = dispId.Get();
    allSceneCheck.checked = lineAll.Get();
    lineBar.position = lineLen.Get();
    predictCheck.checked = activeScope.Get();
    reversCheck.checked = revers.Get();
    orderRadios[0].SelectInGroup(trackOrder.Get(), 0);
    UpdateControls();
}

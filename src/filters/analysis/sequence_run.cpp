/*
 * Runs one process-wide sequence run that steps the host frame by frame on the user-interface
 * thread, while the chain worker hands each frame over through Capture or Visit. A global run lock
 * and an atomic active-run pointer join the two threads: Step notes a stamp, seeks, and counts the
 * frame as delivered only when Capture or Visit raised that stamp meanwhile. Begin must come
 * before Step and End undoes it. Missed frames are recorded with the host's reason, and the text
 * helpers turn them into messages.
 */
#include "filters/analysis/sequence_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "filters/core/filterctrl.h"
#include "filters/core/imgfilter.h"
#include "image/imgbuff.h"
#include "media/frame_output.h"
#include "toolkit/fg_button.h"
#include "toolkit/fg_loop.h"

namespace {

// Guards the active run's capture image and stamp: the chain worker copies
// into the capture while the user-interface thread begins and ends runs.
std::mutex g_RunLock;
// Written only under g_RunLock, but read without it by RunOf, CancelRequestedFor and PumpForRun.
std::atomic<CSequenceRun*> g_ActiveRun{nullptr};

// True only when both images exist, both have pixels and they match in width, height and format;
// it confirms that a CopyFrom actually took.
bool SameImage(const C_ImgBuff* a, const C_ImgBuff* b) {
    return a && b && a->pixels && b->pixels && a->width == b->width && a->height == b->height &&
           a->format == b->format;
}

// Dispatches the queued messages; a quit message, or one another loop took
// before, cancels the active run.
void PumpForRun() {
    // Either a requested quit or a failed pump cancels the active run; the caller sees this
    // through Canceled.
    if (g_QuitRequested.load() || !FgPumpMessages()) {
        if (CSequenceRun* run = g_ActiveRun.load()) run->Cancel();
    }
}

// `text`, and `why` on a line of its own when there is one.
std::wstring WithReason(std::wstring text, const std::wstring& why) {
    if (!why.empty()) text += L"\n" + why;
    return text;
}

}  // namespace

CSequenceRun::CSequenceRun(CImgFilter* filter) : filter_(filter) {}

CSequenceRun::~CSequenceRun() { End(); }

CSequenceRun::BeginResult CSequenceRun::Begin(CFgUIButton* button, const wchar_t* cancelLabel) {
    // Returns before touching any state, so a repeated Begin leaves the running run intact.
    if (begun_ || !filter_ || !filter_->owner) return kBusy;
    std::unique_ptr<CImgBuff> capture(new (std::nothrow) CImgBuff);
    if (!capture || !capture->buffer) return kNoMemory;
    {
        std::lock_guard<std::mutex> hold(g_RunLock);
        // Checked under the lock so two runs cannot both become active; on this return the
        // unique_ptr frees the unused capture.
        if (g_ActiveRun.load()) return kBusy;
        capture_ = capture.release();
        stamp_ = 0;
        g_ActiveRun.store(this);
    }
    begun_ = true;
    cancel_.store(0);
    // locked_ is set only after LockUi, so End unlocks only a window this run locked.
    filter_->owner->LockUi(1, filter_);
    locked_ = true;
    if (button) {
        button_ = button;
        savedLabel_ = button->label;
        button->SetLabel(cancelLabel ? cancelLabel : L"");
    }
    return kStarted;
}

void CSequenceRun::End() {
    // begun_ makes End a no-op on a second call or without Begin.
    if (!begun_) return;
    begun_ = false;
    CImgBuff* capture = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_RunLock);
        capture = capture_;
        capture_ = nullptr;
        // The capture is detached under the lock, so Capture can no longer reach it, and then
        // deleted outside the lock.
        if (g_ActiveRun.load() == this) g_ActiveRun.store(nullptr);
    }
    delete capture;
    if (button_) {
        button_->SetLabel(savedLabel_.c_str());
        button_ = nullptr;
    }
    if (locked_ && filter_->owner) filter_->owner->LockUi(0, filter_);
    locked_ = false;
}

CSequenceRun::StepResult CSequenceRun::Step(uint64_t index, CImgBuff* into) {
    if (!begun_) return kMissing;
    CFilterCtrl* host = filter_->owner;
    uint64_t before;
    {
        std::lock_guard<std::mutex> hold(g_RunLock);
        // The chain worker raises stamp_ on each delivery; comparing with this value tells whether
        // this seek produced a frame.
        before = stamp_;
        visitWanted_ = true;
    }
    const int32_t sought = host ? host->Seek(index) : 0;
    bool fresh = false;
    if (sought) {
        {
            std::lock_guard<std::mutex> hold(g_RunLock);
            fresh = stamp_ != before;
        }
        // A still: the seek succeeded without running the chain.
        if (!fresh) host->Refilter(0);
    }
    {
        std::lock_guard<std::mutex> hold(g_RunLock);
        visitWanted_ = false;
        // Recomputed under the lock, because a capture may also arrive during Refilter. For
        // example, with before 3, a Capture during Seek makes stamp 4 and fresh true.
        fresh = sought && stamp_ != before;
        if (fresh && into) {
            // The capture is handed over whole: the two images exchange
            // their buffers, and the next capture is copied into the one
            // `into` held.
            if (into->buffer && capture_->buffer) {
                // Swapping avoids a second copy and leaves the old buffer of into for the next
                // capture.
                std::swap(into->buffer, capture_->buffer);
            } else {
                into->CopyFrom(capture_);
                fresh = SameImage(into->buffer, capture_->buffer);
            }
        }
    }
    // Why the frame was missed is asked before the pump, while the frame
    // the host holds is still the one this seek asked for.
    if (!fresh && (!loss_.met || index <= loss_.frame)) {
        loss_ = {true, index, {}, {}};
        if (host) {
            loss_.english = host->FrameFailureReason(index, L"en");
            loss_.japanese = host->FrameFailureReason(index, L"jp");
        }
    }
    PumpForRun();
    // Checked after the pump, so a cancel clicked during this step wins even when the frame
    // arrived.
    if (Canceled()) return kCanceled;
    return fresh ? kReady : kMissing;
}

int32_t CSequenceRun::Capture(const CImgFilter* filter, const CImgBuff* image, uint64_t frame) {
    if (!filter || !image) return 0;
    std::lock_guard<std::mutex> hold(g_RunLock);
    CSequenceRun* run = g_ActiveRun.load();
    if (!run || run->filter_ != filter || !run->capture_) return 0;
    run->capture_->CopyFrom(image);
    // The stamp advances only on a complete copy, so a failed copy makes Step report kMissing.
    if (!SameImage(run->capture_->buffer, image->buffer)) return 0;
    ++run->stamp_;
    run->capturedFrame_ = frame;
    return 1;
}

int32_t CSequenceRun::Visit(const CImgFilter* filter, const CImgBuff* image, uint64_t frame,
                            int32_t (*visit)(const CImgBuff* image, void* data), void* data) {
    if (!filter || !image || !visit) return 0;
    std::lock_guard<std::mutex> hold(g_RunLock);
    CSequenceRun* run = g_ActiveRun.load();
    if (!run || run->filter_ != filter || !run->visitWanted_) return 0;
    // Cleared before the call, so only the first chain run of each Step is handed to visit. visit
    // runs while g_RunLock is held.
    run->visitWanted_ = false;
    if (!visit(image, data)) return 0;
    ++run->stamp_;
    run->capturedFrame_ = frame;
    return 1;
}

CSequenceRun* CSequenceRun::RunOf(const CImgFilter* filter) {
    CSequenceRun* run = g_ActiveRun.load();
    return run && filter && run->filter_ == filter ? run : nullptr;
}

int32_t CSequenceRun::CancelRequestedFor(const CImgFilter* filter) {
    CSequenceRun* run = g_ActiveRun.load();
    return run && filter && run->filter_ == filter && run->Canceled() ? 1 : 0;
}

int32_t SequenceRunJob(int32_t (*job)(void*), void* arg) {
    if (!job) return 0;
    struct State {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int32_t result = 0;
    };
    auto state = std::make_shared<State>();
    std::thread thread;
    try {
        // If the thread cannot start, std::thread throws; the catch turns that into 0.
        thread = std::thread([state, job, arg] {
            const int32_t result = job(arg);
            std::lock_guard<std::mutex> hold(state->lock);
            state->result = result;
            state->finished = true;
            state->done.notify_all();
        });
    } catch (...) {
        return 0;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> wait(state->lock);
            // Waits up to 250 ms, then pumps. A cancel from the pump does not stop the job; the
            // job sees it only through the cancel flag.
            if (state->done.wait_for(wait, std::chrono::milliseconds(250), [&] { return state->finished; })) break;
        }
        PumpForRun();
    }
    thread.join();
    return state->result;
}

namespace {

// The frames' line of LostFramesText.
std::wstring LostFramesLine(const std::vector<uint64_t>& frames, bool stopped, bool japanese) {
    std::wstring list;
    // A stopped run names only the frame it stopped at; otherwise up to 8 frames are listed.
    const size_t shown = stopped ? std::min<size_t>(frames.size(), 1) : std::min<size_t>(frames.size(), 8);
    for (size_t k = 0; k < shown; ++k) {
        if (k) list += L", ";
        // Shown 1-based. For frames {4, 9} not stopped, the text is "frames 5, 10 could not be
        // read and were skipped"; with 10 frames, 8 are listed and then ", ...".
        list += std::to_wstring(frames[k] + 1);
    }
    if (frames.size() > shown) list += L", ...";
    if (japanese)
        return stopped ? L"フレーム " + list + L" を読み込めませんでした。処理を中止しました"
                       : L"読み込めなかったフレーム " + list + L" を飛ばしました";
    if (stopped) return L"frame " + list + L" could not be read; the run stopped";
    return frames.size() == 1 ? L"frame " + list + L" could not be read and was skipped"
                              : L"frames " + list + L" could not be read and were skipped";
}

}  // namespace

std::wstring RunLoss::Why(uint64_t lost, bool inJapanese) const {
    // Empty unless the recorded loss is exactly this frame.
    if (!met || frame != lost) return {};
    return inJapanese ? japanese : english;
}

std::wstring LostFramesText(const std::vector<uint64_t>& frames, bool stopped, bool japanese, const RunLoss& loss) {
    // Only the first frame's reason is added, since the loss records just one frame.
    const std::wstring why = frames.empty() ? std::wstring() : loss.Why(frames[0], japanese);
    return WithReason(LostFramesLine(frames, stopped, japanese), why);
}

std::wstring LostFrameSaveText(uint64_t frame, bool japanese, const RunLoss& loss) {
    return WithReason(SaveFailedAtFrameText(frame, japanese ? L"jp" : L"en"), loss.Why(frame, japanese));
}

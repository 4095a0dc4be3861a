// The frame road: scene to frame number, reading the frame (on the frame
// reader, ahead while playing; a long read keeps the window answering and
// can be cancelled), the roll, the chain run, showing the result in the
// picture, the overlay and the title's pixel readout. A frame that cannot
// be read leaves the scene without source and result, and the picture says
// which frame it is.
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <new>

#include "app/main_screen.h"
#include "image/colour.h"
#include "image/kernels/flip_rotate.h"
#include "image/pool.h"
#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/frame_glue.h"
#include "media/frame_output.h"
#include "media/image_module.h"
#include "platform/files.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "toolkit/fg_draw.h"
#include "toolkit/fg_font.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_progress_box.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Empty(const CImgBuff& image) {
    return !image.buffer || !image.buffer->pixels || !ImgFormatValid(image.buffer->format);
}

}  // namespace

// --- frame reader ---

namespace {

std::atomic<CFramePrefetch::ReadFn> g_FrameRead{nullptr};

}  // namespace

CFramePrefetch::CFramePrefetch() : thread_([this] { Main(); }) {}

CFramePrefetch::~CFramePrefetch() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
        stop_.store(true);
    }
    wake_.notify_all();
    thread_.join();
}

CFramePrefetch::ReadFn CFramePrefetch::SetReadForTesting(ReadFn read) { return g_FrameRead.exchange(read); }

void CFramePrefetch::Start(codec_file* file, uint64_t index, bool ahead) {
    job_ = {file, index};
    ahead_ = ahead;
    ready_ = false;
    busy_ = true;
    stop_.store(false);
    done_.store(0);
    total_.store(0);
}

void CFramePrefetch::Request(codec_file* file, uint64_t index) {
    if (!file) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (busy_ || (ready_ && job_.file == file && job_.index == index)) return;
        Start(file, index, true);
    }
    wake_.notify_one();
}

void CFramePrefetch::Demand(codec_file* file, uint64_t index) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        want_ = {file, index};
        wanted_ = true;
        aborted_ = false;
        hasNext_ = false;
        const bool same = job_.file == file && job_.index == index;
        if (same && ((ready_ && result_ == 1) || (busy_ && !stop_.load()))) return;
        if (busy_) {
            // The read of another frame (or a stopped read of this one)
            // gives way.
            stop_.store(true);
            next_ = want_;
            hasNext_ = true;
            return;
        }
        Start(file, index, false);
    }
    wake_.notify_one();
}

int32_t CFramePrefetch::Collect(C_ImgBuff* out, std::chrono::milliseconds wait, ReadRefusal* why) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (why) *why = {};
    if (!wanted_) return 0;
    // A cancelled demand ends with the read it stopped.
    idle_.wait_for(hold, wait, [this] { return aborted_ ? !busy_ : Ready(); });
    if (aborted_) {
        if (busy_) return kReading;
        wanted_ = false;
        return -1;
    }
    if (!Ready()) return kReading;
    wanted_ = false;
    ready_ = false;
    if (result_ == 0 && why) *why = refusal_;
    if (result_ != 1 || !frame_.buffer || !out) return result_ < 0 ? -1 : 0;
    out->TakePixels(frame_.buffer);
    if (ahead_) ++hits;
    return 1;
}

void CFramePrefetch::Abort() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!wanted_) return;
    aborted_ = true;
    hasNext_ = false;
    // A read that already finished stays ready for a later demand of it.
    if (busy_) stop_.store(true);
}

bool CFramePrefetch::Busy() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return busy_;
}

void CFramePrefetch::PostProgress(bool force) {
    // A posted redraw waits in the queue until a loop takes it, whichever
    // loop that is; the platform keeps one per window.
    constexpr std::chrono::milliseconds kEvery{30};
    const uint32_t window = notify_.load();
    if (!window) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - posted_ < kEvery) return;
    posted_ = now;
    PlatPostRedraw(window);
}

void CFramePrefetch::Progress(uint64_t* done, uint64_t* total) const {
    if (done) *done = done_.load();
    if (total) *total = total_.load();
}

void CFramePrefetch::Cancel() {
    std::unique_lock<std::mutex> hold(mutex_);
    stop_.store(true);
    hasNext_ = false;
    wanted_ = false;
    idle_.wait(hold, [this] { return !busy_; });
    ready_ = false;
    job_ = {};
}

int32_t CFramePrefetch::OnProgress(uint64_t done, uint64_t total, int32_t phase, void* context) {
    CFramePrefetch* self = static_cast<CFramePrefetch*>(context);
    if (phase == 1 || phase == 0) {
        self->total_.store(total);
        self->done_.store(phase == 0 ? done : 0);
        self->PostProgress(false);
    }
    return self->stop_.load() ? 0 : 1;
}

void CFramePrefetch::Main() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return quit_ || busy_; });
        if (quit_) return;
        const Job job = job_;
        hold.unlock();
        // The owner does not touch the handle while busy_ is set.
        const ReadFn read = g_FrameRead.load();
        // The reader says why a frame cannot be read on this thread, and
        // only when it knows: nothing of an earlier read may stand for it.
        codec_refusal_clear();
        const int32_t result = (read ? read : ReadFrameWithProgress)(&frame_, job.file, job.index,
                                                                      &CFramePrefetch::OnProgress, this);
        ReadRefusal why = result == 0 ? ReadRefusal::Recorded() : ReadRefusal{};
        hold.lock();
        if (hasNext_) {
            // A demand waits behind this read, which gave way to it.
            hasNext_ = false;
            Start(next_.file, next_.index, false);
            continue;
        }
        result_ = result;
        refusal_ = std::move(why);
        ready_ = true;
        busy_ = false;
        idle_.notify_all();
        // The box shows the read's end the next time a loop draws it.
        hold.unlock();
        PostProgress(true);
        hold.lock();
    }
}

// --- scene to frame ---

uint64_t CMainScreen::SceneOfFrame(uint64_t frame) const {
    uint64_t scene = frame;
    if (playRangeSet) scene = frame >= playRangeStart && playRangeStep ? (frame - playRangeStart) / playRangeStep : 0;
    return sceneBar.sceneCount ? std::min(scene, sceneBar.sceneCount - 1) : 0;
}

// The outermost entry of the frame road: when it ends, what waited for
// the frame runs (RunWaiting).
class CMainScreen::RoadEntry {
public:
    explicit RoadEntry(CMainScreen* screen) : screen_(screen) { ++screen_->roadDepth_; }
    ~RoadEntry() {
        if (--screen_->roadDepth_ == 0) screen_->RunWaiting();
    }
    RoadEntry(const RoadEntry&) = delete;
    RoadEntry& operator=(const RoadEntry&) = delete;

private:
    CMainScreen* screen_;
};

void CMainScreen::OnPositionChanged(uint64_t position) {
    const uint64_t frame = playRangeSet ? playRangeStart + position * playRangeStep : position;
    // The bar asks first (PositionHeld); a seek is refused before it.
    if (DocumentHeld()) {
        if (sceneRead_) RedirectRead(frame);
        return;
    }
    const RoadEntry entry(this);
    const uint64_t kept = currentFrame;
    currentFrame = frame;
    // The scene bar leaves the paint to this call: exactly one per scene,
    // the bar's new thumb included.
    const uint64_t before = paints_;
    LoadScene(1, kept);
    if (paints_ == before && ScenePaintDue()) {
        ++paints_;
        CFgUIDialog::Redraw();
    }
}

void CMainScreen::RestoreScene(uint64_t kept) {
    // The read was cancelled: the scene stays where it was, and a playing
    // loop (or a play waiting for the frame) stops rather than step into
    // the next long read. The bar was drawn at the scene asked for: it is
    // drawn again where the scene is, the place its thumb is grabbed.
    currentFrame = kept;
    sceneBar.Stop();
    sceneBar.position = SceneOfFrame(kept);
    sceneBar.UpdateThumb();
    ++paints_;
    CFgUIDialog::Redraw();
}

void CMainScreen::RunWaiting() {
    if (DocumentHeld()) return;
    if (g_QuitRequested.load()) {
        // The program ends: nothing is started any more.
        heldInput_.clear();
        waitingCommands_.clear();
        sceneBar.waitingPlay = 0;
        return;
    }
    // The input for the other windows first, in the order it came (a
    // command's modal screen would drop it), then the menu commands in the
    // order they were chosen; a handler or a command that reads a long
    // frame itself runs what came during its read when that read ends.
    std::vector<PlatMessage> input;
    input.swap(heldInput_);
    for (const PlatMessage& m : input) {
        if (g_QuitRequested.load()) break;
        PlatDispatchMessage(m);
    }
    while (!waitingCommands_.empty() && !DocumentHeld() && !g_QuitRequested.load()) {
        const WaitingCommand command = waitingCommands_.front();
        waitingCommands_.erase(waitingCommands_.begin());
        MenuCommand(command.item, command.id);
    }
    sceneBar.StartWaitingPlay();
}

void CMainScreen::RedirectRead(uint64_t frame) {
    currentFrame = frame;
    prefetch.Demand(movieFile, frame);
    // The bar's new thumb now; the box names the new frame when drawn.
    ++paints_;
    CFgUIDialog::Redraw();
    if (CFgUIProgressBox* box = FrameReadBox()) box->Redraw();
}

int32_t CMainScreen::SeekScene(uint64_t index) {
    if (!movieFile && !moduleStream) return index == 0 ? 1 : 0;
    if (index >= sceneBar.sceneCount || PositionHeld()) return 0;
    frameLoadCancelled = false;
    sceneBar.position = index;
    sceneBar.UpdateThumb();
    if (sceneBar.listener) sceneBar.listener->OnPositionChanged(index);
    if (!sceneBar.listener || !sceneBar.listenerPaints) sceneBar.RedrawParent();
    return frameLoadCancelled ? 0 : 1;
}

int32_t CMainScreen::DecodeFrame(uint64_t index, CImgBuff* out, ReadRefusal* why) {
    *why = {};
    // An image module says no reason.
    if (moduleStream) return ReadModuleFrame(moduleStream, out, index);
    if (!movieFile) return 0;
    return ReadMovieFrame(index, out, why);
}

namespace {

// A read shorter than this is waited for without pumping messages: a play
// step or a scene change that decodes at once behaves as a plain call.
constexpr std::chrono::milliseconds kReadQuietWait{100};
// The wait between two pumps of a longer read.
constexpr std::chrono::milliseconds kReadSlice{15};
// A read that takes longer than this shows its progress box.
constexpr std::chrono::milliseconds kReadBoxDelay{500};

}  // namespace

// The document held for as long as a read is in flight.
class CMainScreen::ReadHold {
public:
    explicit ReadHold(CMainScreen* screen) : screen_(screen) { screen_->readHeld_ = true; }
    ~ReadHold() { screen_->readHeld_ = false; }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    CMainScreen* screen_;
};

int32_t CMainScreen::ReadMovieFrame(uint64_t index, CImgBuff* out, ReadRefusal* why) {
    const ReadHold hold(this);
    prefetch.Demand(movieFile, index);
    const int32_t r = prefetch.Collect(out->buffer, kReadQuietWait, why);
    return r == CFramePrefetch::kReading ? AwaitLongRead(out, why) : r;
}

int32_t CMainScreen::AwaitLongRead(CImgBuff* out, ReadRefusal* why) {
    const Clock::time_point start = Clock::now();
    // The user's own read takes input for this window and the box alone,
    // as a modal screen would; a save's or a filter's run keeps its own box
    // and cancel, and the locks it holds.
    const bool own = OwnRead();
    if (own) {
        // The window answers from now on: the bar is drawn at the scene
        // asked for, where its thumb is grabbed to go elsewhere.
        ++paints_;
        CFgUIDialog::Redraw();
    }
    bool cancelled = false, quit = false;
    int32_t r;
    while ((r = prefetch.Collect(out->buffer, kReadSlice, why)) == CFramePrefetch::kReading) {
        if (!quit && (!(own ? PumpForRead() : FgPumpMessages()) || g_QuitRequested.load())) quit = true;
        const bool boxCancel = FrameReadBox() && readBox_->cancel;
        if (!cancelled && (quit || boxCancel || (readCancel_ && *readCancel_))) {
            cancelled = true;
            prefetch.Abort();
            CloseReadProgress();
        }
        if (own && !cancelled && !FrameReadBox() && Clock::now() - start >= kReadBoxDelay) ShowReadProgress();
    }
    CloseReadProgress();
    return cancelled ? -1 : r;
}

namespace {

// The keys that drive the scene bar: the arrows and the shift that makes
// them play.
bool SceneKey(const PlatMessage& message) {
    if (message.kind != kPlatMsgKeyDown && message.kind != kPlatMsgKeyUp) return false;
    const int32_t vk = message.a;
    return vk == 16 || (vk >= 37 && vk <= 40);
}

}  // namespace

int32_t CMainScreen::PumpForRead() {
    PlatMessage message;
    // Messages the reader or a worker posts meanwhile wait for the next pump.
    const uint64_t mark = PlatMessageMark();
    while (PlatPeekMessageBefore(&message, mark)) {
        if (message.kind == kPlatMsgQuit) {
            g_QuitRequested.store(1);
            return 0;
        }
        const CFgUIProgressBox* box = FrameReadBox();
        // The box takes the keyboard focus when it shows, but has no use
        // for the scene keys: they still step, play and stop the scenes
        // (and so redirect the read), as they did before the box came.
        if (box && message.window == box->window && SceneKey(message)) message.window = window;
        const bool ours = message.window == window || (box && message.window == box->window);
        if (!ours && PlatIsInputMessage(message)) {
            // Input for another window waits for the frame, in order
            // (RunWaiting).
            heldInput_.push_back(message);
            continue;
        }
        PlatDispatchMessage(message);
    }
    return 1;
}

CFgUIProgressBox* CMainScreen::FrameReadBox() const { return readBox_ && readBox_->window ? readBox_.get() : nullptr; }

namespace {

void FormatReadText(wchar_t* out, bool japanese, unsigned long long frame, unsigned long long done,
                    unsigned long long total) {
    if (total)
        std::swprintf(out, 96, japanese ? L"フレーム %llu (%llu/%llu)" : L"frame %llu (%llu/%llu)", frame, done, total);
    else
        std::swprintf(out, 96, japanese ? L"フレーム %llu" : L"frame %llu", frame);
}

}  // namespace

void CMainScreen::ShowReadProgress() {
    if (!readBox_) readBox_.reset(new (std::nothrow) CFgUIProgressBox);
    if (!readBox_) return;
    // Laid out for the widest text it will show: no decode passes more
    // pictures than the movie holds, nor a frame number its count.
    const unsigned long long most = movieFile ? movieFile->info.frame_count : 0;
    FormatReadText(readBoxText_, Japanese(), most, most, most);
    readBox_->onDraw = [this] { UpdateReadProgress(); };
    if (!readBox_->Open(1, 0, Text(L"読み込み中", L"reading"), readBoxText_, this)) return;
    prefetch.NotifyWindow(readBox_->window);
    readBox_->Redraw();
}

void CMainScreen::UpdateReadProgress() {
    if (!readBox_ || !readBox_->message) return;
    uint64_t done = 0, total = 0;
    prefetch.Progress(&done, &total);
    FormatReadText(readBoxText_, Japanese(), currentFrame + 1, done, total);
    CFgUIProgressBar& bar = readBox_->bar;
    bar.maximum = static_cast<int32_t>(std::clamp<uint64_t>(total, 1, INT32_MAX));
    bar.position = static_cast<int32_t>(std::min<uint64_t>(done, static_cast<uint64_t>(bar.maximum)));
}

void CMainScreen::CloseReadProgress() {
    prefetch.NotifyWindow(0);
    if (!FrameReadBox()) return;
    readBox_->message = nullptr;
    readBox_->Destroy();
}

void CMainScreen::PrefetchNext() {
    if (!movieFile || !sceneBar.playDirection) return;
    const uint64_t position = sceneBar.position;
    uint64_t next;
    if (sceneBar.playDirection > 0) {
        if (position + 1 >= sceneBar.sceneCount) return;
        next = position + 1;
    } else {
        if (position == 0) return;
        next = position - 1;
    }
    const uint64_t frame = playRangeSet ? playRangeStart + next * playRangeStep : next;
    prefetch.Request(movieFile, frame);
}

void CMainScreen::LoadFrame(int32_t redraw) {
    const RoadEntry entry(this);
    LoadScene(redraw, currentFrame);
}

void CMainScreen::LoadScene(int32_t redraw, uint64_t kept) {
    frameLoadCancelled = false;
    // Nothing enters the frame road again while a read of it is in flight.
    if (DocumentHeld()) {
        frameLoadCancelled = true;
        return;
    }
    const Clock::time_point start = Clock::now();
    // The frame is decoded and rolled outside the controller's lock, into a
    // scratch image, and swapped into the source under it.
    bool have = false;
    bool failed = false;
    ReadRefusal why;
    if (movieFile || moduleStream) {
        // The user's own read (a scene change, a roll) goes wherever the
        // newest scene asked for during it is. A save's or a filter's run
        // needs the very frame it asked for.
        sceneRead_ = OwnRead();
        const int32_t got = DecodeFrame(currentFrame, &scratch_, &why);
        sceneRead_ = false;
        if (got < 0) {
            // Cancelled: the scene in hand stays as it was, re-run only if
            // a filter asked for it meanwhile.
            frameLoadCancelled = true;
            RestoreScene(kept);
            if (refilterDue_) {
                refilterDue_ = false;
                RunFilterChain(0);
            }
            return;
        }
        have = got != 0;
        failed = !have;
    }
    refilterDue_ = false;
    if (restoreStill) {
        restoreStill = 0;
        have = scratch_.CopyFrom(&stillImage) != nullptr;
    }
    if (have || (!failed && roll != 0 && !Empty(sourceImage))) {
        if (!have) have = scratch_.CopyFrom(&sourceImage) != nullptr;
        if (have && roll != 0 && !Empty(scratch_)) {
            ImgRotateQuarterTurns(&scratch_, roll);
            if (!movieFile && !moduleStream) restoreStill = 1;
        }
    }
    if (measureTimes) times.readSeconds += SecondsSince(start);
    const Clock::time_point swap = Clock::now();
    {
        CriticalSectionLock hold(sidePanel.lock);
        if (have) {
            sourceImage.buffer->TakePixels(scratch_.buffer);
        } else if (failed) {
            // The scene has no frame: nothing of another scene stands for
            // it, neither the frame nor the result a save or the readout
            // would take.
            sourceImage.FreePixels();
            resultImage.FreePixels();
        }
    }
    frameReadFailed = failed ? 1 : 0;
    if (failed) failedFrame_ = currentFrame;
    failedWhy_ = failed ? std::move(why) : ReadRefusal{};
    if (measureTimes) times.swapSeconds += SecondsSince(swap);
    // While playing, the reader decodes the next scene during the chain run,
    // the upload and the wait for the next step.
    PrefetchNext();
    if (Empty(sourceImage)) {
        {
            CriticalSectionLock hold(sidePanel.lock);
            picture.GetTexture()->Clear();
            picture.UpdateLayout();
        }
        if (redraw) {
            ++paints_;
            CFgUIDialog::Redraw();
        }
        return;
    }
    RunFilterChain(0);
}

void CMainScreen::RunFilterChain(int32_t async) {
    // A filter's re-run while a read is in flight waits for its end.
    if (DocumentHeld()) {
        refilterDue_ = true;
        return;
    }
    if (Empty(sourceImage)) return;
    if (displayContent == 0) {
        // The view shows the frame as read, but a filter's run measures the
        // frames as the chain makes them whatever the view: the chain still
        // runs for it (synchronously, so its capture is there on return).
        if (runLocked) {
            syncRunWaiting_.store(1);
            sidePanel.RequestRun(&resultImage, &sourceImage, currentFrame, 0);
            syncRunWaiting_.store(0);
        }
        {
            CriticalSectionLock hold(sidePanel.lock);
            resultImage.CopyFrom(&sourceImage);
        }
        ShowResult();
        return;
    }
    const Clock::time_point start = Clock::now();
    // A synchronous run is shown below; the worker's frame-done redraw
    // would paint it a second time.
    if (!async) syncRunWaiting_.store(1);
    sidePanel.RequestRun(&resultImage, &sourceImage, currentFrame, async);
    syncRunWaiting_.store(0);
    if (async) return;
    if (measureTimes) times.chainSeconds += SecondsSince(start);
    // The worker only posts its notification; a waiting caller shows the
    // result itself.
    ShowResult();
}

void CMainScreen::PostFrameDone() {
    if (syncRunWaiting_.load()) return;
    frameReady_.store(1);
    if (window) PlatPostRedraw(window);
}

bool CMainScreen::ScenePaintDue() {
    if (!quietScenes_) return true;
    const Clock::time_point now = Clock::now();
    if (now - lastQuietPaint_ < std::chrono::milliseconds(savePaintMs)) {
        quietPending_ = true;
        return false;
    }
    lastQuietPaint_ = now;
    quietPending_ = false;
    return true;
}

void CMainScreen::ShowResult() {
    if (!ScenePaintDue()) return;
    frameReady_.store(0);
    const Clock::time_point start = Clock::now();
    int32_t ok;
    CFgTexture* texture;
    {
        CriticalSectionLock hold(sidePanel.lock);
        texture = picture.GetTexture();
        ok = texture->SetFromImage(&resultImage, 1);
        picture.painted = 0;
        picture.UpdateLayout();
    }
    const Clock::time_point paint = Clock::now();
    if (measureTimes) times.convertSeconds += std::chrono::duration<double>(paint - start).count();
    CFgScreen* owner = picture.OwnerScreen();
    if (!texture->screen && texture->pixels && owner) texture->AttachToScreen(owner);
    if (ok) {
        ++paints_;
        CFgUIDialog::Redraw();
    }
    if (measureTimes) {
        times.uploadSeconds += SecondsSince(paint);
        ++times.frames;
    }
}

void CMainScreen::Redraw() {
    if (DeferRedraw()) return;
    if (frameReady_.exchange(0)) {
        ShowResult();
        return;
    }
    CFgUIDialog::Redraw();
}

void CMainScreen::SetPlayRange(uint64_t start, uint64_t end, uint64_t step) {
    if (DocumentHeld()) return;
    const RoadEntry entry(this);
    uint64_t last = 0;
    if (movieFile)
        last = movieFile->info.frame_count ? movieFile->info.frame_count - 1 : 0;
    else if (!Empty(sourceImage))
        last = 1;
    if (step == 0) step = 1;
    if (start == 1 && end >= 1 && end - 1 == last && step == 1) {
        playRangeSet = 0;
        playRangeStart = playRangeEnd = playRangeStep = 0;
    } else {
        playRangeSet = 1;
        playRangeStart = start ? start - 1 : 0;
        playRangeEnd = end ? end - 1 : 0;
        playRangeStep = step;
    }
    const uint64_t count = end >= start ? (end - start) / step + 1 : 0;
    // Only a movie or a stream has scenes to range over; a still keeps one.
    if (count != 0 && (movieFile || moduleStream)) {
        sceneBar.sceneCount = count;
        sceneBar.position = 0;
        sceneBar.UpdateThumb();
        if (sceneBar.listener) sceneBar.listener->OnPositionChanged(0);
    }
    // The geometry as read, before the roll (SetSourceFormat swaps it for
    // the roll itself; the source in hand is already rolled).
    const C_ImgBuff* b = sourceImage.buffer;
    SetSourceFormat(lastSourceFormat[0], lastSourceFormat[1], b ? SourceBytesPerPixel(b->format) : 0,
                    sceneBar.sceneCount);
    LoadFrame(1);
}

void CMainScreen::SetSourceFormat(uint64_t width, uint64_t height, uint64_t bytesPerPixel, uint64_t frames) {
    lastSourceFormat[0] = width;
    lastSourceFormat[1] = height;
    lastSourceFormat[2] = bytesPerPixel;
    lastSourceFormat[3] = frames;
    if (roll == 1 || roll == -1)
        sidePanel.SetSourceFormat(height, width, bytesPerPixel, frames);
    else
        sidePanel.SetSourceFormat(width, height, bytesPerPixel, frames);
}

void CMainScreen::DrawOverlay(CFgScreen* screen, CFgFont* font, int32_t viewX0, int32_t viewY0, int32_t viewX1,
                              int32_t viewY1, int32_t imageX0, int32_t imageY0, int32_t imageX1, int32_t imageY1,
                              int32_t zoom) {
    sidePanel.DrawOverlays(screen, font, viewX0, viewY0, viewX1, viewY1, imageX0, imageY0, imageX1, imageY1, zoom);
    if (Calibrating())
        calibration.DrawPoints(viewX0, viewY0, viewX1, viewY1, imageX0, imageY0, imageX1, imageY1, zoom);
    if (!Empty(sourceImage) && sceneBar.sceneCount > 1 && font) DrawSceneCounter(font, viewX0, viewY0);
}

void CMainScreen::DrawSceneCounter(CFgFont* font, int32_t x, int32_t y) {
    static const double kGuide[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                        {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
    const uint32_t g = guideColor < 8 ? guideColor : 1;
    glColor3d(kGuide[g][0], kGuide[g][1], kGuide[g][2]);
    wchar_t text[64];
    std::swprintf(text, 64, L"%llu/%llu", static_cast<unsigned long long>(sceneBar.position + 1),
                  static_cast<unsigned long long>(sceneBar.sceneCount));
    font->DrawText(x, y, text);
}

std::wstring CMainScreen::FrameFailureText() const {
    if (!frameReadFailed) return {};
    return UnreadableFrameText(failedFrame_, Japanese() ? L"jp" : L"en");
}

std::wstring CMainScreen::FrameFailureReason() const { return FrameFailureReason(failedFrame_, Japanese()); }

std::wstring CMainScreen::FrameFailureReason(uint64_t frame, bool japanese) const {
    if (!frameReadFailed || failedFrame_ != frame || !failedWhy_.reason) return {};
    return RefusalText(failedWhy_, japanese);
}

FgTextLayout CMainScreen::FrameFailureLines() const {
    FgTextLayout layout;
    if (!frameReadFailed) return layout;
    const int32_t width = picture.Right() - picture.x + 1, height = picture.Bottom() - picture.y + 1;
    const int32_t lineHeight = static_cast<int32_t>(font.height);
    if (width <= 0 || height <= 0 || lineHeight <= 0) return layout;
    // Half a character's room on either side where the picture has it.
    const int32_t room = width > 2 * lineHeight ? width - lineHeight : width;
    // The message, then the reason from a line of its own; each wrapped.
    font.LayoutLines(FrameFailureText().c_str(), &layout, room);
    const size_t reasonFrom = layout.lines.size();
    if (const std::wstring reason = FrameFailureReason(); !reason.empty()) {
        FgTextLayout more;
        font.LayoutLines(reason.c_str(), &more, room);
        for (FgTextLine& line : more.lines) layout.lines.push_back(std::move(line));
    }
    // A picture too low for every line shows those that fit, the last one
    // ending with "…" for the rest: cut where the next line goes on with
    // it, else marked at its end.
    const size_t fit = static_cast<size_t>(std::max(1, height / lineHeight));
    if (layout.lines.size() > fit) {
        FgTextLine& last = layout.lines[fit - 1];
        const std::wstring more =
            fit == reasonFrom ? last.text + L"\u2026" : last.text + L" " + layout.lines[fit].text;
        layout.lines.resize(fit);
        last.text = FgElideText(more.c_str(), room, font.height);
        last.width = font.TextWidth(last.text.c_str());
    }
    for (size_t k = 0; k < layout.lines.size(); ++k) layout.lines[k].y = static_cast<int32_t>(k) * lineHeight;
    layout.width = 0;
    for (const FgTextLine& line : layout.lines) layout.width = std::max(layout.width, line.width);
    layout.height = static_cast<int32_t>(layout.lines.size()) * lineHeight;
    // Each line centred across the picture, the block down its middle.
    for (FgTextLine& line : layout.lines) {
        line.x = picture.x + (width - line.width) / 2;
        line.y += picture.y + (height - layout.height) / 2;
    }
    return layout;
}

void CMainScreen::DrawOverlay() {
    // A frame that was read is shown by the picture with its own overlay.
    if (!frameReadFailed || !picture.visible) return;
    const int32_t x0 = picture.x, y0 = picture.y, x1 = picture.Right(), y1 = picture.Bottom();
    if (x1 < x0 || y1 < y0) return;
    FgScissorRect(this, x0, y0, x1, y1);
    // The counter where the picture's overlay draws it, as the guides show.
    if (displayContent == 2 && sceneBar.sceneCount > 1) DrawSceneCounter(&font, x0, y0);
    glColor3d(1, 1, 1);
    for (const FgTextLine& line : FrameFailureLines().lines) font.DrawText(line.x, line.y, line.text.c_str());
    glDisable(GL_SCISSOR_TEST);
}

// --- title ---

void CMainScreen::FormatReadout(wchar_t* out, uint64_t size, const CImgBuff* image, int32_t x, int32_t y,
                                uint32_t mode, uint64_t threads) {
    out[0] = 0;
    const C_ImgBuff* b = image ? image->buffer : nullptr;
    if (!b || !b->pixels || !ImgFormatValid(b->format) || !b->Contains(x, y)) return;
    const unsigned long long t = threads;
    const long lx = x, ly = y;
    const int32_t f = b->format;
    const int depth = ImgFormatIn(ImgFormat8BitMask, f) ? 8 : ImgFormatIn(ImgFormat16BitMask, f) ? 16 : 32;
    const size_t n = static_cast<size_t>(size);
    switch (mode) {
        case 1:
        case 3: {
            const bool cmy = mode == 3;
            if (depth == 8) {
                uint8_t r, g, bl;
                b->GetPixelRgb8(x, y, &r, &g, &bl);
                if (cmy) r = 255 - r, g = 255 - g, bl = 255 - bl;
                std::swprintf(out, n, cmy ? L" - %llucore (%ld, %ld) C:%u M:%u Y:%u" : L" - %llucore (%ld, %ld) R:%u G:%u B:%u",
                              t, lx, ly, unsigned(r), unsigned(g), unsigned(bl));
            } else if (depth == 16) {
                uint16_t r, g, bl;
                b->GetPixelRgb16(x, y, &r, &g, &bl);
                if (cmy) r = 65535 - r, g = 65535 - g, bl = 65535 - bl;
                std::swprintf(out, n,
                              cmy ? L" - %llucore (%ld, %ld) C:%04X M:%04X Y:%04X" : L" - %llucore (%ld, %ld) R:%04X G:%04X B:%04X",
                              t, lx, ly, unsigned(r), unsigned(g), unsigned(bl));
            } else {
                uint32_t r, g, bl;
                b->GetPixelRgb32(x, y, &r, &g, &bl);
                if (cmy) r = ~r, g = ~g, bl = ~bl;
                std::swprintf(out, n,
                              cmy ? L" - %llucore (%ld, %ld) C:%08X M:%08X Y:%08X" : L" - %llucore (%ld, %ld) R:%08X G:%08X B:%08X",
                              t, lx, ly, r, g, bl);
            }
            break;
        }
        case 2: {
            if (depth == 8) {
                uint8_t r8, g8, b8;
                b->GetPixelRgb8(x, y, &r8, &g8, &b8);
                const int r = r8, g = g8, bl = b8;
                const int mx = std::max({r, g, bl}), mn = std::min({r, g, bl});
                int h;
                if (mx == mn)
                    h = 0;
                else if (r == mx)
                    h = (255 + (g - bl) * 42 / (mx - mn)) % 255;
                else if (g == mx)
                    h = (bl - r) * 42 / (mx - mn) + 84;
                else
                    h = (r - g) * 42 / (mx - mn) + 168;
                const int s = mx ? (mx - mn) * 254 / mx : 0;
                std::swprintf(out, n, L" - %llucore (%ld, %ld) H:%.0lf S:%u V:%u", t, lx, ly,
                              (h & 0xFF) / 255.0 * 359.0, unsigned(s), unsigned(mx));
            } else if (depth == 16) {
                uint16_t h, s, v;
                b->GetPixelHsv16(x, y, &h, &s, &v);
                std::swprintf(out, n, L" - %llucore (%ld, %ld) H:%.0lf S:%04X V:%04X", t, lx, ly, h / 65535.0 * 359.0,
                              unsigned(s), unsigned(v));
            } else {
                uint32_t r, g, bl, h, s, v;
                b->GetPixelRgb32(x, y, &r, &g, &bl);
                ImgRgb32ToHsv32(r, g, bl, &h, &s, &v);
                std::swprintf(out, n, L" - %llucore (%ld, %ld) H:%.0lf S:%08X V:%08X", t, lx, ly,
                              h / 4294967295.0 * 359.0, s, v);
            }
            break;
        }
        case 4: {
            if (depth == 8) {
                uint8_t c, m, ye, k;
                b->GetPixelCmyk8(x, y, &c, &m, &ye, &k);
                std::swprintf(out, n, L" - %llucore (%ld, %ld) C:%u M:%u Y:%u K:%u", t, lx, ly, unsigned(c),
                              unsigned(m), unsigned(ye), unsigned(k));
            } else if (depth == 16) {
                uint16_t r, g, bl;
                b->GetPixelRgb16(x, y, &r, &g, &bl);
                const unsigned c0 = 65535u - r, m0 = 65535u - g, y0 = 65535u - bl;
                const unsigned k = std::min({c0, m0, y0});
                std::swprintf(out, n, L" - %llucore (%ld, %ld) C:%04X M:%04X Y:%04X K:%04X", t, lx, ly, c0 - k,
                              m0 - k, y0 - k, k);
            } else {
                uint32_t r, g, bl;
                b->GetPixelRgb32(x, y, &r, &g, &bl);
                const uint32_t c0 = ~r, m0 = ~g, y0 = ~bl;
                const uint32_t k = std::min({c0, m0, y0});
                std::swprintf(out, n, L" - %llucore (%ld, %ld) C:%08X M:%08X Y:%08X K:%08X", t, lx, ly, c0 - k,
                              m0 - k, y0 - k, k);
            }
            break;
        }
        case 5:
        case 6:
        case 7: {
            double cx, cy, cz;
            b->GetPixelXyz(x, y, &cx, &cy, &cz);
            if (mode == 5) {
                std::swprintf(out, n, L" - %llucore (%ld, %ld) X:%lf Y:%lf Z:%lf", t, lx, ly, cx, cy, cz);
                break;
            }
            double l, a, bb;
            ImgXyzToLab(cx, cy, cz, &l, &a, &bb);
            if (mode == 6) {
                std::swprintf(out, n, L" - %llucore (%ld, %ld) L*:%lf a*:%lf b*:%lf", t, lx, ly, l, a, bb);
                break;
            }
            const double c = std::sqrt(a * a + bb * bb);
            double h = std::atan2(bb, a);
            if (h < 0) h += 2.0 * M_PI;
            std::swprintf(out, n, L" - %llucore (%ld, %ld) L*:%lf C*:%lf h:%.0lf", t, lx, ly, l, c,
                          h / (2.0 * M_PI) * 360.0);
            break;
        }
        default: break;
    }
    if (size) out[size - 1] = 0;
}

void CMainScreen::UpdateTitle() {
    std::wstring text = baseTitle;
    const unsigned long long threads = g_PoolThreadCount.load();
    int32_t ix = cursorX, iy = cursorY;
    wchar_t readout[kMainTitleMax] = {};
    if (colorPicker != 0 && picture.ControlToImage(&ix, &iy)) {
        // The readout reads the result under the lock, and only inside it.
        CriticalSectionLock hold(sidePanel.lock);
        FormatReadout(readout, kMainTitleMax - 1, &resultImage, ix, iy, colorPicker, threads);
    }
    if (readout[0]) {
        text += readout;
    } else {
        wchar_t core[64];
        std::swprintf(core, 64, L" - %llucore", threads);
        text += core;
    }
    if (documentPath[0]) {
        text += L"  ";
        const wchar_t* name = FgPathFindFileName(documentPath);
        text += name ? name : documentPath;
    }
    if (text.size() > kMainTitleMax - 1) text.resize(kMainTitleMax - 1);
    std::wmemcpy(titleText, text.c_str(), text.size() + 1);
    if (window) PlatSetWindowTitle(window, titleText);
}

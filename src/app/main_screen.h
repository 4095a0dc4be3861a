// The main screen: the program's one top-level window. It owns the picture
// view, the menu bar, the scene bar and the side panel (which is also the
// chain controller), the document (a still, a multi-frame file or movie, or
// an image-module stream) and the three images of the frame road: the still
// as opened, the current source frame and the chain's result.
//
// Threads: everything runs on the user-interface thread except the chain
// worker's frame-done notification, which only marks a result as ready and
// posts one coalesced redraw (the user-interface thread then shows it), and
// the frame reader, which decodes every movie frame (the next scene ahead
// while playing) while the user-interface thread waits, pumping messages
// when the decode is long. Frames are decoded outside the controller's lock
// and swapped into the source under it; the result is read only under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/calibration_ui.h"
#include "app/composite_ui.h"
#include "app/encode_ui.h"
#include "app/play_edit_ui.h"
#include "app/scene_bar.h"
#include "app/side_panel.h"
#include "image/imgbuff.h"
#include "media/codec.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/plat_messages.h"
#include "toolkit/fg_dialog.h"
#include "toolkit/fg_font.h"
#include "toolkit/fg_menubar.h"
#include "toolkit/fg_picture.h"

struct ImageModuleStream;
struct CodecReason;
class CCfgPack;
class CFgUIProgressBox;

constexpr uint64_t kMainTitleMax = 1280;
// The longest time per frame a movie header can hold (32-bit microseconds);
// longer values in the settings file are refused.
constexpr uint64_t kMaxMsPerFrame = 4294967;
constexpr uint64_t kMainPathMax = 1024;

// Menu item indices of the bar, one per menu; -1 when the menu was not added.
extern int32_t g_FileMenuItem;
extern int32_t g_ViewMenuItem;
extern int32_t g_ConfigMenuItem;
extern int32_t g_ProcessingMenuItem;
extern int32_t g_MeasureMenuItem;
extern int32_t g_ToolMenuItem;
extern int32_t g_PluginMenuItem;

// n <= 0: the processor count; above it: lowered to it. The pool's thread
// count afterwards.
uint64_t SetWorkerThreadCount(int64_t n);
// a + " " + b, or the non-empty one, or empty; the caller frees it (delete[]).
wchar_t* JoinExtensionLists(const wchar_t* a, const wchar_t* b);
// Bytes per pixel of a pixel format as reported to the chain (0 for none).
uint64_t SourceBytesPerPixel(int32_t format);

// Why a file or a frame cannot be read, as its reader said: the reason
// (media/codec_reason.h) and the value at fault in both languages. No
// reason: the reader did not say.
struct ReadRefusal {
    const CodecReason* reason = nullptr;
    std::string detail;          // UTF-8, "" for none
    std::string detailJapanese;  // the same said in Japanese
    // What a reader recorded on the calling thread: readers record per
    // thread, so it is taken on the thread that made the read.
    static ReadRefusal Recorded();
};

// The frame reader: decodes frames of a media handle on a thread of its
// own, ahead of the play loop (Request) and on demand (Demand, then
// Collect), so that the user-interface thread keeps answering while a long
// decode runs. The handle is used by one thread at a time: the owner
// waits (Cancel) before it touches the handle itself.
//
// The reader never waits for the user-interface thread, so a decode goes
// on to its end under any loop that thread runs (a menu, a message box, a
// file selection, a progress box's pump). What it hands over:
// - progress: done_ and total_ (atomics), shown by the window NotifyWindow
//   names, whose redraw the reader posts (coalesced) as pictures come and
//   when the read ends;
// - pictures: frame_ and the result, swapped under mutex_, which either
//   thread holds only for a few assignments (the owner's waits release it);
// - the picture cache and the decoder: inside the handle, touched by the
//   reader alone while a read runs (the owner's Cancel waits for the
//   reader, never the other way);
// - cancel and redirection: stop_ (an atomic the progress reports read)
//   and next_, the newest demand, which the reader takes up when the read
//   it stopped returns.
class CFramePrefetch {
public:
    // What Collect gives while the demanded read goes on.
    static constexpr int32_t kReading = 2;
    // The read the thread runs: ReadFrameWithProgress's arguments and results.
    using ReadFn = int32_t (*)(CImgBuff* image, codec_file* file, uint64_t index, codec_progress_fn progress,
                               void* context);

    CFramePrefetch();
    ~CFramePrefetch();
    CFramePrefetch(const CFramePrefetch&) = delete;
    CFramePrefetch& operator=(const CFramePrefetch&) = delete;

    // Starts decoding frame `index` of `file` ahead, unless a read is
    // running or that frame is ready.
    void Request(codec_file* file, uint64_t index);
    // The owner needs frame `index` of `file`: a read of it that is ready
    // or running is kept; a running read of another frame is cancelled and
    // this one follows it.
    void Demand(codec_file* file, uint64_t index);
    // Waits up to `wait` for the demanded frame: 1 read (its pixels moved
    // into `out`), 0 failed (`why`, when given, says what the reader said
    // of that read), -1 cancelled (Abort), kReading while it runs.
    int32_t Collect(C_ImgBuff* out, std::chrono::milliseconds wait, ReadRefusal* why = nullptr);
    // Cancels the demanded read: the reader stops at its next progress
    // report; a frame it completes all the same stays ready for a later
    // demand of it.
    void Abort();
    // Pictures decoded and to decode by the running read, as it reports
    // them (0 and 0 before it does).
    void Progress(uint64_t* done, uint64_t* total) const;
    // Cancels a running read, waits for it and drops what it made.
    void Cancel();
    // The window (0 none) whose redraw the reader posts as it progresses
    // and when a read ends.
    void NotifyWindow(uint32_t window) { notify_.store(window); }
    // A read runs (or a demand waits behind one that was stopped).
    bool Busy() const;
    uint64_t hits = 0;  // demanded frames that a read started ahead gave

    // Test seam: replaces the read (null: ReadFrameWithProgress); the
    // previous one is returned.
    static ReadFn SetReadForTesting(ReadFn read);

private:
    void Main();
    void Start(codec_file* file, uint64_t index, bool ahead);
    bool Ready() const { return ready_ && job_.file == want_.file && job_.index == want_.index; }
    static int32_t OnProgress(uint64_t done, uint64_t total, int32_t phase, void* context);
    struct Job {
        codec_file* file = nullptr;
        uint64_t index = 0;
    };
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job job_;                // the read running or ready
    Job next_;               // a demanded read waiting behind a cancelled one
    Job want_;               // the frame the owner demanded
    bool ahead_ = false;     // job_ was started by Request
    bool hasNext_ = false;
    bool wanted_ = false;    // a demand is open
    bool aborted_ = false;   // the open demand was cancelled
    bool busy_ = false;      // job_ is being read
    bool ready_ = false;     // frame_ and result_ hold job_'s read
    int32_t result_ = 0;
    ReadRefusal refusal_;    // why job_'s read failed, taken on the reader's thread
    bool quit_ = false;
    std::atomic<bool> stop_{false};  // read by the progress reports
    std::atomic<uint64_t> done_{0}, total_{0};
    std::atomic<uint32_t> notify_{0};
    // The reader's own: when it last posted a redraw of notify_.
    std::chrono::steady_clock::time_point posted_{};
    void PostProgress(bool force);
    CImgBuff frame_;
    std::thread thread_;
};

// Times of the stages of the frame road, summed (for the benchmark).
struct FrameRoadTimes {
    uint64_t frames = 0;
    double readSeconds = 0;      // decoding (or waiting for the reader)
    double swapSeconds = 0;      // moving the frame into the source
    double chainSeconds = 0;     // request to result (copy in, chain, copy out)
    double convertSeconds = 0;   // SetFromImage
    double uploadSeconds = 0;    // sending the texture and painting
};

// What kept the settings file from being read at start.
enum class SettingsFault : int32_t {
    kNone = 0,  // read, or there was none
    kUnreadable,
    kFolder,
    kNotFile,
    kTooLarge,
    kNotText,
    kNoSection,
    kNoVersion,
    kEmptyVersion,
    kBadVersion,
    kNewerVersion,
    kCutShort,
};

class CMainScreen : public CFgUIDialog, public CVideoPanelListener {
public:
    CMainScreen();
    ~CMainScreen() override;

    // --- members, in order of construction ---
    CFgUIPicture picture;
    CCalibrationUI calibration;
    CCompositeUI composite;
    // The save settings: the committed values of the image save settings
    // dialog, read by every save, file selection and the settings file.
    CEncodeUI saveSettings;
    CPlayEditUI playEdit;
    uint32_t guideColor = 1;
    int32_t roll = 0;
    uint64_t movieMsPerFrame = 0;
    // The open movie's own interval in microseconds (0 for none): what a
    // movie saved at the document's own speed keeps. Set with movieMsPerFrame
    // by SetMovieInterval.
    uint64_t movieUsPerFrame = 0;
    uint32_t useMovieRate = 1;
    uint32_t colorPicker = 1;
    uint32_t wheelMode = 2;
    uint32_t renderingToImage = 0;
    CFgUIMenuBar menuBar;
    CVideoPanel sceneBar;
    CSidePanel sidePanel;
    wchar_t baseTitle[kMainTitleMax] = {};
    wchar_t documentPath[kMainPathMax] = {};
    uint32_t imageViewInput = 0;
    uint32_t busyCount = 0;
    uint32_t runLocked = 0;
    uint32_t displayContent = 2;
    wchar_t filterListPath[kMainPathMax] = {};
    wchar_t* lastOpenPath = nullptr;
    wchar_t* lastSavePath = nullptr;
    uint32_t restoreStill = 0;
    CImgBuff stillImage;
    CImgBuff sourceImage;
    CImgBuff resultImage;
    codec_file* movieFile = nullptr;
    ImageModuleStream* moduleStream = nullptr;
    uint64_t currentFrame = 0;
    // 1 while frame `currentFrame` of the open movie or stream could not be
    // read: the source and the result are empty and the picture says so.
    uint32_t frameReadFailed = 0;
    // Set by a load whose read the user cancelled: the scene stayed where
    // it was.
    bool frameLoadCancelled = false;
    uint32_t frameSkip = 0;
    uint64_t msPerFrame = 33;
    uint32_t playRangeSet = 0;
    uint64_t playRangeStart = 0, playRangeEnd = 0, playRangeStep = 0;
    int32_t pictureRect[4] = {};
    int32_t sceneBarRect[4] = {};
    uint32_t sceneBarShown = 0;
    int32_t sidePanelRect[4] = {};
    uint32_t sidePanelShown = 0;
    uint32_t leftDrag = 0, rightDrag = 0;
    int32_t dragX = 0, dragY = 0;
    int32_t cursorX = 0, cursorY = 0;
    wchar_t* openExtensions = nullptr;
    wchar_t* stillExtensions = nullptr;
    wchar_t* multiPageExtensions = nullptr;
    wchar_t* movieExtensions = nullptr;
    wchar_t* saveStillExtensions = nullptr;
    wchar_t* saveMultiPageExtensions = nullptr;
    wchar_t* saveMovieExtensions = nullptr;
    // The source format last sent to the chain, before any swap for the roll.
    uint64_t lastSourceFormat[4] = {};
    // The window title last set.
    wchar_t titleText[kMainTitleMax] = {};
    // Per-stage times of the frame road, gathered when `measureTimes` is set.
    uint32_t measureTimes = 0;
    // While a run of scenes is saved, the main screen is painted at most
    // once in this many milliseconds; each scene is still stepped to, run
    // through the chain and written, and the last one is shown when the
    // run ends.
    uint32_t savePaintMs = 250;
    FrameRoadTimes times;
    CFramePrefetch prefetch;

    // --- program entry and window ---
    void OnMouseMove(int32_t x, int32_t y) override;
    void OnLButtonDown(int32_t x, int32_t y) override;
    void OnLButtonUp(int32_t x, int32_t y) override;
    void OnRButtonDown(int32_t x, int32_t y) override;
    void OnRButtonUp(int32_t x, int32_t y) override;
    void OnMouseWheel(int32_t x, int32_t y, int32_t notches) override;
    // A close while a frame read holds the document cancels the read and
    // ends the program (the quit request, which the read's wait takes).
    int32_t QueryClose() override;
    // Closing always ends the program: while a save, an open or a run holds
    // the window disabled, the close becomes the quit request, which the
    // operation's pumping sees and ends on; the main loop ends after it.
    void OnCloseWhileDisabled() override;
    void OnSize(uint64_t width, uint64_t height) override;
    // Shows a result the chain worker marked as ready, then repaints.
    void Redraw() override;
    static void OnPictureOverlay(CFgScreen* screen, CFgFont* font, int32_t viewX0, int32_t viewY0, int32_t viewX1,
                                 int32_t viewY1, int32_t imageX0, int32_t imageY0, int32_t imageX1, int32_t imageY1,
                                 int32_t zoom, void* data);
    // Mouse flags for the filters: bit 0 shift, bit 1 control.
    uint32_t MouseFlags();
    // The selected filter of the active chain when it exists and is enabled.
    CImgFilter* SelectedFilter();
    bool Calibrating() const { return calibration.IsOpen(); }

    // --- menus ---
    void BuildMenus();
    static const wchar_t* BuildFileMenu(void* data, int32_t item);
    static const wchar_t* BuildViewMenu(void* data, int32_t item);
    static const wchar_t* BuildConfigMenu(void* data, int32_t item);
    static void OnMenuCommand(CFgUIMenuBar* bar, void* data, int32_t item, int32_t id);
    // A command chosen while a frame read holds the document waits for the
    // frame (or the read's cancel) and then runs, in the order chosen.
    void MenuCommand(int32_t item, int32_t id);
    // Creates the filter of a menu id and adds it; the add-filter error otherwise.
    void AddFilterCommand(CImgFilter* filter);

    // --- frame road ---
    void OnPositionChanged(uint64_t position) override;
    // A scene change while the user's own read is in flight redirects it:
    // the newest scene asked for is the one shown.
    bool PositionHeld() override { return DocumentHeld() && !sceneRead_; }
    bool PlayHeld() override { return DocumentHeld(); }
    // The one guard of the document while a frame read is in flight (the
    // user-interface thread pumps messages meanwhile): every road that
    // would touch the document or enter the frame road asks it. Scene
    // changes during the user's own read redirect it; menu commands, play,
    // input to the other windows and a re-run of the chain wait for the
    // read's end; the close cancels it and ends the program; play ranges
    // and document replacements, which only those waiting roads reach, are
    // refused.
    bool DocumentHeld() const { return readHeld_; }
    // The progress box of a long frame read while it is shown, else null.
    CFgUIProgressBox* FrameReadBox() const;
    int32_t SeekScene(uint64_t index);
    void LoadFrame(int32_t redraw);
    void RunFilterChain(int32_t async);
    void ShowResult();
    // Worker thread: a result is ready; the user-interface thread shows it.
    void PostFrameDone();
    void SetPlayRange(uint64_t start, uint64_t end, uint64_t step);
    void SetSourceFormat(uint64_t width, uint64_t height, uint64_t bytesPerPixel, uint64_t frames);
    void DrawOverlay(CFgScreen* screen, CFgFont* font, int32_t viewX0, int32_t viewY0, int32_t viewX1, int32_t viewY1,
                     int32_t imageX0, int32_t imageY0, int32_t imageX1, int32_t imageY1, int32_t zoom);
    // After the children: over the empty picture of a frame that could not
    // be read, the scene counter and the message that names the frame.
    void DrawOverlay() override;
    // The message shown while the current frame could not be read ("frame
    // 12 cannot be read"); empty while the frame in hand was read.
    std::wstring FrameFailureText() const;
    // Why that frame could not be read, as RefusalText says it; empty when
    // its reader did not say (or the frame in hand was read).
    std::wstring FrameFailureReason() const;
    // The same for frame `frame` in the language asked, for a filter's run
    // that missed it: empty unless the frame in hand is that frame and its
    // read failed, so that no earlier frame's reason stands for it.
    std::wstring FrameFailureReason(uint64_t frame, bool japanese) const;
    // The lines the picture shows for that frame, as it draws them: the
    // message, then the reason on a line of its own, wrapped within the
    // picture (the last line that fits ends with "…" when the picture is
    // too low for all); no lines while the frame in hand was read.
    FgTextLayout FrameFailureLines() const;
    // "position/count" of the scene bar in the guide colour at (x, y).
    void DrawSceneCounter(CFgFont* font, int32_t x, int32_t y);
    void UpdateTitle();
    // The title's readout text for image point (x, y) of `image` in colour
    // mode `mode` with `threads` threads (empty when the point is outside).
    static void FormatReadout(wchar_t* out, uint64_t size, const CImgBuff* image, int32_t x, int32_t y,
                              uint32_t mode, uint64_t threads);

    // --- documents ---
    void OpenFile(const wchar_t* path);
    void OpenSequence();
    // The sequence command after its two selections.
    void OpenSequenceFiles(const wchar_t* first, const wchar_t* last);
    int32_t OpenWithModule(const wchar_t* path, uint64_t* width, uint64_t* height, uint64_t* frames);
    // A module stream's time per frame becomes the movie rate.
    void UseModuleRate(const ImageModuleStream* stream);
    // With View > speed "Video", the open movie's rate (movieMsPerFrame)
    // becomes the playback interval: the program's adoption, no change of
    // the user's.
    void AdoptMovieRate();
    void SetDocumentImage(CImgBuff* image);
    int32_t ReplaceDocumentImage(CImgBuff* image, int32_t* done);
    void ShowSceneBar(uint64_t count);
    void HideSceneBar(int32_t resetCount);
    void RememberOpenPath(const wchar_t* path);
    void ShowInfo();
    static int32_t OnMp4FrameCheck(uint64_t done, uint64_t total, int32_t phase, void* context);
    // A reader's reason in the language chosen with its value at fault in
    // brackets ("The movie's pictures change size within the track (a
    // picture of 128 x 96 in a movie of 96 x 64)"); empty for no reason.
    // Every message that says why a file, a page or a frame cannot be read
    // says it through here.
    std::wstring RefusalText(const ReadRefusal& why) const;
    std::wstring RefusalText(const ReadRefusal& why, bool japanese) const;
    // Start folder of a file selection by the path policy.
    const wchar_t* OpenStartFolder() const;
    const wchar_t* SaveStartFolder() const;
    // Closes the movie file and the module stream.
    void CloseDocument();

    // --- side panel ---
    void ShowSidePanel();
    void HideSidePanel();
    int32_t AddFilterToChain(CImgFilter* filter, int32_t run);

    // --- saving ---
    void SaveImage();
    void SaveScenes(int32_t sequence, uint64_t msPerScene);
    // The interval in microseconds of a movie saved at msPerScene: the open
    // movie's own interval, to the microsecond, when msPerScene is the
    // document's own playback speed (View > speed "Video"); else msPerScene.
    // The one road of every movie korvane writes from the document.
    uint64_t MovieFrameInterval(uint64_t msPerScene) const;
    // The open movie's interval in microseconds (0: no movie, or one whose
    // interval no playback speed can take); sets movieMsPerFrame with it.
    void SetMovieInterval(uint64_t us);
    int32_t SaveImageWithModule(const wchar_t* path, const wchar_t* language);
    int32_t SaveImageBuiltIn(const wchar_t* path, const wchar_t* language);
    int32_t SaveScenesWithModule(const wchar_t* path, const wchar_t* language, int32_t sequence,
                                 CFgUIProgressBox* box, uint64_t last, uint64_t msPerScene);
    int32_t SaveScenesBuiltIn(const wchar_t* path, const wchar_t* language, int32_t sequence, CFgUIProgressBox* box,
                              uint64_t last, uint64_t msPerScene);
    // The picture at 1:1 with its overlays, as 8-bit RGB.
    int32_t RenderWithGuides(CImgBuff* image);
    // The image a save writes (the result, or the picture with its guides,
    // or the selected area of either); 0 when there is none.
    int32_t PrepareSaveImage(CImgBuff* out);

    // --- settings file ---
    void LoadSettings();
    // Writes the settings when the user changed one since the start, or
    // when there was no file; otherwise the file (read or not) is kept
    // byte for byte.
    void SaveSettings();
    // The settings as key and value, in the file's order, last_dir aside:
    // the folder of the last file chosen is no setting the user changes.
    using SettingItems = std::vector<std::pair<std::wstring, std::wstring>>;
    SettingItems CurrentSettings() const;
    // The one road of a value the program takes on its own (a movie's frame
    // time, a filter list's header, a track file's calibration): runs
    // `change`, and whatever setting it changes counts as the file's, not
    // as the user's. Every other change of a setting is the user's.
    template <class Change>
    void AdoptSettings(Change&& change) {
        const SettingItems before = CurrentSettings();
        change();
        AdoptChangedSettings(before);
    }
    // Whether a setting differs from what the file at start stands for
    // (its values, or the defaults that replaced it) other than by
    // AdoptSettings; true when there was no file (nothing to keep).
    bool SettingsChangedByUser() const;
    // The settings file could not be read at start: which, and why.
    SettingsFault settingsFault = SettingsFault::kNone;
    int32_t settingsError = 0;      // errno of kUnreadable
    uint64_t settingsBytes = 0;     // the size of kTooLarge
    std::wstring settingsPath;
    // Why the settings file could not be read, in the language chosen.
    std::wstring SettingsFaultText(bool japanese) const;

    // --- start-up notice ---
    // The files of the plug-in folder left out at start, with their reasons.
    std::wstring pluginFolder;
    std::vector<PlatLeftOutLibrary> pluginsLeftOut;
    // What the start found wrong, in the language chosen: every file of the
    // plug-in folder left out and a settings file that could not be read;
    // empty when nothing was.
    std::wstring StartupNotice() const;
    // Says StartupNotice in one box over the window, once it is made.
    void ShowStartupNotice();
    // Test seam: the folder the next main screens load their modules and
    // plug-ins from (empty: "plugin" in the program's folder).
    static void SetPluginFolderForTesting(const wchar_t* folder);

    // --- layout, busy lock, language, guide colour, filter lists ---
    void Layout();
    void LockDialogs();
    void UnlockDialogs();
    // A filter's whole-sequence run: the main screen and every dialog,
    // the composite included, take no input until it ends.
    void LockForRun(int32_t lock);
    void SetLanguage(const wchar_t* code);
    void SetGuideColor(uint32_t index);
    int32_t SetConnect(uint32_t n);
    void LoadFilterListCommand();
    void SaveFilterListCommand();
    int32_t ReadFilterListFile(const wchar_t* path);
    int32_t WriteFilterListFile(const wchar_t* path);
    bool Japanese() const;
    // Japanese or English text by the controller's language.
    const wchar_t* Text(const wchar_t* japanese, const wchar_t* english) const {
        return Japanese() ? japanese : english;
    }

private:
    // Decodes frame `index` of the open document into `out` (the reader's
    // frame when it has it); no lock held. 1 read, 0 failed (`why` says
    // what the reader said), -1 cancelled.
    int32_t DecodeFrame(uint64_t index, CImgBuff* out, ReadRefusal* why);
    // A movie frame through the frame reader, the document held meanwhile.
    int32_t ReadMovieFrame(uint64_t index, CImgBuff* out, ReadRefusal* why);
    // The wait for a read that outlasts the first moment: messages pumped,
    // the progress box after a while, cancelled by its button, the quit
    // request or a save's cancel.
    int32_t AwaitLongRead(CImgBuff* out, ReadRefusal* why);
    // A read that is not a save's or a filter's run: the user waits for it,
    // and may redirect it.
    bool OwnRead() const { return busyCount == 0 && !runLocked; }
    // The pump of the user's own read: this window's and the box's
    // messages are handled, input for the other windows is held (0 when
    // the quit message came).
    int32_t PumpForRead();
    // LoadFrame of frame `currentFrame`; a cancelled read goes back to
    // frame `kept`, the scene in hand.
    void LoadScene(int32_t redraw, uint64_t kept);
    // After a cancelled read: scene `kept` stays, the bar drawn there.
    void RestoreScene(uint64_t kept);
    // What waited for the frame, once the outermost entry of the frame road
    // ends: the input held for the other windows, the menu commands chosen,
    // then the play.
    void RunWaiting();
    class RoadEntry;
    // Opens the progress box of the read in flight.
    void ShowReadProgress();
    // The box's message and bar from the reader's progress: each time the
    // box is drawn, whichever loop the user-interface thread runs.
    void UpdateReadProgress();
    void CloseReadProgress();
    // The read of the user's scene change in flight takes frame `frame`
    // instead (the scene bar already shows its scene).
    void RedirectRead(uint64_t frame);
    // The scene index of a frame of the document.
    uint64_t SceneOfFrame(uint64_t frame) const;
    // Starts the reader on the scene the play loop will ask for next.
    void PrefetchNext();
    // Enables the screen and its dialogs as the busy lock and the run lock say.
    void ApplyLocks();
    // SaveScenes after its progress box is made and the lock taken.
    int32_t SaveScenesRun(int32_t sequence, uint64_t msPerScene, CFgUIProgressBox* box);
    // After a run of scenes being saved went to a scene: 1 its frame is in
    // hand, 0 it cannot be read (the frame kept for the message), -1 the
    // user cancelled its read.
    int32_t SceneInHand();
    // The frame a run of scenes being saved could not read, and why.
    bool saveLost_ = false;
    uint64_t saveLostFrame_ = 0;
    ReadRefusal saveLostWhy_;
    // "saving failed (frame 12 cannot be read)", and why on the next line
    // when the reader said.
    std::wstring SaveFailedAtFrameMessage(uint64_t frame, const ReadRefusal& why) const;
    // Paints the user-interface thread made (ShowResult and LoadFrame),
    // so that a scene change can make sure it painted exactly once.
    uint64_t paints_ = 0;
    // Set while the user-interface thread waits for a synchronous chain
    // run, which shows its own result: the worker then posts no redraw.
    std::atomic<uint32_t> syncRunWaiting_{0};
    std::atomic<uint32_t> frameReady_{0};
    // A run of scenes being saved paints sparingly (`savePaintMs`): set
    // while it runs; `quietPending_` marks a scene not shown yet.
    class QuietScenes;
    bool quietScenes_ = false, quietPending_ = false;
    std::chrono::steady_clock::time_point lastQuietPaint_{};
    // False when a quiet run painted less than `savePaintMs` ago (the scene
    // is then left pending); true, and the paint counted, otherwise.
    bool ScenePaintDue();
    // The render target of the guides, kept from scene to scene while a
    // run of scenes is saved (`keepGuideTarget_`); made for one image
    // otherwise.
    std::unique_ptr<CFgTexture> guideTarget_;
    bool keepGuideTarget_ = false;
    CImgBuff scratch_;  // the frame being decoded, swapped into the source
    CFgUIProgressBox* mp4Progress_ = nullptr;
    // The frame read in flight holds the document (DocumentHeld).
    bool readHeld_ = false;
    // The read in flight is the user's own (OwnRead): a new scene asked
    // for redirects it.
    bool sceneRead_ = false;
    // Entries into the frame road on the stack (RoadEntry).
    uint32_t roadDepth_ = 0;
    struct WaitingCommand {
        int32_t item, id;
    };
    std::vector<WaitingCommand> waitingCommands_;
    // Input for the other windows during the user's own read.
    std::vector<PlatMessage> heldInput_;
    class ReadHold;
    // A re-run of the chain asked for while the document was held.
    bool refilterDue_ = false;
    // The frame the failure the picture shows is of, and why it failed.
    uint64_t failedFrame_ = 0;
    ReadRefusal failedWhy_;
    // The cancel flag of the run of scenes being saved: it cancels a long
    // read of one of them too.
    const uint32_t* readCancel_ = nullptr;
    std::unique_ptr<CFgUIProgressBox> readBox_;
    wchar_t readBoxText_[96] = {};
    wchar_t mp4ProgressText_[64] = {};
    bool constructed_ = false;
    // What the settings file found at start stands for: the settings once
    // it was applied (or, when it could not be read, the defaults that
    // stand in for it), with what the program adopted since. Empty, with
    // settingsFound_ false, when there was no file.
    SettingItems keptSettings_;
    bool settingsFound_ = false;
    void AdoptChangedSettings(const SettingItems& before);
    // Reads the file at `path` and applies it; sets settingsFound_ when a
    // file was there, and settingsFault when it could not be used.
    void ApplySettingsFile(const std::wstring& path);
    // The items the settings file is written from; false when memory ran out.
    bool BuildSettings(CCfgPack* pack) const;
};

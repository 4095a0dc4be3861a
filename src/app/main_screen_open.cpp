// Opening documents: a still, a multi-frame file or movie, a numbered
// sequence, or an image handed over by a filter; the scene bar's showing and
// hiding, the remembered folders, the MP4 frame check's progress box and the
// image information message.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "filters/core/textconv.h"
#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/frame_glue.h"
#include "media/image_module.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"

namespace {

// Returns a new[] copy of the text with its terminator, or null when allocation fails; the caller
// owns it and frees it with delete[].
wchar_t* HeapCopy(const wchar_t* text) {
    const size_t n = std::wcslen(text);
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (copy) std::wmemcpy(copy, text, n + 1);
    return copy;
}

// Copies at most kMainPathMax-1 characters and always terminates at the last slot, so an over-long
// path is cut rather than overrun; a null source gives an empty path.
void CopyPath(wchar_t* to, const wchar_t* from) {
    std::wcsncpy(to, from ? from : L"", kMainPathMax - 1);
    to[kMainPathMax - 1] = 0;
}

// Why the calling thread's last failed open failed.
ReadRefusal LastOpenRefusal() {
    // Reads the facade's record of the last failed open: its reason and the detail in English and
    // Japanese.
    return {codec_last_open_reason(), codec_last_open_detail(), codec_last_open_detail_japanese()};
}

// Tells which file did not open and why, so that a failed open is never
// taken for an empty picture: the kind of failure (category:
// kCodecOpenUnreadable, Unsupported, NoMemory, else damaged), the reader's
// reason in words with the value at fault, and the file. The message box
// wraps what is wider than the desktop allows.
void ShowOpenFailure(CMainScreen* screen, const wchar_t* path, uint32_t category, const ReadRefusal& why) {
    const wchar_t* kind;
    if (category == kCodecOpenUnreadable)
        kind = screen->Text(L"ファイルを読み込めません", L"The file cannot be read");
    else if (category == kCodecOpenUnsupported)
        kind = screen->Text(L"対応していない種類のファイルです", L"This kind of file is not supported");
    else if (category == kCodecOpenNoMemory)
        kind = screen->Text(L"メモリーが足りません", L"Not enough memory");
    else
        kind = screen->Text(L"ファイルが壊れています", L"The file is damaged");
    std::wstring text = kind;
    // The reader's reason is added only when its category matches the heading, so a reason
    // replaced by ModuleFailureReason or the damaged fallback is not shown under the wrong
    // heading.
    if (why.reason && why.reason->category == category) text += L"\n" + screen->RefusalText(why);
    text += L"\n";
    text += path ? path : L"";
    FgMessageBox(text.c_str(), screen->Text(L"エラー", L"error"), 1, screen);
}

// The reason a file that an image module claims did not open.
uint32_t ModuleFailureReason(const wchar_t* path) {
    // A file a module claims but could not open counts as damaged when it exists and as unreadable
    // when it does not.
    return codec_file_exists(path) ? kCodecOpenDamaged : kCodecOpenUnreadable;
}

// True when the path's extension is one an image module claims.
bool ModuleClaims(const wchar_t* path) {
    // The module lookup takes the text after the extension's dot, and it is skipped when no
    // modules are loaded.
    const wchar_t* extension = g_ImageModules && path ? FindExtension(path) : nullptr;
    return extension && FindImageModule(extension + 1);
}

// A reading stream of `module` over the numbered run from `first` to `last`,
// or over `first` alone when `last` is empty; null when it does not open.
ImageModuleStream* OpenModuleRun(ImageModule* module, const wchar_t* first, const wchar_t* last) {
    // calloc zeroes every field before the module is set; a stream that fails to open is handed to
    // DiscardModuleStream, not freed here.
    auto* stream = static_cast<ImageModuleStream*>(std::calloc(1, sizeof(ImageModuleStream)));
    if (!stream) return nullptr;
    stream->module = module;
    // A non-empty last opens the run between the two files; otherwise only first is opened.
    if (last && last[0] ? OpenModuleSequence(stream, first, last) : OpenModuleStream(stream, first)) return stream;
    DiscardModuleStream(stream);
    return nullptr;
}

// The stored depth indexes g_FramePixelFormat, so only values 0 to 12 are looked up; any larger
// value, or no file, gives 0.
uint64_t FrameBytesPerPixel(const codec_file* file) {
    if (!file || file->info.bytes_per_pixel > 12) return 0;
    return SourceBytesPerPixel(g_FramePixelFormat[file->info.bytes_per_pixel]);
}

}  // namespace

// The refusal recorded by the last frame read, as opposed to LastOpenRefusal's record of the last
// failed open.
ReadRefusal ReadRefusal::Recorded() {
    return {codec_refusal(), codec_refusal_detail(), codec_refusal_detail_japanese()};
}

std::wstring CMainScreen::RefusalText(const ReadRefusal& why) const { return RefusalText(why, Japanese()); }

// The reason's text in the chosen language, then the detail in brackets: full-width brackets for
// Japanese, " (" and ")" for English. The detail is converted from UTF-8, an empty detail adds
// nothing, and a null reason leaves only the bracketed detail.
std::wstring CMainScreen::RefusalText(const ReadRefusal& why, bool japanese) const {
    std::wstring text;
    if (why.reason) text = japanese ? why.reason->japanese : why.reason->english;
    const std::string& words = japanese ? why.detailJapanese : why.detail;
    if (!words.empty()) text += (japanese ? L"（" : L" (") + PlatUtf8ToWide(words.c_str()) + (japanese ? L"）" : L")");
    return text;
}

// Policy 0 starts only at the last opened folder, policy 1 prefers it and falls back to the last
// saved one, and any other policy prefers the last saved one; the result may be null.
const wchar_t* CMainScreen::OpenStartFolder() const {
    switch (saveSettings.pathPolicy) {
        case 0: return lastOpenPath;
        case 1: return lastOpenPath ? lastOpenPath : lastSavePath;
        default: return lastSavePath ? lastSavePath : lastOpenPath;
    }
}

// Policy 0 uses only the last save path; the other policies choose exactly as OpenStartFolder
// does.
const wchar_t* CMainScreen::SaveStartFolder() const {
    switch (saveSettings.pathPolicy) {
        case 0: return lastSavePath;
        case 1: return lastOpenPath ? lastOpenPath : lastSavePath;
        default: return lastSavePath ? lastSavePath : lastOpenPath;
    }
}

void CMainScreen::OpenFile(const wchar_t* path) {
    wchar_t name[kFgPathMax + 1] = {};
    if (!path) {
        FgSelectFileOptions options;
        options.title = Text(L"ファイルを選択", L"select file");
        options.startPath = OpenStartFolder();
        options.extensions = openExtensions;
        if (!FgSelectFile(name, kFgPathMax + 1, &options, this)) return;
    } else {
        // name is zero-filled with one slot more than is copied, so the terminator survives a path
        // of kFgPathMax or more characters.
        std::wcsncpy(name, path, kFgPathMax);
    }
    if (!name[0]) return;

    // The old document and its pixels go before anything opens, so a failed open leaves an empty
    // document; the pixels are freed under the side panel's lock.
    CloseDocument();
    {
        CriticalSectionLock hold(sidePanel.lock);
        sourceImage.FreePixels();
    }
    currentFrame = 0;
    SetMovieInterval(0);
    // Paired with UnlockDialogs near the end; nothing between them returns early.
    LockDialogs();

    uint64_t width = 0, height = 0, frames = 0;
    bool opened = false;
    uint32_t failure = kCodecOpenOk;
    ReadRefusal why;
    // The progress box outlives each open, so its cancel is cleared here; otherwise a cancel from
    // the previous open would silence this one's failure.
    if (mp4Progress_) mp4Progress_->cancel = 0;
    // Image modules are tried first, so a module can claim an extension that the codec facade also
    // reads; when no module claims the file, or the claiming module fails, the facade's open below
    // still runs.
    if (OpenWithModule(name, &width, &height, &frames)) {
        RememberOpenPath(name);
        opened = true;
    } else if (codec_file* file = codec_file_open(name, &CMainScreen::OnMp4FrameCheck, this)) {
        width = file->info.width;
        height = file->info.height;
        // A file of several frames stays open as the movie; its first frame is read further down,
        // after the document path is set.
        if (file->info.frame_count > 1) {
            movieFile = file;
            playEdit.ResetRange(file->info.frame_count);
            ShowSceneBar(file->info.frame_count);
            SetMovieInterval(file->info.frame_interval);
            AdoptMovieRate();
            RememberOpenPath(name);
            opened = true;
        } else {
            CImgBuff frame;
            // Clears any earlier refusal, so that Recorded below sees only this read's reason.
            codec_refusal_clear();
            const bool read = frame.ReadFrame(file, 0) != 0;
            if (!read) {
                // The picture itself is damaged: the reader's reason, if it gave one.
                why = ReadRefusal::Recorded();
                // A failed read that recorded no reason is still reported, as damage.
                if (!why.reason) why.reason = &kCodecReasonDamaged;
            }
            // A still's file is closed whether or not its frame was read; only movies keep theirs
            // open.
            codec_file_close(file);
            HideSceneBar(1);
            if (read) {
                CriticalSectionLock hold(sidePanel.lock);
                // The frame's pixels move into the source under the lock that guards it against
                // the side panel.
                sourceImage.buffer->TakePixels(frame.buffer);
            }
            if (read) {
                RememberOpenPath(name);
                opened = true;
            } else {
                failure = why.reason->category;
            }
        }
    } else {
        // A frame scan stopped with the progress box's cancel is no failure
        // to report.
        failure = codec_last_open_error();
        why = LastOpenRefusal();
        // A file of an extension the facade does not know is the module's.
        if (failure == kCodecOpenUnsupported && ModuleClaims(name)) failure = ModuleFailureReason(name);
        if (failure == kCodecOpenOk) failure = kCodecOpenDamaged;
        // A cancelled scan turns the failure into Ok, which skips the message at the end.
        if (mp4Progress_ && mp4Progress_->cancel) failure = kCodecOpenOk;
    }
    wchar_t failedName[kFgPathMax + 1] = {};
    // On failure the name is kept for the message, both remembered folders are dropped, and the
    // name is emptied so the document has no path and the title names none.
    if (!opened) {
        std::wcscpy(failedName, name);
        HideSceneBar(1);
        delete[] lastOpenPath;
        delete[] lastSavePath;
        lastOpenPath = lastSavePath = nullptr;
        name[0] = 0;
        width = height = 0;
    }
    CopyPath(documentPath, name);
    // A movie frame that cannot be read leaves the source empty instead of keeping stale pixels.
    if (movieFile) {
        CImgBuff frame;
        const bool read = frame.ReadFrame(movieFile, 0) != 0;
        CriticalSectionLock hold(sidePanel.lock);
        if (read)
            sourceImage.buffer->TakePixels(frame.buffer);
        else
            sourceImage.FreePixels();
    }
    // Only a still document keeps its own copy as the still image; the frames of movies and module
    // streams come from their streams.
    if (!movieFile && !moduleStream)
        stillImage.CopyFrom(&sourceImage);
    else
        stillImage.FreePixels();
    restoreStill = 0;
    roll = 0;
    // The format is taken from whatever the source now holds, which is zero for an empty document.
    SetSourceFormat(width, height, SourceBytesPerPixel(sourceImage.buffer ? sourceImage.buffer->format : 0),
                    sceneBar.sceneCount);
    sidePanel.Layout();
    LoadFrame(1);
    UnlockDialogs();
    UpdateTitle();
    // The failure is shown last, after the dialogs are unlocked and the title is updated, so the
    // screen already shows the empty document behind it.
    if (!opened && failure != kCodecOpenOk) ShowOpenFailure(this, failedName, failure, why);
}

void CMainScreen::OpenSequence() {
    wchar_t first[kFgPathMax + 1] = {};
    wchar_t last[kFgPathMax + 1] = {};
    FgSelectFileOptions options;
    options.title = Text(L"最初の連番ファイルを選択", L"select the first sequential number file");
    options.startPath = OpenStartFolder();
    options.extensions = stillExtensions;
    // A cancelled dialog or an empty name for the first file stops here.
    if (!FgSelectFile(first, kFgPathMax + 1, &options, this) || !first[0]) return;
    options.title = Text(L"最後の連番ファイルを選択", L"Select the last sequential number file");
    // The second dialog starts at the first file, so the last one can be picked beside it.
    options.startPath = first;
    // Only a cancel stops here; an empty last file is passed on as it is.
    if (!FgSelectFile(last, kFgPathMax + 1, &options, this)) return;
    OpenSequenceFiles(first, last);
}

void CMainScreen::OpenSequenceFiles(const wchar_t* first, const wchar_t* last) {
    if (!first || !first[0]) return;
    CloseDocument();
    {
        CriticalSectionLock hold(sidePanel.lock);
        sourceImage.FreePixels();
    }
    currentFrame = 0;
    uint64_t width = 0, height = 0, frames = 0, bytesPerPixel = 0;
    uint32_t failure = kCodecOpenOk;
    ReadRefusal why;
    // The run's first file names the document, whichever of its two ends
    // was chosen first.
    std::wstring runFirst = first;
    const wchar_t* extension = FindExtension(first);
    ImageModule* module = g_ImageModules && extension ? FindImageModule(extension + 1) : nullptr;
    if (module) {
        // A run that does not open in the order chosen is tried again with its ends swapped; then
        // the file chosen last is the run's first.
        ImageModuleStream* stream = OpenModuleRun(module, first, last);
        if (!stream && last && last[0]) {
            stream = OpenModuleRun(module, last, first);
            if (stream) runFirst = last;
        }
        // A run of fewer than two frames is closed, and discarded if closing fails, and its first
        // file is opened as a single document.
        if (stream && stream->frames < 2) {
            if (!CloseModuleStream(stream)) DiscardModuleStream(stream);
            OpenFile(runFirst.c_str());
            return;
        }
        if (stream) {
            // The stream becomes the document, and its frames are read from it on demand.
            moduleStream = stream;
            UseModuleRate(stream);
            width = stream->width;
            height = stream->height;
            frames = stream->frames;
            // The stream's bit depth maps to a pixel format and then to bytes per pixel.
            bytesPerPixel = SourceBytesPerPixel(ImageModuleFormatOfBits(stream->bits));
        } else {
            HideSceneBar(1);
            failure = ModuleFailureReason(first);
        }
    } else if (codec_file* file = codec_sequence_open(first, last ? last : L"")) {
        // A sequence of fewer than two frames is closed and opened again as a still.
        if (file->info.frame_count < 2) {
            codec_file_close(file);
            OpenFile(first);
            return;
        }
        movieFile = file;
        playEdit.ResetRange(file->info.frame_count);
        // The facade's own first file of the run replaces the user's choice when it gives one.
        if (const wchar_t* name = codec_sequence_file_name(file, 0)) runFirst = name;
        width = file->info.width;
        height = file->info.height;
        frames = file->info.frame_count;
        // The chain is told the frames' real depth (the source is still empty here).
        bytesPerPixel = FrameBytesPerPixel(file);
    } else {
        HideSceneBar(1);
        failure = codec_last_open_error();
        why = LastOpenRefusal();
        // An open that fails while reporting Ok is still reported, as damage.
        if (failure == kCodecOpenOk) failure = kCodecOpenDamaged;
    }
    // A sequence document never keeps a still copy.
    stillImage.FreePixels();
    restoreStill = 0;
    roll = 0;
    // A module stream has already taken its rate in UseModuleRate; every other outcome clears the
    // interval.
    if (!moduleStream) SetMovieInterval(0);
    // The title names only a document that is open.
    CopyPath(documentPath, failure == kCodecOpenOk ? runFirst.c_str() : L"");
    // On failure frames is 0 and neither a movie nor a stream is open, so ShowSceneBar does
    // nothing.
    ShowSceneBar(frames);
    // The run's first file is remembered even when the open failed, so the next dialog starts
    // beside it.
    RememberOpenPath(runFirst.c_str());
    SetSourceFormat(width, height, bytesPerPixel, sceneBar.sceneCount);
    sidePanel.Layout();
    LoadFrame(1);
    UpdateTitle();
    // The message names the first file as it was passed in.
    if (failure != kCodecOpenOk) ShowOpenFailure(this, first, failure, why);
}

// The module's time is milliseconds per frame; for example, 40 becomes 40000 microseconds, and
// SetMovieInterval turns that back into 40 ms.
void CMainScreen::UseModuleRate(const ImageModuleStream* stream) {
    // A module may report any 64-bit time; one beyond any settable interval
    // would stall playing and overflow the movie writer's microseconds.
    if (!stream->time || stream->time > kMaxMsPerFrame) return;
    SetMovieInterval(stream->time * 1000);
    AdoptMovieRate();
}

void CMainScreen::AdoptMovieRate() {
    // With no movie rate, or with its use switched off, the user's playing settings stay as they
    // are.
    if (movieMsPerFrame == 0 || !useMovieRate) return;
    // The movie's rate is the document's, not a setting the user chose: it
    // alone does not replace the settings file.
    AdoptSettings([this] {
        msPerFrame = movieMsPerFrame;
        sceneBar.msPerScene = movieMsPerFrame;
        // The frame-skip setting is stored on the scene bar as a bool.
        sceneBar.frameSkip = frameSkip != 0;
    });
}

// Returns 0 when no module claims the file, when the stream does not open, or when a single frame
// cannot be read. The sizes and frame count are written as soon as the stream opens, even when 0
// is returned afterwards.
int32_t CMainScreen::OpenWithModule(const wchar_t* path, uint64_t* width, uint64_t* height, uint64_t* frames) {
    if (!g_ImageModules || !path || !path[0] || !width || !height || !frames) return 0;
    const wchar_t* extension = FindExtension(path);
    ImageModule* module = extension ? FindImageModule(extension + 1) : nullptr;
    if (!module) return 0;
    auto* stream = static_cast<ImageModuleStream*>(std::calloc(1, sizeof(ImageModuleStream)));
    if (!stream) return 0;
    stream->module = module;
    if (!OpenModuleStream(stream, path)) {
        DiscardModuleStream(stream);
        return 0;
    }
    *width = stream->width;
    *height = stream->height;
    *frames = stream->frames;
    // A file of one frame is read into the source and its stream is closed at once; the scene bar
    // goes back to one scene.
    if (stream->frames < 2) {
        CImgBuff frame;
        const int32_t read = ReadModuleFrame(stream, &frame, 0);
        if (!CloseModuleStream(stream)) DiscardModuleStream(stream);
        HideSceneBar(1);
        if (read) {
            CriticalSectionLock hold(sidePanel.lock);
            sourceImage.buffer->TakePixels(frame.buffer);
        }
        return read;
    }
    // A stream of several frames stays open as the document, and the scene bar shows one scene for
    // each frame.
    moduleStream = stream;
    UseModuleRate(stream);
    ShowSceneBar(stream->frames);
    return 1;
}

// Does nothing while the document is held. Otherwise the document becomes a copy of the image, or
// stays empty when the image is null, with no path and one scene.
void CMainScreen::SetDocumentImage(CImgBuff* image) {
    if (DocumentHeld()) return;
    CloseDocument();
    currentFrame = 0;
    SetMovieInterval(0);
    {
        CriticalSectionLock hold(sidePanel.lock);
        sourceImage.FreePixels();
        if (image) sourceImage.CopyFrom(image);
    }
    stillImage.CopyFrom(&sourceImage);
    restoreStill = 0;
    roll = 0;
    // The bar is hidden without a reset, and the count and position are then set to a single scene
    // here.
    if (sceneBarShown) HideSceneBar(0);
    sceneBar.sceneCount = 1;
    sceneBar.position = 0;
    sceneBar.UpdateThumb();
    const C_ImgBuff* b = sourceImage.buffer;
    SetSourceFormat(b ? static_cast<uint64_t>(b->width) : 0, b ? static_cast<uint64_t>(b->height) : 0,
                    SourceBytesPerPixel(b ? b->format : 0), 1);
    sidePanel.Layout();
    // An empty path leaves the title untitled, and DocumentPages then finds no pages to list.
    documentPath[0] = 0;
    LoadFrame(1);
    UpdateTitle();
}

// done is set before the held check, so a refused call returns 0 with done already 1. The
// document's path and any open stream are kept.
int32_t CMainScreen::ReplaceDocumentImage(CImgBuff* image, int32_t* done) {
    if (done) *done = 1;
    if (DocumentHeld()) return 0;
    const C_ImgBuff* b = sourceImage.buffer;
    const uint64_t oldW = b ? static_cast<uint64_t>(b->width) : 0, oldH = b ? static_cast<uint64_t>(b->height) : 0;
    const uint64_t oldBpp = SourceBytesPerPixel(b ? b->format : 0);
    {
        CriticalSectionLock hold(sidePanel.lock);
        if (image) sourceImage.CopyFrom(image);
    }
    stillImage.CopyFrom(&sourceImage);
    restoreStill = 0;
    roll = 0;
    b = sourceImage.buffer;
    const uint64_t w = b ? static_cast<uint64_t>(b->width) : 0, h = b ? static_cast<uint64_t>(b->height) : 0;
    const uint64_t bpp = SourceBytesPerPixel(b ? b->format : 0);
    // The source format is set again only when the width, height or depth changed, and then always
    // as one scene.
    if (w != oldW || h != oldH || bpp != oldBpp) SetSourceFormat(w, h, bpp, 1);
    LoadFrame(1);
    return 1;
}

void CMainScreen::ShowSceneBar(uint64_t count) {
    // A nonzero count rewinds the bar to that many scenes; a zero count shows the bar only for an
    // open movie or stream and keeps its current count.
    if (count != 0) {
        sceneBar.sceneCount = count;
        sceneBar.position = 0;
        sceneBar.UpdateThumb();
    } else if (!movieFile && !moduleStream) {
        return;
    }
    if (!sceneBarShown) {
        sceneBarShown = 1;
        // The screen is laid out again before the bar is shown, so the bar has room; the screen
        // becomes the bar's listener.
        Layout();
        sceneBar.SetVisible(1, 0);
        sceneBar.listener = this;
    }
}

void CMainScreen::HideSceneBar(int32_t resetCount) {
    if (sceneBarShown) {
        sceneBar.SetVisible(0, 0);
        sceneBarShown = 0;
        Layout();
    }
    // A reset returns the bar to one scene at position 0 whether or not it was showing.
    if (resetCount) {
        sceneBar.sceneCount = 1;
        sceneBar.position = 0;
        sceneBar.UpdateThumb();
    }
}

void CMainScreen::RememberOpenPath(const wchar_t* path) {
    // An empty path forgets the open folder and leaves the save folder as it was.
    if (!path || !path[0]) {
        delete[] lastOpenPath;
        lastOpenPath = nullptr;
        return;
    }
    // When the copy cannot be allocated, the old path is kept.
    if (wchar_t* copy = HeapCopy(path)) {
        delete[] lastOpenPath;
        lastOpenPath = copy;
    }
    // Under any policy other than 0, opening also moves the save folder, so the next save starts
    // beside the opened file.
    if (saveSettings.pathPolicy != 0) {
        if (wchar_t* copy = HeapCopy(path)) {
            delete[] lastSavePath;
            lastSavePath = copy;
        }
    }
}

namespace {

// The pages of the open document's file (a multi-page TIFF), read again
// from a still's file, which is closed once its frame is read. Empty for
// documents that are not made of pages.
std::vector<codec_page_note> DocumentPages(codec_file* movie, const wchar_t* path) {
    std::vector<codec_page_note> notes;
    codec_file* file = movie;
    // A still is opened again only when it is a TIFF that no module claims, and without a progress
    // callback.
    if (!file && path && path[0] && !ModuleClaims(path)) {
        uint64_t format = 0;
        if (codec_extension_lookup(path, std::wcslen(path), &format) == kCodecKindStill && format == kCodecTiff)
            file = codec_file_open(path, nullptr, nullptr);
    }
    if (file) {
        // The first call, with no buffer, returns the count, and the second fills the vector.
        notes.resize(codec_file_page_notes(file, nullptr, 0));
        codec_file_page_notes(file, notes.data(), notes.size());
    }
    // Only a file opened here is closed; the movie stays open.
    if (file != movie) codec_file_close(file);
    return notes;
}

// The lines that account for a file's pages: how many became frames, then
// each run of pages left out or converted, and why (the message box wraps
// a line wider than the screen allows).
std::wstring PageLines(const CMainScreen* screen, const std::vector<codec_page_note>& notes,
                       const wchar_t* const* formatNames) {
    // At most 12 lines of runs are shown, and the pages of any further runs are counted into one
    // closing line.
    constexpr size_t kMostLines = 12;
    uint64_t frames = 0;
    // Every page that was not left out became a frame. For example, five pages with page 3 left
    // out give "5 pages, 4 frames".
    for (const codec_page_note& n : notes) frames += n.fate != kCodecPageLeftOut;
    wchar_t line[160];
    const wchar_t* english = frames == 1 ? L"%zu pages, %llu frame" : L"%zu pages, %llu frames";
    std::swprintf(line, 160, screen->Text(L"%zuページ、%lluフレーム", english), notes.size(),
                  static_cast<unsigned long long>(frames));
    std::wstring text = line;
    size_t shown = 0, unshown = 0;
    for (size_t i = 0; i < notes.size();) {
        const codec_page_note& n = notes[i];
        // A run of pages that share their fate, reason and detail.
        size_t end = i + 1;
        // Pages next to each other that share fate, reason, depth and detail make one run. For
        // example, pages 2 to 4 left out for one reason give i=1 and end=4, printed as "pages
        // 2-4".
        while (end < notes.size() && notes[end].fate == n.fate && notes[end].reason == n.reason &&
               notes[end].bytes_per_pixel == n.bytes_per_pixel && std::strcmp(notes[end].detail, n.detail) == 0)
            ++end;
        // Pages that became frames get no line.
        if (n.fate == kCodecPageFrame) {
            i = end;
            continue;
        }
        if (shown == kMostLines) {
            unshown += end - i;
            i = end;
            continue;
        }
        std::wstring pages;
        if (end - i == 1)
            std::swprintf(line, 160, screen->Text(L"%zuページ目", L"page %zu"), i + 1);
        else
            std::swprintf(line, 160, screen->Text(L"%zu～%zuページ目", L"pages %zu-%zu"), i + 1, end);
        pages = line;
        std::wstring what;
        if (n.fate == kCodecPageConverted) {
            // A depth beyond the table's range names format 0.
            const int32_t format = n.bytes_per_pixel <= 12 ? g_FramePixelFormat[n.bytes_per_pixel] : 0;
            std::swprintf(line, 160, screen->Text(L"%lsから変換", L"converted from %ls"), formatNames[format]);
            what = line;
        } else {
            what = screen->Text(L"除外: ", L"left out: ");
            what += screen->RefusalText({n.reason, n.detail, n.detail_japanese});
        }
        text += L"\n" + pages + L": " + what;
        ++shown;
        i = end;
    }
    if (unshown) {
        std::swprintf(line, 160, screen->Text(L"ほかに%zuページを除外または変換", L"%zu more pages left out or converted"),
                      unshown);
        text += L"\n";
        text += line;
    }
    return text;
}

}  // namespace

void CMainScreen::ShowInfo() {
    // Requires source pixels, but reports the result image's size and format, read under the lock.
    if (!sourceImage.buffer || !sourceImage.buffer->pixels) {
        FgMessageBox(Text(L"画像を開いていません", L"image is not open"), Text(L"確認", L"confirmation"), 1, this);
        return;
    }
    long width, height;
    int32_t format;
    {
        CriticalSectionLock hold(sidePanel.lock);
        width = resultImage.buffer ? resultImage.buffer->width : 0;
        height = resultImage.buffer ? resultImage.buffer->height : 0;
        format = resultImage.buffer ? resultImage.buffer->format : 0;
    }
    static const wchar_t* const kEnglish[10] = {L"null",        L"8bit grayscale", L"16bit grayscale",
                                                L"32bit grayscale", L"24bit color", L"48bit color",
                                                L"96bit color", L"XYZ color",      L"48bit color (HSV)",
                                                L"32bit color (CMYK)"};
    static const wchar_t* const kJapanese[10] = {L"空",           L"8bitグレースケール", L"16bitグレースケール",
                                                 L"32bitグレースケール", L"24bitカラー",   L"48bitカラー",
                                                 L"96bitカラー",  L"XYZカラー",          L"48bitカラー(HSV)",
                                                 L"32bitカラー(CMYK)"};
    const bool jp = Japanese();
    const wchar_t* const* names = jp ? kJapanese : kEnglish;
    // Formats 0 to 9 have names in both tables, and any other value is shown as unknown.
    const wchar_t* formatName = format >= 0 && format <= 9 ? names[format] : (jp ? L"不明な形式" : L"unknown");
    wchar_t head[256];
    // The frame rate is the whole number 1000 / ms; for example, 40 ms gives 25fps and 33 ms gives
    // 30fps.
    if (movieMsPerFrame != 0)
        std::swprintf(head, 256, jp ? L"幅:%ld 高:%ld %ls %llufps" : L"W:%ld H:%ld %ls %llufps", width, height,
                      formatName, static_cast<unsigned long long>(1000 / movieMsPerFrame));
    else
        std::swprintf(head, 256, jp ? L"幅:%ld 高:%ld %ls" : L"W:%ld H:%ld %ls", width, height, formatName);
    std::wstring text = head;
    // A file of several pages says which became frames.
    const std::vector<codec_page_note> pages = moduleStream ? std::vector<codec_page_note>()
                                                            : DocumentPages(movieFile, documentPath);
    // The page lines are added only for a file of more than one page.
    if (pages.size() > 1) text += L"\n" + PageLines(this, pages, names);
    FgMessageBox(text.c_str(), Text(L"画像情報", L"info"), 1, this);
}

// The facade calls this with phase 1 when the frame check begins, phase 0 for each pass, and phase
// 2 at the end. Returning 0 stops the check, which happens only once its cancel is pressed. The
// box is created on first use and kept across opens.
int32_t CMainScreen::OnMp4FrameCheck(uint64_t done, uint64_t total, int32_t phase, void* context) {
    CMainScreen* self = static_cast<CMainScreen*>(context);
    if (!self) return 1;
    if (!self->mp4Progress_) self->mp4Progress_ = new (std::nothrow) CFgUIProgressBox;
    CFgUIProgressBox* box = self->mp4Progress_;
    if (!box) return 1;
    if (phase == 1) {
        self->mp4ProgressText_[0] = 0;
        box->cancel = 0;
        // The pass count is capped at INT32_MAX for the bar's maximum.
        box->Open(static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total), 0, L"check mp4 frames",
                  self->mp4ProgressText_, self);
    } else if (phase == 2) {
        box->Destroy();
    } else if (phase == 0) {
        // Pumping messages lets the box's cancel button be pressed during the check.
        FgPumpMessages();
        FgPumpMessages();
        if (box->cancel) return 0;
        std::swprintf(self->mp4ProgressText_, 64, L"pass %llu/%llu", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total));
        // The bar moves only while the pass is within its capped maximum.
        if (done <= static_cast<uint64_t>(box->bar.maximum)) box->bar.position = static_cast<int32_t>(done);
        box->Redraw();
    }
    return 1;
}

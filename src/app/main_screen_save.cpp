// Saving: the current result as one image, or every scene of the document
// (or of its play range) as a numbered sequence, one multi-page file or a
// movie, through an image module that claims the extension and otherwise
// through the built-in writers. Every file is written under a temporary
// name beside its target and renamed over it when complete (a numbered run
// renames its files once the whole run is written), so a failure leaves
// every existing file as it was and no partial file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "filters/core/filterctrl.h"
#include "filters/core/textconv.h"
#include "media/codec.h"
#include "media/frame_output.h"
#include "media/image_module.h"
#include "media/open_documents.h"
#include "platform/atomic_save.h"
#include "platform/files.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/fg_texture.h"

namespace {

bool HasPixels(const CImgBuff& image) {
    return image.buffer && image.buffer->pixels && image.buffer->format >= 1 && image.buffer->format <= 9;
}

// The lower-cased extension of a path (after its last '.'), or empty.
std::wstring LowerExtension(const wchar_t* path) {
    const wchar_t* slash = path ? std::wcsrchr(path, L'/') : nullptr;
    const wchar_t* dot = path ? FindExtension(slash ? slash + 1 : path) : nullptr;
    std::wstring out;
    if (dot)
        for (const wchar_t* p = dot + 1; *p; ++p) out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*p)));
    return out;
}

// `path` with its extension replaced by `extension`; false when it has no
// extension or the result would not fit.
bool ReplaceExtension(wchar_t* path, size_t size, const wchar_t* extension) {
    const wchar_t* slash = std::wcsrchr(path, L'/');
    wchar_t* dot = FindExtension(const_cast<wchar_t*>(slash ? slash + 1 : path));
    if (!dot) return false;
    const size_t at = static_cast<size_t>(dot - path) + 1;
    if (at + std::wcslen(extension) + 1 > size) return false;
    std::wcscpy(path + at, extension);
    return true;
}

// The names a numbered run starting at a path writes: the digits before
// the file name's last full stop count up, zero-padded to their width when
// the first is '0'. Not valid when the name has no number.
struct NumberedRun {
    std::wstring prefix, suffix;
    uint64_t first = 0;
    size_t width = 0;
    bool padded = false;
    bool valid = false;
    explicit NumberedRun(const wchar_t* path) {
        const wchar_t* slash = std::wcsrchr(path, L'/');
        const wchar_t* name = slash ? slash + 1 : path;
        const wchar_t* dot = std::wcsrchr(name, L'.');
        if (!dot) return;
        const wchar_t* begin = dot;
        while (begin > name && begin[-1] >= L'0' && begin[-1] <= L'9') --begin;
        width = static_cast<size_t>(dot - begin);
        if (width == 0 || width > 19) return;
        for (const wchar_t* p = begin; p < dot; ++p) first = first * 10 + static_cast<uint64_t>(*p - L'0');
        padded = *begin == L'0';
        prefix.assign(path, static_cast<size_t>(begin - path));
        suffix = dot;
        valid = true;
    }
    // True when the run is valid and its names reach file `last` (counted
    // from 0) without the number overflowing or outgrowing a padded field.
    bool Holds(uint64_t last) const {
        if (!valid || first > UINT64_MAX - last) return false;
        return !padded || std::to_wstring(first + last).size() <= width;
    }
    std::wstring Name(uint64_t k) const {
        std::wstring digits = std::to_wstring(first + k);
        if (padded && digits.size() < width) digits.insert(0, width - digits.size(), L'0');
        return prefix + digits + suffix;
    }
};

wchar_t* HeapCopy(const wchar_t* text) {
    const size_t n = std::wcslen(text);
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (copy) std::wmemcpy(copy, text, n + 1);
    return copy;
}

// The image converted to `format` in place of itself; false on failure.
bool ConvertInPlace(CImgBuff* image, int32_t format) {
    if (image->buffer->format == format) return true;
    return image->buffer->ConvertFormat(static_cast<uint32_t>(format)) != 0;
}

// The top-left `w` x `h` of the image, in place.
bool CropInPlace(CImgBuff* image, int32_t w, int32_t h) {
    if (image->buffer->width == w && image->buffer->height == h) return true;
    CImgBuff part;
    if (!image->ExtractRect(&part, 0, 0, w - 1, h - 1)) return false;
    return image->CopyFrom(&part) != nullptr;
}

bool ModuleDepthAccepted(uint64_t bits) {
    return bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 40 || bits == 48 || bits == 96 ||
           bits >= 192;
}

}  // namespace

// --- the image to save ---

int32_t CMainScreen::RenderWithGuides(CImgBuff* image) {
    if (!image || !window) return 0;
    // A quiet run of scenes has not shown this scene: the picture takes it
    // without a paint of the screen (the next paint sends it to OpenGL).
    if (quietPending_) {
        CriticalSectionLock hold(sidePanel.lock);
        if (!picture.GetTexture()->FillFromImage(&resultImage, 1)) return 0;
        picture.painted = 0;
        picture.UpdateLayout();
    }
    const int32_t w = picture.ImageWidth(), h = picture.ImageHeight();
    if (w <= 0 || h <= 0) return 0;
    // A run of scenes renders every scene into one target: made afresh,
    // its storage and the rasteriser's would be mapped and first touched
    // for every scene.
    if (!guideTarget_ || guideTarget_->cellWidth != static_cast<uint64_t>(w) ||
        guideTarget_->cellHeight != static_cast<uint64_t>(h)) {
        guideTarget_.reset(new (std::nothrow) CFgTexture);
        if (!guideTarget_ ||
            !guideTarget_->Create(static_cast<uint64_t>(w), static_cast<uint64_t>(h), 1, 1, 0, nullptr)) {
            guideTarget_.reset();
            return 0;
        }
    }
    CFgTexture& target = *guideTarget_;
    int32_t r = 0;
    if (target.AttachToScreen(this)) {
        renderingToImage = 1;
        OverlaySetTextureTarget(target.texWidth, target.texHeight);
        if (target.BeginRenderTo()) {
            picture.RenderAtImageSize(this, &font, &target);
            target.EndRenderTo();
            r = image->CopyFromTexture(&target);
        }
        OverlaySetTextureTarget(0, 0);
        renderingToImage = 0;
    }
    if (!r || !keepGuideTarget_) guideTarget_.reset();
    return r;
}

int32_t CMainScreen::PrepareSaveImage(CImgBuff* out) {
    if (!out) return 0;
    if (saveSettings.saveWithGuide) {
        if (!RenderWithGuides(out)) return 0;
    } else {
        CriticalSectionLock hold(sidePanel.lock);
        if (!HasPixels(resultImage) || !out->CopyFrom(&resultImage)) return 0;
    }
    if (saveSettings.saveSelectedArea) {
        int32_t x0, y0, x1, y1;
        {
            CriticalSectionLock hold(sidePanel.lock);
            x0 = sidePanel.regionX0, y0 = sidePanel.regionY0, x1 = sidePanel.regionX1, y1 = sidePanel.regionY1;
        }
        CImgBuff area;
        if (!out->ExtractRect(&area, x0, y0, x1, y1) || !out->CopyFrom(&area)) return 0;
    }
    return HasPixels(*out) ? 1 : 0;
}

// --- questions ---

namespace {

// Asks the colour-to-grey or the depth question; false when declined.
bool AskLoss(CMainScreen* self, bool grey, bool reduced) {
    const wchar_t* text = nullptr;
    if (grey)
        text = self->Text(L"指定されたファイル形式はカラー画像に対応してません\nグレースケール画像に変換して保存しますか？",
                          L"The specified file format does not correspond to a color image.\nDo you want to convert "
                          L"to grayscale image and save?");
    else if (reduced)
        text = self->Text(L"ファイルで扱えるbit数が不足しています\n保存時に劣化しますがよろしいですか？",
                          L"The number of bits that can be handled by the file is insufficient.\nIt will deteriorate "
                          L"at the time of storage. Are you sure?");
    if (!text) return true;
    return FgMessageBox(text, self->Text(L"確認", L"confirmation"), 2, self) == 1;
}

}  // namespace

// --- one image ---

int32_t CMainScreen::SaveImageWithModule(const wchar_t* path, const wchar_t*) {
    if (!path || !path[0] || !FindImageModule(LowerExtension(path).c_str())) return 0;
    CImgBuff image;
    if (!PrepareSaveImage(&image)) return 0;
    int32_t reduced = 0, grey = 0;
    const int32_t type = ChooseModulePixelType(&image, path, &reduced, &grey);
    if (!type) return 0;
    if (type != image.buffer->format) {
        if (!AskLoss(this, grey != 0, reduced != 0)) return -1;
        if (!ConvertInPlace(&image, type)) return 0;
    }
    const C_ImgBuff* b = image.buffer;
    const uint64_t bits = b->BytesPerPixel() * 8;
    if (b->width <= 0 || b->height <= 0 || !ModuleDepthAccepted(bits)) return 0;
    AtomicSave save;
    if (!save.Begin(path)) return 0;
    ImageModuleStream* stream =
        CreateModuleStream(save.TemporaryPath().c_str(), kModuleStreamStill, static_cast<uint64_t>(b->width),
                           static_cast<uint64_t>(b->height), static_cast<uint16_t>(bits), 1, 0);
    if (!stream) return 0;
    const bool written = WriteModuleFrame(stream, &image) == 1;
    if (!CloseModuleStream(stream)) {
        DiscardModuleStream(stream);
        return 0;
    }
    return written && save.Commit() ? 1 : 0;
}

int32_t CMainScreen::SaveImageBuiltIn(const wchar_t* path, const wchar_t*) {
    if (!path || !path[0]) return 0;
    CImgBuff image;
    if (!PrepareSaveImage(&image)) return 0;
    int32_t reduced = 0;
    const int32_t type = ChooseBuiltinPixelType(path, &reduced, image.buffer->format);
    if (!type) return 0;
    if (type != image.buffer->format) {
        if (reduced && !AskLoss(this, false, true)) return -1;
        if (!ConvertInPlace(&image, type)) return 0;
    }
    codec_file_info info{};
    if (!image.GetFrameInfo(&info)) return 0;
    codec_write_options options{};
    saveSettings.GetWriteOptions(&options);
    AtomicSave save;
    if (!save.Begin(path)) return 0;
    codec_file* file = codec_file_create(save.TemporaryPath().c_str(), &info, &options);
    if (!file) return 0;
    const bool written = image.WriteFrame(file) != 0;
    const bool closed = codec_file_close(file) != 0;
    return written && closed && save.Commit() ? 1 : 0;
}

void CMainScreen::SaveImage() {
    if (!HasPixels(resultImage)) {
        FgMessageBox(Text(L"画像がありません", L"there is no image"), Text(L"確認", L"confirmation"), 1, this);
        return;
    }
    wchar_t proposed[kMainPathMax + 1] = {};
    if (const wchar_t* folder = SaveStartFolder()) std::wcsncpy(proposed, folder, kMainPathMax - 1);
    const std::wstring extension = LowerExtension(proposed);
    if (extension == L"avi" || extension == L"mp4") {
        wchar_t replaced[kMainPathMax + 1];
        std::wcscpy(replaced, proposed);
        if (ReplaceExtension(replaced, kMainPathMax, saveSettings.extension)) std::wcscpy(proposed, replaced);
    }
    wchar_t name[kFgPathMax + 1] = {};
    FgSelectFileOptions options;
    options.title = Text(L"保存するファイル名を選択", L"select file name to save");
    options.startPath = proposed[0] ? proposed : nullptr;
    options.extensions = saveStillExtensions;
    if (!FgSelectFile(name, kFgPathMax + 1, &options, this) || !name[0]) return;
    if (codec_file_exists(name) &&
        FgMessageBox(Text(L"上書き保存しますか？", L"Do you want to overwrite it?"), Text(L"確認", L"confirmation"), 2,
                     this) != 1)
        return;
    const wchar_t* language = Japanese() ? L"jp" : L"en";
    LockDialogs();
    int32_t r = SaveImageWithModule(name, language);
    if (r == 0) r = SaveImageBuiltIn(name, language);
    if (r == 1) {
        FgMessageBox(Text(L"セーブしました", L"saved"), Text(L"確認", L"confirmation"), 1, this);
        if (sceneBar.sceneCount == 1) {
            if (wchar_t* copy = HeapCopy(name)) {
                delete[] lastSavePath;
                lastSavePath = copy;
            }
        }
    } else if (r == 0) {
        FgMessageBox(Text(L"セーブできませんでした (write)", L"saving failed (write)"), Text(L"エラー", L"error"), 1,
                     this);
    }
    UnlockDialogs();
}

// --- every scene ---

namespace {

// Progress of a run of scenes: the text and the bar; false once cancelled.
struct SceneProgress {
    CFgUIProgressBox* box;
    wchar_t text[64];
};

void ShowProgress(SceneProgress* p, uint64_t done, uint64_t total) {
    if (!p || !p->box) return;
    std::swprintf(p->text, 64, L"%llu/%llu", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
    if (done <= static_cast<uint64_t>(p->box->bar.maximum)) p->box->bar.position = static_cast<int32_t>(done);
    p->box->Redraw();
}

// The files a run of scenes writes, each under a temporary beside its
// target; the run's end decides them all at once. A completed run puts
// every file in place. A failed run removes them all, so every old file
// stays as it was. A cancelled run leaves every file it would replace as
// it was and keeps the new ones, each a complete file of the frames
// written.
class RunFiles {
public:
    // The temporary for `target`, or null when it cannot be made.
    AtomicSave* Add(const wchar_t* target) {
        std::unique_ptr<AtomicSave> save(new (std::nothrow) AtomicSave);
        if (!save || !save->Begin(target)) return nullptr;
        saves_.push_back(std::move(save));
        return saves_.back().get();
    }
    // The run's result (1 done, -1 cancelled, 0 failed) after its files
    // are settled; 0 when a file could not be put in place.
    int32_t Finish(int32_t r) {
        std::vector<AtomicSave*> kept;
        if (r != 0)
            for (std::unique_ptr<AtomicSave>& save : saves_)
                if (!(r == -1 && save->Replaces())) kept.push_back(save.get());
        // One commit for all: flushed together, and none renamed unless all are.
        const bool ok = r != 0 && AtomicSave::CommitAll(kept.data(), kept.size()) != 0;
        saves_.clear();  // removes every temporary that was not committed
        return ok ? r : 0;
    }

private:
    std::vector<std::unique_ptr<AtomicSave>> saves_;
};

// One still through the module claiming the path's extension.
bool WriteModuleStill(const CImgBuff& image, const wchar_t* path) {
    const C_ImgBuff* b = image.buffer;
    ImageModuleStream* stream =
        CreateModuleStream(path, kModuleStreamStill, static_cast<uint64_t>(b->width),
                           static_cast<uint64_t>(b->height), static_cast<uint16_t>(b->BytesPerPixel() * 8), 1, 0);
    if (!stream) return false;
    const bool written = WriteModuleFrame(stream, &image) == 1;
    if (!CloseModuleStream(stream)) {
        DiscardModuleStream(stream);
        return false;
    }
    return written;
}

// One still through the built-in writer of the path's extension.
bool WriteBuiltInStill(const CImgBuff& image, const wchar_t* path, const codec_write_options& options) {
    codec_file_info info{};
    if (!image.GetFrameInfo(&info)) return false;
    codec_file* file = codec_file_create(path, &info, &options);
    if (!file) return false;
    const bool written = image.WriteFrame(file) != 0;
    return codec_file_close(file) != 0 && written;
}

}  // namespace

// A run of scenes being saved: the main screen paints sparingly while it
// lasts (the screen as it was counts as just painted) and shows the scene
// left pending at its end. With guides the picture still takes every
// scene, since the guides are drawn from it, and their render target is
// kept until the run ends.
class CMainScreen::QuietScenes {
public:
    // The run's cancel (its progress box's) cancels a long read of a scene too.
    QuietScenes(CMainScreen* screen, const CFgUIProgressBox* box) : screen_(screen) {
        screen_->readCancel_ = box ? &box->cancel : nullptr;
        screen_->keepGuideTarget_ = screen_->saveSettings.saveWithGuide != 0;
        screen_->quietScenes_ = true;
        screen_->quietPending_ = false;
        screen_->lastQuietPaint_ = std::chrono::steady_clock::now();
    }
    ~QuietScenes() {
        screen_->readCancel_ = nullptr;
        screen_->keepGuideTarget_ = false;
        screen_->guideTarget_.reset();
        if (!screen_->quietScenes_) return;
        screen_->quietScenes_ = false;
        if (screen_->quietPending_) {
            screen_->quietPending_ = false;
            screen_->ShowResult();
        }
    }
    QuietScenes(const QuietScenes&) = delete;
    QuietScenes& operator=(const QuietScenes&) = delete;

private:
    CMainScreen* screen_;
};

void CMainScreen::SetMovieInterval(uint64_t us) {
    // An interval beyond any settable playback speed is the file's damage,
    // not a rate; one below a millisecond has no playback speed either.
    const uint64_t ms = us / 1000;
    const bool usable = ms != 0 && ms <= kMaxMsPerFrame;
    movieMsPerFrame = usable ? ms : 0;
    movieUsPerFrame = usable ? us : 0;
}

uint64_t CMainScreen::MovieFrameInterval(uint64_t msPerScene) const {
    if (useMovieRate && movieUsPerFrame != 0 && msPerScene == movieMsPerFrame) return movieUsPerFrame;
    return msPerScene * 1000;
}

int32_t CMainScreen::SceneInHand() {
    if (frameLoadCancelled) return -1;
    if (!frameReadFailed) return 1;
    saveLostFrame_ = failedFrame_;
    saveLostWhy_ = failedWhy_;
    saveLost_ = true;
    return 0;
}

std::wstring CMainScreen::SaveFailedAtFrameMessage(uint64_t frame, const ReadRefusal& why) const {
    std::wstring text = SaveFailedAtFrameText(frame, Japanese() ? L"jp" : L"en");
    if (why.reason) text += L"\n" + RefusalText(why);
    return text;
}

int32_t CMainScreen::SaveScenesWithModule(const wchar_t* path, const wchar_t*, int32_t sequence,
                                          CFgUIProgressBox* box, uint64_t last, uint64_t msPerScene) {
    if (!path || !path[0] || !FindImageModule(LowerExtension(path).c_str())) return 0;
    CImgBuff image;
    if (!PrepareSaveImage(&image)) return 0;
    int32_t reduced = 0, grey = 0;
    const int32_t type = ChooseModulePixelType(&image, path, &reduced, &grey);
    if (!type) return 0;
    if (type != image.buffer->format) {
        if (!AskLoss(this, grey != 0, reduced != 0)) return -1;
        if (!ConvertInPlace(&image, type)) return 0;
    }
    const int32_t w = image.buffer->width, h = image.buffer->height;
    const uint64_t bits = image.buffer->BytesPerPixel() * 8;
    if (w <= 0 || h <= 0 || !ModuleDepthAccepted(bits)) return 0;
    const NumberedRun run(path);
    if (sequence && !run.Holds(last)) return 0;
    RunFiles files;
    // Numbered files: each scene a still of its own. Otherwise one stream.
    ImageModuleStream* stream = nullptr;
    if (!sequence) {
        AtomicSave* save = files.Add(path);
        const uint32_t mode = msPerScene ? kModuleStreamMovie : kModuleStreamMultiFrame;
        const uint64_t time = msPerScene ? ModuleMovieTime(MovieFrameInterval(msPerScene)) : 0;
        stream = save ? CreateModuleStream(save->TemporaryPath().c_str(), mode, static_cast<uint64_t>(w),
                                           static_cast<uint64_t>(h), static_cast<uint16_t>(bits), last + 1, time)
                      : nullptr;
        if (!stream) return 0;
    }
    SceneProgress progress{box, {}};
    if (box) box->message = progress.text;
    int32_t r = 1;
    QuietScenes quiet(this, box);
    for (uint64_t i = 0; i <= last; ++i) {
        SeekScene(i);
        if ((r = SceneInHand()) != 1) break;
        ShowProgress(&progress, i + 1, last + 1);
        bool written = PrepareSaveImage(&image) && ConvertInPlace(&image, type);
        if (written && sequence) {
            AtomicSave* save = files.Add(run.Name(i).c_str());
            written = save && WriteModuleStill(image, save->TemporaryPath().c_str());
        } else if (written) {
            written = WriteModuleFrame(stream, &image) == 1;
        }
        if (!written) {
            r = 0;
            break;
        }
        // A quit (the main window closed meanwhile) cancels like "中断".
        if (!FgPumpMessages() || g_QuitRequested.load() || (box && box->cancel)) {
            r = -1;
            break;
        }
    }
    if (stream && !CloseModuleStream(stream)) {
        DiscardModuleStream(stream);
        r = 0;
    }
    return files.Finish(r);
}

int32_t CMainScreen::SaveScenesBuiltIn(const wchar_t* path, const wchar_t*, int32_t sequence, CFgUIProgressBox* box,
                                       uint64_t last, uint64_t msPerScene) {
    if (!path || !path[0]) return 0;
    CImgBuff image;
    if (!PrepareSaveImage(&image)) return 0;
    int32_t reduced = 0;
    const int32_t type = ChooseBuiltinPixelType(path, &reduced, image.buffer->format);
    if (!type) return 0;
    if (type != image.buffer->format) {
        if (reduced && !AskLoss(this, false, true)) return -1;
        if (!ConvertInPlace(&image, type)) return 0;
    }
    int32_t w = image.buffer->width, h = image.buffer->height;
    // H.264 needs even sizes: an odd side loses its last row or column.
    if (!sequence && LowerExtension(path) == L"mp4") {
        w &= ~1;
        h &= ~1;
        if (w <= 0 || h <= 0 || !CropInPlace(&image, w, h)) return 0;
    }
    codec_write_options options{};
    saveSettings.GetWriteOptions(&options);
    const NumberedRun run(path);
    uint64_t format = 0;
    if (sequence && (!run.Holds(last) ||
                     codec_extension_lookup(path, std::wcslen(path), &format) != kCodecKindStill))
        return 0;
    RunFiles files;
    // Numbered files: each scene a still of its own. Otherwise one file.
    codec_file* file = nullptr;
    if (!sequence) {
        codec_file_info info{};
        if (!image.GetFrameInfo(&info)) return 0;
        info.kind = msPerScene ? kCodecKindMovie : kCodecKindStill;
        info.frame_count = last + 1;
        info.frame_interval = msPerScene ? MovieFrameInterval(msPerScene) : 0;
        AtomicSave* save = files.Add(path);
        file = save ? codec_file_create(save->TemporaryPath().c_str(), &info, &options) : nullptr;
        if (!file) return 0;
    }
    SceneProgress progress{box, {}};
    if (box) box->message = progress.text;
    int32_t r = 1;
    QuietScenes quiet(this, box);
    for (uint64_t i = 0; i <= last; ++i) {
        sceneBar.SetPosition(i);
        if ((r = SceneInHand()) != 1) break;
        ShowProgress(&progress, i + 1, last + 1);
        bool written = PrepareSaveImage(&image) && ConvertInPlace(&image, type) && CropInPlace(&image, w, h);
        if (written && sequence) {
            AtomicSave* save = files.Add(run.Name(i).c_str());
            written = save && WriteBuiltInStill(image, save->TemporaryPath().c_str(), options);
        } else if (written) {
            written = image.WriteFrame(file) != 0;
        }
        if (!written) {
            r = 0;
            break;
        }
        // A quit (the main window closed meanwhile) cancels like "中断".
        if (!FgPumpMessages() || g_QuitRequested.load() || (box && box->cancel)) {
            r = -1;
            break;
        }
    }
    if (file && !codec_file_close(file)) r = 0;
    return files.Finish(r);
}

int32_t CMainScreen::SaveScenesRun(int32_t sequence, uint64_t msPerScene, CFgUIProgressBox* box) {
    const wchar_t* language = Japanese() ? L"jp" : L"en";
    if (!HasPixels(resultImage) && frameReadFailed) {
        // The scene in hand, whose frame the run starts from, cannot be read.
        FgMessageBox(SaveFailedAtFrameMessage(failedFrame_, failedWhy_).c_str(), Text(L"エラー", L"error"), 1, this);
        return 0;
    }
    if (!HasPixels(resultImage)) {
        FgMessageBox(Text(L"画像がありません", L"there is no image"), Text(L"確認", L"confirmation"), 1, this);
        return 0;
    }
    if (sceneBar.sceneCount <= 1) {
        FgMessageBox(Text(L"動画がありません", L"there is no video"), Text(L"確認", L"confirmation"), 1, this);
        return 0;
    }
    const wchar_t* extensions = sequence ? saveStillExtensions : msPerScene ? saveMovieExtensions
                                                                             : saveMultiPageExtensions;
    wchar_t proposed[kMainPathMax + 1] = {};
    if (const wchar_t* folder = SaveStartFolder()) std::wcsncpy(proposed, folder, kMainPathMax - 1);
    const std::wstring extension = LowerExtension(proposed);
    if (sequence) {
        if (extension == L"avi") ReplaceExtension(proposed, kMainPathMax, saveSettings.extension);
    } else if (!extension.empty()) {
        ReplaceExtension(proposed, kMainPathMax, msPerScene ? L"avi" : L"tif");
    }
    wchar_t name[kFgPathMax + 2] = {};
    FgSelectFileOptions options;
    options.title = Text(L"保存するファイル名を選択", L"select file name to save");
    options.startPath = proposed[0] ? proposed : nullptr;
    options.extensions = extensions;
    if (!FgSelectFile(name, kFgPathMax + 1, &options, this) || !name[0]) return 0;
    const uint64_t count = sceneBar.sceneCount;
    // Every file the run would write is checked before the first is: a file
    // of the open document would be replaced before it is read, so the run
    // is refused; other existing files are replaced only when the user says
    // so once for all of them.
    const NumberedRun run(name);
    const bool numbered = sequence && run.valid;
    const uint64_t files = numbered ? std::min<uint64_t>(count, UINT64_MAX - run.first) : 1;
    uint64_t existing = 0;
    for (uint64_t k = 0; k < files; ++k) {
        const std::wstring n = numbered ? run.Name(k) : std::wstring(name);
        if (!codec_file_exists(n.c_str())) continue;
        if (IsOpenDocument(n.c_str()) || ComparePaths(n.c_str(), lastOpenPath) == 0) {
            FgMessageBox(Text(L"動画は自身を上書き保存する事はできません", L"Videos cannot overwrite themselves"),
                         Text(L"確認", L"confirmation"), 1, this);
            return 0;
        }
        ++existing;
    }
    if (existing) {
        wchar_t question[160];
        if (numbered)
            std::swprintf(question, 160,
                          Text(L"%llu個のファイルが既にあります。上書き保存しますか？",
                               L"%llu files already exist. Do you want to overwrite them?"),
                          static_cast<unsigned long long>(existing));
        else
            std::wcscpy(question, Text(L"上書き保存しますか？", L"Do you want to overwrite it?"));
        if (FgMessageBox(question, Text(L"確認", L"confirmation"), 2, this) != 1) return 0;
    }
    box->Open(static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count), 0, Text(L"保存中", L"saving"), nullptr,
              this);
    saveLost_ = false;
    int32_t r = SaveScenesWithModule(name, language, sequence, box, count - 1, msPerScene);
    if (r == 0) r = SaveScenesBuiltIn(name, language, sequence, box, count - 1, msPerScene);
    box->message = nullptr;
    box->Destroy();
    if (r == -1) {
        FgMessageBox(Text(L"中止しました", L"aborted"), Text(L"確認", L"confirmation"), 1, this);
    } else if (r == 1) {
        FgMessageBox(Text(L"セーブしました", L"saved"), Text(L"確認", L"confirmation"), 1, this);
        if (wchar_t* copy = HeapCopy(name)) {
            delete[] lastSavePath;
            lastSavePath = copy;
        }
    } else if (saveLost_) {
        FgMessageBox(SaveFailedAtFrameMessage(saveLostFrame_, saveLostWhy_).c_str(), Text(L"エラー", L"error"), 1,
                     this);
    } else {
        FgMessageBox(Text(L"セーブできませんでした", L"saving failed"), Text(L"エラー", L"error"), 1, this);
    }
    return r;
}

void CMainScreen::SaveScenes(int32_t sequence, uint64_t msPerScene) {
    // The busy lock and the progress box end on every road out.
    CFgUIProgressBox box;
    LockDialogs();
    SaveScenesRun(sequence, msPerScene, &box);
    box.message = nullptr;
    box.Destroy();
    UnlockDialogs();
}

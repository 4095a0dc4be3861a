// The main screen: construction and destruction, mouse routing over the
// window, the picture's overlay callback and the small free helpers.
#include "app/main_screen.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "app/filter_registry.h"
#include "filters/core/filter_plugin.h"
#include "filters/core/filterctrl.h"
#include "image/pool.h"
#include "media/codec.h"
#include "media/image_module.h"
#include "platform/files.h"
#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"

namespace {

// The folder the tests load modules and plug-ins from instead; empty: none.
std::wstring g_TestPluginFolder;

// Built-in extensions as space-separated lists. The constructor puts the image modules' extensions
// in front of them. The still-image open list has dcm, but the save list does not.
constexpr const wchar_t* kBuiltinStill = L"jpg jpeg tif tiff png bmp dcm";
constexpr const wchar_t* kBuiltinMultiPage = L"tif tiff dcm";
constexpr const wchar_t* kBuiltinMovie = L"avi mp4";
constexpr const wchar_t* kBuiltinSaveStill = L"jpg jpeg tif tiff png bmp";
constexpr const wchar_t* kBuiltinSaveMultiPage = L"tif tiff";
constexpr const wchar_t* kBuiltinSaveMovie = L"avi mp4";

// A null text gives an empty string. The caller owns the copy and frees it with delete[]. The
// result is nullptr if allocation fails.
wchar_t* CopyText(const wchar_t* text) {
    const size_t n = text ? std::wcslen(text) : 0;
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (!copy) return nullptr;
    if (n) std::wmemcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

}  // namespace

// --- free helpers ---

uint64_t SetWorkerThreadCount(int64_t n) {
    // n of zero or less asks for every processor, and a larger n is cut down to the processor
    // count. On 8 processors, both 0 and 12 set 8. The return value is the pool's count read back
    // after the set.
    const uint64_t processors = PoolGetProcessorCount();
    uint64_t count = n <= 0 ? processors : static_cast<uint64_t>(n);
    if (count > processors) count = processors;
    PoolSetThreadCount(count);
    return g_PoolThreadCount.load();
}

// Two non-empty lists are joined with one space, so "abc" and "jpg jpeg" give "abc jpg jpeg". If
// only one list is non-empty, the result is a copy of it; if both are null or empty, it is a new
// empty string. The caller frees the result with delete[]; it is nullptr if allocation fails.
wchar_t* JoinExtensionLists(const wchar_t* a, const wchar_t* b) {
    const bool hasA = a && *a, hasB = b && *b;
    if (hasA && hasB) {
        const size_t na = std::wcslen(a), nb = std::wcslen(b);
        wchar_t* joined = new (std::nothrow) wchar_t[na + nb + 2];
        if (!joined) return nullptr;
        std::wmemcpy(joined, a, na);
        joined[na] = L' ';
        std::wmemcpy(joined + na + 1, b, nb);
        joined[na + nb + 1] = 0;
        return joined;
    }
    return CopyText(hasA ? a : hasB ? b : L"");
}

uint64_t SourceBytesPerPixel(int32_t format) {
    // Bytes per pixel for formats 0 to 9. Any other format gives 0.
    static const uint64_t table[10] = {0, 1, 2, 4, 3, 6, 12, 24, 6, 4};
    return format >= 0 && format <= 9 ? table[format] : 0;
}

// --- construction and destruction ---

CMainScreen::CMainScreen() {
    BuildFilterRegistry();
    OverlaySetScreenTarget(this);
    OverlaySetTextureTarget(0, 0);
    calibration.mainScreen = this;
    composite.mainScreen = this;
    playEdit.mainScreen = this;
    sidePanel.mainScreen = this;
    sidePanel.uiParent = this;
    // The side panel and the scene bar start hidden.
    sidePanel.SetVisible(0, 0);
    sceneBar.SetVisible(0, 0);
    // Scenes load through the listener whether the bar is shown or not; it
    // paints each scene it shows (OnPositionChanged), the bar included.
    sceneBar.listener = this;
    sceneBar.listenerPaints = 1;

    // Image modules and filter plug-ins of the program's "plugin" folder;
    // the modules' extensions come before the built-in ones. The files left
    // out are said once the window is made (ShowStartupNotice).
    wchar_t folder[kMainPathMax];
    // A test folder is used as it stands. Otherwise "plugin" is appended to the executable's
    // folder; if that append fails, pluginFolder stays empty, no module or plug-in is loaded, and
    // the lists hold only the built-in extensions.
    std::wcsncpy(folder, g_TestPluginFolder.empty() ? FgGetExeDir() : g_TestPluginFolder.c_str(), kMainPathMax - 1);
    folder[kMainPathMax - 1] = 0;
    const bool named = g_TestPluginFolder.empty() ? FgPathAppend(folder, kMainPathMax, L"plugin") != nullptr : true;
    pluginFolder = named ? folder : L"";
    const bool modules = named && LoadImageModules(folder, &pluginsLeftOut);
    // When the modules do not load, these are null, and JoinExtensionLists returns the built-in
    // list alone.
    const wchar_t* still = modules ? g_ImageModuleStillExts : nullptr;
    const wchar_t* multi = modules ? g_ImageModuleMultiFrameExts : nullptr;
    const wchar_t* movie = modules ? g_ImageModuleMovieExts : nullptr;
    stillExtensions = JoinExtensionLists(still, kBuiltinStill);
    multiPageExtensions = JoinExtensionLists(multi, kBuiltinMultiPage);
    movieExtensions = JoinExtensionLists(movie, kBuiltinMovie);
    saveStillExtensions = JoinExtensionLists(still, kBuiltinSaveStill);
    saveMultiPageExtensions = JoinExtensionLists(multi, kBuiltinSaveMultiPage);
    saveMovieExtensions = JoinExtensionLists(movie, kBuiltinSaveMovie);
    if (named) LoadFilterPlugins(folder, &sidePanel, &pluginsLeftOut);
    // The open list joins the still and movie lists already built, so it must come after them.
    openExtensions = JoinExtensionLists(stillExtensions, movieExtensions);
    // Settings are read only after the extension lists and filter plug-ins are in place.
    LoadSettings();

    // The picture passes this screen back as data, and OnPictureOverlay casts it to reach the
    // screen.
    picture.overlayCallback = &CMainScreen::OnPictureOverlay;
    picture.paintCallback = nullptr;
    picture.callbackData = this;
    AddChild(&sidePanel);
    AddChild(&sceneBar);
    AddChild(&menuBar);
    AddChild(&picture);
    BuildMenus();
    menuBar.callback = &CMainScreen::OnMenuCommand;
    menuBar.data = this;
    constructed_ = true;
}

CMainScreen::~CMainScreen() {
    // Settings are saved first, while the side panel and every list are still in place.
    SaveSettings();
    // The worker may still be running a chain over the images below and
    // would notify this screen: it is stopped and joined first, and so is
    // the frame reader, which may hold the movie handle.
    sidePanel.StopWorker();
    prefetch.Cancel();
    delete[] lastOpenPath;
    delete[] lastSavePath;
    lastOpenPath = lastSavePath = nullptr;
    CloseDocument();
    // Each extension list is owned by the screen, so each is freed with delete[] and its pointer
    // set to null.
    for (wchar_t** list : {&openExtensions, &stillExtensions, &multiPageExtensions, &movieExtensions,
                           &saveStillExtensions, &saveMultiPageExtensions, &saveMovieExtensions}) {
        delete[] *list;
        *list = nullptr;
    }
    // All filters are removed before the modules and plug-ins are unloaded and the filter registry
    // is freed.
    sidePanel.RemoveAllFilters(1);
    UnloadImageModules();
    UnloadFilterPlugins();
    FreeFilterRegistry();
    // Clears the overlay's target so it no longer points at this screen.
    OverlaySetScreenTarget(nullptr);
    if (mp4Progress_) {
        mp4Progress_->Destroy();
        delete mp4Progress_;
        mp4Progress_ = nullptr;
    }
    if (readBox_) readBox_->Destroy();
    readBox_.reset();
    menuBar.RemoveAllItems();
}

void CMainScreen::SetPluginFolderForTesting(const wchar_t* folder) { g_TestPluginFolder = folder ? folder : L""; }

// --- start-up notice ---

std::wstring CMainScreen::StartupNotice() const {
    const bool jp = Japanese();
    std::wstring text;
    // Returns an empty text when no file was left out and the settings read without a fault, and
    // ShowStartupNotice then shows nothing.
    if (!pluginsLeftOut.empty()) {
        text = jp ? L"プラグインフォルダーの次のファイルは読み込みませんでした:\n"
                  : L"These files of the plug-in folder were left out:\n";
        // The folder once, on a line of its own (a path wraps between its
        // folders), then each file by its name.
        text += pluginFolder + L"\n";
        // A box taller than the screen would hide its button: the first
        // files, and how many more (standard error names them all).
        constexpr size_t kMostShown = 20;
        // With 25 files left out, 20 are listed, followed by "and 5 more files". With 20 or fewer,
        // there is no closing count line.
        const size_t shown = std::min(pluginsLeftOut.size(), kMostShown);
        for (size_t i = 0; i < shown; ++i)
            text += std::wstring(FgPathFindFileName(pluginsLeftOut[i].path.c_str())) + L": " +
                    PlatLibraryProblemText(pluginsLeftOut[i].problem, jp) + L"\n";
        const std::wstring more = std::to_wstring(pluginsLeftOut.size() - shown);
        if (shown < pluginsLeftOut.size())
            text += jp ? L"ほか " + more + L" 個のファイル\n" : L"and " + more + L" more files\n";
    }
    if (settingsFault != SettingsFault::kNone) {
        // A blank line separates the settings part from the plug-in part when both are present.
        if (!text.empty()) text += L"\n";
        text += (jp ? L"設定ファイルを読み込めません: " : L"The settings file cannot be read: ") + SettingsFaultText(jp) +
                (jp ? L"。\n" : L".\n") + settingsPath + L"\n" +
                (jp ? L"既定の設定を使います。設定を変更するまで、ファイルはそのまま残します。"
                    : L"The default settings are used; the file is kept as it is until a setting is changed.");
    }
    while (!text.empty() && text.back() == L'\n') text.pop_back();
    return text;
}

void CMainScreen::ShowStartupNotice() {
    const std::wstring text = StartupNotice();
    if (!text.empty()) FgMessageBox(text.c_str(), Text(L"エラー", L"error"), 1, this);
}

void CMainScreen::CloseDocument() {
    // The frame reader is cancelled before the movie handle it may use is closed.
    prefetch.Cancel();
    // A play range counts frames of the document it was set on; the next
    // document, whatever its kind, starts without one.
    playRangeSet = 0;
    playRangeStart = playRangeEnd = playRangeStep = 0;
    // Each handle is set to null after closing, so a second call does nothing.
    if (movieFile) {
        codec_file_close(movieFile);
        movieFile = nullptr;
    }
    if (moduleStream) {
        // A stream whose module could not complete it is freed all the same.
        if (!CloseModuleStream(moduleStream)) DiscardModuleStream(moduleStream);
        moduleStream = nullptr;
    }
}

void CMainScreen::OnSize(uint64_t, uint64_t) { Layout(); }

// A close request while the window is disabled posts a quit message.
void CMainScreen::OnCloseWhileDisabled() { PlatPostQuitMessage(0); }

int32_t CMainScreen::QueryClose() {
    // The window stays until the read in flight has ended: the quit request
    // cancels it, and the main loop ends after it.
    if (!DocumentHeld()) return 1;
    PlatPostQuitMessage(0);
    return 0;
}

// Japanese is used only when the side panel's language is exactly "jp".
bool CMainScreen::Japanese() const { return sidePanel.language == L"jp"; }

// --- mouse routing ---

uint32_t CMainScreen::MouseFlags() {
    const uint16_t state = GetKeyState();
    // State bit 16 maps to flag 1 and bit 32 to flag 2; other bits are dropped. For example, a
    // state of 48 gives 3.
    return ((state & 16) ? 1u : 0u) | ((state & 32) ? 2u : 0u);
}

CImgFilter* CMainScreen::SelectedFilter() {
    const FilterChain& chain = sidePanel.chains[sidePanel.activeChain];
    CImgFilter* f = chain.selected;
    // A selected filter that is disabled gets no mouse events.
    return f && f->enabled ? f : nullptr;
}

void CMainScreen::OnMouseMove(int32_t x, int32_t y) {
    int32_t rx = x, ry = y;
    // Without a drag, only the window cursor and the title change. During a drag, a point inside
    // the image updates dragX and dragY and goes to the selected filter, unless calibration is
    // running.
    if (!leftDrag && !rightDrag) {
        cursorX = x;
        cursorY = y;
        UpdateTitle();
    } else {
        int32_t ix = x, iy = y;
        if (picture.ControlToImage(&ix, &iy)) {
            dragX = ix;
            dragY = iy;
            if (!Calibrating())
                if (CImgFilter* f = SelectedFilter()) f->OnMouseMove(ix, iy, MouseFlags());
        }
        // During a drag the controls get window coordinates too.
    }
    // Every move is also routed to the child controls, with window coordinates.
    RouteMouseMove(rx, ry);
}

namespace {
bool InRect(const int32_t* r, int32_t x, int32_t y) {
    // r holds x, y, width and height, and the right and bottom edges are excluded: {10, 10, 5, 5}
    // contains x 14 but not x 15.
    return x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
}
}  // namespace

void CMainScreen::OnLButtonDown(int32_t x, int32_t y) {
    // While the controls are disabled, a press still reaches the picture when imageViewInput is 1
    // and the press falls inside pictureRect. Any other press goes to the controls.
    if (!CFgUICtrl::enabled && !(imageViewInput == 1 && InRect(pictureRect, x, y))) {
        RouteLButtonDown(x, y);
        return;
    }
    int32_t ix = x, iy = y;
    if (!picture.ControlToImage(&ix, &iy)) {
        RouteLButtonDown(x, y);
        return;
    }
    // A second press during a drag is ignored.
    if (leftDrag) return;
    leftDrag = 1;
    dragX = ix;
    dragY = iy;
    const uint32_t flags = MouseFlags();
    // While calibration is running, left presses add calibration points and do not reach the
    // filter.
    if (Calibrating())
        calibration.AddPoint(ix, iy);
    else if (CImgFilter* f = SelectedFilter())
        f->OnLButtonDown(ix, iy, flags);
}

void CMainScreen::OnRButtonDown(int32_t x, int32_t y) {
    if (!CFgUICtrl::enabled && !(imageViewInput == 1 && InRect(pictureRect, x, y))) {
        RouteRButtonDown(x, y);
        return;
    }
    int32_t ix = x, iy = y;
    if (!picture.ControlToImage(&ix, &iy)) {
        RouteRButtonDown(x, y);
        return;
    }
    if (rightDrag) return;
    rightDrag = 1;
    dragX = ix;
    dragY = iy;
    const uint32_t flags = MouseFlags();
    // A right press removes the last calibration point when there is one. With no points, even
    // during calibration, the press goes to the filter.
    if (Calibrating() && calibration.pointCount > 0)
        calibration.RemovePoint();
    else if (CImgFilter* f = SelectedFilter())
        f->OnRButtonDown(ix, iy, flags);
}

void CMainScreen::OnLButtonUp(int32_t x, int32_t y) {
    if (!leftDrag) {
        RouteLButtonUp(x, y);
        return;
    }
    int32_t ix = x, iy = y;
    // A release outside the image hands the filter the last position inside it, kept in dragX and
    // dragY.
    if (!picture.ControlToImage(&ix, &iy)) {
        ix = dragX;
        iy = dragY;
    }
    if (!Calibrating())
        if (CImgFilter* f = SelectedFilter()) f->OnLButtonUp(ix, iy, MouseFlags());
    // The drag ends even when no filter received the release.
    leftDrag = 0;
}

void CMainScreen::OnRButtonUp(int32_t x, int32_t y) {
    if (!rightDrag) {
        RouteRButtonUp(x, y);
        return;
    }
    int32_t ix = x, iy = y;
    if (!picture.ControlToImage(&ix, &iy)) {
        ix = dragX;
        iy = dragY;
    }
    if (!Calibrating())
        if (CImgFilter* f = SelectedFilter()) f->OnRButtonUp(ix, iy, MouseFlags());
    rightDrag = 0;
}

void CMainScreen::OnMouseWheel(int32_t x, int32_t y, int32_t notches) {
    // Over the side panel, the wheel scrolls the list, clamped to the range from minimum to
    // maximum - page + 1: a maximum of 30 and a page of 10 stop at 21. The notifying flag keeps
    // the callback from running inside itself.
    if (sidePanel.visible && InRect(sidePanelRect, x, y)) {
        CFgUIScrollBar& bar = sidePanel.listScrollBar;
        int64_t p = static_cast<int64_t>(bar.position) + notches;
        p = std::min<int64_t>(p, static_cast<int64_t>(bar.maximum) - bar.page + 1);
        p = std::max<int64_t>(p, bar.minimum);
        if (p == bar.position) return;
        bar.position = static_cast<int32_t>(p);
        if (!bar.notifying && bar.callback) {
            bar.notifying = 1;
            bar.callback(&bar, bar.data, bar.position);
            bar.notifying = 0;
        }
        bar.RedrawParent();
        return;
    }
    // In wheel mode 2 the wheel moves scenes anywhere in the window; otherwise it does so only
    // over the bar. The position is clamped to 0 through sceneCount - 1, and to 0 when there are
    // no scenes.
    if (sceneBar.visible && sceneBar.enabled && (wheelMode == 2 || InRect(sceneBarRect, x, y))) {
        int64_t p = static_cast<int64_t>(sceneBar.position) + notches;
        const int64_t last = sceneBar.sceneCount ? static_cast<int64_t>(sceneBar.sceneCount - 1) : 0;
        p = std::clamp<int64_t>(p, 0, last);
        if (static_cast<uint64_t>(p) != sceneBar.position) sceneBar.SetPosition(static_cast<uint64_t>(p));
        return;
    }
    // In wheel mode 1 the wheel zooms the picture, and the cursor is updated so the title shows
    // the new position.
    if (wheelMode == 1) {
        picture.ZoomBySteps(notches);
        cursorX = x;
        cursorY = y;
        UpdateTitle();
    }
}

void CMainScreen::OnPictureOverlay(CFgScreen* screen, CFgFont* font, int32_t viewX0, int32_t viewY0, int32_t viewX1,
                                   int32_t viewY1, int32_t imageX0, int32_t imageY0, int32_t imageX1,
                                   int32_t imageY1, int32_t zoom, void* data) {
    CMainScreen* self = static_cast<CMainScreen*>(data);
    // The overlay is drawn only when displayContent is 2.
    if (!self || self->displayContent != 2) return;
    if (self->renderingToImage) {
        // When rendering to an image, the whole image is drawn at zoom 1, with view and image
        // coordinates equal: a 640 x 480 image spans 0,0 to 639,479.
        const int32_t w = self->picture.ImageWidth() - 1, h = self->picture.ImageHeight() - 1;
        self->DrawOverlay(screen, font, 0, 0, w, h, 0, 0, w, h, 1);
        return;
    }
    self->DrawOverlay(screen, font, viewX0, viewY0, viewX1, viewY1, imageX0, imageY0, imageX1, imageY1, zoom);
}

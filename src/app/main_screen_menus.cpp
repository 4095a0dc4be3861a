// The menu bar's seven menus and the command switch. File, View and Config
// are made as menu text each time they open; Processing, Measure and Tool
// are made when the bar is built (again after a change of language).
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "filters/core/filter_plugin.h"
#include "filters/core/lf_plugin.h"
#include "image/pool.h"
#include "toolkit/fg_msgbox.h"

// These hold the bar indexes from AddItem, or -1 for a menu left off the bar. MenuCommand tells
// menus apart only by these indexes, so the same id, such as 100, does different things in View
// and in Config.
int32_t g_FileMenuItem = -1;
int32_t g_ViewMenuItem = -1;
int32_t g_ConfigMenuItem = -1;
int32_t g_ProcessingMenuItem = -1;
int32_t g_MeasureMenuItem = -1;
int32_t g_ToolMenuItem = -1;
int32_t g_PluginMenuItem = -1;

namespace {


// Menu text under construction, with the check marks of the language.
class MenuText {
public:
    // Each entry is written as label, tab, id and newline. A submenu is its label, a tab and an
    // opening brace, closed by a line holding a lone brace. The constructor empties the target, so
    // each build starts fresh.
    MenuText(std::wstring* out, bool japanese) : out_(out), jp_(japanese) { out_->clear(); }
    // An entry without a mark.
    void Item(const wchar_t* label, int32_t id) {
        *out_ += label;
        Id(id);
    }
    // An entry with the checked or unchecked mark.
    void Check(bool checked, const wchar_t* label, int32_t id) {
        *out_ += Mark(checked);
        Item(label, id);
    }
    // A marked submenu label takes the blank mark so it lines up with the checked entries beside
    // it.
    void Open(const wchar_t* label, bool marked = false) {
        if (marked) *out_ += Mark(false);
        *out_ += label;
        *out_ += L"\t{\n";
    }
    void Close() { *out_ += L"}\n"; }
    void Raw(const wchar_t* text) { *out_ += text; }

private:
    // Japanese text uses a check sign or an ideographic space, English an asterisk or a plain
    // space, so every label carries one mark.
    const wchar_t* Mark(bool checked) const { return jp_ ? (checked ? L"✓" : L"\u3000") : (checked ? L"*" : L" "); }
    void Id(int32_t id) {
        // 24 characters hold a tab, any signed 32-bit id and the newline.
        wchar_t number[24];
        std::swprintf(number, 24, L"\t%d\n", id);
        *out_ += number;
    }
    std::wstring* out_;
    bool jp_;
};

// A filter entry: its name in the language, greyed while the filter is unbuilt.
void FilterItem(MenuText& menu, uint32_t id, const wchar_t* language) {
    const wchar_t* name = FilterMenuName(id, language);
    // A filter with no name in the language is left out of the menu.
    if (!name) return;
    // An id of -1 greys an entry, here and in the File and View menus.
    menu.Item(name, FilterBuilt(id) ? static_cast<int32_t>(id) : -1);
}

void FilterItems(MenuText& menu, std::initializer_list<uint32_t> ids, const wchar_t* language) {
    for (uint32_t id : ids) FilterItem(menu, id, language);
}

bool InList(uint32_t id, std::initializer_list<uint32_t> ids) {
    for (uint32_t v : ids)
        if (v == id) return true;
    return false;
}

// MenuCommand checks Tool ids against this same list, so a filter added here is both listed and
// accepted.
constexpr std::initializer_list<uint32_t> kToolFilters = {10041, 10016, 10031, 10032, 10033, 10020, 10021, 10042};

}  // namespace

void CMainScreen::BuildMenus() {
    // Processing, Measure and Tool text is written only here, so their labels and greyed states
    // change only when BuildMenus runs again.
    const bool jp = Japanese();
    const wchar_t* language = sidePanel.language.c_str();
    std::wstring processing, measure, tool;
    {
        MenuText m(&processing, jp);
        FilterItems(m, {10000, 10022, 10023, 10024}, language);
        m.Open(jp ? L"カラー画像処理" : L"Color image processing");
        FilterItems(m, {10030, 10018, 10001, 10025, 10026}, language);
        m.Close();
        m.Open(jp ? L"ピクセル値操作" : L"Pixel processing");
        FilterItems(m, {10028, 10003, 10027, 10007, 10006, 10017, 10010, 10029, 10019, 10015}, language);
        m.Close();
        m.Open(jp ? L"2値画像処理" : L"Binary image processing");
        FilterItems(m, {10034, 10002, 10011, 10004, 10005, 10035}, language);
        m.Close();
        m.Open(jp ? L"変形" : L"Deformation");
        FilterItems(m, {10040, 10008, 10009}, language);
        m.Close();
        m.Open(jp ? L"フーリエ変換" : L"Fourier transform");
        FilterItems(m, {10036, 10037, 10039, 10038}, language);
        m.Close();
    }
    {
        MenuText m(&measure, jp);
        FilterItems(m, {10012, 10013}, language);
    }
    {
        MenuText m(&tool, jp);
        m.Item(jp ? L"成分合成" : L"Composite", 20003);
        FilterItems(m, kToolFilters, language);
    }
    // Old entries are dropped first, so the indexes below count from an empty bar.
    menuBar.RemoveAllItems();
    g_FileMenuItem = menuBar.AddItem(jp ? L"ファイル" : L"File", nullptr, &CMainScreen::BuildFileMenu, this);
    g_ViewMenuItem = menuBar.AddItem(jp ? L"表示" : L"View", nullptr, &CMainScreen::BuildViewMenu, this);
    g_ConfigMenuItem = menuBar.AddItem(jp ? L"設定" : L"Config", nullptr, &CMainScreen::BuildConfigMenu, this);
    // An empty menu is left off with index -1, which MenuCommand never matches because it returns
    // on negative items.
    g_ProcessingMenuItem =
        processing.empty() ? -1 : menuBar.AddItem(jp ? L"処理" : L"Processing", processing.c_str(), nullptr, this);
    g_MeasureMenuItem = measure.empty() ? -1 : menuBar.AddItem(jp ? L"計測" : L"Measure", measure.c_str(), nullptr, this);
    g_ToolMenuItem = tool.empty() ? -1 : menuBar.AddItem(jp ? L"ツール" : L"Tool", tool.c_str(), nullptr, this);
    g_PluginMenuItem = -1;
    // The plugin list is allocated text that is freed here. Its menu appears only when the list is
    // not empty, and the index is reset first so a missing list leaves -1.
    if (wchar_t* plugins = ListFilterPlugins(language)) {
        if (plugins[0]) g_PluginMenuItem = menuBar.AddItem(jp ? L"プラグイン" : L"Plugin", plugins, nullptr, this);
        std::free(plugins);
    }
    if (jp && g_ViewMenuItem >= 0) {
        // The View menu stays usable while the window is locked.
        menuBar.items[static_cast<size_t>(g_ViewMenuItem)].state = 1;
        menuBar.RedrawParent();
    }
}

const wchar_t* CMainScreen::BuildFileMenu(void* data, int32_t) {
    // The text is static because the bar reads the returned pointer after the call; it stays valid
    // until this builder runs again.
    static std::wstring text;
    CMainScreen* self = static_cast<CMainScreen*>(data);
    const bool jp = self->Japanese();
    const bool image = self->sourceImage.buffer && self->sourceImage.buffer->pixels;
    // Scenes are counted only while a picture is loaded, so the saves of several scenes need an
    // image with at least two scenes.
    const uint64_t n = image ? self->sceneBar.sceneCount : 0;
    MenuText m(&text, jp);
    m.Item(jp ? L"画像を開く" : L"Open image", 0);
    m.Item(jp ? L"画像を保存" : L"Save image", image ? 1 : -1);
    // Ids follow MenuCommand's File switch: 5 saves a video paced by the scene bar, 4 a multi-page
    // file, 3 a numbered sequence.
    m.Item(jp ? L"動画を保存" : L"Save video", n >= 2 ? 5 : -1);
    m.Item(jp ? L"マルチページ画像を保存" : L"Save multi page", n >= 2 ? 4 : -1);
    m.Item(jp ? L"連番画像を開く" : L"Open multi file", 2);
    m.Item(jp ? L"連番画像を保存" : L"Save multi file", n >= 2 ? 3 : -1);
    // With no image, the English label shortens to Info and the entry is greyed.
    m.Item(jp ? L"画像情報" : (n == 0 ? L"Info" : L"Image info"), n == 0 ? -1 : 6);
    m.Item(jp ? L"画像処理を開く" : L"Open filter list", 7);
    m.Item(jp ? L"画像処理を保存" : L"Save filter list", 8);
    return text.c_str();
}

const wchar_t* CMainScreen::BuildViewMenu(void* data, int32_t) {
    static std::wstring text;
    CMainScreen* self = static_cast<CMainScreen*>(data);
    const bool jp = self->Japanese();
    const bool image = self->sourceImage.buffer && self->sourceImage.buffer->pixels;
    const uint64_t n = image ? self->sceneBar.sceneCount : 0;
    MenuText m(&text, jp);
    m.Open(jp ? L"表示内容" : L"Image", true);
    // Each check's id equals the displayContent value it selects, and MenuCommand stores the id
    // back.
    m.Check(self->displayContent == 2, jp ? L"標準" : L"Std", 2);
    m.Check(self->displayContent == 1, jp ? L"ガイドOFF" : L"Guide off", 1);
    m.Check(self->displayContent == 0, jp ? L"元画像" : L"Original", 0);
    m.Close();
    m.Open(jp ? L"カラーピッカー" : L"Color picker", true);
    static const wchar_t* const kPicker[8] = {L"OFF", L"RGB", L"HSV", L"CMY", L"CMYK", L"XYZ", L"L*a*b*", L"L*C*h"};
    // Picker ids run from 10 to 17, and MenuCommand subtracts 10 to get the index.
    for (uint32_t k = 0; k < 8; ++k) m.Check(self->colorPicker == k, kPicker[k], static_cast<int32_t>(10 + k));
    m.Close();
    m.Open(jp ? L"ガイド色" : L"Guide color", true);
    struct Guide {
        uint32_t k;
        const wchar_t *jp, *en;
    };
    static const Guide kGuides[8] = {{0, L"黒", L"Black"},     {7, L"白", L"White"},        {1, L"赤", L"Red"},
                                     {2, L"緑", L"Green"},     {3, L"青", L"Blue"},         {4, L"シアン", L"Cyan"},
                                     {5, L"マゼンタ", L"Magenta"}, {6, L"イエロー", L"Yellow"}};
    // Black and white are listed first, but each id carries the colour index; for example White is
    // 407, so SetGuideColor receives 7.
    for (const Guide& g : kGuides) m.Check(self->guideColor == g.k, jp ? g.jp : g.en, static_cast<int32_t>(400 + g.k));
    m.Close();
    m.Open(jp ? L"倍率" : L"Zoom", true);
    struct Zoom {
        int32_t id, code;
        const wchar_t* label;
    };
    static const Zoom kZooms[8] = {{1000, 0, nullptr}, {1025, -4, L"  25%"}, {1050, -2, L"  50%"},
                                   {1100, 1, L" 100%"}, {1200, 2, L" 200%"},  {1400, 4, L" 400%"},
                                   {1800, 8, L" 800%"}, {1916, 16, L"1600%"}};
    // These id and code pairs must match kZoomIds and kZoomCodes in MenuCommand. For example, 1025
    // checks and sets code -4 for 25%, and 1000 with code 0 fits the window.
    for (const Zoom& z : kZooms)
        m.Check(self->picture.zoom == z.code, z.label ? z.label : (jp ? L"ウィンドウに合わせる" : L"Fit window"), z.id);
    m.Close();
    m.Open(jp ? L"動画再生速度" : L"Playback speed", true);
    m.Check(self->useMovieRate == 1, jp ? L"動画ファイル" : L" Video", 299);
    struct Rate {
        int32_t id;
        uint64_t ms;
        const wchar_t* label;
    };
    static const Rate kRates[7] = {{200, 333, L"  3fps"}, {201, 133, L"  7.5fps"}, {202, 66, L" 15fps"},
                                   {203, 33, L" 30fps"},  {204, 20, L" 50fps"},    {205, 16, L" 60fps"},
                                   {206, 10, L"100fps"}};
    // Ids 200 to 206 pair with the same milliseconds as kMs in MenuCommand. For example, 203 means
    // 33 ms and is checked only while the movie rate is off and msPerFrame is 33.
    for (const Rate& r : kRates) m.Check(self->useMovieRate == 0 && self->msPerFrame == r.ms, r.label, r.id);
    m.Close();
    const bool range = n >= 2 && self->menuBar.barEnabled != 0;
    // The range entry is never checked; it needs at least two scenes and an enabled bar, and it
    // opens the play-range dialog.
    m.Check(false, jp ? L"動画再生範囲" : L"Video playback range", range ? 20004 : -1);
    m.Check(self->frameSkip != 0, jp ? L"フレームスキップ" : L"Skip frame", 100);
    m.Check(self->sceneBarShown != 0, jp ? L"ビデオパネル" : L"Video panel", 101);
    m.Check(self->sidePanelShown != 0, jp ? L"サイドパネル" : L"Side panel", 102);
    return text.c_str();
}

const wchar_t* CMainScreen::BuildConfigMenu(void* data, int32_t) {
    static std::wstring text;
    CMainScreen* self = static_cast<CMainScreen*>(data);
    const bool jp = self->Japanese();
    MenuText m(&text, jp);
    m.Open(jp ? L"回転" : L"Roll");
    // Roll ids are not in roll order: MenuCommand maps 500, 501, 502 and 503 to 0, 1, 2 and -1.
    m.Check(self->roll == 0, L"  0", 500);
    m.Check(self->roll == -1, L"-90", 503);
    m.Check(self->roll == 1, L" 90", 501);
    m.Check(self->roll == 2, L"180", 502);
    m.Close();
    m.Open(jp ? L"背景色" : L"Bg color");
    // Ids 0 and 255 store a bg of 0 and 1; any nonzero bg shows White as checked.
    m.Check(self->sidePanel.bg.load() == 0, jp ? L"黒" : L"Black", 0);
    m.Check(self->sidePanel.bg.load() != 0, jp ? L"白" : L"White", 255);
    m.Close();
    m.Open(jp ? L"近傍" : L"Connect");
    // Any value other than 8 shows as 4-connectivity.
    m.Check(self->sidePanel.connect.load() != 8, L"4", 4);
    m.Check(self->sidePanel.connect.load() == 8, L"8", 8);
    m.Close();
    m.Open(L"CPU");
    const uint64_t processors = PoolGetProcessorCount();
    const uint64_t threads = g_PoolThreadCount.load();
    // There is one entry per processor, with id 400 plus the thread count, and the entry for the
    // count in use is checked.
    for (uint64_t t = 1; t <= processors; ++t) {
        wchar_t label[24];
        std::swprintf(label, 24, L"%u", static_cast<unsigned>(t));
        m.Check(t == threads, label, static_cast<int32_t>(400 + t));
    }
    m.Close();
    m.Open(jp ? L"マウスホイール" : L"Mouse wheel");
    // Off is checked for any wheel mode other than 1 or 2.
    m.Check(self->wheelMode != 1 && self->wheelMode != 2, jp ? L"OFF" : L"Off", 100);
    m.Check(self->wheelMode == 1, jp ? L"表示倍率操作" : L"Zoom", 101);
    m.Check(self->wheelMode == 2, jp ? L"シーン操作" : L"Video", 102);
    m.Close();
    // The language menu is fixed text whose marks depend only on the current language; ids 300 and
    // 301 select Japanese and English.
    m.Raw(jp ? L"言語\t{\n✓日本語\t300\n\u3000Engish\t301\n}\n" : L"Language\t{\n 日本語\t300\n*English\t301\n}\n");
    m.Item(jp ? L"キャリブレーション設定" : L"Calibration", 20001);
    m.Item(jp ? L"画像保存設定" : L"Image save settings", 20002);
    return text.c_str();
}

void CMainScreen::OnMenuCommand(CFgUIMenuBar*, void* data, int32_t item, int32_t id) {
    // This is the bar's callback: data is the screen given to AddItem, and a null is ignored.
    if (CMainScreen* self = static_cast<CMainScreen*>(data)) self->MenuCommand(item, id);
}

void CMainScreen::AddFilterCommand(CImgFilter* filter) {
    // The chain keeps a filter it accepts. A filter it refuses, or a null from a failed creation,
    // is deleted here before the error box is shown.
    if (filter && AddFilterToChain(filter, 1)) return;
    delete filter;
    FgMessageBox(Text(L"フィルターを追加できませんでした", L"can't add filter"), Text(L"エラー", L"error"), 1, this);
}

void CMainScreen::MenuCommand(int32_t item, int32_t id) {
    // Negative items return at once, so a menu left off the bar, with index -1, can never match
    // below.
    if (item < 0) return;
    // The menus open while a frame read holds the document; their commands
    // wait for the frame and run when the read ends (RunWaiting).
    if (DocumentHeld()) {
        waitingCommands_.push_back({item, id});
        return;
    }
    // Each branch range-checks the signed id before it uses u.
    const uint32_t u = static_cast<uint32_t>(id);
    if (item == g_FileMenuItem) {
        switch (id) {
            case 0: OpenFile(nullptr); break;
            case 1: SaveImage(); break;
            case 2: OpenSequence(); break;
            case 3: SaveScenes(1, 0); break;
            case 4: SaveScenes(0, 0); break;
            case 5: SaveScenes(0, sceneBar.msPerScene); break;
            case 6: ShowInfo(); break;
            case 7: LoadFilterListCommand(); break;
            case 8: SaveFilterListCommand(); break;
            default: break;
        }
        return;
    }
    if (item == g_ProcessingMenuItem) {
        // Any id from 10000 to 10040 is accepted; a filter that cannot be made reaches
        // AddFilterCommand as null and is reported there.
        if (id >= 10000 && id <= 10040) AddFilterCommand(CreateFilterById(u));
        return;
    }
    if (item == g_MeasureMenuItem) {
        if (id == 10012 || id == 10013) AddFilterCommand(CreateFilterById(u));
        return;
    }
    if (item == g_ToolMenuItem) {
        if (id == 20003) {
            if (!composite.IsOpen()) composite.Show(this);
        } else if (InList(u, kToolFilters)) {
            AddFilterCommand(CreateFilterById(u));
        }
        return;
    }
    if (item == g_PluginMenuItem && item >= 0) {
        // The id is the module's index; an adapter that found no module is
        // refused like any filter that cannot be made.
        if (id >= 0) AddFilterCommand(CreatePluginFilter(u));
        return;
    }
    if (item == g_ViewMenuItem) {
        if (id >= 0 && id <= 2) {
            // The chain reruns only when the display content really changes.
            if (displayContent != u) {
                displayContent = u;
                RunFilterChain(0);
            }
        } else if (id >= 10 && id <= 17) {
            colorPicker = u - 10;
            UpdateTitle();
        } else if (id == 100) {
            frameSkip = frameSkip ? 0 : 1;
            // The scene bar takes the new pace only while msPerFrame is nonzero; the toggled flag
            // is kept either way.
            if (msPerFrame != 0) {
                sceneBar.msPerScene = msPerFrame;
                sceneBar.frameSkip = frameSkip;
            }
        } else if (id == 101) {
            if (sceneBarShown)
                HideSceneBar(0);
            else
                ShowSceneBar(0);
        } else if (id == 102) {
            if (sidePanelShown)
                HideSidePanel();
            else
                ShowSidePanel();
        } else if (id >= 200 && id <= 206) {
            static const uint64_t kMs[7] = {333, 133, 66, 33, 20, 16, 10};
            useMovieRate = 0;
            // kMs must stay in the order of kRates in the View menu: id 202 gives 66 ms.
            msPerFrame = kMs[id - 200];
            sceneBar.msPerScene = msPerFrame;
            sceneBar.frameSkip = frameSkip != 0;
        } else if (id == 299) {
            useMovieRate = 1;
            // A movie with no rate of its own falls back to 33 ms.
            msPerFrame = movieMsPerFrame ? movieMsPerFrame : 33;
            sceneBar.msPerScene = msPerFrame;
            sceneBar.frameSkip = frameSkip != 0;
        } else if (id >= 400 && id <= 407) {
            SetGuideColor(u - 400);
        } else if (id == 20004) {
            if (!playEdit.IsOpen()) playEdit.Show(this);
        } else {
            static const int32_t kZoomIds[8] = {1000, 1025, 1050, 1100, 1200, 1400, 1800, 1916};
            static const int32_t kZoomCodes[8] = {0, -4, -2, 1, 2, 4, 8, 16};
            // Ids that no branch above matched land here; an id missing from kZoomIds does
            // nothing.
            for (int i = 0; i < 8; ++i)
                if (id == kZoomIds[i]) {
                    picture.SetZoom(kZoomCodes[i]);
                    CFgUIDialog::Redraw();
                }
        }
        return;
    }
    if (item == g_ConfigMenuItem) {
        if (id == 0 || id == 255) {
            // Id 255 stores bg 1 and id 0 stores 0; the panel refilters only on a change.
            const uint32_t value = id == 255 ? 1 : 0;
            if (sidePanel.bg.load() != value) {
                sidePanel.bg.store(value);
                sidePanel.Refilter(0);
            }
        } else if (id == 4 || id == 8) {
            SetConnect(u);
        } else if (id >= 100 && id <= 102) {
            // Id 100 stores mode 0 (off), 101 stores zoom and 102 stores scene stepping.
            wheelMode = u - 100;
        } else if (id == 300 || id == 301) {
            SetLanguage(id == 300 ? L"jp" : L"en");
        } else if (id == 400) {
            // Id 400 passes zero to SetWorkerThreadCount; ids 401 to 464 pass counts from 1 to 64.
            SetWorkerThreadCount(0);
            UpdateTitle();
        } else if (id >= 401 && id <= 464) {
            SetWorkerThreadCount(id - 400);
            UpdateTitle();
        } else if (id == 20001) {
            if (!calibration.IsOpen()) calibration.Show(this);
        } else if (id == 20002) {
            if (!saveSettings.IsOpen()) saveSettings.Show(this);
        } else if (id >= 500 && id <= 503) {
            static const int32_t kRolls[4] = {0, 1, 2, -1};
            // Example: id 503 reads kRolls[3] and sets roll to -1.
            const int32_t newRoll = kRolls[id - 500];
            if (newRoll != roll) {
                const int32_t oldRoll = roll;
                roll = newRoll;
                // The source format is rebuilt with the new roll before the frame is read again,
                // and rebuilt with the old roll if that read is cancelled.
                SetSourceFormat(lastSourceFormat[0], lastSourceFormat[1], lastSourceFormat[2], lastSourceFormat[3]);
                LoadFrame(1);
                if (frameLoadCancelled) {
                    // The frame was not read again: the scene in hand keeps
                    // the roll it was read with, and the chain its geometry.
                    roll = oldRoll;
                    SetSourceFormat(lastSourceFormat[0], lastSourceFormat[1], lastSourceFormat[2],
                                    lastSourceFormat[3]);
                }
            }
        }
        return;
    }
}

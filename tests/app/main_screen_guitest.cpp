// The main screen on the offscreen driver: menus and the command switch,
// mouse routing, layout, the busy lock, the frame road, the title readout,
// opening documents made by ImageMagick, the path policy, and the whole
// program from File > Open multi file to closing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/core/imgfilter.h"
#include "image/pool.h"
#include "media/codec.h"
#include "media/image_module.h"
#include "platform/plat_messages.h"
#include "platform/plat_window.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_menu.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

// --- menus ---

TEST_F(MainScreenTest, FileMenuFollowsTheDocumentInBothLanguages) {
    // Each case pairs a document kind and a language with the File menu's expected text: one
    // "label, tab, command id" row per item, where -1 marks an item the current document cannot
    // use.
    struct Case {
        const char* document;
        const wchar_t* language;
        const char* text;
    };
    // Saving needs an image, saving scenes two of them; "Image info" an image.
    const Case cases[] = {
        {"none", L"en",
         "Open image\t0\nSave image\t-1\nSave video\t-1\nSave multi page\t-1\nOpen multi file\t2\n"
         "Save multi file\t-1\nInfo\t-1\nOpen filter list\t7\nSave filter list\t8\n"},
        {"still", L"en",
         "Open image\t0\nSave image\t1\nSave video\t-1\nSave multi page\t-1\nOpen multi file\t2\n"
         "Save multi file\t-1\nImage info\t6\nOpen filter list\t7\nSave filter list\t8\n"},
        {"sequence", L"en",
         "Open image\t0\nSave image\t1\nSave video\t5\nSave multi page\t4\nOpen multi file\t2\n"
         "Save multi file\t3\nImage info\t6\nOpen filter list\t7\nSave filter list\t8\n"},
        {"none", L"jp",
         "画像を開く\t0\n画像を保存\t-1\n動画を保存\t-1\nマルチページ画像を保存\t-1\n連番画像を開く\t2\n"
         "連番画像を保存\t-1\n画像情報\t-1\n画像処理を開く\t7\n画像処理を保存\t8\n"},
        {"sequence", L"jp",
         "画像を開く\t0\n画像を保存\t1\n動画を保存\t5\nマルチページ画像を保存\t4\n連番画像を開く\t2\n"
         "連番画像を保存\t3\n画像情報\t6\n画像処理を開く\t7\n画像処理を保存\t8\n"},
    };
    // A 32 x 24 solid-colour still and a three-file sequence serve every case that needs a
    // document.
    const std::string still = fx.Solid("still.png", 32, 24, 10, 20, 30);
    const std::vector<std::string> seq = fx.Sequence("s", 3);
    // The cases run in order on one screen, so each case replaces the document left by the
    // previous one. The "none" cases get there by failing to open a file, which leaves nothing
    // shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " " + PlatWideToUtf8(c.language));
        screen->SetLanguage(c.language);
        if (std::string(c.document) == "still") screen->OpenFile(W(still).c_str());
        if (std::string(c.document) == "sequence") screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
        if (std::string(c.document) == "none") {
            // The scoped answers take the modal message box that reports the failed open, so the
            // test does not block. Exactly one message is expected.
            kvtest::ModalAnswers answers;  // the failure is told
            screen->OpenFile(L"/nonexistent/x.png");
            EXPECT_EQ(answers.messages.size(), 1u);
        }
        // Menu renders the builder's output as text, so the whole menu, ids included, is compared
        // at once.
        EXPECT_EQ(Menu(&CMainScreen::BuildFileMenu), c.text);
    }
}

// In the golden text a leading '*' marks the checked entry and a space the others. A submenu is
// written as "label, tab, {" followed by its rows and a closing "}".
TEST_F(MainScreenTest, ViewAndConfigMenusGolden) {
    screen->SetLanguage(L"en");
    EXPECT_EQ(Menu(&CMainScreen::BuildViewMenu),
              " Image\t{\n*Std\t2\n Guide off\t1\n Original\t0\n}\n"
              " Color picker\t{\n OFF\t10\n*RGB\t11\n HSV\t12\n CMY\t13\n CMYK\t14\n XYZ\t15\n L*a*b*\t16\n"
              " L*C*h\t17\n}\n"
              " Guide color\t{\n Black\t400\n White\t407\n*Red\t401\n Green\t402\n Blue\t403\n Cyan\t404\n"
              " Magenta\t405\n Yellow\t406\n}\n"
              " Zoom\t{\n*Fit window\t1000\n   25%\t1025\n   50%\t1050\n  100%\t1100\n  200%\t1200\n  400%\t1400\n"
              "  800%\t1800\n 1600%\t1916\n}\n"
              " Playback speed\t{\n* Video\t299\n   3fps\t200\n   7.5fps\t201\n  15fps\t202\n  30fps\t203\n"
              "  50fps\t204\n  60fps\t205\n 100fps\t206\n}\n"
              " Video playback range\t-1\n Skip frame\t100\n Video panel\t101\n Side panel\t102\n");
    // The Config defaults show as checked: roll 0, white background, 8-connectivity, 4 CPUs, wheel
    // on Video and English.
    EXPECT_EQ(Menu(&CMainScreen::BuildConfigMenu),
              "Roll\t{\n*  0\t500\n -90\t503\n  90\t501\n 180\t502\n}\n"
              "Bg color\t{\n Black\t0\n*White\t255\n}\n"
              "Connect\t{\n 4\t4\n*8\t8\n}\n"
              "CPU\t{\n 1\t401\n 2\t402\n 3\t403\n*4\t404\n}\n"
              "Mouse wheel\t{\n Off\t100\n Zoom\t101\n*Video\t102\n}\n"
              "Language\t{\n 日本語\t300\n*English\t301\n}\n"
              "Calibration\t20001\nImage save settings\t20002\n");
    // After the switch to Japanese, the three commands set CPU to 2 (402), roll to -90 (503) and
    // connectivity to 4 (4). The golden below must show those as the checked entries.
    screen->SetLanguage(L"jp");
    screen->MenuCommand(g_ConfigMenuItem, 402);
    screen->MenuCommand(g_ConfigMenuItem, 503);
    screen->MenuCommand(g_ConfigMenuItem, 4);
    // Japanese marks use '✓' for the checked entry and the ideographic space U+3000 for the
    // others, in place of '*' and ' '.
    EXPECT_EQ(Menu(&CMainScreen::BuildConfigMenu),
              "回転\t{\n\u3000  0\t500\n✓-90\t503\n\u3000 90\t501\n\u3000180\t502\n}\n"
              "背景色\t{\n\u3000黒\t0\n✓白\t255\n}\n"
              "近傍\t{\n✓4\t4\n\u30008\t8\n}\n"
              "CPU\t{\n\u30001\t401\n✓2\t402\n\u30003\t403\n\u30004\t404\n}\n"
              "マウスホイール\t{\n\u3000OFF\t100\n\u3000表示倍率操作\t101\n✓シーン操作\t102\n}\n"
              "言語\t{\n✓日本語\t300\n\u3000Engish\t301\n}\n"
              "キャリブレーション設定\t20001\n画像保存設定\t20002\n");
    // rfind(..., 0) == 0 is a starts-with test: the View menu must begin with the display-content
    // submenu, with "Std" checked.
    const std::string view = Menu(&CMainScreen::BuildViewMenu);
    EXPECT_EQ(view.rfind("\u3000表示内容\t{\n✓標準\t2\n", 0), 0u) << view;
    EXPECT_NE(view.find("\u3000動画再生範囲\t-1\n\u3000フレームスキップ\t100\n"), std::string::npos) << view;
}

TEST_F(MainScreenTest, BarHoldsSevenMenusAndRebuildsOnLanguage) {
    screen->SetLanguage(L"en");
    // Fixed indices in the bar come from the g_*MenuItem globals, so the labels are looked up
    // through those indices rather than by position literals.
    ASSERT_GE(screen->menuBar.ItemCount(), 6);
    EXPECT_EQ(screen->menuBar.items[0].label, L"File");
    EXPECT_EQ(screen->menuBar.items[static_cast<size_t>(g_ToolMenuItem)].label, L"Tool");
    EXPECT_EQ(screen->menuBar.items[static_cast<size_t>(g_ViewMenuItem)].state, -1);
    // Every filter is listed; unbuilt ones are greyed.
    const std::wstring& processing = screen->menuBar.items[static_cast<size_t>(g_ProcessingMenuItem)].menuText;
    // A tab followed by '{' opens a submenu header. Every other tab ends a leaf item, so counting
    // those gives the number of filter entries, greyed ones included.
    size_t entries = 0;
    for (size_t p = 0; (p = processing.find(L'\t', p)) != std::wstring::npos; ++p)
        if (processing[p + 1] != L'{') ++entries;
    EXPECT_EQ(entries, 32u);
    screen->SetLanguage(L"jp");
    EXPECT_EQ(screen->menuBar.items[0].label, L"ファイル");
    EXPECT_EQ(screen->menuBar.items[static_cast<size_t>(g_ViewMenuItem)].state, 1);
    // The trackers are named in Japanese too, as they name themselves.
    const std::wstring& tool = screen->menuBar.items[static_cast<size_t>(g_ToolMenuItem)].menuText;
    EXPECT_NE(tool.find(L"2D HSV追跡\t10021\n"), std::wstring::npos) << PlatWideToUtf8(tool.c_str());
    EXPECT_NE(tool.find(L"2D パターン追跡\t10042\n"), std::wstring::npos) << PlatWideToUtf8(tool.c_str());
    // The same language again changes nothing.
    screen->menuBar.items[0].label = L"kept";
    screen->SetLanguage(L"jp");
    EXPECT_EQ(screen->menuBar.items[0].label, L"kept");
}

TEST_F(MainScreenTest, CommandSwitchTable) {
    // A sequence is opened first so that the scene-bar, frame-skip and roll commands have a
    // multi-frame document to act on.
    const std::vector<std::string> seq = fx.Sequence("c", 3);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    struct Case {
        int32_t* menu;
        int32_t id;
        std::function<bool(CMainScreen&)> check;
        const char* what;
    };
    // The cases run in order on one screen, and each check sees the state left by the ones before
    // it. Both 101 cases toggle the scene bar, first to hidden and then back to shown. The "file
    // 100" and "unknown" cases pass only because frame skip, wheel zoom and roll 90 were set
    // earlier.
    const Case cases[] = {
        {&g_ViewMenuItem, 1, [](CMainScreen& s) { return s.displayContent == 1; }, "guide off"},
        {&g_ViewMenuItem, 0, [](CMainScreen& s) { return s.displayContent == 0; }, "original"},
        {&g_ViewMenuItem, 2, [](CMainScreen& s) { return s.displayContent == 2; }, "std"},
        {&g_ViewMenuItem, 15, [](CMainScreen& s) { return s.colorPicker == 5; }, "xyz picker"},
        {&g_ViewMenuItem, 100, [](CMainScreen& s) { return s.frameSkip == 1 && s.sceneBar.frameSkip == 1; }, "skip"},
        {&g_ViewMenuItem, 202,
         [](CMainScreen& s) { return s.useMovieRate == 0 && s.msPerFrame == 66 && s.sceneBar.msPerScene == 66; },
         "15fps"},
        {&g_ViewMenuItem, 299, [](CMainScreen& s) { return s.useMovieRate == 1 && s.msPerFrame == 33; }, "video rate"},
        {&g_ViewMenuItem, 405,
         [](CMainScreen& s) {
             // Magenta (405) gives guide colour 5, with the side panel's red and blue guide
             // channels on and green off. Zoom ids map the same way: 1200 gives zoom 2 and 1025
             // gives zoom -4.
             return s.guideColor == 5 && s.sidePanel.guideRed == 1 && s.sidePanel.guideGreen == 0 &&
                    s.sidePanel.guideBlue == 1;
         },
         "magenta"},
        {&g_ViewMenuItem, 1200, [](CMainScreen& s) { return s.picture.zoom == 2; }, "200%"},
        {&g_ViewMenuItem, 1025, [](CMainScreen& s) { return s.picture.zoom == -4; }, "25%"},
        {&g_ViewMenuItem, 101, [](CMainScreen& s) { return s.sceneBarShown == 0; }, "hide scene bar"},
        {&g_ViewMenuItem, 101, [](CMainScreen& s) { return s.sceneBarShown == 1; }, "show scene bar"},
        {&g_ViewMenuItem, 102, [](CMainScreen& s) { return s.sidePanelShown == 1; }, "show side panel"},
        {&g_ConfigMenuItem, 0, [](CMainScreen& s) { return s.sidePanel.bg.load() == 0; }, "black bg"},
        {&g_ConfigMenuItem, 4, [](CMainScreen& s) { return s.sidePanel.connect.load() == 4; }, "connect 4"},
        {&g_ConfigMenuItem, 101, [](CMainScreen& s) { return s.wheelMode == 1; }, "wheel zoom"},
        {&g_ConfigMenuItem, 403, [](CMainScreen&) { return g_PoolThreadCount.load() == 3; }, "3 threads"},
        {&g_ConfigMenuItem, 464, [](CMainScreen&) { return g_PoolThreadCount.load() == 4; }, "above P"},
        {&g_ConfigMenuItem, 501, [](CMainScreen& s) { return s.roll == 1 && s.sidePanel.CFilterCtrl::width == 48; }, "roll 90"},
        {&g_ConfigMenuItem, 301, [](CMainScreen& s) { return s.sidePanel.language == L"en"; }, "english"},
        // An id that means something in another menu does nothing here.
        {&g_FileMenuItem, 100, [](CMainScreen& s) { return s.frameSkip == 1 && s.wheelMode == 1; }, "file 100"},
        {&g_ConfigMenuItem, 999, [](CMainScreen& s) { return s.roll == 1; }, "unknown"},
    };
    // MenuCommand takes the menu's index as well as the id, so the same id can mean different
    // things in different menus.
    for (const Case& c : cases) {
        screen->MenuCommand(*c.menu, c.id);
        EXPECT_TRUE(c.check(*screen)) << c.what;
    }
}

TEST_F(MainScreenTest, UnbuiltFilterCommandShowsTheAddError) {
    screen->SetLanguage(L"en");
    // Registering UnbuiltFilterFactory at 10012 and rebuilding the registry gives the Measure menu
    // a filter that cannot be created.
    ASSERT_TRUE(SetFilterFactory(10012, UnbuiltFilterFactory));
    ASSERT_EQ(BuildFilterRegistry(), 1);
    kvtest::ModalAnswers answers;
    screen->MenuCommand(g_MeasureMenuItem, 10012);
    // A failed creation shows one message and leaves chain 0 empty, so no half-made filter enters
    // the chain.
    ASSERT_EQ(answers.messages.size(), 1u);
    EXPECT_EQ(answers.messages[0], L"can't add filter");
    EXPECT_EQ(screen->sidePanel.chains[0].Count(), 0u);
    // A null filter (failed creation) is refused the same way.
    screen->AddFilterCommand(nullptr);
    EXPECT_EQ(answers.messages.size(), 2u);
    // The factory is reset so that later tests see the default registry.
    SetFilterFactory(10012, nullptr);
}

TEST_F(MainScreenTest, BuiltFilterIsListedAndAddedFromItsMenu) {
    screen->SetLanguage(L"en");
    // The probe is registered as buildable at 10003, while 10012 stays unbuilt.
    ASSERT_TRUE(SetFilterFactory(10003, []() -> CImgFilter* { return new ProbeFilter; }));
    ASSERT_TRUE(SetFilterFactory(10012, UnbuiltFilterFactory));
    ASSERT_EQ(BuildFilterRegistry(), 1);
    // The menus are rebuilt here because the registry changed after the fixture built them.
    screen->BuildMenus();
    const std::wstring& processing = screen->menuBar.items[static_cast<size_t>(g_ProcessingMenuItem)].menuText;
    // A built filter is listed under its own id; the unbuilt Measure item below shows -1.
    EXPECT_NE(processing.find(L"Reversal\t10003\n"), std::wstring::npos);
    EXPECT_NE(processing.find(L"Filter\t10010\n"), std::wstring::npos);
    const std::wstring& measure = screen->menuBar.items[static_cast<size_t>(g_MeasureMenuItem)].menuText;
    EXPECT_NE(measure.find(L"Auto measurement\t-1\n"), std::wstring::npos);
    EXPECT_EQ(processing.rfind(L"Process rect\t10000\nGroup tag\t10022\nUp convert\t10023\nDown convert\t10024\n", 0), 0u);
    // Adding a filter from its menu also shows the side panel, where the chain is edited.
    screen->MenuCommand(g_ProcessingMenuItem, 10003);
    EXPECT_EQ(screen->sidePanel.chains[0].Count(), 1u);
    EXPECT_EQ(screen->sidePanelShown, 1u);
    // The same id from the Measure menu is not a Measure filter.
    screen->MenuCommand(g_MeasureMenuItem, 10003);
    EXPECT_EQ(screen->sidePanel.chains[0].Count(), 1u);
    SetFilterFactory(10003, nullptr);
    SetFilterFactory(10012, nullptr);
}

// The probe's run count shows whether a View command woke the chain worker.
TEST_F(MainScreenTest, DisplayContentReRunsOnlyOnChange) {
    const std::string still = fx.Solid("d.png", 16, 16, 1, 2, 3);
    screen->OpenFile(W(still).c_str());
    ProbeFilter* f = AddProbe();
    const int before = f->runs;
    // Choosing the current display content is a no-op and causes no re-run.
    screen->MenuCommand(g_ViewMenuItem, 2);  // already "Std"
    EXPECT_EQ(f->runs, before);
    // "Original" shows the unfiltered source, so switching to it needs no chain run.
    screen->MenuCommand(g_ViewMenuItem, 0);  // the source, unfiltered: the worker is not woken
    EXPECT_EQ(f->runs, before);
    // "Guide off" needs filtered output, so it costs exactly one run.
    screen->MenuCommand(g_ViewMenuItem, 1);
    EXPECT_EQ(f->runs, before + 1);
}

// --- layout and busy lock ---

TEST_F(MainScreenTest, LayoutWithBothPanels) {
    const std::vector<std::string> seq = fx.Sequence("l", 2);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[1]).c_str());
    screen->ShowSidePanel();
    ASSERT_EQ(screen->font.height, 14u);
    // Worked layout for the 640 x 500 window. The picture starts at y 22, below the menu bar, and
    // is 438 high, because 22 + 438 = 460 is where the 40-high scene bar starts (460 + 40 = 500).
    // The side panel takes the last 184 columns: 456 + 184 = 640.
    const int32_t picture[4] = {0, 22, 456, 438}, side[4] = {456, 22, 184, 438}, bar[4] = {0, 460, 640, 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(screen->pictureRect[i], picture[i]) << i;
        EXPECT_EQ(screen->sidePanelRect[i], side[i]) << i;
        EXPECT_EQ(screen->sceneBarRect[i], bar[i]) << i;
    }
    // With the side panel hidden the picture takes the full width of 640. With the scene bar
    // hidden as well its height becomes 500 - 22 = 478.
    screen->HideSidePanel();
    EXPECT_EQ(screen->pictureRect[2], 640);
    screen->HideSceneBar(0);
    EXPECT_EQ(screen->pictureRect[3], 478);
}

// busyCount nests: every lock must be matched by an unlock before the screen and its controls are
// enabled again.
TEST_F(MainScreenTest, NestedBusyLocksHoldUntilTheLastUnlock) {
    screen->LockDialogs();
    screen->LockDialogs();
    EXPECT_EQ(screen->CFgUICtrl::enabled, 0u);
    EXPECT_EQ(screen->CFgScreen::enabled, 0u);
    screen->UnlockDialogs();
    EXPECT_EQ(screen->CFgUICtrl::enabled, 0u);
    screen->UnlockDialogs();
    EXPECT_EQ(screen->CFgUICtrl::enabled, 1u);
    // An unlock with no lock pending does not underflow the count.
    screen->UnlockDialogs();  // unpaired: stays at 0
    EXPECT_EQ(screen->busyCount, 0u);
    // At UINT32_MAX a further lock does not wrap the count back to 0, which would otherwise
    // re-enable the screen.
    screen->busyCount = UINT32_MAX;
    screen->LockDialogs();
    EXPECT_EQ(screen->busyCount, UINT32_MAX);
}

// --- mouse routing ---

TEST_F(MainScreenTest, MouseRoutingToTheSelectedFilter) {
    // A 100 x 80 grey still with a probe filter selected. The probe records each mouse event it
    // gets as "kind x,y flags".
    const std::string still = fx.Solid("m.png", 100, 80, 50, 50, 50);
    screen->OpenFile(W(still).c_str());
    AddProbe();
    // The image centre in control coordinates is converted to image coordinates. The return value
    // 1 confirms the point lies on the image.
    const int32_t cx = ImageCenterX(), cy = ImageCenterY();
    int32_t ix = cx, iy = cy;
    ASSERT_EQ(screen->picture.ControlToImage(&ix, &iy), 1);
    // Key state 16 (shift) is passed to the filter as flag f1 on the press.
    screen->SetKeyState(16);  // shift
    screen->OnLButtonDown(cx, cy);
    screen->OnLButtonDown(cx, cy);  // a second press without release is not passed on
    screen->SetKeyState(0);
    screen->OnMouseMove(cx + 4, cy);
    // The release falls outside the image, so the filter gets the last point on the image, (mx,
    // my), instead of an out-of-range one.
    screen->OnLButtonUp(2, screen->pictureRect[1] + 2);  // released off the image: the last point
    int32_t mx = cx + 4, my = cy;
    screen->picture.ControlToImage(&mx, &my);
    char expect[4][64];
    std::snprintf(expect[0], 64, "ldown %d,%d f1", ix, iy);
    std::snprintf(expect[1], 64, "move %d,%d f0", mx, my);
    std::snprintf(expect[2], 64, "lup %d,%d f0", mx, my);
    // Exactly three entries are expected: the repeated press was dropped, and one move and one
    // release followed.
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log[static_cast<size_t>(i)], expect[i]);
    // A disabled filter gets nothing; a locked window takes presses on the
    // picture only while image-view input is allowed.
    log.clear();
    // While the dialogs are locked, the right-button presses reach the filter only after
    // imageViewInput is set. At that point both the press and the release are logged.
    screen->LockDialogs();
    screen->OnRButtonDown(cx, cy);
    screen->OnRButtonUp(cx, cy);
    EXPECT_TRUE(log.empty());
    screen->imageViewInput = 1;
    screen->OnRButtonDown(cx, cy);
    screen->OnRButtonUp(cx, cy);
    EXPECT_EQ(log.size(), 2u);
    screen->UnlockDialogs();
    log.clear();
    // Clearing the selected filter's enabled flag stops all routing to it, even on an unlocked
    // screen.
    screen->sidePanel.chains[0].selected->enabled = 0;
    screen->OnLButtonDown(cx, cy);
    screen->OnLButtonUp(cx, cy);
    EXPECT_TRUE(log.empty());
}

TEST_F(MainScreenTest, WheelChangesSceneByMode) {
    // Four scenes are opened. The default wheel mode is Video, which moves one scene per wheel
    // step.
    const std::vector<std::string> seq = fx.Sequence("w", 4);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[3]).c_str());
    const int32_t cx = ImageCenterX(), cy = ImageCenterY();
    screen->OnMouseWheel(cx, cy, 2);
    EXPECT_EQ(screen->sceneBar.position, 2u);
    EXPECT_EQ(screen->currentFrame, 2u);
    // A step of 10 from scene 2 is clamped to the last scene, 3, instead of running past the end.
    screen->OnMouseWheel(cx, cy, 10);  // clamped to the last scene
    EXPECT_EQ(screen->sceneBar.position, 3u);
    // With wheel mode 0 the picture ignores the wheel. The scene bar still takes it: -3 from scene
    // 3 reaches scene 0.
    screen->wheelMode = 0;
    screen->OnMouseWheel(cx, cy, -1);
    EXPECT_EQ(screen->sceneBar.position, 3u);
    screen->OnMouseWheel(10, screen->sceneBarRect[1] + 5, -3);  // over the scene bar
    EXPECT_EQ(screen->sceneBar.position, 0u);
    // In zoom mode the wheel changes the zoom and leaves the scene alone.
    screen->wheelMode = 1;
    screen->OnMouseWheel(cx, cy, 1);
    EXPECT_NE(screen->picture.zoom, 0);
    EXPECT_EQ(screen->sceneBar.position, 0u);
}

// --- frame road ---

TEST_F(MainScreenTest, StillRolledTenTimesIsTurnedOnce) {
    // A 40 x 20 still is rolled 90 degrees and then reloaded ten times. Ten quarter turns would
    // total 900 degrees, leaving a 40-wide image, so a width of 20 proves the turn is applied to
    // the kept original once per load rather than piling up.
    const std::string still = fx.Solid("r.png", 40, 20, 9, 9, 9);
    screen->OpenFile(W(still).c_str());
    screen->MenuCommand(g_ConfigMenuItem, 501);
    for (int i = 0; i < 10; ++i) screen->LoadFrame(1);
    EXPECT_EQ(screen->sourceImage.buffer->width, 20);
    EXPECT_EQ(screen->sourceImage.buffer->height, 40);
    // The side panel is told the rolled width, 20, so filters see the turned size.
    EXPECT_EQ(screen->sidePanel.CFilterCtrl::width, 20u);
    screen->MenuCommand(g_ConfigMenuItem, 500);
    EXPECT_EQ(screen->sourceImage.buffer->width, 40);
    // Opening a document clears the roll.
    screen->MenuCommand(g_ConfigMenuItem, 502);
    screen->OpenFile(W(still).c_str());
    EXPECT_EQ(screen->roll, 0);
}

TEST_F(MainScreenTest, PlayRangeMapsScenesToFrames) {
    const std::vector<std::string> seq = fx.Sequence("p", 10);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[9]).c_str());
    screen->MenuCommand(g_ConfigMenuItem, 501);
    // A range from 2 to 10 with step 3 over ten frames gives the frame indices 1, 4 and 7. The
    // next one, 10, is past the last index, 9, so there are three scenes.
    screen->SetPlayRange(2, 10, 3);
    EXPECT_EQ(screen->sceneBar.sceneCount, 3u);
    // The first sequence frame is 64 x 48, so with the 90-degree roll the side panel is told a
    // width of 48.
    EXPECT_EQ(screen->sidePanel.CFilterCtrl::width, 48u);  // told with the roll's swap
    EXPECT_EQ(screen->sidePanel.frames, 3u);
    std::vector<uint64_t> frames;
    for (uint64_t s = 0; s < 3; ++s) {
        ASSERT_EQ(screen->SeekScene(s), 1);
        frames.push_back(screen->currentFrame);
    }
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 4, 7}));
    // Scene 3 lies outside the three scenes, so SeekScene refuses it with 0.
    EXPECT_EQ(screen->SeekScene(3), 0);
    // The whole document at step 1 is no range at all: playRangeSet is cleared and all ten scenes
    // come back.
    screen->SetPlayRange(1, 10, 1);
    EXPECT_EQ(screen->playRangeSet, 0u);
    EXPECT_EQ(screen->sceneBar.sceneCount, 10u);
}

// A range set on one document is gone when the next one opens, whatever
// kind either is: scene 0 of the next document is its frame 0.
TEST_F(MainScreenTest, PlayRangeEndsWithItsDocument) {
    const std::string clip = fx.dir().file("ranged.ozt");
    // The stream holds four 64 x 48 frames at 40 ms each. Frame k is filled with 50 x (k + 1),
    // giving reds of 50, 100, 150 and 200.
    ImageModuleStream* out = CreateModuleStream(W(clip).c_str(), kModuleStreamMovie, 64, 48, 24, 4, 40);
    ASSERT_NE(out, nullptr);
    for (int k = 0; k < 4; ++k) {
        CImgBuff frame;
        ASSERT_TRUE(frame.buffer->Create(64, 48, kImgRgb8));
        std::memset(frame.buffer->pixels, 50 * (k + 1), 64 * 48 * 3);
        ASSERT_EQ(WriteModuleFrame(out, &frame), 1);
    }
    ASSERT_EQ(CloseModuleStream(out), 1);
    // Sequence frame k has red 20 x (k + 1) at the sampled point, so the three files read 20, 40
    // and 60.
    const std::vector<std::string> seq = fx.Sequence("next", 3);
    auto red = [&] {
        uint8_t r, g, b;
        screen->sourceImage.GetPixelRgb8(40, 30, &r, &g, &b);
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> openFirst, openNext;
        uint64_t nextScenes;
        std::vector<uint8_t> nextReds;
    };
    const Case cases[] = {
        {"stream, then a sequence", [&] { screen->OpenFile(W(clip).c_str()); },
         [&] { screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str()); }, 3, {20, 40, 60}},
        {"sequence, then a stream", [&] { screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str()); },
         [&] { screen->OpenFile(W(clip).c_str()); }, 4, {50, 100, 150, 200}},
        {"stream, then a still", [&] { screen->OpenFile(W(clip).c_str()); },
         [&] { screen->OpenFile(W(seq[1]).c_str()); }, 1, {40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.openFirst();
        // A range of 2 to 3 leaves two scenes on the first document. After the next open, scene 0
        // must read that document's first frame, not its second.
        screen->SetPlayRange(2, 3, 1);
        ASSERT_EQ(screen->playRangeSet, 1u);
        ASSERT_EQ(screen->sceneBar.sceneCount, 2u);
        c.openNext();
        EXPECT_EQ(screen->playRangeSet, 0u);
        ASSERT_EQ(screen->sceneBar.sceneCount, c.nextScenes);
        std::vector<uint8_t> reds;
        for (uint64_t s = 0; s < c.nextScenes; ++s) {
            ASSERT_EQ(screen->SeekScene(s), 1);
            reds.push_back(red());
        }
        EXPECT_EQ(reds, c.nextReds);
    }
}

// A still has one frame, so a range cannot give it more or fewer scenes. Only scene 0 can be
// sought.
TEST_F(MainScreenTest, StillKeepsOneSceneUnderAPlayRange) {
    const std::string still = fx.Solid("one.png", 8, 8, 1, 1, 1);
    screen->OpenFile(W(still).c_str());
    screen->SetPlayRange(1, 2, 1);
    EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
    EXPECT_EQ(screen->SeekScene(0), 1);
    EXPECT_EQ(screen->SeekScene(5), 0);
}

TEST_F(MainScreenTest, ResultReachesThePictureAtEveryScene) {
    const std::vector<std::string> seq = fx.Sequence("t", 4);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[3]).c_str());
    // The probe inverts each channel. RunFilterChain(0) runs the chain in place, so the result is
    // ready without pumping.
    ProbeFilter* f = AddProbe();
    f->invert = true;
    screen->RunFilterChain(0);
    // Expected pixels from OpenCV, inverted as RGB.
    const std::string py =
        "import sys, cv2\n"
        "for p in sys.argv[1:]:\n"
        "    a = 255 - cv2.imread(p)[:, :, ::-1]\n"
        "    print(' '.join(str(int(v)) for v in (a[8, 0], a[8, 20], a[30, 40]) for v in v))\n";
    std::string out;
    std::vector<std::string> args(seq.begin(), seq.end());
    // KV_NEED_TOOLS covers the case where Python with cv2 is not available.
    KV_NEED_TOOLS("python3:cv2");
    ASSERT_EQ(kvtest::RunPython(py, args, &out), 0) << "OpenCV's reading failed";
    std::vector<std::string> lines;
    // The output is split at newlines, one line per file in sequence order.
    for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(out.substr(p, q - p));
    ASSERT_EQ(lines.size(), 4u);
    for (uint64_t s = 0; s < 4; ++s) {
        // Setting the position loads the scene and runs the chain, so the picture texture holds
        // that scene's filtered result.
        screen->sceneBar.SetPosition(s);
        const CFgTexture& t = screen->picture.texture;
        ASSERT_EQ(t.cellWidth, 64u);
        std::string got;
        for (auto [x, y] : {std::pair{0, 8}, std::pair{20, 8}, std::pair{40, 30}}) {
            // A texel's offset is (y x texWidth + x) x BytesPerTexel. texWidth can differ from the
            // cell width of 64, so rows are stepped by texWidth.
            const uint8_t* p = t.pixels + (static_cast<uint64_t>(y) * t.texWidth + x) * t.BytesPerTexel();
            for (int c = 0; c < 3; ++c) got += (got.empty() ? "" : " ") + std::to_string(p[c]);
        }
        EXPECT_EQ(got, lines[s]) << "scene " << s;
    }
}

TEST_F(MainScreenTest, AsynchronousResultIsShownByTheUserInterfaceThread) {
    const std::vector<std::string> seq = fx.Sequence("a", 3);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    ProbeFilter* f = AddProbe();
    f->invert = true;
    const int before = f->runs;
    const uint64_t sends = screen->picture.texture.sendCount;
    // Mode 1 runs the chain on the worker. The result reaches the texture only when the UI thread
    // handles the posted message, which is why the second wait pumps.
    screen->RunFilterChain(1);
    ASSERT_TRUE(kvtest::WaitFor("the chain run on the worker", [&] { return f->runs != before; }));
    EXPECT_TRUE(kvtest::WaitFor("the result sent to the picture", [&] {
        kvtest::Pump();
        return screen->picture.texture.sendCount != sends;
    }));
    // Scene 0 has red 20, so the inverted first byte is 235.
    EXPECT_EQ(screen->picture.texture.pixels[0], 255 - 20);
}

// The play loop's clock for the pace test: the scene bar's injected tick
// count and sleep read and advance it; each chain run and each paint of the
// main screen advance it by a fixed cost, so a paint the loop does not
// account for shows up as a slower pace.
std::atomic<uint32_t> g_PlayClock{0};
// Each scene costs 57 ms of chain time plus 10 ms of paint, 67 ms in all.
constexpr uint32_t kChainCost = 57, kPaintCost = 10;  // a 67 ms scene
// Both hooks use the same atomic counter, so sleeping simply moves the fake clock forward.
uint32_t PlayClockTick() { return g_PlayClock.load(); }
void PlayClockSleep(uint32_t ms) { g_PlayClock += ms; }
std::atomic<uint64_t> g_Paints{0};
// The wrapper counts a paint and charges its cost before calling the screen's own overlay, so the
// picture still draws normally.
void CountingOverlay(CFgScreen* screen, CFgFont* font, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                     int32_t f, int32_t g, int32_t h, int32_t zoom, void* data) {
    ++g_Paints;
    g_PlayClock += kPaintCost;
    CMainScreen::OnPictureOverlay(screen, font, a, b, c, d, e, f, g, h, zoom, data);
}

// The filter does nothing to the image; it only charges the chain cost to the clock on each run.
class CostlyFilter : public CImgFilter {
public:
    const wchar_t* GetName(const wchar_t*) override { return L"Costly"; }
    int32_t OnFilter(CImgBuff*, uint64_t, int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, uint32_t*,
                     uint32_t*) override {
        g_PlayClock += kChainCost;
        return 1;
    }
};

// Playing paints each scene once, and the loop sleeps only the rest of the
// interval, so a 67 ms scene plays at the set rate (or as fast as it can
// when the interval is shorter than the scene).
TEST_F(MainScreenTest, PlayingPaintsEachSceneOnceAtTheSetPace) {
    const int n = 6;
    const std::vector<std::string> seq = fx.Sequence("pace", n);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[n - 1]).c_str());
    // Mode 1 adds the filter to the chain and returns 1 on success.
    ASSERT_EQ(screen->AddFilterToChain(new CostlyFilter, 1), 1);
    screen->picture.overlayCallback = CountingOverlay;
    screen->sceneBar.tickCount = PlayClockTick;
    screen->sceneBar.sleep = PlayClockSleep;
    screen->sceneBar.frameSkip = 0;
    const auto tick = screen->sceneBar.tickCount;
    const auto sleep = screen->sceneBar.sleep;
    // Playing from scene 0 to scene 5 advances five scenes. At 66 ms the 67 ms scene is slower
    // than the interval, so the loop cannot sleep. At 133 and 333 ms it sleeps the remaining 66
    // and 266 ms.
    for (const uint64_t interval : {66u, 133u, 333u}) {
        SCOPED_TRACE(interval);
        // Each interval starts from scene 0 with pending messages drained, so the counters below
        // count only this play.
        ASSERT_EQ(screen->SeekScene(0), 1);
        kvtest::Pump();
        screen->sceneBar.msPerScene = interval;
        g_Paints = 0;
        g_PlayClock = 0;
        screen->sceneBar.Play(+1);
        EXPECT_EQ(screen->sceneBar.position, static_cast<uint64_t>(n - 1));
        kvtest::Pump();  // a redraw posted for a scene would be a paint too
        EXPECT_EQ(g_Paints.load(), static_cast<uint64_t>(n - 1));
        const double perScene = static_cast<double>(g_PlayClock.load()) / (n - 1);
        // The average time per scene must equal the larger of the interval and 67 ms. An extra
        // paint would add 10 ms and break the equality.
        EXPECT_EQ(perScene, static_cast<double>(std::max<uint64_t>(interval, kChainCost + kPaintCost)));
        std::printf("interval %llu ms: %.2f paints per scene, %.2f scenes/s\n",
                    static_cast<unsigned long long>(interval), static_cast<double>(g_Paints.load()) / (n - 1),
                    1000.0 / perScene);
    }
    screen->sceneBar.tickCount = tick;
    screen->sceneBar.sleep = sleep;
}

TEST_F(MainScreenTest, DestroyedDuringAnAsynchronousRun) {
    // Large frames and three inverting filters make the worker run long enough to still be going
    // when the screen is destroyed.
    const std::vector<std::string> seq = fx.Sequence("x", 3, 320, 240);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[2]).c_str());
    for (int i = 0; i < 3; ++i) AddProbe()->invert = true;
    screen->sceneBar.playDirection = 1;  // the reader decodes ahead
    screen->LoadFrame(0);
    screen->RunFilterChain(1);
    screen.reset();  // joins the worker and the reader before the images go
    SUCCEED();
}

// --- title ---

TEST(MainScreenReadout, FormatsPerModeAndDepth) {
    // FormatReadout is used without a screen here, so the pool is started and stopped around it by
    // hand.
    PoolStart();
    struct Case {
        int32_t format;
        uint32_t mode;
        std::function<void(CImgBuff&)> fill;
        const wchar_t* text;
    };
    // The cases cover both routes: mode 1 prints values as stored, and modes 2 to 7 convert.
    // Gray16 prints 4 hex digits and Gray32 prints 8. For 16-bit CMY, 0xFFFF minus each channel
    // gives FFFF, FFEF and 0000. For 16-bit CMYK, K = 0xFFFF - 0x3000 = CFFF, and C, M and Y are
    // each the maximum minus the channel: 2000, 1000 and 0000.
    const Case cases[] = {
        {kImgRgb8, 1, [](CImgBuff& b) { b.SetPixelRgb8(1, 2, 10, 20, 30); }, L" - 4core (1, 2) R:10 G:20 B:30"},
        {kImgGray16, 1, [](CImgBuff& b) { b.SetPixelGray16(1, 2, 0x1234); }, L" - 4core (1, 2) R:1234 G:1234 B:1234"},
        {kImgGray32, 1, [](CImgBuff& b) { b.SetPixelGray32(1, 2, 0x89ABCDEF); },
         L" - 4core (1, 2) R:89ABCDEF G:89ABCDEF B:89ABCDEF"},
        // Red: H 0; green: (0 - 0) x 42 / 255 + 84 = 84, printed 84 / 255 x 359.
        {kImgRgb8, 2, [](CImgBuff& b) { b.SetPixelRgb8(1, 2, 255, 0, 0); }, L" - 4core (1, 2) H:0 S:254 V:255"},
        {kImgRgb8, 2, [](CImgBuff& b) { b.SetPixelRgb8(1, 2, 0, 255, 0); }, L" - 4core (1, 2) H:118 S:254 V:255"},
        {kImgGray8, 2, [](CImgBuff& b) { b.SetPixelGray8(1, 2, 77); }, L" - 4core (1, 2) H:0 S:0 V:77"},
        {kImgRgb8, 3, [](CImgBuff& b) { b.SetPixelRgb8(1, 2, 10, 20, 30); }, L" - 4core (1, 2) C:245 M:235 Y:225"},
        {kImgRgb16, 3, [](CImgBuff& b) { b.SetPixelRgb16(1, 2, 0, 0x10, 0xFFFF); },
         L" - 4core (1, 2) C:FFFF M:FFEF Y:0000"},
        {kImgCmyk8, 4, [](CImgBuff& b) { b.SetPixelCmyk8(1, 2, 1, 2, 3, 4); }, L" - 4core (1, 2) C:1 M:2 Y:3 K:4"},
        {kImgRgb16, 4, [](CImgBuff& b) { b.SetPixelRgb16(1, 2, 0x1000, 0x2000, 0x3000); },
         L" - 4core (1, 2) C:2000 M:1000 Y:0000 K:CFFF"},
        {kImgRgb32, 4, [](CImgBuff& b) { b.SetPixelRgb32(1, 2, 0, 0, 0); },
         L" - 4core (1, 2) C:00000000 M:00000000 Y:00000000 K:FFFFFFFF"},
        {kImgXyz, 5, [](CImgBuff& b) { b.SetPixelXyz(1, 2, 0.25, 0.5, 0.125); },
         L" - 4core (1, 2) X:0.250000 Y:0.500000 Z:0.125000"},
        // Y = 0 is black: L* 0, no chroma, hue 0.
        {kImgXyz, 7, [](CImgBuff& b) { b.SetPixelXyz(1, 2, 0, 0, 0); },
         L" - 4core (1, 2) L*:0.000000 C*:0.000000 h:0"},
    };
    for (const Case& c : cases) {
        CImgBuff image;
        ASSERT_EQ(image.buffer->Create(4, 4, c.format), 1);
        c.fill(image);
        wchar_t out[kMainTitleMax];
        // The arguments are the point (1, 2), the picker mode and a thread count of 4, which shows
        // as "4core".
        CMainScreen::FormatReadout(out, kMainTitleMax, &image, 1, 2, c.mode, 4);
        EXPECT_STREQ(out, c.text) << c.format << "/" << c.mode;
        // Outside the result there is no readout.
        CMainScreen::FormatReadout(out, kMainTitleMax, &image, 4, 0, c.mode, 4);
        EXPECT_STREQ(out, L"");
    }
    PoolStop();
}

TEST_F(MainScreenTest, TitleShowsThreadsReadoutAndFileName) {
    const std::string still = fx.Solid("title.png", 50, 40, 200, 100, 50);
    screen->OpenFile(W(still).c_str());
    // Control point (0, 0) is not over the image, so the title has no readout and two spaces come
    // before the file name.
    screen->cursorX = 0;
    screen->cursorY = 0;
    screen->UpdateTitle();
    EXPECT_STREQ(screen->titleText, L"korvane 1.11.0 - 4core  title.png");
    int32_t x = ImageCenterX(), y = ImageCenterY();
    // Moving over the image centre adds its image coordinates and the pixel's RGB to the title.
    screen->OnMouseMove(x, y);
    screen->picture.ControlToImage(&x, &y);
    wchar_t expect[200];
    std::swprintf(expect, 200, L"korvane 1.11.0 - 4core (%d, %d) R:200 G:100 B:50  title.png", x, y);
    EXPECT_STREQ(screen->titleText, expect);
    // With the picker off (10) the readout is dropped at once, without another mouse move.
    screen->MenuCommand(g_ViewMenuItem, 10);  // picker off
    EXPECT_STREQ(screen->titleText, L"korvane 1.11.0 - 4core  title.png");
}

// --- opening documents ---

TEST_F(MainScreenTest, OpensStillsMadeByImageMagick) {
    struct Case {
        const char* name;
        const char* extra;
        int32_t format;
    };
    // The options make ImageMagick write each container with 8-bit RGB. The last case is a 16-bit
    // grey gradient, expected to open as kImgGray16.
    const Case cases[] = {
        {"a.png", "-define png:color-type=2", kImgRgb8}, {"b.jpg", "-quality 95", kImgRgb8},
        {"c.bmp", "-type TrueColor", kImgRgb8},          {"d.tif", "-compress none -depth 8", kImgRgb8},
        {"e.png", "-fx 'i/w*0.7+0.001' -colorspace Gray -depth 16", kImgGray16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case opens as a still: no movie file, a hidden scene bar, one scene, a copy kept
        // in stillImage, and no busy lock left behind.
        const std::string path = fx.Solid(c.name, 30, 20, 128, 64, 32, c.extra);
        screen->OpenFile(W(path).c_str());
        ASSERT_TRUE(screen->sourceImage.buffer->pixels);
        EXPECT_EQ(screen->sourceImage.buffer->format, c.format);
        EXPECT_EQ(screen->sourceImage.buffer->width, 30);
        EXPECT_EQ(screen->movieFile, nullptr);
        EXPECT_EQ(screen->sceneBarShown, 0u);
        EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
        EXPECT_STREQ(screen->documentPath, W(path).c_str());
        EXPECT_EQ(screen->stillImage.buffer->width, 30);
        EXPECT_EQ(screen->busyCount, 0u);
        EXPECT_EQ(screen->picture.ImageWidth(), 30);
    }
}

TEST_F(MainScreenTest, OpensSequencesAndFallsBackToOneFrame) {
    // Five sequence frames open as a movie with the scene bar shown and 3 bytes per source pixel.
    // No still copy is kept for a sequence.
    const std::vector<std::string> seq = fx.Sequence("q", 5);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[4]).c_str());
    ASSERT_NE(screen->movieFile, nullptr);
    EXPECT_EQ(screen->sceneBar.sceneCount, 5u);
    EXPECT_EQ(screen->sceneBarShown, 1u);
    EXPECT_EQ(screen->sidePanel.bytesPerPixel, 3u);
    EXPECT_EQ(screen->stillImage.buffer->pixels, nullptr);
    uint8_t r, g, b;
    // Scene 3 is the fourth file, with red 20 x 4 = 80.
    screen->sceneBar.SetPosition(3);
    screen->sourceImage.GetPixelRgb8(40, 40, &r, &g, &b);
    EXPECT_EQ(r, 80);
    // First and last the same file: a still.
    screen->OpenSequenceFiles(W(seq[1]).c_str(), W(seq[1]).c_str());
    EXPECT_EQ(screen->movieFile, nullptr);
    EXPECT_EQ(screen->sceneBarShown, 0u);
    ASSERT_TRUE(screen->sourceImage.buffer->pixels);
    screen->sourceImage.GetPixelRgb8(40, 40, &r, &g, &b);
    EXPECT_EQ(r, 40);
    // A file that does not open forgets the folders and shows nothing.
    {
        kvtest::ModalAnswers answers;
        screen->OpenFile(W(fx.dir().file("missing.png")).c_str());
    }
    EXPECT_EQ(screen->lastOpenPath, nullptr);
    EXPECT_EQ(screen->sourceImage.buffer->pixels, nullptr);
    EXPECT_STREQ(screen->documentPath, L"");
    EXPECT_EQ(screen->picture.ImageWidth(), 0);
}

TEST_F(MainScreenTest, PathPolicyDecidesTheRememberedFolders) {
    const std::string still = fx.Solid("pp.png", 8, 8, 1, 1, 1);
    const std::wstring path = W(still);
    // Every policy records the opened path as the open folder. Only policies 1 and 2 also set the
    // save folder, so it stays null under policy 0.
    for (uint32_t policy : {0u, 1u, 2u}) {
        SCOPED_TRACE(policy);
        delete[] screen->lastSavePath;
        screen->lastSavePath = nullptr;
        screen->saveSettings.pathPolicy = policy;
        screen->OpenFile(path.c_str());
        ASSERT_NE(screen->lastOpenPath, nullptr);
        EXPECT_STREQ(screen->lastOpenPath, path.c_str());
        EXPECT_EQ(screen->lastSavePath != nullptr, policy != 0);
    }
    wchar_t save[] = L"/tmp/saved";
    delete[] screen->lastSavePath;
    // Ten characters plus the terminator fit in the 16 allocated.
    screen->lastSavePath = new wchar_t[16];
    std::wcscpy(screen->lastSavePath, save);
    // Policy 0 keeps the two folders apart. Policy 1 starts saves in the open folder, and policy 2
    // starts opens in the save folder.
    screen->saveSettings.pathPolicy = 0;
    EXPECT_STREQ(screen->OpenStartFolder(), path.c_str());
    EXPECT_STREQ(screen->SaveStartFolder(), save);
    screen->saveSettings.pathPolicy = 1;
    EXPECT_STREQ(screen->SaveStartFolder(), path.c_str());
    screen->saveSettings.pathPolicy = 2;
    EXPECT_STREQ(screen->OpenStartFolder(), save);
}

TEST(MainScreenHelpers, ExtensionListsPathsAndThreads) {
    // JoinExtensionLists returns a new[] array that the caller frees. The lambda copies it into a
    // wstring first.
    auto join = [](const wchar_t* a, const wchar_t* b) {
        wchar_t* j = JoinExtensionLists(a, b);
        std::wstring s = j;
        delete[] j;
        return s;
    };
    // The lists are joined with a single space. An empty or null list adds nothing, so no stray
    // space appears.
    EXPECT_EQ(join(L"ozt", L"jpg jpeg"), L"ozt jpg jpeg");
    EXPECT_EQ(join(L"", L"avi mp4"), L"avi mp4");
    EXPECT_EQ(join(nullptr, nullptr), L"");
    // Paths are compared after ".." is resolved and symlinks are followed. Case is kept, and a
    // null path compares as -1.
    EXPECT_EQ(ComparePaths(L"/a/b/../c.png", L"/a/c.png"), 0);
    EXPECT_NE(ComparePaths(L"/a/C.png", L"/a/c.png"), 0);  // case counts
    EXPECT_EQ(ComparePaths(L"/a", nullptr), -1);
    kvtest::TempDir dir("paths");
    const std::string real = dir.file("real.png");
    kvtest::WriteFileBytes(real, "x");
    std::filesystem::create_symlink(real, dir.file("link.png"));
    EXPECT_EQ(ComparePaths(W(dir.file("link.png")).c_str(), W(real).c_str()), 0);
    // Each format has its own size per source pixel; 12 yields 0.
    EXPECT_EQ(SourceBytesPerPixel(kImgXyz), 24u);
    EXPECT_EQ(SourceBytesPerPixel(kImgGray32), 4u);
    EXPECT_EQ(SourceBytesPerPixel(12), 0u);
}

// The ozt module built into the program's plugin folder is loaded, and its
// extension comes before the built-in ones.
TEST_F(MainScreenTest, ImageModulesOfThePluginFolderComeFirst) {
    // The plug-in folder's ozt comes first in every list. The open list also keeps the built-in
    // ozt alongside avi and mp4.
    EXPECT_STREQ(screen->openExtensions, L"ozt jpg jpeg tif tiff png bmp dcm ozt avi mp4");
    EXPECT_STREQ(screen->stillExtensions, L"ozt jpg jpeg tif tiff png bmp dcm");
    EXPECT_STREQ(screen->multiPageExtensions, L"ozt tif tiff dcm");
    EXPECT_STREQ(screen->saveStillExtensions, L"ozt jpg jpeg tif tiff png bmp");
    EXPECT_STREQ(screen->saveMovieExtensions, L"ozt avi mp4");
    EXPECT_EQ(g_PluginMenuItem, -1);  // no filter plug-ins there
}

TEST_F(MainScreenTest, OpensAMultiFrameFileThroughItsImageModule) {
    const std::string path = fx.dir().file("clip.ozt");
    // Three 8 x 6 frames at 40 ms each, with reds 50, 100 and 150.
    ImageModuleStream* out = CreateModuleStream(W(path).c_str(), kModuleStreamMovie, 8, 6, 24, 3, 40);
    ASSERT_NE(out, nullptr);
    for (int k = 0; k < 3; ++k) {
        CImgBuff frame;
        ASSERT_TRUE(frame.buffer->Create(8, 6, kImgRgb8));
        std::memset(frame.buffer->pixels, 50 * (k + 1), 8 * 6 * 3);
        ASSERT_EQ(WriteModuleFrame(out, &frame), 1);
    }
    ASSERT_EQ(CloseModuleStream(out), 1);
    screen->OpenFile(W(path).c_str());
    // A module stream is read through moduleStream, not movieFile, and its 40 ms frame time is
    // taken as the movie rate.
    ASSERT_NE(screen->moduleStream, nullptr);
    EXPECT_EQ(screen->movieFile, nullptr);
    EXPECT_EQ(screen->sceneBar.sceneCount, 3u);
    EXPECT_EQ(screen->movieMsPerFrame, 40u);
    uint8_t r, g, b;
    screen->sourceImage.GetPixelRgb8(1, 1, &r, &g, &b);
    EXPECT_EQ(r, 50);
    // Scene 2 reads the third frame, red 150, and the side panel reports frame 2.
    ASSERT_EQ(screen->sceneBar.SetPosition(2), 1);
    screen->sourceImage.GetPixelRgb8(1, 1, &r, &g, &b);
    EXPECT_EQ(r, 150);
    EXPECT_EQ(screen->sidePanel.GetCurrentFrame(), 2u);
    // Another document closes the stream.
    screen->OpenFile(W(fx.Solid("after.png", 4, 4, 1, 2, 3)).c_str());
    EXPECT_EQ(screen->moduleStream, nullptr);
}

// A stream's time per frame beyond any settable interval is not taken as
// the playing rate: it would stall the play loop and overflow a movie save.
TEST_F(MainScreenTest, AModuleRateBeyondAnyIntervalIsIgnored) {
    const uint64_t before = screen->sceneBar.msPerScene;
    // Both the first value past kMaxMsPerFrame and the 32-bit maximum are refused. The same path
    // is rewritten on each pass.
    for (uint64_t time : {kMaxMsPerFrame + 1, uint64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(time);
        const std::string path = fx.dir().file("slow.ozt");
        ImageModuleStream* out = CreateModuleStream(W(path).c_str(), kModuleStreamMovie, 4, 4, 8, 2, time);
        ASSERT_NE(out, nullptr);
        for (int k = 0; k < 2; ++k) {
            CImgBuff frame;
            ASSERT_TRUE(frame.buffer->Create(4, 4, kImgGray8));
            std::memset(frame.buffer->pixels, k, 16);
            ASSERT_EQ(WriteModuleFrame(out, &frame), 1);
        }
        ASSERT_EQ(CloseModuleStream(out), 1);
        screen->OpenFile(W(path).c_str());
        ASSERT_NE(screen->moduleStream, nullptr);
        // A refused rate leaves movieMsPerFrame at 0 and the scene bar's interval as it was.
        EXPECT_EQ(screen->movieMsPerFrame, 0u);
        EXPECT_EQ(screen->sceneBar.msPerScene, before);
    }
}

TEST_F(MainScreenTest, InfoMessage) {
    screen->SetLanguage(L"en");
    kvtest::ModalAnswers answers;
    // The first call has no image, so only the not-open message is shown.
    screen->ShowInfo();
    const std::string still = fx.Solid("info.png", 33, 22, 10, 20, 30);
    screen->OpenFile(W(still).c_str());
    screen->ShowInfo();
    // A frame time of 16 ms adds a rate of 1000 / 16 = 62.5, printed as 62fps.
    screen->movieMsPerFrame = 16;
    screen->ShowInfo();
    ASSERT_EQ(answers.messages.size(), 3u);
    EXPECT_EQ(answers.messages[0], L"image is not open");
    EXPECT_EQ(answers.messages[1], L"W:33 H:22 24bit color");
    EXPECT_EQ(answers.messages[2], L"W:33 H:22 24bit color 62fps");
}

// --- the whole program ---

// Chooses "Open multi file" (row 4) in the File popup and lets the file
// selections and message boxes be answered by `answers`.
struct MenuThenFiles {
    // The hook installed before this one is kept and called for every modal that is not a menu,
    // with the answers as its user data.
    FgModalStartHook answerHook = nullptr;
    kvtest::ModalAnswers* answers = nullptr;
    int menus = 0;
    // A menu popup is answered by posting a move, a press and a release on row 4. y = 2 + 16 x 4 +
    // 7 = 73 is 7 px into the fifth 16-px row below a 2-px top, and that row is "Open multi file".
    static void Hook(CFgScreen* screen, void* user) {
        auto* self = static_cast<MenuThenFiles*>(user);
        if (dynamic_cast<CFgUIMenu*>(screen)) {
            ++self->menus;
            const int32_t y = 2 + 16 * 4 + 7;
            PlatPostTestMouse(screen->window, kPlatMsgMouseMove, 10, y);
            PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, 10, y);
            PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, 10, y);
            return;
        }
        if (self->answerHook) self->answerHook(screen, self->answers);
    }
};

TEST_F(MainScreenTest, OpenMultiFileFromTheMenuPlaySaveAndClose) {
    // The answers supply the first and last of six 320 x 240 files, in that order, for the two
    // file selections.
    const std::vector<std::string> seq = fx.Sequence("e2e", 6, 320, 240);
    screen->ShowSidePanel();
    kvtest::ModalAnswers answers({W(seq[0]), W(seq[5])});
    MenuThenFiles script;
    script.answers = &answers;
    // FgSetModalStartHook returns the hook it replaces. That is the answers' hook, which the
    // script calls for the file selections.
    script.answerHook = FgSetModalStartHook(&MenuThenFiles::Hook, &script);
    // Press and release on "File" in the menu bar.
    PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, 12, 6);
    PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, 12, 6);
    kvtest::Pump();
    // The previous hook is put back with the answers as user data, so later modals are no longer
    // sent to the script.
    FgSetModalStartHook(script.answerHook, &answers);
    EXPECT_EQ(script.menus, 1);
    ASSERT_NE(screen->movieFile, nullptr);
    EXPECT_EQ(screen->sceneBar.sceneCount, 6u);
    AddProbe()->invert = true;
    // Play: the play button's loop shows every scene in turn, the reader
    // decoding ahead, and stops at the last.
    const SceneBarElement& play = screen->sceneBar.elements[kScenePlayForward];
    PlatPostTestMouse(screen->window, kPlatMsgMouseMove, play.x + 16, play.y + 16);
    PlatPostTestMouse(screen->window, kPlatMsgLButtonDown, play.x + 16, play.y + 16);
    PlatPostTestMouse(screen->window, kPlatMsgLButtonUp, play.x + 16, play.y + 16);
    kvtest::Pump();
    EXPECT_EQ(screen->sceneBar.position, 5u);
    EXPECT_EQ(screen->sceneBar.playDirection, 0);
    // At least four of the five advances must come from frames the reader had already decoded
    // ahead.
    EXPECT_GE(screen->prefetch.hits, 4u);
    uint8_t r, g, b;
    screen->sourceImage.GetPixelRgb8(100, 100, &r, &g, &b);
    // Scene 5 source red is 20 x 6 = 120; the source image is read before the inverting filter.
    EXPECT_EQ(r, 120);
    const PlatFrame frame = kvtest::CaptureFrame(*screen, *screen);
    ASSERT_EQ(frame.width, 640);
    kvtest::SaveScreenshot(frame, "main-screen");
    // Close: the close box ends the loop.
    PlatPostMessage(screen->window, kPlatMsgClose);
    FgRunMessageLoop(screen.get());
    EXPECT_EQ(g_QuitRequested.load(), 1u);
    screen.reset();
    // The global is cleared so that later tests do not start with a quit already requested.
    g_QuitRequested = 0;
}

}  // namespace

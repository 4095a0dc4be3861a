// The 2D tracking filter's panel: trail display, ID list, the three tabs
// (register, track, edit), the run buttons and their runs, STEP, the answers
// to a manual click, the ID editing commands, track files and the table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "filters/analysis/lf_track2d.h"
#include "filters/analysis/sequence_run.h"
#include "filters/analysis/track_hsv.h"
#include "filters/analysis/track_pat.h"
#include "filters/core/filterctrl.h"
#include "filters/processing/panel_rules.h"
#include "media/codec.h"
#include "platform/utf8.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_screen.h"

namespace {

// Panel geometry: left column (trail display and ID list), tabs at the
// right, the file buttons below them.
constexpr int32_t kLeftX = 4, kLeftW = 104;
// The tab page and the DATA, LOAD and SAVE buttons below it all start at kTabX, so they line up
// with the page's left edge.
constexpr int32_t kTabX = 112, kTabY = 4, kTabW = 274, kTabH = 248;

}  // namespace

// Each control gets this object as its data pointer, and its callback is a lambda with no captures
// that casts that pointer back. The controls start from the stored settings, so a reopened panel
// shows the last values.
CLfTrack2d::CLfTrack2d(uint32_t engine) {
    // Any nonzero engine number becomes 1. For example, 5 gives 1, which picks panels[1] in
    // EnginePanel; 0 picks panels[0].
    engine_ = engine ? 1 : 0;
    engineIndex.Set(engine_.load());

    traceGroup.label = L"trace";
    idCheck.checked = dispId.Get();
    allSceneCheck.checked = lineAll.Get();
    idCheck.data = allSceneCheck.data = this;
    idCheck.callback = [](CFgUIChkButton* b, void* d) {
        auto* f = static_cast<CLfTrack2d*>(d);
        f->dispId.Set(b->checked ? 1 : 0);
        f->UpdateControls();
        f->RedrawPicture();
    };
    allSceneCheck.callback = [](CFgUIChkButton* b, void* d) {
        auto* f = static_cast<CLfTrack2d*>(d);
        f->lineAll.Set(b->checked ? 1 : 0);
        f->UpdateControls();
        f->RedrawPicture();
    };
    lineBar.orientation = kFgBarHorizontal;
    lineBar.minimum = 0;
    lineBar.maximum = 30;
    lineBar.page = 1;
    lineBar.position = lineLen.Get();
    lineBar.data = this;
    // The bar's range is 0 to 30, and the stored length is clamped to that range again. For
    // example, a value of 45 is stored as 30.
    lineBar.callback = [](CFgUIScrollBar*, void* d, int32_t v) {
        auto* f = static_cast<CLfTrack2d*>(d);
        f->lineLen.Set(std::clamp(v, 0, 30));
        f->RedrawPicture();
    };
    idList.data = this;
    idList.callback = [](CFgUIList*, void* d, int32_t item) { static_cast<CLfTrack2d*>(d)->ListChanged(item); };

    predictCheck.checked = activeScope.Get();
    reversCheck.checked = revers.Get();
    predictCheck.data = reversCheck.data = this;
    predictCheck.callback = [](CFgUIChkButton* b, void* d) {
        static_cast<CLfTrack2d*>(d)->activeScope.Set(b->checked ? 1 : 0);
    };
    // Reversing the direction changes the result for the current frame, so the picture is computed
    // again.
    reversCheck.callback = [](CFgUIChkButton* b, void* d) {
        auto* f = static_cast<CLfTrack2d*>(d);
        f->revers.Set(b->checked ? 1 : 0);
        f->Rerun(0);
    };
    // orderRadios[0] leads the group, and the stored order picks which of the three buttons is
    // selected: 0 is by scene, 1 is by ID and 2 is only ID.
    orderRadios[0].AddToGroup(&orderRadios[1]);
    orderRadios[0].AddToGroup(&orderRadios[2]);
    orderRadios[0].SelectInGroup(trackOrder.Get(), 0);
    for (CFgUIChkButton& r : orderRadios) {
        r.data = this;
        r.callback = [](CFgUIChkButton* b, void* d) {
            auto* f = static_cast<CLfTrack2d*>(d);
            // A member reads the selection from its leader. The leader itself has no leader, so it
            // reads its own group selection.
            f->trackOrder.Set((b->leader ? b->leader : b)->GetGroupSelection());
        };
    }

    // One dispatcher for every command button.
    for (CFgUIButton* button : {&delButton, &stepButton, &autoButton, &manualButton, &skipButton, &noDataButton,
                                &lostButton, &eraseButton, &splitButton, &concatButton, &dataButton, &loadButton,
                                &saveButton}) {
        button->data = this;
        // The pressed button is compared by address with each member, so a single function serves
        // all thirteen buttons.
        button->callback = [](CFgUIButton* pressed, void* d) {
            auto* f = static_cast<CLfTrack2d*>(d);
            if (pressed == &f->delButton) f->DeleteId();
            else if (pressed == &f->stepButton) f->StepTracking();
            else if (pressed == &f->autoButton) f->RunTracking(0);
            else if (pressed == &f->manualButton) f->RunTracking(1);
            else if (pressed == &f->skipButton) f->AnswerSkip();
            else if (pressed == &f->noDataButton) f->AnswerNoData();
            else if (pressed == &f->lostButton) f->AnswerLost();
            else if (pressed == &f->eraseButton) f->EraseData();
            else if (pressed == &f->splitButton) f->SplitId();
            else if (pressed == &f->concatButton) f->ConcatId();
            else if (pressed == &f->dataButton) f->ShowTable();
            else if (pressed == &f->loadButton) f->LoadTrackFile();
            else if (pressed == &f->saveButton) f->SaveTrackFile();
        };
    }

    // The tabs are added in the order register, track, edit. AddControl ties each control to one
    // page, so it is shown only with that page.
    tabs.AddTab(L"登録");
    tabs.AddTab(L"追跡");
    tabs.AddTab(L"修正");
    tabs.AddControl(kTabRegist, &delButton);
    for (CFgUIObj* o : std::initializer_list<CFgUIObj*>{&predictCheck, &reversCheck, &orderRadios[0], &orderRadios[1],
                                                        &orderRadios[2], &stepButton, &autoButton, &manualButton,
                                                        &skipButton, &noDataButton, &lostButton})
        tabs.AddControl(kTabTrack, o);
    for (CFgUIObj* o : std::initializer_list<CFgUIObj*>{
             &eraseIdLabel, &eraseIdEdit, &eraseSceneLabel, &eraseFirstEdit, &eraseTildeLabel, &eraseLastEdit,
             &eraseButton, &splitIdLabel, &splitIdEdit, &splitSceneLabel, &splitFrameEdit, &splitButton, &id1Label,
             &id1Edit, &id2Label, &id2Edit, &concatButton})
        tabs.AddControl(kTabEdit, o);
    tabs.data = this;
    tabs.callback = [](CFgUITab*, void* d, int32_t now, int32_t) { static_cast<CLfTrack2d*>(d)->TabChanged(now); };
    // Controls are attached only after all of them were given to their pages.
    AttachControls();
    tabs.SelectTab(kTabRegist, 1);

    // The engines' panels add their controls to this dialog, hidden.
    panels[0] = new (std::nothrow) CPanelHSV(this, this);
    // With std::nothrow a failed allocation leaves a null slot. The loop skips it, and EnginePanel
    // returns a placeholder in its place.
    panels[1] = new (std::nothrow) CPanelPAT(this, this);
    for (CTrackPanel* p : panels) {
        if (!p) continue;
        p->change = PanelChanged;
        p->changeUser = this;
    }
    // Applying the options computes the current frame again with the new settings.
    optionsUi.apply = [](void* user) { static_cast<CLfTrack2d*>(user)->Rerun(0); };
    optionsUi.applyUser = this;

    // The grid asks for each cell's text through TableCallback and does not store the text itself.
    tableWindow.grid.textCallback = TableCallback;
    tableWindow.grid.callbackData = this;
    // A unit may hold a comma.
    tableWindow.quoteFields = 1;
    // The list begins with ALL, followed by one entry for each target already present.
    RebuildIdList();
    UpdateControls();
}

// A static placeholder panel is returned when the chosen engine's panel could not be allocated, so
// callers never receive null. The placeholder is shared by every instance.
CTrackPanel* CLfTrack2d::EnginePanel() const {
    static CTrackPanel none;  // stands in for a panel that could not be made
    CTrackPanel* p = panels[engine_.load() ? 1 : 0];
    return p ? p : &none;
}

// The spec is rebuilt on each call, so the AUTO and MANUAL labels follow the run state. With a
// font height of 14, the page content starts at X = 114 and Y = 4 + 7 + 14 = 25, just below the
// tab labels.
PanelSpec CLfTrack2d::Panel() {
    const bool jp = Japanese();
    const int32_t f = static_cast<int32_t>(font.height ? font.height : 14);
    const int32_t X = kTabX + 2, Y = kTabY + 7 + f;
    const wchar_t* cancelLabel = jp ? L"中止" : L"CANCEL";
    // During an automatic run only AUTO reads CANCEL, and during a manual run only MANUAL reads
    // CANCEL.
    const bool r = Running(), m = manualRun.load() != 0;
    const wchar_t* english = Engine() ? L"2D pattern tracking" : L"2D hsv tracking";
    const wchar_t* japanese = Engine() ? L"2D パターン追跡" : L"2D HSV追跡";
    // lineText_ holds at most 64 wide characters, including the terminator.
    std::swprintf(lineText_, 64, L"%ls", jp ? L"軌跡長" : L"line length");
    return {english, japanese, 390, 292, 390, 292,
            {
                {&traceGroup, kLeftX, 4, kLeftW, 104, nullptr, nullptr},
                {&idCheck, kLeftX + 4, 22, kLeftW - 6, 20, L"id", L"ID表示"},
                {&allSceneCheck, kLeftX + 4, 42, kLeftW - 6, 20, L"all scene", L"全てのシーン"},
                {&lineLabel, kLeftX + 6, 62, kLeftW - 12, 20, L"line length", L"軌跡長"},
                {&lineBar, kLeftX + 6, 82, kLeftW - 12, 18, nullptr, nullptr},
                {&idList, kLeftX, 116, kLeftW, 168, nullptr, nullptr},
                {&tabs, kTabX, kTabY, kTabW, kTabH, nullptr, nullptr},
                {&delButton, X + 8, kTabY + kTabH - 34, 88, 24, L"DEL ID", L"ID削除"},
                {&predictCheck, X + 8, Y + 6, 200, 20, L"prediction frame", L"予測フレーム"},
                {&reversCheck, X + 8, Y + 26, 200, 20, L"revers", L"逆方向処理"},
                {&orderRadios[0], X + 8, Y + 50, 92, 20, L"by scene", L"シーン毎"},
                {&orderRadios[1], X + 102, Y + 50, 70, 20, L"by id", L"ID毎"},
                {&orderRadios[2], X + 174, Y + 50, 90, 20, L"only id", L"単独ID"},
                {&stepButton, X + 8, Y + 78, 112, 24, L"STEP", L"ステップ処理"},
                {&autoButton, X + 8, Y + 108, 112, 24, r && !m ? cancelLabel : L"AUTO TRACK",
                 r && !m ? cancelLabel : L"自動追跡"},
                {&manualButton, X + 124, Y + 108, 112, 24, r && m ? cancelLabel : L"MANUAL TRACK",
                 r && m ? cancelLabel : L"マニュアル追跡"},
                {&skipButton, X + 8, Y + 142, 74, 24, L"SKIP", L"スキップ"},
                {&noDataButton, X + 85, Y + 142, 74, 24, L"NO DATA", L"データ無し"},
                {&lostButton, X + 162, Y + 142, 74, 24, L"LOST", L"消失"},
                {&eraseIdLabel, X + 8, Y + 8, 26, 20, L"id", L"ID"},
                {&eraseIdEdit, X + 36, Y + 8, 40, 20, nullptr, nullptr},
                {&eraseSceneLabel, X + 82, Y + 8, 40, 20, L"scene", L"シーン"},
                {&eraseFirstEdit, X + 124, Y + 8, 46, 20, nullptr, nullptr},
                {&eraseTildeLabel, X + 172, Y + 8, 14, 20, L"-", L"～"},
                {&eraseLastEdit, X + 188, Y + 8, 46, 20, nullptr, nullptr},
                {&eraseButton, X + 124, Y + 32, 110, 22, L"DATA ERASE", L"データ削除"},
                {&splitIdLabel, X + 8, Y + 66, 26, 20, L"id", L"ID"},
                {&splitIdEdit, X + 36, Y + 66, 40, 20, nullptr, nullptr},
                {&splitSceneLabel, X + 82, Y + 66, 104, 20, L"after the scene", L"シーン以降"},
                {&splitFrameEdit, X + 188, Y + 66, 46, 20, nullptr, nullptr},
                {&splitButton, X + 124, Y + 90, 110, 22, L"SPLIT ID", L"ID分割"},
                {&id1Label, X + 8, Y + 124, 30, 20, L"id1", L"ID1"},
                {&id1Edit, X + 40, Y + 124, 40, 20, nullptr, nullptr},
                {&id2Label, X + 86, Y + 124, 30, 20, L"id2", L"ID2"},
                {&id2Edit, X + 118, Y + 124, 40, 20, nullptr, nullptr},
                {&concatButton, X + 124, Y + 148, 110, 22, L"CONCAT ID", L"ID結合"},
                {&dataButton, kTabX, 260, 86, 24, L"DATA", L"データ"},
                {&loadButton, kTabX + 94, 260, 86, 24, L"LOAD", L"ロード"},
                {&saveButton, kTabX + 188, 260, 86, 24, L"SAVE", L"セーブ"},
            }};
}

// --- showing and language ---

void CLfTrack2d::ShowUi(int32_t show, CFgScreen* parentScreen) {
    // Hiding closes the table and options windows and cancels any pending add on the engine panel.
    // The engine panel is then laid out hidden before the dialog itself is hidden.
    if (!show) {
        if (tableWindow.window) tableWindow.Destroy();
        if (optionsUi.window) optionsUi.Destroy();
        EnginePanel()->CancelAdd();
        EnginePanel()->Layout(0, 0, 0, 0, 0, language.c_str());
        CDialogFilterBase::ShowUi(0, parentScreen);
        return;
    }
    // The tab and group labels are set only when the panel goes from hidden to shown.
    const bool wasShown = PanelShown();
    if (!wasShown) {
        const bool jp = Japanese();
        tabs.SetTabLabel(kTabRegist, jp ? L"登録" : L"regist");
        tabs.SetTabLabel(kTabTrack, jp ? L"追跡" : L"track");
        tabs.SetTabLabel(kTabEdit, jp ? L"修正" : L"edit");
        traceGroup.label = jp ? L"軌跡" : L"trace";
    }
    CDialogFilterBase::ShowUi(1, parentScreen);
    // Nothing more is done if the panel was already shown or did not appear.
    if (wasShown || !PanelShown()) return;
    // Each showing starts on the first tab.
    if (tabs.current != kTabRegist) {
        // Otherwise the first tab is already current, so the state and the engine layout are set
        // directly here.
        tabs.SelectTab(kTabRegist, 0);
    } else {
        currentTab_ = kTabRegist;
        LayoutEngine();
    }
    UpdateControls();
    // A table that was open during a language change is opened again with the rectangle noted in
    // OnLang.
    if (tableNoted_) {
        tableNoted_ = false;
        OpenTable(tableX_, tableY_, tableW_, tableH_);
    }
}

// When the table is open, its position and size are noted so that ShowUi can reopen it in the same
// place.
void CLfTrack2d::OnLang(const wchar_t* languageCode) {
    if (tableWindow.window) {
        tableWindow.SetLanguage(languageCode);
        tableNoted_ = true;
        tableX_ = tableWindow.x;
        tableY_ = tableWindow.y;
        tableW_ = static_cast<int32_t>(tableWindow.width);
        tableH_ = static_cast<int32_t>(tableWindow.height);
    }
    optionsUi.Relabel(languageCode);
    CImgFilter::OnLang(languageCode);
}

// The engine's controls are visible only while the panel is shown, the register tab is current and
// the page rectangle could be read. In every other case they are laid out hidden.
void CLfTrack2d::LayoutEngine() {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    const bool show = PanelShown() && currentTab_.load() == kTabRegist &&
                      tabs.GetPageRect(&left, &top, &right, &bottom);
    EnginePanel()->Layout(show ? 1 : 0, left, top, right, bottom, language.c_str());
    // The engine's controls are placed after the window was made to fit.
    if (show) RefitTexts(0);
}

// A pending add is cancelled and the list is matched to the target count before the tab state
// changes.
void CLfTrack2d::TabChanged(int32_t tab) {
    EnginePanel()->CancelAdd();
    SyncIdList();
    // The stored tab is kept between 0 and 2. For example, 5 is stored as 2.
    currentTab_ = static_cast<uint32_t>(std::clamp(tab, 0, 2));
    const int32_t s = ValidSelection();
    if (tab == kTabRegist && s >= 0) {
        // The GL lock is taken before the filter's own lock here.
        CriticalSectionLock gl(g_GlLock);  // the panel repaints: before the own lock
        CriticalSectionLock hold(lock);
        EnginePanel()->LoadFromTrack(targets[s]);
    }
    LayoutEngine();
    // Leaving the register tab resets the engine panel.
    if (tab != kTabRegist) EnginePanel()->Reset();
    if (PanelShown()) CFgUICtrl::Redraw();
    Rerun(1);
}

// Only the first panel writes its settings back, and only into a selected target whose kind is 1.
// Every change, from either panel, computes the frame again.
void CLfTrack2d::PanelChanged(CTrackPanel* panel, void* user) {
    auto* f = static_cast<CLfTrack2d*>(user);
    if (panel == f->panels[0]) {
        const int32_t s = f->ValidSelection();
        if (s >= 0 && f->targets[s]->kind == 1) panel->StoreToTrack(f->targets[s]);
    }
    f->Rerun(0);
}

// --- control states ---

void CLfTrack2d::UpdateControls() {
    // r means a run is active, m means a manual click is awaited and x means the run is manual.
    // During an automatic run (r=1, m=0, x=0), only AUTO is enabled and it acts as CANCEL. During
    // a manual run waiting for a click (r=1, m=1, x=1), MANUAL, SKIP, NO DATA and LOST are
    // enabled. During a step waiting for a click (r=0, m=1, x=0), only SKIP and NO DATA are
    // enabled.
    const bool r = Running(), m = manualWait.load() != 0, x = manualRun.load() != 0;
    const bool idle = !r && !m;
    for (CFgUIObj* o : std::initializer_list<CFgUIObj*>{
             &traceGroup, &idCheck, &allSceneCheck, &lineLabel, &idList, &tabs, &predictCheck, &reversCheck,
             &orderRadios[0], &orderRadios[1], &orderRadios[2], &stepButton, &dataButton, &loadButton, &saveButton})
        SetControlEnabled(this, o, idle);
    // The length bar is disabled while all scenes are drawn.
    SetControlEnabled(this, &lineBar, idle && !allSceneCheck.checked);
    SetControlEnabled(this, &autoButton, !x && (r || !m));
    SetControlEnabled(this, &manualButton, (x || !r) && (r || !m));
    SetControlEnabled(this, &skipButton, m || x);
    SetControlEnabled(this, &noDataButton, m || x);
    SetControlEnabled(this, &lostButton, (m || x) && r);
    if (PanelShown()) CFgUICtrl::Redraw();
}

// --- ID list ---

void CLfTrack2d::RebuildIdList() {
    // Filled without repainting: one repaint at the end, however many
    // targets a track file brought.
    idList.RemoveAllItems(2, 0);
    // Entry 0 is ALL. Each entry after it carries its target index as item data.
    idList.InsertItem(-1, L"ALL", 0, 0);
    for (int32_t i = 0; i < targetCount; ++i) AppendIdEntry(i, 0);
    idList.SetItemSelected(0, 1);
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CLfTrack2d::AppendIdEntry(int32_t index, int32_t redraw) {
    // Entries stay numbered 1 ... n: one is added only for the next number.
    if (index + 1 != idList.Count()) return;
    wchar_t text[24];
    std::swprintf(text, 24, L"%d", index + 1);
    idList.InsertItem(-1, text, static_cast<uint32_t>(index), redraw && PanelShown() ? 1 : 0);
}

// Entries are trimmed or appended until the list holds targetCount + 1 items. It is repainted only
// if the count changed.
void CLfTrack2d::SyncIdList() {
    const int32_t before = idList.Count();
    if (idList.Count() == 0) idList.InsertItem(-1, L"ALL", 0, 0);
    while (idList.Count() > targetCount + 1) idList.DeleteItem(idList.Count() - 1);
    while (idList.Count() < targetCount + 1) AppendIdEntry(idList.Count() - 1, 0);
    if (idList.Count() != before && PanelShown()) idList.RedrawParent();
}

// Selecting ALL clears every ID entry, and selecting an ID clears ALL, so the two kinds of
// selection never stay mixed.
void CLfTrack2d::ListChanged(int32_t item) {
    if (item < 0 || item >= idList.Count()) return;
    if (item == 0) {
        if (idList.items[0].selected)
            for (int32_t i = 1; i < idList.Count(); ++i) idList.SetItemSelected(i, 0);
    } else if (idList.items[static_cast<size_t>(item)].selected) {
        idList.SetItemSelected(0, 0);
    }
    UpdateControls();
    RedrawPicture();
}

// --- runs ---

void CLfTrack2d::RunTracking(int32_t manual) {
    // While a run is active, the same button cancels it. Setting manualDone also releases a loop
    // that is waiting for a click.
    if (Running()) {
        // The run button cancels; a waiting manual click ends too.
        cancel = 1;
        if (run_) run_->Cancel();
        manualDone = 1;
        return;
    }
    // No run starts while a click is awaited, while a step is active, or when there is no host
    // chain.
    if (manualWait.load() || stepping.load() || !Chain()) return;
    const bool jp = Japanese();
    mouseMode = kMouseNone;
    EnginePanel()->CancelAdd();
    SyncIdList();
    GrowTable();
    const int32_t order = Order();
    // In only-ID mode the selected target is the one tracked. For the other orders -1 is passed.
    const int32_t only = order == 2 ? ValidSelection() : -1;
    // "only id" without a selected target has nothing to track.
    if (order == 2 && only < 0) return;
    // The run object lives on this stack frame. run_ points to it only until End, and is cleared
    // before the method returns.
    CSequenceRun run(this);
    const CSequenceRun::BeginResult begun =
        run.Begin(manual ? &manualButton : &autoButton, jp ? L"中止" : L"CANCEL");
    // A busy run is ignored without a message. Any other failure to start is reported as a lack of
    // memory.
    if (begun == CSequenceRun::kBusy) return;
    if (begun != CSequenceRun::kStarted) {
        ShowMessage(L"メモリー不足です", L"poor memory", true);
        return;
    }
    run_ = &run;
    cancel = 0;
    ClearCancel();
    running = 1;
    manualRun = manual ? 1 : 0;
    UpdateControls();

    // Order 0 (or less) tracks scene by scene. Orders 1 and 2 track ID by ID, with only set to -1
    // for order 1.
    if (order <= 0)
        TrackByScene(Step(), Predict(), manual);
    else
        TrackById(Step(), Predict(), only, manual);

    // After the run, the last tracked target becomes the selection if it is valid. Otherwise the
    // first target is selected, or none if there are no targets.
    const int32_t current = currentTarget.load();
    if (current >= 0 && current < targetCount) selected = current;
    if (ValidSelection() < 0) selected = targetCount > 0 ? 0 : -1;
    runImage_.FreePixels();
    const bool canceled = cancel.load() || run.Canceled();
    // A program that is quitting shows no message: nothing would answer it.
    if (canceled && !g_QuitRequested.load()) ShowMessage(L"中止しました", L"canceled", false);
    // The run is ended before the flags are cleared, and the flags are cleared before the controls
    // are updated and the frame is computed again.
    run.End();
    run_ = nullptr;
    running = 0;
    manualRun = 0;
    cancel = 0;
    manualWait = 0;
    UpdateControls();
    if (PanelShown()) CFgUICtrl::Redraw();
    Rerun(0);
    SizeTable();
}

void CLfTrack2d::StepTracking() {
    if (Running() || stepping.load() || manualWait.load() || !Chain()) return;
    GrowTable();
    const int32_t s = ValidSelection();
    // A step needs at least one target, at least one table row and a valid selection.
    if (targetCount == 0 || table.Rows() == 0 || s < 0) return;
    CFilterCtrl* host = Chain();
    // The host stays locked while the step (and a manual click in it) lasts:
    // no other source or filter change can take the targets away.
    stepping = 1;
    host->LockUi(1, this);
    // The host's frame number is clamped to INT32_MAX before it narrows to int32_t.
    const int32_t f = static_cast<int32_t>(std::min<uint64_t>(host->GetCurrentFrame(), INT32_MAX));
    CImgBuff image;
    // Tracking works on a copy of the work image, so the step is not affected if the shown image
    // changes meanwhile.
    image.CopyFrom(GetWorkImage());
    cancel = 0;
    ClearCancel();
    const int32_t step = Step();
    TrackTarget(&image, s, f, step, Predict(), 0);
    {
        CriticalSectionLock hold(lock);
        // The index is checked against the count under the lock before the target's lost flag is
        // cleared.
        if (s < targetCount) targets[s]->lost = 0;
    }
    const int64_t rows = table.Rows();
    const int32_t last = targetCount - 1;
    const int64_t next = static_cast<int64_t>(f) + step;
    const bool inside = next >= 0 && next < rows;
    const int32_t order = Order();
    bool end = false;
    int32_t nextId = s;
    int64_t nextFrame = f;
    // Choosing the next step, with 100 rows and a step of 1 at frame 99: order 1 moves from ID 1
    // to ID 2 at frame 0 (or at the last row when the step is negative), while order 2 ends. For
    // order 0, IDs advance within the same frame; after the last ID, the step wraps to ID 1 on the
    // next frame, or ends when there is no next frame.
    if (order == 1 || order == 2) {
        if (inside) {
            nextFrame = next;
        } else if (order == 1 && s < last) {
            nextId = s + 1;
            nextFrame = step > 0 ? 0 : rows - 1;
        } else {
            end = true;
        }
    } else if (s >= last) {
        if (inside) {
            nextFrame = next;
            nextId = 0;
        } else {
            end = true;
        }
    } else {
        nextId = s + 1;
    }
    if (!end) {
        SelectTarget(nextId);
        // Seeking to a new frame recomputes it, so Rerun is needed only when the frame stays the
        // same.
        if (nextFrame != f)
            host->Seek(static_cast<uint64_t>(nextFrame));
        else
            Rerun(0);
    }
    RepaintTable();
    // The host is unlocked only after the table is repainted.
    host->LockUi(0, this);
    stepping = 0;
    cancel = 0;
    UpdateControls();
    if (end && !g_QuitRequested.load()) ShowMessage(L"最終シーンです", L"end of scene", false);
}

// SKIP answers with the click (0, 0) and sets the skip flag. manualDone is set last, so the
// waiting loop sees the answer already in place.
void CLfTrack2d::AnswerSkip() {
    if (!manualWait.load()) return;
    skip = 1;
    clickX = clickY = 0;
    manualDone = 1;
}

// NO DATA answers with the click (-1, -1).
void CLfTrack2d::AnswerNoData() {
    if (!manualWait.load()) return;
    clickX = clickY = -1;
    manualDone = 1;
}

// LOST sets its own flag instead of a click position.
void CLfTrack2d::AnswerLost() {
    if (!manualWait.load()) return;
    lostAnswer = 1;
    manualDone = 1;
}

// --- ID editing ---

void CLfTrack2d::DeleteId() {
    // Editing is refused while a run, a step or a wait for a click is active.
    if (Running() || stepping.load() || manualWait.load()) return;
    const int32_t s = ValidSelection();
    if (s < 0) return;
    // When CancelAdd returns true, the press only cancels the pending add. The selected target is
    // removed only when CancelAdd returns false.
    if (!EnginePanel()->CancelAdd()) RemoveTarget(s);
    SelectTarget(selected.load());
    SyncIdList();
    if (PanelShown()) CFgUICtrl::Redraw();
    SizeTable();
    Rerun(0);
}

// The field accepts optional spaces, one sign and at least one digit, then optional spaces and
// nothing else. For example, " -12 " gives -12, while "3a", "+" and an empty field fail. Any
// magnitude above INT32_MAX fails as soon as it is reached.
bool CLfTrack2d::ReadField(CFgUIEdit& edit, int64_t* value) const {
    const wchar_t* p = edit.GetText();
    if (!p) return false;
    while (*p == L' ') ++p;
    bool negative = false;
    if (*p == L'-' || *p == L'+') negative = *p++ == L'-';
    if (*p < L'0' || *p > L'9') return false;
    int64_t v = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        v = v * 10 + (*p - L'0');
        if (v > INT32_MAX) return false;
    }
    while (*p == L' ') ++p;
    if (*p) return false;
    *value = negative ? -v : v;
    return true;
}

// The value is written back into the first line of the field.
void CLfTrack2d::SetField(CFgUIEdit& edit, int64_t value) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%lld", static_cast<long long>(value));
    edit.SetLineText(0, text);
}

// The fields are 1-based and are converted to 0-based before use. For example, ID 2 with scenes 5
// to 7 calls ClearPoints(1, 4, 6).
void CLfTrack2d::EraseData() {
    int64_t id = 0, first = 0, last = 0;
    const int64_t n = targetCount, frameCount = static_cast<int64_t>(std::min<uint64_t>(CImgFilter::frames, INT32_MAX));
    if (!ReadField(eraseIdEdit, &id) || !ReadField(eraseFirstEdit, &first) || !ReadField(eraseLastEdit, &last) ||
        id < 1 || id > n || first > last || last > frameCount) {
        ShowMessage(L"入力内容が間違っています", L"The input content is incorrect", true);
        return;
    }
    ClearPoints(static_cast<int32_t>(id - 1), static_cast<int32_t>(first - 1), static_cast<int32_t>(last - 1));
    RepaintTable();
    Rerun(0);
}

// Splitting adds an ID, so the list is rebuilt rather than synchronized. For example, ID 3 after
// scene 10 calls SplitTarget(2, 9).
void CLfTrack2d::SplitId() {
    int64_t id = 0, frame = 0;
    const int64_t n = targetCount, frameCount = static_cast<int64_t>(std::min<uint64_t>(CImgFilter::frames, INT32_MAX));
    if (!ReadField(splitIdEdit, &id) || !ReadField(splitFrameEdit, &frame) || id < 1 || id > n || frame < 1 ||
        frame > frameCount) {
        ShowMessage(L"入力内容が間違っています", L"The input content is incorrect", true);
        return;
    }
    SplitTarget(static_cast<int32_t>(id - 1), static_cast<int32_t>(frame - 1));
    RebuildIdList();
    SelectTarget(selected.load());
    SizeTable();
    Rerun(0);
}

// Both IDs must lie between 1 and the target count and must differ. They are passed to
// MergeTargets 0-based, and the list is rebuilt because the count changes.
void CLfTrack2d::ConcatId() {
    int64_t a = 0, b = 0;
    const int64_t n = targetCount;
    // Joining an ID with itself would only delete it.
    if (!ReadField(id1Edit, &a) || !ReadField(id2Edit, &b) || a < 1 || a > n || b < 1 || b > n || a == b) {
        ShowMessage(L"入力内容が間違っています", L"The input content is incorrect", true);
        return;
    }
    MergeTargets(static_cast<int32_t>(a - 1), static_cast<int32_t>(b - 1));
    RebuildIdList();
    SelectTarget(selected.load());
    SizeTable();
    Rerun(0);
}

// --- messages and files ---

void CLfTrack2d::ShowMessage(const wchar_t* jp, const wchar_t* en, bool error) {
    // The title depends on whether the message is an error, and the box belongs to the panel only
    // while the panel is shown.
    const bool j = Japanese();
    const wchar_t* title = error ? (j ? L"エラー" : L"error") : (j ? L"確認" : L"confirmation");
    FgMessageBox(j ? jp : en, title, 1, PanelShown() ? this : nullptr);
}

namespace {

// "temp.p2d" in the last folder a file was chosen in.
std::wstring DefaultTrackPath() {
    // An empty folder gives the bare file name, and a separator is added only when the folder does
    // not already end in one.
    std::wstring path = g_LastFileDir;
    if (!path.empty() && path.back() != L'/') path += L'/';
    return path + L"temp.p2d";
}

}  // namespace

void CLfTrack2d::LoadTrackFile() {
    if (Running() || stepping.load() || manualWait.load()) return;
    const bool jp = Japanese();
    wchar_t path[kFgPathMax + 1] = {};
    const std::wstring start = DefaultTrackPath();
    FgSelectFileOptions options;
    options.title = jp ? L"ファイルを選択" : L"select file";
    options.startPath = start.c_str();
    options.extensions = L"p2d";
    // Cancelling the dialog, or choosing an empty name, loads nothing.
    if (!FgSelectFile(path, kFgPathMax + 1, &options, PanelShown() ? this : nullptr) || !path[0]) return;
    const std::string file = PlatWideToUtf8(path);
    EnginePanel()->CancelAdd();
    // When loading fails, the table's error code chooses between an unsupported-version message
    // and a general failure message.
    if (!LoadP2d(file.c_str())) {
        const uint32_t error = table.error;
        if (error == kP2dVersion)
            ShowMessage(L"未対応のバージョンです", L"unsupported version", true);
        else
            ShowMessage(L"ロードできませんでした", L"loading failed", true);
        return;
    }
    table.error = 0;
    // Only a usable calibration reaches the host: a scale of 0 or NaN from
    // a file would reach every filter of the chain.
    const P2dInfo info = table.info;
    // The calibration is passed to the host only while the filter is on and has a chain, the scale
    // is finite and above 0, and the y direction is exactly 1 or -1.
    if (FilterOn() && Chain() && std::isfinite(info.scale) && info.scale > 0 &&
        (info.yDirection == 1 || info.yDirection == -1)) {
        const std::wstring unit = PlatUtf8ToWide(P2dUnitText(info).c_str());
        Chain()->ChangeCalibration(info.scale, info.yDirection, unit.c_str());
    }
    // A file shorter than the movie: points tracked beyond its rows must fit.
    GrowTable();
    RebuildIdList();
    // After a load, the first target is selected, or none if the file held no targets.
    selected = targetCount > 0 ? 0 : -1;
    if (PanelShown()) CFgUICtrl::Redraw();
    SizeTable();
    Rerun(0);
}

void CLfTrack2d::SaveTrackFile() {
    if (Running() || stepping.load() || manualWait.load()) return;
    const bool jp = Japanese();
    wchar_t path[kFgPathMax + 1] = {};
    const std::wstring start = DefaultTrackPath();
    FgSelectFileOptions options;
    options.title = jp ? L"保存するファイル名を選択" : L"select file name to save";
    options.startPath = start.c_str();
    options.extensions = L"p2d";
    CFgScreen* parent = PanelShown() ? this : nullptr;
    if (!FgSelectFile(path, kFgPathMax + 1, &options, parent) || !path[0]) return;
    // An existing file is overwritten only when the box returns 1. Any other answer cancels the
    // save.
    if (codec_file_exists(path) &&
        FgMessageBox(jp ? L"上書き保存しますか？" : L"Do you want to overwrite it?", jp ? L"確認" : L"confirmation", 0,
                     parent) != 1)
        return;
    const std::string file = PlatWideToUtf8(path);
    int32_t saved;
    {
        // The table is written under the filter's lock, so tracking cannot change it during the
        // save.
        CriticalSectionLock hold(lock);
        saved = table.Save(file.c_str());
    }
    if (saved)
        ShowMessage(L"セーブしました", L"saved", false);
    else
        ShowMessage(L"セーブできませんでした (write)", L"saving failed (write)", true);
}

// --- table ---

void CLfTrack2d::ShowTable() { OpenTable(tableX_, tableY_, tableW_, tableH_); }

// An open table is only resized and repainted. A new window gets a width and height of at least 1,
// even when the noted size is 0.
void CLfTrack2d::OpenTable(int32_t x, int32_t y, int32_t w, int32_t h) {
    tableWindow.SetLanguage(language.c_str());
    SizeTable();
    if (tableWindow.window) {
        tableWindow.Redraw();
        return;
    }
    const wchar_t* title = tableWindow.english ? L"TRACK DATA" : L"追跡データ";
    if (tableWindow.Create(x, y, static_cast<uint64_t>(std::max(w, 1)), static_cast<uint64_t>(std::max(h, 1)), title,
                           1, this))
        tableWindow.Layout();
}

// There is one column for units and scene numbers, plus X and Y for each target, and two header
// rows. For example, 3 targets and 100 rows give 7 columns and 102 rows. With no targets or no
// rows there are no columns.
void CLfTrack2d::SizeTable() {
    const uint64_t n = targetCount > 0 ? static_cast<uint64_t>(targetCount) : 0, rows = table.Rows();
    tableWindow.SizeWithHeaders(n && rows ? 2 * n + 1 : 0, rows + 2);
    RepaintTable();
}

const wchar_t* CLfTrack2d::TableCallback(uint64_t column, uint64_t row, int32_t*, double*, double*, double*,
                                         void* data) {
    return static_cast<CLfTrack2d*>(data)->CellText(column, row);
}

// The text is written into the shared cellText_ buffer, so each call overwrites the previous
// cell's text.
const wchar_t* CLfTrack2d::CellText(uint64_t column, uint64_t row) {
    wchar_t* out = cellText_;
    out[0] = 0;
    CriticalSectionLock hold(lock);
    const uint64_t n = targetCount > 0 ? static_cast<uint64_t>(targetCount) : 0;
    if (!n || !table.Rows()) return out;
    if (column == 0) {
        if (row == 0) {
            // The unit is cut to 64 characters. With no unit, the cell reads "pixel".
            const size_t len = std::min<size_t>(std::wcslen(calibUnit), 64);
            if (len)
                std::swprintf(out, 80, L"%.*ls", static_cast<int>(len), calibUnit);
            else
                std::swprintf(out, 80, L"pixel");
        } else if (row >= 2) {
            // Data rows start at row 2, so row 2 shows scene 1.
            std::swprintf(out, 80, L"%lu", static_cast<unsigned long>(row - 1));
        }
        return out;
    }
    // Column c shows target (c - 1) / 2, with X in odd columns and Y in even ones. For example,
    // column 4 is the Y of ID 2.
    const uint64_t k = (column - 1) / 2;
    const bool odd = column % 2 == 1;
    if (k >= n) return out;
    if (row == 0) {
        if (odd) std::swprintf(out, 80, L"%lu", static_cast<unsigned long>(k + 1));
        return out;
    }
    if (row == 1) {
        std::swprintf(out, 80, L"%ls", odd ? L"X" : L"Y");
        return out;
    }
    double x = 0, y = 0;
    if (!PointAt(static_cast<int32_t>(k), static_cast<int64_t>(row - 2), &x, &y)) return out;
    const double scale = calibScale;
    double v = odd ? x : y;
    // A y direction of -1 measures Y from the bottom edge. For example, with a height of 480, y =
    // 10 becomes 469 before scaling.
    if (!odd && calibAxisY == -1) v = static_cast<double>(CImgFilter::height) - 1.0 - y;
    std::swprintf(out, 80, L"%.1lf", v * scale);
    return out;
}

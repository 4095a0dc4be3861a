/*
 * Base for filters that edit their settings in a panel. ShowUi builds the window from the derived
 * filter's PanelSpec: labels and rectangles are set first, then the window is created at a
 * position kept per instance and per class. Radio groups and number edits are bound to settings
 * that hold a pending and an applied value. Without a set button each change is applied at once
 * and the chain is rerun. With one, changes only mark the panel pending and enable the button, and
 * ApplyPending applies them all together.
 */
#include "filters/processing/dialog_filter.h"

#include <cmath>
#include <cstdio>
#include <cwchar>

#include "filters/core/filterctrl.h"
#include "filters/core/textconv.h"

// The controls, members of the derived filter, have unlinked themselves.
CDialogFilterBase::~CDialogFilterBase() { Destroy(); }

// Only the exact code "jp" picks the Japanese name; a null or any other code gives the English
// one.
const wchar_t* CDialogFilterBase::GetName(const wchar_t* languageCode) {
    const PanelSpec spec = Panel();
    return languageCode && std::wcscmp(languageCode, L"jp") == 0 ? spec.japanese : spec.english;
}

void CDialogFilterBase::AttachControls() {
    // The flag keeps the children from being added twice when this is called again; ApplyRules
    // then brings their enabled states in line with the settings.
    if (attached_) return;
    attached_ = true;
    for (const PanelControl& c : Panel().controls) AddChild(c.control);
    ApplyRules();
}

void CDialogFilterBase::ShowUi(int32_t show, CFgScreen* parentScreen) {
    PanelPosition& classMemory = ClassPosition();
    if (!show) {
        if (!PanelShown()) return;
        // Hiding stores the window's place in both the instance and the class memory, marked
        // known, so a later panel of this class without a place of its own opens there.
        classMemory = position = {1, x, y};
        Destroy();
        return;
    }
    if (PanelShown()) return;
    const bool jp = Japanese();
    // The instance's own place wins; the class's is the fallback, and with neither known both
    // coordinates are passed as -1.
    if (!position.known) position = classMemory;
    const PanelSpec spec = Panel();
    const int32_t px = position.known ? position.x : -1, py = position.known ? position.y : -1;
    const int32_t w = jp ? spec.widthJp : spec.width, h = jp ? spec.heightJp : spec.height;
    // Labels and rectangles come first: the window is made to fit the texts.
    for (const PanelControl& c : spec.controls) {
        const wchar_t* label = jp && c.japanese ? c.japanese : c.english;
        if (label) {
            // A control of none of these three kinds keeps its text, and a null label leaves any
            // text it already has.
            if (auto* b = dynamic_cast<CFgUIButton*>(c.control)) b->SetLabel(label);
            if (auto* b = dynamic_cast<CFgUIChkButton*>(c.control)) b->SetLabel(label);
            if (auto* l = dynamic_cast<CFgUILabel*>(c.control)) l->SetText(label);
        }
        c.control->SetRect(c.x, c.y, c.width, c.height);
    }
    // Both outcomes end in a redraw; a failed Create only skips nothing else, since the controls
    // were already set up above.
    if (!Create(px, py, static_cast<uint64_t>(w), static_cast<uint64_t>(h), jp ? spec.japanese : spec.english,
                kFgStyleFixed, parentScreen)) {
        CFgUICtrl::Redraw();
        return;
    }
    CFgUICtrl::Redraw();
}

// Does nothing when the panel is not visible; otherwise it clears visibility and the parent, hides
// the window (saving its place as above) and tells the chain, returning 0 in both cases.
int32_t CDialogFilterBase::QueryClose() {
    if (!visible) return 0;
    visible = 0;
    uiParent = nullptr;
    ShowUi(0, nullptr);
    if (Chain()) Chain()->OnFilterUiClosed();
    return 0;
}

void CDialogFilterBase::SaveConfig(CCfgPack* pack) {
    CImgFilter::SaveConfig(pack);
    settings.Save(pack);
}

void CDialogFilterBase::LoadConfig(CCfgPack* pack) {
    CImgFilter::LoadConfig(pack);
    settings.Load(pack);
    // Loaded values replace any edits not yet set, so the pending state and the set button are
    // cleared before the controls show the new values.
    pendingChanges = 0;
    if (setButton_) setButton_->enabled = 0;
    ShowBoundValues();
    ShowSettings();
    ApplyRules();
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CDialogFilterBase::Rerun(int32_t async) {
    // Reruns only for a filter that is on and belongs to a chain; async is passed through
    // unchanged.
    if (FilterOn() && Chain()) Chain()->Refilter(async);
}

// --- the deferred scheme ---

void CDialogFilterBase::UseSetButton(CFgUIButton* button) {
    // Once a set button is given, Changed switches to the deferred scheme; the button stays
    // disabled until the first change.
    setButton_ = button;
    button->callback = OnSetButton;
    button->data = this;
    button->enabled = 0;
}

void CDialogFilterBase::Changed() {
    // Immediate scheme: the pending values become the applied ones and the chain reruns
    // synchronously.
    if (!setButton_) {
        settings.Apply();
        ApplyRules();  // the controls that depend on the new value
        if (PanelShown()) CFgUICtrl::Redraw();
        Rerun(0);
        return;
    }
    // Only the first change after an apply enables the button and reruns the rules; later changes
    // just redraw.
    if (!pendingChanges) {
        pendingChanges = 1;
        setButton_->enabled = 1;
        ApplyRules();
    }
    if (PanelShown()) CFgUICtrl::Redraw();
}

void CDialogFilterBase::ApplyPending() {
    settings.Apply();
    pendingChanges = 0;
    if (setButton_) setButton_->enabled = 0;
    ApplyRules();
    if (PanelShown()) CFgUICtrl::Redraw();
    Rerun(0);
}

// data is the filter itself, as stored by UseSetButton.
void CDialogFilterBase::OnSetButton(CFgUIButton*, void* data) { static_cast<CDialogFilterBase*>(data)->ApplyPending(); }

// --- bound controls ---

void CDialogFilterBase::BindRadioGroup(std::vector<CFgUIChkButton*> buttons, CSetting<uint32_t>* setting,
                                       std::vector<uint32_t> values) {
    // An empty group is never bound, so buttons[0] exists for every stored binding that
    // ShowBoundValues reaches.
    if (buttons.empty()) return;
    // The buttons keep this element's address as their data, so the binding must stay at that
    // address for as long as they can call back.
    radios_.push_back({this, buttons, setting, values});
    RadioBinding& b = radios_.back();
    for (size_t i = 1; i < buttons.size(); ++i) buttons[0]->AddToGroup(buttons[i]);
    for (CFgUIChkButton* button : buttons) {
        button->callback = OnRadio;
        button->data = &b;
    }
    ShowBoundValues();
}

void CDialogFilterBase::OnRadio(CFgUIChkButton* button, void* data) {
    auto* b = static_cast<RadioBinding*>(data);
    // The selection is read from the group's leader when the button has one.
    const int32_t index = (button->leader ? button->leader : button)->GetGroupSelection();
    // No selection (-1) or a button beyond the list of values changes nothing.
    if (index < 0 || static_cast<size_t>(index) >= b->values.size()) return;
    const uint32_t value = b->values[static_cast<size_t>(index)];
    // Picking the value already pending marks nothing as changed.
    if (value == b->setting->Pending()) return;
    b->setting->SetPending(value);
    b->filter->Changed();
}

void CDialogFilterBase::BindEdit(CFgUIEdit* edit, CSetting<uint32_t>* setting, EditNumberRule rule) {
    // Exactly one of the two setting pointers is set; which one tells the unsigned binding from
    // the real one.
    edits_.push_back({this, edit, setting, nullptr, rule});
    EditBinding& b = edits_.back();
    edit->changed = OnEditChanged;
    edit->focusLost = OnEditCommit;
    edit->data = &b;
    ShowEditValue(b);
}

void CDialogFilterBase::BindEdit(CFgUIEdit* edit, CSetting<double>* setting, EditNumberRule rule) {
    edits_.push_back({this, edit, nullptr, setting, rule});
    EditBinding& b = edits_.back();
    edit->changed = OnEditChanged;
    edit->focusLost = OnEditCommit;
    edit->data = &b;
    ShowEditValue(b);
}

void CDialogFilterBase::ShowEditValue(EditBinding& b) {
    wchar_t text[400];
    if (b.unsignedSetting)
        std::swprintf(text, 400, L"%lu", static_cast<unsigned long>(b.unsignedSetting->Pending()));
    else
        DoubleToText(text, 400, b.realSetting->Pending());
    // The text is the value's: no change notice.
    auto changed = b.edit->changed;
    b.edit->changed = nullptr;
    b.edit->SetLineText(0, text);
    b.edit->changed = changed;
}

void CDialogFilterBase::OnEditChanged(CFgUIEdit*, void* data) {
    // Typing only marks the panel pending; the text is not read until the edit loses focus.
    auto* b = static_cast<EditBinding*>(data);
    CDialogFilterBase* f = b->filter;
    if (f->setButton_ && !f->pendingChanges) {
        f->pendingChanges = 1;
        f->setButton_->enabled = 1;
        f->ApplyRules();
    }
    if (f->PanelShown()) f->CFgUICtrl::Redraw();
}

void CDialogFilterBase::OnEditCommit(CFgUIEdit* edit, void* data) {
    auto* b = static_cast<EditBinding*>(data);
    double value = 0;
    EditNumberRule rule = b->rule;
    // For an unsigned setting the rule loses the decimal point and its maximum is capped at
    // UINT32_MAX, so "12.5" or a value beyond 32 bits is refused before the cast below.
    if (b->unsignedSetting) {
        rule.decimalPoint = false;
        if (rule.maximum > UINT32_MAX) rule.maximum = UINT32_MAX;
    }
    if (!ParseEditNumber(edit->GetText(), rule, &value)) {
        // Refused text is replaced by the pending value again.
        b->filter->ShowEditValue(*b);
        if (b->filter->PanelShown()) b->filter->CFgUICtrl::Redraw();
        return;
    }
    bool same;
    if (b->unsignedSetting) {
        const auto v = static_cast<uint32_t>(value);
        same = v == b->unsignedSetting->Pending();
        if (!same) b->unsignedSetting->SetPending(v);
    } else {
        same = value == b->realSetting->Pending();
        if (!same) b->realSetting->SetPending(value);
    }
    // An unchanged value does not call Changed, so leaving a box without editing it reruns
    // nothing.
    if (same) return;
    b->filter->Changed();
}

void CDialogFilterBase::ShowBoundValues() {
    for (RadioBinding& r : radios_) {
        int32_t index = -1;
        for (size_t i = 0; i < r.values.size(); ++i)
            if (r.values[i] == r.setting->Pending()) index = static_cast<int32_t>(i);
        r.buttons[0]->SelectInGroup(index, 0);
    }
    for (EditBinding& e : edits_) ShowEditValue(e);
}

/*
 * The seven space radios form one group, the four path rows each fill one channel image, and every
 * change ends in Compose, which rebuilds the result from the four channels and shows it in the
 * preview. A row is filled either from SEL through a file chooser or from text typed into its
 * edit. While the dialog writes an edit itself it raises filling_, so OnEditChanged does not load
 * that row a second time. UpdateEnabled keeps the fourth row usable only under CMYK, and OPEN and
 * SAVE usable only while a result exists. The static callbacks find the dialog again through the
 * data pointer that the constructor sets on each control.
 */
#include "app/composite_ui.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <new>

#include "app/dialog_support.h"
#include "app/main_screen.h"
#include "image/pool.h"
#include "media/frame_output.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_texture.h"

namespace {

// The dialog's window place is kept here across shows. QueryClose stores it and Show reads it back
// through DialogOpenPlace.
DialogPlace g_CompositePlace;

// A result counts as an image only when it has a buffer, pixels and a format from 1 to 9. Format
// 0, or any format above 9, counts as no image.
bool HasImage(const CImgBuff& image) {
    return image.buffer && image.buffer->pixels && image.buffer->format >= 1 && image.buffer->format <= 9;
}

}  // namespace

CCompositeUI::CCompositeUI() {
    // The other six radios join radio 0's group, so radio 0 answers for the whole group's
    // selection, and RGB starts selected.
    for (int k = 1; k < 7; ++k) spaceRadio[0].AddToGroup(&spaceRadio[k]);
    spaceRadio[0].SelectInGroup(kCompositeRgb, 0);
    AddChild(&preview);
    for (int k = 0; k < 7; ++k) {
        spaceRadio[k].callback = &CCompositeUI::OnRadio;
        spaceRadio[k].data = this;
        AddChild(&spaceRadio[k]);
    }
    for (int k = 0; k < 4; ++k) {
        pathEdit[k].changed = &CCompositeUI::OnEditChanged;
        pathEdit[k].data = this;
        AddChild(&pathEdit[k]);
        // Each row's SEL and DEL share one callback, which tells them apart by their address.
        for (CFgUIButton* b : {&selButton[k], &delButton[k]}) {
            b->callback = &CCompositeUI::OnButton;
            b->data = this;
            AddChild(b);
        }
    }
    for (CFgUIButton* b : {&openButton, &saveButton}) {
        b->callback = &CCompositeUI::OnButton;
        b->data = this;
        AddChild(b);
    }
    // With RGB selected and no result yet, this call leaves row 3, OPEN and SAVE disabled.
    Layout();
    UpdateEnabled();
}

void CCompositeUI::Layout() {
    const bool en = english != 0;
    preview.SetRect(8, 8, 292, 292);
    static const wchar_t* const kSpaces[7] = {L"RGB", L"HSV", L"CMY", L"CMYK", L"XYZ", L"L*a*b*", L"L*C*h"};
    static const int32_t kX[4] = {8, 88, 168, 248};
    // The first four spaces sit on one line at the four x columns, and the last three go on a
    // second line in the first three columns at width 80.
    for (int k = 0; k < 7; ++k) {
        if (k < 4)
            spaceRadio[k].SetRect(kX[k], 308, 60, 20);
        else
            spaceRadio[k].SetRect(kX[k - 4], 328, 80, 20);
        spaceRadio[k].SetLabel(kSpaces[k]);
    }
    for (int k = 0; k < 4; ++k) {
        pathEdit[k].SetRect(8, 356 + 20 * k, 212, 20);
        selButton[k].SetRect(220, 356 + 20 * k, 40, 20);
        selButton[k].SetLabel(en ? L"SEL" : L"選択");
        delButton[k].SetRect(260, 356 + 20 * k, 40, 20);
        delButton[k].SetLabel(en ? L"DEL" : L"削除");
    }
    openButton.SetRect(8, 444, 142, 28);
    openButton.SetLabel(en ? L"OPEN" : L"画像を開く");
    saveButton.SetRect(158, 444, 142, 28);
    saveButton.SetLabel(en ? L"SAVE" : L"画像を保存");
}

void CCompositeUI::UpdateEnabled() {
    auto enable = [this](CFgUIObj& c, bool on) {
        // When a focused control is disabled, focus moves on first, so it never rests on a control
        // that cannot take it.
        if (!on && c.focused) FocusNext();
        c.enabled = on ? 1 : 0;
    };
    const bool cmyk = spaceRadio[0].GetGroupSelection() == kCompositeCmyk;
    enable(pathEdit[3], cmyk);
    enable(selButton[3], cmyk);
    enable(delButton[3], cmyk);
    const bool has = HasImage(result);
    enable(openButton, has);
    enable(saveButton, has);
}

void CCompositeUI::Show(CFgScreen* parentScreen) {
    int32_t px, py;
    // The window opens at the remembered place, or at the place DialogOpenPlace picks when none is
    // remembered.
    DialogOpenPlace(placed, windowX, windowY, g_CompositePlace, &px, &py);
    Layout();
    if (Create(px, py, 308, 480, english ? L"Composite" : L"成分合成", kFgStyleFixed, parentScreen)) {
        CFgTexture* texture = preview.GetTexture();
        // A preview composed while the dialog was closed has a texture that is not yet on this
        // window. It is attached once the window exists.
        if (texture->pixels && texture->screen != this) texture->AttachToScreen(this);
    }
    UpdateEnabled();
    Redraw();
}

void CCompositeUI::SetLanguage(const wchar_t* code) {
    // Any code other than "jp", a null code included, selects English. If the dialog is open, it
    // is closed, which stores its place through QueryClose, and then reopened on the same parent
    // under the new title.
    const uint32_t en = code && std::wcscmp(code, L"jp") == 0 ? 0 : 1;
    if (en == english) return;
    english = en;
    Layout();
    if (!IsOpen()) return;
    CFgScreen* parentScreen = parent;
    if (QueryClose()) Destroy();
    Show(parentScreen);
}

int32_t CCompositeUI::LoadRow(int32_t k, const wchar_t* path) {
    if (k < 0 || k > 3) return 0;
    // An empty or null path frees the channel and counts as success.
    if (!path || !path[0]) {
        channels[k].FreePixels();
        return 1;
    }
    // Without a language: the dialog shows its own single message after SEL,
    // and typing a path shows nothing.
    CImgBuff image;
    // The file is read into a local image, so a failed read returns 0 with channels[k] unchanged.
    if (!LoadImageFile(&image, path, nullptr, mainScreen)) return 0;
    return channels[k].CopyFrom(&image) ? 1 : 0;
}

void CCompositeUI::Select(int32_t k) {
    wchar_t name[kFgPathMax + 1] = {};
    FgSelectFileOptions options;
    options.title = english ? L"select file" : L"ファイルを選択";
    options.extensions = GetImageExtensionList();
    // A cancelled chooser or an empty name loads nothing, but Compose below still runs.
    if (FgSelectFile(name, kFgPathMax + 1, &options, this) && name[0]) {
        if (LoadRow(k, name)) {
            // Raising filling_ makes OnEditChanged return at once instead of loading the same file
            // again.
            ++filling_;
            SetEditText(&pathEdit[k], name);
            --filling_;
            // Marks the row as chosen with SEL. Delete clears only rows marked this way.
            rowMarker[k] = -1;
        } else {
            FgMessageBox(english ? L"loading failed" : L"ロードできませんでした", english ? L"error" : L"エラー", 1,
                         this);
        }
    }
    Compose();
}

void CCompositeUI::Delete(int32_t k) {
    // A row whose path was only typed keeps its edit and channel; Compose runs either way.
    if (rowMarker[k] == -1) {
        ++filling_;
        pathEdit[k].Clear();
        --filling_;
        channels[k].FreePixels();
    }
    Compose();
}

void CCompositeUI::Compose() {
    // The old result is freed and OPEN and SAVE are disabled before composing, so they stay
    // disabled if composing fails.
    result.FreePixels();
    UpdateEnabled();
    const CImgBuff* in[4] = {&channels[0], &channels[1], &channels[2], &channels[3]};
    const int32_t space = spaceRadio[0].GetGroupSelection();
    // With no radio selected (-1), the channels are composed as RGB. If composing fails, the
    // preview is emptied.
    if (!ComposeChannels(in, space < 0 ? kCompositeRgb : space, &result)) {
        CFgTexture* texture = preview.GetTexture();
        texture->Clear();
        preview.UpdateLayout();
        UpdateEnabled();
        Redraw();
        return;
    }
    CFgTexture temporary;
    // The result goes to the preview through a temporary texture. The preview's texture is
    // attached to this window only while the dialog is open.
    if (temporary.SetFromImage(&result, 1)) {
        const int32_t oldW = preview.ImageWidth(), oldH = preview.ImageHeight();
        preview.SetImage(&temporary);
        if (oldW != preview.ImageWidth() || oldH != preview.ImageHeight()) preview.UpdateLayout();
        CFgTexture* texture = preview.GetTexture();
        if (IsOpen() && texture->screen != this) texture->AttachToScreen(this);
        preview.UpdateLayout();
    }
    UpdateEnabled();
    Redraw();
}

void CCompositeUI::OpenResult() {
    // OPEN does nothing without a result or a main screen to take it.
    if (!HasImage(result) || !mainScreen) return;
    mainScreen->SetDocumentImage(&result);
}

void CCompositeUI::SaveResult() {
    const bool en = english != 0;
    if (!HasImage(result)) {
        FgMessageBox(en ? L"there is no image" : L"画像がありません", en ? L"confirmation" : L"確認", 1, this);
        return;
    }
    wchar_t name[kFgPathMax + 1] = {};
    FgSelectFileOptions options;
    options.title = en ? L"select file name to save" : L"保存するファイル名を選択";
    options.extensions = mainScreen ? mainScreen->saveStillExtensions : nullptr;
    // A cancelled chooser or an empty name ends the save with nothing written.
    if (!FgSelectFile(name, kFgPathMax + 1, &options, this) || !name[0]) return;
    const wchar_t* language = en ? L"en" : L"jp";
    // The file is written only when ConfirmSaveImage returns 1.
    if (ConfirmSaveImage(&result, name, language, this) == 1) SaveImageFile(&result, name, language, this);
}

int32_t CCompositeUI::QueryClose() {
    // Stores the window place for the next Show and always allows the close.
    RememberDialogPlace(this, &placed, &windowX, &windowY, &g_CompositePlace);
    return 1;
}

void CCompositeUI::OnRadio(CFgUIChkButton*, void* data) {
    auto* self = static_cast<CCompositeUI*>(data);
    // Row 3's enabled state follows the new space before the channels are composed in it.
    self->UpdateEnabled();
    self->Compose();
}

void CCompositeUI::OnEditChanged(CFgUIEdit* edit, void* data) {
    auto* self = static_cast<CCompositeUI*>(data);
    if (self->filling_) return;
    // The row index is the edit's position within pathEdit.
    const int32_t k = static_cast<int32_t>(edit - self->pathEdit);
    // A typed path that cannot be read empties the channel, whereas LoadRow by itself would keep
    // the old one.
    if (!self->LoadRow(k, edit->GetText())) self->channels[k].FreePixels();
    self->Compose();
}

void CCompositeUI::OnButton(CFgUIButton* button, void* data) {
    auto* self = static_cast<CCompositeUI*>(data);
    for (int32_t k = 0; k < 4; ++k) {
        if (button == &self->selButton[k]) return self->Select(k);
        if (button == &self->delButton[k]) return self->Delete(k);
    }
    // Any button other than a row button or OPEN is taken as SAVE.
    if (button == &self->openButton)
        self->OpenResult();
    else
        self->SaveResult();
}

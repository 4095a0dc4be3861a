// Waiting on a modal screen from inside its modal-start hook: the screen's
// own messages are dispatched until its condition holds, up to a limit, and
// a wait that runs out fails with what it waited for. Answering a file
// selection goes through it, so a path the selection refuses fails the test
// at once, naming the path and what the selection showed, instead of leaving
// the selection open until the test program is killed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "support/shown_text.h"
#include "support/testsupport.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"
#include "toolkit/fg_msgbox.h"

namespace kvtest {

// How long a dialog is given to act on input already queued for it. What a
// dialog does with a click happens as the click is dispatched, and each poll
// dispatches everything queued, so the first poll decides; the limit only
// bounds a condition that nothing queued brings about.
constexpr std::chrono::seconds kDialogLimit{2};

// Dispatches the messages queued for `modal` (input for other screens is
// dropped, as the modal loop drops it) until `ready` holds, the program is
// quitting, or `limit` has passed; fails with `what` in the last case.
inline ::testing::AssertionResult DispatchUntil(CFgScreen* modal, const std::string& what,
                                                const std::function<bool()>& ready,
                                                std::chrono::milliseconds limit = kDialogLimit) {
    CFgScreen* const screens[1] = {modal};
    return WaitFor(
        what, [&] { return !FgPumpMessagesFor(screens, 1) || g_QuitRequested.load() || ready(); }, limit,
        std::chrono::milliseconds(5));
}

namespace detail {

// While a file selection is answered: each message box it shows is recorded
// and answered with its first button; other screens go to the hook before.
struct SelectionBoxes {
    std::vector<std::wstring> texts;
    FgModalStartHook previous = nullptr;
    void* previousUser = nullptr;

    static void Hook(CFgScreen* screen, void* user) {
        auto* self = static_cast<SelectionBoxes*>(user);
        if (auto* box = dynamic_cast<CMsgboxScreen*>(screen)) {
            self->texts.push_back(ShownText(*box));
            const CFgUIButton& b = box->buttons[0];
            PlatPostTestClick(box->window, b.x + b.width / 2, b.y + b.height / 2);
        } else if (self->previous) {
            self->previous(screen, self->previousUser);
        }
    }
};

inline std::string Quoted(const std::wstring& text) { return "'" + PlatWideToUtf8(text.c_str()) + "'"; }

}  // namespace detail

// From the modal-start hook a file selection was given: types `path` into its
// name field and clicks "OK" (an empty path clicks "キャンセル"), then waits for
// the selection to close. Message boxes it shows meanwhile are answered with
// their first button, their texts added to `boxes` when given. A selection
// still open once it has handled the click refused the path: it is closed as
// its close box closes it (nothing chosen), and the result names the path and
// what the selection showed.
inline ::testing::AssertionResult AnswerFileSelection(CFgFileSelectScreen* files, const std::wstring& path,
                                                      std::vector<std::wstring>* boxes = nullptr) {
    detail::SelectionBoxes shown;
    shown.previous = FgSetModalStartHook(&detail::SelectionBoxes::Hook, &shown, &shown.previousUser);
    const CFgUIButton& button = path.empty() ? files->cancelButton : files->okButton;
    // A path with '/' moves the selection to its folder and leaves the name.
    if (!path.empty()) files->nameField.SetLineText(0, path.c_str());
    PlatPostTestClick(files->window, button.x + button.width / 2, button.y + button.height / 2);
    ::testing::AssertionResult closed =
        DispatchUntil(files, "the file selection to close", [files] { return files->done != 0; });
    FgSetModalStartHook(shown.previous, shown.previousUser);
    if (boxes) boxes->insert(boxes->end(), shown.texts.begin(), shown.texts.end());
    if (files->done) return ::testing::AssertionSuccess();
    if (g_QuitRequested.load()) {
        // A quitting program waits for no answer: the selection ends unchosen.
        files->QueryClose();
        return ::testing::AssertionSuccess();
    }
    const wchar_t* name = files->nameField.GetText();
    ::testing::AssertionResult refused = ::testing::AssertionFailure();
    refused << "the file selection refused " << (path.empty() ? std::string("to cancel") : detail::Quoted(path))
            << ": it stayed open on the folder " << detail::Quoted(files->currentFolder) << " with "
            << detail::Quoted(name ? name : L"") << " in its name field";
    if (shown.texts.empty()) refused << ", showing no message";
    for (const std::wstring& text : shown.texts) refused << ", showing the message " << detail::Quoted(text);
    refused << " (" << closed.message() << ")";
    files->QueryClose();
    return refused;
}

}  // namespace kvtest

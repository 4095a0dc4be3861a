/*
 * Answers each modal screen a test opens: the constructor puts Hook in place with this object as
 * its user data, and the destructor puts the earlier hook back. File selections are recorded and
 * answered with the next listed path; message boxes are recorded and clicked as `buttons` says.
 */
#include "toolkit/support/file_select_answer.h"

#include "platform/plat_messages.h"
#include "support/shown_text.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/support/dialog_wait.h"
#include "toolkit/fg_msgbox.h"

namespace kvtest {

namespace {
void ClickButton(const CFgScreen* screen, const CFgUIButton& button) {
    PlatPostTestClick(screen->window, button.x + button.width / 2, button.y + button.height / 2);
}
}  // namespace

ModalAnswers::ModalAnswers(std::vector<std::wstring> paths) : paths_(std::move(paths)) {
    previous_ = FgSetModalStartHook(&ModalAnswers::Hook, this, &previousUser_);
}

ModalAnswers::~ModalAnswers() { FgSetModalStartHook(previous_, previousUser_); }

void ModalAnswers::Hook(CFgScreen* screen, void* user) {
    auto* self = static_cast<ModalAnswers*>(user);
    if (auto* files = dynamic_cast<CFgFileSelectScreen*>(screen)) {
        self->startFolders.push_back(files->currentFolder);
        const wchar_t* name = files->nameField.GetText();
        self->startNames.push_back(name ? name : L"");
        // A selection beyond the listed paths gets an empty path, which cancels it.
        const std::wstring path = self->next_ < self->paths_.size() ? self->paths_[self->next_++] : std::wstring();
        EXPECT_TRUE(AnswerFileSelection(files, path, &self->messages));
    } else if (auto* box = dynamic_cast<CMsgboxScreen*>(screen)) {
        const size_t n = self->messages.size();
        self->messages.push_back(kvtest::ShownText(*box));
        // `n` also counts the texts that file selections added to `messages`, so those use up
        // entries of `buttons`; a box of type 1 always gets the first button.
        const int which = n < self->buttons.size() && box->type != 1 ? self->buttons[n] : 0;
        // Any value other than 1 clicks the first button.
        ClickButton(box, box->buttons[which == 1 ? 1 : 0]);
    }
}

}  // namespace kvtest

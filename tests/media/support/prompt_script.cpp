/*
 * Installs PromptScript::Hook as the toolkit's modal-start hook for as long as the script lives,
 * and checks each file selection screen or message box that opens against the prompt at next_, the
 * one cursor into the list. The constructor keeps the hook and user pointer it replaces, and the
 * destructor puts them back before it reports every prompt from next_ on as never shown, so
 * scripts nest when destroyed in reverse order.
 */
#include "prompt_script.h"

#include <gtest/gtest.h>

#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "support/shown_text.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/support/dialog_wait.h"

namespace kvmedia {

namespace {
void ClickButton(const CFgScreen* screen, const CFgUIButton& button) {
    // Posts the click at the button's centre: a button at x 10 that is 40 wide is clicked at x 30.
    PlatPostTestClick(screen->window, button.x + button.width / 2, button.y + button.height / 2);
}
std::string Narrow(const std::wstring& s) { return PlatWideToUtf8(s.c_str()); }
}  // namespace

PromptScript::PromptScript(std::vector<Prompt> prompts) : prompts_(std::move(prompts)) {
    previous_ = FgSetModalStartHook(&PromptScript::Hook, this, &previousUser_);
}

PromptScript::~PromptScript() {
    FgSetModalStartHook(previous_, previousUser_);
    for (size_t i = next_; i < prompts_.size(); ++i)
        ADD_FAILURE() << "prompt never shown: " << Narrow(prompts_[i].text);
}

void PromptScript::Hook(CFgScreen* screen, void* user) {
    auto* self = static_cast<PromptScript*>(user);
    const Prompt* expected = self->next_ < self->prompts_.size() ? &self->prompts_[self->next_] : nullptr;
    if (auto* files = dynamic_cast<CFgFileSelectScreen*>(screen)) {
        if (!expected || !expected->fileSelection) {
            ADD_FAILURE() << "unexpected file selection screen";
            ClickButton(files, files->cancelButton);
            return;
        }
        // The cursor moves before the answer, so a failed answer still uses up its prompt and the
        // next screen is matched against the following one.
        ++self->next_;
        EXPECT_TRUE(kvtest::AnswerFileSelection(files, expected->text));
    } else if (auto* box = dynamic_cast<CMsgboxScreen*>(screen)) {
        const std::wstring text = kvtest::ShownText(*box);
        if (!expected || expected->fileSelection) {
            ADD_FAILURE() << "unexpected message box: " << Narrow(text);
            ClickButton(box, box->buttons[0]);
            return;
        }
        ++self->next_;
        EXPECT_EQ(Narrow(text), Narrow(expected->text));
        EXPECT_EQ(Narrow(box->title), Narrow(expected->title));
        EXPECT_EQ(box->type, expected->type) << Narrow(text);
        // An index past the box's buttons falls back to the first button instead of reading
        // outside the list.
        ClickButton(box, box->buttons[expected->button < box->ButtonCount() ? expected->button : 0]);
    }
}

}  // namespace kvmedia

// An edit box whose owner rewrites its text while the user types (the file
// selection's name field taking a typed folder away, a field putting back a
// refused value): every rewrite goes through the edit's own line setter,
// which ends the selection and keeps the caret after what the user typed.
// One table of rewrites made from inside the change notice of a typed key,
// and a scan of the sources that no code changes an edit's text, caret or
// selection except through the edit's own operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "platform/plat_messages.h"
#include "toolkit/fg_dialog.h"
#include "toolkit/fg_edit.h"
#include "toolkit/fg_text_columns.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvtest;

class RewriteDialog : public CFgUIDialog {
public:
    CFgUIEdit field, text;
    std::function<std::wstring(const std::wstring&)> rewrite;  // the owner's rule, on every change
    int changes = 0;

    RewriteDialog() {
        field.SetRect(10, 10, 300, 20);
        text.multiLine = 1;
        text.SetRect(10, 40, 300, 100);
        for (CFgUIEdit* e : {&field, &text}) {
            e->changed = OnChanged;
            e->data = this;
            AddChild(e);
        }
    }
    static void OnChanged(CFgUIEdit* edit, void* data) {
        auto* self = static_cast<RewriteDialog*>(data);
        ++self->changes;
        if (!self->rewrite) return;
        FgEditLine* line = edit->caretLine;
        std::wstring now = line->text;
        if (!now.empty() && now.back() == L'\n') now.pop_back();
        const std::wstring rewritten = self->rewrite(now);
        if (rewritten != now) edit->SetLineText(line->index, rewritten.c_str());
    }
};

// The text after the last '/': what the file selection leaves in its field
// once the folder part of a typed path is listed.
std::wstring AfterLastSlash(const std::wstring& s) {
    const size_t slash = s.rfind(L'/');
    return slash == std::wstring::npos ? s : s.substr(slash + 1);
}

// Cells of the first `n` characters of `s`.
int32_t Cells(const std::wstring& s, size_t n) { return FgTextColumns(s.substr(0, n).c_str(), 0); }

class EditRewrite : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(d.Create(-1, -1, 320, 150, L"rewrite", kFgStyleFixed, nullptr), 1);
        Pump();
    }
    void TearDown() override { d.Destroy(); }
    RewriteDialog d;
};

TEST_F(EditRewrite, ARewriteWhileTypingKeepsTheCaretAfterWhatWasTyped) {
    const std::function<std::wstring(const std::wstring&)> folderTaken = AfterLastSlash;
    // A refused value is put back whole (here: anything but digits).
    const std::function<std::wstring(const std::wstring&)> digitsOnly = [](const std::wstring& s) {
        return s.find_first_not_of(L"0123456789") == std::wstring::npos ? s : std::wstring(L"12");
    };
    const std::function<std::wstring(const std::wstring&)> upper = [](std::wstring s) {
        for (wchar_t& c : s)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
        return s;
    };
    const struct Case {
        const char* what;
        bool multiLine;
        std::wstring start;
        size_t caret;          // character index in the (last) line
        std::wstring select;   // selected before typing: this text of the line
        std::wstring typed;    // characters typed one by one
        const std::function<std::wstring(const std::wstring&)>* rule;
        std::wstring expect;   // the line afterwards
        size_t expectCaret;    // character index afterwards
    } cases[] = {
        {"a path typed before the offered name", false, L"disc.png", 0, L"", L"/srv/fsX.png", &folderTaken,
         L"fsX.pngdisc.png", 7},
        {"a folder that starts like the offered name", false, L"disc.png", 0, L"", L"/desk/fsX.png", &folderTaken,
         L"fsX.pngdisc.png", 7},
        {"a path typed after the offered name", false, L"disc", 4, L"", L"/tmp/a.png", &folderTaken, L"a.png", 5},
        {"a path typed inside the offered name", false, L"disc.png", 2, L"", L"/x", &folderTaken, L"xsc.png", 1},
        {"a path typed over a selection", false, L"disc.png", 0, L"disc", L"/a/b", &folderTaken, L"b.png", 1},
        {"full-width names", false, L"ディスク.png", 0, L"", L"/あ/い", &folderTaken, L"いディスク.png", 1},
        {"a refused character is taken back", false, L"12", 1, L"", L"x", &digitsOnly, L"12", 1},
        {"a refused character at the end", false, L"12", 2, L"", L"x", &digitsOnly, L"12", 2},
        {"a rewrite that changes only what was typed", false, L"ab", 2, L"", L"cd", &upper, L"ABCD", 4},
        {"a line of a text", true, L"first\nline two", 0, L"", L"/x/", &folderTaken, L"line two", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFgUIEdit& e = c.multiLine ? d.text : d.field;
        d.rewrite = nullptr;
        e.Clear();
        // Lines go in as whole texts, the caret to the given place.
        size_t at = 0;
        for (int32_t index = 0; at <= c.start.size(); ++index) {
            const size_t feed = c.start.find(L'\n', at);
            const std::wstring part = c.start.substr(at, feed == std::wstring::npos ? std::wstring::npos : feed - at);
            if (index == 0)
                e.SetLineText(0, part.c_str());
            else
                e.AppendLine(part.c_str());
            if (feed == std::wstring::npos) break;
            at = feed + 1;
        }
        FgEditLine* line = e.lastLine;
        std::wstring lineText = line->text;
        ASSERT_EQ(e.SetCaret(Cells(lineText, c.caret), line->index), 1);
        d.SetFocus(&e);
        if (!c.select.empty()) {
            const size_t from = lineText.find(c.select);
            ASSERT_NE(from, std::wstring::npos);
            ASSERT_EQ(e.SetSelection(line->index, Cells(lineText, from), line->index,
                                     Cells(lineText, from + c.select.size() - 1)),
                      1);
            ASSERT_EQ(e.SetCaret(Cells(lineText, from), line->index), 1);
        }
        d.rewrite = *c.rule;
        PostText(d.window, c.typed);
        Pump();
        d.rewrite = nullptr;
        ASSERT_EQ(e.caretLine, e.lastLine);
        std::wstring now = e.lastLine->text;
        EXPECT_EQ(PlatWideToUtf8(now.c_str()), PlatWideToUtf8(c.expect.c_str()));
        EXPECT_EQ(e.caretCell, Cells(now, c.expectCaret)) << "caret";
        EXPECT_EQ(e.wantedCell, e.caretCell);
        EXPECT_EQ(e.selStartLine, nullptr) << "a selection of the old text survived";
        EXPECT_EQ(e.anchorLine, nullptr);
        // The caret is on a character's start within its line.
        EXPECT_LE(e.caretCell, FgTextColumns(now.c_str(), 0));
        EXPECT_EQ(FgColumnStart(now.c_str(), e.caretCell), e.caretCell);
    }
}

// Outside the edit box, nothing reaches into a line's text, the caret, the
// selection or the anchor: every rewrite takes the one road above.
TEST(EditRewriteRoad, NoCodeChangesAnEditsTextOrCaretBehindItsBack) {
    // The line type, or a member of the edit's inside reached through an object.
    const std::regex inner(
        R"(\bFgEditLine\b|(\.|->)\s*(caretLine|caretCell|wantedCell|selStartLine|selEndLine|selStartCell|)"
        R"(selEndCell|anchorLine|anchorCell|firstLine|lastLine)\b)");
    namespace fs = std::filesystem;
    const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const std::string file = fs::relative(entry.path(), src).string();
        if (file == "toolkit/fg_edit.cpp" || file == "toolkit/fg_edit.h") continue;
        std::ifstream in(entry.path());
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            text = text.substr(0, text.find("//"));
            if (std::regex_search(text, inner)) found.push_back(file + ":" + std::to_string(n) + ": " + text);
        }
    }
    for (const std::string& f : found) ADD_FAILURE() << "an edit's inside touched from outside: " << f;
}

}  // namespace

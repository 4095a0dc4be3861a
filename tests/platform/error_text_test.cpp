// The system's errors in words: every error a file, folder or library
// operation meets is named in both languages, the Japanese without the C
// library's English, and a library refused for one says it in the language
// chosen.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "platform/dynlib.h"
#include "platform/error_text.h"
#include "platform/utf8.h"

namespace {

bool HasLatin(const std::wstring& text) { return std::regex_search(PlatWideToUtf8(text.c_str()), std::regex("[A-Za-z]")); }

TEST(PlatErrorText, EveryErrorOfAFileIsNamedInBothLanguages) {
    const int errors[] = {EACCES, EPERM,  ENOENT, ENOTDIR, EISDIR,  ELOOP, ENAMETOOLONG, EIO,    ENOSPC, EDQUOT,
                          EFBIG,  EROFS,  ENOMEM, EMFILE,  ENFILE,  EBUSY, ETXTBSY,      ENXIO,  ENODEV, EOVERFLOW,
                          ESTALE, EAGAIN, EINTR,  EINVAL,  EEXIST,  EXDEV, ENOTEMPTY};
    for (int error : errors) {
        SCOPED_TRACE(error);
        EXPECT_TRUE(PlatErrorTextKnown(error));
        const std::wstring jp = PlatErrorText(error, true), en = PlatErrorText(error, false);
        EXPECT_FALSE(jp.empty());
        EXPECT_FALSE(HasLatin(jp)) << PlatWideToUtf8(jp.c_str());
        // Words inside a sentence: lower case, no stop of their own.
        ASSERT_FALSE(en.empty());
        EXPECT_TRUE(en[0] >= L'a' && en[0] <= L'z') << PlatWideToUtf8(en.c_str());
        EXPECT_NE(en.back(), L'.');
        EXPECT_NE(jp.back(), L'。');
    }
    EXPECT_EQ(PlatErrorText(EACCES, true), L"アクセスが許可されていません");
    EXPECT_EQ(PlatErrorText(EACCES, false), L"permission denied");
    EXPECT_EQ(PlatErrorText(ENOSPC, true), L"ディスクの空き容量がありません");
}

TEST(PlatErrorText, AnErrorNotNamedIsGivenByItsNumber) {
    EXPECT_FALSE(PlatErrorTextKnown(1234));
    EXPECT_EQ(PlatErrorText(1234, true), L"システムエラー（番号 1234）");
    EXPECT_EQ(PlatErrorText(1234, false).rfind(L"system error 1234", 0), 0u);
}

// A library the system could not read says why in the language chosen.
TEST(PlatErrorText, ALibraryThatCannotBeReadSaysTheSystemsReasonInTheLanguageChosen) {
    PlatLibraryProblem problem;
    problem.fault = kPlatLibUnreadable;
    problem.error = EIO;
    EXPECT_EQ(PlatLibraryProblemText(problem, true), L"読み込めません（入出力エラーです）");
    EXPECT_EQ(PlatLibraryProblemText(problem, false), L"it cannot be read (input/output error)");
}

}  // namespace

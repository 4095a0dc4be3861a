/*
 * Tests the path helpers, the two forms of directory listing, the program and Documents folder
 * lookups, and wide-to-UTF-8 conversion. Path helpers work in place on fixed wide buffers and are
 * checked against tables of cases. Listings are read through List, which requires the record form
 * and the names form to agree before any order is checked. Folder tests build throwaway trees
 * under a temporary folder, and EnvGuard changes the environment only for the length of one test.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "support/testsupport.h"

namespace {

// Converts a UTF-8 path to wide so it can be compared with the wide results of the Fg functions.
std::wstring Widen(const std::string& utf8) { return PlatUtf8ToWide(utf8.c_str()); }

TEST(FgPath, AppendRespectsSeparatorAndCapacity) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* want;
    } cases[] = {
        {L"/usr", L"lib", L"/usr/lib"},
        {L"/usr/", L"lib", L"/usr/lib"},
        {L"/", L"etc", L"/etc"},
        {L"", L"name", L"name"},  // a relative name stays relative
        {L"a", L"", L"a"},
        {L"a", nullptr, L"a"},
    };
    for (const Case& c : cases) {
        wchar_t buf[64];
        std::wcscpy(buf, c.path);
        // On success FgPathAppend returns the buffer it was given, and the capacity counts wide
        // characters.
        EXPECT_EQ(FgPathAppend(buf, 64, c.name), buf);
        EXPECT_STREQ(buf, c.want) << c.path;
    }
    // "abc" + "/" + "de" + terminator needs 7 characters.
    wchar_t small[7] = L"abc";
    // A capacity of 6 is one short, so the call returns null and must leave the buffer untouched,
    // as the next line checks.
    EXPECT_EQ(FgPathAppend(small, 6, L"de"), nullptr);
    EXPECT_STREQ(small, L"abc");
    // Exactly 7 fits: 3 + 1 + 2 characters plus the terminator.
    EXPECT_EQ(FgPathAppend(small, 7, L"de"), small);
    EXPECT_STREQ(small, L"abc/de");
}

TEST(FgPath, RemoveFileSpecAndFindFileName) {
    struct Case {
        const wchar_t* path;
        const wchar_t* folder;
        const wchar_t* name;  // null: FgPathFindFileName gives null
    } cases[] = {
        {L"/home/user/a.png", L"/home/user", L"a.png"},
        {L"/korvane", L"/", L"korvane"},  // program at the root keeps "/"
        {L"/", L"/", L""},
        {L"dir/", L"dir", L""},
        {L"file.txt", L"file.txt", L"file.txt"},
        {L"", L"", nullptr},
    };
    for (const Case& c : cases) {
        wchar_t buf[64];
        std::wcscpy(buf, c.path);
        // Works in place and returns the folder part; a name with no separator, such as
        // "file.txt", is left whole.
        EXPECT_STREQ(FgPathRemoveFileSpec(buf), c.folder) << c.path;
        const wchar_t* name = FgPathFindFileName(c.path);
        if (c.name) {
            ASSERT_NE(name, nullptr) << c.path;
            EXPECT_STREQ(name, c.name);
            // The result must point into the string passed in, not into a copy.
            EXPECT_GE(name, c.path);  // points into the path itself
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
    EXPECT_EQ(FgPathFindFileName(nullptr), nullptr);
}

TEST(FgPath, Normalize) {
    struct Case {
        const wchar_t* path;
        const wchar_t* want;
    } cases[] = {
        {L"a/./b/../c", L"a/c"},
        {L"/x/a/./b/../c", L"/x/a/c"},
        {L"/a/../..", L"/"},       // cannot climb above the root
        {L"/..", L"/"},
        {L"../a", L"../a"},        // a relative path keeps what it cannot resolve
        {L"a/../../b", L"../b"},
        {L"../../a/..", L"../.."},
        {L"a//b/", L"a/b"},
        {L"./", L""},
        {L"/", L"/"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        wchar_t buf[64];
        std::wcscpy(buf, c.path);
        // In place: each ".." removes the part before it when there is one. In "a/../../b" the
        // first ".." cancels "a", and the second has nothing left to cancel in a relative path, so
        // it stays, giving "../b".
        EXPECT_EQ(FgPathNormalize(buf), buf);
        EXPECT_STREQ(buf, c.want) << c.path;
    }
}

// One listed entry; the defaulted == lets whole listings be compared as vectors.
struct Listed {
    std::wstring name;
    int32_t isFolder;
    bool operator==(const Listed&) const = default;
};

// The listing as records; the names form of the same listing must agree.
std::optional<std::vector<Listed>> List(const std::string& folder) {
    std::vector<FgDirName> names;
    const bool listed = FgListDirectoryNames(Widen(folder).c_str(), &names);
    std::vector<Listed> byName;
    for (const FgDirName& n : names) byName.push_back({n.name, n.isFolder});
    // Seeded with a value other than zero to prove that a failed listing writes 0 itself.
    uint64_t count = 12345;
    FgDirEntry* entries = FgListDirectory(Widen(folder).c_str(), &count);
    if (!entries) {
        EXPECT_EQ(count, 0u);
        // On failure the names form may report success, but it must not hold any names.
        EXPECT_FALSE(listed && !names.empty());
        return std::nullopt;
    }
    std::vector<Listed> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back({entries[i].name, entries[i].isFolder});
    // The records are released with std::free, so FgListDirectory must allocate them in a way free
    // accepts.
    std::free(entries);
    EXPECT_TRUE(listed);
    EXPECT_EQ(byName, out);
    return out;
}

// The order is by code value: "B" (0x42) and "Zed" (0x5A) come before "_x" (0x5F), which comes
// before the lower case names, and the non-ASCII names come last. The link to "sub" is reported as
// a folder.
TEST(FgListDirectory, DotsFirstThenByCode) {
    kvtest::TempDir dir("listing");
    for (const char* f : {"b", "B", "a", "_x", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5"}) kvtest::WriteFileBytes(dir.file(f), "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("Zed").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);  // a link to a folder is a folder

    auto got = List(dir.path());
    ASSERT_TRUE(got.has_value());
    const std::vector<Listed> want = {
        {L".", 1}, {L"..", 1}, {L"B", 0},  {L"Zed", 1},        {L"_x", 0},     {L"a", 0},
        {L"b", 0}, {L"link", 1}, {L"sub", 1}, {L"\u00E9t\u00E9", 0}, {L"\u65E5", 0},
    };
    EXPECT_EQ(*got, want);
    EXPECT_EQ(FgDirectoryExists(Widen(dir.path()).c_str()), 1);
}

// Characters beyond U+FFFF sort as their surrogate pairs do: after U+D7FF,
// before U+E000. Names that are not UTF-8 would all show as U+FFFD and
// could not be opened again: they are left out.
TEST(FgListDirectory, Utf16OrderAndNoUndecodableNames) {
    kvtest::TempDir dir("order");
    for (const char* f : {"\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "z", "\xED\x9F\xBF",
                          "bad\xFF", "bad\xFE", "\xC0\xAF", "\xF0\x9F\x98"})
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file(f), "x")) << f;
    auto got = List(dir.path());
    ASSERT_TRUE(got.has_value());
    // Each supplementary character sorts by its leading surrogate, so U+1F600 falls between U+D7FF
    // and U+E000. The last four names written are not valid UTF-8 and are missing here.
    const std::vector<Listed> want = {{L".", 1},           {L"..", 1},     {L"z", 0},     {L"\uD7FF", 0},
                                      {L"\U0001F600", 0}, {L"\uE000", 0}, {L"\uFF21", 0}};
    EXPECT_EQ(*got, want);
}

TEST(FgListDirectory, EmptyAndMissingFolders) {
    kvtest::TempDir dir("empty");
    auto got = List(dir.path());
    ASSERT_TRUE(got.has_value());
    // Even an empty folder lists "." and "..".
    EXPECT_EQ(*got, (std::vector<Listed>{{L".", 1}, {L"..", 1}}));

    EXPECT_FALSE(List(dir.file("missing")).has_value());
    EXPECT_EQ(FgDirectoryExists(Widen(dir.file("missing")).c_str()), 0);
    kvtest::WriteFileBytes(dir.file("plain"), "x");
    // A plain file cannot be listed, and FgDirectoryExists gives 0 for it, just as for a missing
    // path.
    EXPECT_FALSE(List(dir.file("plain")).has_value());
    EXPECT_EQ(FgDirectoryExists(Widen(dir.file("plain")).c_str()), 0);
    // Seeded with a value other than zero so the null-path call is seen to reset it to 0.
    uint64_t count = 7;
    EXPECT_EQ(FgListDirectory(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(FgFolders, ExeDirIsTheFolderOfTheTestProgram) {
    // The test programs are built into <build>/bin.
    const std::filesystem::path expected = std::filesystem::canonical(std::string(KV_BINARY_DIR) + "/bin");
    // canonical resolves links, so the test requires FgGetExeDir to return the resolved folder.
    EXPECT_EQ(std::wstring(FgGetExeDir()), Widen(expected.string()));
}

// Sets or clears environment variables for one test and restores them.
class EnvGuard {
public:
    // Records the variable's first value before changing it; a null value unsets the variable.
    void Set(const char* name, const char* value) {
        Remember(name);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back each remembered variable, or unsets it if it was absent before the test.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // Only the first Set of a name is remembered, so the destructor restores the value from before
    // the test, not an intermediate one.
    void Remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    // Name and original value; nullopt means the variable was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FgFolders, DocumentsDirFollowsTheXdgRules) {
    kvtest::TempDir dir("docs");
    const std::string home = dir.file("home");
    const std::string config = dir.file("config");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    EnvGuard env;
    env.Set("HOME", home.c_str());
    env.Set("XDG_CONFIG_HOME", config.c_str());
    // Cleared so a value from the outer environment cannot win over the cases below.
    env.Set("XDG_DOCUMENTS_DIR", nullptr);

    // Nothing configured and no Documents folder: the home folder.
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), Widen(home));
    // $HOME/Documents once it exists.
    std::filesystem::create_directories(home + "/Documents");
    // Each call looks again, so results change as the tree and the config file change.
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), Widen(home + "/Documents"));
    // user-dirs.dirs with $HOME expanded; comments and other keys ignored.
    kvtest::WriteFileBytes(config + "/user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                           "XDG_DOCUMENTS_DIR=\"$HOME/Papers/\"\r\n");
    // $HOME is expanded, and the trailing slash and the carriage return are dropped.
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), Widen(home + "/Papers"));
    kvtest::WriteFileBytes(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/shared docs\"\n");
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), L"/srv/shared docs");
    // A relative entry is not usable: back to $HOME/Documents.
    kvtest::WriteFileBytes(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"Documents\"\n");
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), Widen(home + "/Documents"));
    // Without XDG_CONFIG_HOME the file is read from ~/.config.
    env.Set("XDG_CONFIG_HOME", nullptr);
    std::filesystem::create_directories(home + "/.config");
    kvtest::WriteFileBytes(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Own\"\n");
    // With XDG_CONFIG_HOME unset, the file is read from $HOME/.config.
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), Widen(home + "/Own"));
    // The environment variable comes first.
    env.Set("XDG_DOCUMENTS_DIR", "/data/docs");
    EXPECT_EQ(std::wstring(FgGetDocumentsDir()), L"/data/docs");
}

TEST(FgWideToAnsi, EncodesUtf8) {
    struct Case {
        const wchar_t* text;
        const char* want;
    } cases[] = {
        {L"plain", "plain"},
        {L"", ""},
        {L"\u00E9\u65E5\u672C", "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC"},
        {L"\U0001D11E", "\xF0\x9D\x84\x9E"},
    };
    for (const Case& c : cases) {
        // The result is UTF-8 in a buffer the caller frees with std::free.
        char* s = FgWideToAnsi(c.text);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
        std::free(s);
    }
    // Not a scalar value: replaced, not dropped.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    char* s = FgWideToAnsi(bad);
    // The literal is split so that "b" is not read as another hex digit of the escape before it.
    // The lone surrogate becomes the three bytes of U+FFFD.
    EXPECT_STREQ(s, "a\xEF\xBF\xBD" "b");
    std::free(s);
    EXPECT_EQ(FgWideToAnsi(nullptr), nullptr);
}

}  // namespace

// Guards over the test sources themselves, read as text:
// - a path goes into a shell command through kvtest::ShellQuote (or as an
//   argument of kvtest::RunArgv), never between quotes put around it by hand,
//   which a folder with an apostrophe in its name breaks;
// - a test that needs an oracle tool asks for it through KV_NEED_TOOLS (or
//   KV_ORACLE_MISSING), so that CI's KV_REQUIRE_ORACLES turns its absence
//   into a failure, never through a skip of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/source_text.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct Source {
    std::string path;  // relative to the checkout
    std::string text;  // comments taken out
};

// Read once for every test of the program.
const std::vector<Source>& TestSources() {
    static std::vector<Source> sources;
    if (!sources.empty()) return sources;
    const fs::path root = fs::path(KV_SOURCE_DIR);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "tests")) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        sources.push_back({fs::relative(e.path(), root).string(), kvtest::WithoutComments(kvtest::ReadFileBytes(e.path()))});
    }
    return sources;
}

int LineOf(const std::string& text, size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Each line that matches `pattern` in the sources, as "path:line: text",
// but for those that hold one of `allowed`.
std::vector<std::string> Matches(const std::vector<Source>& sources, const std::regex& pattern,
                                 const std::vector<std::string>& allowed = {}) {
    std::vector<std::string> found;
    for (const Source& s : sources) {
        size_t lastLine = 0;
        for (std::sregex_iterator m(s.text.begin(), s.text.end(), pattern), end; m != end; ++m) {
            const size_t at = static_cast<size_t>(m->position());
            const size_t from = s.text.rfind('\n', at) + 1;
            const std::string line = s.text.substr(from, s.text.find('\n', at) - from);
            bool ok = from == lastLine && lastLine != 0;
            for (const std::string& a : allowed) ok = ok || line.find(a) != std::string::npos;
            if (!ok) found.push_back(s.path + ":" + std::to_string(LineOf(s.text, at)) + ": " + line);
            lastLine = from;
        }
    }
    return found;
}

std::string Listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += "\n  " + l;
    return text;
}

// A string literal that ends in a quote and is followed by `+`, or `+`
// followed by a literal that starts with one: a word quoted by hand.
TEST(TestSources, QuoteNoPathByHand) {
    const std::regex handQuoted(R"('"\s*\+|\+\s*"')");
    // Texts that are no shell command: messages of the program the tests
    // compare with, which put a path between quotes themselves, and a
    // python literal.
    const std::vector<std::string> noCommand = {"refused '", "Quoted(const std::wstring", "bytes.fromhex('"};
    std::vector<Source> sources = TestSources();
    // ShellQuote itself, and this test's own cases.
    std::erase_if(sources, [](const Source& s) {
        return s.path == "tests/support/testsupport.cpp" || s.path == "tests/support/shell_words_test.cpp";
    });
    const std::vector<std::string> found = Matches(sources, handQuoted, noCommand);
    EXPECT_TRUE(found.empty()) << "words quoted by hand (pass them through kvtest::ShellQuote, or as arguments of "
                                  "kvtest::RunArgv):"
                               << Listed(found);
}

// A skip in the same statement as a look-up of a tool: the look-up goes
// through KV_NEED_TOOLS instead.
TEST(TestSources, SkipForNoToolButThroughTheSwitch) {
    const std::regex toolSkip(R"((HaveTool\(|DebianPython\(\)|RunPython\(|which )[^;{}]*GTEST_SKIP)");
    const std::vector<std::string> found = Matches(TestSources(), toolSkip);
    EXPECT_TRUE(found.empty()) << "skips for a missing tool outside KV_NEED_TOOLS / KV_ORACLE_MISSING:" << Listed(found);
}

// Sets KV_TEST_TMP (the folder TempRoot names) for its lifetime.
class TestTmp {
public:
    explicit TestTmp(const std::string& root) {
        if (const char* before = std::getenv("KV_TEST_TMP")) before_ = before, had_ = true;
        setenv("KV_TEST_TMP", root.c_str(), 1);
    }
    ~TestTmp() {
        if (had_)
            setenv("KV_TEST_TMP", before_.c_str(), 1);
        else
            unsetenv("KV_TEST_TMP");
    }

private:
    std::string before_;
    bool had_ = false;
};

// ShellQuote gives the shell back the text it was given, whatever it
// holds; the shell itself is the oracle.
TEST(ShellWords, ShellQuoteIsOneWordOfTheSameText) {
    for (const std::string text : {"plain", "two words", "it's", "'", "''", "a\\b", "$HOME `x` \"q\"", "データ/a b",
                                   "-n", "", "tab\there", "line\nfeed", "*?[x]"}) {
        std::string out;
        ASSERT_EQ(kvtest::RunCommand("printf '%s|' " + kvtest::ShellQuote(text), &out), 0) << text;
        EXPECT_EQ(out, text + "|") << "ShellQuote(" << text << ") = " << kvtest::ShellQuote(text);
    }
}

// A path of the tests' folders in a command is taken only through
// ShellQuote: a path put in bare, between double quotes, or between
// single quotes by hand (which a folder named with an apostrophe breaks)
// is found, whichever folder it is in.
TEST(ShellWords, APathOutsideShellQuoteIsFound) {
    const TestTmp deep(kvtest::TempRoot() + "/My Projects/the team's data");
    const std::string root = kvtest::TempRoot();
    const std::string file = root + "/a.png";
    const struct {
        const char* how;
        std::string command;
        bool found;
    } cases[] = {
        {"ShellQuote", "convert " + kvtest::ShellQuote(file) + " info:", false},
        {"ShellQuote of a longer word", "gst-launch-1.0 filesrc location=" + kvtest::ShellQuote(file) + " ! fakesink", false},
        {"bare", "convert " + file + " info:", true},
        {"double quotes", "convert \"" + file + "\" info:", true},
        {"single quotes by hand", "convert '" + file + "' info:", true},
        {"no path", "convert -size 2x2 xc:red info:", false},
        {"the checkout bare", std::string("ls ") + KV_SOURCE_DIR, true},
        {"the typed folder bare", "ls " + kvtest::TypedTempRoot() + "/x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!kvtest::UnquotedPath(c.command).empty(), c.found) << c.how << ": " << c.command;
}

}  // namespace

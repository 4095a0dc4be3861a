// Helpers shared by the test suites.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// The folder every TempDir is made in: $KV_TEST_TMP when set (so that a
// run can put the tests' files under a deeper, longer path with blanks and
// Japanese in it, as a user's checkout may be), else <build>/test-tmp.
std::string TempRoot();

// The folder for files whose paths a test types with xdotool: xdotool types
// only characters the keyboard map holds, and the program reads no others,
// so it is a plain ASCII folder under /tmp whatever folder the checkout or
// $KV_TEST_TMP is in.
std::string TypedTempRoot();

// A fresh empty folder under TempRoot(), removed when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& tag, const std::string& root = TempRoot());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// `text` as one shell word, whatever it holds (blanks, quotes, non-ASCII):
// every path put into a command for RunCommand goes through it.
std::string ShellQuote(const std::string& text);

// Runs a shell command; returns its exit status and fills `out` with stdout.
// Paths in `command` are quoted with ShellQuote: a path of the tests' own
// folders (TempRoot, TypedTempRoot, the checkout and the build) that is not
// between single quotes fails the test.
int RunCommand(const std::string& command, std::string* out = nullptr);

// Runs argv[0] (found on PATH) with the arguments as they are, no shell
// between; returns its exit status and fills `out` with stdout.
int RunArgv(const std::vector<std::string>& argv, std::string* out = nullptr);

// What follows the first path of the tests' own folders that `command`
// holds outside single quotes ("" when there is none): RunCommand's check.
std::string UnquotedPath(const std::string& command);

// True when the named program is on PATH.
bool HaveTool(const std::string& name);

// The independent tools the tests compare against (the oracles), each with
// the Debian package that brings it (scripts/setup.sh installs them all):
// programs on PATH by name ("ffmpeg"), modules of Debian's python3
// ("python3:numpy"), GStreamer elements ("gst:avenc_ffv1"), and Debian's
// python3 itself ("python3").
struct OracleTool {
    const char* name;
    const char* package;
};
const std::vector<OracleTool>& OracleTools();

// The tools of `names` that are missing, as one sentence naming each and
// its package ("" when all are there). A name that is not in OracleTools()
// fails the test: every tool a test needs has a row there.
std::string MissingTools(const std::vector<std::string>& names);

// True when a missing oracle fails the test instead of skipping it:
// KV_REQUIRE_ORACLES=1, which `make test` and CI set, so that a set-up that
// stops installing a tool cannot turn that tool's tests green.
bool OraclesRequired();

// How many times fewer of its generated inputs a suite of tens of
// thousands of them tries: KV_TEST_THIN (1 when unset or not a number
// above 0). The sanitizer trees set it, where each input costs tens of
// times more and the proof sought is that the code reads them safely; the
// plain tree tries every one.
size_t ThinFactor();

// The message of a test ended for want of an oracle: `why`, and under
// KV_REQUIRE_ORACLES that the switch made it a failure.
std::string OracleMissingText(const std::string& why);

// Ends the test (or its fixture's SetUp) for want of an oracle: a failure
// under KV_REQUIRE_ORACLES, else a skip; `why` names what is missing. Every
// skip for a missing tool goes through here or KV_NEED_TOOLS. One
// statement, so that it may follow an `if`.
#define KV_ORACLE_MISSING(why)                                                                        \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::kvtest::OracleMissingText(why).c_str(),            \
                             ::kvtest::OraclesRequired() ? ::testing::TestPartResult::kFatalFailure    \
                                                         : ::testing::TestPartResult::kSkip)

// At the top of a test (or its fixture's SetUp): ends it as
// KV_ORACLE_MISSING does unless every named tool of OracleTools() is there,
// e.g. KV_NEED_TOOLS("ffmpeg", "python3:numpy");
#define KV_NEED_TOOLS(...)                                                                \
    if (const std::string kv_missing_tools_ = ::kvtest::MissingTools({__VA_ARGS__});    \
        !kv_missing_tools_.empty())                                                     \
    KV_ORACLE_MISSING(kv_missing_tools_)

// Debian's own python3 (which python3-numpy and python3-opencv serve), or
// an empty string when it is not installed.
std::string DebianPython();

// Runs `script` (python source) with Debian's python3 and the given
// arguments; returns the exit status and fills `out` with stdout.
int RunPython(const std::string& script, const std::vector<std::string>& args, std::string* out);

// True when a test named "Suite.Name" is in this program (whether or not a
// filter runs it): for tables that leave a row to another test.
bool TestExists(const std::string& full_name);

// The folder `part` of the tests' cache, shared by every build of the
// checkout (KV_TEST_CACHE names another): files made by the oracle tools
// under a name their recipe decides, so that later runs, the sanitizer
// build's among them, take them instead of making them again. Whatever is
// kept there is written whole under a name of its own and then renamed.
std::string CacheDir(const std::string& part);
// The name a file of the cache is made under before CachePublish renames it
// to `path`: tests running at the same time never see half of it.
std::string CacheTemporaryName(const std::string& path);
bool CachePublish(const std::string& temporary, const std::string& path);
// A file made once by `make` (which writes the temporary path it is given)
// and kept in the folder `part` of the cache under the name, the recipe's
// hash and the extension, so that a changed recipe makes a new file; its
// path, or an empty text when `make` fails. The tests of every build tree
// of one run take the one file.
std::string CachedFile(const std::string& part, const std::string& name, const std::string& recipe,
                       const std::string& extension, const std::function<bool(const std::string&)>& make);

// Folder for pictures a person may want to look at after the GUI tests.
std::string ScreenshotDir();

// How long a test waits for something another thread or process brings
// about (a window, a title, a pixel, a file) before it gives up: generous,
// since CI may run several GUI tests side by side on two busy cores.
constexpr std::chrono::seconds kWaitLimit{30};

// Polls `ready` (every `poll`; a poll of 0 yields the processor between
// checks) until it holds or `limit` has passed, calling `pump` (when given)
// before each check: a wait on the user-interface thread passes the
// toolkit's FgPumpMessages, so that what it waits for can happen. On failure
// the result says what was awaited and for how long, so that
// `ASSERT_TRUE(WaitFor("the file selection", ...))` reads as its own message.
// Every wait of a test for another thread, process or window goes through
// here (or through a Signal or TestThread of support/bounded.h), so that a
// test that cannot go on fails at once, naming what it waited for, instead
// of hanging until ctest kills it.
::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& ready,
                                   std::chrono::milliseconds limit = kWaitLimit,
                                   std::chrono::milliseconds poll = std::chrono::milliseconds(20),
                                   const std::function<void()>& pump = nullptr);

// Waits for a file to exist (with at least `minBytes` bytes).
::testing::AssertionResult WaitForFile(const std::string& path, std::chrono::milliseconds limit = kWaitLimit,
                                       uint64_t minBytes = 1);

// A shell fragment that polls the shell condition `condition` until it
// succeeds, failing the command (status 1, `what` on stderr) after
// `seconds`: the wait to put between xdotool steps instead of a sleep.
std::string ShellWaitFor(const std::string& condition, const std::string& what, int seconds = 30);

// A shell fragment that sets `$var` to a window named exactly `title`
// (plain ASCII), polling until there is one, and with `focus` gives it the
// focus. xdotool's own `search --sync` gives up for good when a window
// vanishes while it walks the tree (BadWindow), as a just-closed one can.
std::string ShellFindWindow(const std::string& var, const std::string& title, bool focus = false,
                            int seconds = 30);

// The text a box showed in the lines it laid out, with the line breaks it
// inserted taken out: `lines` read one after the other as a wrap of
// `source` (a line ends where the source's own line ends, or where the box
// wrapped, dropping only blanks there), giving back `source` itself. So a
// test compares shown text with a path or any long string whatever the
// length of the path, and so wherever the wrap falls. When the lines do
// not spell `source` (a character lost, changed or added) the test fails
// here, and the lines come back joined by line feeds.
std::wstring Unwrapped(const std::wstring& source, const std::vector<std::wstring>& lines);

std::string ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// Minor page faults of this process so far (getrusage): how many fresh
// pages its memory has touched, for the tests that steady runs reuse theirs.
int64_t MinorFaults();

}  // namespace kvtest

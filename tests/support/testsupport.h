// Helpers shared by the test suites.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// A fresh empty folder under the build tree, removed when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status and fills `out` with stdout.
int RunCommand(const std::string& command, std::string* out = nullptr);

// True when the named program is on PATH.
bool HaveTool(const std::string& name);

// Debian's own python3 (which python3-numpy and python3-opencv serve), or
// an empty string when it is not installed.
std::string DebianPython();

// Runs `script` (python source) with Debian's python3 and the given
// arguments; returns the exit status and fills `out` with stdout.
int RunPython(const std::string& script, const std::vector<std::string>& args, std::string* out);

// True when a test named "Suite.Name" is in this program (whether or not a
// filter runs it): for tables that leave a row to another test.
bool TestExists(const std::string& full_name);

// Folder for pictures a person may want to look at after the GUI tests.
std::string ScreenshotDir();

// How long a test waits for something another thread or process brings
// about (a window, a title, a pixel, a file) before it gives up: generous,
// since CI may run several GUI tests side by side on two busy cores.
constexpr std::chrono::seconds kWaitLimit{30};

// Polls `ready` (every `poll`) until it holds or `limit` has passed. On
// failure the result says what was awaited and for how long, so that
// `ASSERT_TRUE(WaitFor("the file selection", ...))` reads as its own message.
::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& ready,
                                   std::chrono::milliseconds limit = kWaitLimit,
                                   std::chrono::milliseconds poll = std::chrono::milliseconds(20));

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

std::string ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// Minor page faults of this process so far (getrusage): how many fresh
// pages its memory has touched, for the tests that steady runs reuse theirs.
int64_t MinorFaults();

}  // namespace kvtest

// The program started as a user starts it, with a plug-in folder holding
// broken files beside it (cut copies of its own image module and of a
// filter plug-in, a folder and a pipe under their names) and a settings
// file of junk: it starts, says every file left out and the settings file
// in one box, keeps the junk file byte for byte, and ends at one close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/testsupport.h"
#include "support/x11_program.h"

namespace {

namespace fs = std::filesystem;

int CountLines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(KorvaneX11Plugins, BrokenPluginFilesAreSaidInOneBoxAndTheProgramRuns) {
    KV_NEED_TOOLS("xdotool");
    if (!std::getenv("DISPLAY")) KV_ORACLE_MISSING("no X display (ctest runs this under scripts/x11_test_run.sh)");
    kvtest::TempDir dir("korvane_plugins");
    // The program reads its plug-in folder beside itself: a link to it
    // (or a copy, across file systems) in a folder of the test's own.
    const std::string program = dir.file("korvane");
    if (link(kvx11::Program().c_str(), program.c_str()) != 0) fs::copy_file(kvx11::Program(), program);
    const std::string plugins = dir.file("plugin");
    ASSERT_TRUE(fs::create_directory(plugins));
    const std::string ozt = std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim";
    const std::string plugin = std::string(KV_BINARY_DIR) + "/testlibs/tp_plugin.so";
    fs::copy_file(ozt, plugins + "/ozt.wim");
    ASSERT_TRUE(kvtest::WriteFileBytes(plugins + "/broken.wim", kvtest::ReadFileBytes(ozt).substr(0, 3000)));
    ASSERT_TRUE(kvtest::WriteFileBytes(plugins + "/broken.wfm", kvtest::ReadFileBytes(plugin).substr(0, 1024)));
    ASSERT_TRUE(fs::create_directory(plugins + "/x.wfm"));
    ASSERT_EQ(mkfifo((plugins + "/fifo.wim").c_str(), 0644), 0);
    const std::string cfg = dir.file("config/korvane/korvane.cfg");
    fs::create_directories(fs::path(cfg).parent_path());
    const std::string junk("\x89PNG\r\n\x1a\n\0\0\0\rIHDR junk", 21);
    ASSERT_TRUE(kvtest::WriteFileBytes(cfg, junk));

    const std::string err = dir.file("stderr.txt");
    const pid_t pid = kvx11::StartProgram({}, {{"XDG_CONFIG_HOME", dir.file("config")}}, err, program);
    ASSERT_GT(pid, 0);
    // The main window, and over it the one box (the settings could not be
    // read: the language is the default, Japanese).
    std::string main, box;
    ASSERT_TRUE(kvx11::WaitForWindow(pid, "korvane 1.11.0", &main));
    ASSERT_TRUE(kvx11::WaitForWindow(pid, "エラー", &box));
    int boxes = 0;
    for (const std::string& w : kvx11::WindowsOf(pid)) boxes += kvx11::WindowName(w) == "エラー";
    EXPECT_EQ(boxes, 1);
    const std::string log = kvtest::ReadFileBytes(err);
    EXPECT_EQ(CountLines(log, " refused: "), 4) << log;
    for (const char* line : {"broken.wim refused: it is cut short",
                             "fifo.wim refused: it is not a regular file", "broken.wfm refused: it is cut short",
                             "x.wfm refused: it is a folder", "ignored: it is not settings text"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Its button has the focus: Return closes it, and the program runs on.
    EXPECT_TRUE(kvx11::Xdo("xdotool windowfocus --sync " + box + " key Return"));
    EXPECT_TRUE(kvx11::WaitForWindowGone(pid, box, "the box"));
    EXPECT_EQ(kvx11::WindowName(main).rfind("korvane 1.11.0", 0), 0u);
    EXPECT_TRUE(kvx11::SendDeleteWindow(std::strtoul(main.c_str(), nullptr, 10)));
    EXPECT_EQ(kvx11::WaitForExit(pid, 60), 0);
    // Nothing was changed: the file that could not be read is as it was.
    EXPECT_TRUE(kvtest::ReadFileBytes(cfg) == junk) << "the settings file was written over";
}

}  // namespace

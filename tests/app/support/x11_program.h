// The program run as a user runs it, under X: its path and its start;
// waiting for its windows, their titles and pixels, and its end, comes from
// x11_wait.h.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "support/x11_client.h"
#include "support/x11_wait.h"

namespace kvx11 {

inline std::string Program() { return std::string(KV_BINARY_DIR) + "/bin/korvane"; }

// Starts the program on SDL's x11 driver with `args`, the variables of `env`
// set (an empty value unsets one) and, when `errPath` is given, its stderr
// written there; `program` names another copy of it. The child's id, or -1.
inline pid_t StartProgram(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& errPath = std::string(), const std::string& program = Program()) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("SDL_VIDEODRIVER", "x11", 1);
    for (const auto& [name, value] : env) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    if (!errPath.empty()) {
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 2);
        close(fd);
    }
    std::vector<char*> argv{const_cast<char*>("korvane")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Where a user clicks, in a window's own pixels.
struct Point {
    int32_t x = 0, y = 0;
    std::string Args() const { return std::to_string(x) + " " + std::to_string(y); }
};

// Runs one xdotool step through the shell, given 30 seconds: xdotool waits
// for moves that may not come. A failure is a test failure with the output.
inline bool Xdo(const std::string& command) {
    std::string text;
    const int status = kvtest::RunCommand("timeout 30 sh -c " + kvtest::ShellQuote(command) + " 2>&1", &text);
    EXPECT_EQ(status, 0) << command << "\n" << text;
    return status == 0;
}

// The xdotool words that move the pointer to p in `window`.
inline std::string MouseAt(const std::string& window, const Point& p) {
    return "xdotool mousemove --window " + window + " --sync " + p.Args();
}

// A menu opened at its title and, once its window is shown, its row chosen
// by the keys; the window the command opens, or empty. A menu the keys
// missed is closed and opened again.
inline std::string ChooseFromMenu(pid_t pid, const std::string& window, const Point& title, int32_t row,
                                  const std::string& opens) {
    std::string keys;
    for (int32_t i = 0; i <= row; ++i) keys += " Down";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::vector<std::string> before = WindowsOf(pid);
        if (!Xdo("xdotool windowfocus --sync " + window + " && " + MouseAt(window, title) + " click 1")) break;
        std::string menu;
        EXPECT_TRUE(WaitForOtherWindow(pid, before, "the menu", &menu));
        if (!Xdo("xdotool key --delay 60" + keys + " space")) break;
        const std::string opened = FindWindow(pid, opens);
        if (!opened.empty()) return opened;
        Xdo("xdotool key Escape");
    }
    return std::string();
}

}  // namespace kvx11

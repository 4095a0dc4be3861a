// The program run as a user runs it, under X: its path, waiting for and
// closing its main window, and its end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testsupport.h"
#include "support/x11_client.h"

namespace kvx11 {

inline std::string Program() { return std::string(KV_BINARY_DIR) + "/bin/korvane"; }

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The id of a shown window of process `pid` whose name starts with `title`
// (UTF-8), waiting up to `seconds`; empty when none appears. Names are
// compared here: xdotool's own search sees non-Latin titles garbled.
inline std::string FindWindow(pid_t pid, const std::string& title, int seconds = 30) {
    const std::string script = "for w in $(xdotool search --onlyvisible --pid " + std::to_string(pid) +
                               " 2>/dev/null); do case \"$(xdotool getwindowname $w)\" in '" + title +
                               "'*) echo $w; break;; esac; done";
    for (int i = 0; i < seconds * 5; ++i) {
        std::string id;
        kvtest::RunCommand(script, &id);
        id = Trim(id);
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::string();
}

// The exit status once the process has ended within `seconds`, else -1
// (the process is then killed).
inline int WaitForExit(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 10; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace kvx11

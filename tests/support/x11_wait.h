// Waiting for what another process shows under X, through xdotool and
// ImageMagick: a window appearing or going away, a title changing, a pixel
// reaching its value, a process ending. Each wait polls its condition up to a
// generous limit and, when the limit passes, says what it waited for.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace kvx11 {

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

inline std::chrono::milliseconds Seconds(int seconds) { return std::chrono::seconds(seconds); }

// The shown windows of process `pid`, in xdotool's order.
inline std::vector<std::string> WindowsOf(pid_t pid) {
    std::string out;
    kvtest::RunCommand("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null", &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string id; lines >> id;) ids.push_back(id);
    return ids;
}

// A window's name (UTF-8); empty when it has gone.
inline std::string WindowName(const std::string& window) {
    std::string name;
    kvtest::RunCommand("xdotool getwindowname " + window + " 2>/dev/null", &name);
    return Trim(name);
}

// Waits for a shown window of process `pid` whose name starts with `title`
// (UTF-8) and puts its id in `id`. Names are compared here: xdotool's own
// search sees non-Latin titles garbled.
inline ::testing::AssertionResult WaitForWindow(pid_t pid, const std::string& title, std::string* id,
                                                std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    return kvtest::WaitFor(
        "a window named \"" + title + "...\"",
        [&] {
            for (const std::string& w : WindowsOf(pid))
                if (WindowName(w).compare(0, title.size(), title) == 0) {
                    *id = w;
                    return true;
                }
            return false;
        },
        limit, std::chrono::milliseconds(100));
}

// The id of a shown window of `pid` whose name starts with `title`, waiting
// up to `seconds`; empty when none appears.
inline std::string FindWindow(pid_t pid, const std::string& title, int seconds = 30) {
    std::string id;
    return WaitForWindow(pid, title, &id, Seconds(seconds)) ? id : std::string();
}

// Waits for a shown window of `pid` that is none of `known`, and puts its id
// in `id` (the newest such window when several are shown).
inline ::testing::AssertionResult WaitForOtherWindow(pid_t pid, const std::vector<std::string>& known,
                                                     const std::string& what, std::string* id,
                                                     std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    return kvtest::WaitFor(
        what,
        [&] {
            id->clear();
            for (const std::string& w : WindowsOf(pid))
                if (std::find(known.begin(), known.end(), w) == known.end()) *id = w;
            return !id->empty();
        },
        limit, std::chrono::milliseconds(100));
}

// Waits for a top-level window named `name` exactly (UTF-8) and puts its id
// in `id`. Through xwininfo, which reads names of every text type (xdotool
// misses those typed UTF8_STRING, as SDL's own message box sets them).
inline ::testing::AssertionResult WaitForTopLevel(const std::string& name, std::string* id,
                                                  std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    return kvtest::WaitFor(
        "a top-level window named \"" + name + "\"",
        [&] {
            std::string out;
            kvtest::RunCommand("xwininfo -root -children 2>/dev/null", &out);
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                const size_t quote = line.find(" \"" + name + "\":");
                if (quote == std::string::npos) continue;
                std::istringstream words(line);
                std::string hex;
                words >> hex;  // 0x...
                *id = std::to_string(std::strtoul(hex.c_str(), nullptr, 16));
                return true;
            }
            return false;
        },
        limit, std::chrono::milliseconds(100));
}

// Waits until window `window` of `pid` is no longer shown.
inline ::testing::AssertionResult WaitForWindowGone(pid_t pid, const std::string& window, const std::string& what,
                                                    std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    return kvtest::WaitFor(
        what + " to go away",
        [&] {
            const std::vector<std::string> shown = WindowsOf(pid);
            return std::find(shown.begin(), shown.end(), window) == shown.end();
        },
        limit, std::chrono::milliseconds(100));
}

// Waits until the window's name contains `part`; the last name read goes to
// `title` when given.
inline ::testing::AssertionResult WaitForTitle(const std::string& window, const std::string& part,
                                               std::string* title = nullptr,
                                               std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    std::string name;
    ::testing::AssertionResult result = kvtest::WaitFor(
        "a title with \"" + part + "\"",
        [&] {
            name = WindowName(window);
            return name.find(part) != std::string::npos;
        },
        limit, std::chrono::milliseconds(100));
    if (title) *title = name;
    if (!result) result << " (last title: '" << name << "')";
    return result;
}

// The colour at x, y of a window's picture as ImageMagick reads it back,
// e.g. "srgb(200,60,90)".
inline std::string PixelAt(const std::string& window, int x, int y) {
    std::string out;
    kvtest::RunCommand("import -window " + window + " png:- 2>/dev/null | convert - -format '%[pixel:p{" +
                           std::to_string(x) + "," + std::to_string(y) + "}]' info: 2>/dev/null",
                       &out);
    return Trim(out);
}

// Waits until the pixel at x, y of the window satisfies `good` (given the
// colour as PixelAt reads it); the last colour read goes to `last` when given.
inline ::testing::AssertionResult WaitForPixel(const std::string& window, int x, int y,
                                               const std::function<bool(const std::string&)>& good,
                                               const std::string& what, std::string* last = nullptr,
                                               std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    std::string colour;
    ::testing::AssertionResult result = kvtest::WaitFor(
        what + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")",
        [&] {
            colour = PixelAt(window, x, y);
            return !colour.empty() && good(colour);
        },
        limit, std::chrono::milliseconds(100));
    if (last) *last = colour;
    if (!result) result << " (last colour: '" << colour << "')";
    return result;
}

// Waits until the pixel at x, y of the window is `colour` exactly.
inline ::testing::AssertionResult WaitForPixel(const std::string& window, int x, int y, const std::string& colour,
                                               std::chrono::milliseconds limit = kvtest::kWaitLimit) {
    return WaitForPixel(
        window, x, y, [&](const std::string& c) { return c == colour; }, "the colour " + colour, nullptr, limit);
}

// The exit status once the process has ended within `seconds`, else -1
// (the process is then killed).
inline int WaitForExit(pid_t pid, int seconds) {
    int status = 0;
    bool ended = false;
    kvtest::WaitFor(
        "the program's end", [&] { return ended = waitpid(pid, &status, WNOHANG) == pid; }, Seconds(seconds),
        std::chrono::milliseconds(50));
    if (ended) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace kvx11

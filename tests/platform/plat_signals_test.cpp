// The signals a write gone wrong raises: each one the program's start-up
// ignores is raised for real in a child process, once with the program's
// set-up and once without. With it the write fails with its error and the
// process lives; without it the signal ends the process (so the trigger
// really raises it). A signal added to the table needs a trigger here.
#include "platform/plat_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "support/testsupport.h"

namespace {

// What raises each signal: returns the write's errno (0 when it succeeded).
using Trigger = std::function<int()>;

std::map<std::string, Trigger> Triggers(const std::string& folder) {
    return {
        {"SIGXFSZ",
         [folder] {
             struct rlimit limit {16, RLIM_INFINITY};
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
             const int fd = open((folder + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             if (fd < 0) return -1;
             const char bytes[32] = {};
             // Up to the limit, then one byte past it.
             if (write(fd, bytes, 16) != 16) return -1;
             return write(fd, bytes, 1) < 0 ? errno : 0;
         }},
        {"SIGPIPE",
         [] {
             int ends[2];
             if (pipe(ends) != 0) return -1;
             close(ends[0]);  // the reader is gone
             return write(ends[1], "x", 1) < 0 ? errno : 0;
         }},
    };
}

const std::map<std::string, int> kExpectedErrors = {{"SIGXFSZ", EFBIG}, {"SIGPIPE", EPIPE}};

// Runs `trigger` in a child (after the program's set-up when `quiet`) and
// returns its wait status.
int RunChild(const Trigger& trigger, bool quiet) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts from the default dispositions, as a new program does.
        size_t count = 0;
        const PlatQuietSignal* table = PlatQuietSignals(&count);
        for (size_t i = 0; i < count; ++i) signal(table[i].number, SIG_DFL);
        if (quiet && !PlatIgnoreWriteSignals()) _exit(100);
        const int error = trigger();
        _exit(error < 0 ? 101 : error);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(PlatSignals, EveryWriteSignalTheProgramIgnoresBecomesTheWritesError) {
    kvtest::TempDir dir("plat_signals");
    const std::map<std::string, Trigger> triggers = Triggers(dir.path());
    size_t count = 0;
    const PlatQuietSignal* table = PlatQuietSignals(&count);
    ASSERT_GE(count, 2u);
    for (size_t i = 0; i < count; ++i) {
        const PlatQuietSignal& s = table[i];
        SCOPED_TRACE(std::string(s.name) + ": " + s.raisedBy);
        ASSERT_TRUE(triggers.count(s.name)) << "no trigger for this signal: add one";
        const Trigger& trigger = triggers.at(s.name);
        const int plain = RunChild(trigger, false);
        EXPECT_TRUE(WIFSIGNALED(plain) && WTERMSIG(plain) == s.number) << "the trigger does not raise it";
        const int quiet = RunChild(trigger, true);
        ASSERT_TRUE(WIFEXITED(quiet)) << "the process was ended by signal " << WTERMSIG(quiet);
        EXPECT_EQ(WEXITSTATUS(quiet), kExpectedErrors.at(s.name)) << "the write did not fail with its error";
    }
    // The two signals of a save that goes wrong on the desktop are there.
    std::map<std::string, bool> listed;
    for (size_t i = 0; i < count; ++i) listed[table[i].name] = true;
    EXPECT_TRUE(listed["SIGXFSZ"]);
    EXPECT_TRUE(listed["SIGPIPE"]);
}

}  // namespace

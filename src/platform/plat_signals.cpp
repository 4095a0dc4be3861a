/*
 * A fixed table of signals raised by failed writes, and a pass that sets each one to SIG_IGN and
 * reports whether every setting succeeded.
 */
#include "platform/plat_signals.h"

#include <signal.h>

namespace {

const PlatQuietSignal kQuiet[] = {
    {SIGXFSZ, "SIGXFSZ", "a write past the file-size limit (RLIMIT_FSIZE)"},
    {SIGPIPE, "SIGPIPE", "a write to a pipe or FIFO whose reader has gone"},
};

}  // namespace

const PlatQuietSignal* PlatQuietSignals(size_t* count) {
    if (count) *count = sizeof kQuiet / sizeof kQuiet[0];
    return kQuiet;
}

bool PlatIgnoreWriteSignals() {
    bool ok = true;
    for (const PlatQuietSignal& s : kQuiet) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        // sigaction runs before the && so one failure never skips the rest of the table.
        ok = sigaction(s.number, &action, nullptr) == 0 && ok;
    }
    return ok;
}

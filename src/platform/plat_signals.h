// Signals that the desktop raises for a write gone wrong. By default each
// ends the process on the spot: a save over a file-size limit (a shell's
// `ulimit -f`, a container's limit) or into a pipe whose reader has gone
// would take the whole program with it, the filter chain, every unsaved
// table and the save's hidden temporary left beside its target. Ignored,
// the write fails with an error instead (EFBIG, EPIPE) and the save reports
// it like any other failed write, keeping the old file.
#pragma once

#include <cstddef>

struct PlatQuietSignal {
    int number;
    const char* name;
    const char* raisedBy;  // what makes the system raise it
};

// Every signal the program ignores, and why.
const PlatQuietSignal* PlatQuietSignals(size_t* count);

// Ignores every signal of the table; the program's entry calls it first,
// before any thread or window exists. False when one could not be set.
bool PlatIgnoreWriteSignals();

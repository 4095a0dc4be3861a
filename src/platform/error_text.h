// A system error (errno) in words, in the language of the interface: the
// one table every message that gives the system's reason takes it from.
#pragma once

#include <string>

// The reason of `error` in Japanese or English, without a final stop, for
// use inside a sentence. An error the table does not name is given by its
// number (and, in English, the C library's words).
std::wstring PlatErrorText(int error, bool japanese);

// Whether the table names `error` in words of its own (tests).
bool PlatErrorTextKnown(int error);

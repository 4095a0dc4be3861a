// Whether the machine can hold a block of a given size: a reader refuses a
// frame beyond that as "not enough memory" when it opens the file, rather
// than leaving its caller an allocation that fails or a process the system
// ends.
#pragma once

#include <cstdint>

// False when `bytes` exceed the machine's memory and swap together, or what
// the process's address-space and data limits (RLIMIT_AS, RLIMIT_DATA)
// leave beside what it holds already.
bool CodecMemoryHolds(uint64_t bytes);

#include "media/codec_memory.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// A "Vm...:" line of /proc/self/status in bytes; 0 when it cannot be read.
uint64_t StatusBytes(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && sscanf(line + n, " %llu", &kib) == 1) break;
    fclose(f);
    return uint64_t{kib} * 1024;
}

// False when a limit leaves no room for `bytes` beside what the process
// holds of it (the status line `field`).
bool UnderLimit(int resource, const char* field, uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const uint64_t most = static_cast<uint64_t>(limit.rlim_cur), used = StatusBytes(field);
    return used < most && bytes <= most - used;
}

}  // namespace

bool CodecMemoryHolds(uint64_t bytes) {
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
        const uint64_t total = (uint64_t{si.totalram} + uint64_t{si.totalswap}) * unit;
        if (bytes > total) return false;
    }
    return UnderLimit(RLIMIT_AS, "VmSize:", bytes) && UnderLimit(RLIMIT_DATA, "VmData:", bytes);
}

// The check of a library file's ELF structure, made before the loader maps
// it: the input is the whole file, read through the same reader interface
// the loader's check uses on a descriptor.
#include <cstring>

#include "platform/dynlib.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PlatByteReader read = [data, size](uint64_t offset, void* out, uint64_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(out, data + offset, count);
        return true;
    };
    PlatLibraryProblem problem;
    PlatCheckElfImage(read, size, &problem);
    PlatLibraryProblemText(problem, false);
    PlatLibraryProblemText(problem, true);
    return 0;
}

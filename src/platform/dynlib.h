// Dynamic libraries (image modules, filter plug-ins, the H.264 library).
// A library file is checked before the loader maps it: a file the loader
// would map past its end (a copy cut short) ends the process with SIGBUS
// inside dlopen, so such a file is refused with its reason instead.
// Map, in the order a load goes through it: dynlib_find.cpp finds a system
// library's file by its bare name, as the loader would; dynlib.cpp opens the
// file, has it checked and loads it; dynlib_check.cpp checks its headers,
// segments and dynamic section, and dynlib_check_link.cpp the symbol, hash,
// relocation and version tables (dynlib_elf.h: what the two share);
// dynlib_text.cpp words a refusal in English or Japanese.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Why a library file was left out.
enum PlatLibraryFault : int32_t {
    kPlatLibOk = 0,
    kPlatLibMissing,        // no file by that name (a link to nothing)
    kPlatLibFolder,         // a folder
    kPlatLibNotFile,        // a device, a pipe or a socket
    kPlatLibLinkLoop,       // its symbolic links loop
    kPlatLibNoAccess,       // reading it is not permitted
    kPlatLibUnreadable,     // the system could not read it (`error`)
    kPlatLibEmpty,          // no bytes at all
    kPlatLibNotElf,         // no ELF header
    kPlatLibOtherClass,     // 32-bit where the program is 64-bit, or the reverse (`value`: ELF class)
    kPlatLibOtherOrder,     // the other byte order (`value`: ELF data encoding)
    kPlatLibOtherMachine,   // built for another processor (`value`: ELF machine)
    kPlatLibNotShared,      // a program or an object file (`value`: ELF type)
    kPlatLibCut,            // `part` runs to byte `end`, past the file's `size`
    kPlatLibBroken,         // `part` is inconsistent
    kPlatLibChanged,        // the file changed while it was checked
    kPlatLibLoader,         // the loader refused it (`detail`: its words)
    // Refusals of the hosts, once the library is loaded.
    kPlatLibNoEntryPoint,   // `detail`: the entry point it lacks
    kPlatLibInitDeclined,   // em_init gave 0
    kPlatLibNoExtensions,   // em_info gave no extension list
    kPlatLibPathTooLong,    // the path holds more than 1023 characters
};

// The structure a cut or broken library fails in.
enum PlatElfPart : int32_t {
    kPlatElfHeader = 0,
    kPlatElfProgramHeaders,
    kPlatElfSegment,         // `index`: its program header
    kPlatElfDynamic,         // the dynamic section and what it points to
    kPlatElfSectionHeaders,
    kPlatElfSymbols,         // the symbol table and its hash table
    kPlatElfRelocations,
    kPlatElfVersions,        // the version tables
};

struct PlatLibraryProblem {
    PlatLibraryFault fault = kPlatLibOk;
    PlatElfPart part = kPlatElfHeader;
    uint64_t index = 0;
    uint64_t end = 0;   // cut: the byte the part runs to
    uint64_t size = 0;  // cut: the file's size
    uint64_t value = 0;
    int32_t error = 0;   // errno of kPlatLibUnreadable
    std::string detail;  // the loader's words, or the missing entry point
};

// One file of a plug-in folder left out, with its reason.
struct PlatLeftOutLibrary {
    std::wstring path;
    PlatLibraryProblem problem;
};

// Reads `count` bytes at `offset` into `out`; false when the bytes are not
// all there.
using PlatByteReader = std::function<bool(uint64_t offset, void* out, uint64_t count)>;

// Checks the ELF image of `size` bytes that `read` gives as the loader would
// map it: an ELF header of this build's class, byte order and machine, a
// shared object; program headers and every segment inside the file; load
// segments ordered, not overlapping and sanely aligned; the dynamic section
// inside a loaded segment's file bytes, ended, with the tables and strings
// it names inside loaded memory and each table with the sizes the loader
// takes for granted; the symbols, hash tables, relocations and version
// tables the loader links through consistent (every index inside its table,
// every relocated word inside writable loaded memory); the section header
// table inside the file. The code of the library (its constructors, its
// resolvers of indirect functions) is not judged.
// True when the image passes; otherwise false with the first fault.
bool PlatCheckElfImage(const PlatByteReader& read, uint64_t size, PlatLibraryProblem* problem);

// Loads the library at an absolute path, resolving all its symbols now and
// keeping them local to it, once its file has passed the checks above (a
// regular file, readable, unchanged while checked); null when the path is
// not absolute, the file is refused or the load fails, with the reason in
// `problem` when given.
void* PlatLoadLibraryChecked(const char* path, PlatLibraryProblem* problem);
// Test seam: called with the path when its file's kind is known and before
// it is opened, and again once its file has passed the checks and before the
// loader is given it (null: nothing is called).
enum PlatLibraryStage : int32_t {
    kPlatLibStageKindKnown = 0,
    kPlatLibStageChecked,
};
using PlatLibraryHook = void (*)(PlatLibraryStage stage, const char* path, void* user);
void PlatSetLibraryHookForTesting(PlatLibraryHook hook, void* user);
void* PlatLoadLibrary(const char* path);
// The absolute path of the file the loader would take for a bare library
// name (no '/'), in the loader's order: the program's DT_RPATH (when it has
// no DT_RUNPATH), the folders of LD_LIBRARY_PATH, its DT_RUNPATH, the
// system's library cache (/etc/ld.so.cache), then the folders the loader
// searches for this program (the system's library folders); the first that
// holds the name, each folder's "glibc-hwcaps" subfolders of the levels this
// processor runs tried before the folder, best first. Empty when none does or the name is no bare name. Load
// what it gives with PlatLoadLibraryChecked, as any library.
std::string PlatFindSystemLibrary(const char* name);
// The path the library cache `cache` (the bytes of an ld.so.cache file) gives
// for `name` on this machine, or empty: the entry of the best glibc-hwcaps
// level this processor runs, else the plain one.
std::string PlatLibraryCacheLookup(const std::string& cache, const char* name);
// The address of an exported symbol, or null.
void* PlatGetProcAddress(void* library, const char* name);
// Releases a library from PlatLoadLibrary; 1 done, 0 for null or failure.
int PlatFreeLibrary(void* library);

// A refusal in words: English (the lines on standard error) or Japanese.
std::wstring PlatLibraryProblemText(const PlatLibraryProblem& problem, bool japanese);
// A file of a plug-in folder left out: one line "korvane: <what> <path>
// refused: <reason>" on standard error, and the file with its reason
// appended to `leftOut` when given.
void PlatLeaveOutLibrary(std::vector<PlatLeftOutLibrary>* leftOut, const char* what, const std::wstring& path,
                         const PlatLibraryProblem& problem);
void PlatLeaveOutLibrary(std::vector<PlatLeftOutLibrary>* leftOut, const char* what, const std::wstring& path,
                         PlatLibraryFault fault, const char* detail = nullptr);

// What the library tests share: a small shared library made here byte by
// byte, whose every table can be put where a test needs it, and a run in a
// child process, so that a load that crashes or never returns fails its
// test instead of ending or stopping the whole program.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dynlib.h"

namespace kvdynlib {

// A shared library of this machine with two load segments: the first
// (read and run) holds the headers, a function that returns at once, the
// strings, the symbols, a GNU hash table and the relocations; the second
// (read and write, a page of zeros past its file bytes) the dynamic
// section, one constructor and one destructor in their arrays (set by
// relative relocations) and the exported word `kv_crafted` (0x1234).
// Whole, the loader loads it.
struct CraftedLibrary {
    static constexpr uint64_t kPage = 0x1000;
    // The first segment: file offset and address 0, `codeBytes` long.
    uint64_t codeBytes = kPage;
    // The second: at the file offset `codeBytes` and the address
    // `codeBytes` + kDataShift.
    static constexpr uint64_t kDataShift = 0x10000;
    static constexpr uint64_t kDataFileBytes = kPage, kDataMemoryBytes = 2 * kPage;
    // Where things are: offsets into the first segment, and from the start
    // of the second.
    static constexpr uint64_t kFunction = 0x200, kStrings = 0x300, kSymbols = 0x400, kHash = 0x500,
                              kRelocations = 0x600;
    static constexpr uint64_t kInitArray = 0x100, kFiniArray = 0x108, kGot = 0x200, kWord = 0x800;
    static constexpr uint32_t kWordValue = 0x1234;

    std::string bytes;                  // the file, without its dynamic section
    std::vector<ElfW(Phdr)> phdrs;      // load, load, dynamic, stack
    std::vector<ElfW(Dyn)> dynamic;     // written at the second segment's start

    explicit CraftedLibrary(uint64_t codeBytes = kPage);
    uint64_t Data() const { return codeBytes + kDataShift; }  // the second segment's address
    uint64_t DataEnd() const { return Data() + kDataMemoryBytes; }
    uint64_t DataFileOffset() const { return codeBytes; }
    // Sets a dynamic entry (the last of its tag), or adds it.
    void Set(int64_t tag, uint64_t value);
    void Drop(int64_t tag);
    // Writes bytes at a file offset, growing the file when needed.
    void Write(uint64_t offset, const std::string& what);
    // The whole file.
    std::string File() const;
};

template <class T>
std::string BytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
std::string Relocation(uint64_t offset, uint32_t type, int64_t addend, uint32_t symbol = 0);

// The check of a library image held in memory.
bool CheckImage(const std::string& bytes, PlatLibraryProblem* problem);
std::string ProblemText(const PlatLibraryProblem& problem);

// How a child process ended.
struct ChildEnd {
    bool exited = false;   // by _exit: `code`
    int code = -1;
    int signal = 0;        // killed by a signal (SIGKILL after `seconds` without an end)
    bool hung = false;     // ran `seconds` without ending
    std::string Text() const;
};
// Runs `work` in a child process and gives how it ended: its value as the
// exit code (0-255), or the signal that ended it; a child that runs for
// `seconds` is killed. Only the waiting is bounded in time; nothing is
// judged by how long the work took.
ChildEnd RunInChild(const std::function<int()>& work, int seconds = 60);

}  // namespace kvdynlib

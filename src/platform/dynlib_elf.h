// What the checks of a library's ELF structure share (dynlib_check.cpp:
// headers, segments and the dynamic section; dynlib_check_link.cpp: the
// symbol, hash, relocation and version tables the loader links through).
// Internal to the platform layer.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <vector>

#include "platform/dynlib.h"

namespace kvelf {

#if defined(__x86_64__)
constexpr uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kThisMachine = EM_386;
#else
#error "the machine of this build has no ELF machine number here"
#endif
#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kThisClass = ELFCLASS64;
#else
constexpr unsigned char kThisClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kThisOrder = ELFDATA2LSB;
#else
constexpr unsigned char kThisOrder = ELFDATA2MSB;
#endif

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Dyn = ElfW(Dyn);
using Addr = ElfW(Addr);

// More program headers than any linker writes; the loader copies them onto
// its stack.
constexpr uint64_t kMaxProgramHeaders = 1024;
// Larger alignments would make the loader reserve more address space than
// any library needs.
constexpr uint64_t kMaxAlignment = uint64_t{1} << 30;
// Dynamic entries and string bytes read at most (far beyond real libraries).
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
constexpr uint64_t kMaxStringBytes = 64 << 20;

inline bool Fail(PlatLibraryProblem* p, PlatLibraryFault fault, PlatElfPart part = kPlatElfHeader, uint64_t index = 0) {
    p->fault = fault;
    p->part = part;
    p->index = index;
    return false;
}

inline bool Cut(PlatLibraryProblem* p, PlatElfPart part, uint64_t index, uint64_t end, uint64_t size) {
    p->end = end;
    p->size = size;
    return Fail(p, kPlatLibCut, part, index);
}

// offset + count without wrapping; false when it would wrap.
inline bool EndOf(uint64_t offset, uint64_t count, uint64_t* end) { return !__builtin_add_overflow(offset, count, end); }

inline bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct Image {
    const PlatByteReader& read;
    uint64_t size;
    std::vector<Phdr> loads;  // in file order
    uint64_t page;
};

// The load segment whose memory holds [address, address + count); with
// `fileBytes`, only its part backed by the file. Null when none does.
inline const Phdr* LoadHolding(const Image& image, Addr address, uint64_t count, bool fileBytes) {
    uint64_t end;
    if (!EndOf(address, count, &end)) return nullptr;
    for (const Phdr& load : image.loads) {
        const uint64_t span = fileBytes ? load.p_filesz : load.p_memsz;
        if (address >= load.p_vaddr && end <= load.p_vaddr + span) return &load;
    }
    return nullptr;
}

// Reads loaded memory that the file backs, through the segment holding it.
inline bool ReadMemory(const Image& image, Addr address, void* out, uint64_t count) {
    const Phdr* load = LoadHolding(image, address, count, true);
    return load && image.read(load->p_offset + (address - load->p_vaddr), out, count);
}

// The dynamic section's entries up to DT_NULL.
struct DynamicTable {
    std::vector<Dyn> entries;
    // The value of a tag's last entry (the one the loader keeps); 0 and
    // `*present` untouched when there is none.
    uint64_t Value(int64_t tag, bool* present = nullptr) const {
        for (auto d = entries.rbegin(); d != entries.rend(); ++d)
            if (d->d_tag == tag) {
                if (present) *present = true;
                return static_cast<uint64_t>(d->d_un.d_val);
            }
        return 0;
    }
    bool Has(int64_t tag) const {
        bool present = false;
        Value(tag, &present);
        return present;
    }
};

// The tables the loader links through, given the dynamic section's entries
// and its string table (whole, ended by NUL).
bool CheckLinking(const Image& image, const DynamicTable& table, const std::vector<char>& strings,
                  PlatLibraryProblem* p);

}  // namespace kvelf

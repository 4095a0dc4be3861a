// The check of a library's ELF structure before the loader maps it. The
// loader maps every load segment's file bytes and reads the dynamic section
// and the tables it names through that mapping: a page mapped past the end
// of the file raises SIGBUS, an address outside the mapping SIGSEGV, and
// neither can be caught inside dlopen. Everything the loader reads that way
// is therefore proved to lie in the file (or in loaded memory) first.
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/dynlib.h"

namespace {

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

bool Fail(PlatLibraryProblem* p, PlatLibraryFault fault, PlatElfPart part = kPlatElfHeader, uint64_t index = 0) {
    p->fault = fault;
    p->part = part;
    p->index = index;
    return false;
}

bool Cut(PlatLibraryProblem* p, PlatElfPart part, uint64_t index, uint64_t end, uint64_t size) {
    p->end = end;
    p->size = size;
    return Fail(p, kPlatLibCut, part, index);
}

// offset + count without wrapping; false when it would wrap.
bool EndOf(uint64_t offset, uint64_t count, uint64_t* end) { return !__builtin_add_overflow(offset, count, end); }

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct Image {
    const PlatByteReader& read;
    uint64_t size;
    std::vector<Phdr> loads;  // in file order
    uint64_t page;
};

// The load segment whose memory holds [address, address + count); with
// `fileBytes`, only its part backed by the file. Null when none does.
const Phdr* LoadHolding(const Image& image, Addr address, uint64_t count, bool fileBytes) {
    uint64_t end;
    if (!EndOf(address, count, &end)) return nullptr;
    for (const Phdr& load : image.loads) {
        const uint64_t span = fileBytes ? load.p_filesz : load.p_memsz;
        if (address >= load.p_vaddr && end <= load.p_vaddr + span) return &load;
    }
    return nullptr;
}

// Reads loaded memory that the file backs, through the segment holding it.
bool ReadMemory(const Image& image, Addr address, void* out, uint64_t count) {
    const Phdr* load = LoadHolding(image, address, count, true);
    return load && image.read(load->p_offset + (address - load->p_vaddr), out, count);
}

bool CheckHeader(const Image& image, Ehdr* header, PlatLibraryProblem* p) {
    unsigned char ident[EI_NIDENT];
    if (image.size == 0) return Fail(p, kPlatLibEmpty);
    const uint64_t identBytes = std::min<uint64_t>(image.size, EI_NIDENT);
    if (!image.read(0, ident, identBytes)) return Fail(p, kPlatLibChanged);
    if (identBytes < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return Fail(p, kPlatLibNotElf);
    if (identBytes < EI_NIDENT) return Cut(p, kPlatElfHeader, 0, sizeof(Ehdr), image.size);
    if (ident[EI_CLASS] != kThisClass) {
        p->value = ident[EI_CLASS];
        return Fail(p, kPlatLibOtherClass);
    }
    if (ident[EI_DATA] != kThisOrder) {
        p->value = ident[EI_DATA];
        return Fail(p, kPlatLibOtherOrder);
    }
    if (image.size < sizeof(Ehdr)) return Cut(p, kPlatElfHeader, 0, sizeof(Ehdr), image.size);
    if (!image.read(0, header, sizeof(Ehdr))) return Fail(p, kPlatLibChanged);
    if (header->e_machine != kThisMachine) {
        p->value = header->e_machine;
        return Fail(p, kPlatLibOtherMachine);
    }
    if (header->e_type != ET_DYN) {
        p->value = header->e_type;
        return Fail(p, kPlatLibNotShared);
    }
    if (ident[EI_VERSION] != EV_CURRENT || header->e_version != EV_CURRENT) return Fail(p, kPlatLibBroken);
    return true;
}

// Where the structures the file's headers describe end: the program header
// table, every segment's file bytes and the section header table. A file
// shorter than the furthest of them is cut short, reported with that one
// (the size the file should at least have); true when all lie inside.
struct FileEnd {
    uint64_t end = 0;
    PlatElfPart part = kPlatElfHeader;
    uint64_t index = 0;
    void Take(uint64_t e, PlatElfPart pa, uint64_t i) {
        if (e > end) *this = {e, pa, i};
    }
};

bool SectionTableEnd(const Image& image, const Ehdr& header, FileEnd* furthest, PlatLibraryProblem* p) {
    if (header.e_shoff == 0) return true;
    if (header.e_shentsize != sizeof(Shdr)) return Fail(p, kPlatLibBroken, kPlatElfSectionHeaders);
    uint64_t end;
    if (!EndOf(header.e_shoff, sizeof(Shdr), &end)) return Fail(p, kPlatLibBroken, kPlatElfSectionHeaders);
    uint64_t count = header.e_shnum;
    if (count == 0) {
        // More sections than the header's field holds: the first entry counts them.
        if (end > image.size) {
            furthest->Take(end, kPlatElfSectionHeaders, 0);
            return true;
        }
        Shdr first;
        if (!image.read(header.e_shoff, &first, sizeof first)) return Fail(p, kPlatLibChanged);
        count = first.sh_size;
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(count, uint64_t{sizeof(Shdr)}, &bytes) || !EndOf(header.e_shoff, bytes, &end))
        return Fail(p, kPlatLibBroken, kPlatElfSectionHeaders);
    furthest->Take(end, kPlatElfSectionHeaders, 0);
    return true;
}

// Reads the program headers once the file is known to hold every structure.
bool ReadProgramHeaders(const Image& image, const Ehdr& header, std::vector<Phdr>* phdrs, PlatLibraryProblem* p) {
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
        return Fail(p, kPlatLibBroken, kPlatElfProgramHeaders);
    const uint64_t bytes = uint64_t{header.e_phnum} * sizeof(Phdr);
    uint64_t tableEnd;
    if (!EndOf(header.e_phoff, bytes, &tableEnd)) return Fail(p, kPlatLibBroken, kPlatElfProgramHeaders);
    FileEnd furthest;
    furthest.Take(tableEnd, kPlatElfProgramHeaders, 0);
    if (!SectionTableEnd(image, header, &furthest, p)) return false;
    if (tableEnd <= image.size) {
        phdrs->resize(header.e_phnum);
        if (!image.read(header.e_phoff, phdrs->data(), bytes)) return Fail(p, kPlatLibChanged);
        for (size_t i = 0; i < phdrs->size(); ++i) {
            const Phdr& ph = (*phdrs)[i];
            uint64_t end;
            if (!EndOf(ph.p_offset, ph.p_filesz, &end)) return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
            furthest.Take(end, kPlatElfSegment, i);
        }
    }
    if (furthest.end > image.size) return Cut(p, furthest.part, furthest.index, furthest.end, image.size);
    return true;
}

// Load segments are ordered by address, do not overlap, hold no more file
// bytes than memory, and are aligned as the loader maps them (file offset
// and address agree modulo the page and the segment's own alignment).
// Segments the loader reads through the mapping lie in loaded file bytes.
bool CheckSegments(Image* image, const std::vector<Phdr>& phdrs, PlatLibraryProblem* p) {
    uint64_t previousEnd = 0;
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const Phdr& ph = phdrs[i];
        if (ph.p_type != PT_LOAD) continue;
        uint64_t memoryEnd;
        if (!EndOf(ph.p_vaddr, ph.p_memsz, &memoryEnd) || ph.p_filesz > ph.p_memsz)
            return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
        const bool alignOk = ph.p_align <= 1 || (IsPowerOfTwo(ph.p_align) && ph.p_align <= kMaxAlignment &&
                                                 ((ph.p_vaddr - ph.p_offset) & (ph.p_align - 1)) == 0);
        if (!alignOk || ((ph.p_vaddr - ph.p_offset) & (image->page - 1)) != 0)
            return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
        if (!image->loads.empty() && ph.p_vaddr < previousEnd) return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
        previousEnd = memoryEnd;
        image->loads.push_back(ph);
    }
    if (image->loads.empty()) return Fail(p, kPlatLibBroken, kPlatElfProgramHeaders);
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const Phdr& ph = phdrs[i];
        const bool readMapped = ph.p_type == PT_DYNAMIC || ph.p_type == PT_TLS || ph.p_type == PT_NOTE ||
                                ph.p_type == PT_GNU_PROPERTY || ph.p_type == PT_GNU_EH_FRAME;
        if (readMapped && !LoadHolding(*image, ph.p_vaddr, ph.p_filesz, true))
            return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
    }
    return true;
}

struct Table {
    int64_t address;
    int64_t size;  // 0: only its start is known
};

// The dynamic section: inside the file bytes of a load segment, ended by
// DT_NULL; the tables it names inside loaded memory (the string table in
// file bytes, as the loader reads names from it), and every name it gives
// ended inside the string table.
bool CheckDynamic(const Image& image, const std::vector<Phdr>& phdrs, PlatLibraryProblem* p) {
    const Phdr* dynamic = nullptr;
    for (const Phdr& ph : phdrs)
        if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
    if (!dynamic || dynamic->p_filesz < sizeof(Dyn)) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    const uint64_t bytes = std::min<uint64_t>(dynamic->p_filesz, kMaxDynamicBytes) / sizeof(Dyn) * sizeof(Dyn);
    std::vector<Dyn> entries(bytes / sizeof(Dyn));
    if (!ReadMemory(image, dynamic->p_vaddr, entries.data(), bytes)) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    const auto ended = std::find_if(entries.begin(), entries.end(), [](const Dyn& d) { return d.d_tag == DT_NULL; });
    if (ended == entries.end()) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    entries.erase(ended, entries.end());

    auto value = [&entries](int64_t tag, bool* present) {
        for (const Dyn& d : entries)
            if (d.d_tag == tag) {
                if (present) *present = true;
                return static_cast<uint64_t>(d.d_un.d_val);
            }
        return uint64_t{0};
    };
    // Tables and their sizes; a table without its size is checked at its start.
    static const Table kTables[] = {
        {DT_SYMTAB, 0},         {DT_HASH, 0},      {DT_GNU_HASH, 0},         {DT_RELA, DT_RELASZ},
        {DT_REL, DT_RELSZ},     {DT_JMPREL, DT_PLTRELSZ}, {DT_RELR, DT_RELRSZ}, {DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}, {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}, {DT_VERSYM, 0},
        {DT_VERDEF, 0},         {DT_VERNEED, 0},   {DT_INIT, 0},             {DT_FINI, 0},
        {DT_PLTGOT, 0},
    };
    for (const Table& t : kTables) {
        bool present = false;
        const uint64_t address = value(t.address, &present);
        if (!present) continue;
        const uint64_t size = t.size ? value(t.size, nullptr) : 1;
        if (!LoadHolding(image, address, std::max<uint64_t>(size, 1), false))
            return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    }

    bool hasStrings = false, hasStringSize = false;
    const uint64_t strtab = value(DT_STRTAB, &hasStrings);
    const uint64_t strsz = value(DT_STRSZ, &hasStringSize);
    bool names = false;
    for (const Dyn& d : entries)
        names = names || d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH ||
                d.d_tag == DT_RUNPATH || d.d_tag == DT_AUXILIARY || d.d_tag == DT_FILTER;
    if (!hasStrings && !names) return true;
    if (!hasStrings || !hasStringSize || strsz == 0 || strsz > kMaxStringBytes)
        return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    std::vector<char> strings(strsz);
    if (!ReadMemory(image, strtab, strings.data(), strsz)) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    for (const Dyn& d : entries) {
        const bool name = d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH ||
                          d.d_tag == DT_RUNPATH || d.d_tag == DT_AUXILIARY || d.d_tag == DT_FILTER;
        if (!name) continue;
        const uint64_t at = d.d_un.d_val;
        if (at >= strsz || std::memchr(strings.data() + at, 0, strsz - at) == nullptr)
            return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    }
    return true;
}

}  // namespace

bool PlatCheckElfImage(const PlatByteReader& read, uint64_t size, PlatLibraryProblem* problem) {
    PlatLibraryProblem scratch;
    PlatLibraryProblem* p = problem ? problem : &scratch;
    *p = PlatLibraryProblem();
    const long page = sysconf(_SC_PAGESIZE);
    Image image{read, size, {}, page > 0 ? static_cast<uint64_t>(page) : 4096};
    Ehdr header;
    std::vector<Phdr> phdrs;
    return CheckHeader(image, &header, p) && ReadProgramHeaders(image, header, &phdrs, p) &&
           CheckSegments(&image, phdrs, p) && CheckDynamic(image, phdrs, p);
}

// The check of a library's ELF structure before the loader maps it. The
// loader maps every load segment's file bytes and reads the dynamic section
// and the tables it names through that mapping: a page mapped past the end
// of the file raises SIGBUS, an address outside the mapping SIGSEGV, and
// neither can be caught inside dlopen. Everything the loader reads that way
// is therefore proved to lie in the file (or in loaded memory) first.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/dynlib_elf.h"

namespace kvelf {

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
                                ph.p_type == PT_GNU_PROPERTY || ph.p_type == PT_GNU_EH_FRAME || ph.p_type == PT_PHDR;
        if (readMapped && !LoadHolding(*image, ph.p_vaddr, ph.p_filesz, true))
            return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
        // The pages made read-only after relocation lie in the span the
        // loader reserves for the library: outside it, it would protect
        // another mapping.
        if (ph.p_type == PT_GNU_RELRO && ph.p_memsz != 0) {
            const uint64_t first = image->loads.front().p_vaddr & ~(image->page - 1);
            const Phdr& last = image->loads.back();
            uint64_t end;
            if (!EndOf(ph.p_vaddr, ph.p_memsz, &end) || (ph.p_vaddr & ~(image->page - 1)) < first ||
                (end & ~(image->page - 1)) > last.p_vaddr + last.p_memsz + image->page - 1)
                return Fail(p, kPlatLibBroken, kPlatElfSegment, i);
        }
    }
    return true;
}

// The loader takes a table's size and entry size from their own entries
// without asking whether they are there (and stops the process when an
// entry size is not its own): each table comes with them, whole entries of
// the size this machine uses.
struct Companions {
    int64_t table, size, entrySize;
    uint64_t entryBytes;
};
constexpr Companions kCompanions[] = {
    {DT_RELA, DT_RELASZ, DT_RELAENT, sizeof(ElfW(Rela))},
    {DT_REL, DT_RELSZ, DT_RELENT, sizeof(ElfW(Rel))},
    {DT_JMPREL, DT_PLTRELSZ, 0, 0},
#ifdef DT_RELR
    {DT_RELR, DT_RELRSZ, DT_RELRENT, sizeof(ElfW(Relr))},
#endif
    {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, 0, sizeof(Addr)},
    {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, 0, sizeof(Addr)},
};

template <class Value>
bool TablesComplete(const Value& value) {
    for (const Companions& c : kCompanions) {
        bool table = false, size = false, entrySize = false;
        value(c.table, &table);
        const uint64_t bytes = value(c.size, &size);
        if (!table) continue;
        if (!size) return false;
        if (c.entrySize && (value(c.entrySize, &entrySize) != c.entryBytes || !entrySize)) return false;
        if (c.entryBytes && bytes % c.entryBytes != 0) return false;
    }
    // The PLT's relocations come with their kind, the one kind this
    // machine's loader reads, and their table of addresses.
    bool pltKind = false, table = false, got = false;
    const uint64_t kind = value(DT_PLTREL, &pltKind);
    value(DT_JMPREL, &table);
    value(DT_PLTGOT, &got);
    if (table != pltKind || (table && !got)) return false;
    // Versions needed or defined come with the versions of the symbols.
    bool need = false, define = false, symbolVersions = false;
    value(DT_VERNEED, &need);
    value(DT_VERDEF, &define);
    value(DT_VERSYM, &symbolVersions);
    if ((need || define) && !symbolVersions) return false;
#if defined(__x86_64__) || defined(__aarch64__)
    if (pltKind && kind != DT_RELA) return false;
#else
    if (pltKind && kind != DT_REL) return false;
#endif
    if (pltKind) {
        const uint64_t bytes = value(DT_PLTRELSZ, nullptr);
        if (bytes % (kind == DT_RELA ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel))) != 0) return false;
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

    const DynamicTable table{entries};
    auto value = [&table](int64_t tag, bool* present) { return table.Value(tag, present); };
    if (!TablesComplete(value)) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    // Tables and their sizes; a table without its size is checked at its start.
    static const Table kTables[] = {
        {DT_SYMTAB, 0},         {DT_HASH, 0},      {DT_GNU_HASH, 0},         {DT_RELA, DT_RELASZ},
        {DT_REL, DT_RELSZ},     {DT_JMPREL, DT_PLTRELSZ},
#ifdef DT_RELR
        {DT_RELR, DT_RELRSZ},
#endif
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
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
    // The loader reads the symbol and string tables of every library it
    // relocates without asking whether they are there.
    bool hasSymbols = false;
    value(DT_SYMTAB, &hasSymbols);
    if (!hasSymbols || !hasStrings || !hasStringSize || strsz == 0 || strsz > kMaxStringBytes)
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
    return CheckLinking(image, table, strings, p);
}

}  // namespace kvelf

using namespace kvelf;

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

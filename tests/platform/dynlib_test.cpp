// Dynamic libraries: loading by absolute path, and the check every library
// file passes before the loader maps it. The broken files are made here
// from whole system libraries: copies cut at many points (the loader would
// raise SIGBUS in this very process, had the check let one through), copies
// with one header field changed, and files that are no library at all.
#include "platform/dynlib.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/support/dynlib_support.h"
#include "platform/support/loader_choice.h"
#include "platform/utf8.h"
#include "support/testsupport.h"

namespace {

using kvdynlib::LoaderChoice;

// The absolute paths of libraries this process runs with (or would load).
std::string LibcPath() { return LoaderChoice("libc.so.6"); }
// zlib: a system library that nothing else in this process would load twice.
std::string ZlibPath() { return LoaderChoice("libz.so.1"); }

TEST(PlatDynlib, LoadsByAbsolutePathOnly) {
    const std::string libc = LibcPath();
    ASSERT_FALSE(libc.empty());
    ASSERT_EQ(libc[0], '/');

    void* lib = PlatLoadLibrary(libc.c_str());
    ASSERT_NE(lib, nullptr);
    using StrlenFn = size_t (*)(const char*);
    auto fn = reinterpret_cast<StrlenFn>(PlatGetProcAddress(lib, "strlen"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn("korvane"), 7u);
    EXPECT_EQ(PlatGetProcAddress(lib, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(PlatFreeLibrary(lib), 1);

    EXPECT_EQ(PlatLoadLibrary("libc.so.6"), nullptr);  // relative: refused
    EXPECT_EQ(PlatLoadLibrary("/nonexistent/plugin.wfm"), nullptr);
    EXPECT_EQ(PlatLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(PlatGetProcAddress(nullptr, "strlen"), nullptr);
    EXPECT_EQ(PlatFreeLibrary(nullptr), 0);
}

// Where the section header table of a whole library ends, as readelf reads
// its ELF header.
uint64_t SectionTableEnd(const std::string& path) {
    std::string out;
    if (kvtest::RunArgv({"readelf", "-hW", path}, &out) != 0) return 0;
    auto field = [&out](const std::string& name) {
        const size_t at = out.find(name);
        return at == std::string::npos ? uint64_t{0} : std::stoull(out.substr(out.find(':', at) + 1));
    };
    return field("Start of section headers") + field("Number of section headers") * field("Size of section headers");
}

// Where readelf says each load segment's file bytes lie: {offset, size}.
std::vector<std::pair<uint64_t, uint64_t>> LoadSegments(const std::string& path) {
    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> loads;
    if (kvtest::RunArgv({"readelf", "-lW", path}, &out) != 0) return loads;
    size_t at = 0;
    while ((at = out.find("\n  LOAD ", at)) != std::string::npos) {
        char offset[32], vaddr[32], paddr[32], filesz[32];
        if (std::sscanf(out.c_str() + at, "\n  LOAD %31s %31s %31s %31s", offset, vaddr, paddr, filesz) == 4)
            loads.emplace_back(std::stoull(offset, nullptr, 16), std::stoull(filesz, nullptr, 16));
        ++at;
    }
    return loads;
}

// The first `cut` bytes of `bytes` as a file of the folder, loaded: what the
// load was refused for (a load that succeeds fails the test).
PlatLibraryProblem LoadCut(const kvtest::TempDir& dir, const std::string& bytes, uint64_t cut,
                           const std::string& extension) {
    const std::string path = dir.file("cut_" + std::to_string(cut) + extension);
    EXPECT_TRUE(kvtest::WriteFileBytes(path, bytes.substr(0, cut)));
    PlatLibraryProblem problem;
    void* library = PlatLoadLibraryChecked(path.c_str(), &problem);
    EXPECT_EQ(library, nullptr);
    if (library) PlatFreeLibrary(library);
    return problem;
}

// Every cut copy of two whole system libraries is refused as cut short (or,
// cut inside its first four bytes, as no ELF file): at the points the issue
// saw SIGBUS (1 KiB, 3,000 bytes, 20 KiB, half), inside the ELF header and
// the program headers, inside each load segment, and one byte short. Such a
// copy lacks at least the section header table, which ends each whole
// library: that is where the file should have gone on to.
TEST(PlatDynlib, CutCopiesAreRefusedAsCutShort) {
    KV_NEED_TOOLS("readelf");
    kvtest::TempDir dir("dynlib_cut");
    for (const std::string& whole : {ZlibPath(), LibcPath()}) {
        SCOPED_TRACE(whole);
        ASSERT_FALSE(whole.empty());
        const std::string bytes = kvtest::ReadFileBytes(whole);
        const uint64_t size = bytes.size();
        ASSERT_EQ(SectionTableEnd(whole), size) << "the fixture's section headers end the file";
        std::vector<uint64_t> cuts = {0, 1, 3, 4, 10, 16, 40, 63, 64, 64 + 56 + 20, 1024, 3000, 20480, size / 2,
                                      size - 64, size - 1};
        const auto loads = LoadSegments(whole);
        ASSERT_GE(loads.size(), 2u);
        for (const auto& [offset, filesz] : loads) {
            cuts.push_back(offset + filesz / 2);
            cuts.push_back(offset + filesz - 1);
        }
        for (uint64_t cut : cuts) {
            SCOPED_TRACE(cut);
            const PlatLibraryProblem problem = LoadCut(dir, bytes, cut, ".wfm");
            if (cut == 0) {
                EXPECT_EQ(problem.fault, kPlatLibEmpty);
            } else if (cut < SELFMAG) {
                EXPECT_EQ(problem.fault, kPlatLibNotElf);
            } else if (cut < sizeof(ElfW(Ehdr))) {
                EXPECT_EQ(problem.fault, kPlatLibCut);
                EXPECT_EQ(problem.part, kPlatElfHeader);
                EXPECT_EQ(problem.end, sizeof(ElfW(Ehdr)));
            } else {
                EXPECT_EQ(problem.fault, kPlatLibCut);
                EXPECT_EQ(problem.end, size);
            }
            if (problem.fault == kPlatLibCut) {
                EXPECT_EQ(problem.size, cut);
            }
        }
    }
}

// A library without section headers (as sstrip leaves one) cut short is
// refused for the segment the file should have gone on to: the furthest
// end of a load segment, as readelf gives them.
TEST(PlatDynlib, CutCopiesWithoutSectionHeadersAreRefusedForTheirSegments) {
    KV_NEED_TOOLS("readelf");
    const std::string whole = ZlibPath();
    std::string bytes = kvtest::ReadFileBytes(whole);
    ElfW(Ehdr) header;
    std::memcpy(&header, bytes.data(), sizeof header);
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = 0;
    bytes.replace(0, sizeof header, std::string(reinterpret_cast<const char*>(&header), sizeof header));
    const auto loads = LoadSegments(whole);
    ASSERT_GE(loads.size(), 2u);
    uint64_t furthest = 0;
    for (const auto& [offset, filesz] : loads) furthest = std::max(furthest, offset + filesz);
    kvtest::TempDir dir("dynlib_cut_sstrip");
    std::vector<uint64_t> cuts = {1024, 3000, furthest - 1};
    for (const auto& [offset, filesz] : loads) cuts.push_back(offset + filesz / 2);
    for (uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        const PlatLibraryProblem problem = LoadCut(dir, bytes, cut, ".wim");
        EXPECT_EQ(problem.fault, kPlatLibCut);
        EXPECT_EQ(problem.part, kPlatElfSegment);
        EXPECT_EQ(problem.end, furthest);
        EXPECT_EQ(problem.size, cut);
    }
    // Whole up to its last segment, it loads.
    const std::string path = dir.file("whole.wim");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes.substr(0, furthest)));
    void* library = PlatLoadLibraryChecked(path.c_str(), nullptr);
    EXPECT_NE(library, nullptr);
    if (library) PlatFreeLibrary(library);
}

// A copy of zlib with bytes written over at `offset`.
struct Patch {
    uint64_t offset;
    std::string bytes;
};

template <class T>
std::string Bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The header, program headers and dynamic entries of a whole library.
struct Layout {
    ElfW(Ehdr) header{};
    std::vector<ElfW(Phdr)> phdrs;
    uint64_t dynamicOffset = 0;
    std::vector<ElfW(Dyn)> dynamic;
    size_t Index(uint32_t type, size_t nth = 0) const {
        for (size_t i = 0; i < phdrs.size(); ++i)
            if (phdrs[i].p_type == type && nth-- == 0) return i;
        return phdrs.size();
    }
    uint64_t PhdrOffset(size_t i) const { return header.e_phoff + i * sizeof(ElfW(Phdr)); }
    uint64_t DynOffset(int64_t tag) const {
        for (size_t i = 0; i < dynamic.size(); ++i)
            if (dynamic[i].d_tag == tag) return dynamicOffset + i * sizeof(ElfW(Dyn));
        return 0;
    }
    uint64_t DynValue(int64_t tag) const {
        for (const ElfW(Dyn)& d : dynamic)
            if (d.d_tag == tag) return d.d_un.d_val;
        return 0;
    }
    // The file offset of a loaded address, through the load segment holding it.
    uint64_t FileOffset(uint64_t address) const {
        for (const ElfW(Phdr)& ph : phdrs)
            if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz)
                return ph.p_offset + (address - ph.p_vaddr);
        return 0;
    }
};

Layout ReadLayout(const std::string& bytes) {
    Layout l;
    std::memcpy(&l.header, bytes.data(), sizeof l.header);
    l.phdrs.resize(l.header.e_phnum);
    std::memcpy(l.phdrs.data(), bytes.data() + l.header.e_phoff, l.phdrs.size() * sizeof(ElfW(Phdr)));
    const ElfW(Phdr)& d = l.phdrs[l.Index(PT_DYNAMIC)];
    l.dynamicOffset = d.p_offset;
    l.dynamic.resize(d.p_filesz / sizeof(ElfW(Dyn)));
    std::memcpy(l.dynamic.data(), bytes.data() + d.p_offset, l.dynamic.size() * sizeof(ElfW(Dyn)));
    return l;
}

// `bytes` with the patches written over, as a file of the folder, loaded;
// the problem the load gave in `problem`.
void* LoadPatched(const kvtest::TempDir& dir, const std::string& name, std::string bytes,
                  const std::vector<Patch>& patches, PlatLibraryProblem* problem) {
    for (const Patch& p : patches) {
        EXPECT_LE(p.offset + p.bytes.size(), bytes.size()) << name;
        if (p.offset + p.bytes.size() <= bytes.size()) bytes.replace(p.offset, p.bytes.size(), p.bytes);
    }
    const std::string path = dir.file(name);
    EXPECT_TRUE(kvtest::WriteFileBytes(path, bytes));
    void* library = PlatLoadLibraryChecked(path.c_str(), problem);
    EXPECT_EQ(library != nullptr, problem->fault == kPlatLibOk) << name;
    return library;
}

// Files that the check refuses for what they are or for one broken field,
// each with its reason; the whole library loads. Fields are changed in the
// copy as the ELF format lays them out.
TEST(PlatDynlib, BrokenAndForeignFilesAreRefusedWithTheirReason) {
    const std::string whole = ZlibPath();
    ASSERT_FALSE(whole.empty());
    const std::string bytes = kvtest::ReadFileBytes(whole);
    const Layout l = ReadLayout(bytes);
    const size_t dyn = l.Index(PT_DYNAMIC), load0 = l.Index(PT_LOAD, 0), load1 = l.Index(PT_LOAD, 1);
    ASSERT_LT(dyn, l.phdrs.size());
    ASSERT_LT(load1, l.phdrs.size());
    ASSERT_NE(l.DynOffset(DT_STRTAB), 0u);
    using Phdr = ElfW(Phdr);
    const uint64_t vaddrField = offsetof(Phdr, p_vaddr), alignField = offsetof(Phdr, p_align);
    const uint64_t fileszField = offsetof(Phdr, p_filesz), memszField = offsetof(Phdr, p_memsz);
    const uint64_t far = uint64_t{1} << 40;
    // The name of the C library, which zlib needs, turned into one that no
    // system has: the loader cannot find it.
    const size_t needed = bytes.find(std::string("libc.so.6") + '\0');
    ASSERT_NE(needed, std::string::npos);

    struct Case {
        const char* what;
        std::vector<Patch> patches;
        PlatLibraryFault fault;
        PlatElfPart part;
        uint64_t index;
        uint64_t value;
    };
    const Case cases[] = {
        {"whole", {}, kPlatLibOk, kPlatElfHeader, 0, 0},
        {"32-bit class", {{EI_CLASS, std::string(1, ELFCLASS32)}}, kPlatLibOtherClass, kPlatElfHeader, 0, ELFCLASS32},
        {"big-endian", {{EI_DATA, std::string(1, ELFDATA2MSB)}}, kPlatLibOtherOrder, kPlatElfHeader, 0, ELFDATA2MSB},
        {"AArch64 machine", {{offsetof(ElfW(Ehdr), e_machine), Bytes<uint16_t>(EM_AARCH64)}}, kPlatLibOtherMachine,
         kPlatElfHeader, 0, EM_AARCH64},
        {"a program", {{offsetof(ElfW(Ehdr), e_type), Bytes<uint16_t>(ET_EXEC)}}, kPlatLibNotShared, kPlatElfHeader,
         0, ET_EXEC},
        {"an object file", {{offsetof(ElfW(Ehdr), e_type), Bytes<uint16_t>(ET_REL)}}, kPlatLibNotShared,
         kPlatElfHeader, 0, ET_REL},
        {"ELF version 0", {{EI_VERSION, std::string(1, '\0')}}, kPlatLibBroken, kPlatElfHeader, 0, 0},
        {"program header size", {{offsetof(ElfW(Ehdr), e_phentsize), Bytes<uint16_t>(32)}}, kPlatLibBroken,
         kPlatElfProgramHeaders, 0, 0},
        {"no program headers", {{offsetof(ElfW(Ehdr), e_phnum), Bytes<uint16_t>(0)}}, kPlatLibBroken,
         kPlatElfProgramHeaders, 0, 0},
        {"program headers past the end", {{offsetof(ElfW(Ehdr), e_phoff), Bytes<uint64_t>(bytes.size() - 100)}},
         kPlatLibCut, kPlatElfProgramHeaders, 0, 0},
        {"section headers past the end", {{offsetof(ElfW(Ehdr), e_shoff), Bytes<uint64_t>(bytes.size())}},
         kPlatLibCut, kPlatElfSectionHeaders, 0, 0},
        {"section header size", {{offsetof(ElfW(Ehdr), e_shentsize), Bytes<uint16_t>(40)}}, kPlatLibBroken,
         kPlatElfSectionHeaders, 0, 0},
        {"segment past the end", {{l.PhdrOffset(load1) + fileszField, Bytes<uint64_t>(bytes.size())}}, kPlatLibCut,
         kPlatElfSegment, load1, 0},
        {"segment alignment 3", {{l.PhdrOffset(load1) + alignField, Bytes<uint64_t>(3)}}, kPlatLibBroken,
         kPlatElfSegment, load1, 0},
        {"segment off its page", {{l.PhdrOffset(load1) + vaddrField, Bytes<uint64_t>(l.phdrs[load1].p_vaddr + 8)}},
         kPlatLibBroken, kPlatElfSegment, load1, 0},
        {"more file than memory", {{l.PhdrOffset(load0) + memszField, Bytes<uint64_t>(l.phdrs[load0].p_filesz - 1)}},
         kPlatLibBroken, kPlatElfSegment, load0, 0},
        {"segments out of order", {{l.PhdrOffset(load1) + vaddrField, Bytes<uint64_t>(l.phdrs[load0].p_vaddr)}},
         kPlatLibBroken, kPlatElfSegment, load1, 0},
        {"no load segment",
         {{l.PhdrOffset(load0), Bytes<uint32_t>(PT_NULL)}, {l.PhdrOffset(load1), Bytes<uint32_t>(PT_NULL)},
          {l.PhdrOffset(l.Index(PT_LOAD, 2)), Bytes<uint32_t>(PT_NULL)},
          {l.PhdrOffset(l.Index(PT_LOAD, 3)), Bytes<uint32_t>(PT_NULL)}},
         kPlatLibBroken, kPlatElfProgramHeaders, 0, 0},
        {"dynamic section outside the segments", {{l.PhdrOffset(dyn) + vaddrField, Bytes<uint64_t>(far)}},
         kPlatLibBroken, kPlatElfSegment, dyn, 0},
        {"no dynamic section", {{l.PhdrOffset(dyn), Bytes<uint32_t>(PT_NULL)}}, kPlatLibBroken, kPlatElfDynamic, 0,
         0},
        {"string table outside the segments", {{l.DynOffset(DT_STRTAB) + 8, Bytes<uint64_t>(far)}}, kPlatLibBroken,
         kPlatElfDynamic, 0, 0},
        {"name past the string table", {{l.DynOffset(DT_NEEDED) + 8, Bytes<uint64_t>(far)}}, kPlatLibBroken,
         kPlatElfDynamic, 0, 0},
        {"relocations outside the segments", {{l.DynOffset(DT_RELA) + 8, Bytes<uint64_t>(far)}}, kPlatLibBroken,
         kPlatElfDynamic, 0, 0},
        {"dynamic section not ended",
         {{l.dynamicOffset, std::string(l.phdrs[dyn].p_filesz, '\x7f')}}, kPlatLibBroken, kPlatElfDynamic, 0, 0},
        {"a needed library that does not exist", {{needed, "libq"}}, kPlatLibLoader, kPlatElfHeader, 0, 0},
        // What the loader links through: each table with the entries it
        // takes for granted, every index inside its table, every relocated
        // word inside writable memory. (A tag turned into DT_DEBUG drops
        // that entry.)
        {"relocations without their size", {{l.DynOffset(DT_RELASZ), Bytes<int64_t>(DT_DEBUG)}}, kPlatLibBroken,
         kPlatElfDynamic, 0, 0},
        {"relocation entries of another size", {{l.DynOffset(DT_RELAENT) + 8, Bytes<uint64_t>(16)}}, kPlatLibBroken,
         kPlatElfDynamic, 0, 0},
        {"PLT relocations without their table", {{l.DynOffset(DT_JMPREL), Bytes<int64_t>(DT_DEBUG)}},
         kPlatLibBroken, kPlatElfDynamic, 0, 0},
        {"PLT relocations of the other kind", {{l.DynOffset(DT_PLTREL) + 8, Bytes<uint64_t>(DT_REL)}},
         kPlatLibBroken, kPlatElfDynamic, 0, 0},
        {"versions without the symbols' versions", {{l.DynOffset(DT_VERSYM), Bytes<int64_t>(DT_DEBUG)}},
         kPlatLibBroken, kPlatElfDynamic, 0, 0},
        {"no symbol table", {{l.DynOffset(DT_SYMTAB), Bytes<int64_t>(DT_DEBUG)}}, kPlatLibBroken, kPlatElfDynamic,
         0, 0},
        {"strings not ended",
         {{l.FileOffset(l.DynValue(DT_STRTAB)) + l.DynValue(DT_STRSZ) - 1, "x"}}, kPlatLibBroken, kPlatElfDynamic,
         0, 0},
        {"a hash table without buckets", {{l.FileOffset(l.DynValue(DT_GNU_HASH)), Bytes<uint32_t>(0)}},
         kPlatLibBroken, kPlatElfSymbols, 0, 0},
        {"a relocation writing outside the library",
         {{l.FileOffset(l.DynValue(DT_RELA)), Bytes<uint64_t>(far)}}, kPlatLibBroken, kPlatElfRelocations, 0, 0},
        {"a relocation writing into code",
         {{l.FileOffset(l.DynValue(DT_RELA)), Bytes<uint64_t>(l.phdrs[load1].p_vaddr)}}, kPlatLibBroken,
         kPlatElfRelocations, 0, 0},
        {"a relocation naming a symbol past the table",
         {{l.FileOffset(l.DynValue(DT_JMPREL)) + 12, Bytes<uint32_t>(1u << 30)}}, kPlatLibBroken, kPlatElfSymbols, 0,
         0},
        {"a symbol version past the versions", {{l.FileOffset(l.DynValue(DT_VERSYM)) + 2, Bytes<uint16_t>(0x7ff0)}},
         kPlatLibBroken, kPlatElfVersions, 0, 0},
        {"read-only after relocation outside the library",
         {{l.PhdrOffset(l.Index(PT_GNU_RELRO)) + vaddrField, Bytes<uint64_t>(far)}}, kPlatLibBroken, kPlatElfSegment,
         l.Index(PT_GNU_RELRO), 0},
    };
    kvtest::TempDir dir("dynlib_broken");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlatLibraryProblem problem;
        void* library = LoadPatched(dir, std::string(c.what) + ".wim", bytes, c.patches, &problem);
        EXPECT_EQ(problem.fault, c.fault) << PlatWideToUtf8(PlatLibraryProblemText(problem, false).c_str());
        if (c.fault == kPlatLibOk) {
            ASSERT_NE(library, nullptr);
            EXPECT_NE(PlatGetProcAddress(library, "zlibVersion"), nullptr);
            PlatFreeLibrary(library);
            continue;
        }
        EXPECT_EQ(library, nullptr);
        if (c.fault == kPlatLibBroken || c.fault == kPlatLibCut) {
            EXPECT_EQ(problem.part, c.part);
            EXPECT_EQ(problem.index, c.index);
        }
        if (c.value) {
            EXPECT_EQ(problem.value, c.value);
        }
        if (c.fault == kPlatLibLoader) {
            EXPECT_NE(problem.detail.find("libq.so.6"), std::string::npos) << problem.detail;
        }
    }
}

// A library looked up through a SysV hash table (built with it for the
// test): whole, it loads; a table without buckets, a chain naming a symbol
// past the table or one that comes back to a symbol (a lookup would never
// end) is refused.
TEST(PlatDynlib, SysvHashTablesAreChecked) {
    const std::string whole = std::string(KV_BINARY_DIR) + "/testlibs/tp_sysv_hash.so";
    const std::string bytes = kvtest::ReadFileBytes(whole);
    ASSERT_FALSE(bytes.empty()) << whole;
    const Layout l = ReadLayout(bytes);
    ASSERT_NE(l.DynOffset(DT_HASH), 0u) << "the fixture has no SysV hash table";
    const uint64_t table = l.FileOffset(l.DynValue(DT_HASH));
    uint32_t head[2];
    std::memcpy(head, bytes.data() + table, sizeof head);
    ASSERT_GT(head[0], 0u);
    ASSERT_GT(head[1], 2u);
    // The first bucket that names a symbol, and that symbol's chain entry.
    uint32_t first = 0;
    for (uint32_t b = 0; b < head[0] && !first; ++b) std::memcpy(&first, bytes.data() + table + 8 + 4 * b, 4);
    ASSERT_NE(first, 0u);
    const uint64_t chainOfFirst = table + 8 + 4 * (uint64_t{head[0]} + first);
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        PlatLibraryFault fault;
    };
    const Case cases[] = {
        {"whole", {}, kPlatLibOk},
        {"no buckets", {{table, Bytes<uint32_t>(0)}}, kPlatLibBroken},
        {"a chain past the symbols", {{chainOfFirst, Bytes<uint32_t>(head[1])}}, kPlatLibBroken},
        {"a chain that comes back", {{chainOfFirst, Bytes<uint32_t>(first)}}, kPlatLibBroken},
    };
    kvtest::TempDir dir("dynlib_sysv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In a child: a walk of the chains that never ended fails the test.
        const kvdynlib::ChildEnd end = kvdynlib::RunInChild([&] {
            PlatLibraryProblem problem;
            void* library = LoadPatched(dir, std::string(c.what) + ".wfm", bytes, c.patches, &problem);
            if (c.fault == kPlatLibOk)
                return library && PlatGetProcAddress(library, "em_init") && PlatFreeLibrary(library) ? 0 : 100;
            return library ? 101 : problem.fault * 10 + problem.part;
        });
        EXPECT_TRUE(end.exited) << end.Text();
        EXPECT_EQ(end.code, c.fault == kPlatLibOk ? 0 : c.fault * 10 + kPlatElfSymbols) << end.Text();
    }
}

int CollectLibrary(dl_phdr_info* info, size_t, void* data) {
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (!name.empty() && name[0] == '/') static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
}

// The check refuses no library that works: every library this process
// runs with (the C and C++ libraries, SDL, FreeType, fontconfig, zlib,
// libpng, OpenGL and theirs, as each was linked by its own makers) passes.
TEST(PlatDynlib, EveryLibraryThisProcessRunsWithPassesTheCheck) {
    std::vector<std::string> libraries;
    dl_iterate_phdr(&CollectLibrary, &libraries);
    ASSERT_GE(libraries.size(), 5u);
    for (const std::string& path : libraries) {
        const std::string bytes = kvtest::ReadFileBytes(path);
        const PlatByteReader read = [&bytes](uint64_t offset, void* out, uint64_t count) {
            if (offset > bytes.size() || count > bytes.size() - offset) return false;
            std::memcpy(out, bytes.data() + offset, count);
            return true;
        };
        PlatLibraryProblem problem;
        EXPECT_TRUE(PlatCheckElfImage(read, bytes.size(), &problem))
            << path << ": " << PlatWideToUtf8(PlatLibraryProblemText(problem, false).c_str());
    }
}

// What is no regular file, or cannot be opened, is refused before anything
// is read: a folder, a pipe (whose open would wait for a writer), a device,
// links to nothing or round in a loop, a file without read permission, a
// program, text.
TEST(PlatDynlib, WhatIsNoLibraryFileIsRefusedWithoutReadingIt) {
    kvtest::TempDir dir("dynlib_kinds");
    ASSERT_EQ(mkdir(dir.file("folder.wfm").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.wfm").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.wfm").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dir.file("dangling.wfm").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("loop_b.wfm").c_str(), dir.file("loop_a.wfm").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("loop_a.wfm").c_str(), dir.file("loop_b.wfm").c_str()), 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("text.wfm"), "not a library\n"));
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("empty.wfm"), ""));
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("secret.wfm"), kvtest::ReadFileBytes(ZlibPath())));
    ASSERT_EQ(chmod(dir.file("secret.wfm").c_str(), 0), 0);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    struct Case {
        std::string path;
        PlatLibraryFault fault;
    };
    std::vector<Case> cases = {
        {dir.file("folder.wfm"), kPlatLibFolder},   {dir.file("fifo.wfm"), kPlatLibNotFile},
        {dir.file("zero.wfm"), kPlatLibNotFile},    {dir.file("dangling.wfm"), kPlatLibMissing},
        {dir.file("loop_a.wfm"), kPlatLibLinkLoop}, {dir.file("text.wfm"), kPlatLibNotElf},
        {dir.file("empty.wfm"), kPlatLibEmpty},
        // A program passes the check; the loader itself refuses it.
        {self, kPlatLibLoader},
    };
    // Permissions do not hold the superuser back.
    if (geteuid() != 0) cases.push_back({dir.file("secret.wfm"), kPlatLibNoAccess});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto load = std::async(std::launch::async, [&c] {
            PlatLibraryProblem problem;
            void* library = PlatLoadLibraryChecked(c.path.c_str(), &problem);
            return std::make_pair(library, problem);
        });
        if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A load stuck in opening the pipe: a writer lets it go.
            close(open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "waited 20 s for the load of " << c.path << " to return";
        }
        const auto [library, problem] = load.get();
        EXPECT_EQ(library, nullptr);
        EXPECT_EQ(problem.fault, c.fault) << PlatWideToUtf8(PlatLibraryProblemText(problem, false).c_str());
    }
}

// A file changed after its check and before the loader maps it is refused:
// the loader is given only the file that was checked, and the path is
// checked again at the load. Changed in place (cut, or written over with
// the same bytes: its times change), replaced by another file (a cut copy,
// or a whole copy: the same bytes, another file), or, where the path is a
// symbolic link, the link pointed at another file. Each load runs in a
// child: the loader given a cut file would end the process with SIGBUS.
TEST(PlatDynlib, AFileChangedAfterItsCheckIsRefused) {
    const std::string bytes = kvtest::ReadFileBytes(ZlibPath());
    kvtest::TempDir dir("dynlib_changed");
    const std::string whole = dir.file("whole.so"), cut = dir.file("cut.so"), copy = dir.file("copy.so");
    ASSERT_TRUE(kvtest::WriteFileBytes(whole, bytes));
    ASSERT_TRUE(kvtest::WriteFileBytes(cut, bytes.substr(0, 3000)));
    ASSERT_TRUE(kvtest::WriteFileBytes(copy, bytes));
    struct Case {
        const char* what;
        bool link;  // the plug-in's path is a link to `whole`
        std::function<void(const std::string& path)> change;
    };
    auto pointAt = [&dir](const std::string& target) {
        return [&dir, target](const std::string& path) {
            const std::string other = dir.file("new_link");
            unlink(other.c_str());
            ASSERT_EQ(symlink(target.c_str(), other.c_str()), 0);
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        };
    };
    const Case cases[] = {
        {"unchanged", false, nullptr},
        {"cut in place", false, [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 3000), 0); }},
        {"written over with the same bytes", false,
         [&bytes](const std::string& path) {
             // The file's time changes by at least the clock's step.
             struct stat before{}, after{};
             ASSERT_EQ(stat(path.c_str(), &before), 0);
             do {
                 const int fd = open(path.c_str(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
                 close(fd);
                 ASSERT_EQ(stat(path.c_str(), &after), 0);
             } while (after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
         }},
        {"replaced by a cut copy",
         false,
         [&cut](const std::string& path) {
             ASSERT_TRUE(kvtest::WriteFileBytes(path + ".new", kvtest::ReadFileBytes(cut)));
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"replaced by a whole copy", false,
         [&copy](const std::string& path) {
             ASSERT_EQ(link(copy.c_str(), (path + ".new").c_str()), 0);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"a link, unchanged", true, nullptr},
        {"a link pointed at a cut copy", true, pointAt(cut)},
        {"a link pointed at a whole copy", true, pointAt(copy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("changing.wfm");
        unlink(path.c_str());
        if (c.link) {
            ASSERT_EQ(symlink(whole.c_str(), path.c_str()), 0);
        } else {
            ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
        }
        const kvdynlib::ChildEnd end = kvdynlib::RunInChild([&c, &path] {
            static const Case* now = nullptr;
            now = &c;
            PlatSetLibraryHookForTesting(
                [](PlatLibraryStage stage, const char* at, void*) {
                    if (stage == kPlatLibStageChecked && now->change) now->change(at);
                },
                nullptr);
            PlatLibraryProblem problem;
            void* library = PlatLoadLibraryChecked(path.c_str(), &problem);
            if (library && !PlatGetProcAddress(library, "zlibVersion")) return 100;
            return library ? 0 : static_cast<int>(problem.fault);
        });
        EXPECT_TRUE(end.exited) << end.Text();
        EXPECT_EQ(end.code, c.change ? kPlatLibChanged : kPlatLibOk) << end.Text();
    }
}

// A pipe is never opened, not even for a moment (opening one, a writer
// waiting for a reader would go on): its kind is known first. One that the
// path names only once the kind of the file before was known is opened
// without waiting for a writer, and refused for its kind.
TEST(PlatDynlib, APipeIsNotOpenedNorWaitedFor) {
    kvtest::TempDir dir("dynlib_pipe");
    const std::string fifo = dir.file("fifo.wfm"), library = dir.file("library.wfm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(library, kvtest::ReadFileBytes(ZlibPath())));
    // Every open of the pipe is recorded as it happens.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    auto opens = [watch] {
        alignas(inotify_event) char buffer[4096];
        int n = 0;
        ssize_t got;
        while ((got = read(watch, buffer, sizeof buffer)) > 0)
            for (char* at = buffer; at < buffer + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                n += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
        return n;
    };
    struct Case {
        const char* what;
        std::string path;
        bool swap;  // the path turned into the pipe once the kind is known
        int opens;
    };
    const Case cases[] = {
        {"a pipe", fifo, false, 0},
        {"a library swapped for a pipe", library, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opens();
        const kvdynlib::ChildEnd end = kvdynlib::RunInChild([&c, &fifo] {
            static const std::string* pipe = nullptr;
            pipe = &fifo;
            if (c.swap)
                PlatSetLibraryHookForTesting(
                    [](PlatLibraryStage stage, const char* at, void*) {
                        if (stage == kPlatLibStageKindKnown) rename(pipe->c_str(), at);
                    },
                    nullptr);
            PlatLibraryProblem problem;
            return PlatLoadLibraryChecked(c.path.c_str(), &problem) ? 0 : static_cast<int>(problem.fault);
        });
        const int opened = opens();
        if (c.swap) {
            EXPECT_EQ(rename(c.path.c_str(), fifo.c_str()), 0);
        }
        EXPECT_TRUE(end.exited) << end.Text();
        EXPECT_EQ(end.code, kPlatLibNotFile) << end.Text();
        EXPECT_EQ(opened, c.opens);
    }
    close(watch);
}

// Every fault has words in both languages, and a cut names the part, where
// it runs to and the file's size.
TEST(PlatDynlib, EveryReasonHasItsWords) {
    for (int32_t f = kPlatLibMissing; f <= kPlatLibPathTooLong; ++f) {
        PlatLibraryProblem p;
        p.fault = static_cast<PlatLibraryFault>(f);
        EXPECT_FALSE(PlatLibraryProblemText(p, false).empty()) << f;
        EXPECT_FALSE(PlatLibraryProblemText(p, true).empty()) << f;
        EXPECT_NE(PlatLibraryProblemText(p, false), PlatLibraryProblemText(p, true)) << f;
    }
    PlatLibraryProblem cut;
    cut.fault = kPlatLibCut;
    cut.part = kPlatElfSegment;
    cut.index = 2;
    cut.end = 20480;
    cut.size = 3000;
    EXPECT_EQ(PlatLibraryProblemText(cut, false),
              L"it is cut short: its segment 2 runs to byte 20480, the file holds 3000 bytes");
    EXPECT_EQ(PlatLibraryProblemText(cut, true),
              L"途中で切れています: セグメント 2 は 20480 バイト目まで続きますが、ファイルは 3000 バイトです");
}

}  // namespace

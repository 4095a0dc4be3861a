// The library check at the edge of each of its bounds, on a small library
// made here byte by byte (kvdynlib::CraftedLibrary): every table with a
// size inside its segment to its last byte, and one entry or a mebibyte
// past; packed relocations to the last writable word and one past; the
// alignments of load segments; hash chains that end at the last word, that
// never end, and many buckets sharing one long chain. The loader itself
// is the oracle that the crafted library is a library: whole, it loads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/support/dynlib_support.h"
#include "support/testsupport.h"

namespace {

using kvdynlib::BytesOf;
using kvdynlib::CheckImage;
using kvdynlib::CraftedLibrary;
using kvdynlib::ProblemText;

#if defined(__x86_64__)
constexpr uint32_t kRelative = R_X86_64_RELATIVE;
#elif defined(__aarch64__)
constexpr uint32_t kRelative = R_AARCH64_RELATIVE;
#endif

TEST(PlatDynlibBounds, TheCraftedLibraryLoads) {
    const CraftedLibrary crafted;
    PlatLibraryProblem problem;
    ASSERT_TRUE(CheckImage(crafted.File(), &problem)) << ProblemText(problem);
    kvtest::TempDir dir("dynlib_crafted");
    const std::string path = dir.file("crafted.wfm");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, crafted.File()));
    void* library = PlatLoadLibraryChecked(path.c_str(), &problem);
    ASSERT_NE(library, nullptr) << ProblemText(problem);
    const auto* word = static_cast<const uint64_t*>(PlatGetProcAddress(library, "kv_crafted"));
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(*word, CraftedLibrary::kWordValue);
    EXPECT_EQ(PlatFreeLibrary(library), 1);
}

// `count` relocations that each set a word of the second segment.
std::string Relocations(const CraftedLibrary& c, uint64_t count) {
    std::string out;
    for (uint64_t i = 0; i < count; ++i)
        out += kvdynlib::Relocation(c.Data() + CraftedLibrary::kGot + 8 * (i % 8), kRelative, 0);
    return out;
}

// A table with a size: where it may lie, put so that it ends at the last
// byte it may use. Arrays of addresses are read from loaded memory (its
// zeros past the file bytes too); relocations from the file bytes of a
// segment.
struct SizedTable {
    const char* what;
    int64_t table, size;
    uint64_t entry;
    // Puts the table `entries` long at the end of its room; its address.
    uint64_t (*place)(CraftedLibrary& c, uint64_t entries);
    uint64_t entries;
};

uint64_t InitArrayToEnd(CraftedLibrary& c, uint64_t) { return c.Data() + CraftedLibrary::kInitArray; }
uint64_t FiniArrayToEnd(CraftedLibrary& c, uint64_t) { return c.Data() + CraftedLibrary::kFiniArray; }
uint64_t PreinitArrayToEnd(CraftedLibrary& c, uint64_t) { return c.Data() + 0x110; }
uint64_t RelocationsToEnd(CraftedLibrary& c, uint64_t entries) {
    const uint64_t at = c.codeBytes - entries * sizeof(ElfW(Rela));
    c.Write(at, Relocations(c, entries));
    return at;
}
uint64_t PlainRelocationsToEnd(CraftedLibrary& c, uint64_t entries) {
    const uint64_t at = c.codeBytes - entries * sizeof(ElfW(Rel));
    for (uint64_t i = 0; i < entries; ++i) {
        ElfW(Rel) r{};
        r.r_offset = c.Data() + CraftedLibrary::kGot;
        r.r_info = ELF64_R_INFO(0, kRelative);
        c.Write(at + i * sizeof r, BytesOf(r));
    }
    return at;
}
uint64_t PackedToEnd(CraftedLibrary& c, uint64_t entries) {
    const uint64_t at = c.codeBytes - entries * 8;
    for (uint64_t i = 0; i < entries; ++i) c.Write(at + 8 * i, BytesOf(uint64_t{c.Data() + CraftedLibrary::kGot}));
    return at;
}

// The library with the table ending `past` bytes beyond its room (0: at
// its last byte); with `lastTarget`, the word its last relocation sets.
std::string WithTable(const SizedTable& t, uint64_t past, uint64_t lastTarget = 0) {
    CraftedLibrary c;
    const uint64_t address = t.place(c, t.entries);
    // (A relocation's first field, and a packed one's whole entry, is the
    // address it sets.)
    if (lastTarget) c.Write(address + (t.entries - 1) * t.entry, BytesOf(lastTarget));
    // An array runs to the end of the second segment's memory; the others
    // are `entries` long.
    const bool array = t.place == InitArrayToEnd || t.place == FiniArrayToEnd || t.place == PreinitArrayToEnd;
    const uint64_t bytes = (array ? c.DataEnd() - address : t.entries * t.entry) + past;
    c.Set(t.table, address);
    c.Set(t.size, bytes);
    if (t.table == DT_REL) c.Set(DT_RELENT, sizeof(ElfW(Rel)));
    if (t.table == DT_JMPREL) {
        c.Set(DT_PLTREL, DT_RELA);
        c.Set(DT_PLTGOT, c.Data() + CraftedLibrary::kGot);
    }
#ifdef DT_RELR
    if (t.table == DT_RELR) c.Set(DT_RELRENT, 8);
#endif
    return c.File();
}

// Each table with a size is held over its whole extent: to its last byte
// it passes, one entry or a mebibyte further it is refused (only its start
// inside, the loader would read or call past the segment).
TEST(PlatDynlibBounds, SizedTablesAreCheckedOverTheirWholeExtent) {
    const SizedTable tables[] = {
        {"init array", DT_INIT_ARRAY, DT_INIT_ARRAYSZ, 8, InitArrayToEnd, 0},
        {"fini array", DT_FINI_ARRAY, DT_FINI_ARRAYSZ, 8, FiniArrayToEnd, 0},
        {"preinit array", DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, 8, PreinitArrayToEnd, 0},
        {"relocations", DT_RELA, DT_RELASZ, sizeof(ElfW(Rela)), RelocationsToEnd, 4},
        {"relocations without addends", DT_REL, DT_RELSZ, sizeof(ElfW(Rel)), PlainRelocationsToEnd, 4},
        {"PLT relocations", DT_JMPREL, DT_PLTRELSZ, sizeof(ElfW(Rela)), RelocationsToEnd, 4},
#ifdef DT_RELR
        {"packed relocations", DT_RELR, DT_RELRSZ, 8, PackedToEnd, 4},
#endif
    };
    // Every table the dynamic section gives a size of is here.
    std::vector<int64_t> sizes = {DT_RELASZ, DT_RELSZ, DT_PLTRELSZ, DT_INIT_ARRAYSZ, DT_FINI_ARRAYSZ, DT_PREINIT_ARRAYSZ};
#ifdef DT_RELR
    sizes.push_back(DT_RELRSZ);
#endif
    for (int64_t size : sizes)
        EXPECT_TRUE(std::any_of(std::begin(tables), std::end(tables), [size](const SizedTable& t) { return t.size == size; }))
            << size;
    for (const SizedTable& t : tables) {
        SCOPED_TRACE(t.what);
        PlatLibraryProblem problem;
        EXPECT_TRUE(CheckImage(WithTable(t, 0), &problem)) << ProblemText(problem);
        for (uint64_t past : {t.entry, uint64_t{1} << 20}) {
            SCOPED_TRACE(past);
            EXPECT_FALSE(CheckImage(WithTable(t, past), &problem));
            EXPECT_EQ(problem.fault, kPlatLibBroken) << ProblemText(problem);
            EXPECT_EQ(problem.part, kPlatElfDynamic) << ProblemText(problem);
        }
    }
}

// The last relocation of each table the loader applies is read and
// checked too: setting the last word of writable memory it passes, the
// word after it, it is refused.
TEST(PlatDynlibBounds, TheLastRelocationOfEachTableIsChecked) {
    const SizedTable tables[] = {
        {"relocations", DT_RELA, DT_RELASZ, sizeof(ElfW(Rela)), RelocationsToEnd, 4},
        {"PLT relocations", DT_JMPREL, DT_PLTRELSZ, sizeof(ElfW(Rela)), RelocationsToEnd, 4},
#ifdef DT_RELR
        {"packed relocations", DT_RELR, DT_RELRSZ, 8, PackedToEnd, 4},
#endif
    };
    const uint64_t last = CraftedLibrary().DataEnd() - 8;
    for (const SizedTable& t : tables) {
        SCOPED_TRACE(t.what);
        PlatLibraryProblem problem;
        EXPECT_TRUE(CheckImage(WithTable(t, 0, last), &problem)) << ProblemText(problem);
        EXPECT_FALSE(CheckImage(WithTable(t, 0, last + 8), &problem));
        EXPECT_EQ(problem.part, kPlatElfRelocations) << ProblemText(problem);
    }
}

#ifdef DT_RELR
// Packed relocations: an address, then bitmaps of the 63 words after it
// (bit n names word n - 1), each later bitmap the next 63 words. Each word
// they name lies in writable memory: to the last word it passes, one word
// further it is refused; so is a bitmap before any address, and a word of
// the code, unless the library asks for its code to be relocated.
TEST(PlatDynlibBounds, PackedRelocationsNameOnlyWritableWords) {
    const uint64_t last = CraftedLibrary().DataEnd() - 8;
    const uint64_t code = CraftedLibrary::kFunction;
    struct Case {
        const char* what;
        std::vector<uint64_t> entries;
        bool textRelocations;
        bool passes;
    };
    const Case cases[] = {
        {"an address at the last word", {last}, false, true},
        {"an address past the last word", {last + 8}, false, false},
        {"a bitmap's last bit at the last word", {last - 63 * 8, (uint64_t{1} << 63) | 1}, false, true},
        {"a bitmap's last bit past the last word", {last - 62 * 8, (uint64_t{1} << 63) | 1}, false, false},
        {"a second bitmap's first bit at the last word", {last - 64 * 8, 1, 3}, false, true},
        {"a second bitmap's first bit past the last word", {last - 63 * 8, 1, 3}, false, false},
        {"a bitmap before any address", {1 | 2}, false, false},
        {"a bitmap before any address, code relocated", {1 | 2}, true, false},
        {"an address in the code", {code}, false, false},
        {"an address in the code, code relocated", {code}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedLibrary lib;
        std::string table;
        for (uint64_t e : c.entries) table += BytesOf(e);
        lib.Write(0x700, table);
        lib.Set(DT_RELR, 0x700);
        lib.Set(DT_RELRSZ, table.size());
        lib.Set(DT_RELRENT, 8);
        if (c.textRelocations) lib.Set(DT_TEXTREL, 0);
        PlatLibraryProblem problem;
        EXPECT_EQ(CheckImage(lib.File(), &problem), c.passes) << ProblemText(problem);
        if (!c.passes) {
            EXPECT_EQ(problem.part, kPlatElfRelocations) << ProblemText(problem);
        }
    }
}
#endif

// Load segments are aligned as the loader maps them: an alignment of 0 or
// 1 asks for none; else a power of two up to 1 GiB that the segment's
// address and file offset agree to (the second segment's differ by 64 KiB).
TEST(PlatDynlibBounds, SegmentAlignmentIsHeldAtItsEdges) {
    struct Case {
        const char* what;
        size_t segment;
        uint64_t align;
        bool passes;
    };
    const Case cases[] = {
        {"none (0)", 0, 0, true},
        {"none (1)", 0, 1, true},
        {"2", 0, 2, true},
        {"1 GiB", 0, uint64_t{1} << 30, true},
        {"2 GiB", 0, uint64_t{1} << 31, false},
        {"3", 0, 3, false},
        {"three pages", 0, 3 * CraftedLibrary::kPage, false},
        {"64 KiB where address and offset differ by it", 1, CraftedLibrary::kDataShift, true},
        {"128 KiB where they differ by 64 KiB", 1, 2 * CraftedLibrary::kDataShift, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedLibrary lib;
        lib.phdrs[c.segment].p_align = c.align;
        PlatLibraryProblem problem;
        EXPECT_EQ(CheckImage(lib.File(), &problem), c.passes) << ProblemText(problem);
        if (!c.passes) {
            EXPECT_EQ(problem.part, kPlatElfSegment);
            EXPECT_EQ(problem.index, c.segment);
        }
    }
}

// A GNU hash table's chain runs to the entry with its lowest bit set: one
// that ends at the last word of its segment passes, one that never ends is
// refused, and so is a bucket naming a symbol below the table's first; an
// empty bucket starts no chain.
TEST(PlatDynlibBounds, GnuHashChainsEndInsideTheirSegment) {
    const uint64_t atEnd = CraftedLibrary::kPage - 32;  // the chain's one word is the segment's last
    const CraftedLibrary base;
    const std::string hash = base.bytes.substr(CraftedLibrary::kHash, 32);
    uint32_t chain;
    std::memcpy(&chain, hash.data() + 28, 4);
    struct Case {
        const char* what;
        uint64_t at;
        uint32_t chainWord;
        uint32_t bucket;
        bool passes;
    };
    const Case cases[] = {
        {"ended at the segment's last word", atEnd, chain, 1, true},
        {"not ended by the segment's last word", atEnd, chain & ~1u, 1, false},
        {"an empty bucket", CraftedLibrary::kHash, chain, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CraftedLibrary lib;
        lib.Write(c.at, hash);
        lib.Write(c.at + 24, BytesOf(c.bucket));
        lib.Write(c.at + 28, BytesOf(c.chainWord));
        lib.Set(DT_GNU_HASH, c.at);
        PlatLibraryProblem problem;
        EXPECT_EQ(CheckImage(lib.File(), &problem), c.passes) << ProblemText(problem);
        if (!c.passes) {
            EXPECT_EQ(problem.part, kPlatElfSymbols) << ProblemText(problem);
        }
    }
    // A first symbol of 2 with the bucket naming 1.
    CraftedLibrary below;
    below.Write(CraftedLibrary::kHash + 4, BytesOf(uint32_t{2}));
    PlatLibraryProblem problem;
    EXPECT_FALSE(CheckImage(below.File(), &problem));
    EXPECT_EQ(problem.part, kPlatElfSymbols) << ProblemText(problem);
}

// Many buckets that all start one long chain: the loader looks each name up
// along one chain, and the check reads the chain once, not once per bucket
// (which, for this table, would be 2^34 reads). Run in a child, so that a
// check that did not end fails the test.
TEST(PlatDynlibBounds, ManyBucketsSharingOneLongChainAreReadOnce) {
    constexpr uint64_t n = uint64_t{1} << 17;
    CraftedLibrary lib(8 << 20);
    const uint64_t hashAt = 0x1000, symbolsAt = 0x200000;
    const uint32_t head[4] = {static_cast<uint32_t>(n), 1, 1, 6};
    std::string hash = BytesOf(head) + BytesOf(~uint64_t{0});
    hash += std::string(4 * n, '\0');
    for (uint64_t b = 0; b < n; ++b) std::memcpy(&hash[24 + 4 * b], "\1\0\0\0", 4);
    std::string chains(4 * n, '\0');
    chains[4 * (n - 1)] = 1;  // only the last entry ends the chain
    lib.Write(hashAt, hash + chains);
    lib.Write(symbolsAt, std::string((n + 1) * sizeof(ElfW(Sym)), '\0'));
    lib.Set(DT_GNU_HASH, hashAt);
    lib.Set(DT_SYMTAB, symbolsAt);
    lib.Drop(DT_RELA);
    lib.Drop(DT_RELASZ);
    lib.Drop(DT_RELAENT);
    const std::string file = lib.File();
    const kvdynlib::ChildEnd end = kvdynlib::RunInChild([&file] {
        PlatLibraryProblem problem;
        return CheckImage(file, &problem) ? 1 : 2;
    });
    EXPECT_TRUE(end.exited && end.code == 1) << end.Text();
}

}  // namespace

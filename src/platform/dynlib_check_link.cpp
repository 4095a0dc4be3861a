// The tables the loader links a library through: symbols and their hash
// table, relocations and version tables. The loader indexes each by the
// numbers the others hold, and writes where the relocations say, without
// bounds: an index past its table or a relocated word outside the
// library's writable memory ends the process inside dlopen.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/dynlib_elf.h"

namespace kvelf {
namespace {

using Sym = ElfW(Sym);
using Rela = ElfW(Rela);
using Verneed = ElfW(Verneed);
using Vernaux = ElfW(Vernaux);
using Verdef = ElfW(Verdef);
using Verdaux = ElfW(Verdaux);

// Far beyond any library: symbols, relocations and version entries read.
constexpr uint64_t kMaxSymbols = 1 << 22;
constexpr uint64_t kMaxRelocations = 1 << 22;
constexpr uint64_t kMaxVersionEntries = 1 << 16;

template <class T>
bool ReadVector(const Image& image, Addr address, uint64_t count, std::vector<T>* out) {
    out->resize(count);
    return count == 0 || ReadMemory(image, address, out->data(), count * sizeof(T));
}

// The number of symbols, as the hash table the loader looks them up by
// says (DT_HASH's chain count, or past the last chain of DT_GNU_HASH).
bool SymbolCount(const Image& image, const DynamicTable& table, uint64_t* count) {
    bool gnu = false, sysv = false;
    const Addr gnuHash = table.Value(DT_GNU_HASH, &gnu);
    const Addr hash = table.Value(DT_HASH, &sysv);
    if (gnu) {
        // Buckets, first symbol, bloom words, bloom shift; then the bloom
        // filter, the buckets and the chains.
        uint32_t head[4];
        if (!ReadMemory(image, gnuHash, head, sizeof head) || head[0] == 0 || head[0] > kMaxSymbols ||
            head[2] == 0 || head[2] > kMaxSymbols)
            return false;
        const Addr buckets = gnuHash + sizeof head + uint64_t{head[2]} * sizeof(Addr);
        if (!LoadHolding(image, gnuHash, buckets - gnuHash, false)) return false;
        std::vector<uint32_t> bucket;
        if (!ReadVector(image, buckets, head[0], &bucket)) return false;
        // A chain runs from its bucket's first symbol to the next entry
        // whose lowest bit is set. The chains lie one after another, so
        // every chain ends by the end of the one that starts last: the
        // entries from the first start to that end are read once, however
        // many buckets share them.
        uint64_t first = UINT64_MAX, lastStart = 0;
        for (uint32_t start : bucket) {
            if (start == 0) continue;
            if (start < head[1]) return false;
            first = std::min<uint64_t>(first, start);
            lastStart = std::max<uint64_t>(lastStart, start);
        }
        *count = head[1];
        if (first == UINT64_MAX) return true;
        const Addr chains = buckets + uint64_t{head[0]} * 4;
        std::vector<uint32_t> words;
        for (uint64_t i = first; i < kMaxSymbols; i += words.size()) {
            // In blocks; near the end of loaded memory, word by word.
            const uint64_t block = std::min<uint64_t>(kMaxSymbols - i, 4096);
            if (!ReadVector(image, chains + (i - head[1]) * 4, block, &words) &&
                !ReadVector(image, chains + (i - head[1]) * 4, 1, &words))
                return false;
            for (uint64_t k = 0; k < words.size(); ++k)
                if (i + k >= lastStart && (words[k] & 1)) {
                    *count = i + k + 1;
                    return true;
                }
        }
        return false;
    }
    if (sysv) {
        // Buckets and chains, each naming symbols; a chain that came back
        // to a symbol would keep a lookup going for ever.
        uint32_t head[2];
        if (!ReadMemory(image, hash, head, sizeof head) || head[0] == 0 || head[0] > kMaxSymbols ||
            head[1] > kMaxSymbols)
            return false;
        std::vector<uint32_t> rest;
        if (!ReadVector(image, hash + sizeof head, uint64_t{head[0]} + head[1], &rest)) return false;
        for (uint32_t i : rest)
            if (i >= head[1]) return false;
        // Each step of a chain names a symbol no step named before, so the
        // chains together take fewer steps than there are symbols; counting
        // them ends the walk of a table whose chain comes back.
        std::vector<bool> seen(head[1]);
        uint64_t steps = 0;
        for (uint32_t b = 0; b < head[0]; ++b)
            for (uint32_t i = rest[b]; i != 0; i = rest[head[0] + i]) {
                if (seen[i] || ++steps >= head[1]) return false;
                seen[i] = true;
            }
        *count = head[1];
        return true;
    }
    return false;
}

// Every symbol inside loaded file bytes, with its name inside the strings.
bool ReadSymbols(const Image& image, const DynamicTable& table, const std::vector<char>& strings, uint64_t count,
                 std::vector<Sym>* symbols) {
    bool present = false;
    const uint64_t entry = table.Value(DT_SYMENT, &present);
    if (present && entry != sizeof(Sym)) return false;
    if (!ReadVector(image, table.Value(DT_SYMTAB), count, symbols)) return false;
    for (const Sym& s : *symbols)
        if (s.st_name >= strings.size()) return false;
    return true;
}

// The bytes a relocation writes: a word, but for the few kinds of this
// machine that write less (text relocations), two words, or a copy of
// their symbol (a program's copy relocations).
uint64_t WrittenBytes(uint64_t type, const Sym& symbol) {
#if defined(__x86_64__)
    switch (type) {
        case R_X86_64_COPY: return std::max<uint64_t>(symbol.st_size, 1);
        case R_X86_64_PC32:
        case R_X86_64_32:
        case R_X86_64_32S:
        case R_X86_64_GOTPCREL:
        case R_X86_64_TLSGD:
        case R_X86_64_TLSLD:
        case R_X86_64_DTPOFF32:
        case R_X86_64_GOTTPOFF:
        case R_X86_64_TPOFF32:
        case R_X86_64_GOTPC32:
        case R_X86_64_GOTPC32_TLSDESC: return 4;
        case R_X86_64_16:
        case R_X86_64_PC16: return 2;
        case R_X86_64_8:
        case R_X86_64_PC8: return 1;
        case R_X86_64_TLSDESC: return 2 * sizeof(Addr);
        default: return sizeof(Addr);
    }
#else
    (void)type;
    (void)symbol;
    return sizeof(Addr);
#endif
}

// Relocations write inside the writable load segments (inside every load
// segment when the library asks for its text to be relocated too).
bool Writable(const Image& image, Addr address, uint64_t bytes, bool textRelocations) {
    const Phdr* load = LoadHolding(image, address, bytes, false);
    return load && (textRelocations || (load->p_flags & PF_W));
}

// The relocations of a table: whole entries inside loaded file bytes.
bool ReadRelocations(const Image& image, const DynamicTable& table, int64_t tag, int64_t sizeTag,
                     std::vector<Rela>* out) {
    if (!table.Has(tag)) return true;
    const uint64_t count = table.Value(sizeTag) / sizeof(Rela);
    if (count > kMaxRelocations) return false;
    std::vector<Rela> entries;
    if (!ReadVector(image, table.Value(tag), count, &entries)) return false;
    out->insert(out->end(), entries.begin(), entries.end());
    return true;
}

// Each relocation writes inside writable loaded memory.
bool CheckTargets(const Image& image, const std::vector<Rela>& relocations, const std::vector<Sym>& symbols,
                  bool text) {
    for (const Rela& r : relocations) {
        const uint64_t type = ELF64_R_TYPE(r.r_info);
        if (type == 0) continue;  // R_*_NONE: nothing is written
        if (!Writable(image, r.r_offset, WrittenBytes(type, symbols[ELF64_R_SYM(r.r_info)]), text)) return false;
    }
    return true;
}

#ifdef DT_RELR
// Relative relocations in their packed form: an address, then bitmaps of
// the words after it.
bool CheckPackedRelocations(const Image& image, Addr address, uint64_t bytes, bool text) {
    const uint64_t count = bytes / sizeof(ElfW(Relr));
    if (count > kMaxRelocations) return false;
    std::vector<ElfW(Relr)> entries;
    if (!ReadVector(image, address, count, &entries)) return false;
    Addr base = 0;
    bool started = false;
    for (ElfW(Relr) e : entries) {
        if ((e & 1) == 0) {
            if (!Writable(image, e, sizeof(Addr), text)) return false;
            base = e + sizeof(Addr);
            started = true;
            continue;
        }
        if (!started) return false;
        for (unsigned bit = 1; bit < 8 * sizeof(Addr); ++bit)
            if ((e >> bit) & 1)
                if (!Writable(image, base + (bit - 1) * sizeof(Addr), sizeof(Addr), text)) return false;
        base += (8 * sizeof(Addr) - 1) * sizeof(Addr);
    }
    return true;
}
#endif

// Walks a chain of version entries linked by their `next` offsets; each
// entry inside loaded file bytes, at most kMaxVersionEntries of them.
template <class Entry, class Visit>
bool WalkVersions(const Image& image, Addr first, uint32_t Entry::*next, const Visit& visit) {
    Addr at = first;
    for (uint64_t n = 0; n < kMaxVersionEntries; ++n) {
        Entry e;
        if (!ReadMemory(image, at, &e, sizeof e) || !visit(e, at)) return false;
        if (e.*next == 0) return true;
        if (!EndOf(at, e.*next, &at)) return false;
    }
    return false;
}

// The versions the library needs and defines: every entry and its names
// inside their tables; the highest version index the symbols may name.
bool VersionIndices(const Image& image, const DynamicTable& table, const std::vector<char>& strings,
                    uint64_t* highest) {
    const uint64_t names = strings.size();
    *highest = 0;
    if (table.Has(DT_VERNEED)) {
        const bool ok = WalkVersions<Verneed>(image, table.Value(DT_VERNEED), &Verneed::vn_next,
                                              [&](const Verneed& need, Addr at) {
            if (need.vn_file >= names) return false;
            return WalkVersions<Vernaux>(image, at + need.vn_aux, &Vernaux::vna_next, [&](const Vernaux& aux, Addr) {
                *highest = std::max<uint64_t>(*highest, aux.vna_other & 0x7fff);
                return aux.vna_name < names;
            });
        });
        if (!ok) return false;
    }
    if (table.Has(DT_VERDEF)) {
        const bool ok = WalkVersions<Verdef>(image, table.Value(DT_VERDEF), &Verdef::vd_next,
                                             [&](const Verdef& def, Addr at) {
            *highest = std::max<uint64_t>(*highest, def.vd_ndx & 0x7fff);
            Verdaux aux;
            return ReadMemory(image, at + def.vd_aux, &aux, sizeof aux) && aux.vda_name < names;
        });
        if (!ok) return false;
    }
    return true;
}

// Each symbol's version index names a version the tables give; without any
// version above 0, the loader keeps no versions to index at all.
bool CheckVersions(const Image& image, const DynamicTable& table, const std::vector<char>& strings,
                   uint64_t symbols) {
    uint64_t highest = 0;
    if (!VersionIndices(image, table, strings, &highest)) return false;
    if (!table.Has(DT_VERSYM)) return true;
    if (highest == 0) return false;
    std::vector<uint16_t> versions;
    if (!ReadVector(image, table.Value(DT_VERSYM), symbols, &versions)) return false;
    return std::all_of(versions.begin(), versions.end(), [highest](uint16_t v) { return (v & 0x7fffu) <= highest; });
}

}  // namespace

bool CheckLinking(const Image& image, const DynamicTable& table, const std::vector<char>& strings,
                  PlatLibraryProblem* p) {
    // Names are read up to their NUL: the strings end with one.
    if (strings.empty() || strings.back() != 0) return Fail(p, kPlatLibBroken, kPlatElfDynamic);
    uint64_t count = 0;
    if (!SymbolCount(image, table, &count)) return Fail(p, kPlatLibBroken, kPlatElfSymbols);
    std::vector<Rela> relocations;
    if (!ReadRelocations(image, table, DT_RELA, DT_RELASZ, &relocations) ||
        !ReadRelocations(image, table, DT_JMPREL, DT_PLTRELSZ, &relocations))
        return Fail(p, kPlatLibBroken, kPlatElfRelocations);
    // The hash table holds only the symbols a library defines: the ones it
    // needs from others may follow them, named by its relocations alone.
    for (const Rela& r : relocations) count = std::max<uint64_t>(count, ELF64_R_SYM(r.r_info) + uint64_t{1});
    std::vector<Sym> symbols;
    if (count > kMaxSymbols || !ReadSymbols(image, table, strings, count, &symbols))
        return Fail(p, kPlatLibBroken, kPlatElfSymbols);
    const bool text = table.Has(DT_TEXTREL) || (table.Value(DT_FLAGS) & DF_TEXTREL);
    bool targets = CheckTargets(image, relocations, symbols, text);
#ifdef DT_RELR
    if (targets && table.Has(DT_RELR))
        targets = CheckPackedRelocations(image, table.Value(DT_RELR), table.Value(DT_RELRSZ), text);
#endif
    if (!targets) return Fail(p, kPlatLibBroken, kPlatElfRelocations);
    if (!CheckVersions(image, table, strings, count)) return Fail(p, kPlatLibBroken, kPlatElfVersions);
    return true;
}

}  // namespace kvelf

/*
 * Builds the crafted shared library the library tests load and check, and runs test work in a
 * forked child. The constructor writes the tables into `bytes` and keeps the program headers and
 * dynamic entries in their own vectors. File() then joins them into one image on a copy: the ELF
 * header, the program headers and the dynamic section. So a test may change `phdrs`, `dynamic` or
 * `bytes` in any order before it calls File(). RunInChild polls the child with waitpid and kills
 * it once its deadline passes.
 */
#include "platform/support/dynlib_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/utf8.h"

namespace kvdynlib {

namespace {

using Phdr = ElfW(Phdr);

// The GNU hash starts at 5381 and gives h * 33 + byte for each byte, wrapping modulo 2^32; for "a"
// (97) that is 5381 * 33 + 97 = 177670.
uint32_t GnuHash(const char* name) {
    uint32_t h = 5381;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) h = h * 33 + *c;
    return h;
}

Phdr Segment(uint32_t type, uint32_t flags, uint64_t offset, uint64_t address, uint64_t fileBytes, uint64_t memory,
             uint64_t align) {
    Phdr ph{};
    ph.p_type = type;
    ph.p_flags = flags;
    ph.p_offset = offset;
    ph.p_vaddr = ph.p_paddr = address;
    ph.p_filesz = fileBytes;
    ph.p_memsz = memory;
    ph.p_align = align;
    return ph;
}

}  // namespace

// ELF64_R_INFO puts the symbol in the high 32 bits and the type in the low 32; relative
// relocations name no symbol, hence the default 0.
std::string Relocation(uint64_t offset, uint32_t type, int64_t addend, uint32_t symbol) {
    ElfW(Rela) r{};
    r.r_offset = offset;
    r.r_info = ELF64_R_INFO(symbol, type);
    r.r_addend = addend;
    return BytesOf(r);
}

CraftedLibrary::CraftedLibrary(uint64_t code) : codeBytes(code) {
    // The image holds both segments' file bytes; the dynamic section is left out here and written
    // by File() at DataFileOffset().
    bytes.assign(codeBytes + kDataFileBytes, '\0');
    phdrs = {
        Segment(PT_LOAD, PF_R | PF_X, 0, 0, codeBytes, codeBytes, kPage),
        Segment(PT_LOAD, PF_R | PF_W, DataFileOffset(), Data(), kDataFileBytes, kDataMemoryBytes, kPage),
        Segment(PT_DYNAMIC, PF_R | PF_W, DataFileOffset(), Data(), 32 * sizeof(ElfW(Dyn)), 32 * sizeof(ElfW(Dyn)), 8),
        Segment(PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0, 16),
    };
    bytes[kFunction] = '\xc3';  // ret
    // Offset 1 holds "kv_crafted" (the symbol's st_name) and offset 12 holds "crafted.so"
    // (DT_SONAME); sizeof counts the literal's final NUL.
    const char strings[] = "\0kv_crafted\0crafted.so";
    Write(kStrings, std::string(strings, sizeof strings));
    ElfW(Sym) word{};
    word.st_name = 1;
    word.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
    word.st_shndx = 1;
    word.st_value = Data() + kWord;
    word.st_size = 8;
    // The symbol goes in slot 1; slot 0 stays zero as the null symbol, and the hash bucket names
    // 1.
    Write(kSymbols + sizeof(ElfW(Sym)), BytesOf(word));
    // One bucket naming symbol 1, a bloom filter that lets every name by,
    // and the one chain entry, which ends the chain.
    const uint32_t hash[4] = {1, 1, 1, 6};
    // The header words are: one bucket, symbol offset 1, one bloom word, bloom shift 6.
    Write(kHash, BytesOf(hash));
    Write(kHash + 16, BytesOf(~uint64_t{0}));
    Write(kHash + 24, BytesOf(uint32_t{1}));
    // Bit 0 set marks the last chain entry; the loader compares the other bits with the name's
    // hash.
    Write(kHash + 28, BytesOf(GnuHash("kv_crafted") | 1u));
#if defined(__x86_64__)
    const uint32_t relative = R_X86_64_RELATIVE;
#elif defined(__aarch64__)
    const uint32_t relative = R_AARCH64_RELATIVE;
#endif
    // Both addends are kFunction, so the loader stores the load base + 0x200 in each array slot,
    // and the constructor and destructor are the `ret`.
    Write(kRelocations, Relocation(Data() + kInitArray, relative, kFunction) +
                            Relocation(Data() + kFiniArray, relative, kFunction));
    Write(DataFileOffset() + kWord, BytesOf(uint64_t{kWordValue}));
    // The table addresses equal file offsets because the first segment maps offset 0 at address 0.
    dynamic = {
        {DT_SONAME, {12}},
        {DT_STRTAB, {kStrings}},
        {DT_STRSZ, {sizeof strings}},
        {DT_SYMTAB, {kSymbols}},
        {DT_SYMENT, {sizeof(ElfW(Sym))}},
        {DT_GNU_HASH, {kHash}},
        {DT_RELA, {kRelocations}},
        {DT_RELASZ, {2 * sizeof(ElfW(Rela))}},
        {DT_RELAENT, {sizeof(ElfW(Rela))}},
        {DT_INIT_ARRAY, {Data() + kInitArray}},
        {DT_INIT_ARRAYSZ, {8}},
        {DT_FINI_ARRAY, {Data() + kFiniArray}},
        {DT_FINI_ARRAYSZ, {8}},
    };
}

// The search runs from the back, so for a repeated tag only its last entry changes.
void CraftedLibrary::Set(int64_t tag, uint64_t value) {
    for (auto d = dynamic.rbegin(); d != dynamic.rend(); ++d)
        if (d->d_tag == tag) {
            d->d_un.d_val = value;
            return;
        }
    ElfW(Dyn) d{};
    d.d_tag = tag;
    d.d_un.d_val = value;
    dynamic.push_back(d);
}

void CraftedLibrary::Drop(int64_t tag) {
    std::erase_if(dynamic, [tag](const ElfW(Dyn)& d) { return d.d_tag == tag; });
}

void CraftedLibrary::Write(uint64_t offset, const std::string& what) {
    // Any gap before `offset` fills with zeros, so a write past the end is allowed.
    if (bytes.size() < offset + what.size()) bytes.resize(offset + what.size(), '\0');
    bytes.replace(offset, what.size(), what);
}

std::string CraftedLibrary::File() const {
    // A copy, so File() may be called again after further changes.
    std::string file = bytes;
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
#if defined(__x86_64__)
    header.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    header.e_machine = EM_AARCH64;
#endif
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Phdr);
    header.e_phnum = static_cast<uint16_t>(phdrs.size());
    file.replace(0, sizeof header, BytesOf(header));
    // Four headers of 56 bytes after the 64-byte header end at 288, before kFunction (512).
    for (size_t i = 0; i < phdrs.size(); ++i) file.replace(sizeof header + i * sizeof(Phdr), sizeof(Phdr), BytesOf(phdrs[i]));
    std::string entries;
    for (const ElfW(Dyn)& d : dynamic) entries += BytesOf(d);
    entries += std::string(sizeof(ElfW(Dyn)), '\0');  // DT_NULL
    // The 13 default entries plus DT_NULL take 14 of the 32 entries PT_DYNAMIC covers.
    file.replace(DataFileOffset(), entries.size(), entries);
    return file;
}

bool CheckImage(const std::string& bytes, PlatLibraryProblem* problem) {
    const PlatByteReader read = [&bytes](uint64_t offset, void* out, uint64_t count) {
        // Testing offset first keeps `bytes.size() - offset` from wrapping, so an out-of-range
        // read fails instead of overflowing.
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, count);
        return true;
    };
    return PlatCheckElfImage(read, bytes.size(), problem);
}

std::string ProblemText(const PlatLibraryProblem& problem) {
    return PlatWideToUtf8(PlatLibraryProblemText(problem, false).c_str());
}

std::string ChildEnd::Text() const {
    // Checked first, because a killed child also reports SIGKILL.
    if (hung) return "the child ran without end and was killed";
    if (exited) return "the child gave " + std::to_string(code);
    return "the child was ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

ChildEnd RunInChild(const std::function<int()>& work, int seconds) {
    ChildEnd end;
    const pid_t pid = fork();
    // A failed fork gives the default end: not exited, signal 0, not hung.
    if (pid < 0) return end;
    // The low 8 bits become the exit code, so 256 reads back as 0.
    if (pid == 0) _exit(work() & 0xff);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // A waitpid error gives up without a status.
        if (done < 0) return end;
        if (std::chrono::steady_clock::now() > deadline) {
            end.hung = true;
            kill(pid, SIGKILL);
            // Reaps the killed child, so its status reads as SIGKILL below.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!end.hung && WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

}  // namespace kvdynlib

// Finding a system library's file by its bare name, as the loader would, so
// that the file is checked before the loader maps it: the loader given a
// bare name would map whatever it finds unchecked. The search follows the
// loader's order: the program's DT_RPATH folders (when it has no
// DT_RUNPATH), the folders of LD_LIBRARY_PATH, its DT_RUNPATH folders, the
// library cache ldconfig keeps, then the folders the loader searches for
// this program (as it reports them: the system's library folders). In each folder the subfolders
// "glibc-hwcaps/<level>" of the processor levels this processor runs come
// first, best first, as the loader searches them; of the cache's entries
// for a name, the one of the best of those levels comes before the plain
// one, as the loader takes them.
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace {

// The cache's entry kinds (ldconfig's flags): a library of the C library of
// today, built for this machine.
constexpr int32_t kCacheTypeMask = 0x00ff;
constexpr int32_t kCacheLibc6 = 0x0003;
constexpr int32_t kCacheMachineMask = 0xff00;
#if defined(__x86_64__)
constexpr int32_t kCacheThisMachine = 0x0300;
#elif defined(__aarch64__)
constexpr int32_t kCacheThisMachine = 0x0a00;
#else
constexpr int32_t kCacheThisMachine = 0x0000;
#endif

constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";
// The old format's header (magic, count) and entries (flags, key, value).
constexpr uint64_t kOldHeaderBytes = 16, kOldEntryBytes = 12;
// The new format's header: magic and version, count, string bytes, flags,
// extension offset, unused words; then entries of flags, key, value, an
// unused word and the processor level.
constexpr uint64_t kNewHeaderBytes = 48, kNewEntryBytes = 24;
// An entry's level word naming a glibc-hwcaps subfolder: this mark in the
// high half, the index of the subfolder's name in the low one. The names
// are listed in the extension (its magic, a count of sections of tag,
// flags, offset and size), in the section of tag 1.
constexpr uint32_t kLevelNamed = 0x40000000;
constexpr uint32_t kExtensionMagic = 0xeaa42174, kExtensionLevels = 1;
constexpr uint64_t kExtensionHeaderBytes = 8, kExtensionSectionBytes = 16;

uint32_t Word(const std::string& bytes, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// The text at `at` of the cache, ended inside it; null when it is not.
const char* StringAt(const std::string& bytes, uint64_t at) {
    if (at >= bytes.size() || !std::memchr(bytes.data() + at, 0, bytes.size() - at)) return nullptr;
    return bytes.data() + at;
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> SplitFolders(const char* list) {
    std::vector<std::string> folders;
    if (!list || !list[0]) return folders;
    std::string one;
    for (const char* c = list;; ++c) {
        if (*c == ':' || *c == ';' || *c == 0) {
            // An empty entry is the working folder, which the loader searches.
            folders.push_back(one.empty() ? "." : one);
            one.clear();
            if (*c == 0) break;
        } else {
            one += *c;
        }
    }
    return folders;
}

// The folders the loader searches for this program, in its order.
std::vector<std::string> LoaderFolders() {
    std::vector<std::string> folders;
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (self && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<unsigned char> buffer(size.dls_size);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    if (self) dlclose(self);
    return folders;
}

// The program's own library folders, from its dynamic section: DT_RPATH,
// searched before LD_LIBRARY_PATH and only when there is no DT_RUNPATH,
// and DT_RUNPATH, searched after it and before the cache.
struct ProgramPaths {
    std::vector<std::string> before;
    std::vector<std::string> after;
};

// The folders of a run path: "$ORIGIN" (or "${ORIGIN}") is the program's
// folder, as the loader makes it (but not for a program run with more
// rights than its user's, where the loader leaves such folders out, as it
// does here with folders naming other words the loader fills in).
std::vector<std::string> RunPathFolders(const std::string& list) {
    std::vector<std::string> folders;
    const std::string origin = PlatWideToUtf8(FgGetExeDir());
    size_t at = 0;
    for (;;) {
        const size_t colon = list.find(':', at);
        std::string folder = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        for (const char* word : {"${ORIGIN}", "$ORIGIN"})
            for (size_t w; (w = folder.find(word)) != std::string::npos && getauxval(AT_SECURE) == 0;)
                folder.replace(w, std::strlen(word), origin);
        if (folder.find('$') == std::string::npos) folders.push_back(folder.empty() ? "." : folder);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return folders;
}

int ReadProgramPaths(dl_phdr_info* info, size_t, void* data) {
    auto* paths = static_cast<ProgramPaths*>(data);
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    constexpr ElfW(Xword) kNone = ~ElfW(Xword){0};
    ElfW(Addr) strtab = 0;
    ElfW(Xword) rpath = kNone, runpath = kNone;
    for (const ElfW(Dyn)* d = dynamic; d && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_RPATH) rpath = d->d_un.d_val;
        if (d->d_tag == DT_RUNPATH) runpath = d->d_un.d_val;
    }
    if (strtab == 0) return 1;
    // The loader has made the table's address absolute, except where the
    // dynamic section is read-only.
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    const char* strings = reinterpret_cast<const char*>(strtab);
    if (runpath != kNone) {
        paths->after = RunPathFolders(strings + runpath);
    } else if (rpath != kNone) {
        paths->before = RunPathFolders(strings + rpath);
    }
    return 1;  // the program is the first object listed
}

ProgramPaths ReadProgramPaths() {
    ProgramPaths paths;
    dl_iterate_phdr(ReadProgramPaths, &paths);
    return paths;
}

// A path from a relative folder (an entry of LD_LIBRARY_PATH) made
// absolute from the working folder, the file's own name kept (not the one
// its link points at).
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* here = getcwd(nullptr, 0);
    std::string out = here ? std::string(here) + "/" + path : std::string();
    free(here);
    return out;
}

// The processor levels whose "glibc-hwcaps" subfolders the loader searches
// in each folder before the folder itself, best first: the levels this
// processor runs, each with the features the loader asks of it on top of
// the level below.
std::vector<std::string> ProcessorLevels() {
    struct Level {
        const char* name;
        std::vector<const char*> features;
    };
    static const Level kLevels[] = {
        {"x86-64-v2", {"cx16", "lahf_lm", "popcnt", "sse3", "sse4.1", "sse4.2", "ssse3"}},
        {"x86-64-v3", {"avx", "avx2", "bmi", "bmi2", "f16c", "fma", "lzcnt", "movbe"}},
        {"x86-64-v4", {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}},
    };
    std::vector<std::string> levels;
#if defined(__x86_64__)
    for (const Level& level : kLevels) {
        for (const char* f : level.features)
            if (PlatCpuHasFeature(f) != 1) return levels;
        levels.insert(levels.begin(), level.name);
    }
#endif
    return levels;
}

const std::vector<std::string>& RunLevels() {
    static const std::vector<std::string> levels = ProcessorLevels();
    return levels;
}

std::string InFolders(const std::vector<std::string>& folders, const char* name) {
    const std::vector<std::string>& levels = RunLevels();
    for (const std::string& folder : folders) {
        const std::string base = folder + (folder.empty() || folder.back() != '/' ? "/" : "");
        for (const std::string& level : levels) {
            const std::string path = base + "glibc-hwcaps/" + level + "/" + name;
            if (IsFile(path)) return Absolute(path);
        }
        const std::string path = base + name;
        if (IsFile(path)) return Absolute(path);
    }
    return std::string();
}

}  // namespace

namespace {

// The names of the glibc-hwcaps subfolders the cache's entries name by
// index (`header` is where the new format starts; every offset counts from
// there); empty when the cache has none or they are not whole.
std::vector<std::string> CacheLevelNames(const std::string& cache, uint64_t header) {
    std::vector<std::string> names;
    const uint32_t extension = Word(cache, header + 32);
    const uint64_t at = header + extension;
    if (extension == 0 || at > cache.size() || cache.size() - at < kExtensionHeaderBytes ||
        Word(cache, at) != kExtensionMagic)
        return names;
    const uint64_t sections = Word(cache, at + 4);
    if (sections > (cache.size() - at - kExtensionHeaderBytes) / kExtensionSectionBytes) return names;
    const std::string strings = cache.substr(header);
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t section = at + kExtensionHeaderBytes + i * kExtensionSectionBytes;
        if (Word(cache, section) != kExtensionLevels) continue;
        const uint64_t offset = header + Word(cache, section + 8), size = Word(cache, section + 12);
        if (offset > cache.size() || size > cache.size() - offset) return names;
        for (uint64_t j = 0; j + 4 <= size; j += 4) {
            const char* level = StringAt(strings, Word(cache, offset + j));
            names.emplace_back(level ? level : "");
        }
        break;
    }
    return names;
}

}  // namespace

std::string PlatLibraryCacheLookup(const std::string& cache, const char* name) {
    uint64_t start = 0;
    if (cache.compare(0, sizeof kOldMagic - 1, kOldMagic) == 0) {
        // The old format first, the new one after it, on an 8-byte boundary.
        if (cache.size() < kOldHeaderBytes) return std::string();
        start = (kOldHeaderBytes + uint64_t{Word(cache, 12)} * kOldEntryBytes + 7) & ~uint64_t{7};
    }
    if (start > cache.size() || cache.size() - start < kNewHeaderBytes ||
        cache.compare(start, sizeof kNewMagic - 1, kNewMagic) != 0)
        return std::string();
    const uint64_t count = Word(cache, start + 20);
    if (count > (cache.size() - start - kNewHeaderBytes) / kNewEntryBytes) return std::string();
    // Names and paths are offsets from the new header's start.
    const std::string strings = cache.substr(start);
    const std::vector<std::string>& levels = RunLevels();
    const std::vector<std::string> named = CacheLevelNames(cache, start);
    // The loader takes the entry of the best level this processor runs,
    // else the first plain one; entries for other processor features
    // (the old hardware-capability bits) are not this machine's plain kind.
    std::string plain, best;
    size_t best_rank = levels.size();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = start + kNewHeaderBytes + i * kNewEntryBytes;
        const int32_t flags = static_cast<int32_t>(Word(cache, at));
        if ((flags & kCacheTypeMask) != kCacheLibc6 || (flags & kCacheMachineMask) != kCacheThisMachine) continue;
        const char* key = StringAt(strings, Word(cache, at + 4));
        const char* value = StringAt(strings, Word(cache, at + 8));
        if (!key || !value || std::strcmp(key, name) != 0 || value[0] != '/') continue;
        const uint32_t index = Word(cache, at + 16), mark = Word(cache, at + 20);
        if (mark == 0 && index == 0) {
            if (plain.empty()) plain = value;
        } else if (mark == kLevelNamed && index < named.size()) {
            const size_t rank = static_cast<size_t>(std::find(levels.begin(), levels.end(), named[index]) - levels.begin());
            if (rank < best_rank) {
                best_rank = rank;
                best = value;
            }
        }
    }
    return best.empty() ? plain : best;
}

std::string PlatFindSystemLibrary(const char* name) {
    if (!name || !name[0] || std::strchr(name, '/')) return std::string();
    static const ProgramPaths program = ReadProgramPaths();
    std::string found = InFolders(program.before, name);
    if (!found.empty()) return found;
    // The loader leaves LD_LIBRARY_PATH out for a program run with more
    // rights than its user's.
    if (getauxval(AT_SECURE) == 0) {
        found = InFolders(SplitFolders(std::getenv("LD_LIBRARY_PATH")), name);
        if (!found.empty()) return found;
    }
    found = InFolders(program.after, name);
    if (!found.empty()) return found;
    std::ifstream in("/etc/ld.so.cache", std::ios::binary);
    const std::string cache((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cached = PlatLibraryCacheLookup(cache, name);
    if (!cached.empty() && IsFile(cached)) return cached;
    return InFolders(LoaderFolders(), name);
}

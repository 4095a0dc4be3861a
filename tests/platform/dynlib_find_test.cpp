// Finding a system library's file by its bare name, as the loader would:
// the loader's own choice and ldconfig's listing of the library cache are
// the oracles.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/support/dynlib_support.h"
#include "platform/support/loader_choice.h"
#include "support/testsupport.h"

namespace {

using kvdynlib::LoaderChoice;

TEST(PlatDynlibFind, FindsTheFileTheLoaderLoads) {
    for (const char* name : {"libc.so.6", "libm.so.6", "libz.so.1", "libopenh264.so.7"}) {
        SCOPED_TRACE(name);
        const std::string chosen = LoaderChoice(name);
        if (chosen.empty()) continue;  // not installed here
        EXPECT_EQ(PlatFindSystemLibrary(name), chosen);
    }
    EXPECT_EQ(PlatFindSystemLibrary("libkv_no_such_library.so.1"), "");
    // Only a bare name is searched for.
    EXPECT_EQ(PlatFindSystemLibrary("x86_64-linux-gnu/libz.so.1"), "");
    EXPECT_EQ(PlatFindSystemLibrary(""), "");
    EXPECT_EQ(PlatFindSystemLibrary(nullptr), "");
}

// The folders of LD_LIBRARY_PATH come before the cache and the system's
// folders, the first holding the name first; a relative one is taken from
// the working folder.
TEST(PlatDynlibFind, TheLibraryPathComesFirst) {
    const std::string libz = LoaderChoice("libz.so.1");
    ASSERT_FALSE(libz.empty());
    kvtest::TempDir dir("dynlib_find");
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("c").c_str(), 0755), 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("b/libz.so.1"), kvtest::ReadFileBytes(libz)));
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("c/libz.so.1"), kvtest::ReadFileBytes(libz)));
    const char* before = getenv("LD_LIBRARY_PATH");
    const std::string kept = before ? before : "";
    setenv("LD_LIBRARY_PATH", (dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c")).c_str(), 1);
    EXPECT_EQ(PlatFindSystemLibrary("libz.so.1"), dir.file("b/libz.so.1"));
    setenv("LD_LIBRARY_PATH", dir.file("a").c_str(), 1);
    EXPECT_EQ(PlatFindSystemLibrary("libz.so.1"), libz);
    // A relative folder is taken from the working folder.
    char* here = getcwd(nullptr, 0);
    ASSERT_NE(here, nullptr);
    const std::string kept_folder = here;
    free(here);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    char* inside = getcwd(nullptr, 0);
    const std::string folder = inside ? inside : "";
    free(inside);
    setenv("LD_LIBRARY_PATH", "a::c", 1);
    EXPECT_EQ(PlatFindSystemLibrary("libz.so.1"), folder + "/c/libz.so.1");
    EXPECT_EQ(chdir(kept_folder.c_str()), 0);
    if (before) {
        setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
}

// The "glibc-hwcaps" subfolders of an LD_LIBRARY_PATH folder: each
// library placed in some of them and in folders, as the loader (asked in a
// child started with the same LD_LIBRARY_PATH) takes it. The levels this
// processor runs come before their folder, best first, and a folder before
// the next folder's levels; no other subfolder is a level.
TEST(PlatDynlibFind, ProcessorLevelFoldersAreSearchedAsTheLoaderSearchesThem) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the levels named here are x86-64's";
#endif
    const std::vector<std::vector<std::string>> cases = {
        {"a/glibc-hwcaps/x86-64-v2"},
        {"a", "a/glibc-hwcaps/x86-64-v2"},
        {"a/glibc-hwcaps/x86-64-v2", "a/glibc-hwcaps/x86-64-v3"},
        {"a", "a/glibc-hwcaps/x86-64-v3", "a/glibc-hwcaps/x86-64-v4"},
        {"a/glibc-hwcaps/x86-64-v2", "a/glibc-hwcaps/x86-64-v4"},
        {"a", "b/glibc-hwcaps/x86-64-v4"},
        {"b", "b/glibc-hwcaps/x86-64-v2", "a/glibc-hwcaps/x86-64-v1", "a/glibc-hwcaps/haswell"},
        {"a/glibc-hwcaps/x86-64-v1"},
        {"b/glibc-hwcaps"},
    };
    kvtest::TempDir dir("dynlib_levels");
    const std::string library = kvdynlib::CraftedLibrary().File();
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) {
        names.push_back("libkv_level_" + std::to_string(i) + ".so");
        for (const std::string& folder : cases[i]) {
            ASSERT_TRUE(std::filesystem::create_directories(dir.file(folder)) ||
                        std::filesystem::is_directory(dir.file(folder)));
            ASSERT_TRUE(kvtest::WriteFileBytes(dir.file(folder + "/" + names.back()), library));
        }
    }
    const char* before = getenv("LD_LIBRARY_PATH");
    const std::string kept = before ? before : "";
    setenv("LD_LIBRARY_PATH", (dir.file("a") + ":" + dir.file("b")).c_str(), 1);
    const char* script = R"(
import ctypes, sys
class LinkMap(ctypes.Structure):
    _fields_ = [('l_addr', ctypes.c_size_t), ('l_name', ctypes.c_char_p)]
process = ctypes.CDLL(None)
for name in sys.argv[1:]:
    try:
        library = ctypes.CDLL(name)
    except OSError:
        print(name)
        continue
    map = ctypes.POINTER(LinkMap)()
    assert process.dlinfo(ctypes.c_void_p(library._handle), 2, ctypes.byref(map)) == 0
    print(name, map.contents.l_name.decode())
)";
    std::string out;
    const int status = kvtest::RunPython(script, names, &out);
    std::vector<std::string> ours;
    for (const std::string& name : names) ours.push_back(PlatFindSystemLibrary(name.c_str()));
    if (before) {
        setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
    ASSERT_EQ(status, 0);
    std::map<std::string, std::string> loader;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        loader[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    ASSERT_EQ(loader.size(), names.size()) << out;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ours[i], loader[names[i]]) << names[i];
    // The loader took the first case from its level's folder.
    EXPECT_EQ(loader[names[0]], dir.file("a/glibc-hwcaps/x86-64-v2/") + names[0]);
}

// ldconfig comes with the C library, as the loader does (Debian's
// libc-bin, an essential package), in the system's folder of programs.
const char kLdconfig[] = "/sbin/ldconfig";

// ldconfig's listing of a cache: for each name, the path of its first entry
// of this machine's plain kind (none for a processor level).
std::map<std::string, std::string> Listed(const std::string& cacheFile) {
    std::string out;
    std::map<std::string, std::string> listed;
    EXPECT_EQ(kvtest::RunArgv({kLdconfig, "-p", "-C", cacheFile}, &out), 0);
#if defined(__x86_64__)
    const std::string kind = "(libc6,x86-64)";
#elif defined(__aarch64__)
    const std::string kind = "(libc6,AArch64)";
#else
    const std::string kind = "(libc6)";
#endif
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1"
        std::istringstream words(line);
        std::string name;
        const size_t open = line.find(" ("), close = line.find(") => ");
        if (!(words >> name) || open == std::string::npos || close == std::string::npos) continue;
        if (line.substr(open + 1, close - open) == kind && !listed.count(name)) listed[name] = line.substr(close + 5);
    }
    return listed;
}

// The system's cache reads as ldconfig lists it. A cache cut anywhere gives
// a path the whole one gives, or none.
TEST(PlatDynlibFind, TheCacheReadsAsLdconfigListsIt) {
    const std::string cache = kvtest::ReadFileBytes("/etc/ld.so.cache");
    ASSERT_FALSE(cache.empty());
    const auto listed = Listed("/etc/ld.so.cache");
    EXPECT_GT(listed.size(), 20u);
    for (const auto& [name, path] : listed) EXPECT_EQ(PlatLibraryCacheLookup(cache, name.c_str()), path) << name;
    const std::string libz = PlatLibraryCacheLookup(cache, "libz.so.1");
    EXPECT_FALSE(libz.empty());
    for (size_t cut = 0; cut < cache.size(); cut += 1 + cut / 7) {
        const std::string found = PlatLibraryCacheLookup(cache.substr(0, cut), "libz.so.1");
        EXPECT_TRUE(found.empty() || found == libz) << cut << ": " << found;
    }
    EXPECT_EQ(PlatLibraryCacheLookup("", "libz.so.1"), "");
    EXPECT_EQ(PlatLibraryCacheLookup(cache, "libkv_no_such_library.so.1"), "");
}

// A program's own search path, "$ORIGIN/run" as its DT_RUNPATH (after
// LD_LIBRARY_PATH, before the cache) or its DT_RPATH (before
// LD_LIBRARY_PATH): libraries placed in it, in its level subfolders and in
// an LD_LIBRARY_PATH folder, and one the cache names, are found as the
// loader takes them in that very program.
TEST(PlatDynlibFind, TheProgramsOwnSearchPathTakesItsPlace) {
    kvtest::TempDir dir("dynlib_runpath");
    const std::string run = dir.file("run"), env = dir.file("env");
    ASSERT_TRUE(std::filesystem::create_directories(run + "/glibc-hwcaps/x86-64-v2"));
    ASSERT_TRUE(std::filesystem::create_directories(env));
    const std::string library = kvdynlib::CraftedLibrary().File();
    // A name the cache lists that the probe programs do not load already.
    std::string ldd;
    ASSERT_EQ(kvtest::RunArgv({"ldd", std::string(KV_BINARY_DIR) + "/testlibs/kv_runpath_probe"}, &ldd), 0);
    std::string cached;
    for (const auto& [name, path] : Listed("/etc/ld.so.cache"))
        if (ldd.find(name) == std::string::npos && name.find(".so.") != std::string::npos) {
            cached = name;
            break;
        }
    ASSERT_FALSE(cached.empty());
    const std::vector<std::string> names = {cached, "libkv_probe_both.so", "libkv_probe_level.so",
                                            "libkv_probe_none.so"};
    for (const std::string& at : {run + "/" + names[0], run + "/" + names[1], env + "/" + names[1],
                                  run + "/" + names[2], run + "/glibc-hwcaps/x86-64-v2/" + names[2]})
        ASSERT_TRUE(kvtest::WriteFileBytes(at, library));
    const char* before = getenv("LD_LIBRARY_PATH");
    const std::string kept = before ? before : "";
    setenv("LD_LIBRARY_PATH", env.c_str(), 1);
    std::map<std::string, std::vector<std::string>> chosen;  // by probe: the loader's choice of each name
    for (const char* kind : {"runpath", "rpath"}) {
        SCOPED_TRACE(kind);
        const std::string probe = dir.file(std::string(kind) + "_probe");
        std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/testlibs/kv_" + kind + "_probe", probe);
        std::vector<std::string> argv{probe};
        argv.insert(argv.end(), names.begin(), names.end());
        std::string out;
        EXPECT_EQ(kvtest::RunArgv(argv, &out), 0);
        std::istringstream lines(out);
        std::string line;
        for (const std::string& name : names) {
            ASSERT_TRUE(std::getline(lines, line)) << out;
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            EXPECT_EQ(line.substr(0, tab), line.substr(tab + 1)) << name;
            chosen[kind].push_back(line.substr(tab + 1));
        }
    }
    if (before) {
        setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
    // The cases bite: the cached name is taken from the program's folder,
    // the run path comes after LD_LIBRARY_PATH and the older kind before.
    ASSERT_EQ(chosen["runpath"].size(), names.size());
    ASSERT_EQ(chosen["rpath"].size(), names.size());
    EXPECT_EQ(chosen["runpath"][0], run + "/" + names[0]);
    EXPECT_EQ(chosen["runpath"][1], env + "/" + names[1]);
    EXPECT_EQ(chosen["rpath"][1], run + "/" + names[1]);
    EXPECT_EQ(chosen["runpath"][3], "");
}

// The glibc-hwcaps levels the loader searches on this processor, best
// first, as the loader itself lists them ("ld.so --help").
std::vector<std::string> LoaderLevels() {
    std::string out;
    EXPECT_EQ(kvtest::RunArgv({"/lib64/ld-linux-x86-64.so.2", "--help"}, &out), 0);
    std::vector<std::string> levels;
    std::istringstream lines(out);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.find("glibc-hwcaps directories") != std::string::npos) {
            inside = true;
        } else if (inside && line.rfind("  ", 0) != 0) {
            break;
        } else if (inside && line.find("(supported, searched)") != std::string::npos) {
            std::istringstream words(line);
            std::string level;
            words >> level;
            levels.push_back(level);
        }
    }
    return levels;
}

// Caches that ldconfig makes of a folder holding a library plain and in
// some level subfolders (glibc-hwcaps): the entry taken is the one of the
// best level the loader searches on this processor (as it lists them),
// else the plain one, whatever order ldconfig writes them in. (The loader
// itself, given such a cache in place of the system's, takes the same.)
TEST(PlatDynlibFind, ACacheEntryForAProcessorLevelIsTakenAsTheLoaderTakesIt) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the levels named here are x86-64's";
#endif
    const std::vector<std::string> searched = LoaderLevels();
    ASSERT_FALSE(searched.empty());
    const std::string libz = LoaderChoice("libz.so.1");
    ASSERT_FALSE(libz.empty());
    const std::string bytes = kvtest::ReadFileBytes(libz);
    const std::vector<std::vector<std::string>> cases = {
        {"", "x86-64-v2"},
        {"", "x86-64-v2", "x86-64-v3"},
        {"", "x86-64-v3", "x86-64-v4"},
        {"", "x86-64-v2", "x86-64-v3", "x86-64-v4"},
        {"x86-64-v2", "x86-64-v4"},
        {""},
    };
    for (const std::vector<std::string>& places : cases) {
        kvtest::TempDir dir("dynlib_cache");
        const std::string folder = dir.file("lib");
        std::string expected, trace;
        size_t rank = searched.size();
        for (const std::string& level : places) {
            const std::string at = level.empty() ? folder : folder + "/glibc-hwcaps/" + level;
            trace += (level.empty() ? "plain" : level) + " ";
            ASSERT_TRUE(std::filesystem::create_directories(at) || std::filesystem::is_directory(at));
            ASSERT_TRUE(kvtest::WriteFileBytes(at + "/libz.so.1", bytes));
            const size_t r = static_cast<size_t>(std::find(searched.begin(), searched.end(), level) - searched.begin());
            if (level.empty() && expected.empty()) expected = at + "/libz.so.1";
            if (!level.empty() && r < rank) {
                rank = r;
                expected = at + "/libz.so.1";
            }
        }
        SCOPED_TRACE(trace);
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("ld.so.conf"), folder + "\n"));
        const std::string cacheFile = dir.file("ld.so.cache");
        ASSERT_EQ(kvtest::RunArgv({kLdconfig, "-X", "-C", cacheFile, "-f", dir.file("ld.so.conf")}), 0);
        // ldconfig lists every entry made, each level's path in its folder.
        std::string listing;
        ASSERT_EQ(kvtest::RunArgv({kLdconfig, "-p", "-C", cacheFile}, &listing), 0);
        for (const std::string& level : places)
            EXPECT_NE(listing.find(level.empty() ? "=> " + folder + "/libz.so.1"
                                                 : "hwcap: \"" + level + "\") => " + folder + "/glibc-hwcaps/" +
                                                       level + "/libz.so.1"),
                      std::string::npos)
                << listing;
        EXPECT_EQ(PlatLibraryCacheLookup(kvtest::ReadFileBytes(cacheFile), "libz.so.1"), expected);
    }
}

}  // namespace

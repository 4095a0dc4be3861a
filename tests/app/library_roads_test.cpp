// Every road by which the program loads a library file, enumerated: the
// image-module host, the filter plug-in host and the H.264 library binding.
// Each is given the same broken files, made here from whole libraries (cut
// copies at the points where the loader raised SIGBUS, a text file, a
// folder and a pipe under a library's name): each is refused, with its
// reason where the road keeps one, and the whole library still loads. A
// guard reads the sources: a library loaded anywhere else is a road this
// table does not hold yet.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filters/core/filter_plugin.h"
#include "filters/core/filterctrl.h"
#include "media/h264.h"
#include "media/image_module.h"
#include "platform/utf8.h"
#include "support/source_text.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const std::string& s) { return PlatUtf8ToWide(s.c_str()); }

// The file of a system library, found through one of its symbols.
std::string SystemLibrary(const char* name, const char* symbol) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::string();
    Dl_info info{};
    void* address = dlsym(h, symbol);
    const std::string path = address && dladdr(address, &info) && info.dli_fname ? info.dli_fname : "";
    dlclose(h);
    return path;
}

// One broken file under the road's file name, and the reason it is refused for.
struct Broken {
    std::string name;
    PlatLibraryFault fault;
    std::function<void(const std::string& whole, const std::string& path)> make;
};

std::vector<Broken> BrokenFiles() {
    auto cut = [](uint64_t at) {
        return [at](const std::string& whole, const std::string& path) {
            const std::string bytes = kvtest::ReadFileBytes(whole);
            ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes.substr(0, at ? at : bytes.size() / 2)));
        };
    };
    return {
        {"cut_1k", kPlatLibCut, cut(1024)},
        {"cut_3000", kPlatLibCut, cut(3000)},
        {"cut_half", kPlatLibCut, cut(0)},
        {"cut_in_program_headers", kPlatLibCut, cut(64 + 100)},
        {"text", kPlatLibNotElf,
         [](const std::string&, const std::string& path) { ASSERT_TRUE(kvtest::WriteFileBytes(path, "text\n")); }},
        {"folder", kPlatLibFolder,
         [](const std::string&, const std::string& path) { ASSERT_TRUE(fs::create_directory(path)); }},
        {"pipe", kPlatLibNotFile,
         [](const std::string&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
    };
}

class QuietHost : public CFilterCtrl {
public:
    ~QuietHost() override { StopWorker(); }
    void Refilter(int32_t) override {}
    void Redraw() override {}
    int32_t Seek(uint64_t) override { return 1; }
    void OnFilterUiClosed() override {}
};

// One road: the whole library it loads, the file name it takes, and a load
// of a folder holding `names`: which of them it left out and why, and
// whether the whole library came in.
struct Road {
    const char* what;
    std::string whole;
    std::string extension;
    // Loads the folder; the faults of the files left out by name, and
    // whether the good library ("good" + extension) loaded.
    std::function<bool(const std::string& folder, const std::vector<std::string>& names,
                       std::vector<std::pair<std::string, PlatLibraryFault>>* leftOut)>
        load;
};

std::vector<std::pair<std::string, PlatLibraryFault>> Named(const std::vector<PlatLeftOutLibrary>& left) {
    std::vector<std::pair<std::string, PlatLibraryFault>> out;
    for (const PlatLeftOutLibrary& l : left)
        out.emplace_back(fs::path(PlatWideToUtf8(l.path.c_str())).filename().string(), l.problem.fault);
    return out;
}

std::vector<Road> Roads() {
    return {
        {"image modules", std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim", ".wim",
         [](const std::string& folder, const std::vector<std::string>&,
            std::vector<std::pair<std::string, PlatLibraryFault>>* leftOut) {
             std::vector<PlatLeftOutLibrary> left;
             testing::internal::CaptureStderr();
             LoadImageModules(Wide(folder).c_str(), &left);
             testing::internal::GetCapturedStderr();
             *leftOut = Named(left);
             const bool good = FindImageModule(L"ozt") != nullptr;
             UnloadImageModules();
             return good;
         }},
        {"filter plug-ins", std::string(KV_BINARY_DIR) + "/testlibs/tp_plugin.so", ".wfm",
         [](const std::string& folder, const std::vector<std::string>&,
            std::vector<std::pair<std::string, PlatLibraryFault>>* leftOut) {
             QuietHost host;
             std::vector<PlatLeftOutLibrary> left;
             testing::internal::CaptureStderr();
             LoadFilterPlugins(Wide(folder).c_str(), &host, &left);
             testing::internal::GetCapturedStderr();
             *leftOut = Named(left);
             const bool good = g_FilterPluginCount == 1 &&
                               fs::path(PlatWideToUtf8(g_FilterPluginTable[0].path)).filename() == "good.wfm";
             UnloadFilterPlugins();
             return good;
         }},
        // The binding keeps no reason: each file is tried as the library on
        // its own, and a refusal is its failure to acquire.
        {"H.264 library", SystemLibrary("libopenh264.so.7", "WelsCreateDecoder"), ".so.7",
         [](const std::string& folder, const std::vector<std::string>& names,
            std::vector<std::pair<std::string, PlatLibraryFault>>* leftOut) {
             for (const std::string& name : names) {
                 h264_library_set_path_for_testing((folder + "/" + name).c_str());
                 if (h264_library_acquire()) {
                     h264_library_release();
                     continue;
                 }
                 leftOut->emplace_back(name, kPlatLibOk);
             }
             h264_library_set_path_for_testing(nullptr);
             return std::find_if(leftOut->begin(), leftOut->end(),
                                 [](const auto& l) { return l.first.rfind("good", 0) == 0; }) == leftOut->end();
         }},
    };
}

TEST(LibraryRoads, EveryRoadLeavesOutBrokenFilesAndLoadsTheWholeOne) {
    for (const Road& road : Roads()) {
        SCOPED_TRACE(road.what);
        ASSERT_FALSE(road.whole.empty()) << "the whole library is not installed";
        kvtest::TempDir dir("library_roads");
        std::vector<std::string> names = {"good" + road.extension};
        fs::copy_file(road.whole, dir.file(names[0]));
        for (const Broken& b : BrokenFiles()) {
            names.push_back(b.name + road.extension);
            b.make(road.whole, dir.file(names.back()));
        }
        std::vector<std::pair<std::string, PlatLibraryFault>> leftOut;
        EXPECT_TRUE(road.load(dir.path(), names, &leftOut)) << "the whole library did not load";
        // Each broken file is left out, with its reason where the road keeps one.
        for (const Broken& b : BrokenFiles()) {
            const std::string name = b.name + road.extension;
            const auto found = std::find_if(leftOut.begin(), leftOut.end(),
                                            [&name](const auto& l) { return l.first == name; });
            ASSERT_NE(found, leftOut.end()) << name << " was not left out";
            if (found->second != kPlatLibOk) {
                EXPECT_EQ(found->second, b.fault) << name;
            }
        }
        EXPECT_EQ(leftOut.size(), BrokenFiles().size());
    }
}

// The roads above are every place that loads a library: dlopen itself only
// in the platform layer, and the platform's loaders only in the files whose
// road the table holds.
TEST(LibraryRoads, NoOtherCodeLoadsALibrary) {
    const fs::path root = fs::path(KV_SOURCE_DIR) / "src";
    const std::vector<std::string> roads = {"media/image_module.cpp", "filters/core/filter_plugin.cpp",
                                            "media/h264.cpp"};
    std::vector<std::string> loaders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), root).string();
        if (relative.rfind("platform/dynlib", 0) == 0) continue;
        const std::string text = kvtest::WithoutComments(kvtest::ReadFileBytes(entry.path().string()));
        EXPECT_EQ(text.find("dlopen"), std::string::npos) << relative << " calls dlopen itself";
        EXPECT_EQ(text.find("SDL_LoadObject"), std::string::npos) << relative << " loads a library through SDL";
        if (text.find("PlatLoadLibrary") != std::string::npos || text.find("PlatLoadSystemLibrary") != std::string::npos)
            loaders.push_back(relative);
    }
    std::sort(loaders.begin(), loaders.end());
    std::vector<std::string> expected = roads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(loaders, expected);
}

}  // namespace

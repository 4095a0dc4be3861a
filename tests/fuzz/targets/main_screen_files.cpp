// The main screen's own files: a filter list (".ifl", its "korvane" header
// and the filters it names) and the settings file ("korvane.cfg"), read by
// one main screen on the offscreen driver. An even first byte reads the rest
// as a filter list, an odd one as the settings file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "filters/core/cfgfile.h"
#include "image/pool.h"
#include "support/fuzz_support.h"

namespace {

// The screen, created once, with its settings folder in a folder of this
// process's own.
CMainScreen* Screen(std::string* settingsFile) {
    static std::string file;
    static CMainScreen* screen = [] {
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        char folder[] = "/tmp/kv-fuzz-cfg-XXXXXX";
        if (!mkdtemp(folder)) return static_cast<CMainScreen*>(nullptr);
        setenv("XDG_CONFIG_HOME", folder, 1);
        static std::string made = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        file = std::string(folder) + "/korvane";
        std::error_code error;
        if (!std::filesystem::create_directories(file, error)) return static_cast<CMainScreen*>(nullptr);
        file += "/korvane.cfg";
        BuildFilterRegistry();
        PoolStart();
        auto* s = new CMainScreen;
        if (!s->Create(-1, -1, 640, 500, L"korvane", kFgStyleResizable, nullptr)) return static_cast<CMainScreen*>(nullptr);
        s->Layout();
        return s;
    }();
    *settingsFile = file;
    return screen;
}

// A filter list whose version the screen refuses with a message box, which
// waits for a click: such inputs end at the version check, which is read here
// as the screen reads it.
bool AsksNewerVersion(const wchar_t* path) {
    CCfgFile file;
    if (!file.Load(path) || !file.firstPack || std::wcscmp(file.firstPack->name, L"korvane") != 0) return false;
    const wchar_t* version = CfgFindValue(file.firstPack, L"ifl_ver");
    if (!version) return false;
    errno = 0;
    const unsigned long long number = std::wcstoull(version, nullptr, 10);
    return errno == ERANGE || number > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string settingsFile;
    CMainScreen* screen = Screen(&settingsFile);
    if (!screen || size < 1) return 0;
    if (data[0] % 2 == 0) {
        const wchar_t* path = kvfuzz::InputWidePath(data + 1, size - 1);
        if (!AsksNewerVersion(path)) screen->ReadFilterListFile(path);
        return 0;
    }
    std::FILE* out = std::fopen(settingsFile.c_str(), "wb");
    if (!out) return 0;
    const bool whole = std::fwrite(data + 1, 1, size - 1, out) == size - 1;
    if (std::fclose(out) == 0 && whole) screen->LoadSettings();
    return 0;
}

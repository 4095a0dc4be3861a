// The settings file "korvane.cfg" in the settings folder: one "korvane"
// section, read once at the end of construction and written first thing in
// the destructor. A file that cannot be read leaves the defaults and says
// why on standard error and in the start-up notice; a file that is not
// there says nothing. A file that was there, read or not, is replaced only
// when the user changed a setting: what the program takes on its own (a
// movie's frame time, a filter list's header) goes through AdoptSettings
// and does not count.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "app/main_screen.h"
#include "filters/core/cfgfile.h"
#include "filters/core/textconv.h"
#include "image/pool.h"
#include "platform/atomic_save.h"
#include "platform/config_dir.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "toolkit/fg_file_select.h"

namespace {

constexpr uint64_t kSettingsVersion = 1;
// Far beyond any settings file the program writes; a larger file is not
// read into memory.
constexpr long kSettingsMaxBytes = 1 << 20;

std::wstring SettingsPath(int32_t create) {
    const wchar_t* folder = FgGetConfigDir(create);
    if (!folder || !folder[0]) return std::wstring();
    std::wstring path = folder;
    if (path.back() != L'/') path += L'/';
    return path + L"korvane.cfg";
}

// Strict numbers: the whole value, decimal digits with an optional leading
// minus; anything else is not a number and is ignored.
bool ParseInt(const wchar_t* text, int64_t* out) {
    if (!text) return false;
    const wchar_t* p = text;
    const bool negative = *p == L'-';
    if (negative) ++p;
    if (*p < L'0' || *p > L'9') return false;
    int64_t value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (*p - L'0');
    }
    if (*p) return false;
    *out = negative ? -value : value;
    return true;
}

// Unsigned 32-bit: "4294967296" and beyond are refused, not wrapped.
bool ParseU32(const wchar_t* text, uint32_t* out) {
    if (!text || *text < L'0' || *text > L'9') return false;
    uint64_t value = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        if (value > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ParseU64(const wchar_t* text, uint64_t* out) {
    if (!text || *text < L'0' || *text > L'9') return false;
    uint64_t value = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - L'0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// What keeps the settings version `text` (null: no such item) from being
// read; kNone when it names this version or an older one. All digits
// beyond 64 bits are a newer version too.
SettingsFault VersionFault(const wchar_t* text) {
    if (!text) return SettingsFault::kNoVersion;
    if (!text[0]) return SettingsFault::kEmptyVersion;
    for (const wchar_t* p = text; *p; ++p)
        if (*p < L'0' || *p > L'9') return SettingsFault::kBadVersion;
    uint64_t version = 0;
    if (!ParseU64(text, &version) || version > kSettingsVersion) return SettingsFault::kNewerVersion;
    return SettingsFault::kNone;
}

bool IsZeroOrOne(const wchar_t* v) { return v && (std::wcscmp(v, L"0") == 0 || std::wcscmp(v, L"1") == 0); }

// Strict UTF-8 without NUL bytes: what a settings file can be.
bool IsSettingsText(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos) return false;
    wchar_t* wide = Utf8ToWide(bytes.c_str());
    if (!wide) return false;
    std::free(wide);
    return true;
}

// Whether the raw text closes the section it opens with `header`: a line
// "}" after the header line. A file cut short inside the section does not.
bool SectionClosed(const std::string& bytes, const char* header) {
    size_t at = 0;
    bool inside = false;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find_first_not_of(" \t\r");
        const size_t last = line.find_last_not_of(" \t\r");
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        if (!inside) {
            if (line.rfind(header, 0) == 0) inside = true;
        } else if (line == "}") {
            return true;
        }
    }
    return false;
}

// Reads the file into `file`; false when it is not there (`*fault` stays
// kNone) or cannot be read (`*fault` says why).
bool ReadSettingsFile(const std::wstring& path, CCfgFile* file, std::string* text, SettingsFault* fault,
                      int32_t* error, uint64_t* bytes) {
    const std::string name = PlatWideToUtf8(path.c_str());
    auto unreadable = [fault, error](int e) {
        *fault = SettingsFault::kUnreadable;
        *error = e;
        return false;
    };
    struct stat info{};
    if (stat(name.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? false : unreadable(errno);
    if (S_ISDIR(info.st_mode)) return *fault = SettingsFault::kFolder, false;
    if (!S_ISREG(info.st_mode)) return *fault = SettingsFault::kNotFile, false;
    if (info.st_size > kSettingsMaxBytes) {
        *bytes = static_cast<uint64_t>(info.st_size);
        return *fault = SettingsFault::kTooLarge, false;
    }
    FILE* in = std::fopen(name.c_str(), "rb");
    if (!in) return unreadable(errno);
    std::string& all = *text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0 && all.size() <= kSettingsMaxBytes)
        all.append(chunk, got);
    const int readError = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (readError) return unreadable(readError);
    if (all.size() > kSettingsMaxBytes) {
        *bytes = all.size();
        return *fault = SettingsFault::kTooLarge, false;
    }
    if (!IsSettingsText(all)) return *fault = SettingsFault::kNotText, false;
    if (!file->Load(path.c_str())) return unreadable(ENOMEM);
    return true;
}

// The words of each fault: English (also the reason on standard error) and
// Japanese. A file the system could not read is said by the system's
// reason (PlatErrorText).
struct FaultWords {
    SettingsFault fault;
    const wchar_t* english;
    const wchar_t* japanese;
};
constexpr FaultWords kFaultWords[] = {
    {SettingsFault::kFolder, L"it is a folder", L"フォルダーです"},
    {SettingsFault::kNotFile, L"it is not a regular file", L"通常のファイルではありません"},
    {SettingsFault::kTooLarge, L"it is too large", L"大きすぎます"},
    {SettingsFault::kNotText, L"it is not settings text", L"設定のテキストではありません"},
    {SettingsFault::kNoSection, L"it has no \"korvane\" section", L"「korvane」セクションがありません"},
    {SettingsFault::kNoVersion, L"it has no \"cfg_ver\"", L"「cfg_ver」がありません"},
    {SettingsFault::kEmptyVersion, L"its \"cfg_ver\" is empty", L"「cfg_ver」が空です"},
    {SettingsFault::kBadVersion, L"its \"cfg_ver\" is not a version number", L"「cfg_ver」がバージョン番号ではありません"},
    {SettingsFault::kNewerVersion, L"it was written by a newer version", L"より新しいバージョンで作成されています"},
    {SettingsFault::kCutShort, L"it is cut short", L"途中で切れています"},
};

const wchar_t* FaultText(SettingsFault fault, bool japanese) {
    for (const FaultWords& w : kFaultWords)
        if (w.fault == fault) return japanese ? w.japanese : w.english;
    return L"";
}

// The settings the file is written from, as key and value, last_dir aside:
// the folder of the last file chosen is no setting the user changes.
CMainScreen::SettingItems ItemsOf(const CCfgPack& pack) {
    CMainScreen::SettingItems items;
    for (const CCfgItem* item = pack.firstItem; item; item = item->next)
        if (std::wcscmp(item->key, L"last_dir") != 0) items.emplace_back(item->key, item->value);
    return items;
}

}  // namespace

void CMainScreen::LoadSettings() {
    settingsFault = SettingsFault::kNone;
    settingsError = 0;
    settingsBytes = 0;
    keptSettings_.clear();
    settingsFound_ = false;
    const std::wstring path = SettingsPath(0);
    settingsPath = path;
    if (path.empty()) return;
    ApplySettingsFile(path);
    // Whatever the file was, it stands for the settings as they are now.
    if (settingsFound_) keptSettings_ = CurrentSettings();
}

void CMainScreen::ApplySettingsFile(const std::wstring& path) {
    CCfgFile file;
    std::string bytes;
    SettingsFault fault = SettingsFault::kNone;
    const CCfgPack* pack = nullptr;
    if (ReadSettingsFile(path, &file, &bytes, &fault, &settingsError, &settingsBytes)) {
        for (const CCfgPack* p = file.firstPack; p && !pack; p = p->next)
            if (std::wcscmp(p->name, L"korvane") == 0) pack = p;
        if (!pack) {
            fault = SettingsFault::kNoSection;
        } else if ((fault = VersionFault(CfgFindValue(pack, L"cfg_ver"))) != SettingsFault::kNone) {
            pack = nullptr;
        } else if (!SectionClosed(bytes, "[korvane]")) {
            // The section must be whole: a file cut short is not half applied.
            fault = SettingsFault::kCutShort;
            pack = nullptr;
        }
    }
    if (!pack) {
        if (fault == SettingsFault::kNone) return;  // no file
        settingsFound_ = true;
        settingsFault = fault;
        std::fprintf(stderr, "korvane: settings file %s ignored: %s\n", PlatWideToUtf8(path.c_str()).c_str(),
                     PlatWideToUtf8(SettingsFaultText(false).c_str()).c_str());
        // The defaults stand in for the file, which stays as the user left
        // it until the user changes a setting.
        return;
    }
    settingsFound_ = true;

    auto value = [pack](const wchar_t* key) { return CfgFindValue(pack, key); };
    int64_t n = 0;
    uint32_t u = 0;
    if (const wchar_t* v = value(L"use_cpu")) {
        const int64_t processors = static_cast<int64_t>(PoolGetProcessorCount());
        SetWorkerThreadCount(ParseInt(v, &n) && n >= 1 && n <= processors ? n : 0);
    }
    if (const wchar_t* v = value(L"last_dir")) FgSetLastFileDir(v);
    if (ParseInt(value(L"wheel_mode"), &n) && n >= 0 && n <= 2) wheelMode = static_cast<uint32_t>(n);
    if (ParseInt(value(L"color_picker"), &n) && n >= 0 && n <= 7) {
        colorPicker = static_cast<uint32_t>(n);
        UpdateTitle();
    }
    if (ParseInt(value(L"guide_color"), &n) && n >= 0 && n <= 7) SetGuideColor(static_cast<uint32_t>(n));
    if (const wchar_t* v = value(L"frame_skip"); IsZeroOrOne(v)) {
        frameSkip = v[0] == L'1' ? 1 : 0;
        if (msPerFrame != 0) {
            sceneBar.frameSkip = frameSkip;
            sceneBar.msPerScene = msPerFrame;
        }
    }
    if (const wchar_t* v = value(L"auto_ms_per_frame"); IsZeroOrOne(v)) useMovieRate = v[0] == L'1' ? 1 : 0;
    uint64_t ms = 0;
    if (ParseU64(value(L"ms_per_frame"), &ms) && ms != 0) {
        if (ms > kMaxMsPerFrame) {
            // A value no movie could have is damage; the interval stays.
            std::fprintf(stderr, "korvane: settings file %s: \"ms_per_frame\" %llu ignored: it is above %llu\n",
                         PlatWideToUtf8(path.c_str()).c_str(), static_cast<unsigned long long>(ms),
                         static_cast<unsigned long long>(kMaxMsPerFrame));
        } else {
            msPerFrame = ms;
            sceneBar.msPerScene = ms;
            sceneBar.frameSkip = frameSkip != 0;
        }
    }
    if (const wchar_t* v = value(L"zoom")) {
        static const int64_t kZooms[8] = {-4, -2, 0, 1, 2, 4, 8, 16};
        if (ParseInt(v, &n))
            for (int64_t z : kZooms)
                if (n == z) picture.SetZoom(static_cast<int32_t>(z));
        CFgUIDialog::Redraw();
    }
    if (ParseInt(value(L"connect"), &n) && (n == 4 || n == 8)) SetConnect(static_cast<uint32_t>(n));
    if (const wchar_t* v = value(L"bg"); IsZeroOrOne(v)) {
        const uint32_t bgValue = v[0] == L'1' ? 1 : 0;
        if (sidePanel.bg.load() != bgValue) {
            sidePanel.bg.store(bgValue);
            sidePanel.Refilter(0);
        }
    }
    // No language and no extension is empty: an empty one keeps the current.
    if (const wchar_t* v = value(L"lang"); v && v[0]) SetLanguage(v);

    double scale = calibration.scale;
    int32_t axisY = calibration.axisY;
    if (const wchar_t* v = value(L"axis_y")) {
        if (std::wcscmp(v, L"1") == 0) axisY = 1;
        if (std::wcscmp(v, L"-1") == 0) axisY = -1;
    }
    if (const wchar_t* v = value(L"scale")) {
        const double s = TextToDouble(v, 0);
        if (std::isfinite(s) && s > 0) scale = s;
    }
    wchar_t unit[kCalibUnitMax];
    std::wcsncpy(unit, calibration.unit, kCalibUnitMax - 1);
    unit[kCalibUnitMax - 1] = 0;
    // A unit written empty is no unit: it replaces the current one.
    if (const wchar_t* v = value(L"unit")) {
        std::wcsncpy(unit, v, kCalibUnitMax - 1);
        unit[kCalibUnitMax - 1] = 0;
    }
    calibration.SetCalibration(scale, axisY, unit);
    sidePanel.SetCalibration(scale, axisY, unit);
    sidePanel.Refilter(0);

    if (const wchar_t* v = value(L"ext"); v && v[0]) {
        std::wcsncpy(saveSettings.extension, v, 4);
        saveSettings.extension[4] = 0;
    }
    if (ParseU32(value(L"encode_codec"), &u) && u <= 2) saveSettings.aviCodec = u;
    if (ParseU32(value(L"encode_jpg"), &u) && u >= 1 && u <= 100) saveSettings.jpegQuality = u;
    if (ParseU32(value(L"encode_mp4_bps_sel"), &u)) saveSettings.mp4RateMode = u != 0;
    if (ParseU32(value(L"encode_mp4_bps"), &u) && u != 0) saveSettings.mp4Bps = u;
    if (ParseU32(value(L"encode_mp4_ql"), &u) && u >= 1 && u <= 101) saveSettings.mp4Quality = u;
    if (ParseU32(value(L"encode_mp4_key_sel"), &u)) saveSettings.mp4KeyFrameOn = u != 0;
    if (ParseU32(value(L"encode_mp4_key"), &u) && u != 0) saveSettings.mp4KeyFrame = u;
    if (ParseU32(value(L"encode_regist"), &u) && u <= 2) saveSettings.pathPolicy = u;
}

std::wstring CMainScreen::SettingsFaultText(bool japanese) const {
    // "cannot be read" is the sentence's own: the system's reason alone.
    if (settingsFault == SettingsFault::kUnreadable) return PlatErrorText(settingsError, japanese);
    std::wstring text = FaultText(settingsFault, japanese);
    if (settingsFault == SettingsFault::kTooLarge)
        text += (japanese ? L"（" : L" (") + std::to_wstring(settingsBytes) + (japanese ? L" バイト）" : L" bytes)");
    return text;
}

bool CMainScreen::BuildSettings(CCfgPack* pack) const {
    bool ok = true;
    wchar_t number[400];
    auto add = [&](const wchar_t* key, const wchar_t* text) { ok = ok && pack->AddItem(key, text) != nullptr; };
    auto addInt = [&](const wchar_t* key, long long v) {
        std::swprintf(number, 400, L"%lld", v);
        add(key, number);
    };
    auto addUnsigned = [&](const wchar_t* key, unsigned long long v) {
        std::swprintf(number, 400, L"%llu", v);
        add(key, number);
    };
    addUnsigned(L"cfg_ver", kSettingsVersion);
    const uint64_t threads = g_PoolThreadCount.load();
    addInt(L"use_cpu", threads > PoolGetProcessorCount() ? -1 : static_cast<long long>(threads));
    // A folder name holding a line break cannot be one settings line.
    if (!std::wcspbrk(g_LastFileDir, L"\r\n")) add(L"last_dir", g_LastFileDir);
    addInt(L"wheel_mode", wheelMode);
    addInt(L"color_picker", colorPicker);
    addInt(L"guide_color", guideColor);
    addInt(L"frame_skip", frameSkip);
    addInt(L"auto_ms_per_frame", useMovieRate);
    addUnsigned(L"ms_per_frame", msPerFrame);
    addInt(L"zoom", picture.zoom);
    addInt(L"connect", sidePanel.connect.load());
    addInt(L"bg", sidePanel.bg.load());
    add(L"lang", sidePanel.language.c_str());
    addInt(L"axis_y", calibration.axisY);
    // Plain decimal: "%lf" would write a small scale as 0.000001 or "0".
    add(L"scale", DoubleToPlainText(number, 400, calibration.scale));
    add(L"unit", calibration.unit);
    add(L"ext", saveSettings.extension);
    addUnsigned(L"encode_codec", saveSettings.aviCodec);
    addUnsigned(L"encode_jpg", saveSettings.jpegQuality);
    addUnsigned(L"encode_mp4_bps_sel", saveSettings.mp4RateMode);
    addUnsigned(L"encode_mp4_bps", saveSettings.mp4Bps);
    addUnsigned(L"encode_mp4_ql", saveSettings.mp4Quality);
    addUnsigned(L"encode_mp4_key_sel", saveSettings.mp4KeyFrameOn);
    addUnsigned(L"encode_mp4_key", saveSettings.mp4KeyFrame);
    addUnsigned(L"encode_regist", saveSettings.pathPolicy);
    return ok;
}

CMainScreen::SettingItems CMainScreen::CurrentSettings() const {
    CCfgFile file;
    CCfgPack* pack = file.AddPack(L"korvane");
    if (!pack || !BuildSettings(pack)) return SettingItems();
    return ItemsOf(*pack);
}

void CMainScreen::AdoptChangedSettings(const SettingItems& before) {
    if (!settingsFound_) return;  // no file to keep: it is written anyway
    for (const auto& [key, value] : CurrentSettings()) {
        bool changed = true;
        for (const auto& [oldKey, oldValue] : before)
            if (oldKey == key) changed = oldValue != value;
        if (!changed) continue;
        bool kept = false;
        for (auto& [keptKey, keptValue] : keptSettings_)
            if (keptKey == key) {
                keptValue = value;
                kept = true;
            }
        if (!kept) keptSettings_.emplace_back(key, value);
    }
}

bool CMainScreen::SettingsChangedByUser() const { return CurrentSettings() != keptSettings_; }

void CMainScreen::SaveSettings() {
    CCfgFile file;
    CCfgPack* pack = file.AddPack(L"korvane");
    if (!pack || !BuildSettings(pack)) return;
    if (settingsFound_ && ItemsOf(*pack) == keptSettings_) return;

    const std::wstring path = SettingsPath(1);
    if (path.empty()) return;
    AtomicSave save;
    if (!save.Begin(path.c_str())) return;
    FILE* out = std::fopen(save.TemporaryPathUtf8().c_str(), "wb");
    if (!out) return;
    bool ok = pack->Write(out) != 0;
    ok = std::fflush(out) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    if (ok) save.Commit();
}

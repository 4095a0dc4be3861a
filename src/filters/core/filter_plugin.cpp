// Filter plug-in host: loading, the host callbacks, the Plugin menu list and
// the comparison of module paths.
#include "filters/core/filter_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "filters/core/filterctrl.h"
#include "filters/core/imgfilter.h"
#include "filters/core/textconv.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/plat_window.h"
#include "platform/utf8.h"
#include "toolkit/fg_loop.h"

// The host that the callbacks below act on; LoadFilterPlugins sets it before any module's em_init
// receives those callbacks.
CFilterCtrl* g_FilterPluginHost = nullptr;
// Grown one record at a time with realloc; a rejected library's record sits at index
// g_FilterPluginCount and is overwritten by the next candidate.
FilterPluginModule* g_FilterPluginTable = nullptr;
uint64_t g_FilterPluginCount = 0;

namespace {

// Folds only A to Z, so non-ASCII letters in paths and extensions keep their case.
wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// How the lines on standard error name a file of this host.
constexpr const char* kWhat = "filter plug-in";

// A non-empty name whose last extension (after a full stop that is not the
// first character) begins with "wfm" in any case.
bool HasPluginExtension(const wchar_t* name) {
    // Examples: "blur.WFMx" is accepted, ".wfm" is refused because its only full stop is the first
    // character, and "a.wf" fails at the terminator.
    if (!name || !name[0]) return false;
    const wchar_t* dot = wcsrchr(name, L'.');
    if (!dot || dot == name) return false;
    static const wchar_t kWfm[] = L"wfm";
    for (int i = 0; i < 3; ++i)
        if (LowerAscii(dot[1 + i]) != kWfm[i]) return false;  // stops at the terminator too
    return true;
}

// Host callbacks. They act on the host given at load time; off the
// user-interface thread only the ones that cannot touch windows act.
void HostRerun() {
    // On the user-interface thread the re-run is synchronous (0); from any other thread it is
    // asynchronous (1).
    if (g_FilterPluginHost) g_FilterPluginHost->Refilter(PlatIsUiThread() ? 0 : 1);
}

// The host's redraw posts itself when called off the user-interface thread.
void HostRedraw() {
    if (g_FilterPluginHost) g_FilterPluginHost->Redraw();
}

void HostCloseUi(void* hostFilter) {
    // hostFilter is the CImgFilter passed as void*; the UI is closed only on the user-interface
    // thread because ShowUi touches windows.
    if (!hostFilter || !PlatIsUiThread()) return;
    CImgFilter* filter = static_cast<CImgFilter*>(hostFilter);
    // The filter is marked hidden and unparented before ShowUi(0), and the host is told only
    // afterwards.
    filter->visible = 0;
    filter->uiParent = nullptr;
    filter->ShowUi(0, nullptr);
    if (g_FilterPluginHost) g_FilterPluginHost->OnFilterUiClosed();
}

void HostSeek(uint64_t frame) {
    if (g_FilterPluginHost && PlatIsUiThread()) g_FilterPluginHost->Seek(frame);
}

int32_t HostPump() {
    // Off the user-interface thread nothing is pumped and 1 is returned.
    if (!PlatIsUiThread()) return 1;
    return FgPumpMessages();
}

// Without a host: axis 1, an empty unit and a scale of 1.0. With one, *unit points into the host's
// own calibUnit array.
double HostCalibration(int32_t* axisY, const wchar_t** unit) {
    CFilterCtrl* host = g_FilterPluginHost;
    if (axisY) *axisY = host ? host->calibAxisY : 1;
    if (unit) *unit = host ? host->calibUnit : L"";
    return host ? host->calibScale : 1.0;
}

template <class Fn>
Fn Bind(void* library, const char* name) {
    // Yields a null function pointer when the library does not export the name.
    return reinterpret_cast<Fn>(PlatGetProcAddress(library, name));
}

// Empties the record without advancing g_FilterPluginCount, so its slot is reused by the next
// library.
void ReleaseRecord(FilterPluginModule* m) {
    free(m->path);
    m->path = nullptr;
    PlatFreeLibrary(m->library);
    m->library = nullptr;
}

}  // namespace

const wchar_t* IsFilterPluginFile(const wchar_t* folder, const FgDirEntry* entry) {
    static wchar_t path[1024];
    if (!folder || !entry || entry->isFolder || !HasPluginExtension(entry->name)) return nullptr;
    // A cut path could name another file: a path that does not fit is refused.
    if (wcslen(folder) > 1023) return nullptr;
    // The length check above guarantees the folder and its terminator fit in the 1024-character
    // buffer; a false return from FgPathAppend yields null.
    wcscpy(path, folder);
    return FgPathAppend(path, 1024, entry->name) ? path : nullptr;
}

int32_t LoadFilterPlugins(const wchar_t* folder, CFilterCtrl* host, std::vector<PlatLeftOutLibrary>* leftOut) {
    if (!folder || !folder[0] || !host) return 0;
    UnloadFilterPlugins();
    g_FilterPluginHost = host;
    uint64_t count = 0;
    // The listing is freed once the loop ends.
    FgDirEntry* entries = FgListDirectory(folder, &count);
    for (uint64_t i = 0; i < count; ++i) {
        const wchar_t* found = IsFilterPluginFile(folder, &entries[i]);
        if (!found) {
            // Only a would-be plug-in is reported. A folder is reported as kPlatLibFolder; any
            // other refusal by IsFilterPluginFile here is reported as a path that is too long.
            if (HasPluginExtension(entries[i].name)) {
                const std::wstring whole = std::wstring(folder) + L"/" + entries[i].name;
                PlatLeaveOutLibrary(leftOut, kWhat, whole, entries[i].isFolder ? kPlatLibFolder : kPlatLibPathTooLong);
            }
            continue;
        }
        // The path is copied because the static buffer is overwritten by the next
        // IsFilterPluginFile call.
        std::wstring path = found;
        char* narrow = WideToUtf8(path.c_str());
        PlatLibraryProblem problem;
        void* library = narrow ? PlatLoadLibraryChecked(narrow, &problem) : nullptr;
        free(narrow);
        if (!library) {
            PlatLeaveOutLibrary(leftOut, kWhat, path, problem);
            continue;
        }
        // The record is allocated before the entry points are checked. A failed realloc leaves the
        // old table intact and stops loading; modules already accepted stay registered.
        FilterPluginModule* grown = static_cast<FilterPluginModule*>(
            realloc(g_FilterPluginTable, (g_FilterPluginCount + 1) * sizeof(FilterPluginModule)));
        if (!grown) {
            PlatFreeLibrary(library);
            break;
        }
        g_FilterPluginTable = grown;
        FilterPluginModule* m = &g_FilterPluginTable[g_FilterPluginCount];
        *m = {};
        m->library = library;
        m->path = wcsdup(path.c_str());
        if (!m->path) {
            PlatFreeLibrary(library);
            break;
        }
        // Only these four entry points are required. The first one missing, in this order, is
        // named in the report, e.g. "em_name" when em_init is present but em_name is not.
        m->em_init = Bind<fp_em_init_fn>(library, "em_init");
        m->em_name = Bind<fp_em_name_fn>(library, "em_name");
        m->em_create = Bind<fp_em_create_fn>(library, "em_create");
        m->em_delete = Bind<fp_em_delete_fn>(library, "em_delete");
        const char* missing = !m->em_init     ? "em_init"
                              : !m->em_name   ? "em_name"
                              : !m->em_create ? "em_create"
                              : !m->em_delete ? "em_delete"
                                              : nullptr;
        if (missing) {
            PlatLeaveOutLibrary(leftOut, kWhat, path, kPlatLibNoEntryPoint, missing);
            ReleaseRecord(m);
            continue;
        }
        // Optional entry points; each may stay null, so callers test them before use.
        m->em_exit = Bind<fp_em_exit_fn>(library, "em_exit");
        m->em_show = Bind<fp_em_show_fn>(library, "em_show");
        m->em_hide = Bind<fp_em_hide_fn>(library, "em_hide");
        m->em_uilock = Bind<fp_em_uilock_fn>(library, "em_uilock");
        m->on_enable = Bind<fp_on_enable_fn>(library, "on_enable");
        m->on_lang = Bind<fp_on_lang_fn>(library, "on_lang");
        m->on_size = Bind<fp_on_size_fn>(library, "on_size");
        m->on_filter = Bind<fp_on_filter_fn>(library, "on_filter");
        m->on_overlay_view = Bind<fp_on_overlay_view_fn>(library, "on_overlay_view");
        m->on_mouse_move = Bind<fp_on_mouse_fn>(library, "on_mouse_move");
        m->on_mouse_lbutton_down = Bind<fp_on_mouse_fn>(library, "on_mouse_lbutton_down");
        m->on_mouse_lbutton_up = Bind<fp_on_mouse_fn>(library, "on_mouse_lbutton_up");
        m->on_mouse_rbutton_down = Bind<fp_on_mouse_fn>(library, "on_mouse_rbutton_down");
        m->on_mouse_rbutton_up = Bind<fp_on_mouse_fn>(library, "on_mouse_rbutton_up");
        m->caps = m->em_init(HostRerun, HostRedraw, HostCloseUi, HostSeek, HostPump, HostCalibration);
        // A zero result from em_init is taken as the module declining to load.
        if (m->caps == 0) {
            PlatLeaveOutLibrary(leftOut, kWhat, path, kPlatLibInitDeclined);
            ReleaseRecord(m);
            continue;
        }
        // Only now does the record count as registered.
        ++g_FilterPluginCount;
    }
    free(entries);
    // The table may hold slots left by rejected libraries; freeing it keeps null as the sign that
    // no module is registered.
    if (g_FilterPluginCount == 0) {
        free(g_FilterPluginTable);
        g_FilterPluginTable = nullptr;
    }
    return g_FilterPluginTable ? 1 : 0;
}

void UnloadFilterPlugins() {
    for (uint64_t i = 0; i < g_FilterPluginCount; ++i) {
        FilterPluginModule* m = &g_FilterPluginTable[i];
        // em_exit runs while the library is still mapped, before ReleaseRecord unloads it.
        if (m->em_exit) m->em_exit();
        ReleaseRecord(m);
    }
    free(g_FilterPluginTable);
    g_FilterPluginTable = nullptr;
    g_FilterPluginCount = 0;
}

wchar_t* ListFilterPlugins(const wchar_t* language) {
    if (!g_FilterPluginTable) return nullptr;
    // em_name is given the language as a narrow code.
    char* code = WideToAnsi(language);
    if (!code) return nullptr;
    std::wstring menu;
    bool ok = true;
    try {
        // The first module that returns no name, or whose name cannot be converted, discards the
        // whole list.
        for (uint64_t i = 0; i < g_FilterPluginCount && ok; ++i) {
            const char* name = g_FilterPluginTable[i].em_name(code);
            wchar_t* wide = name ? AnsiToWide(name) : nullptr;
            if (!wide) {
                ok = false;
                break;
            }
            // A TAB or LF inside a name would end the menu item early.
            for (wchar_t* p = wide; *p; ++p)
                if (*p == L'\t' || *p == L'\n') *p = L' ';
            menu += wide;
            menu += L'\t';
            // The number is the table index, e.g. "Blur\t0\nSharpen\t1\n", so a menu selection
            // maps directly to a module.
            menu += std::to_wstring(i);
            menu += L'\n';
            free(wide);
        }
    } catch (...) {
        // Growing the menu string can throw; the exception becomes a null result.
        ok = false;
    }
    free(code);
    if (!ok) return nullptr;
    // The result is malloc'd and includes the terminator; the caller releases it with free.
    wchar_t* out = static_cast<wchar_t*>(malloc((menu.size() + 1) * sizeof(wchar_t)));
    if (out) wmemcpy(out, menu.c_str(), menu.size() + 1);
    return out;
}

int32_t CompareFilterPluginPaths(const wchar_t* a, const wchar_t* b) {
    if (!a || !b) return 1;
    size_t n = wcslen(a);
    // At least one character must precede the four-character extension, and the lengths must match
    // before any comparison.
    if (n < 5 || wcslen(b) != n) return 1;
    std::wstring la(a), lb(b);
    for (wchar_t& c : la) c = LowerAscii(c);
    for (wchar_t& c : lb) c = LowerAscii(c);
    auto plugin = [n](const std::wstring& s) {
        // Either ".wfm" or ".lfm" qualifies, so "dir/Blur.WFM" and "dir/blur.lfm" compare equal
        // (0).
        return s.compare(n - 4, 4, L".wfm") == 0 || s.compare(n - 4, 4, L".lfm") == 0;
    };
    if (!plugin(la) || !plugin(lb)) return 1;
    // Only the parts before the extension are compared, after ASCII case folding.
    return la.compare(0, n - 4, lb, 0, n - 4) == 0 ? 0 : 1;
}

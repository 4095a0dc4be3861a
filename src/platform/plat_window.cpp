// Windows and OpenGL contexts of the platform layer on SDL2.
#include "platform/plat_window.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/plat_messages.h"
#include "platform/plat_sdl.h"

namespace {

// Every window of the layer by id. User-interface thread only.
std::unordered_map<uint32_t, PlatWindowState>& Windows() {
    // Constructed on first use, so the map exists whenever any function here first reaches it.
    static std::unordered_map<uint32_t, PlatWindowState> windows;
    return windows;
}

// Windows whose next PlatSwapWindow reads the back buffer; each swap removes its window, whether
// the read happens or not.
std::unordered_set<uint32_t> g_CaptureArmed;
// While true, every swap of any window reads its back buffer into g_EverySwapFrames.
bool g_CaptureEverySwap = false;
// Frames of each window read while every-swap capture is on, oldest first, until taken or until
// the capture is turned off.
std::unordered_map<uint32_t, std::vector<PlatFrame>> g_EverySwapFrames;
// The frame of each window's last armed swap, replaced by the next armed swap and removed when
// taken.
std::unordered_map<uint32_t, PlatFrame> g_CapturedFrames;

// Counted in wchar_t units before the UTF-8 conversion, so the UTF-8 title may be longer in bytes.
constexpr size_t kMaxTitleCharacters = 255;

// The first failed step since the last clear. Locked: a context may be made
// current by a thread that is not the user-interface thread.
std::mutex g_FailureLock;
// Step kPlatStepNone means nothing has failed since the last clear.
PlatWindowFailure g_Failure;

}  // namespace

void PlatRecordStepFailure(PlatWindowStep step) {
    // Read before taking the lock and on the failing thread itself, since SDL keeps its error text
    // per thread.
    const char* reason = SDL_GetError();
    std::lock_guard<std::mutex> lock(g_FailureLock);
    // Only the first failure is stored; its reason is copied into the std::string, so later SDL
    // errors do not change it.
    if (g_Failure.step != kPlatStepNone) return;
    g_Failure.step = step;
    g_Failure.reason = reason && *reason ? reason : "no reason given";
}

PlatWindowFailure PlatGetWindowFailure() {
    std::lock_guard<std::mutex> lock(g_FailureLock);
    return g_Failure;
}

void PlatClearWindowFailure() {
    std::lock_guard<std::mutex> lock(g_FailureLock);
    g_Failure = PlatWindowFailure();
}

// A null title or text becomes an empty string; true only when SDL returns status 0 for the box.
bool PlatShowErrorBox(const char* title, const char* text) {
    // SDL's own box: drawn with the window system's plain calls (on X11 from
    // a connection of its own), so it shows where OpenGL or SDL's video failed.
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title ? title : "", text ? text : "", nullptr) == 0;
}

int32_t PlatGetSystemMetric(PlatMetric metric) {
    switch (metric) {
        // Fixed values that do not depend on the display; a metric not listed gives 0.
        case kPlatMetricMinWindowWidth: return 136;
        case kPlatMetricMinWindowHeight: return 39;
    }
    return 0;
}

bool PlatGetUsableArea(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    if (!PlatSdlInit()) return false;
    SDL_Rect area{};
    // Falls back to the full bounds of display 0 when the usable bounds cannot be read; fails only
    // when both calls fail.
    if (SDL_GetDisplayUsableBounds(0, &area) != 0 && SDL_GetDisplayBounds(0, &area) != 0) return false;
    if (area.w <= 0 || area.h <= 0) return false;
    if (x) *x = area.x;
    if (y) *y = area.y;
    if (width) *width = area.w;
    if (height) *height = area.h;
    return true;
}

PlatWindowState* PlatFindWindow(uint32_t window) {
    auto it = Windows().find(window);
    return it == Windows().end() ? nullptr : &it->second;
}

uint32_t PlatCreateWindow(const wchar_t* title, int32_t x, int32_t y, int32_t width, int32_t height,
                          PlatWindowStyle style) {
    // A non-positive size, or SDL failing to start, gives 0 before any window is made.
    if (width <= 0 || height <= 0 || !PlatSdlInit()) return 0;
    std::wstring cut = title ? std::wstring(title) : std::wstring();
    if (cut.size() > kMaxTitleCharacters) cut.resize(kMaxTitleCharacters);
    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
    if (style == kPlatStyleResizable) flags |= SDL_WINDOW_RESIZABLE;
    // Popups are menus: on X11 an override-redirect window, placed exactly
    // and never given the keyboard focus (the capture brings keys to it).
    if (style == kPlatStylePopup) flags |= SDL_WINDOW_BORDERLESS | SDL_WINDOW_POPUP_MENU | SDL_WINDOW_SKIP_TASKBAR;
    // x alone decides: when x is negative, both coordinates are left to the system, whatever y
    // holds.
    int sx = x < 0 ? SDL_WINDOWPOS_UNDEFINED : x;
    int sy = x < 0 ? SDL_WINDOWPOS_UNDEFINED : y;
    // Made through PlatStep, so a null result records kPlatStepWindow with SDL's reason.
    SDL_Window* sdl =
        PlatStep(kPlatStepWindow, SDL_CreateWindow(PlatWideToUtf8(cut.c_str()).c_str(), sx, sy, width, height, flags));
    if (!sdl) return 0;
    // SDL's window id is both the map key and the returned id, so callers and SDL events name a
    // window the same way.
    uint32_t id = SDL_GetWindowID(sdl);
    PlatWindowState state;
    state.sdl = sdl;
    state.popup = style == kPlatStylePopup;
    // The state starts from what SDL reports after creation, not the requested values; shown stays
    // false because the window is created hidden.
    SDL_GetWindowPosition(sdl, &state.x, &state.y);
    SDL_GetWindowSize(sdl, &state.width, &state.height);
    Windows()[id] = state;
    return id;
}

void PlatDestroyWindow(uint32_t window) {
    if (!PlatFindWindow(window)) return;
    // The handler hears of the destruction while the window and its user pointer still exist.
    PlatMessage destroy;
    destroy.window = window;
    destroy.kind = kPlatMsgDestroy;
    PlatDispatchMessage(destroy);
    // The handler may have destroyed the window itself.
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return;
    // Kept before the erase, which invalidates state.
    SDL_Window* sdl = state->sdl;
    Windows().erase(window);
    // Every per-window record is dropped before the SDL window goes, so nothing left refers to the
    // id.
    PlatForgetWindowInput(window);
    g_CaptureArmed.erase(window);
    g_CapturedFrames.erase(window);
    g_EverySwapFrames.erase(window);
    SDL_DestroyWindow(sdl);
}

bool PlatPointOverWindow(int32_t x, int32_t y) {
    for (const auto& [id, state] : Windows())
        if (state.shown && x >= state.x && y >= state.y && x - state.x < state.width && y - state.y < state.height)
            return true;
    return false;
}

void PlatPostRedrawAll() {
    for (const auto& [id, state] : Windows())
        if (state.shown) PlatPostRedraw(id);
}

void PlatSetWindowTitle(uint32_t window, const wchar_t* title) {
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return;
    std::wstring cut = title ? std::wstring(title) : std::wstring();
    if (cut.size() > kMaxTitleCharacters) cut.resize(kMaxTitleCharacters);
    SDL_SetWindowTitle(state->sdl, PlatWideToUtf8(cut.c_str()).c_str());
}

void PlatShowWindow(uint32_t window, bool show) {
    PlatWindowState* state = PlatFindWindow(window);
    // For an unknown window, or when the state does not change, nothing is called and no show
    // message is sent.
    if (!state || state->shown == show) return;
    state->shown = show;
    if (show) {
        // Without a window manager SDL focuses every window it maps; a popup
        // hands the keyboard focus straight back, so the window that had it
        // keeps it (and the mouse capture, which follows that focus).
        SDL_Window* focus = state->popup ? SDL_GetKeyboardFocus() : nullptr;
        SDL_ShowWindow(state->sdl);
        if (focus && focus != state->sdl) SDL_SetWindowInputFocus(focus);
    } else {
        SDL_HideWindow(state->sdl);
    }
    PlatMessage message;
    message.window = window;
    message.kind = kPlatMsgShow;
    message.a = show ? 1 : 0;
    PlatDispatchMessage(message);
}

void PlatSetWindowSize(uint32_t window, int32_t width, int32_t height) {
    PlatWindowState* state = PlatFindWindow(window);
    if (!state || width <= 0 || height <= 0) return;
    SDL_SetWindowSize(state->sdl, width, height);
    // Reads the size back, so the state and the handler's message carry what SDL applied rather
    // than what was asked.
    SDL_GetWindowSize(state->sdl, &state->width, &state->height);
    PlatMessage message;
    message.window = window;
    message.kind = kPlatMsgSize;
    message.a = state->width;
    message.b = state->height;
    message.c = kPlatSizeRestored;
    PlatDispatchMessage(message);
}

void PlatSetWindowUser(uint32_t window, void* user) {
    if (PlatWindowState* state = PlatFindWindow(window)) state->user = user;
}

void* PlatGetWindowUser(uint32_t window) {
    PlatWindowState* state = PlatFindWindow(window);
    return state ? state->user : nullptr;
}

bool PlatWindowExists(uint32_t window) { return PlatFindWindow(window) != nullptr; }

bool PlatGetWindowRect(uint32_t window, int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return false;
    if (x) *x = state->x;
    if (y) *y = state->y;
    if (width) *width = state->width;
    if (height) *height = state->height;
    return true;
}

void* PlatCreateGlContext(uint32_t window) {
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return nullptr;
    // SDL makes a new context current; the caller expects the current one kept.
    SDL_Window* oldWindow = SDL_GL_GetCurrentWindow();
    SDL_GLContext oldContext = SDL_GL_GetCurrentContext();
    SDL_GLContext context = PlatStep(kPlatStepGlContext, SDL_GL_CreateContext(state->sdl));
    // With no context current before, none is made current again; a failure here is recorded as
    // kPlatStepMakeCurrent even when creation worked.
    PlatStep(kPlatStepMakeCurrent, SDL_GL_MakeCurrent(oldContext ? oldWindow : nullptr, oldContext));
    return context;
}

void PlatDeleteGlContext(void* context) {
    if (!context) return;
    // A context that is still current is released first, so SDL is not left with a deleted context
    // current.
    if (SDL_GL_GetCurrentContext() == context) PlatStep(kPlatStepMakeCurrent, SDL_GL_MakeCurrent(nullptr, nullptr));
    SDL_GL_DeleteContext(context);
}

bool PlatMakeCurrent(uint32_t window, void* context) {
    // A null context makes none current whatever the window is, so this also works for a destroyed
    // window.
    if (!context) return PlatStep(kPlatStepMakeCurrent, SDL_GL_MakeCurrent(nullptr, nullptr)) == 0;
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return false;
    return PlatStep(kPlatStepMakeCurrent, SDL_GL_MakeCurrent(state->sdl, context)) == 0;
}

void PlatGetCurrent(uint32_t* window, void** context) {
    SDL_GLContext current = SDL_GL_GetCurrentContext();
    // The window is asked for only when a context is current, so the outputs are 0 and null
    // together.
    SDL_Window* sdl = current ? SDL_GL_GetCurrentWindow() : nullptr;
    if (window) *window = sdl ? SDL_GetWindowID(sdl) : 0;
    if (context) *context = current;
}

void PlatSwapWindow(uint32_t window) {
    PlatWindowState* state = PlatFindWindow(window);
    if (!state) return;
    // Erasing disarms the window on this swap even when the read below is skipped, so one arming
    // covers one swap.
    const bool armed = g_CaptureArmed.erase(window) != 0;
    if (armed || g_CaptureEverySwap) {
        // Loaded at run time: the layer itself does not link OpenGL.
        using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
        using SetInt = void (*)(unsigned, int);
        auto readPixels = reinterpret_cast<ReadPixels>(SDL_GL_GetProcAddress("glReadPixels"));
        auto pixelStore = reinterpret_cast<SetInt>(SDL_GL_GetProcAddress("glPixelStorei"));
        auto readBuffer = reinterpret_cast<void (*)(unsigned)>(SDL_GL_GetProcAddress("glReadBuffer"));
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(state->sdl, &w, &h);
        // A missing entry point or an empty drawable skips the read; the swap still happens.
        if (readPixels && pixelStore && readBuffer && w > 0 && h > 0) {
            constexpr unsigned kBack = 0x0405, kRgba = 0x1908, kUnsignedByte = 0x1401, kPackAlignment = 0x0D05;
            std::vector<uint8_t> bottomUp(static_cast<size_t>(w) * h * 4);
            readBuffer(kBack);
            // Pack alignment 1 keeps rows tightly packed, so for any width, row r starts at r * w
            // * 4.
            pixelStore(kPackAlignment, 1);
            readPixels(0, 0, w, h, kRgba, kUnsignedByte, bottomUp.data());
            PlatFrame frame;
            frame.width = w;
            frame.height = h;
            frame.rgba.resize(bottomUp.size());
            size_t row = static_cast<size_t>(w) * 4;
            // OpenGL returns rows bottom-up; this flips them, so with h 3, frame row 0 comes from
            // read row 2.
            for (int r = 0; r < h; ++r)
                std::copy_n(&bottomUp[(h - 1 - r) * row], row, &frame.rgba[r * row]);
            // Copied into the list first, because the armed case below moves the frame out.
            if (g_CaptureEverySwap) g_EverySwapFrames[window].push_back(frame);
            if (armed) g_CapturedFrames[window] = std::move(frame);
        }
    }
    // The read comes before the swap, while the back buffer still holds this frame.
    SDL_GL_SwapWindow(state->sdl);
}

// An armed id is cleared by that window's next swap or by its destruction.
void PlatCaptureNextSwap(uint32_t window) { g_CaptureArmed.insert(window); }

void PlatCaptureEverySwap(bool on) {
    g_CaptureEverySwap = on;
    // Turning the capture off drops every window's untaken frames.
    if (!on) g_EverySwapFrames.clear();
}

std::vector<PlatFrame> PlatTakeEverySwapFrames(uint32_t window) {
    std::vector<PlatFrame> frames;
    auto it = g_EverySwapFrames.find(window);
    if (it == g_EverySwapFrames.end()) return frames;
    // Moves the list out and erases the entry, so a second call returns an empty vector.
    frames = std::move(it->second);
    g_EverySwapFrames.erase(it);
    return frames;
}

bool PlatTakeCapturedFrame(uint32_t window, PlatFrame* frame) {
    auto it = g_CapturedFrames.find(window);
    if (it == g_CapturedFrames.end()) return false;
    *frame = std::move(it->second);
    g_CapturedFrames.erase(it);
    return true;
}

void PlatSetImePoint(uint32_t window, int32_t x, int32_t y) {
    // SDL places the composition window of the focused window; the system
    // default place needs no call.
    PlatWindowState* state = PlatFindWindow(window);
    // Negative coordinates and unknown windows make no call, so SDL keeps the rectangle it had.
    if (!state || x < 0 || y < 0) return;
    SDL_Rect rect{x, y, 1, 1};
    SDL_SetTextInputRect(&rect);
}

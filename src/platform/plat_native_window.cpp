// The window system's own id of a window, handed to plug-ins that parent
// their settings windows to the program's.
#include <SDL_syswm.h>

#if defined(KV_HAVE_X11)
#include <X11/Xlib.h>
#endif

#include "platform/plat_sdl.h"
#include "platform/plat_window.h"

// Returns 0 for window 0, an unknown window, one without an SDL window, a build without X11, or an
// X11 build running on another video subsystem.
uint64_t PlatGetNativeWindowId(uint32_t window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    PlatWindowState* state = window ? PlatFindWindow(window) : nullptr;
    if (!state || !state->sdl) return 0;
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo needs the caller's SDL version filled in first and fails without it.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(state->sdl, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<uint64_t>(info.info.x11.window);
#else
    (void)window;
    return 0;
#endif
}

// Returns true only after XSync has waited for the X server to process every request sent so far.
// Passing False keeps events that are still queued.
bool PlatWindowSystemRoundTrip(uint32_t window) {
#if defined(SDL_VIDEO_DRIVER_X11) && defined(KV_HAVE_X11)
    PlatWindowState* state = window ? PlatFindWindow(window) : nullptr;
    if (!state || !state->sdl) return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(state->sdl, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    XSync(info.info.x11.display, False);
    return true;
#else
    (void)window;
    return false;
#endif
}

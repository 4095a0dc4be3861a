// X errors that the end of a window can cause. SDL wakes a waiting event loop
// by sending an event to one of the program's windows from a connection of
// its own; when that window is destroyed before the server handles the
// request, the server answers BadWindow, and Xlib's default handler would end
// the program. The message wait looks again every slice anyway, so that error
// is let go; every other error goes to the handler that was there before.
#include "platform/plat_sdl.h"

#if defined(KV_HAVE_X11)
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace {

XErrorHandler g_Previous = nullptr;

int LetGoneWindowsGo(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    return g_Previous ? g_Previous(display, error) : 0;
}

}  // namespace

void PlatTolerateGoneWindows() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::string(driver) != "x11") return;
    const XErrorHandler previous = XSetErrorHandler(LetGoneWindowsGo);
    if (previous != LetGoneWindowsGo) g_Previous = previous;
}

#else

void PlatTolerateGoneWindows() {}

#endif

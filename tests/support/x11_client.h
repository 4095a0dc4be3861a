// Xlib for the tests that talk to an X server themselves, reached at run
// time so that no test program links it: closing a window as a window
// manager does, and a round trip on a connection.
#pragma once

#include <dlfcn.h>

#include <cstring>

namespace kvx11 {

// A function of libX11, or null when the library is missing.
template <typename Fn>
Fn XFunction(const char* name) {
    static void* const lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

// Sends a 32-bit ClientMessage of `type` (an atom name; none when null) with
// `data0` to `window` on `display`; nothing is flushed.
inline int SendClientMessage(void* display, unsigned long window, const char* type, long data0) {
    using AtomFn = unsigned long (*)(void*, const char*, int);
    using SendFn = int (*)(void*, unsigned long, int, long, void*);
    auto atom = XFunction<AtomFn>("XInternAtom");
    auto send = XFunction<SendFn>("XSendEvent");
    if (!atom || !send) return 0;
    // XClientMessageEvent, laid out as Xlib declares it.
    struct {
        int type;
        unsigned long serial;
        int send_event;
        void* display;
        unsigned long window;
        unsigned long message_type;
        int format;
        long data[5];
    } event{};
    event.type = 33;  // ClientMessage
    event.display = display;
    event.window = window;
    event.message_type = type ? atom(display, type, 0) : 0;
    event.format = 32;
    event.data[0] = data0;
    char buffer[192] = {};
    std::memcpy(buffer, &event, sizeof event);
    return send(display, window, 0, 0, buffer);
}

// Closes a window as a window manager's close box does: WM_DELETE_WINDOW,
// sent from a connection of its own. On return the server has handled it,
// so the event is on its way to the window's client.
inline bool SendDeleteWindow(unsigned long window) {
    using OpenFn = void* (*)(const char*);
    using AtomFn = unsigned long (*)(void*, const char*, int);
    using CloseFn = int (*)(void*);
    auto open = XFunction<OpenFn>("XOpenDisplay");
    auto atom = XFunction<AtomFn>("XInternAtom");
    auto close = XFunction<CloseFn>("XCloseDisplay");
    void* display = open && atom && close ? open(nullptr) : nullptr;
    if (!display) return false;
    // data[1] stays 0: CurrentTime.
    const int ok =
        SendClientMessage(display, window, "WM_PROTOCOLS", static_cast<long>(atom(display, "WM_DELETE_WINDOW", 0)));
    close(display);  // flushes and waits for the server
    return ok != 0;
}

// A round trip on an open connection: whatever the server sent before its
// reply is read off the socket into the connection's queue.
inline bool RoundTrip(void* display) {
    using SyncFn = int (*)(void*, int);
    auto sync = XFunction<SyncFn>("XSync");
    return sync && sync(display, 0);
}

// The socket of an open connection.
inline int ConnectionSocket(void* display) {
    using NumberFn = int (*)(void*);
    auto number = XFunction<NumberFn>("XConnectionNumber");
    return number ? number(display) : -1;
}

}  // namespace kvx11

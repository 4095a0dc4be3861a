// The X server every X11 test runs on keeps each client that connects while
// others come and go. A server that resets when its last client leaves
// closes the connections still in their handshake at that moment: a program
// starting just as a short-lived client (xdotool) ends then finds no
// display. Runs only on an X display (ctest runs it under Xvfb, through
// scripts/x11_test_run.sh, with no other client).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/testsupport.h"
#include "support/x11_client.h"

namespace {

// A reset drops every atom the clients made: one made by a client that then
// leaves as the server's only client is still there for the next. (Where
// the reset shows as clients refused, it takes hundreds of them starting
// and ending at once; the atom shows it with one.)
TEST(PlatX11Server, TheLastClientLeavingDoesNotResetTheServer) {
    if (!std::getenv("DISPLAY")) KV_ORACLE_MISSING("no X display (ctest runs this under scripts/x11_test_run.sh)");
    using OpenFn = void* (*)(const char*);
    using AtomFn = unsigned long (*)(void*, const char*, int);
    using CloseFn = int (*)(void*);
    auto open = kvx11::XFunction<OpenFn>("XOpenDisplay");
    auto atom = kvx11::XFunction<AtomFn>("XInternAtom");
    auto close = kvx11::XFunction<CloseFn>("XCloseDisplay");
    ASSERT_TRUE(open && atom && close) << "libX11 is missing";
    const std::string name = "KV_X11_SERVER_TEST_" + std::to_string(getpid());
    void* first = open(nullptr);
    ASSERT_NE(first, nullptr) << "the display does not answer";
    ASSERT_NE(atom(first, name.c_str(), 0), 0u);
    close(first);  // the server's last client leaves
    void* next = open(nullptr);
    ASSERT_NE(next, nullptr) << "the display refused the next client";
    EXPECT_NE(atom(next, name.c_str(), 1), 0u) << "the atom is gone: the server reset when its last client left";
    close(next);
}

}  // namespace

// The X server every X11 test runs on keeps each client that connects while
// others come and go. A server that resets when its last client leaves
// closes the connections still in their handshake at that moment: a program
// starting just as a short-lived client (xdotool) ends then finds no
// display. Runs only on an X display (ctest runs it under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testsupport.h"

namespace {

TEST(PlatX11Server, ClientsThatComeAndGoNeverDropOneConnecting) {
    if (!std::getenv("DISPLAY") || !kvtest::HaveTool("xdotool") || !kvtest::HaveTool("xdpyinfo"))
        GTEST_SKIP() << "needs an X display, xdotool and xdpyinfo";
    // One stream of short clients, each the server's only one for a moment,
    // beside a stream of others that count how often they were refused. A
    // resetting server refuses some in every few hundred.
    constexpr int kClients = 400;
    const std::string n = std::to_string(kClients);
    std::string refused;
    ASSERT_EQ(kvtest::RunCommand("(i=0; while [ $i -lt " + n +
                                     " ]; do xdotool getmouselocation >/dev/null 2>&1; i=$((i + 1)); done) & "
                                     "i=0; f=0; while [ $i -lt " + n +
                                     " ]; do xdpyinfo >/dev/null 2>&1 || f=$((f + 1)); i=$((i + 1)); done; "
                                     "wait; echo $f",
                                 &refused),
              0);
    EXPECT_EQ(refused, "0\n") << "clients refused of " << kClients;
}

}  // namespace

// Waiting for messages on X11 while another thread of the process reads the
// X connection, as some GL drivers do from threads of their own. Such a read
// takes events off the socket into the connection's queue, where a wait that
// only sleeps on the socket does not see them. Runs only on an X display
// (ctest runs it under Xvfb).
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/plat_sdl.h"
#include "platform/plat_window.h"
#include "platform/support/message_log.h"
#include "support/x11_client.h"

namespace {

// What runs once inside SDL's next sleep on the X connection, before it sleeps.
std::atomic<int> g_DisturbSocket{-1};
std::function<void()> g_Disturbance;
std::atomic<bool> g_Disturbed{false};

bool CalledFromSdl(void* returnAddress) {
    Dl_info info;
    return dladdr(returnAddress, &info) && info.dli_fname && std::strstr(info.dli_fname, "libSDL2");
}

}  // namespace

// Every poll of this program passes through here; SDL's sleep on the X
// connection, once a disturbance is set, first lets it happen.
extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using PollFn = int (*)(struct pollfd*, nfds_t, int);
    static const PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    const int socket = g_DisturbSocket.load();
    if (socket >= 0 && timeout != 0 && count == 1 && fds[0].fd == socket &&
        CalledFromSdl(__builtin_return_address(0)) && g_DisturbSocket.exchange(-1) == socket) {
        g_Disturbance();
        g_Disturbed = true;
    }
    return real(fds, count, timeout);
}

namespace {

int g_User = 0;

bool HaveX11() {
    return std::getenv("DISPLAY") && PlatSdlInit() && std::string(SDL_GetCurrentVideoDriver()) == "x11";
}

bool HasClose(const std::vector<PlatMessage>& got, uint32_t window) {
    for (const PlatMessage& m : got)
        if (m.kind == kPlatMsgClose && m.window == window) return true;
    return false;
}

struct ShownWindow {
    uint32_t id = 0;
    void* display = nullptr;  // the program's X connection
    unsigned long xwindow = 0;
};

// A shown window, with whatever showing it brought already taken so that
// nothing is pending afterwards; id 0 when it cannot be made.
ShownWindow ShowQuietWindow() {
    kvtest::InstallMessageLog();
    ShownWindow shown;
    const uint32_t id = PlatCreateWindow(L"korvane-x11-wait", 40, 30, 160, 120, kPlatStyleFixed);
    if (!id) return shown;
    PlatSetWindowUser(id, &g_User);
    PlatShowWindow(id, true);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(PlatFindWindow(id)->sdl, &info) || info.subsystem != SDL_SYSWM_X11) {
        PlatDestroyWindow(id);
        return shown;
    }
    // SDL shows a window once the server has mapped it; a round trip then
    // brings every event of the showing into the queue, and the pump takes
    // them.
    kvx11::RoundTrip(info.info.x11.display);
    kvtest::PumpAndTake();
    shown.id = id;
    shown.display = info.info.x11.display;
    shown.xwindow = info.info.x11.window;
    return shown;
}

// The close box is pressed while the interface thread sleeps in its wait,
// and another thread's round trip on the connection reads the close before
// the sleeping thread does. The wait still returns the close promptly.
TEST(PlatX11Wait, ACloseReadByAnotherThreadStillEndsTheWait) {
    if (!HaveX11()) KV_ORACLE_MISSING("no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)");
    const ShownWindow shown = ShowQuietWindow();
    ASSERT_NE(shown.id, 0u);
    const uint32_t id = shown.id;
    void* display = shown.display;
    const unsigned long xwindow = shown.xwindow;

    g_Disturbance = [&] {
        ASSERT_TRUE(kvx11::SendDeleteWindow(xwindow));
        std::thread reader([&] { kvx11::RoundTrip(display); });
        reader.join();
    };
    g_Disturbed = false;
    g_DisturbSocket = kvx11::ConnectionSocket(display);

    // Should the wait never wake, a second close wakes it after the wait
    // limit, so that the test ends and reports instead of hanging.
    std::mutex lock;
    std::condition_variable woken;
    bool gotClose = false;
    std::atomic<bool> secondSent{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (woken.wait_for(hold, kvtest::kWaitLimit, [&] { return gotClose; })) return;
        secondSent = kvx11::SendDeleteWindow(xwindow);
    });

    std::vector<PlatMessage> got;
    const auto deadline = std::chrono::steady_clock::now() + 2 * kvtest::kWaitLimit;
    PlatMessage message;
    while (!HasClose(got, id) && std::chrono::steady_clock::now() < deadline && PlatGetMessage(&message) > 0) {
        PlatDispatchMessage(message);
        got.insert(got.end(), kvtest::MessageLog().begin(), kvtest::MessageLog().end());
        kvtest::MessageLog().clear();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        gotClose = true;
    }
    woken.notify_all();
    watchdog.join();
    g_DisturbSocket = -1;
    PlatDestroyWindow(id);
    kvtest::PumpAndTake();

    ASSERT_TRUE(g_Disturbed.load()) << "the wait never slept on the X connection";
    SCOPED_TRACE(kvtest::DescribeAll(got));
    ASSERT_TRUE(HasClose(got, id));
    EXPECT_FALSE(secondSent.load()) << "the wait did not return the close within "
                                    << kvtest::kWaitLimit.count() << " s: only a second close ended it";
}

// Busy loops (runs, saves) look at the queue without waiting; a close that
// another thread's read took off the socket reaches them too.
TEST(PlatX11Wait, ACloseReadByAnotherThreadReachesALookWithoutWaiting) {
    if (!HaveX11()) KV_ORACLE_MISSING("no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)");
    const ShownWindow shown = ShowQuietWindow();
    ASSERT_NE(shown.id, 0u);
    ASSERT_TRUE(kvx11::SendDeleteWindow(shown.xwindow));
    std::thread reader([&] { kvx11::RoundTrip(shown.display); });
    reader.join();
    std::vector<PlatMessage> got;
    const ::testing::AssertionResult closed = kvtest::WaitFor(
        "the close among the messages a look at the queue finds", [&] { return HasClose(got, shown.id); },
        kvtest::kWaitLimit, std::chrono::milliseconds(5), [&] {
            std::vector<PlatMessage> more = kvtest::PumpAndTake();
            got.insert(got.end(), more.begin(), more.end());
        });
    PlatDestroyWindow(shown.id);
    kvtest::PumpAndTake();
    SCOPED_TRACE(kvtest::DescribeAll(got));
    EXPECT_TRUE(closed);
}

}  // namespace

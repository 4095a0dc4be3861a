// A watchdog for tests that call code which may block for good (a
// lock-order deadlock, a worker that is never joined): ends the program
// when the test has not finished within its time, naming the test and what
// it was doing, where it would otherwise hang the run until ctest's limit
// with no word of the cause. Waits a test makes itself are bounded where
// they are made (WaitFor, support/bounded.h); this covers the calls into
// the code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kvtest {

// ThreadSanitizer checks every memory access: a run that takes seconds
// takes minutes there, on a busy machine, without being stuck.
#if defined(__SANITIZE_THREAD__)
constexpr int kWatchdogSlowdown = 5;
#else
constexpr int kWatchdogSlowdown = 1;
#endif

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60))
        : Watchdog("the test's steps", limit) {}
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60)) : what_(std::move(what)) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test) test_ = std::string(test->test_suite_name()) + "." + test->name();
        thread_ = std::thread([this, limit = limit * kWatchdogSlowdown] {
            std::unique_lock<std::mutex> hold(mutex_);
            if (!cv_.wait_for(hold, limit, [this] { return done_; })) {
                std::fprintf(stderr, "deadlock: watchdog expired after %lld s in %s, during %s\n",
                             static_cast<long long>(limit.count()), test_.c_str(), what_.c_str());
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // What the test does from now on: the watchdog names it if it expires.
    void Now(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex_);
        what_ = what;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string what_;
    std::string test_ = "a test";
    std::thread thread_;
};

}  // namespace kvtest

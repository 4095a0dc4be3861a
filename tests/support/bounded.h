// Bounded waits between a test and the threads it starts: a one-shot
// signal, and a thread whose join is bounded. A wait that runs out fails
// at once, naming what it waited for, instead of hanging the test program
// until ctest kills it without a word of the cause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace kvtest {

// A one-shot signal between threads: raised once, awaited by any number.
class Signal {
public:
    void Raise() {
        std::lock_guard<std::mutex> hold(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    bool Raised() {
        std::lock_guard<std::mutex> hold(mutex_);
        return raised_;
    }
    // Success once raised; a failure naming `what` when `limit` passes first.
    ::testing::AssertionResult Wait(const std::string& what, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (cv_.wait_for(hold, limit, [this] { return raised_; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Ends the test program, naming what it waited for: for a wait that cannot
// be given up, because a thread still running would go on using what the
// test is about to free.
[[noreturn]] inline void AbortWaiting(const std::string& what, std::chrono::milliseconds limit) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s: waited %lld ms for %s; the test cannot go on, the program ends here\n",
                 test ? (std::string(test->test_suite_name()) + "." + test->name()).c_str() : "test",
                 static_cast<long long>(limit.count()), what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A thread of a test, named by what it does. Join() waits for it up to a
// bound; when it has not ended by then the program ends naming it (see
// AbortWaiting). The destructor joins too, so a test that returns early
// (a failed ASSERT) cannot leave it running.
class TestThread {
public:
    TestThread() = default;
    TestThread(std::string what, std::function<void()> body) : what_(std::move(what)) {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            ended_.Raise();
        });
    }
    TestThread(TestThread&&) = delete;
    TestThread& operator=(TestThread&&) = delete;
    ~TestThread() { Join(); }

    void Join(std::chrono::milliseconds limit = kWaitLimit) {
        if (!thread_.joinable()) return;
        if (!ended_.Wait(what_, limit)) AbortWaiting(what_ + " to end", limit);
        thread_.join();
    }

private:
    std::string what_;
    Signal ended_;
    std::thread thread_;
};

}  // namespace kvtest

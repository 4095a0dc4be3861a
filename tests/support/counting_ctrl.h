// A filter controller for stress tests that counts the runs its worker
// reports, so a test can start runs without waiting and see that they ended.
#pragma once

#include <mutex>

#include "filters/core/filterctrl.h"

namespace kvtest {

class CountingCtrl : public CFilterCtrl {
public:
    ~CountingCtrl() override { StopWorker(); }
    void OnFrameDone() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++done_;
    }
    int Done() {
        std::lock_guard<std::mutex> hold(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    int done_ = 0;
};

}  // namespace kvtest

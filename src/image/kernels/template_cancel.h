// The cancel test of one search as the work ahead of its scan asks it (the
// samples' conversion, the correlation's cross sums through the FFT): work
// that would otherwise run to its end deaf to a cancel. Once the test has
// said stop it is not asked again, so the workers and stages that come
// later stop without a call.
#pragma once

#include <atomic>

#include "image/kernels/template_match.h"

class MatchCancelCheck {
public:
    MatchCancelCheck(MatchCancelFn fn, void* user) : fn_(fn), user_(user) {}
    MatchCancelCheck(const MatchCancelCheck&) = delete;
    MatchCancelCheck& operator=(const MatchCancelCheck&) = delete;

    // Asks the test unless it has already said stop; true to stop. Safe
    // from pool workers, as the test itself must be.
    bool Stop() {
        if (Stopped()) return true;
        if (!fn_ || !fn_(user_)) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }
    // Whether the test has said stop (without asking it).
    bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    MatchCancelFn fn_;
    void* user_;
    std::atomic<bool> stopped_{false};
};

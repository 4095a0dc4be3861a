// How 8-bit equalisation cuts its rows into bands: by shares that each
// calling thread learns from the time its bands took in the calls before,
// so that a thread that runs slower for a while gets fewer rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "image/kernels/equalize.h"
#include "image/kernels/equalize_passes.h"

namespace equalize::flat8 {
namespace {

// Bands shorter than this are not worth timing: the split stays even.
constexpr uint64_t kLearnRows = 32;
// How far one call moves the shares towards what its timings ask, and at
// most (in even shares): the timings of one call may hold an interruption
// of the thread, which must not cut its rows by much.
constexpr double kLearnRate = 0.25, kMostStep = 0.04;
// A band's share stays between these fractions of an even share.
constexpr double kLeastShare = 0.25, kMostShare = 1.75;

// Shares fixed by a test for the calling thread (per mille), for calls of
// `fixedBands` bands; 0 = learn.
thread_local uint64_t t_FixedBands = 0;
thread_local uint32_t t_FixedShares[kMaxSharedBands];

}  // namespace

uint64_t PassClockNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void SplitBands(BandShares& shares, uint64_t h, uint64_t used, uint64_t rowsPerBand, uint64_t* first) {
    double cut[kMaxSharedBands + 1];
    bool byShares = false;
    if (t_FixedBands != 0) {
        if (t_FixedBands == used) {
            uint64_t all = 0;
            for (uint64_t i = 0; i < used; ++i) all += t_FixedShares[i];
            cut[0] = 0.0;
            for (uint64_t i = 0; i < used; ++i) cut[i + 1] = cut[i] + static_cast<double>(t_FixedShares[i]) / static_cast<double>(all);
            byShares = all > 0;
        }
    } else if (shares.bands == used && rowsPerBand >= kLearnRows) {
        cut[0] = 0.0;
        for (uint64_t i = 0; i < used; ++i) cut[i + 1] = cut[i] + shares.share[i];
        byShares = true;
    }
    first[0] = 0;
    for (uint64_t i = 1; i <= used; ++i) {
        uint64_t y = i == used ? h : std::min(h, i * rowsPerBand);
        if (byShares && i < used) {
            const double at = std::round(static_cast<double>(h) * cut[i] / cut[used]);
            // At least one row for this band and each after it.
            y = std::clamp<uint64_t>(static_cast<uint64_t>(at), first[i - 1] + 1, h - (used - i));
        }
        first[i] = y;
    }
}

void LearnBandShares(BandShares& shares, const uint64_t* first, const uint64_t* ns, uint64_t used) {
    if (t_FixedBands != 0 || used < 2 || used > kMaxSharedBands || (first[used] - first[0]) / used < kLearnRows) return;
    if (shares.bands != used) {
        shares.bands = used;
        for (uint64_t i = 0; i < used; ++i) shares.share[i] = 1.0 / static_cast<double>(used);
    }
    // Each band's rows a nanosecond: the speed of the thread that ran it.
    double speed[kMaxSharedBands], all = 0.0;
    for (uint64_t i = 0; i < used; ++i) {
        speed[i] = static_cast<double>(first[i + 1] - first[i]) / static_cast<double>(std::max<uint64_t>(1, ns[i]));
        all += speed[i];
    }
    const double even = 1.0 / static_cast<double>(used);
    double sum = 0.0;
    for (uint64_t i = 0; i < used; ++i) {
        const double step = std::clamp(kLearnRate * (speed[i] / all - shares.share[i]), -kMostStep * even, kMostStep * even);
        const double s = shares.share[i] + step;
        shares.share[i] = std::clamp(s, kLeastShare * even, kMostShare * even);
        sum += shares.share[i];
    }
    for (uint64_t i = 0; i < used; ++i) shares.share[i] /= sum;
}

}  // namespace equalize::flat8

void ImgEqualizeFixBandSharesForTesting(const uint32_t* perMille, uint64_t n) {
    using namespace equalize::flat8;
    t_FixedBands = n <= kMaxSharedBands ? n : 0;
    for (uint64_t i = 0; i < t_FixedBands; ++i) t_FixedShares[i] = perMille[i];
}

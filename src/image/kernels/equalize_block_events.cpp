// The blocks of rows of a band (8-bit equalisation) where a tracked cut
// class changes level, found by the band itself as its second pass starts.
#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_passes.h"

namespace equalize::flat8 {

// The block holding the first rank of every share that begins among the
// band's ranks of a tracked class (the block's note passes it). Only
// classes ranked by scan order are tracked.
BlockEvents::BlockEvents(const Job& job, uint64_t band)
    : job_(job), bandRank_(job.follow.bandRank + band * job.cuts.straddling) {
    BandRows(job, band, &y0_, &y1_);
    uint64_t* at = job.follow.events + band * kBandEvents;
    for (int tier = 0; tier < kTiers; ++tier) {
        Tier& t = tiers_[tier];
        t.notes = &job.count.notes[tier];
        t.snap = t.notes->Band(band);
        t.event = t.from = at;
        at = Find(tier, band, at);
        t.end = at;
        t.begin = NextBegin(t);
        t.last = kNoRow;
    }
}

uint64_t* BlockEvents::Find(int tier, uint64_t band, uint64_t* at) {
    const Notes& n = job_.count.notes[tier];
    const uint32_t* snap = tiers_[tier].snap;
    const uint64_t blocks = (y1_ - y0_ + n.blockRows - 1) / n.blockRows;
    const uint64_t* bounds = job_.cuts.bounds;
    uint64_t* const first = at;
    for (uint64_t s = 0; s < job_.cuts.straddling; ++s) {
        const int32_t of = job_.cuts.trackedOf[s];
        if (of < 0 || TrackedTier(of) != tier) continue;
        const uint64_t t = TrackedNumber(of);
        const uint64_t r = bandRank_[s], c = job_.count.counts[band * job_.count.countStride + job_.cuts.straddlingClass[s]];
        // The share of rank r (bounds rise).
        uint32_t j = static_cast<uint32_t>(std::upper_bound(bounds + 1, bounds + 257, r) - (bounds + 1));
        while (j < 256 && bounds[j + 1] < r + c) {
            const uint64_t passed = bounds[j + 1] - r;  // pixels of the band before the boundary
            uint64_t lo = 0, hi = blocks - 1;            // first block whose note exceeds `passed`
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (snap[mid * n.count + t] > passed) hi = mid;
                else lo = mid + 1;
            }
            *at++ = lo << 16 | s;
            const uint64_t after = r + snap[lo * n.count + t];
            while (j < 256 && bounds[j + 1] <= after) ++j;
        }
    }
    std::sort(first, at);
    return at;
}

}  // namespace equalize::flat8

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
    : job_(job),
      begin_(job.follow.events + band * kBandEvents),
      event_(begin_),
      end_(begin_),
      from_(begin_),
      bandRank_(job.follow.bandRank + band * job.cuts.straddling),
      snap_(job.count.snapshots + band * job.count.blocksPerBand * job.count.trackedCount) {
    BandRows(job, band, &y0_, &y1_);
    const uint64_t blocks = (y1_ - y0_ + job.count.blockRows - 1) / job.count.blockRows;
    const uint64_t* bounds = job.cuts.bounds;
    uint64_t count = 0;
    for (uint64_t s = 0; s < job.cuts.straddling; ++s) {
        if (job.cuts.trackedOf[s] < 0) continue;
        const uint64_t t = static_cast<uint64_t>(job.cuts.trackedOf[s]);
        const uint64_t r = bandRank_[s], c = job.count.counts[band * job.count.countStride + job.cuts.straddlingClass[s]];
        // The share of rank r (bounds rise).
        uint32_t j = static_cast<uint32_t>(std::upper_bound(bounds + 1, bounds + 257, r) - (bounds + 1));
        while (j < 256 && bounds[j + 1] < r + c) {
            const uint64_t passed = bounds[j + 1] - r;  // pixels of the band before the boundary
            uint64_t lo = 0, hi = blocks - 1;            // first block whose note exceeds `passed`
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (snap_[mid * job.count.trackedCount + t] > passed) hi = mid;
                else lo = mid + 1;
            }
            begin_[count++] = lo << 16 | s;
            const uint64_t after = r + snap_[lo * job.count.trackedCount + t];
            while (j < 256 && bounds[j + 1] <= after) ++j;
        }
    }
    std::sort(begin_, begin_ + count);
    end_ = begin_ + count;
}

}  // namespace equalize::flat8

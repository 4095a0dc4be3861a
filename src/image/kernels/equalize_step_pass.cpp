// The second pass of 8-bit equalisation by steps: each band maps its inner
// rows by the step tables, follows the pixels of cut classes by their
// cursors, and settles a class's level once its last boundary in the band
// is passed.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "image/kernels/equalize_passes.h"
#include "image/kernels/equalize_steps.h"

namespace equalize::flat8 {

void StepRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    const uint64_t w = static_cast<uint64_t>(job.frame.w), h = static_cast<uint64_t>(job.frame.h);
    const int32_t wi = job.frame.w;
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t y0, y1;
        BandRows(job, band, &y0, &y1);
        StepTables t = *job.cuts.steps;
        Cursor* cursors = job.follow.Cursors(band);
        const uint64_t* bandRank = job.follow.bandRank + band * job.cuts.straddling;
        const uint64_t* bandEnd = job.follow.bandEnd + band * job.cuts.straddling;
        // Per cut class: followed, or its level; a followed class not tracked
        // takes its level as a whole once its cursor has passed its last
        // boundary in the band.
        bool followed[kMaxStraddle];
        uint8_t settled[kMaxStraddle];
        const auto settle = [&](uint64_t s, uint8_t level) {
            followed[s] = false;
            settled[s] = level;
            StepSettle(t, job.cuts.stepClass[s], level);
        };
        const auto follow = [&](uint64_t s, uint64_t rank) {
            followed[s] = true;
            cursors[s].Start(rank, job.cuts.bounds);
            StepFollow(t, job.cuts.stepClass[s]);
        };
        const uint16_t* state = job.follow.bandState + band * job.cuts.straddling;
        for (uint64_t s = 0; s < job.cuts.straddling; ++s) {
            if (state[s] >= kStraddle) follow(s, bandRank[s]);
            else settle(s, static_cast<uint8_t>(state[s]));
        }
        // One pixel of cut class s.
        const auto take = [&](uint64_t s) -> uint8_t {
            if (!followed[s]) return settled[s];
            Cursor& c = cursors[s];
            if (c.rank >= c.bound) c.Advance(job.cuts.bounds);
            const uint8_t level = c.level;
            ++c.rank;
            if (job.cuts.trackedOf[s] < 0) {
                if (c.rank >= c.bound) c.Advance(job.cuts.bounds);
                if (c.bound >= bandEnd[s]) settle(s, c.level);
            }
            return level;
        };
        uint8_t* copies = job.rows.RowCopies(band);
        uint64_t* marks = job.rows.Marks(band);
        uint16_t* column = job.rows.Column(band);
        const uint8_t* above = y0 == 0 ? nullptr : job.rows.Edges(band - 1) + w;  // last row of the band above
        const uint8_t* below = y1 == h ? nullptr : job.rows.Edges(band + 1);      // first row of the band below
        BlockEvents events(job, band);
        for (uint64_t y = y0; y < y1; ++y) {
            events.RowBegins(y, follow);
            // The row as it was (the rows around it read it after it is
            // written), and the row above as it was.
            uint8_t* out = job.frame.pixels + y * job.frame.stride;
            uint8_t* row = copies + ((y - y0) & 1) * w;
            std::memcpy(row, out, w);
            const uint8_t* up = y == y0 ? above : copies + ((y - y0 + 1) & 1) * w;
            const uint8_t* down = y + 1 == y1 ? below : out + job.frame.stride;
            const auto edge = [&](int32_t x, uint32_t f) {
                const uint32_t level = row[x];
                const bool sat = SaturatedF(f, level);
                if (!sat && f % 15 != 0) return;  // ranked apart: mended after
                int32_t slot;
                const uint32_t v = StepLevel(t, job.cuts.stepK, level, sat ? kExactSat : f / 15, &slot);
                out[x] = slot < 0 ? static_cast<uint8_t>(v) : take(t.cls[slot][level]);
            };
            if (!up || !down) {
                for (int32_t x = 0; x < wi; ++x) edge(x, EdgeF(up, row, down, wi, x));
            } else {
                const bool marked = StepRowInner(job.follow.simdLevel, job.cuts.stepK, up, row, down, wi, t, out, column, marks);
                edge(0, InnerEdgeF(up, row, down, 0, 1));
                if (marked) {
                    // Marked pixels hold their boundary's slot; their class
                    // may have taken its level on the way (take gives it).
                    for (uint64_t word = 0; word <= w / 64; ++word) {
                        for (uint64_t m = marks[word]; m; m &= m - 1) {
                            const uint64_t x = word << 6 | static_cast<uint64_t>(std::countr_zero(m));
                            out[x] = take(t.cls[out[x]][row[x]]);
                        }
                    }
                }
                edge(wi - 1, InnerEdgeF(up, row, down, wi - 1, wi - 2));
            }
            events.RowEnds(y, cursors, settle);
        }
        ClearBandCounts(job, band);
    }
}


}  // namespace equalize::flat8

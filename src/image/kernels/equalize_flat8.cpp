// The 8-bit road of equalisation, step by step: the sample chooses the
// classes, the first pass counts them band by band, the walk gives each
// class its level or marks it cut, and the second pass writes the levels
// (by class table or by steps), the cut classes' pixels ranked one by one.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image/kernels/equalize_flatten.h"
#include "image/kernels/equalize_passes.h"
#include "image/kernels/equalize_steps.h"
#include "image/pool.h"
#include "image/simd_level.h"

namespace equalize {
namespace {

using namespace flat8;

// Memory sized by a band's rows is touched whole when made: a later frame
// reaches no fresh page.
template <class T>
T* Touched(Kept<T>& kept, uint64_t count) {
    bool fresh = false;
    T* p = kept.Get(count, &fresh);
    if (p && fresh) std::fill(p, p + count, T{});
    return p;
}

std::atomic<uint64_t> g_BandPixels{0};  // 0: by the kind of classes
std::atomic<uint64_t> g_LastBands{0};

// Bands of rows, one a pool thread, each of at least kBandPixels (coarse
// classes: up to two, then kCoarseBandPixels each): a band that a worker
// takes pays that worker's wake-up and its own counters and table (tens of
// microseconds, far more where the thread waits for a busy processor),
// which a smaller band does not win back; so a frame under twice the size
// runs on the calling thread alone.
uint64_t BandCount(bool exact, uint64_t pixels, uint64_t rows, uint64_t threads) {
    const uint64_t asked = g_BandPixels.load(std::memory_order_relaxed);
    const uint64_t most = asked ? pixels / asked
                          : exact ? pixels / kBandPixels
                                  : std::max(pixels / kCoarseBandPixels, std::min<uint64_t>(2, pixels / kBandPixels));
    return std::max<uint64_t>(1, std::min({rows, threads, most}));
}

// Flattens an 8-bit grey image in exact or coarse classes, as the sample
// chose. Run: 0 when memory runs out (image unchanged).
template <bool kExact>
class Flatten8 {
public:
    Flatten8(Scratch& scratch, const Sample& sample, uint8_t* pixels, int32_t w, int32_t h, uint64_t stride)
        : scratch_(scratch), sample_(sample) {
        const uint64_t hu = static_cast<uint64_t>(h);
        const uint64_t bands = BandCount(kExact, static_cast<uint64_t>(w) * hu, hu, g_PoolThreadCount.load());
        const uint64_t rowsPerBand = (hu + bands - 1) / bands;
        job_.frame = Frame{pixels, stride, w, h, rowsPerBand, (hu + rowsPerBand - 1) / rowsPerBand};
        used_ = job_.frame.bands;
        g_LastBands.store(used_, std::memory_order_relaxed);
        wu_ = static_cast<uint64_t>(w);
    }

    int32_t Run() {
        Shares();
        if (!MakeFirstPass()) return 0;
        if (sample_.runs) NoteRoad(Road::kRuns);
        if (!kExact && sample_.coarseTables == 4) NoteRoad(Road::kFourTables);
        PoolParallelFor(CountRows<kExact>, &job_, used_);
        GatherTotals();
        if (!Walk()) return 0;
        if (!MakeSecondPass()) return 0;
        SecondPass();
        scratch_.countsZero = kExact;
        return 1;
    }

private:
    static constexpr uint32_t kClasses = kExact ? kExactClasses : kCoarseClasses;

    // The equal shares, as the road by records hands them out.
    void Shares() {
        const uint64_t n = wu_ * static_cast<uint64_t>(job_.frame.h);
        const double quantum = static_cast<double>(n) / 256.0;
        double carried = 0.0;
        uint64_t done = 0;
        bounds_[0] = 0;
        for (uint32_t j = 0; j <= 255; ++j) {
            carried += quantum;
            const double k = std::trunc(carried);
            carried -= k;
            done += std::min<uint64_t>(static_cast<uint64_t>(k), n - done);
            bounds_[j + 1] = done;
        }
        job_.cuts.bounds = bounds_;
        job_.cuts.done = done;
    }

    // The rooms of the rows, the counts and the table.
    bool MakeFirstPass() {
        Scratch& s = scratch_;
        Rows& rows = job_.rows;
        rows.runs = sample_.runs;
        rows.coarseTables = sample_.coarseTables;
        rows.rooms = s.rows.Get(used_ * rows.Lay(wu_));

        Counts& c = job_.count;
        c.sampleLevels = sample_.levels;
        uint64_t noted = 0;
        for (int tier = 0; tier < kTiers; ++tier) {
            Notes& n = c.notes[tier];
            n.tracked = sample_.tracked[tier];
            n.count = sample_.trackedCount[tier];
            // Each tier's notes cost about a 32nd of the pixels' own
            // counting.
            n.blockRows = std::max<uint64_t>(1, n.count * 32 / wu_);
            n.blocksPerBand = (job_.frame.rowsPerBand + n.blockRows - 1) / n.blockRows;
            noted += used_ * n.blocksPerBand * n.count;
        }
        c.countStride = kExact ? kExactClasses : 4 * kCoarseStride;
        // Exact counters come zero (countsZero); coarse ones are cleared by
        // each band as it starts.
        bool fresh = false;
        const bool zero = s.countsZero;
        s.countsZero = false;
        c.counts = s.counts.Get(used_ * c.countStride, &fresh);
        if (kExact && c.counts && (fresh || !zero)) std::fill(c.counts, c.counts + s.counts.Bytes() / sizeof(uint32_t), 0u);
        c.notes[0].snapshots = Touched(s.snapshots, std::max<uint64_t>(1, noted));
        if (c.notes[0].snapshots) c.notes[1].snapshots = c.notes[0].Band(used_);
        c.summary = s.summary.Get(used_ * (256 + 512));
        if (kExact) {
            c.apartPerBand = 2 * job_.frame.rowsPerBand + 2 * wu_;
            c.apart = Touched(s.apart, 2 * used_ * c.apartPerBand);
            c.apartCount = s.apartCount.Get(used_);
            if (!c.apart || !c.apartCount) return false;
        }

        // A copy of the table per band (from two on), which the band
        // changes. Coarse tables are small: each band copies the whole
        // table as its second pass starts, into memory its own thread then
        // reads; the many entries of exact classes go to every copy as they
        // are made.
        Cuts& cuts = job_.cuts;
        const bool copies = used_ > 1;
        table_ = s.tables.Get((copies ? used_ + 1 : 1) * kClasses);
        cuts.table = table_;
        cuts.tables = copies && table_ ? table_ + kClasses : nullptr;
        cuts.copyTable = copies && !kExact;
        cuts.classes = kClasses;
        return c.counts && c.notes[0].snapshots && rows.rooms && c.summary && table_;
    }

    // Per level its pixels and, for exact classes, the blocks of eight sums
    // that hold any, from the bands' summaries, so that the walk passes
    // over the many empty classes quickly; and the edge pixels ranked apart
    // (exact classes) gathered by level, greatest first.
    void GatherTotals() {
        std::fill(std::begin(totals_.level), std::end(totals_.level), uint64_t{0});
        std::fill(std::begin(totals_.blocks), std::end(totals_.blocks), uint64_t{0});
        std::fill(std::begin(totals_.apartBegin), std::end(totals_.apartBegin), uint64_t{0});
        for (uint64_t band = 0; band < used_; ++band) {
            const uint64_t* summary = job_.count.summary + band * (256 + 512);
            for (uint32_t v = 0; v < 256; ++v) totals_.level[v] += summary[v];
            if (kExact)
                for (uint32_t i = 0; i < 512; ++i) totals_.blocks[i] |= summary[256 + i];
        }
        totals_.apart = nullptr;
        totals_.apartTotal = 0;
        if (!kExact) return;
        const Counts& c = job_.count;
        uint64_t perLevel[256] = {};
        for (uint64_t band = 0; band < used_; ++band)
            for (uint64_t i = 0; i < c.apartCount[band]; ++i) ++perLevel[c.apart[band * c.apartPerBand + i].level];
        for (uint32_t i = 0; i < 256; ++i) totals_.apartBegin[i + 1] = totals_.apartBegin[i] + perLevel[255 - i];
        totals_.apartTotal = totals_.apartBegin[256];
        totals_.apart = c.apart + used_ * c.apartPerBand;
        uint64_t at[256];
        for (uint32_t i = 0; i < 256; ++i) at[255 - i] = totals_.apartBegin[i];
        for (uint64_t band = 0; band < used_; ++band)
            for (uint64_t i = 0; i < c.apartCount[band]; ++i) {
                const Apart& a = c.apart[band * c.apartPerBand + i];
                totals_.apart[at[a.level]++] = a;
            }
    }

    // The classes walked in rank order (equalize_walk.cpp). Levels go as
    // steps (exact classes, from AVX2 up, rows wide enough) where each
    // level is cut by few share boundaries.
    bool Walk() {
        simdLevel_ = ImgSimdLevel();
        const bool stepsFit = kExact && StepsInForce(simdLevel_) && job_.frame.w >= kStepMinWidth;
        WalkClasses<kExact>(job_, totals_, stepsFit, table_, &steps_, stepClass_, &walked_);
        job_.cuts.straddling = walked_.cut;
        job_.cuts.straddlingClass = walked_.straddlingClass;
        return true;
    }

    // Per band and cut class: its first rank in the band, the entry it
    // starts with there (its level, or the cut class's own entry to follow
    // it pixel by pixel), its next item (listed classes); per cut class its
    // tracked number.
    bool MakeSecondPass() {
        const uint64_t sc = walked_.cut;
        Follow& f = job_.follow;
        uint64_t* perBand = scratch_.perBand.Get(2 * used_ * sc + used_ * sc / 4 + 1);
        f.rooms = scratch_.follows.Get(used_ * f.Lay(sc));
        f.events = scratch_.events.Get(used_ * kBandEvents);
        if (!perBand || !f.rooms || !f.events) return false;
        uint64_t* bandRank = perBand;
        uint64_t* bandEnd = bandRank + used_ * sc;
        uint16_t* bandState = reinterpret_cast<uint16_t*>(bandEnd + used_ * sc);
        FollowCutClasses(bandRank, bandEnd, bandState);
        f.bandRank = bandRank;
        f.bandEnd = bandEnd;
        f.bandState = bandState;
        f.simdLevel = simdLevel_;
        job_.cuts.trackedOf = trackedOf_;
        if (itemBegin_[sc]) {
            f.items = scratch_.items.Get(itemBegin_[sc]);
            if (!f.items) return false;
        }
        return true;
    }

    // Each cut class's state per band: a class ranked by position goes
    // through its cursor only where a share boundary falls among its
    // pixels in the band and no block events follow it.
    void FollowCutClasses(uint64_t* bandRank, uint64_t* bandEnd, uint16_t* bandState) {
        const uint64_t sc = walked_.cut;
        const Counts& c = job_.count;
        const uint32_t* cls = walked_.straddlingClass;
        uint64_t itemCount = 0;
        // The cut classes' counters and entries (where the table holds
        // them) are asked for first, all at once: they lie in other
        // threads' caches.
        const bool unwritten = walked_.tableUnwritten;
        for (uint64_t s = 0; s < sc; ++s) {
            if (!unwritten) __builtin_prefetch(table_ + cls[s]);
            for (uint64_t band = 0; band < used_; ++band) __builtin_prefetch(c.counts + band * c.countStride + cls[s]);
        }
        // Ranks asked for rise from class to class and band to band.
        LevelOfRank bandLevel{bounds_, job_.cuts.done};
        for (uint64_t s = 0; s < sc; ++s) {
            const uint32_t k = cls[s];
            const uint16_t entry = unwritten ? static_cast<uint16_t>(kStraddle | kByPosition | s) : table_[k];
            const bool byPosition = entry & kByPosition;
            trackedOf_[s] = -1;
            for (int tier = 0; tier < kTiers; ++tier) {
                const Notes& n = c.notes[tier];
                const uint32_t* found = std::lower_bound(n.tracked, n.tracked + n.count, k);
                if (found != n.tracked + n.count && *found == k) trackedOf_[s] = TrackedAs(tier, static_cast<uint64_t>(found - n.tracked));
            }
            itemBegin_[s] = itemCount;
            uint64_t r = walked_.rankBase[s];
            for (uint64_t band = 0; band < used_; ++band) {
                const uint64_t count = c.counts[band * c.countStride + k];
                bandRank[band * sc + s] = r;
                job_.follow.Next(band)[s] = itemCount;
                const uint8_t first = bandLevel(r);
                const bool follow = !byPosition || (count && first != bandLevel(r + count - 1) && trackedOf_[s] < 0);
                bandState[band * sc + s] = follow ? entry : first;
                r += count;
                bandEnd[band * sc + s] = r;
                if (!byPosition) itemCount += count;
            }
        }
        itemBegin_[sc] = itemCount;
    }

    // The levels written: by steps or by class table, then the listed
    // pixels of cut coarse classes, then the edge pixels ranked apart.
    void SecondPass() {
        const uint64_t sc = walked_.cut;
        if (kExact && walked_.stepsFit) {
            for (uint32_t v = 0; v < 256; ++v) StepPack(steps_, v);
            job_.cuts.steps = &steps_;
            job_.cuts.stepK = walked_.stepK;
            job_.cuts.stepClass = stepClass_;
            NoteRoad(Road::kSteps);
            PoolParallelFor(StepRows, &job_, used_);
        } else {
            NoteRoad(kExact ? Road::kExact : Road::kCoarse);
            PoolParallelFor(LevelRows<kExact>, &job_, used_);
        }
        if (itemBegin_[sc]) {
            StraddleJob sj{bounds_, itemBegin_, walked_.rankBase, job_.follow.items, job_.frame.pixels};
            // A frame of one band keeps this on the calling thread too.
            if (used_ > 1) PoolParallelFor(StraddleRows, &sj, sc);
            else StraddleRows(&sj, 0, sc);
        }
        const Apart* apart = totals_.apart;
        for (uint64_t i = 0; i < totals_.apartTotal; ++i) job_.frame.pixels[apart[i].place] = apart[i].out;
    }

    Scratch& scratch_;
    const Sample& sample_;
    Job job_{};
    uint64_t used_, wu_;
    uint64_t bounds_[257];
    uint16_t* table_ = nullptr;
    Totals totals_;
    int32_t simdLevel_ = 0;
    Walked walked_;
    StepTables steps_;
    StepClass stepClass_[kMaxStraddle];
    int32_t trackedOf_[kMaxStraddle];
    uint64_t itemBegin_[kMaxStraddle + 1];
};

int32_t FlattenGray8With(Scratch& scratch, uint8_t* pixels, int32_t w, int32_t h, uint64_t stride) {
    Sample sample;
    ChooseClasses(pixels, w, h, stride, scratch, &sample);
    if (sample.exact) return Flatten8<true>(scratch, sample, pixels, w, h, stride).Run();
    return Flatten8<false>(scratch, sample, pixels, w, h, stride).Run();
}

}  // namespace

int32_t FlattenGray8(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride) {
    thread_local Scratch scratch;
    if (ReleaseAsked(&scratch.releaseSeen)) scratch.KeepOrRelease(false);
    const int32_t done = FlattenGray8With(scratch, pixels, w, h, stride);
    scratch.KeepOrRelease(done != 0);
    return done;
}

void SetBandPixelsForTesting(uint64_t pixels) { g_BandPixels.store(pixels); }
uint64_t LastBandsForTesting() { return g_LastBands.load(); }

// 8-bit grey images that FlattenGray8 takes.
bool RanksByClasses(int32_t format, int32_t width, int32_t height) {
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return format == kImgGray8 && width >= 3 && height >= 3 && n >= 256 && n < uint64_t{1} << 32;
}

}  // namespace equalize

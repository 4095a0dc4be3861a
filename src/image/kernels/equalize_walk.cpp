// The walk of 8-bit equalisation between its passes: the classes in rank
// order (levels from the top, within a level greater neighbourhoods
// first), each taking the next ranks. A class whose first and last rank
// fall into one share takes that share's level; one that a share boundary
// cuts becomes a cut class, whose pixels the second pass ranks one by one.
// Where every level is cut by few boundaries, the walk also builds the
// step tables by which the second pass goes without a class table.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "image/kernels/equalize_passes.h"
#include "image/kernels/equalize_steps.h"
#include "image/pool.h"

namespace equalize::flat8 {
namespace {

// Coarse classes lie a level's row apart (a << 8 | v), so their totals are
// gathered for sixteen levels at a time: one cache line of each band's
// counters per class a, all asked for at once, into a table by level that
// the walk then reads in its own order.
constexpr uint32_t kChunkLevels = 16;

template <bool kExact>
class Walk {
public:
    Walk(const Job& job, Totals& totals, uint16_t* table, StepTables* steps, StepClass* stepClass, Walked* walked)
        : job_(job), t_(totals), table_(table), steps_(*steps), stepClass_(stepClass), w_(*walked) {}

    // Walks levels top .. bottom, whose ranks begin where the levels above
    // them end; the step tables are cleared first unless the caller did.
    void Run(bool stepsFit, uint32_t top = 255, uint32_t bottom = 0, bool clearSteps = true) {
        w_.cut = 0;
        w_.stepK = 0;
        w_.stepsFit = stepsFit;
        w_.tableUnwritten = false;
        above_[256] = 0;
        for (uint32_t v = 256; v-- > 0;) above_[v] = above_[v + 1] + t_.level[v] + t_.apartBegin[255 - v + 1] - t_.apartBegin[255 - v];
        rank_ = above_[top + 1];
        if (w_.stepsFit) {
            if (clearSteps) ClearSteps(steps_);
            stepsSure_ = StepsSure();
            w_.tableUnwritten = stepsSure_;
        }
        uint32_t chunkBase = 256;  // the first level of the gathered chunk (coarse classes)
        for (uint32_t v = top + 1; v-- > bottom;) {
            if (!kExact && v / kChunkLevels * kChunkLevels != chunkBase) {
                chunkBase = v / kChunkLevels * kChunkLevels;
                GatherChunk(chunkBase);
            }
            if constexpr (kExact) WalkLevel(v);
            else WalkCoarseLevel(v, chunk_ + (v - chunkBase) * (kSat + 1));
        }
    }

    static void ClearSteps(StepTables& steps) {
        std::fill(&steps.lo[0][0], &steps.lo[0][0] + sizeof steps.lo, uint8_t{0});
        std::fill(&steps.hs[0][0], &steps.hs[0][0] + sizeof steps.hs, kStepSettled);
        std::fill(&steps.cls[0][0], &steps.cls[0][0] + sizeof steps.cls, uint8_t{0});
    }

private:
    // The walk gives a level a step slot for each share boundary that falls
    // inside its ranks at most: where no level holds more than kMaxSteps,
    // the levels are sure to go as steps, and only the cut classes'
    // entries of the table are needed.
    bool StepsSure() const {
        const uint64_t* bounds = job_.cuts.bounds;
        uint32_t b = 1;
        for (uint32_t v = 256; v-- > 0;) {
            while (b < 256 && bounds[b] <= above_[v + 1]) ++b;
            uint32_t inside = 0;
            for (uint32_t i = b; i < 256 && bounds[i] < above_[v]; ++i) ++inside;
            if (inside > kMaxSteps) return false;
        }
        return true;
    }

    // A class's entry, in the table and in each band's copy: only classes
    // that hold pixels get one, and only they are looked up. Where the
    // levels go as steps for sure, none is looked up (a cut class's entry
    // follows from its number): the entries of cut classes, each at random
    // in half a megabyte, missed the cache of a cold frame, and each such
    // store held up the walk's stores behind it.
    void Put(uint32_t k, uint16_t e) {
        if (stepsSure_) return;
        table_[k] = e;
        if (job_.cuts.tables && !job_.cuts.copyTable)
            for (uint64_t band = 0; band < job_.frame.bands; ++band) job_.cuts.tables[band * job_.cuts.classes + k] = e;
    }

    void GatherChunk(uint32_t v0) {
        const Counts& c = job_.count;
        // The chunk's lines asked for at once: with several bands most lie
        // in other threads' caches, and loads asked for together wait for
        // them together.
        for (uint32_t a = 0; a <= kSat; ++a)
            for (uint64_t band = 0; band < job_.frame.bands; ++band) __builtin_prefetch(c.counts + band * c.countStride + (a << 8 | v0));
        for (uint32_t a = 0; a <= kSat; ++a) {
            uint32_t sum[kChunkLevels] = {};
            for (uint64_t band = 0; band < job_.frame.bands; ++band) {
                const uint32_t* counts = c.counts + band * c.countStride + (a << 8 | v0);
                for (uint32_t i = 0; i < kChunkLevels; ++i) sum[i] += counts[i];
            }
            for (uint32_t i = 0; i < kChunkLevels; ++i) chunk_[i * (kSat + 1) + a] = sum[i];
        }
    }

    // The classes of level v, greatest first, with their totals: fn(class,
    // s, total); skipped(0) stands for the empty classes below the last
    // block that holds any (those between blocks need nothing: the next
    // block's first class ranks the edge pixels above it). Empty classes
    // are passed over unless pending(s) says that edge pixels ranked apart
    // may lie above class s; passed(sum) takes the ranks of a run of a
    // block's classes at once where none of them needs a step or an entry,
    // and rest() those of the level's blocks left. Exact classes only:
    // coarse ones go by WalkCoarseLevel.
    template <class Fn, class Skipped, class Pending, class Passed, class Rest>
    void LevelClasses(uint32_t v, Fn&& fn, Skipped&& skipped, Pending&& pending, Passed&& passed, Rest&& rest) {
        if constexpr (kExact) {
            // Most classes are empty: eight sums whose classes lie together
            // (the swizzle keeps them so) are passed over at once where none
            // holds a pixel. The blocks that hold any are listed first from
            // their bits (in walk order), so that the walk neither tests nor
            // mispredicts the many empty ones; the last block (the saturated
            // and set-apart classes) is always walked.
            const uint32_t swizzle = Swizzle(v), flip = swizzle >> 3;  // block g's classes lie at block g ^ flip
            uint8_t list[128];
            uint32_t listed = 0;
            for (int word = 1; word >= 0; --word) {
                uint64_t m = t_.blocks[2 * v + static_cast<uint32_t>(word)] | (word == 1 ? uint64_t{1} << 63 : 0);
                while (m) {
                    const uint32_t top = 63 - static_cast<uint32_t>(std::countl_zero(m));
                    m &= ~(uint64_t{1} << top);
                    list[listed++] = static_cast<uint8_t>(64 * static_cast<uint32_t>(word) + top);
                }
            }
            // The listed blocks' counters asked for first: they lie in the
            // caches of the threads that counted them, and loads asked for
            // together wait for them together.
            const Counts& c = job_.count;
            for (uint32_t i = 0; i < listed; ++i)
                for (uint64_t band = 0; band < job_.frame.bands; ++band)
                    __builtin_prefetch(c.counts + band * c.countStride + (v << 10 | 8 * (list[i] ^ flip)));
            uint32_t total[8];
            // Block g's classes lo .. hi that hold pixels, greatest first.
            const auto heldClasses = [&](uint32_t g, uint32_t hi, uint32_t lo) {
                uint32_t held = 0;
                for (uint32_t i = lo - 8 * g; i <= hi - 8 * g; ++i) held |= static_cast<uint32_t>(total[i ^ (swizzle & 7)] != 0) << i;
                while (held) {
                    const uint32_t i = 31 - static_cast<uint32_t>(std::countl_zero(held));
                    held &= ~(1u << i);
                    const uint32_t s = 8 * g + i;
                    fn(ExactClass(v, s), s, total[(s ^ swizzle) & 7]);
                }
            };
            for (uint32_t i = 0; i < listed; ++i) {
                if (rest()) return;
                const uint32_t g = list[i], b = g ^ flip;
                std::fill(total, total + 8, 0u);
                for (uint64_t band = 0; band < job_.frame.bands; ++band) {
                    const uint32_t* counts = c.counts + band * c.countStride + (v << 10 | 8 * b);
                    for (uint32_t j = 0; j < 8; ++j) total[j] += counts[j];
                }
                const uint32_t top = std::min(8 * g + 7, kExactSat);  // the last block's slots past kExactSat are not classes
                // The pixels of classes lo .. hi: passed at once where none
                // needs a step or an entry, else class by class.
                const auto run = [&](uint32_t hi, uint32_t lo) {
                    uint64_t sum = 0;
                    if (hi - lo == 7) {
                        // A whole block, most runs: its classes in the order
                        // they lie, a sum of fixed length.
                        for (uint32_t i = 0; i < 8; ++i) sum += total[i];
                    } else {
                        for (uint32_t i = lo - 8 * g; i <= hi - 8 * g; ++i) sum += total[i ^ (swizzle & 7)];
                    }
                    if (sum && !passed(sum)) heldClasses(g, hi, lo);
                };
                if (!pending(8 * g)) {
                    run(top, 8 * g);  // most blocks are passed whole
                    continue;
                }
                // Edge pixels ranked apart lie among the block's classes.
                // The classes above the next of them go as a run; the class
                // below it (empty or not) goes by fn, which places the edge
                // pixels above it first; and so on down the block. Passed
                // runs keep noise's 765 such blocks a walk from going class
                // by class (a third of its walk).
                for (uint32_t hi = top;;) {
                    uint32_t lo = hi + 1;
                    while (lo > 8 * g && !pending(lo - 1)) --lo;
                    if (lo <= hi) run(hi, lo);
                    if (lo == 8 * g) break;
                    const uint32_t s = lo - 1;
                    fn(ExactClass(v, s), s, total[(s ^ swizzle) & 7]);
                    if (s == 8 * g) break;
                    hi = s - 1;
                }
            }
            if (list[listed - 1] > 0) skipped(0);
        }
    }

    // Level v's coarse classes (from `coarse`, per a), greatest first. A
    // class inside the current share takes its level with one store, empty
    // ones too (no pixel looks theirs up): no test of the count, no look-up
    // of the level. Only a class that reaches the share's end goes the long
    // way: there the share changes, or a boundary cuts the class.
    void WalkCoarseLevel(uint32_t v, const uint32_t* coarse) {
        const uint64_t* bounds = job_.cuts.bounds;
        const uint64_t done = job_.cuts.done;
        uint8_t level = level_(rank_);
        uint64_t end = rank_ >= done ? UINT64_MAX : bounds[level_.j + 1];  // first rank of the next share
        for (uint32_t a = kSat + 1; a-- > 0;) {
            const uint64_t c = coarse[a];
            const uint32_t k = a << 8 | v;
            if (rank_ + c < end) {
                table_[k] = level;
                rank_ += c;
                continue;
            }
            if (level == level_(rank_ + c - 1)) {
                table_[k] = level;
            } else {
                table_[k] = static_cast<uint16_t>(kStraddle | (a == kSat ? kByPosition : 0) | w_.cut);
                w_.straddlingClass[w_.cut] = k;
                w_.rankBase[w_.cut] = rank_;
                ++w_.cut;
            }
            rank_ += c;
            level = level_(rank_);
            end = rank_ >= done ? UINT64_MAX : bounds[level_.j + 1];
        }
    }

    // Level v's exact classes, and its edge pixels ranked apart among them.
    void WalkLevel(uint32_t v) {
        const uint64_t* bounds = job_.cuts.bounds;
        uint32_t slots = 0;
        const auto slot = [&](uint32_t u, uint64_t cut) {
            if (slots == kMaxSteps) {
                w_.stepsFit = false;
                return;
            }
            steps_.lo[slots][v] = static_cast<uint8_t>(u & 0xFF);
            steps_.hs[slots][v] = static_cast<uint8_t>(u >> 8 | kStepSettled);
            steps_.cls[slots][v] = static_cast<uint8_t>(cut);
            ++slots;
        };
        if (w_.stepsFit) {
            steps_.base[v] = level_(rank_);
            while (boundary_ < 256 && bounds[boundary_] <= rank_) ++boundary_;
        }
        // A level without pixels passes no class and no boundary.
        if (above_[v] == above_[v + 1]) {
            if (kExact) Put(ExactClass(v, kApartSlot), 0);
            return;
        }
        Apart* apart = t_.apart;
        uint64_t a = t_.apartBegin[255 - v];
        const uint64_t a1 = t_.apartBegin[255 - v + 1];
        // By F, greater first, then by position (a sort that needs no
        // memory of its own: a stable one takes some at every level).
        std::sort(apart + a, apart + a1, [](const Apart& x, const Apart& y) { return x.f != y.f ? x.f > y.f : x.place < y.place; });
        // Edge pixels ranked apart whose F lies above 15 s (those of F 15 s
        // + 1 .. 15 s + 14 come before the class of s): one class per F,
        // ranked by position.
        const auto apartAbove = [&](uint32_t s) {
            while (a < a1 && apart[a].f > 15 * s) {
                uint64_t e = a;
                while (e < a1 && apart[e].f == apart[a].f) ++e;
                for (; a < e; ++a) apart[a].out = level_(rank_++);
            }
        };
        LevelClasses(
            v,
            [&](uint32_t k, uint32_t s, uint64_t c) {
                if (kExact && s != kExactSat) apartAbove(s);
                if (c == 0) return;
                const uint8_t first = level_(rank_);
                const uint64_t cut = w_.cut;
                if (w_.stepsFit) {
                    // Boundaries up to the class's first rank: passed below
                    // s + 1; inside it: below s, and it is cut.
                    for (; boundary_ < 256 && bounds[boundary_] <= rank_; ++boundary_) slot(s + 1, 0);
                    if (boundary_ < 256 && bounds[boundary_] < rank_ + c) {
                        stepClass_[cut] = StepClass{static_cast<uint8_t>(v), static_cast<uint8_t>(slots), 0, first, static_cast<uint16_t>(s)};
                        for (; boundary_ < 256 && bounds[boundary_] < rank_ + c; ++boundary_) slot(s, cut);
                        stepClass_[cut].count = static_cast<uint8_t>(slots - stepClass_[cut].first);
                    }
                }
                if (first == level_(rank_ + c - 1)) {
                    Put(k, first);
                } else {
                    const bool byPosition = kExact || k >> 8 == kSat;
                    Put(k, static_cast<uint16_t>(kStraddle | (byPosition ? kByPosition : 0) | cut));
                    w_.straddlingClass[cut] = k;
                    w_.rankBase[cut] = rank_;
                    ++w_.cut;
                }
                rank_ += c;
            },
            apartAbove, [&](uint32_t s) { return a < a1 && apart[a].f > 15 * s; },
            // Where the levels are sure to go as steps, a block of classes
            // that no share boundary cuts needs no entry and no slot: its
            // ranks are passed at once.
            [&](uint64_t sum) {
                if (!stepsSure_ || !w_.stepsFit) return false;
                if (boundary_ < 256 && bounds[boundary_] < rank_ + sum) return false;
                rank_ += sum;
                return true;
            },
            // So is the rest of the level once no boundary falls among its
            // ranks left (past its last boundary, about half the blocks of
            // a level of noise): its edge pixels ranked apart left all take
            // the share's level.
            [&] {
                if (!stepsSure_ || !w_.stepsFit) return false;
                if (boundary_ < 256 && bounds[boundary_] < above_[v]) return false;
                const uint8_t level = level_(rank_);
                for (; a < a1; ++a) apart[a].out = level;
                rank_ = above_[v];
                return true;
            });
        if (kExact) Put(ExactClass(v, kApartSlot), 0);  // mended after the second pass
        // Boundaries among the last edge pixels ranked apart pass no class
        // of the level: they need no slot.
        w_.stepK = std::max(w_.stepK, slots);
    }

    const Job& job_;
    Totals& t_;
    uint16_t* table_;
    StepTables& steps_;
    StepClass* stepClass_;
    Walked& w_;
    LevelOfRank level_{job_.cuts.bounds, job_.cuts.done};
    uint64_t rank_ = 0;
    uint32_t boundary_ = 1;  // the next share boundary, bounds[boundary_]
    bool stepsSure_ = false;
    uint64_t above_[257];  // level v's ranks are above_[v + 1] .. above_[v] - 1
    uint32_t chunk_[kExact ? 1 : kChunkLevels * (kSat + 1)];
};

// The walk of a frame of several bands in two halves of the levels
// (255 .. split and split - 1 .. 0), one a thread: each reads every band's
// counters of its levels, half of them from another thread's cache. Each
// half numbers its cut classes from 0 (in its own list of step classes);
// the halves are then joined.
template <bool kExact>
struct Halves {
    const Job* job;
    Totals* totals;
    uint16_t* table;
    StepTables* steps;
    bool stepsFit;
    uint32_t split;
    Walked walked[2];
    StepClass stepClass[2][kMaxStraddle];
};
template <bool kExact>
void WalkHalves(void* ctx, uint64_t first, uint64_t count) {
    Halves<kExact>& h = *static_cast<Halves<kExact>*>(ctx);
    for (uint64_t i = first; i < first + count; ++i)
        Walk<kExact>(*h.job, *h.totals, h.table, h.steps, h.stepClass[i], &h.walked[i])
            .Run(h.stepsFit, i == 0 ? 255 : h.split - 1, i == 0 ? h.split : 0, false);
}

// The first level of the upper half, so that the halves take about as
// long. The coarse walk passes every class of every level: half the
// levels each. The exact walk passes only the blocks of classes that hold
// pixels, and levels without any at once: half the pixels each (a noisy
// frame's levels seldom reach the top, and a camera's peak in the middle).
template <bool kExact>
uint32_t SplitLevel(const Totals& totals) {
    if constexpr (!kExact) return 128;
    uint64_t all = 0;
    for (uint32_t v = 0; v < 256; ++v) all += totals.level[v];
    uint64_t above = 0;
    uint32_t split = 255;
    for (; split > 1; --split) {
        above += totals.level[split];
        if (2 * above >= all) break;
    }
    return split;
}

}  // namespace

template <bool kExact>
void WalkClasses(const Job& job, Totals& totals, bool stepsFit, uint16_t* table, StepTables* steps, StepClass* stepClass,
                 Walked* walked) {
    if (job.frame.bands < 2) {
        Walk<kExact>(job, totals, table, steps, stepClass, walked).Run(stepsFit);
        return;
    }
    if (stepsFit) Walk<kExact>::ClearSteps(*steps);
    Halves<kExact> halves{&job, &totals, table, steps, stepsFit, SplitLevel<kExact>(totals), {}, {}};
    PoolParallelFor(WalkHalves<kExact>, &halves, 2);
    // The lower half's cut classes follow the upper half's: their numbers
    // (in the table entries' low byte and in the step tables' slots; 255
    // at most in all) move up. Each band's copy of the table takes its cut
    // classes' entries as its second pass starts.
    *walked = halves.walked[0];
    const Walked& lower = halves.walked[1];
    const uint64_t up = walked->cut;
    std::copy(halves.stepClass[0], halves.stepClass[0] + up, stepClass);
    for (uint64_t s = 0; s < lower.cut; ++s) {
        const uint32_t k = lower.straddlingClass[s];
        walked->straddlingClass[up + s] = k;
        walked->rankBase[up + s] = lower.rankBase[s];
        if (!lower.tableUnwritten) table[k] = static_cast<uint16_t>(table[k] + up);
        const StepClass& c = halves.stepClass[1][s];
        stepClass[up + s] = c;
        if (walked->stepsFit && lower.stepsFit)
            for (uint32_t i = c.first; i < c.first + c.count; ++i) steps->cls[i][c.level] = static_cast<uint8_t>(steps->cls[i][c.level] + up);
    }
    walked->cut += lower.cut;
    walked->stepsFit = walked->stepsFit && lower.stepsFit;
    walked->tableUnwritten = walked->tableUnwritten && lower.tableUnwritten;
    walked->stepK = std::max(walked->stepK, lower.stepK);
}
template void WalkClasses<true>(const Job&, Totals&, bool, uint16_t*, StepTables*, StepClass*, Walked*);
template void WalkClasses<false>(const Job&, Totals&, bool, uint16_t*, StepTables*, StepClass*, Walked*);

}  // namespace equalize::flat8

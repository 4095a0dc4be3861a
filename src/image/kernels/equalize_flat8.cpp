// The 8-bit road of equalisation: the choice of coarse or exact classes
// from a sample of rows, then the walk of the classes in rank order between
// the passes, which gives each class its level or marks it cut, builds the
// step tables, the cut classes' state per band and the blocks where a
// tracked class changes level.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image/kernels/equalize_passes.h"
#include "image/kernels/equalize_flatten.h"
#include "image/kernels/equalize_steps.h"
#include "image/pool.h"
#include "image/simd_level.h"

namespace equalize {
namespace flat8 {
namespace {

// Rows of the sample that picks the class resolution.
constexpr uint64_t kSampleRows = 8;

// Sample parts that mark their classes on the pool's threads, each in a
// bitmap of its own.
constexpr uint64_t kSampleParts = 4;

// Whether exact classes suit the image, judged from a sample of its inner
// rows: they do unless most pixels of the sample (other than saturated
// ones) have a class of their own (noise), whose counters would not stay
// in cache. Then the classes
// that hold many of the sample's pixels are the ones to note every few
// rows (ascending), and runs are looked for where the sample has long ones.
// The sample's rows are classed and marked in parts on the pool; the
// classes seen are those of any part's bitmap.
bool ChooseExact(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, uint32_t* tracked,
                 uint64_t* trackedCount, bool* runs, bool* repeats) {
    *trackedCount = 0;
    *runs = false;
    *repeats = true;
    if (w < kBlock + 2) return false;
    const uint64_t wu = static_cast<uint64_t>(w), rows = std::min<uint64_t>(kSampleRows, static_cast<uint64_t>(h) - 2);
    // More parts than threads: the caller takes those of a worker that is
    // slow to wake.
    const uint64_t parts = g_PoolThreadCount.load() > 1 ? std::min<uint64_t>(rows, kSampleParts) : 1;
    constexpr uint64_t kWords = kExactClasses / 64;
    bool freshSeen = false, freshCount = false;
    uint64_t* seen = scratch.seen.Get(parts * kWords, &freshSeen);
    uint16_t* count = scratch.sample.Get(kExactClasses, &freshCount);
    uint32_t* idx = scratch.sampleIdx.Get(rows * wu);
    uint16_t* column = scratch.column.Get(parts * wu);
    // Both are cleared when made and kept clear: a call clears its bitmaps
    // whole and the counts it made.
    if (seen && freshSeen) std::fill(seen, seen + parts * kWords, uint64_t{0});
    if (count && freshCount) std::fill(count, count + kExactClasses, uint16_t{0});
    if (!seen || !count || !idx || !column) return false;
    struct PartTotals {
        uint64_t starts, saturated;
    } totals[kSampleParts] = {};
    auto mark = [&](uint64_t first, uint64_t number) {
        for (uint64_t part = first; part < first + number; ++part) {
            uint64_t* bits = seen + part * kWords;
            uint64_t starts = 0, saturated = 0;
            for (uint64_t done = part * rows / parts; done < (part + 1) * rows / parts; ++done) {
                const uint64_t y = 1 + done * (static_cast<uint64_t>(h) - 2) / rows;
                const uint8_t* row = pixels + y * stride;
                uint32_t* out = idx + done * wu;
                ExactInner(row - stride, row, row + stride, w, out, column + part * wu);
                for (int32_t x = 1; x + 1 < w; ++x) {
                    const uint32_t k = out[x];
                    starts += x == 1 || k != out[x - 1];
                    saturated += ((k & 1023) ^ Swizzle(k >> 10)) == kExactSat;
                    bits[k >> 6] |= uint64_t{1} << (k & 63);
                }
            }
            totals[part] = PartTotals{starts, saturated};
        }
    };
    PoolParallelRun(parts, mark);
    uint64_t starts = 0, saturated = 0, distinct = 0;
    const uint64_t n = rows * (wu - 2), done = rows;
    for (uint64_t part = 0; part < parts; ++part) starts += totals[part].starts, saturated += totals[part].saturated;
    // The saturated classes (often half of a noisy frame) say nothing of
    // the others' number.
    const auto anyPart = [&](uint64_t word) {
        uint64_t any = seen[word];
        for (uint64_t part = 1; part < parts; ++part) any |= seen[part * kWords + word];
        return any;
    };
    for (uint64_t i = 0; i < kWords; ++i) distinct += BitsSet(anyPart(i));
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t k = ExactClass(v, kExactSat);
        distinct -= anyPart(k >> 6) >> (k & 63) & 1;
    }
    std::fill(seen, seen + parts * kWords, uint64_t{0});
    const bool exact = distinct * 4 <= (n - saturated) * 3;
    // Runs of one class (flat areas) long enough to count and write run by
    // run.
    *runs = starts * kRunLength < n;
    // Neighbours that share a class more than now and then (coarse
    // classes): counted in four tables in turn.
    *repeats = starts * 8 < n * 7;
    const auto each = [&](auto&& fn) {
        for (uint64_t i = 0; i < done; ++i)
            for (int32_t x = 1; x + 1 < w; ++x) fn(idx[i * wu + static_cast<uint64_t>(x)]);
    };
    if (exact) {
        // Classes of more than about a 4096th of the pixels.
        each([&](uint32_t k) { count[k] = static_cast<uint16_t>(std::min(count[k] + 1, 65535)); });
        const uint32_t least = static_cast<uint32_t>(std::max<uint64_t>(4, n / 4096));
        each([&](uint32_t k) {
            if (count[k] >= least && *trackedCount < kMaxTracked) tracked[(*trackedCount)++] = k;
            count[k] = 0;
        });
        std::sort(tracked, tracked + *trackedCount);
    }
    return exact;
}

// Sorts n edge pixels ranked apart by F, greater first, keeping their order
// among equal F; `room` holds n more. Few go by insertion, more in two
// passes of a byte of F each.
void SortApartByF(Apart* a, Apart* room, uint64_t n) {
    if (n <= 32) {
        for (uint64_t i = 1; i < n; ++i) {
            const Apart x = a[i];
            uint64_t j = i;
            for (; j > 0 && a[j - 1].f < x.f; --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return;
    }
    Apart* from = a;
    Apart* to = room;
    for (uint32_t shift = 0; shift < 16; shift += 8) {
        uint64_t at[257] = {};
        const auto key = [&](const Apart& x) { return (0xFFFFu - x.f) >> shift & 0xFFu; };
        for (uint64_t i = 0; i < n; ++i) ++at[key(from[i]) + 1];
        for (uint32_t k = 0; k < 256; ++k) at[k + 1] += at[k];
        for (uint64_t i = 0; i < n; ++i) to[at[key(from[i])]++] = from[i];
        std::swap(from, to);
    }
}

}  // namespace
}  // namespace flat8

namespace {

using namespace flat8;

// Flattens an 8-bit grey image of at least 3 x 3 and fewer than 2^32 pixels
// (row y at pixels + y * stride) with equal shares, in place, in exact or
// coarse classes; `tracked` (ascending) are noted every few rows; with
// `runs` (exact classes) rows of long runs of one class are counted and
// written run by run; with `repeats` (coarse classes) counted in four
// tables in turn rather than two. 0 when memory runs out (image unchanged).
template <bool kExact>
int32_t FlattenGray8As(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, const uint32_t* tracked,
                       uint64_t trackedCount, bool runs, bool repeats) {
    constexpr uint32_t kClasses = kExact ? kExactClasses : kCoarseClasses;
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t wu = static_cast<uint64_t>(w), hu = static_cast<uint64_t>(h);
    const uint64_t threads = std::max<uint64_t>(1, g_PoolThreadCount.load());
    const uint64_t bands = std::min<uint64_t>(hu, threads);
    const uint64_t rowsPerBand = (hu + bands - 1) / bands;
    const uint64_t used = (hu + rowsPerBand - 1) / rowsPerBand;

    // The equal shares, as AssignShares hands them out.
    uint64_t bounds[257];
    const double quantum = static_cast<double>(n) / 256.0;
    double carried = 0.0;
    uint64_t done = 0;
    bounds[0] = 0;
    for (uint32_t j = 0; j <= 255; ++j) {
        carried += quantum;
        const double k = std::trunc(carried);
        carried -= k;
        done += std::min<uint64_t>(static_cast<uint64_t>(k), n - done);
        bounds[j + 1] = done;
    }

    Job job{};
    job.pixels = pixels;
    job.stride = stride;
    job.w = w;
    job.h = h;
    job.rowsPerBand = rowsPerBand;
    // Notes cost about a 32nd of the pixels' own counting.
    job.blockRows = std::max<uint64_t>(1, trackedCount * 32 / wu);
    job.blocksPerBand = (job.rowsPerBand + job.blockRows - 1) / job.blockRows;
    job.countStride = kExact ? kExactClasses : 4 * kCoarseStride;
    bool freshCounts = false;
    job.counts = scratch.counts.Get(used * job.countStride, &freshCounts);
    job.tracked = tracked;
    job.trackedCount = trackedCount;
    // Memory sized by a band's rows is touched whole when made: a band
    // that takes more rows later reaches no fresh page.
    const auto touched = [](auto& kept, uint64_t count) {
        bool fresh = false;
        auto* p = kept.Get(count, &fresh);
        if (p && fresh) std::fill(p, p + count, std::remove_reference_t<decltype(*p)>{});
        return p;
    };
    job.snapshots = touched(scratch.snapshots, std::max<uint64_t>(1, used * job.blocksPerBand * trackedCount));
    job.edges = scratch.edges.Get(2 * used * wu);
    if (kExact) {
        job.idx32 = scratch.idx32.Get(2 * used * (wu + 2 * kIdxPad));
        job.starts = scratch.starts.Get(used * ((wu + 63) / 64));
    } else {
        job.idx16 = scratch.idx16.Get(2 * used * wu);
    }
    job.sub = scratch.sub.Get(3 * used * wu);
    job.column = scratch.column.Get(used * wu);
    job.marks = scratch.marks.Get(used * ((wu + 63) / 64 + 1));
    job.list = scratch.list.Get(used * wu);
    bool freshSummary = false;
    job.summary = scratch.summary.Get(used * (256 + 512), &freshSummary);
    job.blockSums = kExact ? scratch.blockSums.Get(used * 256 * 128) : nullptr;
    job.classes = kClasses;
    // A copy of the table per band (from two on), which the band changes.
    // Coarse tables are small: each band copies the whole table as its
    // second pass starts, into memory its own thread then reads; the many
    // entries of exact classes go to every copy as they are made.
    const bool copies = used > 1;
    uint16_t* table = scratch.tables.Get((copies ? used + 1 : 1) * kClasses);
    job.table = table;
    job.tables = copies ? table + kClasses : nullptr;
    job.copyTable = copies && !kExact;
    job.bounds = bounds;
    job.done = done;
    job.runs = runs;
    job.coarseTables = repeats ? 4 : 2;
    if (kExact) {
        job.apartPerBand = 2 * job.rowsPerBand + 2 * wu;
        job.apart = touched(scratch.apart, 2 * used * job.apartPerBand);
        job.apartCount = scratch.apartCount.Get(used);
        if (!job.apart || !job.apartCount || !job.idx32 || !job.starts || !job.blockSums) return 0;
    }
    if (!job.counts || !job.snapshots || !job.edges || !(job.idx16 || job.idx32) || !job.sub || !job.column || !job.marks ||
        !job.list || !job.summary || !table)
        return 0;
    // Exact counters are cleared by the blocks the band's summary marked in
    // the call before: most of the megabyte a band holds stays empty. Coarse
    // counts leave no such summary.
    job.keptBands = kExact && !freshCounts && !freshSummary ? scratch.keptBands : 0;
    scratch.keptBands = 0;
    if (runs) NoteRoad(Road::kRuns);
    PoolParallelFor(CountRows<kExact>, &job, used);
    if (kExact) scratch.keptBands = std::max(job.keptBands, used);
    // A class's total is summed over the bands where the walk asks; per
    // level its pixels (but those ranked apart) and, for exact classes, the
    // blocks of eight sums that hold any, so that the walks
    // below pass over the many empty classes quickly: from the bands'
    // summaries.
    const auto bandCount = [&](uint64_t band, uint32_t k) -> uint64_t { return job.counts[band * job.countStride + k]; };
    uint64_t levelTotal[256] = {};
    uint64_t blocks[512] = {};
    for (uint64_t band = 0; band < used; ++band) {
        const uint64_t* summary = job.summary + band * (256 + 512);
        for (uint32_t v = 0; v < 256; ++v) levelTotal[v] += summary[v];
        if (kExact)
            for (uint32_t i = 0; i < 512; ++i) blocks[i] |= summary[256 + i];
    }
    // Edge pixels ranked apart (exact classes), by level and F, greater
    // first, then by position.
    Apart* apart = nullptr;
    uint64_t apartTotal = 0;
    uint64_t apartBegin[257] = {};  // per level, greatest first
    if (kExact) {
        uint64_t perLevel[256] = {};
        for (uint64_t band = 0; band < used; ++band)
            for (uint64_t i = 0; i < job.apartCount[band]; ++i) ++perLevel[job.apart[band * job.apartPerBand + i].level];
        for (uint32_t i = 0; i < 256; ++i) apartBegin[i + 1] = apartBegin[i] + perLevel[255 - i];
        apartTotal = apartBegin[256];
        apart = job.apart + used * job.apartPerBand;
        uint64_t at[256];
        for (uint32_t i = 0; i < 256; ++i) at[255 - i] = apartBegin[i];
        for (uint64_t band = 0; band < used; ++band)
            for (uint64_t i = 0; i < job.apartCount[band]; ++i) {
                const Apart& a = job.apart[band * job.apartPerBand + i];
                apart[at[a.level]++] = a;
            }
        // Each level's are sorted by F as the walk comes to it.
    }
    // The classes of level v, greatest first, with their totals: fn(class,
    // s, total); skipped(0) stands for the empty classes below the last
    // block that holds any (those between blocks need nothing: the next
    // block's first class ranks the edge pixels above it); whole(s0, total) may pass those of the block of
    // sums s0 .. s0 + 7 (`total` pixels) at once. Coarse classes take
    // their totals from `coarse` (per a).
    const auto levelClasses = [&](uint32_t v, const uint32_t* coarse, auto&& fn, auto&& skipped, auto&& whole) {
        if constexpr (kExact) {
            (void)coarse;
            // Most classes are empty: eight sums whose classes lie together
            // (the swizzle keeps them so) are passed over at once where
            // none holds a pixel. The blocks that hold any are listed first
            // from their bits (in walk order), so that the walk neither
            // tests nor mispredicts the many empty ones; the last block
            // (the saturated and set-apart classes) is always walked.
            const uint32_t swizzle = Swizzle(v), flip = swizzle >> 3;  // block g's classes lie at block g ^ flip
            uint8_t list[128];
            uint32_t listed = 0;
            for (int word = 1; word >= 0; --word) {
                uint64_t m = blocks[2 * v + static_cast<uint32_t>(word)] | (word == 1 ? uint64_t{1} << 63 : 0);
                while (m) {
                    const uint32_t top = 63 - static_cast<uint32_t>(std::countl_zero(m));
                    m &= ~(uint64_t{1} << top);
                    list[listed++] = static_cast<uint8_t>(64 * static_cast<uint32_t>(word) + top);
                }
            }
            // The listed blocks' totals summed over the bands first, and
            // their counters asked for: they lie in the caches of the
            // threads that counted them, and loads asked for together wait
            // for them together. A block passed whole needs only its total.
            uint32_t blockTotal[128];
            for (uint32_t i = 0; i < listed; ++i) {
                const uint32_t b = list[i] ^ flip;
                blockTotal[i] = 0;
                for (uint64_t band = 0; band < used; ++band) {
                    __builtin_prefetch(job.counts + band * job.countStride + (v << 10 | 8 * b));
                    blockTotal[i] += job.blockSums[band * (256 * 128) + v * 128 + b];
                }
            }
            for (uint32_t i = 0; i < listed; ++i) {
                const uint32_t g = list[i];
                if (g < 127 && whole(8 * g, blockTotal[i])) continue;
                const uint32_t b = g ^ flip;
                uint32_t total[8] = {};
                for (uint64_t band = 0; band < used; ++band) {
                    const uint32_t* c = job.counts + band * job.countStride + (v << 10 | 8 * b);
                    for (uint32_t j = 0; j < 8; ++j) total[j] += c[j];
                }
                for (uint32_t s = std::min(8 * g + 7, kExactSat) + 1; s-- > 8 * g;) fn(ExactClass(v, s), s, total[(s ^ swizzle) & 7]);
            }
            if (list[listed - 1] > 0) skipped(0);
        } else {
            for (uint32_t a = kSat + 1; a-- > 0;) fn(a << 8 | v, a, coarse[a]);
        }
    };
    // Coarse classes lie a level's row apart (a << 8 | v), so their totals
    // are gathered for sixteen levels at a time: one cache line of each
    // band's counters per class a, all asked for at once, into a table by
    // level that the walk then reads in its own order.
    constexpr uint32_t kChunkLevels = 16;
    const auto gatherChunk = [&](uint32_t v0, uint32_t* totals) {
        for (uint32_t a = 0; a <= kSat; ++a) {
            uint32_t sum[kChunkLevels] = {};
            for (uint64_t band = 0; band < used; ++band) {
                const uint32_t* c = job.counts + band * job.countStride + (a << 8 | v0);
                for (uint32_t i = 0; i < kChunkLevels; ++i) sum[i] += c[i];
            }
            for (uint32_t i = 0; i < kChunkLevels; ++i) totals[i * (kSat + 1) + a] = sum[i];
        }
    };

    // When no level is cut by a share boundary, the neighbourhoods decide
    // nothing: every level goes to one share.
    {
        uint8_t lut[256] = {};
        LevelOfRank level{bounds, done};
        uint64_t rank = 0;
        bool cut = false;
        for (uint32_t v = 256; v-- > 0 && !cut;) {
            const uint64_t c = apartBegin[255 - v + 1] - apartBegin[255 - v] + levelTotal[v];
            if (c == 0) continue;
            lut[v] = level(rank);
            cut = level(rank + c - 1) != lut[v];
            rank += c;
        }
        if (!cut) {
            const uint64_t chunks = std::min<uint64_t>(4 * threads, std::max<uint64_t>(1, n >> 16));
            const uint64_t rows = (hu + chunks - 1) / chunks;
            LevelJob levels{pixels, wu, stride, rows, hu, lut};
            NoteRoad(Road::kWholeLevels);
            PoolParallelFor(MapLevelRows, &levels, (hu + rows - 1) / rows);
            return 1;
        }
    }

    // A class's entry, in the table and in each band's copy: only classes
    // that hold pixels get one, and only they are looked up. Where the
    // levels are sure to go as steps (below), only the cut classes' entries
    // are read.
    bool stepsSure = false;
    const auto put = [&](uint32_t k, uint16_t e) {
        if (stepsSure && e < kStraddle) return;
        table[k] = e;
        if (job.tables && !job.copyTable)
            for (uint64_t band = 0; band < used; ++band) job.tables[band * kClasses + k] = e;
    };
    // Classes in rank order: each takes the next ranks; one whose first and
    // last rank get the same level takes that level.
    uint32_t straddlingClass[kMaxStraddle];
    uint64_t rankBase[kMaxStraddle + 1];
    uint64_t sc = 0;
    // The same as steps (exact classes): per level the boundaries among its
    // ranks, each with the sum u below which its pixels have passed it.
    StepTables steps;
    StepClass stepClass[kMaxStraddle];
    uint32_t stepK = 0;
    const int32_t simdLevel = ImgSimdLevel();
    const StepRoad road = StepRoadInForce(simdLevel);
    bool stepsFit = kExact && road != StepRoad::kNone && w >= kStepMinWidth;
    if (stepsFit) {
        std::fill(&steps.lo[0][0], &steps.lo[0][0] + sizeof steps.lo, uint8_t{0});
        std::fill(&steps.hs[0][0], &steps.hs[0][0] + sizeof steps.hs, kStepSettled);
        std::fill(&steps.cls[0][0], &steps.cls[0][0] + sizeof steps.cls, uint8_t{0});
    }
    // The ranks of the levels from v up: level v's are above[v + 1] ..
    // above[v] - 1.
    uint64_t above[257];
    above[256] = 0;
    for (uint32_t v = 256; v-- > 0;) above[v] = above[v + 1] + levelTotal[v] + apartBegin[255 - v + 1] - apartBegin[255 - v];
    // The walk gives a level a step slot for each share boundary that falls
    // inside its ranks at most: where no level holds more than kMaxSteps,
    // the levels go as steps.
    if (stepsFit) {
        stepsSure = true;
        uint32_t b = 1;
        for (uint32_t v = 256; v-- > 0 && stepsSure;) {
            while (b < 256 && bounds[b] <= above[v + 1]) ++b;
            uint32_t inside = 0;
            for (uint32_t i = b; i < 256 && bounds[i] < above[v]; ++i) ++inside;
            stepsSure = inside <= kMaxSteps;
        }
    }
    // The walk goes by ranges of levels, one a thread: a level's first rank
    // is known, and with it the share and the boundary it starts at. Each
    // range numbers its cut classes from 0; they are numbered in rank order
    // once all are walked.
    struct WalkPart {
        uint32_t vHi, vLo;  // levels vHi - 1 down to vLo
        uint64_t sc;
        bool stepsFit;
        uint32_t stepK;
        uint32_t straddlingClass[kMaxStraddle];
        uint64_t rankBase[kMaxStraddle];
        StepClass stepClass[kMaxStraddle];
    };
    constexpr uint64_t kMaxWalkParts = 8;
    WalkPart parts[kMaxWalkParts];
    uint64_t partCount = 0;
    {
        // Ranges of about equal work: exact classes pass over empty blocks
        // of eight at once.
        uint64_t weight[256], all = 0;
        for (uint32_t v = 0; v < 256; ++v) {
            weight[v] = kExact ? 1 + 8 * (BitsSet(blocks[2 * v]) + BitsSet(blocks[2 * v + 1])) : 1;
            all += weight[v];
        }
        const uint64_t want = used > 1 ? std::min<uint64_t>(2 * used, kMaxWalkParts) : 1;
        uint64_t sum = 0;
        uint32_t vHi = 256;
        for (uint32_t v = 256; v-- > 0;) {
            sum += weight[v];
            if (v == 0 || sum * want >= all * (partCount + 1)) {
                parts[partCount].vHi = vHi;
                parts[partCount].vLo = v;
                ++partCount;
                vHi = v;
            }
        }
    }
    const auto walk = [&](WalkPart& part) {
        part.sc = 0;
        part.stepsFit = stepsFit;
        part.stepK = 0;
        LevelOfRank level{bounds, done};
        uint64_t rank = above[part.vHi];
        uint32_t boundary = 1;  // the next share boundary, bounds[boundary]
        uint32_t chunk[kExact ? 1 : kChunkLevels * (kSat + 1)];
        uint32_t chunkBase = 256;  // the first level of the gathered chunk (coarse classes)
        for (uint32_t v = part.vHi; v-- > part.vLo;) {
            uint32_t slots = 0;
            const auto slot = [&](uint32_t u, uint64_t cut) {
                if (slots == kMaxSteps) {
                    part.stepsFit = false;
                    return;
                }
                steps.lo[slots][v] = static_cast<uint8_t>(u & 0xFF);
                steps.hs[slots][v] = static_cast<uint8_t>(u >> 8 | kStepSettled);
                steps.cls[slots][v] = static_cast<uint8_t>(cut);
                ++slots;
            };
            if (part.stepsFit) {
                steps.base[v] = level(rank);
                while (boundary < 256 && bounds[boundary] <= rank) ++boundary;
            }
            // A level without pixels passes no class and no boundary.
            if (above[v] == above[v + 1]) {
                if (kExact) put(ExactClass(v, kApartSlot), 0);
                continue;
            }
            uint64_t a = apartBegin[255 - v];
            const uint64_t a1 = apartBegin[255 - v + 1];
            // By F, greater first, then by position: the bands listed them
            // by position, which a stable sort keeps (in the room of the
            // bands' lists, free once they are gathered).
            SortApartByF(apart + a, job.apart + a, a1 - a);
            // Edge pixels ranked apart whose F lies above 15 s (those of
            // F 15 s + 1 .. 15 s + 14 come before the class of s): one class
            // per F, ranked by position.
            const auto apartAbove = [&](uint32_t s) {
                while (a < a1 && apart[a].f > 15 * s) {
                    uint64_t e = a;
                    while (e < a1 && apart[e].f == apart[a].f) ++e;
                    for (; a < e; ++a) apart[a].out = level(rank++);
                }
            };
            if (!kExact && v / kChunkLevels * kChunkLevels != chunkBase) {
                chunkBase = v / kChunkLevels * kChunkLevels;
                gatherChunk(chunkBase, chunk);
            }
            levelClasses(
                v, chunk + (kExact ? 0 : (v - chunkBase) * (kSat + 1)),
                [&](uint32_t k, uint32_t s, uint64_t c) {
                    if (kExact && s != kExactSat) apartAbove(s);
                    if (c == 0) return;
                    const uint8_t first = level(rank);
                    const uint64_t cut = part.sc;
                    if (part.stepsFit) {
                        // Boundaries up to the class's first rank: passed
                        // below s + 1; inside it: below s, and it is cut.
                        for (; boundary < 256 && bounds[boundary] <= rank; ++boundary) slot(s + 1, 0);
                        if (boundary < 256 && bounds[boundary] < rank + c) {
                            part.stepClass[cut] = StepClass{static_cast<uint8_t>(v), static_cast<uint8_t>(slots), 0, first,
                                                            static_cast<uint16_t>(s)};
                            for (; boundary < 256 && bounds[boundary] < rank + c; ++boundary) slot(s, cut);
                            part.stepClass[cut].count = static_cast<uint8_t>(slots - part.stepClass[cut].first);
                        }
                    }
                    if (first == level(rank + c - 1)) {
                        put(k, first);
                    } else {
                        const bool byPosition = kExact || k >> 8 == kSat;
                        put(k, static_cast<uint16_t>(kStraddle | (byPosition ? kByPosition : 0) | cut));
                        part.straddlingClass[cut] = k;
                        part.rankBase[cut] = rank;
                        ++part.sc;
                    }
                    rank += c;
                },
                apartAbove,
                [&](uint32_t s0, uint64_t t) {
                    // Where the levels go as steps, a block's classes that
                    // no boundary cuts and among which no edge pixel ranks
                    // apart only move the rank on.
                    if (!kExact || !stepsSure || (a < a1 && apart[a].f > 15 * s0)) return false;
                    if (boundary < 256 && bounds[boundary] < rank + t) return false;
                    rank += t;
                    return true;
                });
            if (kExact) put(ExactClass(v, kApartSlot), 0);  // mended after the second pass
            // Boundaries among the last edge pixels ranked apart pass no
            // class of the level: they need no slot.
            part.stepK = std::max(part.stepK, slots);
        }
    };
    auto walkParts = [&](uint64_t first, uint64_t count) {
        for (uint64_t p = first; p < first + count; ++p) walk(parts[p]);
    };
    PoolParallelRun(partCount, walkParts);
    for (uint64_t p = 0; p < partCount; ++p) {
        stepsFit = stepsFit && parts[p].stepsFit;
        stepK = std::max(stepK, parts[p].stepK);
    }
    // The cut classes numbered in rank order, in their entries and steps.
    for (uint64_t p = 0; p < partCount; ++p) {
        const WalkPart& part = parts[p];
        for (uint64_t i = 0; i < part.sc; ++i, ++sc) {
            const uint32_t k = part.straddlingClass[i];
            straddlingClass[sc] = k;
            rankBase[sc] = part.rankBase[i];
            if (p > 0) put(k, static_cast<uint16_t>((table[k] & 0xFF00) | sc));
            if (stepsFit) {
                const StepClass& c = stepClass[sc] = part.stepClass[i];
                for (uint32_t j = c.first; j < c.first + c.count; ++j) steps.cls[j][c.level] = static_cast<uint8_t>(sc);
            }
        }
    }
    job.straddling = sc;
    job.straddlingClass = straddlingClass;

    // Per band and cut class: its first rank in the band, the entry it
    // starts with there (its level, or the cut class's own entry to follow
    // it pixel by pixel), its next item (listed classes); per cut class its
    // tracked number.
    job.bandStride = (sc + 7) / 8 * 8 + 8;
    job.cursorStride = (sc + 7) / 8 * 8 + 8;
    uint64_t* perBand = scratch.perBand.Get(2 * used * sc + used * job.bandStride + used * sc / 4 + 1);
    Cursor* cursors = scratch.cursors.Get(used * job.cursorStride);
    uint64_t* eventRoom = scratch.events.Get(used * kBandEvents);
    if (!perBand || !cursors || !eventRoom) return 0;
    uint64_t* bandRank = perBand;
    uint64_t* next = perBand + used * sc;
    uint64_t* bandEnd = next + used * job.bandStride;
    uint16_t* bandState = reinterpret_cast<uint16_t*>(bandEnd + used * sc);
    int32_t trackedOf[kMaxStraddle];
    uint64_t itemBegin[kMaxStraddle + 1];
    uint64_t itemCount = 0;
    // The cut classes' counters and entries are asked for first, all at
    // once: they lie in other threads' caches.
    for (uint64_t s = 0; s < sc; ++s) {
        __builtin_prefetch(table + straddlingClass[s]);
        for (uint64_t band = 0; band < used; ++band) __builtin_prefetch(job.counts + band * job.countStride + straddlingClass[s]);
    }
    // Ranks asked for rise from class to class and band to band.
    LevelOfRank bandLevel{bounds, done};
    for (uint64_t s = 0; s < sc; ++s) {
        const uint32_t k = straddlingClass[s];
        const bool byPosition = table[k] & kByPosition;
        const uint32_t* found = std::lower_bound(tracked, tracked + trackedCount, k);
        trackedOf[s] = found != tracked + trackedCount && *found == k ? static_cast<int32_t>(found - tracked) : -1;
        itemBegin[s] = itemCount;
        uint64_t r = rankBase[s];
        for (uint64_t band = 0; band < used; ++band) {
            const uint64_t c = bandCount(band, k);
            bandRank[band * sc + s] = r;
            next[band * job.bandStride + s] = itemCount;
            const uint8_t first = bandLevel(r);
            const bool follow = !byPosition || (c && first != bandLevel(r + c - 1) && trackedOf[s] < 0);
            bandState[band * sc + s] = follow ? table[k] : first;
            r += c;
            bandEnd[band * sc + s] = r;
            if (!byPosition) itemCount += c;
        }
    }
    itemBegin[sc] = itemCount;
    job.bandRank = bandRank;
    job.bandState = bandState;
    job.cursors = cursors;
    job.trackedOf = trackedOf;
    job.events = eventRoom;
    if (itemCount) {
        job.items = scratch.items.Get(itemCount);
        if (!job.items) return 0;
        job.next = next;
    }
    if (kExact && stepsFit) {
        for (uint32_t v = 0; v < 256; ++v) StepPack(steps, v);
        job.steps = &steps;
        job.stepRoad = road;
        job.simdLevel = simdLevel;
        job.stepK = stepK;
        job.stepClass = stepClass;
        job.bandEnd = bandEnd;
        job.rowCopies = scratch.rowCopies.Get(2 * used * wu);
        if (!job.rowCopies) return 0;
        NoteRoad(Road::kSteps);
        PoolParallelFor(StepRows, &job, used);
    } else {
        NoteRoad(kExact ? Road::kExact : Road::kCoarse);
        PoolParallelFor(LevelRows<kExact>, &job, used);
    }
    if (itemCount) {
        StraddleJob sj{bounds, done, itemBegin, rankBase, job.items, pixels};
        PoolParallelFor(StraddleRows, &sj, sc);
    }
    for (uint64_t i = 0; i < apartTotal; ++i) pixels[apart[i].place] = apart[i].out;
    return 1;
}

int32_t FlattenGray8With(Scratch& scratch, uint8_t* pixels, int32_t w, int32_t h, uint64_t stride) {
    uint32_t tracked[kMaxTracked];
    uint64_t trackedCount = 0;
    bool runs = false, repeats = true;
    if (ChooseExact(pixels, w, h, stride, scratch, tracked, &trackedCount, &runs, &repeats))
        return FlattenGray8As<true>(pixels, w, h, stride, scratch, tracked, trackedCount, runs, repeats);
    // Coarse classes: the saturated class of every level is noted.
    for (uint32_t v = 0; v < 256; ++v) tracked[v] = kSat << 8 | v;
    return FlattenGray8As<false>(pixels, w, h, stride, scratch, tracked, 256, false, repeats);
}

}  // namespace


int32_t FlattenGray8(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride) {
    thread_local Scratch scratch;
    if (ReleaseAsked(&scratch.releaseSeen)) scratch.KeepOrRelease(false);
    const int32_t done = FlattenGray8With(scratch, pixels, w, h, stride);
    scratch.KeepOrRelease(done != 0);
    return done;
}

// 8-bit grey images that FlattenGray8 takes.
bool RanksByClasses(int32_t format, int32_t width, int32_t height) {
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return format == kImgGray8 && width >= 3 && height >= 3 && n >= 256 && n < uint64_t{1} << 32;
}

}  // namespace equalize

// The first pass of 8-bit equalisation: each band counts its pixels per
// class (run by run along rows of long runs), notes the counts of the
// tracked classes every few rows, lists its edge pixels ranked apart and
// keeps its first and last rows, and sums its counts per level.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "image/kernels/equalize_passes.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace equalize::flat8 {
namespace {

// A row's classes added to their counters: exact classes to one table,
// coarse ones pixel x to table x % `tables` (kCoarseStride apart). Not inlined:
// in the band's loop, whose lambdas take the addresses of its locals, each
// counter's store could be taken to change them, and the bound of the loop
// would be read again at every pixel.
// Exact classes go eight at a time (IndexWords), their indices all
// loaded before any of their counters is written: an index and a counter
// may alias as far as the compiler knows, so one by one each index was
// loaded after the store before it (the call took 7% longer at 0.5 MP).
__attribute__((noinline)) void CountExact(uint32_t* counts, const uint32_t* idx, int32_t w) {
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        const IndexWords<uint32_t, 8> k(idx + x);
        for (int i = 0; i < 8; ++i) ++counts[k[i]];
    }
    for (; x < w; ++x) ++counts[idx[x]];
}
__attribute__((noinline)) void CountCoarse(uint32_t* c0, const uint16_t* idx, int32_t w, uint32_t tables) {
    uint32_t *c1 = c0 + kCoarseStride, *c2 = c1 + kCoarseStride, *c3 = c2 + kCoarseStride;
    int32_t x = 0;
    if (tables == 4) {
        for (; x + 4 <= w; x += 4) {
            ++c0[idx[x]];
            ++c1[idx[x + 1]];
            ++c2[idx[x + 2]];
            ++c3[idx[x + 3]];
        }
    } else {
        // Four indices loaded before their counters are written (which, as
        // far as the compiler knows, could change them).
        for (; x + 4 <= w; x += 4) {
            const uint32_t k0 = idx[x], k1 = idx[x + 1], k2 = idx[x + 2], k3 = idx[x + 3];
            ++c0[k0];
            ++c0[k1];
            ++c0[k2];
            ++c0[k3];
        }
    }
    for (; x < w; ++x) ++c0[idx[x]];
}
// Coarse class k's count over the band's tables.
inline uint32_t CoarseCount(const uint32_t* c0, uint32_t k, uint32_t tables) {
    constexpr uint32_t n = kCoarseStride;
    return c0[k] + (tables == 4 ? c0[k + n] + c0[k + 2 * n] + c0[k + 3 * n] : 0);
}

// The band's coarse tables summed into the first (where there are four),
// and per level its pixels, a level's classes (a << 8 | v) being a row of
// 256 levels apart: the sums run along the rows, level by level in one
// step.
void SummariseCoarse(uint32_t* c0, uint64_t* total, uint32_t tables) {
    uint32_t perLevel[256] = {};  // a band holds fewer than 2^32 pixels
    for (uint32_t a = 0; a <= kSat; ++a) {
        uint32_t* row = c0 + (a << 8);
        if (tables == 4) {
            const uint32_t *row1 = row + kCoarseStride, *row2 = row1 + kCoarseStride, *row3 = row2 + kCoarseStride;
            for (uint32_t v = 0; v < 256; ++v) row[v] += row1[v] + row2[v] + row3[v];
        }
        for (uint32_t v = 0; v < 256; ++v) perLevel[v] += row[v];
    }
    for (uint32_t v = 0; v < 256; ++v) total[v] = perLevel[v];
}

// Word i (counters 2 i and 2 i + 1) of a line of counters. The words are
// loaded one by one: copied to an array, each line went through the stack.
inline uint64_t LineWord(const uint32_t* line, uint32_t i) {
    uint64_t word;
    std::memcpy(&word, line + 2 * i, sizeof word);
    return word;
}

// Bit i set where line i (16 counters) of a level's 1,024 holds a pixel.
// Most lines hold none, and testing them word by word took most of the
// summary's time: in vectors (below) it takes a fifth to a third less at
// AVX2.
inline uint64_t HeldLinesPlain(const uint32_t* row) {
    uint64_t held = 0;
    for (uint32_t line = 0; line < 64; ++line) {
        const auto q = [at = row + 16 * line](uint32_t i) { return LineWord(at, i); };
        held |= static_cast<uint64_t>((((q(0) | q(1)) | (q(2) | q(3))) | ((q(4) | q(5)) | (q(6) | q(7)))) != 0) << line;
    }
    return held;
}
// The same in vectors: a line's counters in 64 / kBytes loads.
struct HeldLinesKernel {
    template <class V>
    static bool Run(const uint32_t* row, uint64_t* held) {
        constexpr uint32_t kLanes = V::kBytes / 4, kAll = (uint32_t{1} << kLanes) - 1;
        uint64_t m = 0;
        for (uint32_t line = 0; line < 64; ++line) {
            const uint32_t* at = row + 16 * line;
            typename V::I any = V::Load(at);
            for (uint32_t i = kLanes; i < 16; i += kLanes) any = V::Or(any, V::Load(at + i));
            m |= static_cast<uint64_t>(V::TopBits32(V::Equal32(any, V::Zero())) != kAll) << line;
        }
        *held = m;
        return true;
    }
};

// Level v's exact classes summarised from the band's counters c0: its
// pixels (those ranked apart included) are returned, its pixels but those
// ranked apart go to total[v], and the blocks of eight sums that hold any
// to blocks[2 v], blocks[2 v + 1].
uint64_t SummariseLevel(const uint32_t* c0, uint32_t v, uint64_t* total, uint64_t* blocks) {
    const uint32_t* row = c0 + (v << 10);
    // Block b holds the classes of sums 8 g .. 8 g + 7, g = b ^ flip: its
    // bit goes to place g, the order of the walk.
    const uint32_t flip = Swizzle(v) >> 3;
    uint64_t sum = 0, bits[2] = {0, 0}, held;
    if (!ImgSimdRun<HeldLinesKernel>(ImgSimdLevel(), row, &held)) held = HeldLinesPlain(row);
    for (; held; held &= held - 1) {
        // Two blocks, a cache line, at a time.
        const uint32_t b = 2 * static_cast<uint32_t>(std::countr_zero(held));
        const auto q = [line = row + 8 * b](uint32_t i) { return LineWord(line, i); };
        for (uint32_t i = 0; i < 2; ++i) {
            // Eight counters as four words of two: the halves' sums come
            // apart exactly, as a band holds fewer than 2^32 pixels.
            const uint64_t both = (q(4 * i) + q(4 * i + 1)) + (q(4 * i + 2) + q(4 * i + 3));
            const uint32_t part = static_cast<uint32_t>(both) + static_cast<uint32_t>(both >> 32);
            sum += part;
            const uint32_t g = (b + i) ^ flip;
            bits[g >> 6] |= static_cast<uint64_t>(part != 0) << (g & 63);
        }
    }
    total[v] = sum - row[kApartSlot ^ Swizzle(v)];
    blocks[2 * v] = bits[0];
    blocks[2 * v + 1] = bits[1];
    return sum;
}

// The band's summary of exact classes (Counts::summary) from its counters,
// which span a megabyte: the levels of the sample are read first, and the
// others only when those do not hold all of the band's `pixels` (every
// pixel adds to one counter), as few contents hold every level.
void SummariseExact(const uint32_t* c0, uint64_t* summary, const uint64_t* sampleLevels, uint64_t pixels) {
    uint64_t* blocks = summary + 256;
    uint64_t seen = 0;
    for (uint32_t v = 0; v < 256; ++v)
        if (sampleLevels[v >> 6] >> (v & 63) & 1) seen += SummariseLevel(c0, v, summary, blocks);
    for (uint32_t v = 0; v < 256; ++v) {
        if (sampleLevels[v >> 6] >> (v & 63) & 1) continue;
        if (seen < pixels) {
            SummariseLevel(c0, v, summary, blocks);
        } else {
            summary[v] = 0;
            blocks[2 * v] = blocks[2 * v + 1] = 0;
        }
    }
}

}  // namespace

template <bool kExact>
void CountRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    const uint64_t w = static_cast<uint64_t>(job.frame.w), h = static_cast<uint64_t>(job.frame.h);
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t y0, y1;
        BandRows(job, band, &y0, &y1);
        uint8_t* edges = job.rows.Edges(band);
        std::memcpy(edges, job.frame.pixels + y0 * job.frame.stride, w);
        std::memcpy(edges + w, job.frame.pixels + (y1 - 1) * job.frame.stride, w);
        uint32_t* c0 = job.count.counts + band * job.count.countStride;
        uint64_t* levelTotal = job.count.summary + band * (256 + 512);
        if (!kExact) std::fill(c0, c0 + job.rows.coarseTables * kCoarseStride, 0u);  // exact ones come zero
        uint16_t* idx16 = kExact ? nullptr : job.rows.Idx16(band);
        uint32_t* idx32 = kExact ? ExactRow(job, band, 0) : nullptr;
        uint64_t* starts = kExact ? job.rows.Starts(band) : nullptr;
        uint8_t* scratch = job.rows.Sub(band);
        uint16_t* column = job.rows.Column(band);
        Apart* apart = job.count.apart ? job.count.apart + band * job.count.apartPerBand : nullptr;
        uint64_t apartCount = 0;
        const int32_t wi = job.frame.w;
        if (kExact) {
            idx32[-1] = UINT32_MAX;  // no class: pixel 0 begins a run
            std::fill(idx32 + wi, idx32 + wi + kIdxPad, UINT32_MAX);
        }
        // Per tier the block whose last row notes the counts next, and that
        // row.
        uint64_t noteBlock[kTiers] = {}, noteRow[kTiers];
        for (int tier = 0; tier < kTiers; ++tier) {
            const Notes& n = job.count.notes[tier];
            noteRow[tier] = n.count ? n.BlockLast(0, y0, y1) : kNoRow;
        }
        for (uint64_t y = y0; y < y1; ++y) {
            const uint8_t* row = job.frame.pixels + y * job.frame.stride;
            const uint64_t at = y * job.frame.stride;
            RowClasses<kExact>(y == 0 ? nullptr : row - job.frame.stride, row, y + 1 == h ? nullptr : row + job.frame.stride, wi, idx16, idx32,
                               nullptr, scratch, column, [&](int32_t x, uint32_t f) {
                                   apart[apartCount++] = Apart{at + static_cast<uint64_t>(x), row[x], static_cast<uint16_t>(f), 0};
                               });
            if constexpr (kExact) {
                // Long runs (flat areas) add once per run.
                if (job.rows.runs && RunStarts(idx32, wi, starts) * kRunLength < static_cast<uint32_t>(wi)) {
                    ForRuns(starts, wi, [&](int32_t b, int32_t e) { c0[idx32[b]] += static_cast<uint32_t>(e - b); });
                } else {
                    CountExact(c0, idx32, wi);
                }
            } else {
                CountCoarse(c0, idx16, wi, job.rows.coarseTables);
            }
            for (int tier = 0; tier < kTiers; ++tier) {
                if (y != noteRow[tier]) continue;
                const Notes& n = job.count.notes[tier];
                uint32_t* note = n.Band(band) + noteBlock[tier] * n.count;
                noteRow[tier] = n.BlockLast(++noteBlock[tier], y0, y1);
                for (uint64_t t = 0; t < n.count; ++t) {
                    const uint32_t k = n.tracked[t];
                    if constexpr (kExact) {
                        note[t] = c0[k];
                    } else {
                        note[t] = CoarseCount(c0, k, job.rows.coarseTables);
                    }
                }
            }
        }
        // The band's summary, while its counts are in its cache.
        if constexpr (!kExact) SummariseCoarse(c0, levelTotal, job.rows.coarseTables);
        if (job.count.apartCount) job.count.apartCount[band] = apartCount;
        if constexpr (kExact) SummariseExact(c0, levelTotal, job.count.sampleLevels, (y1 - y0) * w);
    }
}

void ClearBandCounts(const Job& job, uint64_t band) {
    uint32_t* c0 = job.count.counts + band * job.count.countStride;
    const uint64_t* blocks = job.count.summary + band * (256 + 512) + 256;
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t flip = Swizzle(v) >> 3;
        for (uint32_t word = 0; word < 2; ++word)
            for (uint64_t m = blocks[2 * v + word]; m; m &= m - 1) {
                const uint32_t g = 64 * word + static_cast<uint32_t>(std::countr_zero(m));
                std::fill(c0 + (v << 10 | 8 * (g ^ flip)), c0 + (v << 10 | 8 * (g ^ flip)) + 8, 0u);
            }
    }
}

template void CountRows<true>(void*, uint64_t, uint64_t);
template void CountRows<false>(void*, uint64_t, uint64_t);

}  // namespace equalize::flat8

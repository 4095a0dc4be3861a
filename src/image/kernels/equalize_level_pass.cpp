// The second pass of 8-bit equalisation by class table: each band's pixels
// take their class's level, the cut classes followed pixel by pixel where a
// share boundary falls among them; then the listed pixels of cut coarse
// classes are placed.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/equalize_passes.h"

namespace equalize::flat8 {
namespace {

// Runs fn(y, idx16, idx32, sub) on each row of the band with the classes of
// its pixels as they were, while fn overwrites the rows: the classes of the
// next row are made before fn writes this one, and those at the band's ends
// from the copies of the rows outside the band, which other bands
// overwrite.
template <bool kExact, class RowFn>
void ForBandRows(const Job& job, uint64_t band, RowFn&& fn) {
    const uint64_t w = static_cast<uint64_t>(job.frame.w), h = static_cast<uint64_t>(job.frame.h);
    uint64_t y0, y1;
    BandRows(job, band, &y0, &y1);
    uint16_t* idx16[2] = {nullptr, nullptr};
    uint32_t* idx32[2] = {nullptr, nullptr};
    if constexpr (kExact) {
        for (int i = 0; i < 2; ++i) {
            idx32[i] = ExactRow(job, band, i);
            idx32[i][-1] = UINT32_MAX;  // no class: pixel 0 begins a run
            std::fill(idx32[i] + w, idx32[i] + w + kIdxPad, UINT32_MAX);
        }
    } else {
        idx16[0] = job.rows.Idx16(band), idx16[1] = idx16[0] + w;
    }
    uint8_t* sub[2] = {job.rows.Sub(band), job.rows.Sub(band) + w};
    uint8_t* scratch = job.rows.Sub(band) + 2 * w;
    uint16_t* column = job.rows.Column(band);
    const uint8_t* above = y0 == 0 ? nullptr : job.rows.Edges(band - 1) + w;  // last row of the band above
    const uint8_t* below = y1 == h ? nullptr : job.rows.Edges(band + 1);      // first row of the band below
    const auto classes = [&](uint64_t y, int i) {
        const uint8_t* row = job.frame.pixels + y * job.frame.stride;
        const uint8_t* up = y == y0 ? above : row - job.frame.stride;
        const uint8_t* down = y + 1 == y1 ? below : row + job.frame.stride;
        RowClasses<kExact>(up, row, down, job.frame.w, idx16[i], idx32[i], job.follow.items ? sub[i] : nullptr, scratch, column,
                           [](int32_t, uint32_t) {});
    };
    classes(y0, 0);
    for (uint64_t y = y0; y < y1; ++y) {
        const int i = static_cast<int>((y - y0) & 1);
        if (y + 1 < y1) classes(y + 1, i ^ 1);
        fn(y, idx16[i], idx32[i], sub[i]);
    }
}

// Fills out[0 .. n) with v; may write up to 16 bytes when n <= 16 and
// `room` (bytes writable from out) allows, which later runs overwrite.
inline void FillRun(uint8_t* out, uint32_t n, uint8_t v, uint64_t room) {
    if (n <= 16 && room >= 16) {
        const uint64_t word = 0x0101010101010101ull * v;
        std::memcpy(out, &word, 8);
        std::memcpy(out + 8, &word, 8);
        return;
    }
    std::memset(out, v, n);
}

// The pixels x0 .. w - 1 of a row past its groups of eight, listed after
// the m positions so far; returns how many there are.
template <class Index>
inline uint32_t TableRowTail(const uint16_t* table, const Index* idx, int32_t x0, int32_t w, uint8_t* out, uint32_t* list, uint32_t m) {
    for (int32_t x = x0; x < w; ++x) {
        const uint32_t v = table[idx[x]];
        out[x] = static_cast<uint8_t>(v);
        list[m] = static_cast<uint32_t>(x);
        m += v >= kStraddle;
    }
    return m;
}

// A row's levels by the class table: each pixel's entry to `out`, the
// positions of those of cut classes (kStraddle set) to `list` in scan
// order; returns how many. Each store to `list` lands at an index no
// greater than some pixel's position of the row (a pixel has no more cut
// pixels before it than its position), so `list` needs w entries, the
// stores past the count included. Two ways, each for the rows it suits; both
// keep a lookup and a store a pixel in registers, and are not inlined,
// where the byte stores could be taken to change the pointers the pass
// keeps in memory.
//
// TableRow (rows where cut pixels are rare, as in most rows): eight pixels
// at a time, listed only when one of them is cut, which keeps the listing
// out of the common path and its test well predicted. (Groups of 64
// marked in a second look went through that look for most groups where
// one pixel in a hundred is cut; vector gathers of the entries took
// longer.)
template <class Index>
__attribute__((noinline)) uint32_t TableRow(const uint16_t* table, const Index* idx, int32_t w, uint8_t* out, uint32_t* list) {
    uint32_t m = 0;
    int32_t x0 = 0;
    for (; x0 + 8 <= w; x0 += 8) {
        const IndexWords<Index, 8> k(idx + x0);
        uint32_t any = 0;
        for (int32_t i = 0; i < 8; ++i) {
            const uint32_t v = table[k[i]];
            out[x0 + i] = static_cast<uint8_t>(v);
            any |= v;
        }
        if (any < kStraddle) continue;
        for (int32_t i = 0; i < 8; ++i) {
            list[m] = static_cast<uint32_t>(x0 + i);
            m += table[idx[x0 + i]] >= kStraddle;
        }
    }
    return TableRowTail(table, idx, x0, w, out, list, m);
}

// The positions of the set bits of every byte, in 32-bit halves of four
// words, lowest first; and how many there are.
struct SetBits {
    uint64_t pairs[256][4];
    uint8_t count[256];
    constexpr SetBits() : pairs(), count() {
        for (uint32_t m = 0; m < 256; ++m) {
            uint32_t k = 0;
            for (uint32_t i = 0; i < 8; ++i)
                if (m >> i & 1) {
                    pairs[m][k / 2] |= uint64_t{i} << (32 * (k % 2));
                    ++k;
                }
            count[m] = static_cast<uint8_t>(k);
        }
    }
};
constexpr SetBits kSetBits;

// TableRowListed (rows where more than a kManyCut-th of the pixels are
// cut, as where a cut class holds a good share of them, or where noise
// over a gradient fills the coarse classes that the share boundaries cut:
// the test of TableRow would be missed for many groups): every group of
// eight lists its cut pixels without a branch, their positions from a
// table of the group's mask, eight stores whatever the count.
constexpr uint32_t kManyCut = 32;
template <class Index>
__attribute__((noinline)) uint32_t TableRowListed(const uint16_t* table, const Index* idx, int32_t w, uint8_t* out, uint32_t* list) {
    static_assert(kStraddle == 0x8000);
    uint32_t m = 0;
    int32_t x0 = 0;
    for (; x0 + 8 <= w; x0 += 8) {
        const IndexWords<Index, 8> k(idx + x0);
        uint32_t mask = 0;
        for (int32_t i = 0; i < 8; ++i) {
            const uint32_t v = table[k[i]];
            out[x0 + i] = static_cast<uint8_t>(v);
            mask |= (v >> 15) << i;
        }
        // x0 added to both halves of each word: positions stay below 2^32.
        const uint64_t base = static_cast<uint64_t>(x0) * 0x100000001ull;
        for (int32_t i = 0; i < 4; ++i) {
            const uint64_t pair = kSetBits.pairs[mask][i] + base;
            std::memcpy(list + m + 2 * i, &pair, sizeof pair);
        }
        m += kSetBits.count[mask];
    }
    return TableRowTail(table, idx, x0, w, out, list, m);
}

}  // namespace

template <bool kExact>
void LevelRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t* next = job.follow.items ? job.follow.Next(band) : nullptr;
        uint64_t* starts = kExact ? job.rows.Starts(band) : nullptr;
        Cursor* cursors = job.follow.Cursors(band);
        const uint64_t* bandRank = job.follow.bandRank + band * job.cuts.straddling;
        // The band's entries of its cut classes: a class ranked by position
        // takes the level of its next rank, and goes through its cursor only
        // where a share boundary falls among its pixels.
        uint16_t* table = const_cast<uint16_t*>(job.cuts.table);
        if (job.cuts.tables) table = job.cuts.tables + band * job.cuts.classes;
        if (job.cuts.copyTable) std::memcpy(table, job.cuts.table, job.cuts.classes * sizeof *table);
        const uint16_t* state = job.follow.bandState + band * job.cuts.straddling;
        const auto set = [&](uint64_t s, uint16_t e) { table[job.cuts.straddlingClass[s]] = e; };
        for (uint64_t s = 0; s < job.cuts.straddling; ++s) {
            set(s, state[s]);
            if (state[s] >= kStraddle) cursors[s].Start(bandRank[s], job.cuts.bounds);
        }
        BlockEvents events(job, band);
        uint32_t listed = 0;  // by the row before
        ForBandRows<kExact>(job, band, [&](uint64_t y, const uint16_t* idx16, const uint32_t* idx32, const uint8_t* sub) {
            // Classes whose share changes in this block: followed one by one
            // from the block's first rank of theirs.
            events.RowBegins(y, [&](uint32_t s, uint64_t rank) {
                cursors[s].Start(rank, job.cuts.bounds);
                set(s, static_cast<uint16_t>(kStraddle | kByPosition | s));
            });
            // Locals: the stores could otherwise be taken to change the job.
            const int32_t w = job.frame.w;
            const uint64_t at = y * job.frame.stride;
            uint8_t* out = job.frame.pixels + at;
            const auto entry = [&](int32_t x) -> uint32_t { return kExact ? table[idx32[x]] : table[idx16[x]]; };
            // The ranks of `n` pixels of a followed class from x on.
            const auto follow = [&](uint32_t t, uint32_t x, uint32_t n) {
                if (!(t & kByPosition)) {
                    job.follow.items[next[t & 0xFF]++] = (at + x) << 7 | sub[x];
                    return;
                }
                Cursor& c = cursors[t & 0xFF];
                while (n) {
                    if (c.rank >= c.bound) c.Advance(job.cuts.bounds);
                    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n, c.bound - c.rank));
                    if (take == 1) out[x] = c.level;
                    else std::memset(out + x, c.level, take);
                    c.rank += take;
                    x += take;
                    n -= take;
                }
            };
            if (kExact && job.rows.runs && RunStarts(idx32, w, starts) * kRunLength < static_cast<uint32_t>(w)) {
                // Long runs (flat areas) are written run by run.
                ForRuns(starts, w, [&](int32_t b, int32_t e) {
                    const uint32_t v = entry(b);
                    if (v < kStraddle) FillRun(out + b, static_cast<uint32_t>(e - b), static_cast<uint8_t>(v), static_cast<uint64_t>(w - b));
                    else follow(v, static_cast<uint32_t>(b), static_cast<uint32_t>(e - b));
                });
            } else {
                uint32_t* list = job.rows.List(band);
                // A row lists about as many pixels as the row before it.
                const bool manyCut = listed * kManyCut > static_cast<uint32_t>(w);
                const auto byTable = [&](const auto* idx) {
                    return manyCut ? TableRowListed(table, idx, w, out, list) : TableRow(table, idx, w, out, list);
                };
                const uint32_t m = kExact ? byTable(idx32) : byTable(idx16);
                listed = m;
                for (uint32_t i = 0; i < m; ++i) follow(entry(static_cast<int32_t>(list[i])), list[i], 1);
            }
            events.RowEnds(y, cursors, set);
        });
        if constexpr (kExact) ClearBandCounts(job, band);
    }
}

template void LevelRows<true>(void*, uint64_t, uint64_t);
template void LevelRows<false>(void*, uint64_t, uint64_t);

void StraddleRows(void* ctx, uint64_t first, uint64_t count) {
    constexpr uint32_t kFineMask = 127;
    const StraddleJob& sj = *static_cast<const StraddleJob*>(ctx);
    for (uint64_t k = first; k < first + count; ++k) {
        const uint64_t b = sj.itemBegin[k], e = sj.itemBegin[k + 1];
        if (b == e) continue;
        uint32_t items[kFineMask + 1] = {};  // a cut class holds fewer than 2^32 pixels
        for (uint64_t i = b; i < e; ++i) ++items[sj.items[i] & kFineMask];
        // A cursor per fine class present, from its first rank on: ranks
        // rise within each, so each pixel takes its cursor's level and the
        // share changes only where a boundary is passed. The classes' first
        // ranks rise too, so each cursor starts from the one before.
        Cursor fine[kFineMask + 1];
        Cursor at;
        at.Start(sj.rankBase[k], sj.bounds);
        for (int32_t f = kFineMask; f >= 0; --f) {
            if (!items[f]) continue;
            at.Advance(sj.bounds);
            fine[f] = at;
            at.rank += items[f];
        }
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t item = sj.items[i];
            Cursor& c = fine[item & kFineMask];
            if (c.rank >= c.bound) c.Advance(sj.bounds);
            sj.out[item >> 7] = c.level;
            ++c.rank;
        }
    }
}

}  // namespace equalize::flat8

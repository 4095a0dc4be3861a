// The passes of 8-bit equalisation over bands of rows, one band a thread:
// the memory a call keeps (Scratch), the state each part of the call owns
// (the frame, the sample's choices, the first pass's counts, the walk's
// cuts, the second pass's following), and the pass workers run on the pool.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_classes.h"
#include "image/kernels/equalize_kept.h"

namespace equalize::flat8 {

// Everything a call needs beyond its stack, kept by each calling thread so
// that a steady run of frames allocates nothing.
struct Scratch {
    Kept<uint32_t> counts;     // per band: its counters
    Kept<uint32_t> snapshots;  // per band and block of rows: the band's counts of the tracked classes so far
    Kept<uint8_t> rows;        // per band: its room of rows (Rows)
    Kept<uint16_t> tables;     // per class: level or cut class; then per band (from two bands on) its own copy
    Kept<uint64_t> items;      // listed pixels of cut coarse classes: place << 7 | fine class
    Kept<uint64_t> perBand;    // per band and cut class: first rank in the band, one past its last, first entry
    Kept<uint8_t> follows;     // per band: its room of cursors and next items (Follow)
    Kept<uint64_t> events;     // per band: block << 16 | cut class
    Kept<Apart> apart;         // per band: edge pixels ranked apart; then all of them in rank order
    Kept<uint64_t> apartCount; // per band
    Kept<uint64_t> summary;    // per band: per level its pixels, then its blocks of classes that hold any (exact classes)
    Kept<uint32_t> sampleIdx;  // the sample's classes, the same sorted, a row's and its column sums
    uint64_t releaseSeen = 0;  // ReleaseAsked
    // Whether every entry of `counts` is zero: exact classes leave them so
    // (each band clears the blocks it counted as its second pass ends), so
    // that the next call need not clear a megabyte per band.
    bool countsZero = false;

    // Gives everything back when the call failed (nothing it left
    // half-made is trusted by the next) or when it passes the bound.
    void KeepOrRelease(bool ok) {
        equalize::KeepOrRelease(ok, counts, snapshots, rows, tables, items, perBand, follows,
                                events, apart, apartCount, summary, sampleIdx);
    }
};

struct StepTables;
struct StepClass;

// Classes whose counts are noted every few rows go in two tiers, each
// noted at its own spacing: the heavy ones (each a 64th of the pixels or
// more, such as a level's saturated class where there are few levels),
// where a boundary among them would have the second pass follow many
// pixels through a block of rows, and the rest.
constexpr int kTiers = 2;
constexpr int kHeavy = 1;

// What the sample of rows chose (equalize_sample.cpp).
struct Sample {
    bool exact;              // exact classes, else coarse
    bool runs;               // exact: look for runs of one class along the rows
    uint32_t coarseTables;   // coarse: counted in 1 table, or 4 where neighbours often share a class
    uint64_t trackedCount[kTiers];  // per tier: classes whose counts are noted every few rows
    uint32_t tracked[kTiers][kMaxTracked];  // ascending
    uint64_t levels[4];      // exact: bit v % 64 of word v / 64 set where the sample holds level v
};

// The frame and its bands (every pass): band b holds rows b * rowsPerBand
// on, the last one fewer.
struct Frame {
    uint8_t* pixels;  // row y at pixels + y * stride, levels written in place
    uint64_t stride;
    int32_t w, h;
    uint64_t rowsPerBand, bands;
};

// Each band's room for its rows, which both passes use in turn, rewriting
// them row after row. A band's room lies in whole pages of its own: where
// two bands' rows shared a page, each processor's prefetching of the
// other's lines made the stores of every row wait for them, and two bands
// took about as long per row as one band did for the whole frame.
struct Rows {
    static constexpr uint64_t kPage = 4096;
    static constexpr uint64_t WholePages(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }
    uint8_t* rooms;
    uint64_t roomBytes;  // a band's room: whole pages
    // Where each part lies in a room, in bytes.
    uint64_t idxAt, startsAt, subAt, columnAt, copiesAt, marksAt, listAt;
    bool runs;  // look for runs of one exact class along the rows
    uint32_t coarseTables;

    // Lays the parts of a room out for rows of w pixels; the bytes of a
    // room.
    uint64_t Lay(uint64_t w) {
        uint64_t at = 2 * w;  // edges first
        const auto part = [&](uint64_t bytes) {
            const uint64_t here = at;
            at = (at + bytes + 63) / 64 * 64;
            return here;
        };
        at = (at + 63) / 64 * 64;
        idxAt = part(2 * (w + 2 * kIdxPad) * sizeof(uint32_t));
        startsAt = part((w + 63) / 64 * sizeof(uint64_t));
        subAt = part(3 * w);
        columnAt = part(w * sizeof(uint16_t));
        copiesAt = part(2 * w);
        marksAt = part(((w + 63) / 64 + 1) * sizeof(uint64_t));
        listAt = part(w * sizeof(uint32_t));
        roomBytes = WholePages(at);
        return roomBytes;
    }
    uint8_t* Room(uint64_t band) const { return rooms + band * roomBytes; }
    // Its first and last rows as they were.
    uint8_t* Edges(uint64_t band) const { return Room(band); }
    // Two rows of coarse classes.
    uint16_t* Idx16(uint64_t band) const { return reinterpret_cast<uint16_t*>(Room(band) + idxAt); }
    // Two rows of exact classes, each kIdxPad in (ExactRow).
    uint32_t* Idx32(uint64_t band) const { return reinterpret_cast<uint32_t*>(Room(band) + idxAt); }
    // One row of run starts.
    uint64_t* Starts(uint64_t band) const { return reinterpret_cast<uint64_t*>(Room(band) + startsAt); }
    // Two rows of fine classes, one of scratch.
    uint8_t* Sub(uint64_t band) const { return Room(band) + subAt; }
    // One row of column sums.
    uint16_t* Column(uint64_t band) const { return reinterpret_cast<uint16_t*>(Room(band) + columnAt); }
    // Two rows as they were (levels as steps).
    uint8_t* RowCopies(uint64_t band) const { return Room(band) + copiesAt; }
    // One row of marks (levels as steps).
    uint64_t* Marks(uint64_t band) const { return reinterpret_cast<uint64_t*>(Room(band) + marksAt); }
    // One row of positions (by class table): enough for every store of the
    // listings (TableRow, equalize_level_pass.cpp).
    uint32_t* List(uint64_t band) const { return reinterpret_cast<uint32_t*>(Room(band) + listAt); }
};

// The notes of a tier of tracked classes.
struct Notes {
    const uint32_t* tracked;  // ascending
    uint64_t count;
    uint64_t blockRows;  // rows between notes
    uint64_t blocksPerBand;
    uint32_t* snapshots;  // per band and block of rows: the band's counts of the classes so far
    uint32_t* Band(uint64_t band) const { return snapshots + band * blocksPerBand * count; }
    // The first and the last row of block b of the band of rows y0 .. y1 - 1.
    uint64_t BlockFirst(uint64_t b, uint64_t y0) const { return y0 + b * blockRows; }
    uint64_t BlockLast(uint64_t b, uint64_t y0, uint64_t y1) const { return std::min(y1, y0 + (b + 1) * blockRows) - 1; }
};
// A row past every band's: a tier with nothing more to do there.
constexpr uint64_t kNoRow = UINT64_MAX;
// A tracked cut class (Cuts::trackedOf): its tier and number in it.
inline int32_t TrackedAs(int tier, uint64_t t) { return static_cast<int32_t>(static_cast<uint64_t>(tier) << 16 | t); }
inline int TrackedTier(int32_t of) { return of >> 16; }
inline uint64_t TrackedNumber(int32_t of) { return static_cast<uint64_t>(of) & 0xFFFF; }

// The first pass's counts, per band (CountRows writes them).
struct Counts {
    uint32_t* counts;
    uint64_t countStride;  // entries per band in `counts`
    Notes notes[kTiers];
    const uint64_t* sampleLevels;  // exact classes: the levels of the sample (Sample::levels)
    Apart* apart;  // edge pixels ranked apart (exact classes)
    uint64_t apartPerBand;
    uint64_t* apartCount;
    // Per level its pixels but those ranked apart (256), then (exact
    // classes) per level two words, bit g set where the block of the
    // classes of sums 8 g .. 8 g + 7 holds any.
    uint64_t* summary;
};

// The walk's outcome: each class's level, or the cut class it is.
struct Cuts {
    const uint64_t* bounds;  // share boundaries in rank order (LevelOfRank)
    uint64_t done;
    const uint16_t* table;  // per class: its level, or kStraddle (| kByPosition) | cut class
    uint16_t* tables;       // per band: its own copy of the entries of the classes that hold pixels (null with one band: it changes `table`)
    bool copyTable;         // each band copies `table` whole into its copy as the second pass starts
    uint64_t classes;
    uint64_t straddling;  // cut classes
    const uint32_t* straddlingClass;
    const int32_t* trackedOf;  // per cut class: TrackedAs(tier, number), or -1
    // Levels as steps (StepRows).
    const StepTables* steps;
    uint32_t stepK;  // boundaries per level at most
    const StepClass* stepClass;
};

// The second pass's following of cut classes, per band and cut class.
struct Follow {
    const uint16_t* bandState;  // its first entry in the band (a level, or its own table entry)
    const uint64_t* bandRank;   // first rank in the band
    const uint64_t* bandEnd;    // one past its last rank in the band
    uint64_t* events;  // per band kBandEvents: block << 16 | cut class, a block where it changes level
    uint64_t* items;  // null where no cut class is listed
    // What a band writes as it follows its pixels, its cursors and next
    // items, lies in a room of whole pages of its own, as its rows do
    // (Rows).
    uint8_t* rooms;
    uint64_t roomBytes;
    uint64_t nextAt;
    // Lays a room out for `cut` classes (a page at least); the bytes of a
    // room.
    uint64_t Lay(uint64_t cut) {
        nextAt = (cut * sizeof(Cursor) + 63) / 64 * 64;
        roomBytes = Rows::WholePages(std::max<uint64_t>(1, nextAt + cut * sizeof(uint64_t)));
        return roomBytes;
    }
    Cursor* Cursors(uint64_t band) const { return reinterpret_cast<Cursor*>(rooms + band * roomBytes); }
    // Its next item (listed classes).
    uint64_t* Next(uint64_t band) const { return reinterpret_cast<uint64_t*>(rooms + band * roomBytes + nextAt); }
    int32_t simdLevel;  // the vector level of the call
};

struct Job {
    Frame frame;
    Rows rows;
    Counts count;
    Cuts cuts;
    Follow follow;
};

inline void BandRows(const Job& job, uint64_t band, uint64_t* y0, uint64_t* y1) {
    *y0 = band * job.frame.rowsPerBand;
    *y1 = std::min<uint64_t>(static_cast<uint64_t>(job.frame.h), *y0 + job.frame.rowsPerBand);
}
// Events a band holds at most: the share boundaries that fall among its
// ranks of the classes it follows, which do not overlap.
constexpr uint64_t kBandEvents = 256;
// The events of a band's blocks of rows, for either second pass: at a
// block's first row each class whose share changes in the block starts to
// be followed from the band's first rank of it in the block
// (start(class, rank)); at the block's last row each of them takes the
// level its cursor has reached (settle(class, level)). Each tier of
// tracked classes has blocks of its own. The band finds its own events as
// the pass starts, on the thread that runs it.
class BlockEvents {
public:
    BlockEvents(const Job& job, uint64_t band);
    // Only the rows of blocks that hold events are more than a comparison
    // each: most blocks hold none, and a tier may track no class at all.
    template <class Start>
    void RowBegins(uint64_t y, Start&& start) {
        for (Tier& t : tiers_) {
            if (y != t.begin) continue;
            const uint64_t block = *t.event >> 16;
            t.from = t.event;
            for (; t.event < t.end && *t.event >> 16 == block; ++t.event) {
                const uint32_t s = static_cast<uint32_t>(*t.event & 0xFFFF);
                const uint64_t i = TrackedNumber(job_.cuts.trackedOf[s]);
                start(s, bandRank_[s] + (block > 0 ? t.snap[(block - 1) * t.notes->count + i] : 0));
            }
            t.last = t.notes->BlockLast(block, y0_, y1_);
            t.begin = NextBegin(t);
        }
    }
    template <class Settle>
    void RowEnds(uint64_t y, Cursor* cursors, Settle&& settle) {
        for (Tier& t : tiers_) {
            if (y != t.last) continue;
            for (const uint64_t* e = t.from; e < t.event; ++e) {
                const uint32_t s = static_cast<uint32_t>(*e & 0xFFFF);
                cursors[s].Advance(job_.cuts.bounds);
                settle(s, cursors[s].level);
            }
        }
    }

private:
    struct Tier {
        const Notes* notes;
        const uint32_t* snap;  // the band's notes
        const uint64_t* event;
        const uint64_t* end;
        const uint64_t* from;  // the events of the current block
        uint64_t begin, last;  // the first row of the next block with events, the last of the current one
    };
    uint64_t NextBegin(const Tier& t) const { return t.event < t.end ? t.notes->BlockFirst(*t.event >> 16, y0_) : kNoRow; }
    // The band's events of a tier from `at` on (block << 16 | cut class,
    // ascending); one past the last.
    uint64_t* Find(int tier, uint64_t band, uint64_t* at);

    const Job& job_;
    uint64_t y0_ = 0, y1_ = 0;
    const uint64_t* const bandRank_;
    Tier tiers_[kTiers];
};
// The band's rows of exact classes: two, each kIdxPad in.
inline uint32_t* ExactRow(const Job& job, uint64_t band, int i) {
    return job.rows.Idx32(band) + static_cast<uint64_t>(i) * (static_cast<uint64_t>(job.frame.w) + 2 * kIdxPad) + kIdxPad;
}

// The sample of rows that chooses the classes (equalize_sample.cpp):
// coarse classes also where memory runs out.
void ChooseClasses(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, Sample* sample);

// First pass: the band's class counts, the notes of the tracked classes,
// the edge pixels ranked apart, and copies of its first and last rows.
template <bool kExact>
void CountRows(void* ctx, uint64_t first, uint64_t count);

// Per level: its pixels (but those ranked apart), the blocks of exact
// classes that hold any, and its edge pixels ranked apart, all bands'
// together.
struct Totals {
    uint64_t level[256];
    uint64_t blocks[512];
    Apart* apart;  // in rank order of level (greatest first), each level's by F as the walk sorts them
    uint64_t apartBegin[257];  // per level, greatest first
    uint64_t apartTotal;
};
// The cut classes in rank order (equalize_walk.cpp), and the steps where
// the levels go as steps.
struct Walked {
    uint32_t straddlingClass[kMaxStraddle];
    uint64_t rankBase[kMaxStraddle + 1];
    uint64_t cut;
    bool stepsFit;
    // The levels go as steps for sure: the table holds no entry, not even
    // a cut class's (which is kStraddle | kByPosition | its number).
    bool tableUnwritten;
    uint32_t stepK;
};
// Walks the classes in rank order: each class's entry in the table (and in
// each band's copy; none where the levels go as steps for sure); the
// steps, where they fit (`stepsFit` asks whether the second pass may go by
// them).
template <bool kExact>
void WalkClasses(const Job& job, Totals& totals, bool stepsFit, uint16_t* table, StepTables* steps, StepClass* stepClass,
                 Walked* walked);

// Exact classes: the band's counters back to zero, block by block of
// those its summary marks (the band's last reader of them is its second
// pass).
void ClearBandCounts(const Job& job, uint64_t band);

// Second pass: every pixel takes its entry in the band's table; the pixels
// of cut classes followed one by one are listed and mended after.
template <bool kExact>
void LevelRows(void* ctx, uint64_t first, uint64_t count);

// Second pass by steps (exact classes): LevelRows without a class table.
void StepRows(void* ctx, uint64_t first, uint64_t count);

struct StraddleJob {
    const uint64_t* bounds;     // shares' first ranks (level 0 from bounds[256] on)
    const uint64_t* itemBegin;  // per cut class, and one past the last
    const uint64_t* rankBase;   // per cut class: its first rank
    const uint64_t* items;
    uint8_t* out;
};
// The listed pixels of each cut coarse class ranked by fine class (greater
// first), then by scan order, which the items keep.
void StraddleRows(void* ctx, uint64_t first, uint64_t count);

}  // namespace equalize::flat8

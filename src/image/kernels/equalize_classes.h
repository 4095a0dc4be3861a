// The classes of 8-bit equalisation: what a pixel's level and
// neighbourhood make of it (coarse and exact classes, edge pixels, the
// saturated keys), a row's classes, runs of one class along a row, and the
// hand-out of levels in rank order (LevelOfRank, Cursor).
//
// Inside one level L the rank order is that of the neighbourhood mean m: the
// key is trunc(m * 16843009 - L), and two means of at most eight neighbours
// that differ do so by at least a 40th of a level, far more than the
// truncation and L take; equal means give equal keys. Only the saturation
// of the key merges means: every m above 127.5 (and 127.5 itself at L = 0)
// has the greatest key; m is never negative, so the least is never reached.
// In 120ths of a level (exact for 8, 5 and 3 neighbours) the fine class of a
// pixel inside its level is F = 120 m, or one class above all others for the
// saturated keys, greater first, ties by position. An inner pixel has
// F = 15 s, s the sum of its eight neighbours.
//
// No record is sorted and nothing per pixel is stored. A first pass counts
// the pixels per class, band by band; walked in rank order, the classes
// take consecutive ranks, and a class whose ranks all fall into one share
// gets that share's level at once. A second pass computes the classes again
// and writes the levels in place. Only the classes that a share boundary
// cuts (one per boundary at most) need their pixels ranked one by one.
//
// Two class resolutions give the same result at different costs, chosen
// from a sample of rows:
// - exact: a class per level and fine class (for the inner pixels, per sum
//   s; edge pixels whose F is not a multiple of 15 are ranked apart). Every
//   class then ranks its pixels by scan order alone. Suits frames where few
//   classes occur (flat areas, few levels, smooth gradients): their
//   counters stay in cache, and runs of one class along a row (flat areas)
//   are counted and written run by run.
// - coarse: a class per level and F / 120, whose counters stay in cache
//   whatever the content (noise). A cut class other than the saturated one
//   may hold several fine classes: its pixels are listed with their fine
//   class and placed after the second pass. There are few of them where
//   classes are many.
// Classes ranked by scan order that hold many pixels have their counts
// noted every few rows in the first pass, so that the second pass follows
// their pixels one by one only in the blocks of rows where a share boundary
// falls among them; the heaviest (Notes, equalize_passes.h) in blocks of
// their own, shorter.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace equalize::flat8 {

// Coarse classes: a << 8 | level, a = F / 120, kSat for the saturated keys;
// sub = F - 120 a. The first pass counts them in one table, or, where
// neighbours often share a class, in four (pixel x in table x % 4), so
// that runs of one class add to several counters in turn rather than wait
// on one; more tables than that would take more of the cache. Where
// neighbours seldom share one, a second table only doubles the counters
// to clear and sum (2% of a 0.5 MP frame of noise).
constexpr uint32_t kSat = 128;
constexpr uint32_t kCoarseClasses = (kSat + 1) << 8;
// The tables lie kCoarseStride apart, a distance that keeps neighbour
// classes in tables next to each other ((a, L) and (a - 1, L)) from
// sharing the low bits of their addresses, where a load would wait on an
// unrelated store.
constexpr uint32_t kCoarseStride = kCoarseClasses + 128;
// Exact classes: L << 10 | (s ^ Swizzle(L)), s = kExactSat for the
// saturated keys, kApartSlot (never walked) for edge pixels ranked apart.
// The swizzle keeps the counters of levels far apart (regular contents)
// from sharing the low bits of their addresses, where a load would wait on
// an unrelated store.
constexpr uint32_t kExactSat = 1021;
constexpr uint32_t kApartSlot = 1023;
constexpr uint32_t kExactClasses = 256 << 10;
inline uint32_t Swizzle(uint32_t level) { return level * 41 & 1023; }
inline uint32_t ExactClass(uint32_t level, uint32_t s) { return level << 10 | (s ^ Swizzle(level)); }

constexpr uint32_t kMaxStraddle = 256;  // cut classes: at most one per share boundary
constexpr uint32_t kMaxTracked = 1024;  // classes whose counts are noted every few rows
// Table entries: a level, or a cut class (its number in the low byte),
// marked when its pixels rank by scan order alone.
constexpr uint16_t kStraddle = 0x8000;
constexpr uint16_t kByPosition = 0x4000;

inline bool SaturatedF(uint32_t f, uint32_t level) { return f >= (level == 0 ? 15300u : 15301u); }

// An edge pixel (3 or 5 neighbours; `up` or `down` null at the top or
// bottom row): its F.
inline uint32_t EdgeF(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, int32_t x) {
    int32_t sum = 0, count = 0;
    const uint8_t* rows[3] = {up, row, down};
    for (int32_t dy = 0; dy < 3; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t nx = x + dx;
            if (!rows[dy] || (dy == 1 && dx == 0) || nx < 0 || nx >= w) continue;
            sum += rows[dy][nx];
            ++count;
        }
    return static_cast<uint32_t>(120 / count * sum);
}
// The same for the first or last pixel x of an inner row, `in` its
// neighbouring column (five neighbours), without the tests and the
// division: two of these a row in each pass.
inline uint32_t InnerEdgeF(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t x, int32_t in) {
    return 24u * (uint32_t{up[x]} + up[in] + row[in] + down[x] + down[in]);
}

inline void CoarseEdge(uint32_t f, uint32_t level, uint16_t* idx, uint8_t* sub) {
    if (SaturatedF(f, level)) {
        *idx = static_cast<uint16_t>(kSat << 8 | level);
        *sub = 0;
        return;
    }
    const uint32_t a = f / 120;
    *idx = static_cast<uint16_t>(a << 8 | level);
    *sub = static_cast<uint8_t>(f - 120 * a);
}
// The exact class of an edge pixel; false for one ranked apart.
inline bool ExactEdge(uint32_t f, uint32_t level, uint32_t* idx) {
    const bool apart = !SaturatedF(f, level) && f % 15 != 0;
    *idx = ExactClass(level, SaturatedF(f, level) ? kExactSat : apart ? kApartSlot : f / 15);
    return !apart;
}

// Inner pixels 1 .. w-2 of an inner row (w >= kBlock + 2) in 16-bit lanes,
// kBlock at a time (the last block overlapping the one before; whole
// blocks keep the vector loops free of scalar tails): column sums first,
// then three of them less the pixel itself give s. Saturated from
// F >= 15301 (15300 at level 0), that is s >= 1021 (1020).
constexpr int32_t kBlock = 32;
template <class Block>
inline void Blocks(int32_t from, int32_t to, Block&& block) {
    int32_t x = from;
    for (; x + kBlock <= to; x += kBlock) block(x);
    if (x < to) block(to - kBlock);
}

// The inner pixels' classes of an inner row (w >= kBlock + 2), in the
// vector code of the level in force or in plain code; `column` takes the
// row's column sums.
void CoarseInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                 uint16_t* column);
void ExactInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column);

// Column sums of three rows in 16-bit lanes over the whole row, kBytes / 2
// at a time (the last block overlapping the one before), for any width of
// simd_vec.h.
template <class V>
inline void VecColumnSums(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* column) {
    constexpr int32_t n = V::kBytes / 2;
    for (int32_t x = 0; x < w; x += n) {
        const int32_t x0 = std::min(x, w - n);
        V::Store(column + x0, V::Add16(V::Add16(V::LoadBytesTo16(up + x0), V::LoadBytesTo16(row + x0)), V::LoadBytesTo16(down + x0)));
    }
}

// The classes of a row from its own levels and those of the rows above and
// below (null outside the image). Coarse classes go to idx16 with their
// fine classes in `sub` (may be null, then `edge` takes them), exact ones
// to idx32. `apart(x, f)` is called for each edge pixel ranked apart.
template <bool kExact, class Apart>
inline void RowClasses(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx16, uint32_t* idx32,
                       uint8_t* sub, uint8_t* edge, uint16_t* column, Apart&& apart) {
    const auto one = [&](int32_t x, uint32_t f) {
        if constexpr (kExact) {
            if (!ExactEdge(f, row[x], idx32 + x)) apart(x, f);
        } else {
            CoarseEdge(f, row[x], idx16 + x, (sub ? sub : edge) + x);
        }
    };
    if (!up || !down || w < kBlock + 2) {
        // Narrow rows: every pixel counts its neighbours as an edge pixel
        // does, which gives the inner ones their eight.
        for (int32_t x = 0; x < w; ++x) one(x, EdgeF(up, row, down, w, x));
        return;
    }
    one(0, InnerEdgeF(up, row, down, 0, 1));
    if constexpr (kExact) ExactInner(up, row, down, w, idx32, column);
    else CoarseInner(up, row, down, w, idx16, sub, column);
    one(w - 1, InnerEdgeF(up, row, down, w - 1, w - 2));
}

// Bits set in a word in plain arithmetic, for the plain code: without the
// popcnt instruction (not in the baseline build) std::popcount is a
// library call a word. The vector levels have the instruction.
inline uint64_t BitsSet(uint64_t x) {
    x -= x >> 1 & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + (x >> 2 & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return x * 0x0101010101010101ull >> 56;
}

// N class indices of a row from p. Exact classes' 32-bit indices are
// loaded as whole 8-byte words, all before any is used: the loops that
// count or look up every pixel are bound by their memory accesses, and
// loaded one by one the indices took as many as the counters or entries
// they lead to (a call of exact classes ran about 3% longer at 0.5 MP).
// Coarse classes' 16-bit indices are loaded one by one: taking four out of
// a word costs two operations each, and measured no faster. Named words,
// not an array: the compiler kept an array on the stack.
template <class Index, int N>
struct IndexWords {
    const Index* p;
    explicit IndexWords(const Index* at) : p(at) {}
    uint32_t operator[](int i) const { return p[i]; }
};
template <int N>
struct IndexWords<uint32_t, N> {
    static_assert(N % 2 == 0 && N <= 8);
    uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    explicit IndexWords(const uint32_t* p) {
        std::memcpy(&w0, p, 8);
        if constexpr (N > 2) std::memcpy(&w1, p + 2, 8);
        if constexpr (N > 4) std::memcpy(&w2, p + 4, 8);
        if constexpr (N > 6) std::memcpy(&w3, p + 6, 8);
    }
    uint32_t operator[](int i) const {
        const uint64_t word = i < 2 ? w0 : i < 4 ? w1 : i < 6 ? w2 : w3;
        return static_cast<uint32_t>(word >> (32 * (i % 2)));
    }
};

// Where runs of one exact class begin along a row: bit x % 64 of word
// x / 64 (pixel 0 always); idx[-1] and idx[w .. w + kIdxPad - 1] must be
// readable. Returns the number of runs.
// kIdxPad: the room on either side of a row of exact classes.
constexpr uint64_t kIdxPad = 16;
uint32_t RunStarts(const uint32_t* idx, int32_t w, uint64_t* starts);

// Calls fn(begin, end) for each run of a row whose starts are marked.
template <class Fn>
inline void ForRuns(const uint64_t* starts, int32_t w, Fn&& fn) {
    int32_t begin = 0;
    for (int32_t word = 0; word << 6 < w; ++word) {
        uint64_t m = starts[word] & (word == 0 ? ~uint64_t{1} : ~uint64_t{0});
        while (m) {
            const int32_t x = word << 6 | std::countr_zero(m);
            m &= m - 1;
            fn(begin, x);
            begin = x;
        }
    }
    fn(begin, w);
}

// Runs are worth following one by one where they are this long on average.
constexpr uint32_t kRunLength = 3;

// The share of rank r: the boundaries bounds[1 .. 256] at or below it,
// found by halving (bounds rise). Where ranks start far into the order (a
// cut class's first), a walk from the first share would pass most of them.
inline uint32_t ShareOfRank(const uint64_t* bounds, uint64_t r) {
    return static_cast<uint32_t>(std::upper_bound(bounds + 1, bounds + 257, r) - (bounds + 1));
}

// Hands out the levels of rank order: the level of rank r is 255 - j for
// bounds[j] <= r < bounds[j + 1], 0 from `done` on. Ranks asked for must
// not fall.
struct LevelOfRank {
    const uint64_t* bounds;
    uint64_t done;
    uint32_t j = 0;
    uint8_t operator()(uint64_t r) {
        if (r >= done) return 0;
        while (bounds[j + 1] <= r) ++j;
        return static_cast<uint8_t>(255 - j);
    }
};

// Ranks that rise from pixel to pixel: the share changes only where a
// boundary is passed. `bound` is the first rank of the next share.
struct Cursor {
    uint64_t rank, bound;
    uint32_t j;  // share: level 255 - j, 0 from 256 (past `done`) on
    uint8_t level;
    void Start(uint64_t r, const uint64_t* bounds) {
        rank = r;
        Enter(ShareOfRank(bounds, r), bounds);
    }
    void Advance(const uint64_t* bounds) {
        while (rank >= bound) Enter(j + 1, bounds);
    }

private:
    void Enter(uint32_t share, const uint64_t* bounds) {
        j = share;
        level = j < 256 ? static_cast<uint8_t>(255 - j) : 0;
        bound = j < 256 ? bounds[j + 1] : UINT64_MAX;
    }
};

// An edge pixel ranked apart (exact classes): place, level, F, and its
// output level once ranked.
struct Apart {
    uint64_t place;
    uint16_t level, f;
    uint8_t out;
};


}  // namespace equalize::flat8

// Levels as steps, for 8-bit equalisation in exact classes: the tables by
// level of the share boundaries among a level's ranks (StepTables), how a
// cut class is followed or settled in them, a pixel's level from them, and
// the row that maps an inner row's pixels by them.
//
// Within one level the output falls by one at each share boundary that the
// level's ranks pass, and ranks fall as the neighbourhood sum s does. So a
// level L cut by few boundaries maps its pixels by comparisons alone: the
// level of its first rank, less one for every boundary i of L with
// s < u_i(L); u_i is the sum of the first class past the boundary plus
// one, or the sum of the class that the boundary cuts (followed pixel by
// pixel where its level is not settled). The second pass then needs no
// class table: on processors with byte permutes the tables by level sit in
// registers and 64 pixels go at a time; elsewhere a block of pixels whose
// levels lie within 32 shuffles a window of the tables, and any other
// block looks each pixel's level's words up in vector lanes.
#pragma once

#include <cstdint>

#include "image/kernels/equalize_classes.h"
#include "image/kernels/equalize_passes.h"

namespace equalize::flat8 {

constexpr int kMaxSteps = 4;
struct StepTables {
    uint8_t base[256];             // level of the first rank of each level
    uint8_t lo[kMaxSteps][256];    // low byte of u_i
    uint8_t hs[kMaxSteps][256];    // high bits of u_i, | kStepSettled unless the pixels of sum u_i are followed
    uint8_t cls[kMaxSteps][256];   // the cut class of boundary i (where it cuts one)
    // The same per level in one 64-bit entry for processors without byte
    // permutes, which look it up by level and split it into 32-bit lanes:
    // base | f0 << 8 | f1 << 19 below, f2 | f3 << 11 above, f_i = u_i |
    // 1024 where settled. The lanes compare sums capped at 1021, or at 1020
    // at level 0 (where the sums from 1020 on saturate), so level 0 finds
    // its saturated class and the bound above it one lower.
    uint64_t wide[256];
};
constexpr uint8_t kStepSettled = 0x40;

inline void StepPack(StepTables& t, uint32_t level) {
    uint32_t f[kMaxSteps];
    for (int i = 0; i < kMaxSteps; ++i) {
        const uint32_t hs = t.hs[i][level];
        uint32_t u = (hs & (kStepSettled - 1)) << 8 | t.lo[i][level];
        if (level == 0 && u > kExactSat - 1) --u;
        f[i] = u | (hs & kStepSettled ? 1024u : 0u);
    }
    t.wide[level] = (t.base[level] | f[0] << 8 | f[1] << 19) | uint64_t{f[2] | f[3] << 11} << 32;
}

// A cut class: its level and sum, its boundaries (slots first .. first +
// count - 1 of its level) and the level of its first rank.
struct StepClass {
    uint8_t level, first, count, top;
    uint16_t s;
};

// The pixels of a cut class either follow their cursor or take one level:
// top - m, the first m of its boundaries passed.
inline void StepFollow(StepTables& t, const StepClass& c) {
    for (uint32_t i = c.first; i < c.first + c.count; ++i) {
        t.lo[i][c.level] = static_cast<uint8_t>(c.s & 0xFF);
        t.hs[i][c.level] = static_cast<uint8_t>(c.s >> 8);
    }
    StepPack(t, c.level);
}
inline void StepSettle(StepTables& t, const StepClass& c, uint8_t level) {
    const uint32_t m = static_cast<uint32_t>(c.top - level);
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t u = c.s + (i < m ? 1u : 0u);
        t.lo[c.first + i][c.level] = static_cast<uint8_t>(u & 0xFF);
        t.hs[c.first + i][c.level] = static_cast<uint8_t>(u >> 8 | kStepSettled);
    }
    StepPack(t, c.level);
}
// The level of a pixel of level L and sum s; *slot gets the boundary slot
// of the cut class whose pixels are followed (its class t.cls[slot][L]), or
// -1. A class cut by several boundaries holds several slots; any of them
// names it.
inline uint32_t StepLevel(const StepTables& t, uint32_t steps, uint32_t level, uint32_t s, int32_t* slot) {
    uint32_t out = t.base[level];
    *slot = -1;
    for (uint32_t i = 0; i < steps; ++i) {
        const uint32_t hs = t.hs[i][level], u = (hs & (kStepSettled - 1)) << 8 | t.lo[i][level];
        out -= s < u;
        if (s == u && !(hs & kStepSettled)) *slot = static_cast<int32_t>(i);
    }
    return out;
}

// Whether the vector level `level` maps inner rows by steps (from AVX2 up:
// the lookups by lane below that cost more than the class table saves).
bool StepsInForce(int32_t level);
// Inner pixels 1 .. w-2 of an inner row: their levels to `out`, the pixels
// to follow marked in `marks` (their bytes of `out` hold the slot of their
// boundary instead, as StepLevel gives it); whether any is marked.
bool StepRowInner(int32_t level, uint32_t steps, const uint8_t* up, const uint8_t* row, const uint8_t* down,
                  int32_t w, const StepTables& t, uint8_t* out, uint16_t* column, uint64_t* marks);
// Rows this narrow keep to the class table.
constexpr int32_t kStepMinWidth = 66;

}  // namespace equalize::flat8

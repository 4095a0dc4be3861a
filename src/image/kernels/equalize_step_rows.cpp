// An inner row's levels as steps (8-bit equalisation): by byte permutes of
// the tables by level where the processor has them, by lookups in 32-bit
// lanes at every vector width from AVX2 up, and in plain code for a row
// the vector code declines.
#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_steps.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace equalize::flat8 {
namespace {

// Inner pixels 1 .. w-2 of an inner row (w >= 66) with byte permutes
// (VecAvx512Vbmi alone), 64 at a time (the last block overlapping the one
// before): the tables by level sit in registers, two permutes of 128 bytes
// each picked by the level's top bit, and each pixel's capped sum s is
// split into its low byte and its high bits for byte comparisons. Levels
// to `out`, the pixels to follow marked in `marks` (bit x % 64 of word
// x / 64, cleared first), with their slot in `out`. `row` and `up` must not
// be `out`.
template <int kSteps>
struct StepRowBytePermuteKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables* t, uint8_t* out,
                    uint16_t* column, uint64_t* marks, bool* marked) {
        using I = typename V::I;
        if (w < 66) return false;
        VecColumnSums<V>(up, row, down, w, column);
        std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
        I base[4], lo[kSteps][4], hs[kSteps][4];
        for (int j = 0; j < 4; ++j) {
            base[j] = V::Load(t->base + 64 * j);
            for (int i = 0; i < kSteps; ++i) {
                lo[i][j] = V::Load(t->lo[i] + 64 * j);
                hs[i][j] = V::Load(t->hs[i] + 64 * j);
            }
        }
        const I one16 = V::Set16(1), sat = V::Set16(static_cast<int16_t>(kExactSat));
        const I one8 = V::Set8(1), high = V::Set8(kStepSettled - 1), all = V::Set8(-1);
        uint8_t evenOdd[2][64];
        for (int i = 0; i < 64; ++i) evenOdd[0][i] = static_cast<uint8_t>(2 * i), evenOdd[1][i] = static_cast<uint8_t>(2 * i + 1);
        const I even = V::Load(evenOdd[0]), odd = V::Load(evenOdd[1]);
        // a >= b in unsigned bytes: all ones.
        const auto atLeast = [](const I& a, const I& b) { return V::Equal8(V::template Max<uint8_t>(a, b), a); };
        uint64_t any = 0;
        for (int32_t x = 1; x < w - 1; x += 64) {
            const int32_t x0 = std::min(x, w - 1 - 64);
            const I level = V::Load(row + x0);
            I s[2];
            for (int half = 0; half < 2; ++half) {
                const int32_t at = x0 + 32 * half;
                const I l16 = V::LoadBytesTo16(row + at);
                const I sum = V::Sub16(V::Add16(V::Add16(V::Load(column + at - 1), V::Load(column + at)), V::Load(column + at + 1)), l16);
                // Saturated where sum + (level == 0) reaches kExactSat.
                const I bumped = V::Add16(sum, V::Sub16(one16, V::template Min<uint16_t>(l16, one16)));
                s[half] = V::Select(V::Equal16(V::template Min<uint16_t>(bumped, sat), sat), sat, sum);
            }
            const I sLo = V::PermuteBytes2(s[0], even, s[1]), sHi = V::PermuteBytes2(s[0], odd, s[1]);
            // Tables of 256 bytes by level: two permutes of 128, picked by bit 7.
            const auto lookup = [&](const I* table) {
                return V::Select(level, V::PermuteBytes2(table[2], level, table[3]), V::PermuteBytes2(table[0], level, table[1]));
            };
            I res = lookup(base), follow = V::Zero(), slot = V::Zero();
            for (int i = 0; i < kSteps; ++i) {
                const I uLo = lookup(lo[i]), uHs = lookup(hs[i]), uHi = V::And(uHs, high);
                const I eqLo = V::Equal8(sLo, uLo), eqHi = V::Equal8(sHi, uHi);
                // Passed where sHi < uHi, or sHi == uHi and sLo < uLo.
                const I notBelow = V::And(atLeast(sHi, uHi), V::Or(V::Xor(eqHi, all), atLeast(sLo, uLo)));
                res = V::Sub8(res, V::And(V::Xor(notBelow, all), one8));
                const I match = V::And(V::Equal8(sHi, uHs), eqLo);
                follow = V::Or(follow, match);
                slot = V::template Max<uint8_t>(slot, V::And(match, V::Set8(static_cast<int8_t>(i))));
            }
            V::Store(out + x0, V::Select(follow, slot, res));
            const uint64_t bits = V::TopBits8(follow);
            const uint32_t word = static_cast<uint32_t>(x0) >> 6, shift = static_cast<uint32_t>(x0) & 63;
            marks[word] |= bits << shift;
            if (shift) marks[word + 1] |= bits >> (64 - shift);
            any |= bits;
        }
        *marked = any != 0;
        return true;
    }
};

// The same for every vector width (simd_vec.h) in 16-bit lanes, kBytes / 2
// pixels at a time: each pixel looks up its level's 64-bit entry by one
// load, split into 32-bit lanes, whose fields come back to 16-bit lanes
// for the comparisons (against a 32-bit word loaded for each two
// boundaries: 2% less time on "noise", a tenth less on a frame of three
// boundaries a level). With
// s the sum capped as StepTables says, a boundary with field f = u | 1024
// (settled) is passed where s < u, and marks the pixel to follow where
// s == f, that is s == u and not settled; a marked pixel's byte of `out`
// takes the boundary's slot.
template <int kSteps>
struct StepRowKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables* t, uint8_t* out,
                    uint16_t* column, uint64_t* marks, bool* marked) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        const I below = V::Set16(static_cast<int16_t>(kExactSat - 1)), sat = V::Set16(static_cast<int16_t>(kExactSat)),
                value = V::Set16(1023), low8 = V::Set32(255), field = V::Set32(2047);
        uint64_t any = 0, gathered = 0, carried = 0;
        uint32_t wordAt = 0;
        const auto step = [&](const I& f, const I& s, int16_t i, I* res, I* follow, I* slot) {
            *res = V::Add16(*res, V::Greater16(V::And(f, value), s));  // -1 where passed
            const I match = V::Equal16(f, s);
            *follow = V::Or(*follow, match);
            *slot = V::template Max<uint16_t>(*slot, V::And(match, V::Set16(i)));
        };
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            const I level = V::LoadBytesTo16(row + x0);
            const I sum = V::Sub16(V::Add16(V::Add16(V::Load(column + x0 - 1), V::Load(column + x0)), V::Load(column + x0 + 1)), level);
            const I s = V::template Min<uint16_t>(sum, V::template Min<uint16_t>(V::Add16(level, below), sat));
            // The words of the two halves (as the widening would split the
            // levels), their fields narrowed back into the pixels' order.
            I b0, b1;
            const I a0 = V::LookupBytes64Lo(t->wide, row + x0, &b0), a1 = V::LookupBytes64Hi(t->wide, row + x0, &b1);
            I res = V::Narrow32To16(V::And(a0, low8), V::And(a1, low8)), follow = V::Zero(), slot = V::Zero();
            step(V::Narrow32To16(V::And(V::ShiftRight32(a0, 8), field), V::And(V::ShiftRight32(a1, 8), field)), s, 0, &res, &follow, &slot);
            if constexpr (kSteps > 1) step(V::Narrow32To16(V::ShiftRight32(a0, 19), V::ShiftRight32(a1, 19)), s, 1, &res, &follow, &slot);
            if constexpr (kSteps > 2) {
                step(V::Narrow32To16(V::And(b0, field), V::And(b1, field)), s, 2, &res, &follow, &slot);
                if constexpr (kSteps > 3) step(V::Narrow32To16(V::ShiftRight32(b0, 11), V::ShiftRight32(b1, 11)), s, 3, &res, &follow, &slot);
            }
            V::Store16ToBytes(out + x0, V::Select(follow, slot, res));
            // The marks of a word gather in a register (those past its end
            // in another), and go out by one plain store when the blocks
            // move on to the next word: no branch on whether a block marks
            // any (a few in every row do, at random), and the reader's
            // loads of the words find whole stores to take them from, not
            // several merged read-modify-writes.
            const uint64_t bits = V::TopBits16(follow);
            const uint32_t word = static_cast<uint32_t>(x0) >> 6, shift = static_cast<uint32_t>(x0) & 63;
            for (; wordAt < word; ++wordAt) {
                marks[wordAt] = gathered;
                gathered = carried;
                carried = 0;
            }
            gathered |= bits << shift;
            if (shift + n > 64) carried |= bits >> (64 - shift);
            any |= bits;
        }
        marks[wordAt] = gathered;
        marks[wordAt + 1] = carried;
        for (uint32_t i = wordAt + 2; i < static_cast<uint32_t>(w + 63) / 64 + 1; ++i) marks[i] = 0;
        *marked = any != 0;
        return true;
    }
};

}  // namespace

bool StepsInForce(int32_t level) { return KV_SIMD_WIDTHS && level >= kImgSimdAvx2; }

namespace {

// The same in plain code, for a row the vector code declines: each pixel's
// level by StepLevel, or its slot where its boundary's class is followed
// (marked).
inline bool StepRowPlain(uint32_t steps, const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables& t,
                         uint8_t* out, uint16_t* column, uint64_t* marks) {
    for (int32_t x = 0; x < w; ++x) column[x] = static_cast<uint16_t>(up[x] + row[x] + down[x]);
    std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
    bool any = false;
    for (int32_t x = 1; x < w - 1; ++x) {
        const uint32_t level = row[x], s = static_cast<uint32_t>(column[x - 1] + column[x] + column[x + 1] - level);
        int32_t slot;
        const uint32_t v = StepLevel(t, steps, level, s + (level == 0) >= kExactSat ? kExactSat : s, &slot);
        out[x] = static_cast<uint8_t>(slot < 0 ? v : static_cast<uint32_t>(slot));
        if (slot >= 0) {
            marks[x >> 6] |= uint64_t{1} << (x & 63);
            any = true;
        }
    }
    return any;
}
template <int kSteps>
inline bool StepRowOf(int32_t level, const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables& t,
                      uint8_t* out, uint16_t* column, uint64_t* marks) {
    bool marked = false;
    // Byte permutes where the level in force has them: smooth contents and
    // noise of few levels, which take the steps, ran 20-30% longer by the
    // lookups by lane.
    // (ImgSimdRunVbmi notes its run.)
    if (ImgSimdRunVbmi<StepRowBytePermuteKernel<kSteps>>(up, row, down, w, &t, out, column, marks, &marked)) return marked;
    if (!ImgSimdRun<StepRowKernel<kSteps>>(level, up, row, down, w, &t, out, column, marks, &marked))
        return StepRowPlain(kSteps, up, row, down, w, t, out, column, marks);
    return marked;
}
}  // namespace

bool StepRowInner(int32_t level, uint32_t steps, const uint8_t* up, const uint8_t* row, const uint8_t* down,
                  int32_t w, const StepTables& t, uint8_t* out, uint16_t* column, uint64_t* marks) {
    switch (steps) {
        case 1: return StepRowOf<1>(level, up, row, down, w, t, out, column, marks);
        case 2: return StepRowOf<2>(level, up, row, down, w, t, out, column, marks);
        case 3: return StepRowOf<3>(level, up, row, down, w, t, out, column, marks);
        default: return StepRowOf<4>(level, up, row, down, w, t, out, column, marks);
    }
}

}  // namespace equalize::flat8

// An inner row's levels as steps (8-bit equalisation): by lookups in 32-bit
// lanes at every vector width from AVX2 up, and in plain code for a row
// the vector code declines.
#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_steps.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace equalize::flat8 {
namespace {

// Inner pixels 1 .. w-2 of an inner row, for every vector width (simd_vec.h)
// in 16-bit lanes, kBytes / 2 pixels at a time (the last block overlapping
// the one before): each pixel looks up its level's words of the tables in
// 32-bit lanes (one word for up to two boundaries, two for more, each
// loaded by itself), whose fields come back to 16-bit lanes for the
// comparisons. With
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
            const I a0 = V::LookupBytes32Lo(t->packed[0], row + x0), a1 = V::LookupBytes32Hi(t->packed[0], row + x0);
            I res = V::Narrow32To16(V::And(a0, low8), V::And(a1, low8)), follow = V::Zero(), slot = V::Zero();
            step(V::Narrow32To16(V::And(V::ShiftRight32(a0, 8), field), V::And(V::ShiftRight32(a1, 8), field)), s, 0, &res, &follow, &slot);
            if constexpr (kSteps > 1) step(V::Narrow32To16(V::ShiftRight32(a0, 19), V::ShiftRight32(a1, 19)), s, 1, &res, &follow, &slot);
            if constexpr (kSteps > 2) {
                const I b0 = V::LookupBytes32Lo(t->packed[1], row + x0), b1 = V::LookupBytes32Hi(t->packed[1], row + x0);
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

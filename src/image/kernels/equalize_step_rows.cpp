// An inner row's levels as steps (8-bit equalisation): by byte permutes of
// the tables by level where the processor has them; at every vector width
// from AVX2 up by in-block shuffles of a window of the tables where a
// block's levels lie close, by lookups in 32-bit lanes where they do not;
// and in plain code for a row the vector code declines.
//
// The constants of the byte sums, the byte test and the windows pass
// through V::Opaque. Seen by the compiler, they did not fit AVX2's sixteen
// vector registers beside the tables and sums, and it built them again in
// every block (a move and a broadcast each); hidden, each stays in a
// register or is read from the stack by the instruction that uses it: the
// windows take 5-7% less at AVX2.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "image/kernels/equalize_steps.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace equalize::flat8 {
namespace {

// The sums s of kBytes pixels from x0 (capped: kExactSat where s + (level
// == 0) reaches it) in two vectors of 16-bit lanes, the first kBytes / 2
// pixels in s[0]: as the tables of bytes by level hold the boundaries.
template <class V>
inline void ByteSums(const uint8_t* row, const uint16_t* column, int32_t x0, typename V::I* s) {
    using I = typename V::I;
    const I sat = V::Opaque(V::Set16(static_cast<int16_t>(kExactSat)));
    for (int half = 0; half < 2; ++half) {
        const int32_t at = x0 + V::kBytes / 2 * half;
        const I l16 = V::LoadBytesTo16(row + at);
        const I sum = V::Sub16(V::Add16(V::Add16(V::Load(column + at - 1), V::Load(column + at)), V::Load(column + at + 1)), l16);
        // Kept where kExactSat > sum + (level == 0) (sums below 2^11:
        // signed lanes hold them).
        s[half] = V::Select(V::Greater16(sat, V::Sub16(sum, V::Equal16(l16, V::Zero()))), sum, sat);
    }
}

// kBytes pixels mapped by the tables of bytes by level: `look(k)` gives
// each pixel's byte of table k (0 the base, 1 + i lo[i], 1 + kSteps + i
// hs[i]), sLo and sHi the low bytes and high bits of the pixels' capped
// sums. Levels, or the boundary's slot of a pixel to follow, to out; the
// pixels to follow as bits.
template <class V, int kSteps, class Look>
inline uint64_t ByteSteps(const Look& look, typename V::I sLo, typename V::I sHi, uint8_t* out) {
    using I = typename V::I;
    const I high = V::Opaque(V::Set8(kStepSettled - 1));
    // The level of the first rank less one for each boundary; one back for
    // each not passed.
    I res = V::Sub8(look(0), V::Opaque(V::Set8(kSteps))), follow = V::Zero(), slot = V::Zero();
    for (int i = 0; i < kSteps; ++i) {
        const I uLo = look(1 + i), uHs = look(1 + kSteps + i), uHi = V::And(uHs, high);
        // s < u where sHi < uHi + (sLo < uLo): not passed where sHi + (sLo
        // >= uLo) > uHi (every term below 65, so signed bytes hold them).
        const I loAtLeast = V::Equal8(V::template Max<uint8_t>(sLo, uLo), sLo);
        res = V::Sub8(res, V::Greater8(V::Sub8(sHi, loAtLeast), uHi));
        const I match = V::And(V::Equal8(sHi, uHs), V::Equal8(sLo, uLo));
        follow = V::Or(follow, match);
        // A class cut by several boundaries matches each: any slot names it.
        if (i) slot = V::Select(match, V::Opaque(V::Set8(static_cast<int8_t>(i))), slot);
    }
    V::Store(out, V::Select(follow, slot, res));
    return V::TopBits8(follow);
}
// Table k of ByteSteps.
static_assert(offsetof(StepTables, cls) == offsetof(StepTables, hs) + sizeof(StepTables::hs),
              "a window past the last table of bytes stays in StepTables");
template <int kSteps>
inline const uint8_t* ByteTable(const StepTables* t, int k) {
    return k == 0 ? t->base : k <= kSteps ? t->lo[k - 1] : t->hs[k - 1 - kSteps];
}

// The followed pixels' bits of a block of kBytes pixels at x0 or'ed into
// marks (bit x % 64 of word x / 64).
inline void Mark(uint64_t* marks, int32_t x0, uint64_t bits) {
    const uint32_t word = static_cast<uint32_t>(x0) >> 6, shift = static_cast<uint32_t>(x0) & 63;
    marks[word] |= bits << shift;
    if (shift) marks[word + 1] |= bits >> (64 - shift);
}

// Inner pixels 1 .. w-2 of an inner row (w >= 66) with byte permutes
// (VecAvx512Vbmi alone), 64 at a time (the last block overlapping the one
// before): the tables by level sit in registers, two permutes of 128 bytes
// each picked by the level's top bit. Levels to `out`, the pixels to
// follow marked in `marks` (cleared first), with their slot in `out`.
// `row` and `up` must not be `out`.
template <int kSteps>
struct StepRowBytePermuteKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables* t, uint8_t* out,
                    uint16_t* column, uint64_t* marks, bool* marked) {
        using I = typename V::I;
        if (w < 66) return false;
        VecColumnSums<V>(up, row, down, w, column);
        std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
        I tables[1 + 2 * kSteps][4];
        for (int k = 0; k < 1 + 2 * kSteps; ++k)
            for (int j = 0; j < 4; ++j) tables[k][j] = V::Load(ByteTable<kSteps>(t, k) + 64 * j);
        uint8_t evenOdd[2][64];
        for (int i = 0; i < 64; ++i) evenOdd[0][i] = static_cast<uint8_t>(2 * i), evenOdd[1][i] = static_cast<uint8_t>(2 * i + 1);
        const I even = V::Load(evenOdd[0]), odd = V::Load(evenOdd[1]);
        uint64_t any = 0;
        for (int32_t x = 1; x < w - 1; x += 64) {
            const int32_t x0 = std::min(x, w - 1 - 64);
            const I level = V::Load(row + x0);
            I s[2];
            ByteSums<V>(row, column, x0, s);
            // Tables of 256 bytes by level: two permutes of 128, picked by bit 7.
            const auto look = [&](int k) {
                const I* table = tables[k];
                return V::Select(level, V::PermuteBytes2(table[2], level, table[3]), V::PermuteBytes2(table[0], level, table[1]));
            };
            const I sLo = V::PermuteBytes2(s[0], even, s[1]), sHi = V::PermuteBytes2(s[0], odd, s[1]);
            const uint64_t bits = ByteSteps<V, kSteps>(look, sLo, sHi, out + x0);
            Mark(marks, x0, bits);
            any |= bits;
        }
        *marked = any != 0;
        return true;
    }
};

// kBytes / 2 pixels from x0 in 16-bit lanes: each pixel looks up its
// level's 64-bit entry by one load, split into 32-bit lanes, whose fields
// come back to 16-bit lanes for the comparisons (against a 32-bit word
// loaded for each two boundaries). With s the sum capped as StepTables
// says, a boundary with field f = u | 1024 (settled) is passed where s <
// u, and marks the pixel to follow where s == f, that is s == u and not
// settled; a marked pixel's byte of `out` takes the boundary's slot.
// Returns the marked pixels as bits.
template <class V, int kSteps>
inline uint64_t LaneSteps(const uint8_t* row, const uint16_t* column, int32_t x0, const StepTables* t, uint8_t* out) {
    using I = typename V::I;
    const I below = V::Set16(static_cast<int16_t>(kExactSat - 1)), sat = V::Set16(static_cast<int16_t>(kExactSat)),
            value = V::Set16(1023), low8 = V::Set32(255), field = V::Set32(2047);
    const auto step = [&](const I& f, const I& s, int16_t i, I* res, I* follow, I* slot) {
        *res = V::Add16(*res, V::Greater16(V::And(f, value), s));  // -1 where passed
        const I match = V::Equal16(f, s);
        *follow = V::Or(*follow, match);
        *slot = V::template Max<uint16_t>(*slot, V::And(match, V::Set16(i)));
    };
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
    return V::TopBits16(follow);
}

// The same for every vector width (simd_vec.h), kBytes pixels at a time:
// where the block's levels lie within 32 of its least, each table's 32
// bytes from there go to every 128-bit block, and two in-block shuffles,
// picked by bit 4 of the level's offset, look up every pixel's byte, as
// ByteSteps takes them. Smooth frames (levels within 32 along a block,
// noise included) map in a tenth less time than by lookups in lanes at
// AVX2, a quarter less at AVX-512; other blocks take those (LaneSteps), in
// two halves. A window reads up to 31 bytes past its table's last entry,
// into the table after it.
template <int kSteps>
struct StepRowWindowKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables* t, uint8_t* out,
                    uint16_t* column, uint64_t* marks, bool* marked) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes;
        constexpr uint64_t kEvery = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
        const I low = V::Opaque(V::Set16(255)), outside = V::Opaque(V::Set8(-32));
        uint64_t any = 0;
        // Each chunk of blocks first finds where its blocks' windows begin:
        // found block by block, the least level held up every lookup after
        // it by the length of its reduction.
        constexpr int32_t kChunk = 16;
        constexpr uint32_t kWide = 256;  // levels not within 32
        for (int32_t chunk = 1; chunk < w - 1; chunk += kChunk * n) {
            uint32_t least[kChunk];
            const int32_t blocks = std::min(kChunk, (w - 2 - chunk + n) / n);  // x0 up to w - 2
            for (int32_t b = 0; b < blocks; ++b) {
                const I level = V::Load(row + std::min(chunk + b * n, w - 1 - n));
                const uint32_t m = V::MinBytes(level);
                const I offset = V::Sub8(level, V::Set8(static_cast<int8_t>(m)));
                least[b] = V::TopBits8(V::Equal8(V::And(offset, outside), V::Zero())) == kEvery ? m : kWide;
            }
            for (int32_t b = 0; b < blocks; ++b) {
                const int32_t x0 = std::min(chunk + b * n, w - 1 - n);
                uint64_t bits;
                if (least[b] != kWide) {
                    const uint32_t from = least[b];
                    const I offset = V::Sub8(V::Load(row + x0), V::Set8(static_cast<int8_t>(from)));
                    I s[2];
                    ByteSums<V>(row, column, x0, s);
                    // The low bytes and high bits of the sums, in the pixels' order.
                    const I sLo = V::Deinterleave64(V::Narrow16To8(V::And(s[0], low), V::And(s[1], low)));
                    const I sHi = V::Deinterleave64(V::Narrow16To8(V::ShiftRight16(s[0], 8), V::ShiftRight16(s[1], 8)));
                    const I upper = V::ShiftLeft16(offset, 3);  // bit 4 of each byte to its top
                    const auto look = [&](int k) {
                        const uint8_t* at = ByteTable<kSteps>(t, k) + from;
                        return V::Select(upper, V::ShuffleBlockBytes(V::BroadcastBlock(at + 16), offset),
                                         V::ShuffleBlockBytes(V::BroadcastBlock(at), offset));
                    };
                    bits = ByteSteps<V, kSteps>(look, sLo, sHi, out + x0);
                } else {
                    bits = LaneSteps<V, kSteps>(row, column, x0, t, out) | LaneSteps<V, kSteps>(row, column, x0 + n / 2, t, out) << (n / 2);
                }
                Mark(marks, x0, bits);
                any |= bits;
            }
        }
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
    if (!ImgSimdRun<StepRowWindowKernel<kSteps>>(level, up, row, down, w, &t, out, column, marks, &marked))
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

// A row's classes (8-bit equalisation) in plain code and in vector code
// written once for every width: the inner pixels' coarse or exact classes
// from column sums of three rows, and where runs of one exact class begin.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "image/kernels/equalize_classes.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace equalize::flat8 {
namespace {

inline void ColumnSums(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* column) {
    Blocks(0, w, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) column[x] = static_cast<uint16_t>(up[x] + row[x] + down[x]);
    });
}
template <bool kSub>
inline void CoarseInnerOf(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                          uint16_t* column) {
    ColumnSums(up, row, down, w, column);
    Blocks(1, w - 1, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) {
            const uint16_t s = static_cast<uint16_t>(column[x - 1] + column[x] + column[x + 1] - row[x]);
            const uint16_t level = row[x];
            const bool sat = static_cast<uint16_t>(s + (level == 0)) >= 1021;
            idx[x] = static_cast<uint16_t>((sat ? kSat : s >> 3) << 8 | level);
            if constexpr (kSub) sub[x] = sat ? 0 : static_cast<uint8_t>(15 * (s & 7));
        }
    });
}
inline void CoarseInnerPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                             uint16_t* column) {
    if (sub) CoarseInnerOf<true>(up, row, down, w, idx, sub, column);
    else CoarseInnerOf<false>(up, row, down, w, idx, nullptr, column);
}
inline void ExactInnerPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
    ColumnSums(up, row, down, w, column);
    Blocks(1, w - 1, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) {
            const uint16_t s = static_cast<uint16_t>(column[x - 1] + column[x] + column[x + 1] - row[x]);
            const uint16_t level = row[x];
            const bool sat = static_cast<uint16_t>(s + (level == 0)) >= kExactSat;
            // In 16-bit halves: L >> 6 above, (L & 63) << 10 | swizzled s below.
            const uint16_t lo = static_cast<uint16_t>((level & 63) << 10 | ((sat ? kExactSat : s) ^ (level * 41 & 1023)));
            idx[x] = static_cast<uint32_t>(level >> 6) << 16 | lo;
        }
    });
}

// The same in vector registers, one source for every width (simd_vec.h):
// the noisy frames that take exact classes spend much of their time here.
// Column sums first (VecColumnSums), then the inner pixels kBytes / 2 at a
// time (the last block overlapping the one before).
// The sum s of the eight neighbours of pixels x0 .. x0 + kBytes/2 - 1,
// their levels, and where they saturate: s + (level == 0) reaches
// kExactSat (s < 2^11, so the signed comparison holds).
template <class V>
inline void VecSums(const uint8_t* row, const uint16_t* column, int32_t x0, typename V::I* s, typename V::I* level,
                    typename V::I* sat) {
    using I = typename V::I;
    const I one = V::Set16(1);
    *level = V::LoadBytesTo16(row + x0);
    *s = V::Sub16(V::Add16(V::Add16(V::Load(column + x0 - 1), V::Load(column + x0)), V::Load(column + x0 + 1)), *level);
    *sat = V::Greater16(V::Add16(*s, V::Sub16(one, V::template Min<uint16_t>(*level, one))), V::Set16(static_cast<int16_t>(kExactSat - 1)));
}
struct ExactInnerKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        // The swizzle's factor opaque: one multiplication a pixel.
        const I m41 = V::Opaque(V::Set16(41)), m1023 = V::Set16(1023), m63 = V::Set16(63), top = V::Set16(static_cast<int16_t>(kExactSat));
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            I s, level, sat;
            VecSums<V>(row, column, x0, &s, &level, &sat);
            const I low = V::Xor(V::Select(sat, top, s), V::And(V::Mul16(level, m41), m1023));
            V::StoreZip16(idx + x0, V::Or(V::ShiftLeft16(V::And(level, m63), 10), low), V::ShiftRight16(level, 6));
        }
        return true;
    }
};
// Coarse classes: a = s >> 3, or kSat where saturated; the fine class
// 15 (s & 7), 0 where saturated.
struct CoarseInnerKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                    uint16_t* column) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        const I seven = V::Set16(7), fifteen = V::Set16(15), top = V::Set16(static_cast<int16_t>(kSat)), zero = V::Zero();
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            I s, level, sat;
            VecSums<V>(row, column, x0, &s, &level, &sat);
            V::Store(idx + x0, V::Or(V::ShiftLeft16(V::Select(sat, top, V::ShiftRight16(s, 3)), 8), level));
            if (sub) V::Store16ToBytes(sub + x0, V::Select(sat, zero, V::Mul16(V::And(s, seven), fifteen)));
        }
        return true;
    }
};
}  // namespace

void CoarseInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                 uint16_t* column) {
    if (!ImgSimdRun<CoarseInnerKernel>(ImgSimdLevel(), up, row, down, w, idx, sub, column)) CoarseInnerPlain(up, row, down, w, idx, sub, column);
}
void ExactInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
    if (!ImgSimdRun<ExactInnerKernel>(ImgSimdLevel(), up, row, down, w, idx, column)) ExactInnerPlain(up, row, down, w, idx, column);
}

namespace {

inline uint32_t RunStartsPlain(const uint32_t* idx, int32_t w, uint64_t* starts) {
    uint32_t runs = 0;
    for (int32_t x0 = 0; x0 < w; x0 += 64) {
        uint64_t m = 0;
        const int32_t n = std::min(64, w - x0);
        for (int32_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(x0 + i == 0 || idx[x0 + i] != idx[x0 + i - 1]) << i;
        starts[x0 >> 6] = m;
        runs += static_cast<uint32_t>(BitsSet(m));
    }
    return runs;
}
// The same kBytes / 4 pixels at a time (at most 16: within the padding).
struct RunStartsKernel {
    template <class V>
    static bool Run(const uint32_t* idx, int32_t w, uint64_t* starts, uint32_t* runs) {
        constexpr int32_t n = V::kBytes / 4;
        static_assert(64 % n == 0 && n <= static_cast<int32_t>(kIdxPad));
        *runs = 0;
        for (int32_t x0 = 0; x0 < w; x0 += 64) {
            uint64_t m = 0;
            for (int32_t i = 0; i < 64 && x0 + i < w; i += n) {
                const uint64_t same = V::TopBits32(V::Equal32(V::Load(idx + x0 + i), V::Load(idx + x0 + i - 1)));
                m |= (~same & ((uint64_t{1} << n) - 1)) << i;
            }
            const int32_t left = std::min(64, w - x0);
            if (left < 64) m &= (uint64_t{1} << left) - 1;
            if (x0 == 0) m |= 1;
            starts[x0 >> 6] = m;
            *runs += static_cast<uint32_t>(std::popcount(m));
        }
        return true;
    }
};
}  // namespace

uint32_t RunStarts(const uint32_t* idx, int32_t w, uint64_t* starts) {
    uint32_t runs = 0;
    return ImgSimdRun<RunStartsKernel>(ImgSimdLevel(), idx, w, starts, &runs) ? runs : RunStartsPlain(idx, w, starts);
}

}  // namespace equalize::flat8

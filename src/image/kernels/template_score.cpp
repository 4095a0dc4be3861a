// The scoring of template matching: the samples of a scan, the sums over
// the template at several positions at once (plain and vector), and the
// scores made from them.
//
// The scan scores positions from integer sums over byte samples, which the
// difference score of ImgCompareImages reproduces to the bit and the
// correlation score to its last bits: |a - b| summed for the difference,
// and the sums of a, a^2, b, b^2 and ab for the correlation. The sums over
// the template run on whole rows with vector instructions, several
// positions at a time so that each template row is loaded once for all.
#include "image/kernels/template_score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "image/kernels/image_compare.h"
#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "image/simd_level.h"

namespace {

// ---- plain sums over template rows ----------------------------------------
//
// h rows of L bytes; the window's rows aStride apart; K positions `step`
// bytes apart from `a`; the template's rows packed.

void SadPlain(int32_t K, const uint8_t* a, int64_t aStride, int32_t step, const uint8_t* b, int32_t L, int32_t h, uint64_t* out) {
    for (int32_t k = 0; k < K; ++k) {
        const uint8_t* ar = a + k * step;
        const uint8_t* br = b;
        uint64_t sum = 0;
        for (int32_t j = 0; j < h; ++j, ar += aStride, br += L) {
            uint32_t row = 0;
            for (int32_t i = 0; i < L; ++i) row += static_cast<uint32_t>(std::abs(int32_t{ar[i]} - int32_t{br[i]}));
            sum += row;
        }
        out[k] = sum;
    }
}

void DotPlain(int32_t K, const uint8_t* a, int64_t aStride, int32_t step, const uint8_t* b, int32_t L, int32_t h, int64_t* out) {
    for (int32_t k = 0; k < K; ++k) {
        const uint8_t* ar = a + k * step;
        const uint8_t* br = b;
        uint64_t sum = 0;
        for (int32_t j = 0; j < h; ++j, ar += aStride, br += L)
            for (int32_t i = 0; i < L; ++i) sum += uint32_t{ar[i]} * uint32_t{br[i]};
        out[k] = static_cast<int64_t>(sum);
    }
}

// ---- vector sums over template rows ---------------------------------------
//
// One kernel for the three sums, each an operation (below) on a step of
// window samples and template samples. A row takes steps of S samples, the
// last one reading past the row: the template's rows are zero there, and
// the differences mask the window's samples there too. Rows no longer
// than S / 2 go two to a step. The window is read at most S bytes past a
// row's L, which the caller keeps inside memory it owns.

// 0xFF then zeros: Mask(n) is n bytes of 0xFF.
alignas(64) constexpr uint8_t kMaskBytes[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// |a - b| of bytes into 64-bit lanes, which never overflow.
struct DifferenceSums {
    static constexpr bool kMaskWindow = true;
    static constexpr int64_t kGainPerStep = 0;  // no emptying
    template <class V>
    static constexpr int Samples() { return V::kBytes; }
    template <class V>
    static typename V::I LoadA(const uint8_t* p) { return V::Load(p); }
    template <class V>
    static typename V::I LoadB(const void* b, int64_t at) { return V::Load(static_cast<const uint8_t*>(b) + at); }
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::Add64(acc, V::SumAbsDiff8(a, b));
    }
    template <class V>
    static int64_t Total(const typename V::I& v) {
        alignas(64) uint64_t lanes[V::kBytes / 8];
        V::Store(lanes, v);
        uint64_t t = 0;
        for (uint64_t x : lanes) t += x;
        return static_cast<int64_t>(t);
    }
};

// a b of bytes and 16-bit template samples into 32-bit lanes: a lane gains
// at most 2 x 255 x 255 a step.
struct ProductSums {
    static constexpr bool kMaskWindow = false;
    static constexpr int64_t kGainPerStep = 2 * 255 * 255;
    template <class V>
    static constexpr int Samples() { return V::kBytes / 2; }
    template <class V>
    static typename V::I LoadA(const uint8_t* p) { return V::LoadBytesTo16(p); }
    template <class V>
    static typename V::I LoadB(const void* b, int64_t at) { return V::Load(static_cast<const int16_t*>(b) + at); }
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::Add32(acc, V::MulAddPairs16(a, b));
    }
    template <class V>
    static int64_t Total(const typename V::I& v) {
        alignas(64) int32_t lanes[V::kBytes / 4];
        V::Store(lanes, v);
        int64_t t = 0;
        for (int32_t x : lanes) t += x;
        return t;
    }
};

// Byte dot products (VecAvx512Vnni only): the unsigned window samples with
// the template's samples less 128 as signed bytes, a sum a (b - 128) to
// which the caller adds 128 sum a. A lane gains at most 4 x 255 x 128 a
// step in size.
struct ByteDotSums : ProductSums {
    static constexpr int64_t kGainPerStep = 4 * 255 * 128;
    template <class V>
    static constexpr int Samples() { return V::kBytes; }
    template <class V>
    static typename V::I LoadA(const uint8_t* p) { return V::Load(p); }
    template <class V>
    static typename V::I LoadB(const void* b, int64_t at) { return V::Load(static_cast<const uint8_t*>(b) + at); }
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::DotAddBytes4(acc, a, b);
    }
};

// The kernels keep one accumulator per position in a named register: an
// array of them would be kept in memory (it is split into registers only
// before its loops are unrolled).
#define KV_EACH8(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// Sums of K positions `step` bytes apart from `a` over the template `b`
// (h rows of L samples, rows bStride samples apart and zero after L).
template <class Op, int K>
struct PositionSums {
    template <class V>
    static bool Run(const uint8_t* a, int64_t aStride, int32_t step, const void* b, int64_t bStride, int32_t L, int32_t h, int64_t* out) {
        static_assert(K >= 1 && K <= 8);
        using I = typename V::I;
        constexpr int S = Op::template Samples<V>();
        const bool pairs = 2 * L <= S;
        const int32_t steps = pairs ? 1 : (L + S - 1) / S;
        // Rows between emptyings of 32-bit lanes into the totals (even, for pairs).
        int32_t rowsPerFlush = h;
        if constexpr (Op::kGainPerStep != 0) {
            const int64_t stepsPerFlush = 2147483647 / Op::kGainPerStep;
            rowsPerFlush = static_cast<int32_t>(pairs ? 2 * stepsPerFlush : std::max<int64_t>(1, stepsPerFlush / steps));
        }
        // The window's bytes to keep: of a row's last step, or of the two
        // rows of a step (L no more than half a step then).
        const I lastMask = V::Load(kMaskBytes + 64 - (L - (steps - 1) * S));
        const I pairMask = pairs ? V::JoinLowHalves(V::Load(kMaskBytes + 64 - L), V::Load(kMaskBytes + 64 - L)) : V::Zero();
        int64_t total[8] = {};
        for (int32_t j0 = 0; j0 < h; j0 += rowsPerFlush) {
            const int32_t j1 = static_cast<int32_t>(std::min<int64_t>(h, int64_t{j0} + rowsPerFlush));
#define KV_DECL(k) I s##k = V::Zero();
            KV_EACH8(KV_DECL)
#undef KV_DECL
            if (pairs) {
                for (int32_t j = j0; j < j1; j += 2) {
                    const bool two = j + 1 < j1;
                    const uint8_t* ar = a + j * aStride;
                    const I bv = V::JoinLowHalves(Op::template LoadB<V>(b, j * bStride),
                                                  two ? Op::template LoadB<V>(b, (j + 1) * bStride) : V::Zero());
#define KV_STEP(k)                                                                                                                  \
    if constexpr (K > k) {                                                                                                          \
        I av = V::JoinLowHalves(Op::template LoadA<V>(ar + k * step), two ? Op::template LoadA<V>(ar + aStride + k * step) : V::Zero()); \
        if constexpr (Op::kMaskWindow) av = V::And(av, pairMask);                                                                   \
        s##k = Op::template Add<V>(s##k, av, bv);                                                                                   \
    }
                    KV_EACH8(KV_STEP)
#undef KV_STEP
                }
            } else {
                for (int32_t j = j0; j < j1; ++j) {
                    const uint8_t* ar = a + j * aStride;
                    const int64_t br = j * bStride;
                    for (int32_t t = 0; t < steps; ++t) {
                        const int32_t i = t * S;
                        const I bv = Op::template LoadB<V>(b, br + i);
                        const bool last = t + 1 == steps;
#define KV_STEP(k)                                                                 \
    if constexpr (K > k) {                                                         \
        I av = Op::template LoadA<V>(ar + k * step + i);                           \
        if constexpr (Op::kMaskWindow)                                             \
            if (last) av = V::And(av, lastMask);                                   \
        s##k = Op::template Add<V>(s##k, av, bv);                                  \
    }
                        KV_EACH8(KV_STEP)
#undef KV_STEP
                    }
                }
            }
#define KV_FLUSH(k) \
    if constexpr (K > k) total[k] += Op::template Total<V>(s##k);
            KV_EACH8(KV_FLUSH)
#undef KV_FLUSH
        }
        for (int k = 0; k < K; ++k) out[k] = total[k];
        return true;
    }
};

#undef KV_EACH8

// The byte dot products run at the VNNI extension's width alone, the
// other sums at the level the scan was prepared at.
template <class Op, int K>
bool RunSums(const MatchSamples& s, const uint8_t* at, const void* b, int64_t* out) {
    if constexpr (std::is_same_v<Op, ByteDotSums>)
        return ImgSimdRunVnni<PositionSums<Op, K>>(at, s.aStride, s.channels, b, s.padStride, s.L, s.h, out);
    else
        return ImgSimdRun<PositionSums<Op, K>>(s.level, at, s.aStride, s.channels, b, s.padStride, s.L, s.h, out);
}

template <class Op>
bool RunSums(const MatchSamples& s, const uint8_t* at, int32_t count, const void* b, int64_t* out) {
    switch (count) {
        case 8: return RunSums<Op, 8>(s, at, b, out);
        case 4: return RunSums<Op, 4>(s, at, b, out);
        default:
            for (int32_t k = 0; k < count; ++k)
                if (!RunSums<Op, 1>(s, at + k * s.channels, b, out + k)) return false;
            return true;
    }
}

}  // namespace

void MatchSamples::Differences(const uint8_t* at, int32_t count, uint64_t* out) const {
    int64_t d[8];
    if (padded && RunSums<DifferenceSums>(*this, at, count, padded.get(), d)) {
        for (int32_t k = 0; k < count; ++k) out[k] = static_cast<uint64_t>(d[k]);
        return;
    }
    SadPlain(count, at, aStride, channels, b, L, h, out);
}

void MatchSamples::Products(const uint8_t* at, int32_t count, const uint64_t* sumA, uint64_t* out) const {
    int64_t d[8];
    bool done = false;
    if (vnni) done = RunSums<ByteDotSums>(*this, at, count, padded.get(), d);
    else if (wide) done = RunSums<ProductSums>(*this, at, count, wide.get(), d);
    if (!done) {
        DotPlain(count, at, aStride, channels, b, L, h, d);
        for (int32_t k = 0; k < count; ++k) out[k] = static_cast<uint64_t>(d[k]);
        return;
    }
    const int64_t bias = vnni ? 128 : 0;
    for (int32_t k = 0; k < count; ++k) out[k] = static_cast<uint64_t>(d[k] + bias * static_cast<int64_t>(sumA[k]));
}

// The bodies below are compiled once per vector level by the compiler,
// which vectorises them as well as hand-written code would.

KV_LEVELLED_ROW_V4((), (), void, ByteSumsRow, (const uint8_t* __restrict p, int64_t n, uint64_t* sum, uint64_t* squares),
                   (p, n, sum, squares)) {
    uint64_t t = 0, q = 0;
    for (int64_t i = 0; i < n; ++i) {
        t += p[i];
        q += uint32_t{p[i]} * p[i];
    }
    *sum = t;
    *squares = q;
}

void MatchByteSums(const uint8_t* p, int64_t n, uint64_t* sum, uint64_t* squares) { ByteSumsRow(p, n, sum, squares); }

KV_LEVELLED_ROW_V4((), (), void, ColumnSumsRow,
                   (const uint8_t* __restrict p, int64_t n, uint64_t* __restrict colS, uint64_t* __restrict colQ, bool add),
                   (p, n, colS, colQ, add)) {
    if (add) {
        for (int64_t x = 0; x < n; ++x) {
            const uint32_t v = p[x];
            colS[x] += v;
            colQ[x] += v * v;
        }
    } else {
        for (int64_t x = 0; x < n; ++x) {
            const uint32_t v = p[x];
            colS[x] -= v;
            colQ[x] -= v * v;
        }
    }
}

void MatchColumnSums(const uint8_t* p, int64_t stride, int64_t rows, int64_t n, uint64_t* colS, uint64_t* colQ, bool add) {
    for (int64_t r = 0; r < rows; ++r, p += stride) ColumnSumsRow(p, n, colS, colQ, add);
}

double MatchCentredProducts(int64_t n, uint64_t sumA, uint64_t sumB, uint64_t products) {
    int64_t nab, ab, centred;
    if (!__builtin_mul_overflow(n, static_cast<int64_t>(products), &nab) &&
        !__builtin_mul_overflow(static_cast<int64_t>(sumA), static_cast<int64_t>(sumB), &ab) &&
        !__builtin_sub_overflow(nab, ab, &centred))
        return static_cast<double>(centred);
    return static_cast<double>(static_cast<__int128>(n) * static_cast<__int128>(products) -
                               static_cast<__int128>(sumA) * static_cast<__int128>(sumB));
}

double MatchCorrelationScore(int64_t n, double rootSquaresB, double centred, uint64_t squaresA) {
    const double norm = rootSquaresB * std::sqrt(static_cast<double>(squaresA));
    if (!(norm > 0.0)) return -1.0;
    return ImgCompareCorrelationScore(centred / static_cast<double>(n) / norm);
}

bool MatchPrepareSamples(const C_ImgBuff& A, int32_t ax, int32_t ay, const C_ImgBuff& B, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         int32_t method, int32_t sampling, MatchSamples* s) {
    const bool colour = ImgCompareByColour(A.format, B.format);
    const bool lab = sampling != 0;
    const int32_t rawFormat = colour ? kImgRgb8 : kImgGray8;
    s->channels = colour ? 3 : 1;
    s->method = method;
    s->L = B.width * s->channels;
    s->h = B.height;
    s->n = static_cast<int64_t>(s->L) * s->h;
    s->regionWidth = x1 - x0 + B.width;
    s->level = ImgSimdLevel();
    const bool vector = s->level != kImgSimdScalar;
    const int32_t rx0 = x0 - ax, ry0 = y0 - ay, rh = y1 - y0 + B.height;
    const int64_t rowBytes = static_cast<int64_t>(s->regionWidth) * s->channels;
    // The vector sums read up to 64 bytes past the region's last row; the
    // region is read in place only where the image holds them.
    constexpr int64_t kSlack = 64;
    bool inPlace = !lab && A.format == rawFormat;
    if (inPlace && vector) {
        const int64_t imageBytes = static_cast<int64_t>(A.width) * A.height * s->channels;
        const int64_t regionEnd = (static_cast<int64_t>(ry0) + rh - 1) * A.width * s->channels + (int64_t{rx0} + s->regionWidth) * s->channels;
        inPlace = regionEnd + kSlack <= imageBytes;
    }
    if (inPlace) {
        s->a = A.PixelAt(rx0, ry0);
        s->aStride = static_cast<int64_t>(A.width) * s->channels;
    } else {
        // Samples of every other rendering, and of a region too near the
        // image's end, are made once for the scan.
        if (!s->ownA.Reset(static_cast<uint64_t>(rowBytes * rh + kSlack))) return false;
        std::fill(s->ownA.data() + rowBytes * rh, s->ownA.data() + rowBytes * rh + kSlack, uint8_t{0});
        const bool raw = !lab && A.format == rawFormat;
        auto rows = [&](uint64_t first, uint64_t count) {
            for (uint64_t r = first; r < first + count; ++r) {
                uint8_t* d = s->ownA.data() + rowBytes * r;
                if (raw) std::copy_n(A.PixelAt(rx0, ry0 + static_cast<int32_t>(r)), rowBytes, d);
                else ImgCompareSampleRow(A, rx0, ry0 + static_cast<int32_t>(r), s->regionWidth, colour, lab, d);
            }
        };
        PoolParallelRun(static_cast<uint64_t>(rh), rows);
        s->a = s->ownA.data();
        s->aStride = rowBytes;
    }
    if (!lab && B.format == rawFormat) {
        s->b = B.pixels;
    } else {
        s->ownB.reset(new (std::nothrow) uint8_t[static_cast<size_t>(s->n)]);
        if (!s->ownB) return false;
        for (int32_t r = 0; r < B.height; ++r) ImgCompareSampleRow(B, 0, r, B.width, colour, lab, s->ownB.get() + static_cast<int64_t>(r) * s->L);
        s->b = s->ownB.get();
    }
    if (method != 0) {
        MatchByteSums(s->b, s->n, &s->sumB, &s->squaresB);
        s->rootSquaresB = std::sqrt(static_cast<double>(s->squaresB));
    }
    if (!vector) return true;

    // The template for the vector sums: rows padded with zeros to a whole
    // number of the widest steps. Dot products take the template less 128
    // as signed bytes (the padding stays 0).
    const int64_t pad = (int64_t{s->L} + 63) / 64 * 64;
    const int64_t total = pad * s->h;
    const int32_t L = s->L, h = s->h;
    const uint8_t* b = s->b;
    s->vnni = method != 0 && ImgSimdAvx512Vnni();
    if (method == 0 || s->vnni) {
        s->padded.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]());
        if (s->padded) {
            const uint8_t flip = method != 0 ? 0x80 : 0x00;
            uint8_t* d = s->padded.get();
            for (int32_t j = 0; j < h; ++j)
                for (int32_t i = 0; i < L; ++i) d[j * pad + i] = b[int64_t{j} * L + i] ^ flip;
        } else {
            s->vnni = false;
        }
    } else {
        s->wide.reset(new (std::nothrow) int16_t[static_cast<size_t>(total)]());
        if (s->wide) {
            int16_t* d = s->wide.get();
            for (int32_t j = 0; j < h; ++j)
                for (int32_t i = 0; i < L; ++i) d[j * pad + i] = b[int64_t{j} * L + i];
        }
    }
    if (s->padded || s->wide) {
        s->padStride = pad;
        // Eight positions at a time: eight independent sums hide the
        // latency of the vector additions and products.
        s->group = 8;
    }
    return true;
}

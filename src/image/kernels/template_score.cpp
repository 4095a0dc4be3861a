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
#include "image/kernels/template_cancel.h"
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
// window samples and template samples. A row takes whole steps of S
// samples, then a last step reading past the row: the template's rows are
// zero there, and the differences mask the window's samples there too. Rows
// no longer than S / 2 go two to a step. The window is read at most S bytes
// past a row's L, which the caller keeps inside memory it owns.

// 0xFF then zeros: Mask(n) is n bytes of 0xFF.
alignas(64) constexpr uint8_t kMaskBytes[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// |a - b| of bytes into 64-bit lanes, which never overflow.
// Window and template both read as bytes, a vector's width of samples.
struct ByteSamples {
    template <class V>
    static constexpr int Samples() { return V::kBytes; }
    template <class V>
    static typename V::I LoadA(const uint8_t* p) { return V::Load(p); }
    // Two rows of no more than S / 2 samples, one to each half.
    template <class V>
    static typename V::I LoadPairA(const uint8_t* p, const uint8_t* q) { return V::LoadHalves(p, q); }
    template <class V>
    static typename V::I LoadB(const void* b, int64_t at) { return V::Load(static_cast<const uint8_t*>(b) + at); }
    template <class V>
    static typename V::I LoadPairB(const void* b, int64_t at, int64_t next) {
        return V::LoadHalves(static_cast<const uint8_t*>(b) + at, static_cast<const uint8_t*>(b) + next);
    }
};

struct DifferenceSums : ByteSamples {
    static constexpr bool kMaskWindow = true;
    static constexpr int64_t kGainPerStep = 0;  // no emptying
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::Add64(acc, V::SumAbsDiff8(a, b));
    }
    template <class V>
    static int64_t Total(const typename V::I& v) { return V::SumLanes64(v); }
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
    static typename V::I LoadPairA(const uint8_t* p, const uint8_t* q) { return V::JoinLowHalves(LoadA<V>(p), LoadA<V>(q)); }
    template <class V>
    static typename V::I LoadB(const void* b, int64_t at) { return V::Load(static_cast<const int16_t*>(b) + at); }
    template <class V>
    static typename V::I LoadPairB(const void* b, int64_t at, int64_t next) {
        return V::LoadHalves(static_cast<const int16_t*>(b) + at, static_cast<const int16_t*>(b) + next);
    }
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::Add32(acc, V::MulAddPairs16(a, b));
    }
    template <class V>
    static int64_t Total(const typename V::I& v) { return V::SumLanesSigned32(v); }
};

// Byte dot products (VecAvx512Vnni only): the unsigned window samples with
// the template's samples less 128 as signed bytes, a sum a (b - 128) to
// which the caller adds 128 sum a. A lane gains at most 4 x 255 x 128 a
// step in size.
struct ByteDotSums : ByteSamples {
    static constexpr bool kMaskWindow = false;
    static constexpr int64_t kGainPerStep = 4 * 255 * 128;
    template <class V>
    static typename V::I Add(const typename V::I& acc, const typename V::I& a, const typename V::I& b) {
        return V::DotAddBytes4(acc, a, b);
    }
    template <class V>
    static int64_t Total(const typename V::I& v) { return V::SumLanesSigned32(v); }
};

// What every group of positions of one call shares: the template's shape
// and the window's masks.
template <class V>
struct SumsShape {
    using I = typename V::I;
    int64_t aStride, bStride;
    const void* b;
    int32_t h;
    bool pairs;
    int32_t full;          // whole steps of a row
    bool tail;             // and a part step
    int32_t rowsPerFlush;  // rows between emptyings of 32-bit lanes (even for pairs)
    int32_t tailBytes;     // the window's bytes to keep in a part step
    I pairMask;            // in a step of two rows
    I lastMask;            // in a step of a last odd row (the low half)
};

// The kernels keep one accumulator per position in a named register: an
// array of them would be kept in memory (it is split into registers only
// before its loops are unrolled).
#define KV_EACH8(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// Sums of `count` positions `Step` bytes apart from `a` over the template
// `b` (h rows of L samples, rows bStride samples apart and zero after L),
// K positions at a time: 8 (eight independent sums hide the latency of the
// vector additions and products), then 4, then one by one. With Step a
// constant each position's samples lie a fixed distance from the row's, so
// no register holds an offset per position.
template <class Op, int Step>
struct PositionSums {
    template <class V, int K>
    static void Group(const SumsShape<V>& sh, const uint8_t* a, int64_t* out) {
        static_assert(K >= 1 && K <= 8);
        using I = typename V::I;
        constexpr int S = Op::template Samples<V>();
        const int64_t aStride = sh.aStride, bStride = sh.bStride;
        const int32_t h = sh.h;
        int64_t total[8] = {};
        for (int32_t j0 = 0; j0 < h; j0 += sh.rowsPerFlush) {
            const int32_t j1 = static_cast<int32_t>(std::min<int64_t>(h, int64_t{j0} + sh.rowsPerFlush));
#define KV_DECL(k) I s##k = V::Zero();
            KV_EACH8(KV_DECL)
#undef KV_DECL
            if (sh.pairs) {
                int32_t j = j0;
                const uint8_t* ar = a + j * aStride;
                for (; j + 1 < j1; j += 2, ar += 2 * aStride) {
                    const I bv = Op::template LoadPairB<V>(sh.b, j * bStride, (j + 1) * bStride);
#define KV_STEP(k)                                                                           \
    if constexpr (K > k) {                                                                   \
        I av = Op::template LoadPairA<V>(ar + k * Step, ar + aStride + k * Step);            \
        if constexpr (Op::kMaskWindow) av = V::And(av, sh.pairMask);                         \
        s##k = Op::template Add<V>(s##k, av, bv);                                            \
    }
                    KV_EACH8(KV_STEP)
#undef KV_STEP
                }
                if (j < j1) {
                    // The last of an odd number of rows: the template's
                    // high half zero, and the window's masked off for the
                    // differences.
                    const I bv = V::JoinLowHalves(Op::template LoadB<V>(sh.b, j * bStride), V::Zero());
#define KV_STEP(k)                                                              \
    if constexpr (K > k) {                                                      \
        I av = Op::template LoadPairA<V>(ar + k * Step, ar + k * Step);         \
        if constexpr (Op::kMaskWindow) av = V::And(av, sh.lastMask);            \
        s##k = Op::template Add<V>(s##k, av, bv);                               \
    }
                    KV_EACH8(KV_STEP)
#undef KV_STEP
                }
            } else {
                // The part step of the products reads the template's zeros
                // past L: it is one more whole step.
                const int32_t steps = Op::kMaskWindow ? sh.full : sh.full + (sh.tail ? 1 : 0);
                const uint8_t* ar = a + j0 * aStride;
                int64_t br = j0 * bStride;
                for (int32_t j = j0; j < j1; ++j, ar += aStride, br += bStride) {
                    for (int32_t t = 0; t < steps; ++t) {
                        const int32_t i = t * S;
                        const I bv = Op::template LoadB<V>(sh.b, br + i);
#define KV_STEP(k) \
    if constexpr (K > k) s##k = Op::template Add<V>(s##k, Op::template LoadA<V>(ar + k * Step + i), bv);
                        KV_EACH8(KV_STEP)
#undef KV_STEP
                    }
                    if constexpr (Op::kMaskWindow) {
                        if (sh.tail) {
                            const int32_t i = sh.full * S;
                            const I bv = Op::template LoadB<V>(sh.b, br + i);
#define KV_STEP(k) \
    if constexpr (K > k) s##k = Op::template Add<V>(s##k, V::LoadFirst(ar + k * Step + i, sh.tailBytes), bv);
                            KV_EACH8(KV_STEP)
#undef KV_STEP
                        }
                    }
                }
            }
#define KV_FLUSH(k) \
    if constexpr (K > k) total[k] += Op::template Total<V>(s##k);
            KV_EACH8(KV_FLUSH)
#undef KV_FLUSH
        }
        for (int k = 0; k < K; ++k) out[k] = total[k];
    }

    template <class V>
    static bool Run(const uint8_t* a, int64_t aStride, int32_t count, const void* b, int64_t bStride, int32_t L, int32_t h, int64_t* out) {
        constexpr int S = Op::template Samples<V>();
        SumsShape<V> sh;
        sh.aStride = aStride;
        sh.bStride = bStride;
        sh.b = b;
        sh.h = h;
        sh.pairs = 2 * L <= S;
        sh.full = L / S;
        sh.tail = L % S != 0;
        const int32_t steps = sh.pairs ? 1 : sh.full + (sh.tail ? 1 : 0);
        sh.rowsPerFlush = h;
        if constexpr (Op::kGainPerStep != 0) {
            const int64_t stepsPerFlush = 2147483647 / Op::kGainPerStep;
            sh.rowsPerFlush = static_cast<int32_t>(sh.pairs ? 2 * stepsPerFlush : std::max<int64_t>(1, stepsPerFlush / steps));
        }
        sh.tailBytes = L % S;
        const typename V::I rowMask = V::Load(kMaskBytes + 64 - std::min(L, S / 2));
        sh.pairMask = V::JoinLowHalves(rowMask, rowMask);
        sh.lastMask = V::JoinLowHalves(rowMask, V::Zero());
        int32_t p = 0;
        for (; p + 8 <= count; p += 8) Group<V, 8>(sh, a + p * Step, out + p);
        if (p + 4 <= count) {
            Group<V, 4>(sh, a + p * Step, out + p);
            p += 4;
        }
        for (; p < count; ++p) Group<V, 1>(sh, a + p * Step, out + p);
        return true;
    }
};

#undef KV_EACH8

// The byte dot products run at the VNNI extension's width alone, the
// other sums at the level the scan was prepared at.
template <class Op, int Step>
bool RunSums(const MatchSamples& s, const uint8_t* at, int32_t count, const void* b, int64_t* out) {
    if constexpr (std::is_same_v<Op, ByteDotSums>)
        return ImgSimdRunVnni<PositionSums<Op, Step>>(at, s.aStride, count, b, s.padStride, s.L, s.h, out);
    else
        return ImgSimdRun<PositionSums<Op, Step>>(s.level, at, s.aStride, count, b, s.padStride, s.L, s.h, out);
}

template <class Op>
bool RunSums(const MatchSamples& s, const uint8_t* at, int32_t count, const void* b, int64_t* out) {
    return s.channels == 1 ? RunSums<Op, 1>(s, at, count, b, out) : RunSums<Op, 3>(s, at, count, b, out);
}

}  // namespace

void MatchSamples::Differences(const uint8_t* at, int32_t count, uint64_t* out) const {
    static_assert(sizeof(int64_t) == sizeof(uint64_t));
    int64_t* d = reinterpret_cast<int64_t*>(out);
    if (padded && RunSums<DifferenceSums>(*this, at, count, padded.get(), d)) return;
    SadPlain(count, at, aStride, channels, b, L, h, out);
}

void MatchSamples::Products(const uint8_t* at, int32_t count, const uint64_t* sumA, uint64_t* out) const {
    int64_t* d = reinterpret_cast<int64_t*>(out);
    bool done = false;
    if (vnni) done = RunSums<ByteDotSums>(*this, at, count, padded.get(), d);
    else if (wide) done = RunSums<ProductSums>(*this, at, count, wide.get(), d);
    if (!done) {
        DotPlain(count, at, aStride, channels, b, L, h, d);
        return;
    }
    // The dot products' template is less 128: 128 sum a back on.
    if (vnni)
        for (int32_t k = 0; k < count; ++k) out[k] = static_cast<uint64_t>(d[k] + 128 * static_cast<int64_t>(sumA[k]));
}

// The bodies below are compiled once per vector level by the compiler,
// which vectorises them as well as hand-written code would.

struct ByteSumsRowLoop {
    static void Loop(const uint8_t* __restrict p, int64_t n, uint64_t* sum, uint64_t* squares) {
        uint64_t t = 0, q = 0;
        for (int64_t i = 0; i < n; ++i) {
            t += p[i];
            q += uint32_t{p[i]} * p[i];
        }
        *sum = t;
        *squares = q;
    }
};
void ByteSumsRow(const uint8_t* __restrict p, int64_t n, uint64_t* sum, uint64_t* squares) {
    ImgSimdLoop<ByteSumsRowLoop>(p, n, sum, squares);
}

void MatchByteSums(const uint8_t* p, int64_t n, uint64_t* sum, uint64_t* squares) { ByteSumsRow(p, n, sum, squares); }

struct ColumnSumsRowLoop {
    static void Loop(const uint8_t* __restrict p, int64_t n, uint64_t* __restrict colS, uint64_t* __restrict colQ, bool add) {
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
};
void ColumnSumsRow(const uint8_t* __restrict p, int64_t n, uint64_t* __restrict colS, uint64_t* __restrict colQ, bool add) {
    ImgSimdLoop<ColumnSumsRowLoop>(p, n, colS, colQ, add);
}

void MatchColumnSums(const uint8_t* p, int64_t stride, int64_t rows, int64_t n, uint64_t* colS, uint64_t* colQ, bool add) {
    for (int64_t r = 0; r < rows; ++r, p += stride) ColumnSumsRow(p, n, colS, colQ, add);
}

bool MatchPrepareSamples(const C_ImgBuff& A, int32_t ax, int32_t ay, const C_ImgBuff& B, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         int32_t method, int32_t sampling, MatchSamples* s, MatchCancelCheck* cancel) {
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
        // image's end, are made once for the scan. A conversion of a whole
        // frame (to L*a*b* the dearest) takes long, so it asks the cancel
        // test before each row; a copy does not.
        if (!s->ownA.Reset(static_cast<uint64_t>(rowBytes * rh + kSlack))) return false;
        std::fill(s->ownA.data() + rowBytes * rh, s->ownA.data() + rowBytes * rh + kSlack, uint8_t{0});
        const bool raw = !lab && A.format == rawFormat;
        MatchCancelCheck* rowCancel = raw ? nullptr : cancel;
        auto rows = [&](uint64_t first, uint64_t count) {
            for (uint64_t r = first; r < first + count; ++r) {
                if (rowCancel && rowCancel->Stop()) return;
                uint8_t* d = s->ownA.data() + rowBytes * r;
                if (raw) std::copy_n(A.PixelAt(rx0, ry0 + static_cast<int32_t>(r)), rowBytes, d);
                else ImgCompareSampleRow(A, rx0, ry0 + static_cast<int32_t>(r), s->regionWidth, colour, lab, d);
            }
        };
        // Rough costs per sample, for the pool to take only the threads
        // the rows pay for: a copy, and a conversion (L*a*b* the dearest).
        const double perSample = raw ? 0.05 : 5.0;
        PoolParallelRunWork(static_cast<uint64_t>(rh), static_cast<uint64_t>(perSample * static_cast<double>(rowBytes * rh)), 1, rows);
        if (rowCancel && rowCancel->Stopped()) return false;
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
    if (s->padded || s->wide) s->padStride = pad;
    return true;
}

// The cross sums of template matching through the FFT: the window and the
// template padded with zeros to power-of-two sides, each channel's plane
// transformed as real input, the products A conj(B) added over the
// channels, one inverse transform (of a real result: half the work of a
// complex one, below), and each sum the rounded real part.
// A conj(B) is the transform of the template turned by 180 degrees, which
// makes the convolution a correlation: the inverse at (x, y) is the sum of
// a(x + i, y + j) b(i, j), read at the positions where the template lies
// inside the window (the padding keeps those from wrapping round).
#include "image/kernels/template_fft_sums.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "image/kernels/fft_core.h"
#include "image/kernels/template_cancel.h"
#include "image/kernels/template_score.h"
#include "image/pool.h"
#include "image/scratch.h"
#include "image/simd_level.h"

namespace {

// The smallest power of two >= max(v, 2): the transform's sides.
uint64_t PaddedSide(int64_t v) {
    uint64_t p = 2;
    while (p < static_cast<uint64_t>(v)) p <<= 1;
    return p;
}

int Log2(uint64_t v) { return 63 - __builtin_clzll(v); }

// The real rows of one input's planes, zero to the right of its width.
struct FillJob {
    const MatchCrossInput* input;
    FftComplex* planes[kFftFilledArrays];
    int32_t count;         // planes filled
    int32_t firstChannel;  // the channel of planes[0]
    uint64_t side;         // the transform's width
};

template <class T>
void FillRowsOf(const FillJob& job, uint64_t first, uint64_t count) {
    const MatchCrossInput& in = *job.input;
    const T* data = static_cast<const T*>(in.data);
    for (uint64_t y = first; y < first + count; ++y) {
        const T* row = data + static_cast<int64_t>(y) * in.stride;
        for (int32_t p = 0; p < job.count; ++p) {
            double* d = reinterpret_cast<double*>(job.planes[p] + job.side * y);
            const T* s = row + job.firstChannel + p;
            for (int32_t x = 0; x < in.width; ++x) d[x] = static_cast<double>(s[static_cast<int64_t>(x) * in.channels]);
            std::fill(d + in.width, d + job.side, 0.0);
        }
    }
}

void FillRows(void* ctx, uint64_t first, uint64_t count) {
    const FillJob& job = *static_cast<const FillJob*>(ctx);
    if (job.input->bytes == 1) FillRowsOf<uint8_t>(job, first, count);
    else FillRowsOf<uint16_t>(job, first, count);
}

// Largest sample value and sample count of an input.
double MaxSample(const MatchCrossInput& in) { return in.bytes == 1 ? 255.0 : 65535.0; }
double SampleCount(const MatchCrossInput& in) { return static_cast<double>(in.width) * in.height * in.channels; }

template <class T>
double NormOf(const MatchCrossInput& in) {
    const T* data = static_cast<const T*>(in.data);
    unsigned __int128 squares = 0;
    for (int32_t y = 0; y < in.height; ++y) {
        const T* row = data + static_cast<int64_t>(y) * in.stride;
        uint64_t rowSquares = 0;  // at most 2^32 x 2^31 / 2: fits
        for (int64_t i = 0; i < int64_t{in.width} * in.channels; ++i) rowSquares += uint64_t{row[i]} * row[i];
        squares += rowSquares;
    }
    return std::sqrt(static_cast<double>(squares));
}

// The 2-norm of an input's samples: the bound from the largest value where
// that already suffices, else the norm itself.
double Norm(const MatchCrossInput& in, bool exact) {
    if (!exact) return MaxSample(in) * std::sqrt(SampleCount(in));
    return in.bytes == 1 ? NormOf<uint8_t>(in) : NormOf<uint16_t>(in);
}

bool BoundHolds(const MatchCrossInput& a, const MatchCrossInput& b, uint64_t points) {
    constexpr double kExactBelow = 0.25;
    if (MatchFftRoundingBound(Norm(a, false), Norm(b, false), points) < kExactBelow) return true;
    return MatchFftRoundingBound(Norm(a, true), Norm(b, true), points) < kExactBelow;
}

// Whether the search's cancel test (when there is one) says stop.
bool Cancelled(MatchCancelCheck* cancel) { return cancel && cancel->Stop(); }

// The products and the inverse's passes go in batches of at most
// kBatchPoints points, the cancel test asked before each: each takes tens
// of milliseconds over a whole frame's window. A batch of lines is whole
// groups of the row pass's four lines, so they are transformed as in one
// pass.
constexpr uint64_t kBatchPoints = kMatchFftBatchPoints;
uint64_t BatchLines(uint64_t length) { return std::max<uint64_t>(4, kBatchPoints / length / 4 * 4); }

// A block made for one call is fresh memory. Its pages are faulted in
// first, in steps with the cancel test asked between them: left to the
// transforms, a whole frame's take up to a good part of a second on a busy
// machine, inside passes that cannot ask. A kernel without the call leaves
// them to the transforms, as before.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr uint64_t kPopulateChunk = uint64_t{8} << 20;  // whole huge pages
constexpr uint64_t kPopulateChunksPerAsk = 8;

struct PopulateJob {
    uint8_t* base;
    uint64_t bytes;
    uint64_t firstChunk;
    std::atomic<bool> failed{false};
};

void PopulateChunks(void* ctx, uint64_t first, uint64_t count) {
    PopulateJob& job = *static_cast<PopulateJob*>(ctx);
    for (uint64_t c = job.firstChunk + first; c < job.firstChunk + first + count && !job.failed.load(std::memory_order_relaxed); ++c) {
        const uint64_t at = c * kPopulateChunk, end = std::min(job.bytes, at + kPopulateChunk);
        if (madvise(job.base + at, end - at, MADV_POPULATE_WRITE) != 0) job.failed.store(true, std::memory_order_relaxed);
    }
}

// False when the cancel test stops it. `block` is page-aligned.
bool PopulateBlock(void* block, uint64_t bytes, MatchCancelCheck* cancel) {
    PopulateJob job{static_cast<uint8_t*>(block), bytes, 0};
    const uint64_t chunks = (bytes + kPopulateChunk - 1) / kPopulateChunk;
    for (uint64_t c = 0; c < chunks && !job.failed.load(std::memory_order_relaxed); c += kPopulateChunksPerAsk) {
        if (Cancelled(cancel)) return false;
        job.firstChunk = c;
        PoolParallelFor(PopulateChunks, &job, std::min(kPopulateChunksPerAsk, chunks - c));
    }
    return true;
}

// The inverse makes a real result, so it goes half the way of a complex
// 2-D inverse: the columns k = 0 .. W/2 only (the others are their
// mirrors), then the rows two to a complex transform, and only the rows
// the positions need. Both as forward row transforms of conjugates
// (inverse(x) = conj(forward(conj x)) / n), the columns as rows of a
// transposed array T (row k = column k of the spectrum, length H).

// Forward transforms of `lines` rows of `length` (W or H), `stride` apart,
// with the calling thread's plan of the W x H transform.
bool ForwardLines(const FftPlan& plan, FftComplex* data, uint64_t length, uint64_t lines, uint64_t stride) {
    FftRowsJob job = plan.Lines(data, length, lines, stride);
    PoolParallelFor(FftForwardRows, &job, (lines + 3) / 4);
    return job.failed == 0;
}

// ForwardLines in batches; false when the cancel test stops it or a pass
// fails. prepare(first, count) readies the batch's lines just before.
template <class Prepare>
bool ForwardLineBatches(const FftPlan& plan, FftComplex* data, uint64_t length, uint64_t lines, uint64_t stride, MatchCancelCheck* cancel,
                        Prepare&& prepare) {
    const uint64_t batch = BatchLines(length);
    for (uint64_t first = 0; first < lines; first += batch) {
        if (Cancelled(cancel)) return false;
        const uint64_t count = std::min(batch, lines - first);
        prepare(first, count);
        if (!ForwardLines(plan, data + first * stride, length, count, stride)) return false;
    }
    return true;
}

// T(k, l) = (or +=) conj(A(k, l) conj B(k, l)) = conj(A) B for k = 0 ..
// W/2 and l = lo .. hi - 1, T's rows H apart; A and B row-major W wide.
// Blocks of 16 rows of A keep both sides' lines in cache.
constexpr uint64_t kProductBlock = 16;
void ProductsTransposed(FftComplex* t, const FftComplex* a, const FftComplex* b, uint64_t W, uint64_t H, uint64_t lo, uint64_t hi,
                        bool add) {
    for (uint64_t l0 = lo; l0 < hi; l0 += kProductBlock) {
        const uint64_t l1 = std::min(hi, l0 + kProductBlock);
        for (uint64_t k = 0; k <= W / 2; ++k) {
            FftComplex* tk = t + k * H;
            for (uint64_t l = l0; l < l1; ++l) {
                const FftComplex x = a[l * W + k], y = b[l * W + k];
                const double re = x.re * y.re + x.im * y.im;
                const double im = x.re * y.im - x.im * y.re;
                if (add) {
                    tk[l].re += re;
                    tk[l].im += im;
                } else {
                    tk[l] = FftComplex{re, im};
                }
            }
        }
    }
}

// The products of one channel in batches of rows, the cancel test asked
// before each: one channel's take tens of milliseconds on a whole frame.
bool ProductBatches(FftComplex* t, const FftComplex* a, const FftComplex* b, uint64_t W, uint64_t H, bool add, MatchCancelCheck* cancel) {
    const uint64_t batch = std::max(kProductBlock, kBatchPoints / W / kProductBlock * kProductBlock);
    for (uint64_t lo = 0; lo < H; lo += batch) {
        if (Cancelled(cancel)) return false;
        ProductsTransposed(t, a, b, W, H, lo, std::min(H, lo + batch), add);
    }
    return true;
}

// Row p of U from the transformed T (T(k, y) = H conj Q(k, y), Q the
// columns' inverse): conj(Q(k, y1) + i Q(k, y2)) for k = 0 .. W - 1, with
// Q(W - k, y) = conj Q(k, y) past the middle (1/H left to the end).
void PackRows(FftComplex* u, const FftComplex* t, uint64_t W, uint64_t H, uint64_t y1, bool second) {
    for (uint64_t k = 0; k <= W / 2; ++k) {
        const FftComplex q1 = t[k * H + y1];
        const FftComplex q2 = second ? t[k * H + y1 + 1] : FftComplex{0.0, 0.0};
        // Q = conj T here: Q1 = (q1.re, -q1.im), Q2 = (q2.re, -q2.im).
        u[k] = FftComplex{q1.re + q2.im, q1.im - q2.re};
        // Q(W - k) = conj Q(k) = T(k): Z = T1 + i T2, stored conjugated.
        if (k != 0 && k != W / 2) u[W - k] = FftComplex{q1.re - q2.im, -(q1.im + q2.re)};
    }
}

// KV_MATCH_CROSS=direct or fft sets the road at start, for timing each.
int32_t RoadAtStart() {
    const char* v = std::getenv("KV_MATCH_CROSS");
    if (!v) return kMatchCrossChoose;
    if (std::strcmp(v, "direct") == 0) return kMatchCrossDirect;
    if (std::strcmp(v, "fft") == 0) return kMatchCrossFft;
    return kMatchCrossChoose;
}
std::atomic<int32_t> g_road{RoadAtStart()};
std::atomic<uint64_t> g_fftScans{0};

}  // namespace

double MatchFftRoundingBound(double normA, double normB, uint64_t points) {
    // The rounding error of a convolution through a radix-2 FFT in double
    // precision is below ||a|| ||b|| times about (3 + 3 sqrt 5) eps for
    // each level of log2 N (the transforms both ways, their twiddle factors
    // and the products), in the largest-element norm. The real-input
    // packing, the radix-4 stages and the sum over channels add a few
    // roundings more; 64 covers all of it several times over.
    constexpr double kLevelFactor = 64.0;
    return kLevelFactor * DBL_EPSILON * static_cast<double>(std::max(1, Log2(points))) * normA * normB;
}

bool MatchFftCrossSums(const MatchCrossInput& a, const MatchCrossInput& b, uint64_t* out, MatchCancelCheck* cancel) {
    if (!a.data || !b.data || !out || a.channels != b.channels || a.channels < 1 || a.channels > kFftFilledArrays || a.bytes != b.bytes ||
        (a.bytes != 1 && a.bytes != 2) || b.width < 1 || b.height < 1 || a.width < b.width || a.height < b.height)
        return false;
    const uint64_t W = PaddedSide(a.width), H = PaddedSide(a.height);
    if (W > (uint64_t{1} << 31) || H > (uint64_t{1} << 31) || W * H > (uint64_t{1} << 40)) return false;
    const uint64_t points = W * H;
    if (!BoundHolds(a, b, points)) return false;
    const int32_t C = a.channels;
    // The window's planes, one of the template's and the products' half
    // plane T, kept by the thread from call to call (fresh pages would cost
    // as much as the transforms); the rows of the inverse go to the
    // window's first plane once the products are made.
    uint64_t bytes = 0;
    const uint64_t half = (W / 2 + 1) * H;
    if (__builtin_mul_overflow(points * static_cast<uint64_t>(C + 1) + half, sizeof(FftComplex), &bytes)) return false;
    // Up to kKeptBytes (the 64 x 64 search's are 4.5 MiB in colour) they are
    // kept; larger ones, which the transforms outweigh, are freed after the
    // call so that no pool thread holds a large window's planes for good.
    constexpr uint64_t kKeptBytes = uint64_t{16} << 20;
    thread_local FftKeptBlock kept;
    std::unique_ptr<void, decltype(&std::free)> own(nullptr, &std::free);
    if (bytes > kKeptBytes) own.reset(FftAlignedAlloc(bytes));
    FftComplex* block = static_cast<FftComplex*>(bytes > kKeptBytes ? own.get() : kept.Get(bytes));
    if (!block || (own && !PopulateBlock(block, bytes, cancel))) return false;
    FftComplex* planes[kFftFilledArrays + 1] = {};
    for (int32_t c = 0; c <= C; ++c) planes[c] = block + points * static_cast<uint64_t>(c);
    FftComplex* tb = planes[C];
    FftComplex* t = block + points * static_cast<uint64_t>(C + 1);

    // The cancel test is asked before each stage and batch below, and once
    // more before `out` is written; the window's planes go one by one.
    for (int32_t c = 0; c < C; ++c) {
        if (Cancelled(cancel)) return false;
        FillJob fillA{&a, {planes[c], nullptr, nullptr}, 1, c, W};
        if (!FftForwardRealFilled(&planes[c], 1, W, H, static_cast<uint64_t>(a.height), FillRows, &fillA)) return false;
    }
    for (int32_t c = 0; c < C; ++c) {
        if (Cancelled(cancel)) return false;
        FillJob fillB{&b, {tb, nullptr, nullptr}, 1, c, W};
        if (!FftForwardRealFilled(&tb, 1, W, H, static_cast<uint64_t>(b.height), FillRows, &fillB)) return false;
        if (!ProductBatches(t, planes[c], tb, W, H, c > 0, cancel)) return false;
    }
    const FftPlan* plan = FftPlanFor(W, H);
    if (!plan || !ForwardLineBatches(*plan, t, H, W / 2 + 1, H, cancel, [](uint64_t, uint64_t) {})) return false;
    const int64_t cols = int64_t{a.width} - b.width + 1, rows = int64_t{a.height} - b.height + 1;
    const uint64_t pairs = (static_cast<uint64_t>(rows) + 1) / 2;
    FftComplex* u = planes[0];
    const auto pack = [&](uint64_t first, uint64_t count) {
        for (uint64_t p = first; p < first + count; ++p) PackRows(u + p * W, t, W, H, 2 * p, 2 * p + 1 < static_cast<uint64_t>(rows));
    };
    if (!ForwardLineBatches(*plan, u, W, pairs, W, cancel, pack) || Cancelled(cancel)) return false;
    // U's row p is W H (c(y1) - i c(y2)). Each sum lies within 0.25 of a
    // non-negative integer below 2^50 (the bound keeps them so), whose
    // nearest is then v + 0.5 cut toward zero.
    const double scale = 1.0 / static_cast<double>(points);
    for (int64_t y = 0; y < rows; ++y) {
        const FftComplex* r = u + static_cast<uint64_t>(y / 2) * W;
        uint64_t* o = out + y * cols;
        for (int64_t x = 0; x < cols; ++x) {
            const double v = (y % 2 == 0 ? r[x].re : -r[x].im) * scale;
            o[x] = static_cast<uint64_t>(std::max(v, 0.0) + 0.5);
        }
    }
    return true;
}

// ---- the road's cost ------------------------------------------------------
//
// The one rule that picks the road. Both roads share everything but the
// product sums, so it weighs only those: the direct road's cost per
// template sample per position against the FFT's per point and level of
// each real-input transform (the window's planes, the template's planes,
// and the real-output inverse counting one). Measured with bench_geometry's
// 64 x 64 search (gray8 and rgb8, one thread, paired) at each vector level:
// plain, SSE4, AVX2, AVX-512, AVX-512 without VNNI, and with VNNI's byte
// dot products, whose direct road is about four times AVX2's (there the
// 64 x 64 search stays direct). Below kMinFftPositions positions the scan
// stays direct whatever the model says: the pyramid's 4 x 4 blocks and PIV's
// cells cost little directly, and the FFT's fixed costs (a pool call per
// pass, its planes' memory) are not in the model.
constexpr double kDirectProductNanos[kImgSimdLevels + 1] = {0.15, 0.03, 0.017, 0.008, 0.008, 0.0042};
constexpr double kFftPointLevelNanos[kImgSimdLevels + 1] = {0.27, 0.17, 0.13, 0.13, 0.13, 0.13};
constexpr int64_t kMinFftPositions = 8192;

bool MatchFftPays(int64_t positions, int64_t samples, int32_t regionWidth, int32_t regionHeight, int32_t channels) {
    if (positions < kMinFftPositions) return false;
    const int32_t level = ImgSimdLevel();
    const int index = level >= kImgSimdAvx512Ext && ImgSimdAvx512Vnni() ? kImgSimdLevels : level;
    const double direct = static_cast<double>(positions) * static_cast<double>(samples) * kDirectProductNanos[index];
    const uint64_t points = PaddedSide(regionWidth) * PaddedSide(regionHeight);
    const double transforms = 2.0 * channels + 1.0;
    const double fft = transforms * static_cast<double>(points) * Log2(points) * kFftPointLevelNanos[index];
    return fft < direct;
}

int32_t MatchSetCrossRoad(int32_t road) { return g_road.exchange(road); }
int32_t MatchCrossRoad() { return g_road.load(std::memory_order_relaxed); }
uint64_t MatchFftScans() { return g_fftScans.load(std::memory_order_relaxed); }
void MatchCountFftScan() { g_fftScans.fetch_add(1, std::memory_order_relaxed); }

bool MatchPrepareCrossSums(MatchSamples* s, int32_t columns, int32_t rows, MatchCancelCheck* cancel) {
    const int32_t road = MatchCrossRoad();
    if (s->method == 0 || road == kMatchCrossDirect || columns < 1 || rows < 1) return false;
    const int64_t positions = int64_t{columns} * rows;
    const int32_t regionHeight = rows + s->h - 1;
    if (road == kMatchCrossChoose && !MatchFftPays(positions, s->n, s->regionWidth, regionHeight, s->channels)) return false;
    // A frame-sized work buffer: its pages come back from the last call.
    ImgScratch<uint64_t> table;
    if (!table.Reset(static_cast<uint64_t>(positions))) return false;
    MatchCrossInput a, b;
    a.data = s->a;
    a.stride = s->aStride;
    a.width = s->regionWidth;
    a.height = regionHeight;
    a.channels = s->channels;
    b.data = s->b;
    b.stride = s->L;
    b.width = s->L / s->channels;
    b.height = s->h;
    b.channels = s->channels;
    if (!MatchFftCrossSums(a, b, table.data(), cancel)) return false;
    s->cross = std::move(table);
    s->crossStride = columns;
    MatchCountFftScan();
    return true;
}

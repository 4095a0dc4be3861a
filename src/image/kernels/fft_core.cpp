// The complex passes of the FFT core (fft_core.h names the family): rows
// four at a time; columns read sixteen at a time (a run of 256 bytes per
// row) without a transpose of the whole array; the 2-D transforms and the
// filled ones built from them; transpose, quadrant swap, power spectrum and
// log scale. The lanes and stages the passes run on are fft_passes.h's.
#include "image/kernels/fft_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include "image/kernels/fft_passes.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "image/simd_level.h"

namespace {

using namespace fft_passes;

bool PowerOfTwoAtLeast2(uint64_t v) { return v >= 2 && (v & (v - 1)) == 0; }

// width * height * element bytes, or 0 when the product does not fit.
uint64_t ArrayBytes(uint64_t width, uint64_t height, uint64_t element) {
    uint64_t n = 0, bytes = 0;
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, element, &bytes)) return 0;
    if (bytes > static_cast<uint64_t>(SIZE_MAX) - 64) return 0;
    return bytes;
}

void MakeReversal(uint32_t* rev, uint64_t n) {
    const int bits = Log2(n);
    rev[0] = 0;
    for (uint64_t j = 1; j < n; ++j) rev[j] = (rev[j >> 1] >> 1) | static_cast<uint32_t>((j & 1) << (bits - 1));
}

// The inverse transform is the forward one with real and imaginary parts
// exchanged on the way in and out (swap(z) = i conj z: swap(DFT(swap x))
// = conj(DFT(conj x)) = n IDFT(x)), scaled once. Swapping costs nothing:
// the parts just go to the other slot. kScaled multiplies by the job's
// scale on the way out.
template <bool kSwap>
struct Slots {
    static constexpr int kRe = kSwap ? 1 : 0, kIm = kSwap ? 0 : 1;
};

// Four rows (elements j, j + 1 of rows r[0..3]) into the buffer, and back.
template <bool kSwap, class V>
FFT_INLINE void GatherRows(Lanes<V>* b, FftComplex* const r[4], uint64_t n, const uint32_t* rev) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    for (uint64_t j = 0; j < n; j += 2) {
        Lanes<V> t[4];
        Transpose(LoadLanes<V>(r[0] + j), LoadLanes<V>(r[1] + j), LoadLanes<V>(r[2] + j), LoadLanes<V>(r[3] + j), t);
        Lanes<V>* e0 = b + 2 * rev[j];
        Lanes<V>* e1 = b + 2 * rev[j + 1];
        e0[re] = t[0];
        e0[im] = t[1];
        e1[re] = t[2];
        e1[im] = t[3];
    }
}

template <bool kSwap, bool kScaled, class V>
FFT_INLINE void ScatterRows(const Lanes<V>* b, FftComplex* const r[4], uint64_t n, double scale) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    for (uint64_t j = 0; j < n; j += 2) {
        Lanes<V> re0 = b[2 * j + re], im0 = b[2 * j + im], re1 = b[2 * j + 2 + re], im1 = b[2 * j + 2 + im];
        if constexpr (kScaled) re0 = re0 * scale, im0 = im0 * scale, re1 = re1 * scale, im1 = im1 * scale;
        Lanes<V> t[4];
        Transpose(re0, im0, re1, im1, t);
        for (int l = 0; l < 4; ++l) StoreLanes(r[l] + j, t[l]);
    }
}

// Lanes of fewer than four lines (sides of 2): element j of lane l at
// p + l * laneStep + j * elemStep; missing lanes are zero.
template <bool kSwap, class V>
FFT_INLINE void GatherPartial(Lanes<V>* b, const FftComplex* p, int lanes, uint64_t laneStep, uint64_t elemStep, uint64_t n,
                              const uint32_t* rev) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    for (uint64_t j = 0; j < n; ++j) {
        Lanes<V>& vr = b[2 * rev[j] + re];
        Lanes<V>& vi = b[2 * rev[j] + im];
        for (int l = 0; l < kLanes; ++l) {
            LaneOf(vr, l) = l < lanes ? p[l * laneStep + j * elemStep].re : 0.0;
            LaneOf(vi, l) = l < lanes ? p[l * laneStep + j * elemStep].im : 0.0;
        }
    }
}

template <bool kSwap, bool kScaled, class V>
FFT_INLINE void ScatterPartial(const Lanes<V>* b, FftComplex* p, int lanes, uint64_t laneStep, uint64_t elemStep, uint64_t n,
                               double scale) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    for (uint64_t j = 0; j < n; ++j) {
        Lanes<V> vr = b[2 * j + re], vi = b[2 * j + im];
        if constexpr (kScaled) vr = vr * scale, vi = vi * scale;
        for (int l = 0; l < lanes; ++l) p[l * laneStep + j * elemStep] = FftComplex{LaneOf(vr, l), LaneOf(vi, l)};
    }
}

// Lines (rows or columns) per pool index.
constexpr uint64_t kRowGroup = kLanes;
constexpr uint64_t kColumnGroups = 4;
constexpr uint64_t kColumnBlock = kColumnGroups * kLanes;
// Short columns go eight to a block, so that the block's lane buffers
// stay in the first-level cache; long ones sixteen, for fewer visits to
// each row (its page).
constexpr uint64_t kShortColumn = 256;
constexpr uint64_t kShortBlock = 2 * kLanes;
uint64_t ColumnBlockWidth(uint64_t length) { return length <= kShortColumn ? kShortBlock : kColumnBlock; }

// The stages m = 4 .. n/16 of a transform whose length n is an even power
// of two >= 16 (all stages radix 4), block by block as in Stages: the
// first (m = 1) is done on the way into the buffer, the last (m = n/4) on
// the way out (or by the caller).
template <class V>
FFT_INLINE void InnerStages(V* b, uint64_t n, const FftComplex* tw) {
    const uint64_t block = std::min(n, kStageBlock), last = n / 4;
    uint64_t m = 4;
    for (uint64_t lo = 0; lo < n; lo += block)
        for (m = 4; 4 * m <= block && m < last; m *= 4) RadixStage(b, n, tw, m, lo, lo + block);
    for (; m < last; m *= 4) RadixStage(b, n, tw, m, 0, n);
}

bool FusedLength(uint64_t n) { return n >= 16 && (Log2(n) & 1) == 0; }

// The two parts of four complex values in memory (elements 0 .. 3 at p),
// in the buffer's slots: v[0] takes slot 0 (the real parts, or with kSwap
// the imaginary ones), v[1] slot 1.
template <bool kSwap, class V>
FFT_INLINE void LoadParts(const FftComplex* p, Lanes<V> v[2]) {
    const Lanes<V> c01 = LoadLanes<V>(p), c23 = LoadLanes<V>(p + 2);
    const Lanes<V> lo = JoinLow(c01, c23), hi = JoinHigh(c01, c23);
    v[Slots<kSwap>::kRe] = InterleaveLo(lo, hi);
    v[Slots<kSwap>::kIm] = InterleaveHi(lo, hi);
}

template <bool kSwap, bool kScaled, class V>
FFT_INLINE void StoreParts(FftComplex* p, const Lanes<V> v[2], double scale) {
    Lanes<V> vr = v[Slots<kSwap>::kRe], vi = v[Slots<kSwap>::kIm];
    if constexpr (kScaled) vr = vr * scale, vi = vi * scale;
    const Lanes<V> lo = InterleaveLo(vr, vi), hi = InterleaveHi(vr, vi);
    StoreLanes(p, JoinLow(lo, hi));
    StoreLanes(p + 2, JoinHigh(lo, hi));
}

// Elements j and j + 1 of four rows, one row per lane: x[0] element j,
// x[1] element j + 1, each in the buffer's slots.
template <bool kSwap, class V>
FFT_INLINE void LoadRowPair(FftComplex* const r[4], uint64_t j, Lanes<V> x[2][2]) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    Lanes<V> t[4];
    Transpose(LoadLanes<V>(r[0] + j), LoadLanes<V>(r[1] + j), LoadLanes<V>(r[2] + j), LoadLanes<V>(r[3] + j), t);
    x[0][re] = t[0];
    x[0][im] = t[1];
    x[1][re] = t[2];
    x[1][im] = t[3];
}

template <bool kSwap, bool kScaled, class V>
FFT_INLINE void StoreRowPair(FftComplex* const r[4], uint64_t j, const Lanes<V> e0[2], const Lanes<V> e1[2], double scale) {
    constexpr int re = Slots<kSwap>::kRe, im = Slots<kSwap>::kIm;
    Lanes<V> re0 = e0[re], im0 = e0[im], re1 = e1[re], im1 = e1[im];
    if constexpr (kScaled) re0 = re0 * scale, im0 = im0 * scale, re1 = re1 * scale, im1 = im1 * scale;
    Lanes<V> t[4];
    Transpose(re0, im0, re1, im1, t);
    for (int l = 0; l < 4; ++l) StoreLanes(r[l] + j, t[l]);
}

// Butterfly k of the last stage (m = n/4) of the buffer b of length n, as
// RadixStage computes it: out[t] is element k + t m of the result.
template <class V>
FFT_INLINE void LastButterfly(const Lanes<V>* b, uint64_t k, uint64_t m, const FftComplex& w2, const FftComplex& w4, Lanes<V> out[4][2]) {
    const Lanes<V>* e0 = b + 2 * k;
    Radix4Butterfly(e0, e0 + 2 * m, e0 + 4 * m, e0 + 6 * m, w2, w4, out[0], out[1], out[2], out[3]);
}

// Buffer element 4q + t of a bit-reversed input holds input element
// rev(4q) + kQuarterOf[t] * n/4.
constexpr uint64_t kQuarterOf[4] = {0, 2, 1, 3};

// How many steps ahead the fused gathers below ask for the lines they
// will read, and the request for the `count` elements from p (to the
// second-level cache: a step's lines are used once, by the gather).
constexpr uint64_t kGatherAhead = 8;
FFT_INLINE void PrefetchRun(const FftComplex* p, uint64_t count) {
    const char* c = reinterpret_cast<const char*>(p);
    for (uint64_t i = 0; i < count * sizeof(FftComplex); i += 64) __builtin_prefetch(c + i, 0, 2);
}

// A whole block of kGroups * 4 columns of length n (FusedLength), every
// row present: the gather does the first radix-4 stage on its way into
// the buffers, the scatter the last one on its way out, so each saves a
// pass over the buffers. The arithmetic is that of Stages, butterfly for
// butterfly.
template <bool kSwap, bool kScaled, uint64_t kGroups, class V>
FFT_INLINE void FusedColumnBlock(Lanes<V>* b, FftComplex* top, uint64_t n, uint64_t stride, const FftComplex* tw, const uint32_t* rev,
                                 double scale) {
    const uint64_t quarter = n / 4;
    for (uint64_t q = 0; q < quarter; ++q) {
        const FftComplex* p[4];
        for (int t = 0; t < 4; ++t) p[t] = top + (rev[4 * q] + kQuarterOf[t] * quarter) * stride;
        // The rows come in bit-reversed order, which no hardware
        // prefetcher follows: the runs of a later step are asked for.
        if (q + kGatherAhead < quarter)
            for (int t = 0; t < 4; ++t)
                PrefetchRun(top + (rev[4 * (q + kGatherAhead)] + kQuarterOf[t] * quarter) * stride, kGroups * kLanes);
        for (uint64_t g = 0; g < kGroups; ++g) {
            Lanes<V> x[4][2];
            for (int t = 0; t < 4; ++t) LoadParts<kSwap>(p[t] + g * kLanes, x[t]);
            FirstButterfly(x[0], x[1], x[2], x[3], b + (g * n + 4 * q) * 2);
        }
    }
    for (uint64_t g = 0; g < kGroups; ++g) InnerStages(b + g * n * 2, n, tw);
    const FftComplex* w2 = tw + (n - 2 * quarter);
    for (uint64_t k = 0; k < quarter; ++k) {
        FftComplex* row = top + k * stride;
        for (uint64_t g = 0; g < kGroups; ++g) {
            Lanes<V> out[4][2];
            LastButterfly(b + g * n * 2, k, quarter, w2[k], tw[k], out);
            for (int t = 0; t < 4; ++t) StoreParts<kSwap, kScaled>(row + t * quarter * stride + g * kLanes, out[t], scale);
        }
    }
}

// Rows of up to kFusedScatterRow elements are scattered with their last
// stage too; in longer rows the four quarters of four rows lie a multiple
// of 4 KiB apart, and the sixteen runs of stores that the fused stage makes
// at once cost more than the pass it saves.
constexpr uint64_t kFusedScatterRow = 256;

// Four whole rows of length n (FusedLength): the first stage is done on
// the way in as in FusedColumnBlock, and in short rows the last on the way
// out. For q < n/16, j = rev(4q) is a multiple of four and buffer elements
// 4q, 4(q + n/8), 4(q + n/16), 4(q + 3n/16) take inputs j, j + 1, j + 2,
// j + 3 (each plus 0, n/2, n/4, 3n/4): whole cache lines of each row.
// With `next` (the first of the next group's four rows, `stride` apart),
// the gather also asks for those rows, sixteen elements of each a step:
// its own reads jump about the rows in bit-reversed order, which no
// hardware prefetcher follows.
template <bool kSwap, bool kScaled, bool kFuseScatter, class V>
FFT_INLINE void FusedRowGroup(Lanes<V>* b, FftComplex* const r[4], uint64_t n, const FftComplex* tw, const uint32_t* rev, double scale,
                              const FftComplex* next, uint64_t stride) {
    const uint64_t quarter = n / 4, eighth = n / 8, sixteenth = n / 16;
    for (uint64_t q = 0; q < sixteenth; ++q) {
        if (next)
            for (int l = 0; l < 4; ++l) PrefetchRun(next + l * stride + 16 * q, 16);
        const uint64_t j = rev[4 * q];
        Lanes<V> x[4][4][2];
        for (int t = 0; t < 4; ++t) {
            LoadRowPair<kSwap>(r, j + kQuarterOf[t] * quarter, x[t]);
            LoadRowPair<kSwap>(r, j + 2 + kQuarterOf[t] * quarter, x[t] + 2);
        }
        FirstButterfly(x[0][0], x[1][0], x[2][0], x[3][0], b + 8 * q);
        FirstButterfly(x[0][1], x[1][1], x[2][1], x[3][1], b + 8 * (q + eighth));
        FirstButterfly(x[0][2], x[1][2], x[2][2], x[3][2], b + 8 * (q + sixteenth));
        FirstButterfly(x[0][3], x[1][3], x[2][3], x[3][3], b + 8 * (q + eighth + sixteenth));
    }
    InnerStages(b, n, tw);
    if constexpr (!kFuseScatter) {
        RadixStage(b, n, tw, quarter, 0, n);
        ScatterRows<kSwap, kScaled>(b, r, n, scale);
        return;
    }
    const FftComplex* w2 = tw + (n - 2 * quarter);
    for (uint64_t k = 0; k < quarter; k += 2) {
        Lanes<V> o0[4][2], o1[4][2];
        LastButterfly(b, k, quarter, w2[k], tw[k], o0);
        LastButterfly(b, k + 1, quarter, w2[k + 1], tw[k + 1], o1);
        for (int t = 0; t < 4; ++t) StoreRowPair<kSwap, kScaled>(r, k + t * quarter, o0[t], o1[t], scale);
    }
}

// Transforms rows y .. y+lanes-1 (lanes <= 4) of job->array; with
// `prefetchNext` the fused gather asks for the next four rows as well.
template <bool kSwap, bool kScaled, class V>
FFT_INLINE void RowGroup(Lanes<V>* b, const FftRowsJob* job, uint64_t y, int lanes, bool prefetchNext) {
    const uint64_t n = job->length;
    FftComplex* row = job->array + y * job->stride;
    if (lanes == kLanes) {
        FftComplex* const r[4] = {row, row + job->stride, row + 2 * job->stride, row + 3 * job->stride};
        const FftComplex* next = prefetchNext && y + 2 * kLanes <= job->lines ? row + kLanes * job->stride : nullptr;
        if (FusedLength(n) && n <= kFusedScatterRow) {
            FusedRowGroup<kSwap, kScaled, true>(b, r, n, job->twiddles, job->reversal, job->scale, next, job->stride);
            return;
        }
        if (FusedLength(n)) {
            FusedRowGroup<kSwap, kScaled, false>(b, r, n, job->twiddles, job->reversal, job->scale, next, job->stride);
            return;
        }
        GatherRows<kSwap>(b, r, n, job->reversal);
        Stages(b, n, job->twiddles);
        ScatterRows<kSwap, kScaled>(b, r, n, job->scale);
    } else {
        GatherPartial<kSwap>(b, row, lanes, job->stride, 1, n, job->reversal);
        Stages(b, n, job->twiddles);
        ScatterPartial<kSwap, kScaled>(b, row, lanes, job->stride, 1, n, job->scale);
    }
}

template <bool kSwap, bool kScaled, class V>
FFT_INLINE void RowGroupsOf(const FftRowsJob* job, uint64_t first, uint64_t count) {
    Lanes<V>* buffer = LaneBuffer<V>(job, 1);
    if (!buffer) return;
    for (uint64_t g = first; g < first + count; ++g) {
        const uint64_t y = g * kRowGroup;
        RowGroup<kSwap, kScaled>(buffer, job, y, static_cast<int>(std::min<uint64_t>(kLanes, job->lines - y)), g + 1 < first + count);
    }
}

// Row groups first .. first+count-1 of four rows each, forward or inverse
// (unscaled: the column pass scales).
template <bool kInverse>
struct RowGroupsKernel {
    static constexpr int kMaxBytes = kLanes * sizeof(double);
    template <class V>
    static bool Run(const FftRowsJob* job, uint64_t first, uint64_t count) {
        RowGroupsOf<kInverse, false, V>(job, first, count);
        return true;
    }
};

// Prefetching of a block's 256 bytes of a row, kPrefetchRows rows ahead.
// Long columns of a large array (2048 x 2048: rows 32 KiB apart, a page
// each, the array far past the caches) need the requests well ahead of
// the reads: 8 rows left the column pass waiting on memory (the 2-D
// transform 1.00 x FFTW at AVX2 in pairs, 0.88-0.95 with 24; 48 gained
// nothing more).
constexpr uint64_t kPrefetchRows = 24;
FFT_INLINE void Prefetch(const FftComplex* p, bool write) {
    const char* c = reinterpret_cast<const char*>(p);
    for (int i = 0; i < 256; i += 64) {
        if (write) __builtin_prefetch(c + i, 1);
        else __builtin_prefetch(c + i, 0);
    }
}

// Column blocks first .. first+count-1 of sixteen columns each: every row
// of a block is one run of 256 bytes, gathered into four lane buffers.
// Elements from row job->filled on are zero and are not read.
template <bool kSwap, bool kScaled, uint64_t kColumnGroups, class V>
FFT_INLINE void ColumnBlocksOf(const FftRowsJob* job, uint64_t first, uint64_t count) {
    constexpr uint64_t kColumnBlock = kColumnGroups * kLanes;
    const uint64_t n = job->length, columns = job->lines, stride = job->stride, filled = std::min(job->filled, n);
    Lanes<V>* b = LaneBuffer<V>(job, kColumnGroups);
    if (!b) return;
    const uint32_t* rev = job->reversal;
    const double scale = job->scale;
    const Lanes<V> zero = ZeroLanes<V>();
    for (uint64_t blk = first; blk < first + count; ++blk) {
        const uint64_t x = blk * kColumnBlock;
        FftComplex* top = job->array + x;
        if (x + kColumnBlock <= columns && filled == n && FusedLength(n)) {
            FusedColumnBlock<kSwap, kScaled, kColumnGroups>(b, top, n, stride, job->twiddles, rev, scale);
        } else if (x + kColumnBlock <= columns) {
            // Rows a whole array width apart defeat the hardware's
            // prefetching: each block's run of a row ahead is asked for.
            for (uint64_t j = 0; j < filled; ++j) {
                const FftComplex* p = top + j * stride;
                if (j + kPrefetchRows < filled) Prefetch(p + kPrefetchRows * stride, false);
                for (uint64_t g = 0; g < kColumnGroups; ++g) LoadParts<kSwap>(p + g * kLanes, b + (g * n + rev[j]) * 2);
            }
            for (uint64_t j = filled; j < n; ++j)
                for (uint64_t g = 0; g < kColumnGroups; ++g) {
                    Lanes<V>* e = b + (g * n + rev[j]) * 2;
                    e[0] = zero;
                    e[1] = zero;
                }
            for (uint64_t g = 0; g < kColumnGroups; ++g) Stages(b + g * n * 2, n, job->twiddles);
            for (uint64_t j = 0; j < n; ++j) {
                FftComplex* p = top + j * stride;
                if (j + kPrefetchRows < n) Prefetch(p + kPrefetchRows * stride, true);
                for (uint64_t g = 0; g < kColumnGroups; ++g) StoreParts<kSwap, kScaled>(p + g * kLanes, b + (g * n + j) * 2, scale);
            }
        } else {
            // A narrow array: groups of up to four columns.
            for (uint64_t c = x; c < columns; c += kLanes) {
                const int lanes = static_cast<int>(std::min<uint64_t>(kLanes, columns - c));
                GatherPartial<kSwap>(b, job->array + c, lanes, 1, stride, filled, rev);
                for (uint64_t j = filled; j < n; ++j) b[2 * rev[j]] = b[2 * rev[j] + 1] = zero;
                Stages(b, n, job->twiddles);
                ScatterPartial<kSwap, kScaled>(b, job->array + c, lanes, 1, stride, n, scale);
            }
        }
    }
}

// Blocks of ColumnBlockWidth columns, forward or inverse (scaled by the
// job's scale).
template <bool kInverse>
struct ColumnBlocksKernel {
    static constexpr int kMaxBytes = kLanes * sizeof(double);
    template <class V>
    static bool Run(const FftRowsJob* job, uint64_t first, uint64_t count) {
        if (ColumnBlockWidth(job->length) == kShortBlock) ColumnBlocksOf<kInverse, kInverse, 2, V>(job, first, count);
        else ColumnBlocksOf<kInverse, kInverse, 4, V>(job, first, count);
        return true;
    }
};
void ForwardColumns(void* job, uint64_t first, uint64_t count) {
    RunAtLevel<ColumnBlocksKernel<false>>(static_cast<const FftRowsJob*>(job), first, count);
}
void InverseColumns(void* job, uint64_t first, uint64_t count) {
    RunAtLevel<ColumnBlocksKernel<true>>(static_cast<const FftRowsJob*>(job), first, count);
}
uint64_t ColumnBlockCount(const FftRowsJob& job) { return (job.lines + ColumnBlockWidth(job.length) - 1) / ColumnBlockWidth(job.length); }

bool SidesUsable(uint64_t width, uint64_t height) {
    return PowerOfTwoAtLeast2(width) && PowerOfTwoAtLeast2(height) && ArrayBytes(width, height, sizeof(FftComplex)) &&
           width <= (uint64_t(1) << 31) && height <= (uint64_t(1) << 31);
}

void InverseRows(void* job, uint64_t first, uint64_t count) {
    RunAtLevel<RowGroupsKernel<true>>(static_cast<const FftRowsJob*>(job), first, count);
}

int32_t Transform2D(FftComplex* data, uint64_t width, uint64_t height, bool inverse) {
    if (!data || !SidesUsable(width, height)) return 0;
    const FftPlan* plan = FftPlanFor(width, height);
    if (!plan) return 0;
    // The inverse scales once, by 1 / (width * height), in the column pass
    // (a power of two: the same as dividing in each pass).
    FftRowsJob rows = plan->Rows(data);
    PoolParallelFor(inverse ? InverseRows : FftForwardRows, &rows, (height + kRowGroup - 1) / kRowGroup);
    if (rows.failed) return 0;
    FftRowsJob columns = plan->Columns(data, height);
    columns.scale = 1.0 / (static_cast<double>(width) * static_cast<double>(height));
    PoolParallelFor(inverse ? InverseColumns : ForwardColumns, &columns, ColumnBlockCount(columns));
    return columns.failed ? 0 : 1;
}

struct FilledRowGroupsKernel {
    static constexpr int kMaxBytes = kLanes * sizeof(double);
    template <class V>
    static bool Run(FilledJob* job, uint64_t first, uint64_t count) {
        Lanes<V>* buffer = LaneBuffer<V>(&job->rows[0], 1);
        if (!buffer) return true;
        for (uint64_t g = first; g < first + count; ++g) {
            const uint64_t y = g * kRowGroup;
            const uint64_t lanes = std::min<uint64_t>(kLanes, job->filled - y);
            job->fill(job->context, y, lanes);
            for (int a = 0; a < job->arrays; ++a) RowGroup<false, false>(buffer, &job->rows[a], y, static_cast<int>(lanes), false);
        }
        return true;
    }
};
void FilledRowGroups(void* ctx, uint64_t first, uint64_t count) {
    RunAtLevel<FilledRowGroupsKernel>(static_cast<FilledJob*>(ctx), first, count);
}

struct LogScaleJob {
    CriticalSection* lock;
    double* array;
    double maximum;
    double factor;
};

void FftMaxAbsItems(void* ctx, uint64_t first, uint64_t count) {
    LogScaleJob* job = static_cast<LogScaleJob*>(ctx);
    double local = 0.0;
    for (uint64_t i = first; i < first + count; ++i) local = std::max(local, std::fabs(job->array[i]));
    CriticalSectionLock hold(*job->lock);
    if (local > job->maximum) job->maximum = local;
}

void FftLogScaleItems(void* ctx, uint64_t first, uint64_t count) {
    const LogScaleJob* job = static_cast<const LogScaleJob*>(ctx);
    for (uint64_t i = first; i < first + count; ++i) job->array[i] = std::log10(std::fabs(job->array[i]) + 1.0) * job->factor;
}

}  // namespace

void FftMakeTwiddles(FftComplex* table, uint64_t m) {
    for (uint64_t s = m; s >= 2; s /= 2) {
        FftComplex* level = table + (m - s);
        for (uint64_t k = 0; k < s / 2; ++k) {
            const double t = static_cast<double>(k) * 6.283185307179586 / static_cast<double>(s);
            level[k] = FftComplex{std::cos(t), -std::sin(t)};
        }
    }
}

int32_t Fft1D(FftComplex* data, uint64_t n, const FftComplex* twiddles) {
    if (n < 2) return 1;
    // The scratch behind the values (2n - 2 elements) holds the split
    // buffer of 2n doubles.
    double* b = reinterpret_cast<double*>(data + n);
    const int bits = Log2(n);
    for (uint64_t j = 0; j < n; ++j) {
        uint64_t r = 0;
        for (int i = 0; i < bits; ++i) r |= ((j >> i) & 1) << (bits - 1 - i);
        b[2 * r] = data[j].re;
        b[2 * r + 1] = data[j].im;
    }
    Stages(b, n, twiddles);
    for (uint64_t j = 0; j < n; ++j) data[j] = FftComplex{b[2 * j], b[2 * j + 1]};
    return 1;
}

void FftForwardRows(void* job, uint64_t first, uint64_t count) {
    RunAtLevel<RowGroupsKernel<false>>(static_cast<const FftRowsJob*>(job), first, count);
}

int32_t Fft2D(FftComplex* data, uint64_t width, uint64_t height) { return Transform2D(data, width, height, false); }
int32_t Ifft2D(FftComplex* data, uint64_t width, uint64_t height) { return Transform2D(data, width, height, true); }

namespace {

// The forward transform of arrays filled row by row: complex rows, or real
// rows two to one complex transform with half of the columns mirrored.
int32_t ForwardFilled(FftComplex* const* arrays, int32_t count, uint64_t width, uint64_t height, uint64_t filledRows, FftFillFn fill,
                      void* context, bool real) {
    if (!arrays || count < 1 || count > kFftFilledArrays || !fill || !SidesUsable(width, height)) return 0;
    for (int32_t a = 0; a < count; ++a)
        if (!arrays[a]) return 0;
    filledRows = std::min(filledRows, height);
    const FftPlan* plan = FftPlanFor(width, height);
    if (!plan) return 0;
    FilledJob job{};
    job.arrays = count;
    job.filled = filledRows;
    job.fill = fill;
    job.context = context;
    for (int32_t a = 0; a < count; ++a) job.rows[a] = plan->Rows(arrays[a]);
    const uint64_t group = real ? kRealGroup : kRowGroup;
    PoolParallelFor(real ? RealRowGroups : FilledRowGroups, &job, (filledRows + group - 1) / group);
    if (job.rows[0].failed) return 0;
    for (int32_t a = 0; a < count; ++a) {
        FftRowsJob columns = plan->Columns(arrays[a], filledRows);
        // A real input's columns 0 .. width/2, then the others mirrored.
        if (real) columns.lines = width / 2 + 1;
        PoolParallelFor(ForwardColumns, &columns, ColumnBlockCount(columns));
        if (columns.failed) return 0;
        if (real && width > 2) MirrorColumns(arrays[a], width, height);
    }
    return 1;
}

}  // namespace

int32_t FftForwardFilled(FftComplex* const* arrays, int32_t count, uint64_t width, uint64_t height, uint64_t filledRows, FftFillFn fill,
                         void* context) {
    return ForwardFilled(arrays, count, width, height, filledRows, fill, context, false);
}

int32_t FftForwardRealFilled(FftComplex* const* arrays, int32_t count, uint64_t width, uint64_t height, uint64_t filledRows,
                             FftFillFn fill, void* context) {
    return ForwardFilled(arrays, count, width, height, filledRows, fill, context, true);
}

void FftTransposeRows(void* job, uint64_t first, uint64_t count) {
    const FftTransposeJob* j = static_cast<const FftTransposeJob*>(job);
    constexpr uint64_t kTile = 32;
    for (uint64_t y0 = first; y0 < first + count; y0 += kTile) {
        const uint64_t y1 = std::min(first + count, y0 + kTile);
        for (uint64_t x0 = 0; x0 < j->width; x0 += kTile) {
            const uint64_t x1 = std::min(j->width, x0 + kTile);
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) j->destination[j->height * x + y] = j->source[j->width * y + x];
        }
    }
}

int32_t FftTranspose(const FftComplex* source, FftComplex* destination, uint64_t width, uint64_t height) {
    const uint64_t bytes = ArrayBytes(width, height, sizeof(FftComplex));
    if (!bytes) return width == 0 || height == 0 ? 1 : 0;
    if (source == destination) {
        thread_local FftKeptBlock kept;
        FftComplex* temporary = static_cast<FftComplex*>(kept.Get(bytes));
        if (!temporary) return 0;
        PoolParallelCopy(temporary, source, bytes);
        source = temporary;
    }
    FftTransposeJob job{source, destination, width, height};
    PoolParallelFor(FftTransposeRows, &job, height);
    return 1;
}

void FftShiftRows(void* job, uint64_t first, uint64_t count) {
    const FftShiftJob* j = static_cast<const FftShiftJob*>(job);
    const uint64_t w = j->width, half = w / 2;
    for (uint64_t y = first; y < first + count; ++y) {
        FftComplex* a = j->array + w * y;
        FftComplex* b = j->array + w * (y + j->height / 2);
        std::swap_ranges(a, a + (w - half), b + half);
        std::swap_ranges(a + (w - half), a + w, b);
    }
}

int32_t FftShiftQuadrants(FftComplex* data, uint64_t width, uint64_t height) {
    if (!data) return 1;
    FftShiftJob job{data, width, height};
    PoolParallelFor(FftShiftRows, &job, height / 2);
    return 1;
}

void FftPowerItems(void* job, uint64_t first, uint64_t count) {
    const FftPowerJob* j = static_cast<const FftPowerJob*>(job);
    for (uint64_t i = first; i < first + count; ++i) j->destination[i] = j->source[i].re * j->source[i].re + j->source[i].im * j->source[i].im;
}

int32_t FftPowerSpectrum(double* destination, const FftComplex* source, uint64_t count) {
    if (!destination || !source || count == 0) return 0;
    FftPowerJob job{destination, source};
    PoolParallelFor(FftPowerItems, &job, count);
    return 1;
}

int32_t FftLogScale(double* values, uint64_t count, double* scale) {
    std::unique_ptr<CriticalSection> lock(PoolNewCriticalSection());
    if (!lock) return 0;
    LogScaleJob job{lock.get(), values, 0.0, 0.0};
    if (values) PoolParallelFor(FftMaxAbsItems, &job, count);
    job.factor = 1.0 / std::log10(job.maximum + 1.0);
    if (values) PoolParallelFor(FftLogScaleItems, &job, count);
    if (scale) *scale = job.factor;
    return 1;
}

void* FftAlignedAlloc(uint64_t bytes) {
    constexpr uint64_t kHuge = uint64_t{1} << 21;
    if (bytes < kHuge) return std::aligned_alloc(64, bytes ? (bytes + 63) & ~uint64_t(63) : 64);
    const uint64_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

bool FftPlan::Make(uint64_t w, uint64_t h) {
    if (table && w == width && h == height) return true;
    width = height = 0;
    const uint64_t m = std::max(w, h);
    table = static_cast<FftComplex*>(tableBlock.Get(2 * m * sizeof(FftComplex)));
    rev = static_cast<uint32_t*>(revBlock.Get((w + h) * sizeof(uint32_t)));
    if (!table || !rev) return false;
    FftMakeTwiddles(table, m);
    MakeReversal(rev, w);
    MakeReversal(rev + w, h);
    width = w, height = h;
    return true;
}

FftRowsJob FftPlan::Lines(FftComplex* data, uint64_t length, uint64_t lines, uint64_t stride) const {
    const uint64_t m = std::max(width, height);
    return FftRowsJob{data, length, lines, stride, length, table + (m - length), length == width ? rev : rev + width, 0,
                      1.0 / static_cast<double>(length)};
}

FftRowsJob FftPlan::Rows(FftComplex* data) const { return Lines(data, width, height, width); }

FftRowsJob FftPlan::Columns(FftComplex* data, uint64_t filled) const {
    FftRowsJob job = Lines(data, height, width, width);
    job.filled = filled;
    return job;
}

const FftPlan* FftPlanFor(uint64_t width, uint64_t height) {
    thread_local FftPlan plan;
    return plan.Make(width, height) ? &plan : nullptr;
}

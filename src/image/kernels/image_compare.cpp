#include "image/kernels/image_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "image/colour.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"
#include "image/kernels/template_score.h"
#include "image/pool.h"
#include "image/simd_level.h"

void ImgCompareSampleRow(const C_ImgBuff& image, int32_t x0, int32_t y, int32_t n, bool colour, bool lab, uint8_t* out) {
    if (!lab) {
        if (colour) ImgReadRgb8Span(image, x0, y, n, out);
        else ImgReadGray8Span(image, x0, y, n, out);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        double cx = 0, cy = 0, cz = 0, l = 0, a = 0, b = 0;
        image.GetPixelXyz(x0 + i, y, &cx, &cy, &cz);
        ImgXyzToLab(cx, cy, cz, &l, &a, &b);
        // XYZ pixels can lie outside the sRGB range: the samples are clamped
        // to a byte.
        if (colour) {
            out[3 * i] = ImgClampToU8(l * 255.0 / 100.0);
            out[3 * i + 1] = ImgClampToU8(a + 128.0);
            out[3 * i + 2] = ImgClampToU8(b + 128.0);
        } else {
            out[i] = ImgClampToU8(l * 255.0 / 100.0);
        }
    }
}

namespace {

bool HasPixels(const CImgBuff* h) { return h && h->buffer && ImgFormatValid(h->buffer->format) && h->buffer->pixels; }

// The overlap of B laid with its top-left pixel at (x, y) of A: w x h
// pixels from (ax0, ay0) of A and (bx0, by0) of B.
struct Overlap {
    int64_t ax0 = 0, ay0 = 0, bx0 = 0, by0 = 0, w = 0, h = 0;
    bool colour = false;
    int64_t channels = 1;
};

bool FindOverlap(const CImgBuff* a, const CImgBuff* b, int32_t x, int32_t y, Overlap* o) {
    if (!HasPixels(a) || !HasPixels(b)) return false;
    const C_ImgBuff& A = *a->buffer;
    const C_ImgBuff& B = *b->buffer;
    o->ax0 = std::max<int64_t>(x, 0);
    o->ay0 = std::max<int64_t>(y, 0);
    o->w = std::min<int64_t>(int64_t{x} + B.width, A.width) - o->ax0;
    o->h = std::min<int64_t>(int64_t{y} + B.height, A.height) - o->ay0;
    if (o->w < 1 || o->h < 1) return false;
    o->bx0 = o->ax0 - x;
    o->by0 = o->ay0 - y;
    o->colour = ImgCompareByColour(A.format, B.format);
    o->channels = o->colour ? 3 : 1;
    return true;
}

// ---- the scores, in one pass over the overlap's rows ----
//
// Both scores come from integer sums over the byte samples, which are exact
// in any order: the sum of |a - b| for the difference; the sums of a, b,
// a^2, b^2 and ab for the correlation, whose centred products are then
// n sum ab - sum a sum b, exactly (as the template matcher scores its
// positions, so the two agree to the bit). No sample array is made: each
// worker reads its rows in place where they are 8-bit samples already, and
// converts the others a span at a time into buffers on its stack.

struct CompareSums {
    uint64_t absDiff = 0, sumA = 0, sumB = 0, squaresA = 0, squaresB = 0, products = 0;

    void Add(const CompareSums& o) {
        absDiff += o.absDiff;
        sumA += o.sumA;
        sumB += o.sumB;
        squaresA += o.squaresA;
        squaresB += o.squaresB;
        products += o.products;
    }
};

// The sums of n samples at a and b, added to *s: |a - b| alone, or with
// `correlation` the five sums of the correlation.
void SpanSumsPlain(const uint8_t* a, const uint8_t* b, int64_t n, bool correlation, CompareSums* s) {
    if (!correlation) {
        uint64_t d = 0;
        for (int64_t i = 0; i < n; ++i) d += static_cast<uint64_t>(std::abs(int32_t{a[i]} - int32_t{b[i]}));
        s->absDiff += d;
        return;
    }
    uint64_t sa = 0, sb = 0, qa = 0, qb = 0, p = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t u = a[i], v = b[i];
        sa += u;
        sb += v;
        qa += u * u;
        qb += v * v;
        p += u * v;
    }
    s->sumA += sa;
    s->sumB += sb;
    s->squaresA += qa;
    s->squaresB += qb;
    s->products += p;
}

// The same a vector of samples at a time; the samples after the last whole
// vector go to the plain code. Sums of |a - b| and of the samples gather in
// 64-bit lanes; squares and products in 32-bit lanes, which gain at most
// 4 x 255 x 255 a step and are emptied into the totals every kFlushSteps
// steps, well before they could pass 2^31. Declines spans shorter than a
// vector.
struct SpanSumsVec {
    static constexpr int64_t kFlushSteps = 4096;

    template <class V>
    static bool Run(const uint8_t* a, const uint8_t* b, int64_t n, int32_t correlation, CompareSums* s) {
        using I = typename V::I;
        const int64_t full = n / V::kBytes * V::kBytes;
        if (full == 0) return false;
        const I zero = V::Zero();
        if (!correlation) {
            I d = zero;
            for (int64_t i = 0; i < full; i += V::kBytes) d = V::Add64(d, V::SumAbsDiff8(V::Load(a + i), V::Load(b + i)));
            s->absDiff += static_cast<uint64_t>(V::SumLanes64(d));
        } else {
            I sa = zero, sb = zero;
            for (int64_t i0 = 0; i0 < full; i0 += kFlushSteps * V::kBytes) {
                const int64_t i1 = std::min(full, i0 + kFlushSteps * V::kBytes);
                I qa = zero, qb = zero, p = zero;
                for (int64_t i = i0; i < i1; i += V::kBytes) {
                    const I u = V::Load(a + i), v = V::Load(b + i);
                    sa = V::Add64(sa, V::SumAbsDiff8(u, zero));
                    sb = V::Add64(sb, V::SumAbsDiff8(v, zero));
                    const I u0 = V::Widen8To16Lo(u), u1 = V::Widen8To16Hi(u), v0 = V::Widen8To16Lo(v), v1 = V::Widen8To16Hi(v);
                    qa = V::Add32(qa, V::Add32(V::MulAddPairs16(u0, u0), V::MulAddPairs16(u1, u1)));
                    qb = V::Add32(qb, V::Add32(V::MulAddPairs16(v0, v0), V::MulAddPairs16(v1, v1)));
                    p = V::Add32(p, V::Add32(V::MulAddPairs16(u0, v0), V::MulAddPairs16(u1, v1)));
                }
                s->squaresA += static_cast<uint64_t>(V::SumLanesSigned32(qa));
                s->squaresB += static_cast<uint64_t>(V::SumLanesSigned32(qb));
                s->products += static_cast<uint64_t>(V::SumLanesSigned32(p));
            }
            s->sumA += static_cast<uint64_t>(V::SumLanes64(sa));
            s->sumB += static_cast<uint64_t>(V::SumLanes64(sb));
        }
        SpanSumsPlain(a + full, b + full, n - full, correlation != 0, s);
        return true;
    }
};

void SpanSums(int32_t level, const uint8_t* a, const uint8_t* b, int64_t n, bool correlation, CompareSums* s) {
    if (!ImgSimdRun<SpanSumsVec>(level, a, b, n, int32_t{correlation}, s)) SpanSumsPlain(a, b, n, correlation, s);
}

// Whether an image's samples in this comparison are its own bytes: 8-bit
// RGB compared by colour, 8-bit grey by grey, not as L*a*b*.
bool SamplesInPlace(int32_t format, bool colour, bool lab) { return !lab && format == (colour ? kImgRgb8 : kImgGray8); }

struct CompareJob {
    const C_ImgBuff* a;
    const C_ImgBuff* b;
    Overlap o;
    bool lab;
    bool correlation;
    CompareSums total;
    CriticalSection* lock;
};

// Pool worker over the overlap's rows: their sums, added to the job's
// total once under its lock.
void CompareRows(void* ctx, uint64_t first, uint64_t count) {
    CompareJob& job = *static_cast<CompareJob*>(ctx);
    const Overlap& o = job.o;
    const C_ImgBuff& A = *job.a;
    const C_ImgBuff& B = *job.b;
    const bool inPlaceA = SamplesInPlace(A.format, o.colour, job.lab), inPlaceB = SamplesInPlace(B.format, o.colour, job.lab);
    const int32_t level = ImgSimdLevel();
    uint8_t spanA[3 * kImgSpanPixels], spanB[3 * kImgSpanPixels];
    CompareSums sums;
    for (uint64_t r = first; r < first + count; ++r) {
        const int32_t ya = static_cast<int32_t>(o.ay0 + static_cast<int64_t>(r)), yb = static_cast<int32_t>(o.by0 + static_cast<int64_t>(r));
        if (inPlaceA && inPlaceB) {
            SpanSums(level, A.PixelAt(static_cast<int32_t>(o.ax0), ya), B.PixelAt(static_cast<int32_t>(o.bx0), yb), o.w * o.channels,
                     job.correlation, &sums);
            continue;
        }
        for (int64_t i = 0; i < o.w; i += kImgSpanPixels) {
            const int32_t m = static_cast<int32_t>(std::min<int64_t>(kImgSpanPixels, o.w - i));
            const int32_t xa = static_cast<int32_t>(o.ax0 + i), xb = static_cast<int32_t>(o.bx0 + i);
            const uint8_t* pa = spanA;
            const uint8_t* pb = spanB;
            if (inPlaceA) pa = A.PixelAt(xa, ya);
            else ImgCompareSampleRow(A, xa, ya, m, o.colour, job.lab, spanA);
            if (inPlaceB) pb = B.PixelAt(xb, yb);
            else ImgCompareSampleRow(B, xb, yb, m, o.colour, job.lab, spanB);
            SpanSums(level, pa, pb, m * o.channels, job.correlation, &sums);
        }
    }
    CriticalSectionLock hold(*job.lock);
    job.total.Add(sums);
}

// Rough one-thread cost of a sample, in nanoseconds, for the pool's split:
// bytes read in place are summed a vector at a time; other formats pass
// through the span readers, L*a*b* samples through the XYZ conversion.
double SampleNanos(const CompareJob& job) {
    if (job.lab) return 40.0;
    if (SamplesInPlace(job.a->format, job.o.colour, false) && SamplesInPlace(job.b->format, job.o.colour, false))
        return job.correlation ? 0.1 : 0.05;
    return 2.0;
}

}  // namespace

double ImgCompareImages(const CImgBuff* a, const CImgBuff* b, int32_t x, int32_t y, int32_t method, int32_t sampling) {
    CompareJob job{};
    if (!FindOverlap(a, b, x, y, &job.o)) return -1.0;
    CriticalSection lock;
    job.a = a->buffer;
    job.b = b->buffer;
    job.lab = sampling != 0;
    job.correlation = method != 0;
    job.lock = &lock;
    const uint64_t rows = static_cast<uint64_t>(job.o.h);
    const int64_t n = job.o.w * job.o.h * job.o.channels;
    PoolParallelForWork(CompareRows, &job, rows, PoolRowsWork(rows, static_cast<uint64_t>(job.o.w * job.o.channels), SampleNanos(job)), 1);
    const CompareSums& s = job.total;
    if (!job.correlation) return ImgCompareDifferenceScore(static_cast<double>(s.absDiff), static_cast<double>(n));
    return MatchCorrelationScore(n, std::sqrt(static_cast<double>(s.squaresB)), MatchCentredProducts(n, s.sumA, s.sumB, s.products),
                                 s.squaresA);
}

namespace {

// Spread and curvature of a run of means of L*, a*, b* (rows or columns).
struct MeanRun {
    double spread[3] = {0, 0, 0};
    double curvature[3] = {0, 0, 0};
};

MeanRun ScanMeans(const double* sums, int64_t count, double divisor, const double* mean) {
    MeanRun run;
    double p1[3] = {0, 0, 0}, p2[3] = {0, 0, 0};
    int counted = 0;
    for (int64_t i = 0; i < count; ++i) {
        double m[3];
        for (int c = 0; c < 3; ++c) {
            m[c] = sums[3 * i + c] / divisor;
            const double d = m[c] - mean[c];
            run.spread[c] += d * d;
        }
        // The first three means only fill the history.
        if (counted < 3) {
            ++counted;
        } else {
            for (int c = 0; c < 3; ++c) run.curvature[c] += std::fabs((m[c] - p1[c]) - (p1[c] - p2[c]));
        }
        for (int c = 0; c < 3; ++c) {
            p2[c] = p1[c];
            p1[c] = m[c];
        }
    }
    return run;
}

}  // namespace

int32_t ImgRectStatistics(const CImgBuff* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, RectStatistics* out) {
    if (!out || !HasPixels(image)) return 0;
    const C_ImgBuff& img = *image->buffer;
    if (x0 < 0 || x0 > x1 || x1 >= img.width || y0 < 0 || y0 > y1 || y1 >= img.height) return 0;
    const int64_t w = int64_t{x1} - x0 + 1, h = int64_t{y1} - y0 + 1;
    // Every pixel is converted once; each sum below still sees its additions
    // in the order of a row, a column or the whole rectangle row by row.
    std::unique_ptr<double[]> rows(new (std::nothrow) double[static_cast<size_t>(3 * h)]());
    std::unique_ptr<double[]> cols(rows ? new (std::nothrow) double[static_cast<size_t>(3 * w)]() : nullptr);
    if (!cols) return 0;
    double total[3] = {0, 0, 0};
    for (int64_t j = 0; j < h; ++j) {
        for (int64_t i = 0; i < w; ++i) {
            double cx = 0, cy = 0, cz = 0, lab[3] = {0, 0, 0};
            img.GetPixelXyz(static_cast<int32_t>(x0 + i), static_cast<int32_t>(y0 + j), &cx, &cy, &cz);
            ImgXyzToLab(cx, cy, cz, &lab[0], &lab[1], &lab[2]);
            for (int c = 0; c < 3; ++c) {
                total[c] += lab[c];
                rows[3 * j + c] += lab[c];
                cols[3 * i + c] += lab[c];
            }
        }
    }
    RectStatistics s{};
    const double area = static_cast<double>(w * h);
    const double mean[3] = {total[0] / area, total[1] / area, total[2] / area};
    s.slot[2] = mean[0];
    s.slot[5] = mean[1];
    s.slot[8] = mean[2];
    const MeanRun byRow = ScanMeans(rows.get(), h, static_cast<double>(w), mean);
    const MeanRun byCol = ScanMeans(cols.get(), w, static_cast<double>(h), mean);
    const double hd = static_cast<double>(h), wd = static_cast<double>(w);
    s.slot[9] = std::sqrt(byRow.spread[0] / hd);
    s.slot[10] = std::sqrt(byCol.spread[0] / wd);
    s.slot[11] = std::sqrt(std::max(byRow.spread[1] / hd, byRow.spread[2] / hd));
    s.slot[12] = std::sqrt(std::max(byCol.spread[1] / wd, byCol.spread[2] / wd));
    s.slot[13] = byRow.curvature[0];
    s.slot[14] = byCol.curvature[0];
    s.slot[15] = std::max(byRow.curvature[1], byRow.curvature[2]);
    s.slot[16] = std::max(byCol.curvature[1], byCol.curvature[2]);
    *out = s;
    return 1;
}

// The whole-pixel scan of one window of template matching: its pool
// worker ImgMatchTemplateRows, the running sums of the window under the
// template for the correlation, and the order of the candidates.
#include "image/kernels/template_scan.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "image/kernels/image_compare.h"
#include "image/kernels/template_cancel.h"
#include "image/kernels/template_fft_sums.h"
#include "image/kernels/template_score.h"
#include "image/pool.h"

namespace {

using u128 = unsigned __int128;

// Squared distance, exact for any two int32 points.
u128 SquaredDistance(int32_t x, int32_t y, int32_t rx, int32_t ry) {
    const int64_t dx = int64_t{x} - rx, dy = int64_t{y} - ry;
    const uint64_t ax = static_cast<uint64_t>(dx < 0 ? -dx : dx), ay = static_cast<uint64_t>(dy < 0 ? -dy : dy);
    return static_cast<u128>(ax) * ax + static_cast<u128>(ay) * ay;
}

struct Candidate {
    bool found = false;
    int32_t x = 0, y = 0;
    double score = 0.0;
    u128 distance = 0;
};

// Whether c beats the best so far: lower score, then nearer, then earlier
// in row-major order (which makes the result independent of how the rows
// were split over the pool).
bool Beats(const Candidate& c, const Candidate& best) {
    if (!best.found) return true;
    if (c.score != best.score) return c.score < best.score;
    if (c.distance != best.distance) return c.distance < best.distance;
    return c.y < best.y || (c.y == best.y && c.x < best.x);
}

// Sums of the samples and of their squares over the template-sized area at
// every position of one position row, kept up to date from row to row by
// column sums. The columns are the region's bytes (a pixel's three samples
// side by side in colour): a position's area is then the columns from its
// first byte to the template's row length on.
class WindowSums {
public:
    bool Init(const MatchSamples& s) {
        channels_ = s.channels;
        width_ = int64_t{s.regionWidth} * s.channels;
        block_.reset(new (std::nothrow) uint64_t[static_cast<size_t>(4 * width_ + 2)]);
        return block_ != nullptr;
    }
    void Row(const MatchSamples& s, int64_t r) {
        uint64_t* colS = block_.get();
        uint64_t* colQ = colS + width_;
        if (last_ < 0 || r != last_ + 1) {
            std::fill(colS, colS + 2 * width_, 0);
            MatchColumnSums(s.a + r * s.aStride, s.aStride, s.h, width_, colS, colQ, true);
        } else {
            MatchColumnSums(s.a + (r - 1) * s.aStride, s.aStride, 1, width_, colS, colQ, false);
            MatchColumnSums(s.a + (r + s.h - 1) * s.aStride, s.aStride, 1, width_, colS, colQ, true);
        }
        last_ = r;
        uint64_t* ps = colQ + width_;
        uint64_t* pq = ps + width_ + 1;
        // Running totals in registers (the stores could alias the columns).
        uint64_t ts = 0, tq = 0;
        ps[0] = pq[0] = 0;
        for (int64_t x = 0; x < width_; ++x) {
            ts += colS[x];
            tq += colQ[x];
            ps[x + 1] = ts;
            pq[x + 1] = tq;
        }
    }
    // Sums and squares of `count` positions of the row from `start` (0 =
    // the window's first column), for a template row of L bytes.
    void Positions(int64_t start, int32_t count, int64_t L, uint64_t* sum, uint64_t* squares) const {
        const int64_t C = channels_;
        const uint64_t* ps = Prefix(0) + start * C;
        const uint64_t* pq = Prefix(1) + start * C;
        for (int32_t k = 0; k < count; ++k) {
            sum[k] = ps[k * C + L] - ps[k * C];
            squares[k] = pq[k * C + L] - pq[k * C];
        }
    }

private:
    const uint64_t* Prefix(int which) const { return block_.get() + 2 * width_ + which * (width_ + 1); }
    std::unique_ptr<uint64_t[]> block_;
    int64_t width_ = 0;  // bytes
    int32_t channels_ = 1;
    int64_t last_ = -1;
};

// A cheap test that a position's correlation is clearly below that of the
// best so far (score 0 < best < 100, correlation t > 0): t < tb exactly when
// centred^2 < (tb n |b|)^2 sum a^2 for positive centred sums. The margin
// keeps rounding from ever dropping a position that could tie or win.
struct CorrelationBound {
    bool active = false;
    double factor = 0.0;  // (tb n |b|)^2 (1 - margin)
    void Update(const MatchSamples& s, double bestScore) {
        const double t = (100.0 - bestScore) / 100.0;
        active = bestScore > 0.0 && bestScore < 100.0;
        const double k = t * static_cast<double>(s.n) * s.rootSquaresB;
        factor = k * k * (1.0 - 1e-6);
    }
    bool ClearlyWorse(double centred, uint64_t squaresA) const {
        if (!active) return false;
        return centred <= 0.0 || centred * centred < factor * static_cast<double>(squaresA);
    }
};

// What one scan costs on one thread, roughly, for the pool to take only the
// threads it pays for: at the widest vector level (measured, rounded down;
// narrower levels take longer, so their small scans stay on fewer threads
// than they could use) a position costs a few nanoseconds and its sums a
// little per template sample, and the correlation's column sums some per
// region sample moved and per prefix.
constexpr double kPositionNanos[2] = {4.0, 8.0};  // difference, correlation
constexpr double kTemplateSampleNanos[2] = {1.0 / 190.0, 1.0 / 160.0};
constexpr double kColumnSampleNanos = 0.1;
constexpr double kPrefixSampleNanos = 1.0;

struct ScanWork {
    uint64_t nanos;  // the whole scan
    uint64_t grain;  // rows of a range that pays for its start
};

ScanWork EstimateScanWork(const MatchSamples& s, int64_t rows, int64_t positions) {
    const int m = s.method != 0 ? 1 : 0;
    // The products come from the FFT's table when it made them.
    const double perSample = s.cross ? 0.0 : kTemplateSampleNanos[m];
    double row = static_cast<double>(positions) * (kPositionNanos[m] + static_cast<double>(s.n) * perSample);
    double start = 0.0;
    if (m != 0) {
        // A row moves two rows of column sums and makes the prefixes; a
        // range first adds up the template's height of rows.
        const double bytes = static_cast<double>(s.regionWidth) * s.channels;
        row += bytes * (2.0 * kColumnSampleNanos + kPrefixSampleNanos);
        start = static_cast<double>(s.h) * bytes * kColumnSampleNanos;
    }
    const double grain = row > 0.0 ? std::ceil(start / row) : 1.0;
    return {static_cast<uint64_t>(row * static_cast<double>(rows)), static_cast<uint64_t>(std::max(1.0, grain))};
}

}  // namespace

void ImgMatchTemplateRows(void* ctx, uint64_t first, uint64_t count) {
    MatchTemplateJob& job = *static_cast<MatchTemplateJob*>(ctx);
    const MatchSamples& s = *job.samples;
    const double n = static_cast<double>(s.n);
    const bool correlate = s.method != 0;
    WindowSums sums;
    const bool haveSums = correlate && sums.Init(s);
    const int32_t positions = job.x1 - job.x0 + 1;
    // A row's positions go to the sums in runs of up to kRun, scored in
    // order; the cancel function is asked before each position is scored.
    constexpr int32_t kRun = 256;
    uint64_t d[kRun], sa[kRun], sq[kRun], ab[kRun];
    Candidate best;
    uint64_t bestDifference = ~0ull;
    CorrelationBound bound;
    bool stop = false;
    for (uint64_t i = first; i < first + count && !stop; ++i) {
        const int32_t y = job.y0 + static_cast<int32_t>(i);
        const uint8_t* row = s.a + static_cast<int64_t>(i) * s.aStride;
        if (haveSums) sums.Row(s, static_cast<int64_t>(i));
        for (int32_t start = 0; start < positions && !stop; start += kRun) {
            const int32_t g = std::min(kRun, positions - start);
            const uint8_t* at = row + static_cast<int64_t>(start) * s.channels;
            if (!correlate) {
                s.Differences(at, g, d);
            } else {
                if (haveSums) {
                    sums.Positions(start, g, s.L, sa, sq);
                } else {
                    // No memory for the column sums: each position on its own.
                    for (int32_t k = 0; k < g; ++k) {
                        sa[k] = sq[k] = 0;
                        for (int32_t j = 0; j < s.h; ++j)
                            for (int32_t t = 0; t < s.L; ++t) {
                                const uint32_t v = at[j * s.aStride + k * s.channels + t];
                                sa[k] += v;
                                sq[k] += v * v;
                            }
                    }
                }
                if (s.cross) std::copy_n(s.cross.data() + static_cast<int64_t>(i) * s.crossStride + start, g, ab);
                else s.Products(at, g, sa, ab);
            }
            for (int32_t k = 0; k < g; ++k) {
                if (job.cancel && job.cancel(job.user)) {
                    stop = true;
                    break;
                }
                double score;
                if (!correlate) {
                    // Larger sums score higher: only those not above the best
                    // so far are turned into scores.
                    score = d[k] > bestDifference ? 1e300 : ImgCompareDifferenceScore(static_cast<double>(d[k]), n);
                    if (d[k] < bestDifference) bestDifference = d[k];
                } else {
                    const double centred = MatchCentredProducts(s.n, sa[k], s.sumB, ab[k]);
                    score = bound.ClearlyWorse(centred, sq[k]) ? 1e300 : MatchCorrelationScore(s.n, s.rootSquaresB, centred, sq[k]);
                }
                if (score < 0.0 || (best.found && score > best.score)) continue;
                const Candidate c{true, job.x0 + start + k, y, score, SquaredDistance(job.x0 + start + k, y, job.rx, job.ry)};
                if (Beats(c, best)) {
                    best = c;
                    if (correlate) bound.Update(s, best.score);
                }
            }
        }
    }
    if (!best.found) return;
    CriticalSectionLock hold(*job.lock);
    const Candidate shared{job.noneYet == 0, job.bestX, job.bestY, job.bestScore, SquaredDistance(job.bestX, job.bestY, job.rx, job.ry)};
    if (Beats(best, shared)) {
        job.noneYet = 0;
        job.bestX = best.x;
        job.bestY = best.y;
        job.bestScore = best.score;
        job.bestDistance = static_cast<double>(best.distance);
    }
}

bool MatchScanWindow(const CImgBuff* a, int32_t ax, int32_t ay, const CImgBuff* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t rx,
                     int32_t ry, int32_t method, int32_t sampling, MatchCancelFn cancel, void* user, MatchCandidate* out) {
    // The work before the rows are split asks the cancel test itself; a
    // cancel there ends the scan with nothing found, as one during the
    // rows' first positions does.
    MatchCancelCheck early(cancel, user);
    MatchSamples samples;
    if (!MatchPrepareSamples(*a->buffer, ax, ay, *b->buffer, x0, y0, x1, y1, method, sampling, &samples, &early)) return false;
    // A correlation with a template of zero samples has no score anywhere.
    if (method != 0 && samples.squaresB == 0) return false;
    // The correlation's product sums of 8-bit samples through the FFT where
    // it is cheaper, before the rows are split.
    if (method != 0 && sampling == 0) MatchPrepareCrossSums(&samples, x1 - x0 + 1, y1 - y0 + 1, &early);
    if (early.Stopped()) return false;
    CriticalSection lock;
    MatchTemplateJob job{};
    job.a = a;
    job.b = b;
    job.method = method;
    job.sampling = sampling;
    job.x0 = x0;
    job.x1 = x1;
    job.y0 = y0;
    job.y1 = y1;
    job.rx = rx;
    job.ry = ry;
    job.noneYet = 1;
    job.cancel = cancel;
    job.user = user;
    job.lock = &lock;
    job.samples = &samples;
    const ScanWork work = EstimateScanWork(samples, int64_t{y1} - y0 + 1, int64_t{x1} - x0 + 1);
    PoolParallelForWork(ImgMatchTemplateRows, &job, static_cast<uint64_t>(y1 - y0 + 1), work.nanos, work.grain);
    if (job.noneYet) return false;
    *out = MatchCandidate{true, job.bestX, job.bestY, job.bestScore};
    return true;
}


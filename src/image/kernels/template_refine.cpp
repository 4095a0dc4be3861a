// Sub-pixel refinement of a template match: the score at a fractional
// position (ImgMatchScoreAt) and the search of a rectangle of fractional
// positions by recursive halving into quadrants, with the scorer that
// blends the shifted cut-out row by row for byte images.
#include "image/kernels/template_match.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "image/kernels/image_compare.h"
#include "image/kernels/image_shift.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"
#include "image/kernels/template_score.h"
#include "image/simd_level.h"

double ImgMatchScoreAt(const CImgBuff* a, const CImgBuff* b, double x, double y, int32_t method, int32_t sampling) {
    if (!MatchHasPixels(a) || !MatchHasPixels(b)) return -1.0;
    // Positions beyond any image cannot be cut out.
    if (!(std::fabs(x) < 2e9 && std::fabs(y) < 2e9)) return -1.0;
    const int64_t ix = static_cast<int64_t>(x), iy = static_cast<int64_t>(y);
    const int64_t x1 = ix + b->buffer->width, y1 = iy + b->buffer->height;
    if (ix < 0 || iy < 0 || x1 >= a->buffer->width || y1 >= a->buffer->height) return -1.0;
    CImgBuff cut;
    if (!a->ExtractRect(&cut, static_cast<int32_t>(ix), static_cast<int32_t>(iy), static_cast<int32_t>(x1), static_cast<int32_t>(y1)))
        return -1.0;
    if (!ImgShiftSubpixel(&cut, -(x - static_cast<double>(ix)), -(y - static_cast<double>(iy)), 0)) return -1.0;
    return ImgCompareImages(&cut, b, 0, 0, method, sampling);
}

namespace {

// Row kernels of the refinement's scorer (below): the blend and the sum of
// differences compiled once per vector level by the compiler, which
// vectorises them as well as hand-written code did; the correlation's sums
// written with the vector members, as the compiler's take twice as long.
//
// One blend row in integers: d = (ws s + wn nb) >> 8, ws + wn = 256, whose
// weighted sum is at most 256 x 255 and fits 16 bits; a null nb is the
// black fill.
struct BlendRowDyadicLoop {
    static void Loop(const uint8_t* __restrict s, const uint8_t* __restrict nb, uint8_t* __restrict d, int64_t count, uint16_t ws,
                     uint16_t wn) {
        if (nb)
            for (int64_t i = 0; i < count; ++i) d[i] = static_cast<uint8_t>(static_cast<uint16_t>(ws * s[i] + wn * nb[i]) >> 8);
        else
            for (int64_t i = 0; i < count; ++i) d[i] = static_cast<uint8_t>(static_cast<uint16_t>(ws * s[i]) >> 8);
    }
};
void BlendRowDyadic(const uint8_t* __restrict s, const uint8_t* __restrict nb, uint8_t* __restrict d, int64_t count, uint16_t ws, uint16_t wn) {
    ImgSimdLoop<BlendRowDyadicLoop>(s, nb, d, count, ws, wn);
}

// Sums over h rows of L samples (a's rows aStride apart, b's packed), in
// 32-bit parts of at most 65536 samples of a row, which cannot overflow
// (65536 x 255^2 < 2^32).
struct RowSums {
    uint64_t sumA = 0, squaresA = 0, products = 0;
};
struct AbsDiffRowsLoop {
    static void Loop(const uint8_t* __restrict a, int64_t aStride, const uint8_t* __restrict b, int64_t L, int64_t h, uint64_t* out) {
        uint64_t sum = 0;
        for (int64_t j = 0; j < h; ++j, a += aStride, b += L)
            for (int64_t i0 = 0; i0 < L; i0 += 65536) {
                const int64_t i1 = std::min<int64_t>(L, i0 + 65536);
                uint32_t part = 0;
                for (int64_t i = i0; i < i1; ++i) part += static_cast<uint32_t>(std::abs(int32_t{a[i]} - int32_t{b[i]}));
                sum += part;
            }
        *out = sum;
    }
};
uint64_t AbsDiffRows(const uint8_t* a, int64_t aStride, const uint8_t* b, int64_t L, int64_t h) {
    uint64_t sum = 0;
    ImgSimdLoop<AbsDiffRowsLoop>(a, aStride, b, L, h, &sum);
    return sum;
}
void CorrelationRowsPlain(const uint8_t* a, int64_t aStride, const uint8_t* b, int64_t L, int64_t h, RowSums* r) {
    RowSums s;
    for (int64_t j = 0; j < h; ++j, a += aStride, b += L)
        for (int64_t i = 0; i < L; ++i) {
            const uint64_t u = a[i], v = b[i];
            s.sumA += u;
            s.squaresA += u * u;
            s.products += u * v;
        }
    *r = s;
}

// The same with the template widened to 16 bits: kBytes / 2 samples a step
// into 32-bit lanes, which gain at most 2 x 255 x 255 a step and are
// emptied into the totals before they could overflow; the samples after
// the last whole step of a row are summed one by one. (The compiler's own
// vector code for the plain loop takes twice as long.) Declines rows
// shorter than a step.
struct CorrelationRowsVec {
    template <class V>
    static bool Run(const uint8_t* a, int64_t aStride, const int16_t* b, int64_t L, int64_t h, RowSums* r) {
        using I = typename V::I;
        constexpr int64_t S = V::kBytes / 2;
        const int64_t full = L / S * S;
        if (full == 0) return false;
        const int64_t rowsPerFlush = std::max<int64_t>(1, (2147483647 / (2 * 255 * 255)) / (full / S));
        const I ones = V::Set16(1);
        RowSums s;
        for (int64_t j0 = 0; j0 < h; j0 += rowsPerFlush) {
            const int64_t j1 = std::min(h, j0 + rowsPerFlush);
            I t = V::Zero(), q = V::Zero(), p = V::Zero();
            for (int64_t j = j0; j < j1; ++j) {
                const uint8_t* ar = a + j * aStride;
                const int16_t* br = b + j * L;
                for (int64_t i = 0; i < full; i += S) {
                    const I u = V::LoadBytesTo16(ar + i);
                    t = V::Add32(t, V::MulAddPairs16(u, ones));
                    q = V::Add32(q, V::MulAddPairs16(u, u));
                    p = V::Add32(p, V::MulAddPairs16(u, V::Load(br + i)));
                }
                for (int64_t i = full; i < L; ++i) {
                    const uint64_t u = ar[i], v = static_cast<uint64_t>(br[i]);
                    s.sumA += u;
                    s.squaresA += u * u;
                    s.products += u * v;
                }
            }
            s.sumA += static_cast<uint64_t>(V::SumLanesSigned32(t));
            s.squaresA += static_cast<uint64_t>(V::SumLanesSigned32(q));
            s.products += static_cast<uint64_t>(V::SumLanesSigned32(p));
        }
        *r = s;
        return true;
    }
};

// How the refinement's cut-out is shifted along one axis: 0 not at all; 1
// each sample blends with the next one (content moves left or up); 2 with
// the previous one, the first with the black fill. Weights s and n sum to
// 256: blend = (s x sample + n x neighbour) >> 8, as BlendRowDyadic.
struct ShiftAxis {
    int32_t mode = 0;
    uint16_t s = 256, n = 0;
};

// The cut-out at src (rows `stride` apart, C channels, one row more than
// the template's h) shifted by both blends and compared with the template
// in one pass, without writing the blended rows: the sums of the columns
// [first, last) of the template's rows of L samples (b packed).
void ShiftedSumsPlain(const uint8_t* src, int64_t stride, int64_t C, const ShiftAxis& hx, const ShiftAxis& vy, const uint8_t* b,
                      int64_t L, int64_t h, int64_t first, int64_t last, bool differences, RowSums* r) {
    const auto horizontal = [&](int64_t j, int64_t i) -> uint32_t {
        const uint8_t* p = src + j * stride;
        const uint32_t x = p[i];
        if (hx.mode == 0) return x;
        const uint32_t nb = hx.mode == 1 ? p[i + C] : i >= C ? p[i - C] : 0;
        return static_cast<uint16_t>(hx.s * x + hx.n * nb) >> 8;
    };
    for (int64_t j = 0; j < h; ++j)
        for (int64_t i = first; i < last; ++i) {
            uint32_t v = horizontal(j, i);
            if (vy.mode != 0) {
                const uint32_t nb = vy.mode == 1 ? horizontal(j + 1, i) : j > 0 ? horizontal(j - 1, i) : 0;
                v = static_cast<uint16_t>(vy.s * v + vy.n * nb) >> 8;
            }
            const uint64_t u = v, w = b[j * L + i];
            if (differences) {
                r->products += u > w ? u - w : w - u;
            } else {
                r->sumA += u;
                r->squaresA += u * u;
                r->products += u * w;
            }
        }
}

// The same with vectors of kBytes / 2 samples widened to 16 bits (the
// template widened too), over the columns from `first` in whole steps: each
// row's step blended horizontally once and kept for the vertical blend of
// the next. A step reads its samples, and those C before (from `first`,
// which is C for a shift from the left) or after it, no more: the cut-out's
// rows have a column after the template's. Sums go through 32-bit lanes,
// which gain at most 2 x 255 x 255 a row, emptied into the totals every
// 4096 rows. The differences land in `products`. *last: the end of the
// columns summed.
struct ShiftedSumsVec {
    template <class V>
    static typename V::I Horizontal(const uint8_t* p, int64_t C, int32_t mode, const typename V::I& ws, const typename V::I& wn) {
        const typename V::I x = V::LoadBytesTo16(p);
        if (mode == 0) return x;
        const typename V::I nb = V::LoadBytesTo16(mode == 1 ? p + C : p - C);
        return V::ShiftRight16(V::Add16(V::Mul16(x, ws), V::Mul16(nb, wn)), 8);
    }
    template <class V>
    static int64_t Total(const typename V::I& v) { return V::SumLanesSigned32(v); }
    template <class V>
    static bool Run(const uint8_t* src, int64_t stride, int64_t C, const ShiftAxis* hx, const ShiftAxis* vy, const int16_t* b, int64_t L,
                    int64_t h, int64_t first, int32_t differences, int64_t* last, RowSums* r) {
        using I = typename V::I;
        constexpr int64_t S = V::kBytes / 2;
        const int64_t end = first + (L - first) / S * S;
        *last = end;
        const I ones = V::Set16(1);
        const I hs = V::Set16(static_cast<int16_t>(hx->s)), hn = V::Set16(static_cast<int16_t>(hx->n));
        const I vs = V::Set16(static_cast<int16_t>(vy->s)), vn = V::Set16(static_cast<int16_t>(vy->n));
        const int32_t hMode = hx->mode, vMode = vy->mode;
        for (int64_t i0 = first; i0 < end; i0 += S) {
            I prev = V::Zero(), cur = Horizontal<V>(src + i0, C, hMode, hs, hn);
            for (int64_t j0 = 0; j0 < h; j0 += 4096) {
                const int64_t j1 = std::min(h, j0 + 4096);
                I t = V::Zero(), q = V::Zero(), p = V::Zero();
                for (int64_t j = j0; j < j1; ++j) {
                    const I next = Horizontal<V>(src + (j + 1) * stride + i0, C, hMode, hs, hn);
                    I v = cur;
                    if (vMode != 0) v = V::ShiftRight16(V::Add16(V::Mul16(cur, vs), V::Mul16(vMode == 1 ? next : prev, vn)), 8);
                    const I bv = V::Load(b + j * L + i0);
                    if (differences) {
                        p = V::Add32(p, V::MulAddPairs16(V::Abs16(V::Sub16(v, bv)), ones));
                    } else {
                        t = V::Add32(t, V::MulAddPairs16(v, ones));
                        q = V::Add32(q, V::MulAddPairs16(v, v));
                        p = V::Add32(p, V::MulAddPairs16(v, bv));
                    }
                    prev = cur;
                    cur = next;
                }
                r->sumA += static_cast<uint64_t>(Total<V>(t));
                r->squaresA += static_cast<uint64_t>(Total<V>(q));
                r->products += static_cast<uint64_t>(Total<V>(p));
            }
        }
        return true;
    }
};

// The scores of one refinement. Byte images of one format (grey or RGB,
// 8-bit samples) are scored without making images: the cut-out's shift is
// blended row by row into buffers kept for the whole refinement, exactly as
// ImgShiftSubpixel blends it, and the sums are integers. The difference
// score is then ImgMatchScoreAt's to the bit; the correlation is scored from
// the exact sums as the whole-pixel scan scores it, so the refinement's
// whole-pixel grid agrees with the scan. Other images go through
// ImgMatchScoreAt. A position asked for again gets its score back.
class RefineScorer {
public:
    RefineScorer(const CImgBuff* a, const CImgBuff* b, int32_t method, int32_t sampling)
        : a_(a), b_(b), method_(method), sampling_(sampling) {
        if (!MatchHasPixels(a) || !MatchHasPixels(b) || sampling != 0) return;
        const C_ImgBuff& A = *a->buffer;
        const C_ImgBuff& B = *b->buffer;
        if (A.format != B.format || (A.format != kImgGray8 && A.format != kImgRgb8)) return;
        channels_ = A.format == kImgRgb8 ? 3 : 1;
        L_ = static_cast<int64_t>(B.width) * channels_;
        // Rows of the horizontal pass (one more than B for the vertical
        // neighbour) and of the vertical pass.
        const int64_t rows = int64_t{B.height} + 1;
        work_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(L_ * (2 * rows))]);
        if (!work_) return;
        n_ = L_ * B.height;
        MatchByteSums(B.pixels, n_, &sumB_, &squaresB_);
        rootSquaresB_ = std::sqrt(static_cast<double>(squaresB_));
        level_ = ImgSimdLevel();
        if (level_ != kImgSimdScalar) {
            wide_.reset(new (std::nothrow) int16_t[static_cast<size_t>(n_)]);
            if (wide_)
                for (int64_t i = 0; i < n_; ++i) wide_[i] = B.pixels[i];
        }
        fast_ = true;
    }

    double At(double x, double y) {
        for (int32_t i = 0; i < memoCount_; ++i)
            if (memo_[i].x == x && memo_[i].y == y) return memo_[i].score;
        const double s = fast_ ? Score(x, y) : ImgMatchScoreAt(a_, b_, x, y, method_, sampling_);
        if (memoCount_ < kMemo) memo_[memoCount_++] = {x, y, s};
        return s;
    }

private:
    // A blend of samples s with neighbours nb (null: the black fill) by
    // g = |fraction|: keep s + g nb in doubles, truncated to a byte. For g a
    // multiple of 1/256 every term of that sum is exact, so integers give
    // the same bytes.
    void BlendRow(const uint8_t* s, const uint8_t* nb, uint8_t* d, int64_t count, double g) const {
        const double keep = 1.0 - g;
        const double m = g * 256.0;
        if (m == std::floor(m)) {
            const uint16_t wn = static_cast<uint16_t>(m), ws = static_cast<uint16_t>(256 - wn);
            BlendRowDyadic(s, nb, d, count, ws, wn);
            return;
        }
        for (int64_t i = 0; i < count; ++i)
            d[i] = ImgClampToU8(keep * static_cast<double>(s[i]) + g * (nb ? static_cast<double>(nb[i]) : 0.0));
    }

    double Score(double x, double y) {
        const C_ImgBuff& A = *a_->buffer;
        const C_ImgBuff& B = *b_->buffer;
        if (!(std::fabs(x) < 2e9 && std::fabs(y) < 2e9)) return -1.0;
        const int64_t ix = static_cast<int64_t>(x), iy = static_cast<int64_t>(y);
        if (ix < 0 || iy < 0 || ix + B.width >= A.width || iy + B.height >= A.height) return -1.0;
        // The cut-out is moved by minus the fraction: content from the right
        // (below) blends in, or for a negative position from the left.
        const double fx = -(x - static_cast<double>(ix)), fy = -(y - static_cast<double>(iy));
        const int64_t stride = static_cast<int64_t>(A.width) * channels_, C = channels_;
        const uint8_t* src = A.pixels + iy * stride + ix * C;
        int64_t srcStride = stride;
        ShiftAxis hx, vy;
        if (Dyadic(fx, &hx) && Dyadic(fy, &vy)) return Shifted(src, stride, hx, vy);
        // Only B's part of the cut-out is compared: the horizontal pass makes
        // B's columns, for B's rows and the one below when a vertical pass
        // follows; the vertical pass makes B's rows.
        const int64_t hRows = int64_t{B.height} + (fy != 0.0 ? 1 : 0);
        uint8_t* horizontal = work_.get();
        uint8_t* vertical = work_.get() + L_ * (int64_t{B.height} + 1);
        if (fx != 0.0) {
            const double g = std::fabs(fx);
            for (int64_t j = 0; j < hRows; ++j) {
                const uint8_t* s = src + j * srcStride;
                uint8_t* d = horizontal + j * L_;
                if (fx < 0.0) {
                    BlendRow(s, s + C, d, L_, g);
                } else {
                    BlendRow(s, nullptr, d, C, g);
                    BlendRow(s + C, s, d + C, L_ - C, g);
                }
            }
            src = horizontal;
            srcStride = L_;
        }
        if (fy != 0.0) {
            const double g = std::fabs(fy);
            for (int64_t j = 0; j < B.height; ++j) {
                const uint8_t* s = src + j * srcStride;
                const uint8_t* nb = fy < 0.0 ? s + srcStride : j > 0 ? s - srcStride : nullptr;
                BlendRow(s, nb, vertical + j * L_, L_, g);
            }
            src = vertical;
            srcStride = L_;
        }
        return Compare(src, srcStride);
    }

    // The integer blend of a shift fraction f (0: no shift), when |f| is a
    // multiple of 1/256 (see BlendRow).
    static bool Dyadic(double f, ShiftAxis* axis) {
        if (f == 0.0) return true;
        const double m = std::fabs(f) * 256.0;
        if (m != std::floor(m)) return false;
        axis->mode = f < 0.0 ? 1 : 2;
        axis->n = static_cast<uint16_t>(m);
        axis->s = static_cast<uint16_t>(256 - axis->n);
        return true;
    }

    // B compared with the cut-out at src shifted by integer blends, in one
    // pass: the vector steps over the columns they cover, the plain sums
    // over the rest (the first C columns of a shift from the left, whose
    // neighbour is the fill, and a row's last part step).
    double Shifted(const uint8_t* src, int64_t stride, const ShiftAxis& hx, const ShiftAxis& vy) const {
        const uint8_t* b = b_->buffer->pixels;
        const int64_t h = b_->buffer->height, C = channels_;
        const bool differences = method_ == 0;
        RowSums r;
        const int64_t first = hx.mode == 2 ? std::min(C, L_) : 0;
        int64_t last = first;
        if (!wide_ || !ImgSimdRun<ShiftedSumsVec>(level_, src, stride, C, &hx, &vy, static_cast<const int16_t*>(wide_.get()), L_, h, first,
                                                  int32_t{differences}, &last, &r)) {
            last = first;
        }
        ShiftedSumsPlain(src, stride, C, hx, vy, b, L_, h, 0, first, differences, &r);
        ShiftedSumsPlain(src, stride, C, hx, vy, b, L_, h, last, L_, differences, &r);
        if (differences) return ImgCompareDifferenceScore(static_cast<double>(r.products), static_cast<double>(n_));
        return MatchCorrelationScore(n_, rootSquaresB_, MatchCentredProducts(n_, r.sumA, sumB_, r.products), r.squaresA);
    }

    // B compared with the rows at a.
    double Compare(const uint8_t* a, int64_t aStride) const {
        const uint8_t* b = b_->buffer->pixels;
        const int64_t h = b_->buffer->height;
        if (method_ == 0) {
            const uint64_t sum = AbsDiffRows(a, aStride, b, L_, h);
            return ImgCompareDifferenceScore(static_cast<double>(sum), static_cast<double>(n_));
        }
        RowSums r;
        if (!wide_ || !ImgSimdRun<CorrelationRowsVec>(level_, a, aStride, static_cast<const int16_t*>(wide_.get()), L_, h, &r))
            CorrelationRowsPlain(a, aStride, b, L_, h, &r);
        return MatchCorrelationScore(n_, rootSquaresB_, MatchCentredProducts(n_, r.sumA, sumB_, r.products), r.squaresA);
    }

    static constexpr int32_t kMemo = 32;
    struct Memo {
        double x, y, score;
    };
    const CImgBuff* a_;
    const CImgBuff* b_;
    int32_t method_, sampling_;
    bool fast_ = false;
    int32_t level_ = kImgSimdScalar;  // the level in force when the refinement began
    int32_t channels_ = 1;
    int64_t L_ = 0, n_ = 0;
    uint64_t sumB_ = 0, squaresB_ = 0;
    double rootSquaresB_ = 0.0;
    std::unique_ptr<uint8_t[]> work_;
    std::unique_ptr<int16_t[]> wide_;  // B widened for the vector products
    Memo memo_[kMemo];
    int32_t memoCount_ = 0;
};

int32_t Refine(RefineScorer& scorer, double x0, double y0, double x1, double y1, double* outX, double* outY, double step,
               double* score, MatchCancelFn cancel, void* user) {
    if (cancel && cancel(user)) return 0;
    const auto finish = [&](double s, double x, double y) {
        if (score) *score = s;
        if (outX) *outX = x;
        if (outY) *outY = y;
        return 1;
    };
    const double cx = (x0 + x1) * 0.5, cy = (y0 + y1) * 0.5;
    const double sc = scorer.At(cx, cy);
    if (sc == 0.0 || sc < 0.0) return finish(sc, cx, cy);
    // The grid 0-8 row by row: columns x0, cx, x1; rows y0, cy, y1.
    const double gx[3] = {x0, cx, x1}, gy[3] = {y0, cy, y1};
    double ps[9];
    for (int p = 0; p < 9; ++p) ps[p] = p == 4 ? sc : scorer.At(gx[p % 3], gy[p / 3]);
    static constexpr int kQuad[4][4] = {{0, 1, 3, 4}, {1, 2, 4, 5}, {3, 4, 6, 7}, {4, 5, 7, 8}};
    int chosen = -1;
    double chosenSum = 0.0;
    for (int q = 0; q < 4; ++q) {
        double sum = 0.0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const int p = kQuad[q][k];
            if (p == 4) continue;
            if (ps[p] < 0.0) valid = false;
            sum += ps[p];
        }
        if (valid && (chosen < 0 || sum < chosenSum)) {
            chosen = q;
            chosenSum = sum;
        }
    }
    if (chosen < 0) return finish(sc, cx, cy);
    const int* quad = kQuad[chosen];
    if (x1 - x0 > step) {
        const int first = quad[0], last = quad[3];
        double rx = 0, ry = 0, rs = -1.0;
        const int32_t got =
            Refine(scorer, gx[first % 3], gy[first / 3], gx[last % 3], gy[last / 3], &rx, &ry, step, &rs, cancel, user);
        // The deeper result counts as farther from the centre than any grid
        // point: a grid point with an equal score wins.
        double bs = sc, bx = cx, by = cy;
        int rank = 0;
        if (got == 1 && rs >= 0.0 && rs < sc) {
            bs = rs;
            bx = rx;
            by = ry;
            rank = 5;
        }
        for (int p = 0; p < 9; ++p) {
            const int r = p < 4 ? 4 - p : p - 4;
            if (ps[p] >= 0.0 && (ps[p] < bs || (ps[p] == bs && r < rank))) {
                bs = ps[p];
                bx = gx[p % 3];
                by = gy[p / 3];
                rank = r;
            }
        }
        return finish(bs, bx, by);
    }
    int best = quad[0];
    for (int k = 1; k < 4; ++k)
        if (ps[quad[k]] < ps[best]) best = quad[k];
    return finish(ps[best], gx[best % 3], gy[best / 3]);
}

}  // namespace

int32_t ImgRefineMatchSubpixel(const CImgBuff* a, const CImgBuff* b, double x0, double y0, double x1, double y1, double* outX,
                               double* outY, int32_t method, int32_t sampling, double step, double* score, MatchCancelFn cancel,
                               void* user) {
    RefineScorer scorer(a, b, method, sampling);
    return Refine(scorer, x0, y0, x1, y1, outX, outY, step, score, cancel, user);
}

int32_t ImgRefineMatchAroundPixel(const CImgBuff* a, const CImgBuff* b, int32_t x, int32_t y, double* outX, double* outY,
                                  int32_t method, int32_t sampling, double step, double* score, MatchCancelFn cancel, void* user) {
    if (!(step > 0.0)) return 0;
    const double fx = x, fy = y;
    return ImgRefineMatchSubpixel(a, b, fx - 1.0, fy - 1.0, fx + 1.0, fy + 1.0, outX, outY, method, sampling, step, score, cancel, user);
}


// The coarse-to-fine search of template matching: the levels of the
// search and the half-size copies it scans (ImgHalve), ImgMatchTemplate,
// and the same search over copies of the search image made beforehand
// (ImgMatchTemplateOverLevels, which PIV runs for every cell of a frame).
// Each level's window is scanned by MatchScanWindow (template_scan.cpp).
#include "image/kernels/template_match.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/template_scan.h"
#include "image/kernels/template_score.h"
#include "image/pool.h"

namespace {

struct Span {
    int64_t lo, hi;  // inclusive; empty when lo > hi
    bool Empty() const { return lo > hi; }
};

// One level of the coarse-to-fine search: sizes, the caller's window, the
// preferred point and the pyramid minimum at that level, and the images.
struct Level {
    int32_t W, H, wB, hB;
    int32_t x0, y0, x1, y1;
    int32_t rx, ry;
    int32_t pyramid;
    std::unique_ptr<CImgBuff> ownA, ownB;
    const CImgBuff* a = nullptr;
    const CImgBuff* b = nullptr;
    int32_t ax = 0, ay = 0;  // level position of a's pixel (0, 0)
};

bool Fits(const Level& l) { return int64_t{l.wB} + l.x0 <= l.W && int64_t{l.hB} + l.y0 <= l.H; }

// Level 0 of a search as the caller gives it. Without images (a and b null)
// it carries only the sizes that plan the levels.
void SetTop(Level& l, const CImgBuff* a, const CImgBuff* b, int32_t wB, int32_t hB, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
            int32_t rx, int32_t ry, int32_t pyramid) {
    l.W = a ? a->buffer->width : 0;
    l.H = a ? a->buffer->height : 0;
    l.wB = wB;
    l.hB = hB;
    l.x0 = x0;
    l.y0 = y0;
    l.x1 = x1;
    l.y1 = y1;
    l.rx = rx;
    l.ry = ry;
    l.pyramid = pyramid;
    l.a = a;
    l.b = b;
}

// The levels of a search below level 0, as far as the sizes allow: each
// halves the image, the template, the window and the preferred point while
// the template is at least twice the pyramid minimum (raised to 16) on each
// side and the window at least that wide. Returns the coarsest level's index.
int PlanLevels(Level* lv) {
    int K = 0;
    while (K + 1 < kMatchMaxLevels && lv[K].pyramid != 0) {
        const Level& c = lv[K];
        const int32_t m = std::max(c.pyramid, 16);
        if (!(c.wB >= 2 * m && c.hB >= 2 * m && int64_t{c.x1} - c.x0 >= m && int64_t{c.y1} - c.y0 >= m)) break;
        Level& n = lv[K + 1];
        n.W = c.W / 2;
        n.H = c.H / 2;
        n.wB = c.wB / 2;
        n.hB = c.hB / 2;
        n.x0 = c.x0 / 2;
        n.y0 = c.y0 / 2;
        n.x1 = c.x1 / 2;
        n.y1 = c.y1 / 2;
        n.rx = c.rx / 2;
        n.ry = c.ry / 2;
        n.pyramid = m;
        ++K;
    }
    return K;
}

// Positions a level scans, along one axis: the coarsest its clipped caller
// window, the others at most the 4 positions around a doubled coarse result.
Span ScanPositions(int64_t size, int64_t t, int64_t w0, int64_t w1, const Span* coarse) {
    if (!coarse) return {std::max<int64_t>(0, w0), std::min<int64_t>(w1, size - t)};
    return {std::max<int64_t>(0, 2 * coarse->lo - 1), std::min<int64_t>(size - t, 2 * coarse->hi + 2)};
}

// Pixels a level needs along one axis: those its scan reads and those the
// next coarser level is halved from.
Span LevelPixels(const Span& positions, int64_t t, const Span* coarser, int64_t size) {
    Span s = positions.Empty() ? Span{1, 0} : Span{positions.lo, positions.hi + t - 1};
    if (coarser && !coarser->Empty()) {
        s.lo = s.Empty() ? 2 * coarser->lo : std::min(s.lo, 2 * coarser->lo);
        s.hi = std::max(s.hi, 2 * coarser->hi + 1);
    }
    return {std::max<int64_t>(s.lo, 0), std::min<int64_t>(s.hi, size - 1)};
}

// Rough cost of halving, per output sample, for the pool to take only the
// threads a halving pays for (measured on 8-bit grey and RGB rows).
constexpr double kHalveSampleNanos = 0.25;

void HalveOnPool(HalveJob& job, int32_t channels, int32_t height) {
    const double samples = static_cast<double>(job.width) * height * channels;
    const uint64_t work = static_cast<uint64_t>(samples * kHalveSampleNanos);
    PoolParallelForWork(ImgHalveRows, &job, static_cast<uint64_t>(height), work, 1);
}

// Halves the part (xs, ys) of level image `source` (whose pixel (0, 0) is
// level position (sx, sy)) into `dest`.
bool HalveRegion(const C_ImgBuff& source, int32_t sx, int32_t sy, const Span& xs, const Span& ys, CImgBuff* dest) {
    if (!dest->buffer) return false;
    const int32_t w = static_cast<int32_t>(xs.hi - xs.lo + 1), h = static_cast<int32_t>(ys.hi - ys.lo + 1);
    if (!dest->buffer->Create(w, h, source.format)) return false;
    HalveJob job{&source, dest->buffer, w, static_cast<int32_t>(2 * xs.lo - sx), static_cast<int32_t>(2 * ys.lo - sy)};
    HalveOnPool(job, source.format >= kImgRgb8 ? 3 : 1, h);
    return true;
}

// The scans of levels K .. 0: the coarsest over its clipped caller window,
// each finer one over the 4 x 4 positions around the doubled result of the
// one above. Outputs as ImgMatchTemplate writes them.
int32_t Descend(const Level* lv, int K, int32_t* outX, int32_t* outY, int32_t method, int32_t sampling, double* score, MatchCancelFn cancel,
                void* user) {
    const auto fail = [score] {
        if (score) *score = -1.0;
        return 0;
    };
    int32_t bx = 0, by = 0;
    for (int k = K; k >= 0; --k) {
        const Level& l = lv[k];
        int64_t wx0 = l.x0, wy0 = l.y0, wx1 = l.x1, wy1 = l.y1, px = l.rx, py = l.ry;
        if (k < K) {
            wx0 = 2 * int64_t{bx} - 1;
            wx1 = 2 * int64_t{bx} + 2;
            wy0 = 2 * int64_t{by} - 1;
            wy1 = 2 * int64_t{by} + 2;
            px = 2 * int64_t{bx};
            py = 2 * int64_t{by};
        }
        wx0 = std::max<int64_t>(wx0, 0);
        wy0 = std::max<int64_t>(wy0, 0);
        wx1 = std::min<int64_t>(wx1, int64_t{l.W} - l.wB);
        wy1 = std::min<int64_t>(wy1, int64_t{l.H} - l.hB);
        if (wx0 > wx1 || wy0 > wy1) return fail();
        MatchCandidate best;
        if (!MatchScanWindow(l.a, l.ax, l.ay, l.b, static_cast<int32_t>(wx0), static_cast<int32_t>(wy0), static_cast<int32_t>(wx1),
                        static_cast<int32_t>(wy1), static_cast<int32_t>(px), static_cast<int32_t>(py), method, sampling, cancel, user, &best))
            return fail();
        if (score) *score = best.score;
        if (outX) *outX = best.x;
        if (outY) *outY = best.y;
        if (cancel && cancel(user)) {
            if (k > 0 && score) *score = -1.0;
            return 0;
        }
        bx = best.x;
        by = best.y;
    }
    return 1;
}

}  // namespace

int32_t ImgMatchTemplate(const CImgBuff* a, const CImgBuff* b, int32_t rx, int32_t ry, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         int32_t* outX, int32_t* outY, int32_t method, int32_t sampling, int32_t pyramid, double* score,
                         MatchCancelFn cancel, void* user) {
    const auto fail = [score] {
        if (score) *score = -1.0;
        return 0;
    };
    if (!MatchHasPixels(a) || !MatchHasPixels(b)) return fail();
    Level lv[kMatchMaxLevels];
    SetTop(lv[0], a, b, b->buffer->width, b->buffer->height, x0, y0, x1, y1, rx, ry, pyramid);
    if (!Fits(lv[0])) return fail();
    int K = PlanLevels(lv);
    // Only the parts of the half-size copies that a scan or a coarser copy
    // reads are made: the same pixels as halving the whole image.
    Span needX[kMatchMaxLevels], needY[kMatchMaxLevels];
    for (int k = K; k >= 1; --k) {
        const Level& l = lv[k];
        Span px, py;
        if (k == K) {
            px = ScanPositions(l.W, l.wB, l.x0, l.x1, nullptr);
            py = ScanPositions(l.H, l.hB, l.y0, l.y1, nullptr);
        } else {
            const Level& c = lv[k + 1];
            const Span cx = ScanPositions(c.W, c.wB, c.x0, c.x1, nullptr), cy = ScanPositions(c.H, c.hB, c.y0, c.y1, nullptr);
            px = ScanPositions(l.W, l.wB, 0, 0, &cx);
            py = ScanPositions(l.H, l.hB, 0, 0, &cy);
        }
        needX[k] = LevelPixels(px, l.wB, k < K ? &needX[k + 1] : nullptr, l.W);
        needY[k] = LevelPixels(py, l.hB, k < K ? &needY[k + 1] : nullptr, l.H);
    }
    for (int k = 1; k <= K; ++k) {
        Level& l = lv[k];
        if (needX[k].Empty() || needY[k].Empty()) return fail();
        l.ownA.reset(new (std::nothrow) CImgBuff);
        l.ownB.reset(new (std::nothrow) CImgBuff);
        if (!l.ownA || !l.ownB || !HalveRegion(*lv[k - 1].a->buffer, lv[k - 1].ax, lv[k - 1].ay, needX[k], needY[k], l.ownA.get()) ||
            !ImgHalve(lv[k - 1].b, l.ownB.get())) {
            // No copy: this level and those below are not searched.
            K = k - 1;
            break;
        }
        l.a = l.ownA.get();
        l.b = l.ownB.get();
        l.ax = static_cast<int32_t>(needX[k].lo);
        l.ay = static_cast<int32_t>(needY[k].lo);
        if (!Fits(l)) return fail();
    }

    return Descend(lv, K, outX, outY, method, sampling, score, cancel, user);
}


int32_t ImgMatchLevelCount(int32_t wB, int32_t hB, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t pyramid) {
    Level lv[kMatchMaxLevels];
    SetTop(lv[0], nullptr, nullptr, wB, hB, x0, y0, x1, y1, 0, 0, pyramid);
    return PlanLevels(lv) + 1;
}

int32_t ImgMatchTemplateOverLevels(const CImgBuff* const* levels, int32_t count, const CImgBuff* b, MatchTemplateCopies* copies, int32_t rx,
                                   int32_t ry, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t* outX, int32_t* outY, int32_t method,
                                   int32_t sampling, int32_t pyramid, double* score, MatchCancelFn cancel, void* user) {
    if (!levels || count < 1 || !copies || !MatchHasPixels(levels[0]) || !MatchHasPixels(b)) {
        if (score) *score = -1.0;
        return 0;
    }
    Level lv[kMatchMaxLevels];
    SetTop(lv[0], levels[0], b, b->buffer->width, b->buffer->height, x0, y0, x1, y1, rx, ry, pyramid);
    if (!Fits(lv[0])) {
        if (score) *score = -1.0;
        return 0;
    }
    int K = std::min(PlanLevels(lv), std::min(count, kMatchMaxLevels) - 1);
    for (int k = 1; k <= K; ++k) {
        Level& l = lv[k];
        if (!copies->level[k]) copies->level[k].reset(new (std::nothrow) CImgBuff);
        CImgBuff* half = copies->level[k].get();
        if (!MatchHasPixels(levels[k]) || !half || !half->buffer || !ImgHalve(lv[k - 1].b, half)) {
            // No copy: this level and those below are not searched.
            K = k - 1;
            break;
        }
        l.a = levels[k];
        l.b = half;
        if (!Fits(l)) {
            if (score) *score = -1.0;
            return 0;
        }
    }
    return Descend(lv, K, outX, outY, method, sampling, score, cancel, user);
}

void ImgHalveRows(void* ctx, uint64_t first, uint64_t count) {
    const HalveJob& job = *static_cast<const HalveJob*>(ctx);
    const C_ImgBuff& s = *job.source;
    C_ImgBuff& d = *job.destination;
    const bool colour = s.format >= kImgRgb8;
    const int32_t C = colour ? 3 : 1;
    constexpr int32_t kChunk = kImgSpanPixels / 2;
    uint8_t top[2 * kChunk * 3], bottom[2 * kChunk * 3], out[kChunk * 3];
    const bool direct = d.format == (colour ? kImgRgb8 : kImgGray8);
    if (direct && s.format == d.format) {
        // Samples read in place: the 8-bit means straight from the rows.
        const int64_t W = int64_t{job.width} * C;
        for (uint64_t i = first; i < first + count; ++i) {
            const int32_t y = static_cast<int32_t>(i);
            const uint8_t* top = s.PixelAt(job.x0, job.y0 + 2 * y);
            const uint8_t* bottom = s.PixelAt(job.x0, job.y0 + 2 * y + 1);
            uint8_t* out = d.PixelAt(0, y);
            if (C == 1) {
                for (int64_t k = 0; k < W; ++k)
                    out[k] = static_cast<uint8_t>((top[2 * k] + top[2 * k + 1] + bottom[2 * k + 1] + bottom[2 * k]) / 4);
            } else {
                for (int64_t x = 0; x < job.width; ++x)
                    for (int32_t c = 0; c < 3; ++c) {
                        const int64_t l = 6 * x + c, r = l + 3;
                        out[3 * x + c] = static_cast<uint8_t>((top[l] + top[r] + bottom[r] + bottom[l]) / 4);
                    }
            }
        }
        return;
    }
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        const int32_t sy = job.y0 + 2 * y;
        for (int32_t x0 = 0; x0 < job.width; x0 += kChunk) {
            const int32_t n = std::min(kChunk, job.width - x0);
            const int32_t sx = job.x0 + 2 * x0;
            if (colour) {
                ImgReadRgb8Span(s, sx, sy, 2 * n, top);
                ImgReadRgb8Span(s, sx, sy + 1, 2 * n, bottom);
            } else {
                ImgReadGray8Span(s, sx, sy, 2 * n, top);
                ImgReadGray8Span(s, sx, sy + 1, 2 * n, bottom);
            }
            for (int32_t k = 0; k < n; ++k)
                for (int32_t c = 0; c < C; ++c) {
                    const int32_t l = 2 * k * C + c, r = l + C;
                    out[k * C + c] = static_cast<uint8_t>((top[l] + top[r] + bottom[r] + bottom[l]) / 4);
                }
            if (direct) {
                std::memcpy(d.PixelAt(x0, y), out, static_cast<size_t>(n) * C);
            } else {
                for (int32_t k = 0; k < n; ++k) {
                    if (colour) d.SetPixelRgb8(x0 + k, y, out[3 * k], out[3 * k + 1], out[3 * k + 2]);
                    else d.SetPixelGray8(x0 + k, y, out[k]);
                }
            }
        }
    }
}

int32_t ImgHalve(const CImgBuff* source, CImgBuff* destination) {
    if (!MatchHasPixels(source) || !destination || !destination->buffer) return 0;
    const C_ImgBuff& s = *source->buffer;
    // Halving into the source itself goes through a temporary.
    C_ImgBuff temporary;
    C_ImgBuff* d = destination->buffer == source->buffer ? &temporary : destination->buffer;
    if (!d->Create(s.width / 2, s.height / 2, s.format)) return 0;
    HalveJob job{&s, d, d->width, 0, 0};
    HalveOnPool(job, s.format >= kImgRgb8 ? 3 : 1, d->height);
    if (d == &temporary) destination->buffer->TakePixels(&temporary);
    return 1;
}


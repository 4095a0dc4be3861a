// Background creation. Frames are fetched on the calling thread; each frame
// is then folded into the accumulators over the pool, rows split between the
// workers, so each accumulator entry has one writer. Results are written only
// by the finishing pass: a cancel leaves frame 0 in the destination. A frame
// smaller than the destination covers only its own pixels: each pixel's
// average and mean are taken over the frames that cover it.
//
// The average of 8- and 16-bit samples sums in integers just wide enough
// for the frames (16 bits up to 257 frames of 8-bit samples, 32 bits up to
// 65537 frames of 16-bit ones, wider beyond): the same exact sums that
// doubles hold, at a quarter of the memory traffic. The first frame that
// covers the whole destination is stored rather than added, so the
// accumulators are never cleared; they come from the pixel-block cache,
// which gives the next background of the same size the same pages.
#include "image/kernels/background_create.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/colour.h"
#include "image/kernels/kernel_frame.h"
#include "image/pool.h"
#include "image/scratch.h"
#include "image/kernels/simd_vec.h"

namespace {

// width * height * entries elements of T, uncleared; empty when the size
// overflows or memory runs out.
template <class T>
bool Allocate(ImgScratch<T>* out, uint64_t width, uint64_t height, uint64_t entries) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, entries, &n)) {
        out->Release();
        return false;
    }
    return out->Reset(n);
}

// Row folds of the plain kernels, kept out of the per-frame lambdas so that
// they vectorise, each run through ImgSimdLoop (compiled for every vector
// level).
template <class T, class V>
inline void MaxInto(T* acc, const V* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) acc[i] = std::max(acc[i], T(v[i]));
}
template <class T, class V>
inline void MinInto(T* acc, const V* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) acc[i] = std::min(acc[i], T(v[i]));
}
template <class S, class V>
inline void AddInto(S* acc, const V* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) acc[i] += S(v[i]);
}
// The first frame's samples, stored where the others are added or compared.
template <class S, class V>
inline void StoreInto(S* acc, const V* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i) acc[i] = S(v[i]);
}
// Truncated means of sums over `count` frames, written as samples of T: the
// sums lie between 0 and count times the top, so the mean needs no clamp
// below (the doubles of 32-bit sums may round above it).
template <class T, class S>
inline void MeanInto(T* out, const S* sums, int64_t n, double count, double top) {
    for (int64_t i = 0; i < n; ++i) {
        const double m = double(sums[i]) / count;
        out[i] = T(m < top ? m : top);
    }
}

enum Group { kGroup8, kGroup16, kGroup32 };

Group GroupOf(int32_t format) {
    if (ImgFormatIn(ImgFormat8BitMask, format)) return kGroup8;
    if (ImgFormatIn(ImgFormat16BitMask, format)) return kGroup16;
    return kGroup32;
}

// The element of the average's sums: integers that hold the sum of every
// frame exactly (so the means are those of a sum in doubles, which is exact
// too), doubles for 32-bit samples.
enum SumKind { kSumU16, kSumU32, kSumU64, kSumF64 };

uint64_t SumBytes(SumKind kind) { return kind == kSumU16 ? 2 : kind == kSumU32 ? 4 : 8; }

// How many frames of a group's samples (255 or 65535 at most) a sum holds.
uint64_t SumCapacity(SumKind kind, Group group) {
    const uint64_t top = group == kGroup8 ? 255 : 65535;
    switch (kind) {
        case kSumU16: return 65535 / top;
        case kSumU32: return 4294967295u / top;
        default: return UINT64_MAX;
    }
}

// The narrowest sum for `frames` frames: 16 bits up to 257 frames of 8-bit
// samples, 32 bits up to 65537 frames of 16-bit ones (or 16843009 of 8-bit
// ones), 64 bits beyond; doubles for the 32-bit group.
SumKind SumFor(Group group, uint64_t frames) {
    if (group == kGroup32) return kSumF64;
    if (group == kGroup8 && frames <= SumCapacity(kSumU16, group)) return kSumU16;
    if (frames <= SumCapacity(kSumU32, group)) return kSumU32;
    return kSumU64;
}

// Calls f with the block as sums of the kind's type.
template <class F>
void WithSums(SumKind kind, uint8_t* block, F&& f) {
    switch (kind) {
        case kSumU16: f(reinterpret_cast<uint16_t*>(block)); break;
        case kSumU32: f(reinterpret_cast<uint32_t*>(block)); break;
        case kSumU64: f(reinterpret_cast<uint64_t*>(block)); break;
        default: f(reinterpret_cast<double*>(block)); break;
    }
}

// Whether the frame's format stores exactly what the group's getter reads:
// grey or RGB samples at the group's depth, taken as they are.
bool PlainSamples(int32_t format, Group group, bool colour) {
    static constexpr int32_t kGrey[3] = {kImgGray8, kImgGray16, kImgGray32};
    static constexpr int32_t kColour[3] = {kImgRgb8, kImgRgb16, kImgRgb32};
    return format == (colour ? kColour[group] : kGrey[group]);
}

// The part of row y that both the destination and the frame hold: pixels
// 0 .. n-1; 0 when the frame has no such row.
int32_t Overlap(const C_ImgBuff& frame, int32_t width, int32_t y) {
    if (!ImgFormatValid(frame.format) || y >= frame.height) return 0;
    return std::min(width, frame.width);
}

// Reads pixels x0 .. x0+m-1 (m <= kImgSpanPixels) of row y of the frame
// with the getter of a format group (grey: one value a pixel; colour: three).
void ReadSpan(const C_ImgBuff& frame, Group group, bool colour, int32_t x0, int32_t y, int32_t m, uint32_t* out) {
    const int entries = colour ? 3 : 1;
    if (group == kGroup8) {
        uint8_t b[3 * kImgSpanPixels];
        if (colour) ImgReadRgb8Span(frame, x0, y, m, b);
        else ImgReadGray8Span(frame, x0, y, m, b);
        for (int32_t i = 0; i < m * entries; ++i) out[i] = b[i];
    } else if (group == kGroup16) {
        uint16_t b[3 * kImgSpanPixels];
        if (colour) ImgReadRgb16Span(frame, x0, y, m, b);
        else ImgReadGray16Span(frame, x0, y, m, b);
        for (int32_t i = 0; i < m * entries; ++i) out[i] = b[i];
    } else if (!colour && frame.format == kImgGray32) {
        std::memcpy(out, frame.PixelAt(x0, y), size_t(m) * 4);
    } else if (colour && frame.format == kImgRgb32) {
        std::memcpy(out, frame.PixelAt(x0, y), size_t(m) * 12);
    } else {
        for (int32_t i = 0; i < m; ++i) {
            if (colour) frame.GetPixelRgb32(x0 + i, y, &out[3 * i], &out[3 * i + 1], &out[3 * i + 2]);
            else frame.GetPixelGray32(x0 + i, y, &out[i]);
        }
    }
}

// Writes one pixel's value(s) at the depth of the group.
void WritePixel(C_ImgBuff& dst, Group group, bool colour, int32_t x, int32_t y, const uint32_t* v) {
    switch (group) {
        case kGroup8:
            if (colour) dst.SetPixelRgb8(x, y, uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
            else dst.SetPixelGray8(x, y, uint8_t(v[0]));
            break;
        case kGroup16:
            if (colour) dst.SetPixelRgb16(x, y, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]));
            else dst.SetPixelGray16(x, y, uint16_t(v[0]));
            break;
        default:
            if (colour) dst.SetPixelRgb32(x, y, v[0], v[1], v[2]);
            else dst.SetPixelGray32(x, y, v[0]);
            break;
    }
}

// The rectangle 0 .. width-1, 0 .. height-1 of the destination that a frame
// covers.
struct Cover {
    int32_t width;
    int32_t height;
};

struct BackgroundJob {
    int32_t mode;
    C_ImgBuff* destination;
    CImgBuff* frame;
    ImgFrameSourceFn source;
    void* user;
    uint64_t width;
    uint64_t height;
    uint64_t frameCount;
    Group group;
    bool colour;
    int entries;
    double noiseLevel;
    // Filled by each pass on the calling thread: what each frame covered,
    // and whether every frame covered the whole destination.
    std::vector<Cover>* covers;
    bool* whole;
    // Nothing folded yet in this pass: the next frame that covers the whole
    // destination is stored instead of folded.
    bool* fresh;
};

// How many frames of the last pass cover each pixel of row y: counts[x] for
// x = 0 .. width-1 (a frame covering width w and height h counts for the
// pixels x < w of the rows y < h).
void CountRow(const BackgroundJob& job, int32_t y, uint32_t* counts) {
    const int32_t width = int32_t(job.width);
    if (*job.whole) {
        std::fill(counts, counts + width, uint32_t(job.frameCount));
        return;
    }
    // counts[x] = frames of cover width > x: a histogram of the widths summed
    // from the right.
    std::fill(counts, counts + width, 0u);
    uint32_t atFull = 0;
    for (const Cover& c : *job.covers) {
        if (c.height <= y || c.width <= 0) continue;
        if (c.width >= width) ++atFull;
        else ++counts[c.width - 1];
    }
    uint32_t running = atFull;
    for (int32_t x = width - 1; x >= 0; --x) {
        const uint32_t ending = counts[x];
        counts[x] = running + ending;
        running += ending;
    }
}

// Folds one frame: records what it covers, then fold(row y, pixel count n,
// store) over the rows on the pool. The first frame of a pass is stored
// (store true) when it covers the whole destination; otherwise start() first
// sets the accumulators to their starting values.
template <class Start, class Fold>
void FoldFrame(const BackgroundJob& job, const C_ImgBuff& frame, Start&& start, Fold&& fold) {
    Cover cover{0, 0};
    if (ImgFormatValid(frame.format) && frame.width > 0 && frame.height > 0)
        cover = Cover{int32_t(std::min<uint64_t>(job.width, uint64_t(frame.width))),
                      int32_t(std::min<uint64_t>(job.height, uint64_t(frame.height)))};
    job.covers->push_back(cover);
    const bool covering = uint64_t(cover.width) == job.width && uint64_t(cover.height) == job.height;
    if (!covering) *job.whole = false;
    bool store = false;
    if (*job.fresh) {
        *job.fresh = false;
        if (covering) store = true;
        else start();
    }
    auto rows = [&](uint64_t first, uint64_t count) {
        for (uint64_t y = first; y < first + count; ++y) {
            const int32_t n = Overlap(frame, int32_t(job.width), int32_t(y));
            if (n > 0) fold(frame, int32_t(y), n, store);
        }
    };
    PoolParallelRun(job.height, rows);
}

// One pass over every frame: fetch on this thread, then fold each. False
// when the source cancelled.
template <class Start, class Fold>
bool RunPass(const BackgroundJob& job, Start&& start, Fold&& fold) {
    job.covers->clear();
    *job.whole = true;
    *job.fresh = true;
    for (uint64_t f = 0; f < job.frameCount; ++f) {
        if (!job.source(f, job.frame, job.user)) return false;
        FoldFrame(job, *job.frame->buffer, start, fold);
    }
    return true;
}

// A pass for accumulators set to their starting values beforehand: every
// frame is folded.
template <class Fold>
bool RunPass(const BackgroundJob& job, Fold&& fold) {
    return RunPass(job, [] {}, [&](const C_ImgBuff& frame, int32_t y, int32_t n, bool) { fold(frame, y, n); });
}

// Reads row y (n pixels) of a frame in spans through the getter of a group:
// use(first pixel x0, pixel count m, values).
template <class Use>
void ForEachSpan(const C_ImgBuff& frame, Group group, bool colour, int32_t y, int32_t n, Use&& use) {
    uint32_t v[3 * kImgSpanPixels];
    for (int32_t x0 = 0; x0 < n; x0 += kImgSpanPixels) {
        const int32_t m = std::min(kImgSpanPixels, n - x0);
        ReadSpan(frame, group, colour, x0, y, m, v);
        use(uint64_t(x0), m, static_cast<const uint32_t*>(v));
    }
}

// A pass that reads each row of each frame in spans with the getter of a
// group: fold(row y, first pixel x0, pixel count m, values).
template <class Fold>
bool RunSpanPass(const BackgroundJob& job, Group group, bool colour, Fold&& fold) {
    return RunPass(job, [&](const C_ImgBuff& frame, int32_t y, int32_t n) {
        ForEachSpan(frame, group, colour, y, n,
                    [&](uint64_t x0, int32_t m, const uint32_t* v) { fold(uint64_t(y), x0, m, v); });
    });
}

// Finishing pass: value(x, y, n) writes each destination pixel that n > 0
// frames of the last pass covered; a pixel no frame covered keeps frame 0.
template <class Value>
void Finish(const BackgroundJob& job, Value&& value) {
    auto rows = [&](uint64_t first, uint64_t count) {
        std::vector<uint32_t> counts(job.width);
        for (uint64_t y = first; y < first + count; ++y) {
            CountRow(job, int32_t(y), counts.data());
            for (uint64_t x = 0; x < job.width; ++x)
                if (counts[x] > 0) value(int32_t(x), int32_t(y), counts[x]);
        }
    };
    PoolParallelRun(job.height, rows);
}

// Divides sums of `entries` values a pixel by the pixel's frame count, row
// by row on the calling thread.
void DivideByCounts(const BackgroundJob& job, double* sums, uint64_t entries) {
    std::vector<uint32_t> counts(job.width);
    for (uint64_t y = 0; y < job.height; ++y) {
        CountRow(job, int32_t(y), counts.data());
        double* s = sums + job.width * entries * y;
        for (uint64_t x = 0; x < job.width; ++x)
            for (uint64_t c = 0; c < entries; ++c)
                if (counts[x] > 0) s[entries * x + c] /= double(counts[x]);
    }
}

// Adds row y (n pixels) of a frame into the sums, or stores it there.
template <class S>
void AverageRow(const BackgroundJob& job, S* sums, const C_ImgBuff& frame, int32_t y, int32_t n, bool store) {
    const uint64_t e = job.entries;
    const auto add = [&]<class V>(uint64_t x0, int32_t m, const V* v) {
        S* at = sums + (job.width * uint64_t(y) + x0) * e;
        if (store) ImgSimdLoop<StoreInto<S, V>>(at, v, int64_t(m) * int64_t(e));
        else ImgSimdLoop<AddInto<S, V>>(at, v, int64_t(m) * int64_t(e));
    };
    if (PlainSamples(frame.format, job.group, job.colour)) {
        // Rows of plain samples are added as they lie.
        const uint8_t* row = frame.PixelAt(0, y);
        if (job.group == kGroup8) add(0, n, row);
        else if (job.group == kGroup16) add(0, n, reinterpret_cast<const uint16_t*>(row));
        else add(0, n, reinterpret_cast<const uint32_t*>(row));
        return;
    }
    ForEachSpan(frame, job.group, job.colour, y, n, add);
}

// Writes each covered destination pixel as its sum over its frame count.
template <class S>
void AverageFinish(const BackgroundJob& job, const S* sums) {
    const uint64_t e = job.entries;
    const double top = job.group == kGroup8 ? 255.0 : job.group == kGroup16 ? 65535.0 : 4294967295.0;
    C_ImgBuff& d = *job.destination;
    if (*job.whole && PlainSamples(d.format, job.group, job.colour)) {
        // Every pixel is covered by every frame, and the sums lie as the
        // destination's samples.
        const uint64_t rowSamples = job.width * e;
        const double count = double(job.frameCount);
        auto rows = [&](uint64_t first, uint64_t n) {
            const S* from = sums + first * rowSamples;
            uint8_t* to = d.PixelAt(0, int32_t(first));
            const int64_t samples = int64_t(n * rowSamples);
            if (job.group == kGroup8) ImgSimdLoop<MeanInto<uint8_t, S>>(to, from, samples, count, top);
            else if (job.group == kGroup16) ImgSimdLoop<MeanInto<uint16_t, S>>(reinterpret_cast<uint16_t*>(to), from, samples, count, top);
            else ImgSimdLoop<MeanInto<uint32_t, S>>(reinterpret_cast<uint32_t*>(to), from, samples, count, top);
        };
        PoolParallelRun(job.height, rows);
        return;
    }
    Finish(job, [&](int32_t x, int32_t y, uint32_t n) {
        const S* s = sums + (job.width * uint64_t(y) + uint64_t(x)) * e;
        const double count = double(n);
        uint32_t out[3];
        for (uint64_t c = 0; c < e; ++c) out[c] = ImgClampToU32(std::min(double(s[c]) / count, top));
        WritePixel(*job.destination, job.group, job.colour, x, y, out);
    });
}

// Clears the sums (a first frame that does not cover everything).
void ZeroSums(const BackgroundJob& job, SumKind kind, uint8_t* block) {
    PoolParallelZero(block, job.width * job.height * job.entries * SumBytes(kind));
}

// Folds a frame into sums of the kind.
void AverageFold(const BackgroundJob& job, SumKind kind, uint8_t* block, const C_ImgBuff& frame) {
    WithSums(kind, block, [&](auto* sums) {
        FoldFrame(
            job, frame, [&] { ZeroSums(job, kind, block); },
            [&](const C_ImgBuff& fr, int32_t y, int32_t n, bool store) { AverageRow(job, sums, fr, y, n, store); });
    });
}

int32_t Average(const BackgroundJob& job) {
    const SumKind kind = SumFor(job.group, job.frameCount);
    ImgScratch<uint8_t> block;
    if (!Allocate(&block, job.width * SumBytes(kind), job.height, job.entries)) return 0;
    bool done = true;
    WithSums(kind, block.data(), [&](auto* sums) {
        done = RunPass(
            job, [&] { ZeroSums(job, kind, block.data()); },
            [&](const C_ImgBuff& frame, int32_t y, int32_t n, bool store) { AverageRow(job, sums, frame, y, n, store); });
        if (done) AverageFinish(job, sums);
    });
    return done ? 1 : -1;
}

// The starting value of an extreme's accumulator: below or above every sample.
template <class T>
void ExtremeStart(const BackgroundJob& job, T* acc) {
    const uint64_t bytes = job.width * job.height * job.entries * sizeof(T);
    if (job.mode == 1) PoolParallelZero(acc, bytes);
    else std::memset(acc, 0xFF, bytes);
}

// Folds row y (n pixels) of a frame into the maxima or minima, or stores it.
template <class T>
void ExtremeRow(const BackgroundJob& job, T* acc, const C_ImgBuff& frame, int32_t y, int32_t n, bool store) {
    const uint64_t e = job.entries;
    const bool maximum = job.mode == 1;
    const auto fold = [&]<class V>(uint64_t x0, int32_t m, const V* v) {
        T* p = acc + (job.width * uint64_t(y) + x0) * e;
        if (store) ImgSimdLoop<StoreInto<T, V>>(p, v, int64_t(m) * int64_t(e));
        else if (maximum) ImgSimdLoop<MaxInto<T, V>>(p, v, int64_t(m) * int64_t(e));
        else ImgSimdLoop<MinInto<T, V>>(p, v, int64_t(m) * int64_t(e));
    };
    if (PlainSamples(frame.format, job.group, job.colour)) {
        // Rows of plain samples (of T's depth) are folded as they lie.
        fold(0, n, reinterpret_cast<const T*>(frame.PixelAt(0, y)));
        return;
    }
    ForEachSpan(frame, job.group, job.colour, y, n, fold);
}

// Writes each covered destination pixel from the accumulator.
template <class T>
void ExtremeFinish(const BackgroundJob& job, const T* acc) {
    const uint64_t e = job.entries;
    if (*job.whole && PlainSamples(job.destination->format, job.group, job.colour)) {
        // The accumulator is laid out as the destination's pixels.
        PoolParallelCopy(job.destination->pixels, acc, job.width * job.height * e * sizeof(T));
        return;
    }
    Finish(job, [&](int32_t x, int32_t y, uint32_t) {
        const T* a = acc + (job.width * uint64_t(y) + uint64_t(x)) * e;
        uint32_t out[3];
        for (uint64_t c = 0; c < e; ++c) out[c] = a[c];
        WritePixel(*job.destination, job.group, job.colour, x, y, out);
    });
}

// Folds a frame into the extremes of the group's samples.
template <class T>
void ExtremeFold(const BackgroundJob& job, T* acc, const C_ImgBuff& frame) {
    FoldFrame(
        job, frame, [&] { ExtremeStart(job, acc); },
        [&](const C_ImgBuff& fr, int32_t y, int32_t n, bool store) { ExtremeRow(job, acc, fr, y, n, store); });
}

template <class T>
int32_t Extreme(const BackgroundJob& job) {
    ImgScratch<T> acc;
    if (!Allocate(&acc, job.width, job.height, job.entries)) return 0;
    const bool done = RunPass(
        job, [&] { ExtremeStart(job, acc.data()); },
        [&](const C_ImgBuff& frame, int32_t y, int32_t n, bool store) { ExtremeRow(job, acc.data(), frame, y, n, store); });
    if (!done) return -1;
    ExtremeFinish(job, acc.data());
    return 1;
}

// L*a*b* of frame pixel (x, y).
inline void LabAt(const C_ImgBuff& frame, int32_t x, int32_t y, double* lab) {
    double cx = 0, cy = 0, cz = 0;
    frame.GetPixelXyz(x, y, &cx, &cy, &cz);
    ImgXyzToLab(cx, cy, cz, &lab[0], &lab[1], &lab[2]);
}

int32_t LabAverage(const BackgroundJob& job) {
    const uint64_t pixels = job.width * job.height;
    ImgScratch<double> sums, kept;
    if (!Allocate(&sums, job.width, job.height, 3) || !Allocate(&kept, job.width, job.height, 4)) return 0;
    PoolParallelZero(sums.data(), pixels * 3 * sizeof(double));
    PoolParallelZero(kept.data(), pixels * 4 * sizeof(double));
    bool done = RunPass(job, [&](const C_ImgBuff& frame, int32_t y, int32_t n) {
        double* s = sums.data() + job.width * 3 * uint64_t(y);
        for (int32_t x = 0; x < n; ++x) {
            double lab[3];
            LabAt(frame, x, y, lab);
            for (int c = 0; c < 3; ++c) s[3 * x + c] += lab[c];
        }
    });
    if (!done) return -1;
    DivideByCounts(job, sums.data(), 3);
    done = RunPass(job, [&](const C_ImgBuff& frame, int32_t y, int32_t n) {
        const double* mean = sums.data() + job.width * 3 * uint64_t(y);
        double* k = kept.data() + job.width * 4 * uint64_t(y);
        for (int32_t x = 0; x < n; ++x) {
            double lab[3];
            LabAt(frame, x, y, lab);
            const double* m = mean + 3 * x;
            const double dl = lab[0] - m[0], da = lab[1] - m[1], db = lab[2] - m[2];
            const double d = lab[0] > 50.0 && m[0] > 50.0 ? dl * dl + 0.25 * da * da + 0.25 * db * db : dl * dl;
            if (d <= job.noiseLevel) {
                for (int c = 0; c < 3; ++c) k[4 * x + c] += lab[c];
                k[4 * x + 3] += 1.0;
            }
        }
    });
    if (!done) return -1;
    Finish(job, [&](int32_t x, int32_t y, uint32_t) {
        const uint64_t i = job.width * uint64_t(y) + uint64_t(x);
        const double* k = kept.data() + 4 * i;
        const double n = k[3];
        // A pixel that no frame came near keeps its mean.
        if (n > 0) job.destination->SetPixelLab(x, y, k[0] / n, k[1] / n, k[2] / n);
        else job.destination->SetPixelLab(x, y, sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]);
    });
    return 1;
}

int32_t MirroredExtreme(const BackgroundJob& job) {
    const uint64_t pixels = job.width * job.height;
    ImgScratch<double> sums;
    ImgScratch<uint32_t> maxima, minima;
    if (!Allocate(&sums, job.width, job.height, 3) || !Allocate(&maxima, job.width, job.height, 3) ||
        !Allocate(&minima, job.width, job.height, 3))
        return 0;
    PoolParallelZero(sums.data(), pixels * 3 * sizeof(double));
    PoolParallelZero(maxima.data(), pixels * 3 * sizeof(uint32_t));
    std::memset(minima.data(), 0xFF, pixels * 3 * sizeof(uint32_t));
    const bool done = RunSpanPass(job, kGroup32, true, [&](uint64_t y, uint64_t x0, int32_t m, const uint32_t* v) {
        const uint64_t at = (job.width * y + x0) * 3;
        for (int32_t i = 0; i < 3 * m; ++i) {
            sums[at + i] += double(v[i]);
            maxima[at + i] = std::max(maxima[at + i], v[i]);
            minima[at + i] = std::min(minima[at + i], v[i]);
        }
    });
    if (!done) return -1;
    DivideByCounts(job, sums.data(), 3);
    Finish(job, [&](int32_t x, int32_t y, uint32_t) {
        const uint64_t at = (job.width * uint64_t(y) + uint64_t(x)) * 3;
        uint32_t out[3];
        for (int c = 0; c < 3; ++c) {
            // The truncated mean over the frames covering the pixel lies
            // between their minimum and maximum, so every difference and
            // both mirrors stay in range.
            const uint64_t m = ImgClampToU32(sums[at + c]), hi = maxima[at + c], lo = minima[at + c];
            if (job.mode == 1) out[c] = uint32_t(hi - m > m - lo ? 2 * m - lo : hi);
            else out[c] = uint32_t(hi - m <= m - lo ? 2 * m - hi : lo);
        }
        job.destination->SetPixelRgb32(x, y, out[0], out[1], out[2]);
    });
    return 1;
}

// The common start of both kernels: checks, frame 0 into the destination,
// the job record. 0 when refused.
int32_t Start(CImgBuff* destination, uint64_t frameCount, int32_t mode, ImgFrameSourceFn source, void* user, CImgBuff* frame,
              BackgroundJob* job) {
    if (!destination || !destination->buffer || !ImgFormatValid(destination->buffer->format) || frameCount == 0 ||
        (mode != -1 && mode != 0 && mode != 1) || !source || !frame->buffer)
        return 0;
    source(0, destination, user);
    if (!destination->buffer) return 0;
    C_ImgBuff& d = *destination->buffer;
    if (!ImgFormatValid(d.format) || d.width < 1 || d.height < 1) return 0;
    *job = BackgroundJob{};
    job->mode = mode;
    job->destination = &d;
    job->frame = frame;
    job->source = source;
    job->user = user;
    job->width = uint64_t(d.width);
    job->height = uint64_t(d.height);
    job->frameCount = frameCount;
    job->group = GroupOf(d.format);
    job->colour = d.format >= kImgRgb8;
    job->entries = job->colour ? 3 : 1;
    return 1;
}

}  // namespace

int32_t ImgCreateBackground(CImgBuff* destination, uint64_t frameCount, int32_t mode, ImgFrameSourceFn source, void* user) {
    CImgBuff frame;
    BackgroundJob job;
    if (!Start(destination, frameCount, mode, source, user, &frame, &job)) return 0;
    std::vector<Cover> covers;
    bool whole = true, fresh = true;
    job.covers = &covers;
    job.whole = &whole;
    job.fresh = &fresh;
    if (mode == 0) return Average(job);
    switch (job.group) {
        case kGroup8:
            return Extreme<uint8_t>(job);
        case kGroup16:
            return Extreme<uint16_t>(job);
        default:
            return Extreme<uint32_t>(job);
    }
}

int32_t ImgCreateBackgroundDenoised(CImgBuff* destination, uint64_t frameCount, int32_t mode, double noiseLevel,
                                    ImgFrameSourceFn source, void* user) {
    if (!(noiseLevel >= 0.0)) return 0;
    CImgBuff frame;
    BackgroundJob job;
    if (!Start(destination, frameCount, mode, source, user, &frame, &job)) return 0;
    std::vector<Cover> covers;
    bool whole = true, fresh = true;
    job.covers = &covers;
    job.whole = &whole;
    job.fresh = &fresh;
    job.noiseLevel = noiseLevel;
    return mode == 0 ? LabAverage(job) : MirroredExtreme(job);
}

struct ImgBackgroundFold::State {
    BackgroundJob job{};
    std::vector<Cover> covers;
    bool whole = true;
    bool fresh = true;
    bool failed = false;
    int32_t format = 0;  // frame 0's
    SumKind kind = kSumF64;
    // The average's sums of `kind`, or the extremes as samples of the
    // group's depth.
    ImgScratch<uint8_t> block;
};

namespace {

// Sums of one kind rewritten as the next wider one, in place of the old.
template <class From, class To>
bool WidenSums(ImgScratch<uint8_t>* block, uint64_t count) {
    ImgScratch<uint8_t> wide;
    if (!wide.Reset(count * sizeof(To))) return false;
    const From* from = reinterpret_cast<const From*>(block->data());
    To* to = reinterpret_cast<To*>(wide.data());
    auto chunk = [&](uint64_t first, uint64_t n) { ImgSimdLoop<StoreInto<To, From>>(to + first, from + first, int64_t(n)); };
    PoolParallelRun(count, chunk);
    block->Swap(wide);
    return true;
}

}  // namespace

ImgBackgroundFold::ImgBackgroundFold(int32_t mode) : state_(new (std::nothrow) State) {
    if (!state_) return;
    state_->job.mode = mode;
    state_->job.covers = &state_->covers;
    state_->job.whole = &state_->whole;
    state_->job.fresh = &state_->fresh;
    if (mode != -1 && mode != 0 && mode != 1) state_->failed = true;
}

ImgBackgroundFold::~ImgBackgroundFold() = default;

uint64_t ImgBackgroundFold::Count() const { return state_ ? state_->covers.size() : 0; }

int32_t ImgBackgroundFold::Add(const CImgBuff* frame) {
    if (!state_ || state_->failed) return 0;
    State& st = *state_;
    BackgroundJob& job = st.job;
    if (!frame || !frame->buffer) {
        st.failed = true;
        return 0;
    }
    const C_ImgBuff& f = *frame->buffer;
    if (st.covers.empty()) {
        // Frame 0 gives the result its size and format.
        if (!ImgFormatValid(f.format) || f.width < 1 || f.height < 1) {
            st.failed = true;
            return 0;
        }
        st.format = f.format;
        job.width = uint64_t(f.width);
        job.height = uint64_t(f.height);
        job.group = GroupOf(f.format);
        job.colour = f.format >= kImgRgb8;
        job.entries = job.colour ? 3 : 1;
        job.frameCount = 0;
        // The sums start as narrow as the group allows and are widened
        // when the frames outgrow them.
        st.kind = SumFor(job.group, 1);
        const uint64_t bytes = job.mode == 0 ? SumBytes(st.kind)
                               : job.group == kGroup8 ? 1
                               : job.group == kGroup16 ? 2
                                                        : 4;
        if (!Allocate(&st.block, job.width * bytes, job.height, job.entries)) {
            st.failed = true;
            return 0;
        }
    }
    ++job.frameCount;
    uint8_t* acc = st.block.data();
    if (job.mode == 0) {
        if (job.frameCount > SumCapacity(st.kind, job.group)) {
            const uint64_t count = job.width * job.height * uint64_t(job.entries);
            const bool widened = st.kind == kSumU16 ? WidenSums<uint16_t, uint32_t>(&st.block, count)
                                                    : WidenSums<uint32_t, uint64_t>(&st.block, count);
            if (!widened) {
                --job.frameCount;
                st.failed = true;
                return 0;
            }
            st.kind = st.kind == kSumU16 ? kSumU32 : kSumU64;
            acc = st.block.data();
        }
        AverageFold(job, st.kind, acc, f);
        return 1;
    }
    switch (job.group) {
        case kGroup8: ExtremeFold(job, acc, f); break;
        case kGroup16: ExtremeFold(job, reinterpret_cast<uint16_t*>(acc), f); break;
        default: ExtremeFold(job, reinterpret_cast<uint32_t*>(acc), f); break;
    }
    return 1;
}

int32_t ImgBackgroundFold::Finish(CImgBuff* destination) {
    if (!state_ || state_->failed || state_->covers.empty() || !destination || !destination->buffer) return 0;
    State& st = *state_;
    BackgroundJob& job = st.job;
    C_ImgBuff& d = *destination->buffer;
    // Frame 0's shape and format: every pixel is then covered and written
    // below, so a buffer of that shape is not cleared first.
    const bool same = d.pixels && uint64_t(d.width) == job.width && uint64_t(d.height) == job.height &&
                      d.format == st.format;
    if (!same && !d.Create(int32_t(job.width), int32_t(job.height), st.format)) return 0;
    job.destination = &d;
    uint8_t* acc = st.block.data();
    if (job.mode == 0) {
        WithSums(st.kind, acc, [&](const auto* sums) { AverageFinish(job, sums); });
        return 1;
    }
    switch (job.group) {
        case kGroup8: ExtremeFinish(job, acc); break;
        case kGroup16: ExtremeFinish(job, reinterpret_cast<const uint16_t*>(acc)); break;
        default: ExtremeFinish(job, reinterpret_cast<const uint32_t*>(acc)); break;
    }
    return 1;
}

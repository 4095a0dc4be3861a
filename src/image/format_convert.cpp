// C_ImgBuff::ConvertFormat and its row converters. The four direct families
// (colour to grey, grey to colour, one step deeper, one step shallower) work
// on the pixel blocks a row at a time; every other pair goes pixel by pixel
// through the typed getters.
#include "image/format_convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "image/kernels/rgb8_sums_vec.h"
#include "image/kernels/simd_vec.h"
#include "image/pool.h"

namespace {

// A pixel's conversion at one thread, so that a thumbnail's stays on the
// calling thread: the direct converters (depth, grey and RGB changes) run
// at 0.03-0.12 ns a pixel, the generic one through the accessors at 6-14.
constexpr double kDirectConvertPixelNanos = 0.1;
constexpr double kGenericConvertPixelNanos = 8.0;

const ImgConvertJob& JobOf(void* job) { return *static_cast<const ImgConvertJob*>(job); }

template <class T>
const T* SourceRow(const ImgConvertJob& j, uint64_t y) {
    return reinterpret_cast<const T*>(j.source->PixelAt(0, static_cast<int32_t>(y)));
}

template <class T>
T* DestinationRow(const ImgConvertJob& j, uint64_t y) {
    return reinterpret_cast<T*>(j.destination->PixelAt(0, static_cast<int32_t>(y)));
}

// The hot row loops are compiled once per vector level (ImgSimdRow) or
// written with the members of simd_vec.h; the arithmetic is the same in
// every copy.

// Acc is wide enough for 1000 x the channel maximum: 32 bits for 8- and
// 16-bit channels (which lets the loop vectorise), 64 bits for 32-bit ones.
template <class T, class Acc>
inline __attribute__((always_inline)) void RgbToGrayRow(const T* __restrict s, T* __restrict d, int32_t w) {
    for (int32_t x = 0; x < w; ++x) {
        Acc v = Acc(299) * s[3 * x] + Acc(587) * s[3 * x + 1] + Acc(114) * s[3 * x + 2] + Acc(500);
        d[x] = static_cast<T>(v / 1000);
    }
}

template <class T>
inline __attribute__((always_inline)) void GrayToRgbRow(const T* __restrict s, T* __restrict d, int32_t w) {
    for (int32_t x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
}

// Multiplying by 2^bits(From) + 1 (257 or 65537) repeats the value in both
// halves of the wider channel.
template <class From, class To>
inline __attribute__((always_inline)) void WidenRow(const From* __restrict s, To* __restrict d, uint64_t n) {
    constexpr To kFactor = static_cast<To>((To(1) << (8 * sizeof(From))) + 1);
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<To>(s[i] * kFactor);
}

template <class From, class To>
inline __attribute__((always_inline)) void NarrowRow(const From* __restrict s, To* __restrict d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<To>(s[i] >> (8 * sizeof(To)));
}

// 8-bit colour to grey, a vector of pixels at a time; sets *done to the
// pixels done, the plain loop finishes the row.
struct RgbToGrayVec8 {
    template <class V>
    static bool Run(const uint8_t* s, uint8_t* d, int32_t w, int32_t* done) {
        int32_t x = 0;
        for (; x + V::kBytes <= w; x += V::kBytes, s += 3 * V::kBytes) V::Store(d + x, ImgGreyOfRgb8<V>(s));
        *done = x;
        return true;
    }
};

void RgbToGrayRow8(const uint8_t* s, uint8_t* d, int32_t w) {
    int32_t x = 0;
    ImgSimdRun<RgbToGrayVec8>(ImgSimdLevel(), s, d, w, &x);
    RgbToGrayRow<uint8_t, uint32_t>(s + 3 * x, d + x, w - x);
}

void RgbToGrayRow32(const uint32_t* s, uint32_t* d, int32_t w) { RgbToGrayRow<uint32_t, uint64_t>(s, d, w); }
void GrayToRgbRow32(const uint32_t* s, uint32_t* d, int32_t w) { GrayToRgbRow<uint32_t>(s, d, w); }

// Runs a row function over rows first .. first + rows - 1 of the job; n is
// the row function's length argument (pixels or channel values per row).
template <class From, class To, class N>
void EachRow(const ImgConvertJob& j, uint64_t first, uint64_t rows, void (*row)(const From*, To*, N), N n) {
    for (uint64_t y = first; y < first + rows; ++y) row(SourceRow<From>(j, y), DestinationRow<To>(j, y), n);
}

int ChannelsOf(int32_t format) { return format <= kImgGray32 ? 1 : 3; }

PoolWorkerFn ChooseConverter(int32_t from, int32_t to) {
    struct Pair {
        int32_t from, to;
        PoolWorkerFn fn;
    };
    static const Pair kPairs[] = {
        {kImgRgb8, kImgGray8, ImgRowRgbToGray},     {kImgRgb16, kImgGray16, ImgRowRgbToGray},
        {kImgRgb32, kImgGray32, ImgRowRgbToGray},   {kImgGray8, kImgRgb8, ImgRowGrayToRgb},
        {kImgGray16, kImgRgb16, ImgRowGrayToRgb},   {kImgGray32, kImgRgb32, ImgRowGrayToRgb},
        {kImgGray8, kImgGray16, ImgRowWidenDepth},  {kImgGray16, kImgGray32, ImgRowWidenDepth},
        {kImgRgb8, kImgRgb16, ImgRowWidenDepth},    {kImgRgb16, kImgRgb32, ImgRowWidenDepth},
        {kImgGray32, kImgGray16, ImgRowNarrowDepth}, {kImgGray16, kImgGray8, ImgRowNarrowDepth},
        {kImgRgb32, kImgRgb16, ImgRowNarrowDepth},  {kImgRgb16, kImgRgb8, ImgRowNarrowDepth},
    };
    for (const Pair& p : kPairs) {
        if (p.from == from && p.to == to) return p.fn;
    }
    return ImgRowConvertGeneric;
}

}  // namespace

void ImgRowRgbToGray(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    if (ImgFormatIn(ImgFormat16BitMask, j.source->format)) {
        ImgRowRgb16ToGray16(job, first, rows);
    } else if (j.source->format == kImgRgb32) {
        ImgRowRgb32ToGray32(job, first, rows);
    } else {
        EachRow(j, first, rows, RgbToGrayRow8, j.width);
    }
}

void ImgRowRgb16ToGray16(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    EachRow(j, first, rows, ImgSimdRow<RgbToGrayRow<uint16_t, uint32_t>>, j.width);
}

void ImgRowRgb32ToGray32(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    EachRow(j, first, rows, RgbToGrayRow32, j.width);
}

void ImgRowGrayToRgb(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    switch (j.source->format) {
    case kImgGray8:
        EachRow(j, first, rows, ImgSimdRow<GrayToRgbRow<uint8_t>>, j.width);
        break;
    case kImgGray16:
        EachRow(j, first, rows, ImgSimdRow<GrayToRgbRow<uint16_t>>, j.width);
        break;
    default:
        EachRow(j, first, rows, GrayToRgbRow32, j.width);
        break;
    }
}

void ImgRowWidenDepth(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    uint64_t n = static_cast<uint64_t>(j.width) * ChannelsOf(j.source->format);
    if (ImgFormatIn(ImgFormat8BitMask, j.source->format)) {
        EachRow(j, first, rows, ImgSimdRow<WidenRow<uint8_t, uint16_t>>, n);
    } else {
        EachRow(j, first, rows, ImgSimdRow<WidenRow<uint16_t, uint32_t>>, n);
    }
}

void ImgRowNarrowDepth(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    uint64_t n = static_cast<uint64_t>(j.width) * ChannelsOf(j.source->format);
    if (ImgFormatIn(ImgFormat16BitMask, j.source->format)) {
        EachRow(j, first, rows, ImgSimdRow<NarrowRow<uint16_t, uint8_t>>, n);
    } else {
        EachRow(j, first, rows, ImgSimdRow<NarrowRow<uint32_t, uint16_t>>, n);
    }
}

namespace {

// Calls store(x, y, destination pixel) for every pixel of the rows.
template <class F>
void EachPixel(const ImgConvertJob& j, uint64_t first, uint64_t rows, F store) {
    for (uint64_t row = first; row < first + rows; ++row) {
        int32_t y = static_cast<int32_t>(row);
        for (int32_t x = 0; x < j.width; ++x) store(x, y, j.destination->PixelAt(x, y));
    }
}

// Stores the channel values as they lie in a pixel of their type.
template <class T, size_t N>
void Put(uint8_t* d, const T (&v)[N]) {
    std::memcpy(d, v, sizeof v);
}

}  // namespace

void ImgRowConvertGeneric(void* job, uint64_t first, uint64_t rows) {
    const ImgConvertJob& j = JobOf(job);
    const C_ImgBuff* s = j.source;
    switch (j.targetFormat) {
    case kImgGray8:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) { s->GetPixelGray8(x, y, d); });
        break;
    case kImgGray16:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            uint16_t v[1];
            s->GetPixelGray16(x, y, &v[0]);
            Put(d, v);
        });
        break;
    case kImgGray32:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            uint32_t v[1];
            s->GetPixelGray32(x, y, &v[0]);
            Put(d, v);
        });
        break;
    case kImgRgb8:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) { s->GetPixelRgb8(x, y, d, d + 1, d + 2); });
        break;
    case kImgRgb16:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            uint16_t v[3];
            s->GetPixelRgb16(x, y, &v[0], &v[1], &v[2]);
            Put(d, v);
        });
        break;
    case kImgRgb32:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            uint32_t v[3];
            s->GetPixelRgb32(x, y, &v[0], &v[1], &v[2]);
            Put(d, v);
        });
        break;
    case kImgXyz:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            double v[3];
            s->GetPixelXyz(x, y, &v[0], &v[1], &v[2]);
            Put(d, v);
        });
        break;
    case kImgHsv16:
        EachPixel(j, first, rows, [s](int32_t x, int32_t y, uint8_t* d) {
            uint16_t v[3];
            s->GetPixelHsv16(x, y, &v[0], &v[1], &v[2]);
            Put(d, v);
        });
        break;
    default:  // kImgCmyk8
        EachPixel(j, first, rows,
                  [s](int32_t x, int32_t y, uint8_t* d) { s->GetPixelCmyk8(x, y, d, d + 1, d + 2, d + 3); });
        break;
    }
}

int32_t C_ImgBuff::ConvertFormat(uint32_t target) {
    if (!ImgFormatValid(format) || !pixels) return 0;
    if (target == static_cast<uint32_t>(format)) return 1;
    if (target < 1 || target > 9) return 0;
    // Every converter writes every byte of its rows, so the new block needs
    // no clearing first.
    C_ImgBuff converted;
    converted.pixels = ImgAllocPixelsUncleared(static_cast<uint64_t>(width) * static_cast<uint64_t>(height),
                                               static_cast<uint64_t>(g_ImgFormatBytes[target]));
    if (!converted.pixels) return 0;
    converted.format = static_cast<int32_t>(target);
    converted.width = width;
    converted.height = height;
    ImgConvertJob job{target, this, &converted, width};
    PoolWorkerFn fn = ChooseConverter(format, static_cast<int32_t>(target));
    PoolParallelForWork(fn, &job, static_cast<uint64_t>(height),
                        PoolRowsWork(static_cast<uint64_t>(height), static_cast<uint64_t>(width),
                                     fn == ImgRowConvertGeneric ? kGenericConvertPixelNanos : kDirectConvertPixelNanos),
                        1);
    TakePixels(&converted);
    return 1;
}

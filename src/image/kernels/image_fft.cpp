// Image FFT: load, transform, spectrum picture and masked inverse.
//
// The forward transform multiplies each loaded value by (-1)^(x+y): the
// transform of the modulated image is the spectrum already shifted by half
// the transform in both directions, so no quadrant swap pass is needed.
#include "image/kernels/image_fft.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "image/kernels/kernel_frame.h"
#include "image/pool.h"

namespace {


bool PowerOfTwoAtLeast2(int64_t v) { return v >= 2 && (v & (v - 1)) == 0; }
bool IsColour(int32_t format) { return format >= kImgRgb8; }
int ChannelsOf(int32_t format) { return IsColour(format) ? 3 : 1; }

// S x S x element bytes, or 0 when it does not fit.
uint64_t SquareBytes(uint64_t sw, uint64_t sh, uint64_t element) {
    uint64_t n = 0, bytes = 0;
    if (__builtin_mul_overflow(sw, sh, &n) || __builtin_mul_overflow(n, element, &bytes)) return 0;
    if (bytes > static_cast<uint64_t>(SIZE_MAX) - 64) return 0;
    return bytes;
}

// Spectrum arrays that ImgFftReset gave up, kept for the next
// ImgFftForward of the same size: a filter that transforms each frame into
// a fresh state and resets it after the inverse then allocates (and first
// touches) nothing per frame. One state's worth of arrays, of the size
// last given up; off under AddressSanitizer, which must see every block
// freed.
class ArrayCache {
public:
    ~ArrayCache() {
        for (int i = 0; i < count_; ++i) std::free(arrays_[i]);
    }
    FftComplex* Take(uint64_t bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == 0 || bytes != bytes_) return nullptr;
        return arrays_[--count_];
    }
    void Give(FftComplex* array, uint64_t bytes) {
        if (!array) return;
#if defined(__SANITIZE_ADDRESS__)
        std::free(array);
        return;
#endif
        std::lock_guard<std::mutex> hold(lock_);
        if (bytes != bytes_) {
            for (int i = 0; i < count_; ++i) std::free(arrays_[i]);
            count_ = 0;
            bytes_ = bytes;
        }
        if (count_ == kKept) {
            std::free(array);
            return;
        }
        arrays_[count_++] = array;
    }

private:
    static constexpr int kKept = 3;
    std::mutex lock_;
    FftComplex* arrays_[kKept] = {};
    int count_ = 0;
    uint64_t bytes_ = 0;
};

ArrayCache& Arrays() {
    static ArrayCache cache;
    return cache;
}

// ---- load ----

struct LoadJob {
    const C_ImgBuff* image;
    FftComplex* array[3];
    uint64_t side;  // S
};

template <class T>
inline void PutRow(double* row, uint64_t y, const T* values, int32_t n, int step, int32_t x0, double divisor) {
    // (-1)^(x+y) centres the spectrum.
    for (int32_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(values[i * step]) / divisor;
        row[x0 + i] = ((x0 + i + y) & 1) ? -v : v;
    }
}

// Rows first .. first+count-1 of the image, each with its zero padding on
// the right, as the real values the transform takes (S doubles at the
// start of each row of the arrays).
void ImgFftLoadRows(void* ctx, uint64_t first, uint64_t count) {
    const LoadJob* job = static_cast<const LoadJob*>(ctx);
    const C_ImgBuff& img = *job->image;
    const uint64_t s = job->side;
    const int channels = ChannelsOf(img.format);
    const bool wide = !ImgFormatIn(ImgFormat8BitMask, img.format) && !ImgFormatIn(ImgFormat16BitMask, img.format);
    const double divisor = ImgFormatIn(ImgFormat8BitMask, img.format) ? 255.0 : wide ? 4294967295.0 : 65535.0;
    uint16_t buf[3 * kImgSpanPixels];
    uint32_t wbuf[3 * kImgSpanPixels];
    for (uint64_t y = first; y < first + count; ++y) {
        double* rows[3];
        for (int c = 0; c < channels; ++c) rows[c] = reinterpret_cast<double*>(job->array[c] + s * y);
        const int32_t yy = static_cast<int32_t>(y);
        for (int32_t x0 = 0; x0 < img.width; x0 += kImgSpanPixels) {
            const int32_t n = std::min(kImgSpanPixels, img.width - x0);
            if (!wide) {
                const bool eight = ImgFormatIn(ImgFormat8BitMask, img.format);
                if (eight) {
                    uint8_t* b8 = reinterpret_cast<uint8_t*>(buf);
                    if (channels == 1) ImgReadGray8Span(img, x0, yy, n, b8);
                    else ImgReadRgb8Span(img, x0, yy, n, b8);
                    for (int c = 0; c < channels; ++c) PutRow(rows[c], y, b8 + c, n, channels, x0, divisor);
                } else {
                    if (channels == 1) ImgReadGray16Span(img, x0, yy, n, buf);
                    else ImgReadRgb16Span(img, x0, yy, n, buf);
                    for (int c = 0; c < channels; ++c) PutRow(rows[c], y, buf + c, n, channels, x0, divisor);
                }
            } else {
                const uint32_t* src = wbuf;
                if (img.format == kImgGray32 || img.format == kImgRgb32) {
                    src = reinterpret_cast<const uint32_t*>(img.PixelAt(x0, yy));
                } else {
                    for (int32_t i = 0; i < n; ++i) img.GetPixelRgb32(x0 + i, yy, &wbuf[3 * i], &wbuf[3 * i + 1], &wbuf[3 * i + 2]);
                }
                for (int c = 0; c < channels; ++c) PutRow(rows[c], y, src + c, n, channels, x0, divisor);
            }
        }
        for (int c = 0; c < channels; ++c) std::memset(rows[c] + img.width, 0, (s - img.width) * sizeof(double));
    }
}

// ---- store ----

// Level and display conversions of a value v (normally in [0, 1]) for a
// channel of type T. Display mode maps NaN (the all-zero spectrum) to v = 0.
template <class T>
struct Depth;
template <>
struct Depth<uint8_t> {
    static constexpr double kMax = 255.0, kOffset = 1.0, kSpan = 254.0;
    static uint8_t Clamp(double v) { return ImgClampToU8(v); }
};
template <>
struct Depth<uint16_t> {
    static constexpr double kMax = 65535.0, kOffset = 256.0, kSpan = 65279.0;
    static uint16_t Clamp(double v) { return ImgClampToU16(v); }
};
template <>
struct Depth<uint32_t> {
    static constexpr double kMax = 4294967295.0, kOffset = 65536.0, kSpan = 4294901759.0;
    static uint32_t Clamp(double v) { return ImgClampToU32(v); }
};

template <class T>
inline T ToLevel(double v, bool display) {
    using D = Depth<T>;
    if (!display) return D::Clamp(D::kMax * v);
    if (std::isnan(v)) v = 0.0;
    return D::Clamp(D::kOffset + std::trunc(D::kSpan * v));
}

struct StoreJob {
    C_ImgBuff* image;        // w x h output
    const double* values[3];  // channel c of transform element i at values[c][i * stride]
    uint64_t stride;
    uint64_t transformWidth;
    uint64_t x0, y0;  // window of the transform that the output shows
    bool display;
    // Display of a spectrum: values are FftComplex elements (stride 2),
    // each shown as log10(re^2 + im^2 + 1) * scale[c].
    bool power;
    double scale[3];
};

// Channel c's value at element x of the row's window.
inline double StoredValue(const StoreJob* job, const double* const src[3], int c, int32_t x) {
    const double* v = src[c] + static_cast<uint64_t>(x) * job->stride;
    if (!job->power) return *v;
    const double p = v[0] * v[0] + v[1] * v[1];
    return std::log10(std::fabs(p) + 1.0) * job->scale[c];
}

template <class T>
void StoreRowDirect(const StoreJob* job, int32_t y, const double* const src[3], int channels) {
    T* p = reinterpret_cast<T*>(job->image->PixelAt(0, y));
    const int32_t w = job->image->width;
    for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c) p[x * channels + c] = ToLevel<T>(StoredValue(job, src, c, x), job->display);
}

void ImgFftStoreRows(void* ctx, uint64_t first, uint64_t count) {
    const StoreJob* job = static_cast<const StoreJob*>(ctx);
    C_ImgBuff& img = *job->image;
    const int channels = ChannelsOf(img.format);
    for (uint64_t oy = first; oy < first + count; ++oy) {
        const double* src[3] = {nullptr, nullptr, nullptr};
        const uint64_t base = (job->transformWidth * (job->y0 + oy) + job->x0) * job->stride;
        for (int c = 0; c < channels; ++c) src[c] = job->values[c] + base;
        const int32_t y = static_cast<int32_t>(oy);
        const auto v = [&](int c, int32_t x) { return StoredValue(job, src, c, x); };
        switch (img.format) {
            case kImgGray8:
            case kImgRgb8:
                StoreRowDirect<uint8_t>(job, y, src, channels);
                break;
            case kImgGray16:
            case kImgRgb16:
                StoreRowDirect<uint16_t>(job, y, src, channels);
                break;
            case kImgGray32:
            case kImgRgb32:
                StoreRowDirect<uint32_t>(job, y, src, channels);
                break;
            case kImgCmyk8:
                for (int32_t x = 0; x < img.width; ++x)
                    img.SetPixelRgb8(x, y, ToLevel<uint8_t>(v(0, x), job->display), ToLevel<uint8_t>(v(1, x), job->display),
                                     ToLevel<uint8_t>(v(2, x), job->display));
                break;
            case kImgHsv16:
                for (int32_t x = 0; x < img.width; ++x)
                    img.SetPixelRgb16(x, y, ToLevel<uint16_t>(v(0, x), job->display), ToLevel<uint16_t>(v(1, x), job->display),
                                      ToLevel<uint16_t>(v(2, x), job->display));
                break;
            default:  // XYZ
                for (int32_t x = 0; x < img.width; ++x)
                    img.SetPixelRgb32(x, y, ToLevel<uint32_t>(v(0, x), job->display), ToLevel<uint32_t>(v(1, x), job->display),
                                      ToLevel<uint32_t>(v(2, x), job->display));
                break;
        }
    }
}

// ---- masks ----

struct MaskJob {
    ImgFftState* state;
    const C_ImgBuff* mask;
    uint64_t x0, y0;  // window of the transform that the mask covers
    bool level;
};

// Level p of mask pixel (x, y) at the state's depth; false when unreadable.
bool ReadGrayLevel(const C_ImgBuff& mask, int32_t depthBytes, int32_t x, int32_t y, double* p, double* d) {
    if (depthBytes == 1) {
        uint8_t v = 0;
        if (!mask.GetPixelGray8(x, y, &v)) return false;
        *p = v, *d = 255.0;
    } else if (depthBytes == 2) {
        uint16_t v = 0;
        if (!mask.GetPixelGray16(x, y, &v)) return false;
        *p = v, *d = 65535.0;
    } else {
        uint32_t v = 0;
        if (!mask.GetPixelGray32(x, y, &v)) return false;
        *p = v, *d = 4294967295.0;
    }
    return true;
}

// Zero mask: level 0 removes the coefficient. Level mask: the coefficient
// keeps its phase and takes the magnitude whose display value is p / D.
inline void ApplyLevel(FftComplex& e, bool readable, double p, double d, double scale, bool level) {
    if (!readable || p == 0.0) {
        e = FftComplex{0.0, 0.0};
        return;
    }
    if (!level) return;
    const double m = std::sqrt(e.re * e.re + e.im * e.im);
    if (m > 0.0) {
        const double f = std::sqrt(std::pow(10.0, p / d / scale) - 1.0) / m;
        e.re *= f;
        e.im *= f;
    }
}

void ImgFftMaskRows(void* ctx, uint64_t first, uint64_t count) {
    const MaskJob* job = static_cast<const MaskJob*>(ctx);
    ImgFftState& st = *job->state;
    const C_ImgBuff& mask = *job->mask;
    const uint64_t sw = static_cast<uint64_t>(st.transformWidth);
    const bool colour = IsColour(st.format);
    for (uint64_t my = first; my < first + count; ++my) {
        const int32_t y = static_cast<int32_t>(my);
        const uint64_t base = sw * (job->y0 + my) + job->x0;
        for (int32_t x = 0; x < mask.width; ++x) {
            if (!colour) {
                double p = 0.0, d = 1.0;
                const bool ok = ReadGrayLevel(mask, st.bytesPerPixel, x, y, &p, &d);
                ApplyLevel(st.array[0][base + x], ok, p, d, st.scale[0], job->level);
            } else {
                uint32_t v[3] = {0, 0, 0};
                const bool ok = mask.GetPixelRgb32(x, y, &v[0], &v[1], &v[2]) != 0;
                for (int c = 0; c < 3; ++c) ApplyLevel(st.array[c][base + x], ok, v[c], 4294967295.0, st.scale[c], job->level);
            }
        }
    }
}

// The greatest of re^2 + im^2 over the array (0 for none; NaNs are passed
// over), gathered over the pool: non-negative doubles order as their bits.
struct MaxPowerJob {
    const FftComplex* array;
    std::atomic<uint64_t> bits;
};
void ImgFftMaxPowerItems(void* ctx, uint64_t first, uint64_t count) {
    MaxPowerJob* job = static_cast<MaxPowerJob*>(ctx);
    double local = 0.0;
    for (uint64_t i = first; i < first + count; ++i) {
        const FftComplex& e = job->array[i];
        local = std::max(local, std::fabs(e.re * e.re + e.im * e.im));
    }
    uint64_t bits = 0, seen = job->bits.load(std::memory_order_relaxed);
    std::memcpy(&bits, &local, sizeof bits);
    while (bits > seen && !job->bits.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}
double MaxPower(const FftComplex* array, uint64_t count) {
    MaxPowerJob job{array, {0}};
    PoolParallelFor(ImgFftMaxPowerItems, &job, count);
    const uint64_t bits = job.bits.load();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The real parts of a back-transformed array's window (0, 0) .. (w-1,
// h-1), row by row into a plane of w x h doubles.
struct PlaneJob {
    const FftComplex* array;
    uint64_t transformWidth;
    double* plane;
    uint64_t w;
};
void ImgFftPlaneRows(void* ctx, uint64_t first, uint64_t count) {
    const PlaneJob* job = static_cast<const PlaneJob*>(ctx);
    for (uint64_t y = first; y < first + count; ++y) {
        const FftComplex* from = job->array + y * job->transformWidth;
        double* to = job->plane + y * job->w;
        for (uint64_t x = 0; x < job->w; ++x) to[x] = from[x].re;
    }
}

bool StateUsable(const ImgFftState* st) {
    return st && PowerOfTwoAtLeast2(st->transformWidth) && PowerOfTwoAtLeast2(st->transformHeight) && st->array[0] &&
           ImgFormatValid(st->format) && st->bytesPerPixel != 0 && st->width >= 1 && st->height >= 1 &&
           st->width <= st->transformWidth && st->height <= st->transformHeight &&
           SquareBytes(uint64_t(st->transformWidth), uint64_t(st->transformHeight), sizeof(FftComplex)) != 0 &&
           (!IsColour(st->format) || (st->array[1] && st->array[2]));
}

}  // namespace

int32_t ImgFftReset(ImgFftState* state) {
    if (!state) return 0;
    const uint64_t bytes = SquareBytes(static_cast<uint64_t>(std::max(state->transformWidth, 0)),
                                       static_cast<uint64_t>(std::max(state->transformHeight, 0)), sizeof(FftComplex));
    for (FftComplex* a : state->array) {
        if (bytes) Arrays().Give(a, bytes);
        else std::free(a);
    }
    std::memset(state, 0, sizeof *state);
    return 1;
}

int32_t ImgFftForward(ImgFftState* state, const CImgBuff* source) {
    if (!state || !source || !source->buffer) return 0;
    const C_ImgBuff& img = *source->buffer;
    if (!ImgFormatValid(img.format) || !img.pixels) return 0;
    const int64_t longer = std::max(img.width, img.height);
    if (longer < 2) return 0;
    int64_t s = 2;
    while (s < longer) s *= 2;
    const uint64_t bytes = SquareBytes(s, s, sizeof(FftComplex));
    if (!bytes || s > INT32_MAX) return 0;
    const int channels = ChannelsOf(img.format);
    bool reuse = state->transformWidth == s && state->transformHeight == s && state->bytesPerPixel == img.BytesPerPixel() &&
                 (ChannelsOf(state->format) == channels);
    for (int c = 0; c < channels; ++c) reuse = reuse && state->array[c];
    if (!reuse) {
        ImgFftReset(state);
        for (int c = 0; c < channels; ++c) {
            state->array[c] = Arrays().Take(bytes);
            if (!state->array[c]) state->array[c] = static_cast<FftComplex*>(FftAlignedAlloc(bytes));
            if (!state->array[c]) {
                ImgFftReset(state);
                return 0;
            }
        }
    }
    state->format = img.format;
    state->width = img.width;
    state->height = img.height;
    state->transformWidth = static_cast<int32_t>(s);
    state->transformHeight = static_cast<int32_t>(s);
    state->bytesPerPixel = img.BytesPerPixel();
    // The image's rows are loaded a few at a time and row-transformed while
    // in cache; the padding rows below the image are zero, which the
    // transform takes without loading or row-transforming them. The loaded
    // values are real: the transform uses that symmetry.
    LoadJob load{&img, {state->array[0], state->array[1], state->array[2]}, static_cast<uint64_t>(s)};
    return FftForwardRealFilled(state->array, channels, s, s, static_cast<uint64_t>(img.height), ImgFftLoadRows, &load);
}

int32_t ImgFftSpectrumImage(ImgFftState* state, CImgBuff* output) {
    if (!StateUsable(state) || !output || !output->buffer) return 0;
    const uint64_t sw = state->transformWidth, sh = state->transformHeight;
    const int channels = ChannelsOf(state->format);
    // The power spectrum's greatest value gives each channel's scale; the
    // powers and their logarithms are then worked out only for the
    // pixels shown, as the store goes.
    double scale[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < channels; ++c) scale[c] = 1.0 / std::log10(MaxPower(state->array[c], sw * sh) + 1.0);
    for (int c = 0; c < channels; ++c) state->scale[c] = scale[c];
    if (!output->buffer->Create(state->width, state->height, state->format)) return 0;
    StoreJob job{output->buffer, {&state->array[0]->re, channels > 1 ? &state->array[1]->re : nullptr, channels > 1 ? &state->array[2]->re : nullptr},
                 2, sw, (sw - state->width) / 2, (sh - state->height) / 2, true, true, {scale[0], scale[1], scale[2]}};
    PoolParallelFor(ImgFftStoreRows, &job, static_cast<uint64_t>(state->height));
    return 1;
}

int32_t ImgFftInverse(ImgFftState* state, CImgBuff* output, const CImgBuff* zeroMask, const CImgBuff* levelMask) {
    if (!StateUsable(state) || !output || !output->buffer) return 0;
    if (zeroMask && levelMask) return 0;
    const CImgBuff* maskHandle = zeroMask ? zeroMask : levelMask;
    const C_ImgBuff* mask = maskHandle ? maskHandle->buffer : nullptr;
    if (maskHandle && (!mask || mask->width != state->width || mask->height != state->height)) return 0;
    const int channels = ChannelsOf(state->format);
    if (levelMask)
        for (int c = 0; c < channels; ++c)
            if (!(state->scale[c] != 0.0) || std::isnan(state->scale[c])) return 0;
    const uint64_t sw = state->transformWidth, sh = state->transformHeight;
    // The mask is applied before the output is re-created, so that one
    // handle may serve as both.
    if (mask) {
        MaskJob job{state, mask, (sw - state->width) / 2, (sh - state->height) / 2, levelMask != nullptr};
        PoolParallelFor(ImgFftMaskRows, &job, static_cast<uint64_t>(state->height));
    }
    // Each array is transformed back in a copy (the state keeps the
    // masked spectrum), whose real parts in the image's window are kept in
    // a plane per channel. Copy and planes are kept by the calling thread
    // from call to call.
    const uint64_t bytes = sw * sh * sizeof(FftComplex);
    const uint64_t w = static_cast<uint64_t>(state->width), h = static_cast<uint64_t>(state->height);
    thread_local FftKeptBlock keptCopy, keptPlanes;
    FftComplex* temporary = static_cast<FftComplex*>(keptCopy.Get(bytes));
    double* planes = static_cast<double*>(keptPlanes.Get(3 * w * h * sizeof(double)));
    if (!temporary || !planes) return 0;
    for (int c = 0; c < channels; ++c) {
        FftShiftQuadrants(state->array[c], sw, sh);
        PoolParallelCopy(temporary, state->array[c], bytes);
        if (!Ifft2D(temporary, sw, sh)) return 0;
        PlaneJob plane{temporary, sw, planes + c * w * h, w};
        PoolParallelFor(ImgFftPlaneRows, &plane, h);
    }
    if (!output->buffer->Create(state->width, state->height, state->format)) return 0;
    const double* values[3] = {nullptr, nullptr, nullptr};
    for (int c = 0; c < channels; ++c) values[c] = planes + c * w * h;
    StoreJob job{output->buffer, {values[0], values[1], values[2]}, 1, w, 0, 0, false, false, {}};
    PoolParallelFor(ImgFftStoreRows, &job, static_cast<uint64_t>(state->height));
    return 1;
}

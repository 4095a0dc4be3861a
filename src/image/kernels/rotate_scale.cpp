/*
 * Rotates, scales and optionally mirrors an image in place. The image is first copied, converted
 * to a work format if needed, into a packed scratch plane with zeroed spare bytes after its last
 * row. Each output row is then rebuilt by mapping its columns back into that plane through the
 * inverse rotation and scale and blending the four neighbours bilinearly. Groups of four columns
 * use the vector spans of ImgMonotoneSpan where the SIMD level allows, and other columns use
 * RotatePixel. Rows read only the scratch plane, so writing them into the image as they finish
 * leaves every other row's source intact.
 */
#include "image/kernels/rotate_scale.h"
#include "image/kernels/rotate_scale_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/resample_simd.h"
#include "image/pool.h"

// Returns false for infinities and NaN and leaves *wrapped untouched. Otherwise the result lies in
// [-180, 180]: 540 gives 180, 190 gives -170, -190 gives 170, and -540 gives -180.
bool ImgWrapDegrees(double degrees, double* wrapped) {
    if (!std::isfinite(degrees)) return false;
    // fmod is exact, and so is each step of 360 below 2^56, so this is the
    // value the stepping loop reaches. + 0.0 makes a -0 a 0, as the loop.
    double r = degrees;
    if (r > 180.0) {
        r = std::fmod(r, 360.0);
        if (r > 180.0) r -= 360.0;
    } else if (r < -180.0) {
        r = std::fmod(r, 360.0);
        if (r < -180.0) r += 360.0;
    }
    *wrapped = r + 0.0;
    return true;
}

// A non-finite angle comes back as NaN, which ImgRotateScale tests for with isnan.
double ImgNormalizeAngleRad(double degrees) {
    double d;
    if (!ImgWrapDegrees(degrees, &d)) return std::nan("");
    return d * 3.141592653589793 / 180.0;
}

// CMYK, HSV and XYZ have no work layout of their own, so they are resampled as RGB of the depth
// given here. Every other format passes through unchanged, and ImgMakeWorkPlane rejects any result
// outside kImgGray8 .. kImgRgb32.
int32_t ImgResampleFormat(int32_t format) {
    switch (format) {
        case kImgCmyk8: return kImgRgb8;
        case kImgHsv16: return kImgRgb16;
        case kImgXyz: return kImgRgb32;
        default: return format;
    }
}

// Rows are packed at width times the work pixel size. The 64 spare bytes are zeroed so that 8-byte
// lane loads near the plane's end read defined bytes; ImgLanesLastRow counts them when choosing
// the rows the vector path may read. Returns false if the format or pixels are invalid, the work
// format is out of range, or the block cannot be allocated.
bool ImgMakeWorkPlane(const C_ImgBuff& image, int32_t workFormat, ImgWorkPlane* out) {
    if (!ImgFormatValid(image.format) || !image.pixels || workFormat < kImgGray8 || workFormat > kImgRgb32) return false;
    const uint64_t stride = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(ImgFormatBytes(workFormat));
    // Spare bytes let vector loads run past the last pixel.
    constexpr uint64_t kSpare = 64;
    if (!out->block.Reset(stride * static_cast<uint64_t>(image.height) + kSpare)) return false;
    out->pixels = out->block.data();
    out->width = image.width;
    out->height = image.height;
    out->format = workFormat;
    out->stride = stride;
    out->spare = kSpare;
    std::memset(out->pixels + stride * static_cast<uint64_t>(image.height), 0, kSpare);
    auto rows = [&](uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; ++i) {
            const int32_t y = static_cast<int32_t>(i);
            uint8_t* d = out->pixels + stride * i;
            if (image.format == workFormat) {
                std::memcpy(d, image.PixelAt(0, y), stride);
                continue;
            }
            // Each conversion writes width pixels of the work format at d. Any work format not
            // listed is filled as three 32-bit channels per pixel, 12 bytes each.
            switch (workFormat) {
                case kImgGray8: ImgReadGray8Span(image, 0, y, image.width, d); break;
                case kImgGray16: ImgReadGray16Span(image, 0, y, image.width, reinterpret_cast<uint16_t*>(d)); break;
                case kImgRgb8: ImgReadRgb8Span(image, 0, y, image.width, d); break;
                case kImgRgb16: ImgReadRgb16Span(image, 0, y, image.width, reinterpret_cast<uint16_t*>(d)); break;
                case kImgGray32:
                    for (int32_t x = 0; x < image.width; ++x) {
                        uint32_t v = 0;
                        image.GetPixelGray32(x, y, &v);
                        std::memcpy(d + 4 * x, &v, 4);
                    }
                    break;
                default:
                    for (int32_t x = 0; x < image.width; ++x) {
                        uint32_t c[3] = {0, 0, 0};
                        image.GetPixelRgb32(x, y, &c[0], &c[1], &c[2]);
                        std::memcpy(d + 12 * x, c, 12);
                    }
                    break;
            }
        }
    };
    // Rows are independent, so the copy is split across the pool by row.
    PoolParallelRun(static_cast<uint64_t>(image.height), rows);
    return true;
}

// When the formats already match, this borrows the image's pixels instead of copying them. spare
// is then 0, which makes ImgLanesLastRow keep vector loads further from the last rows.
bool ImgViewWorkPlane(const C_ImgBuff& image, int32_t workFormat, ImgWorkPlane* out) {
    if (image.format != workFormat) return ImgMakeWorkPlane(image, workFormat, out);
    if (!ImgFormatValid(image.format) || !image.pixels) return false;
    out->block.Release();
    out->pixels = image.pixels;
    out->width = image.width;
    out->height = image.height;
    out->format = workFormat;
    out->stride = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(ImgFormatBytes(workFormat));
    out->spare = 0;
    return true;
}

// Same-format rows go out in a single memcpy. Other formats go pixel by pixel through the image's
// setters, which convert each value to the image's own format.
void ImgStoreWorkRow(C_ImgBuff& image, int32_t x0, int32_t y, int32_t n, int32_t workFormat, const void* values) {
    if (image.format == workFormat) {
        std::memcpy(image.PixelAt(x0, y), values, static_cast<size_t>(n) * static_cast<size_t>(ImgFormatBytes(workFormat)));
        return;
    }
    const uint8_t* v8 = static_cast<const uint8_t*>(values);
    const uint16_t* v16 = static_cast<const uint16_t*>(values);
    const uint32_t* v32 = static_cast<const uint32_t*>(values);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t x = x0 + i;
        switch (workFormat) {
            case kImgGray8: image.SetPixelGray8(x, y, v8[i]); break;
            case kImgGray16: image.SetPixelGray16(x, y, v16[i]); break;
            case kImgGray32: image.SetPixelGray32(x, y, v32[i]); break;
            case kImgRgb8: image.SetPixelRgb8(x, y, v8[3 * i], v8[3 * i + 1], v8[3 * i + 2]); break;
            case kImgRgb16: image.SetPixelRgb16(x, y, v16[3 * i], v16[3 * i + 1], v16[3 * i + 2]); break;
            default: image.SetPixelRgb32(x, y, v32[3 * i], v32[3 * i + 1], v32[3 * i + 2]); break;
        }
    }
}

namespace {

// One output pixel from its source position (u, v).
template <class T, int C>
void RotatePixel(const ImgWorkPlane& s, double u, double v, double outside, T* o) {
    const int64_t w = s.width, h = s.height;
    // The comparisons are false for NaN, so NaN positions also take the outside value here, as do
    // positions beyond kImgLanesFar.
    if (!(u > -kImgLanesFar && u < kImgLanesFar && v > -kImgLanesFar && v < kImgLanesFar)) {
        for (int c = 0; c < C; ++c) o[c] = ImgStoreSample<T>(outside);
        return;
    }
    // The position is truncated toward zero, which matches kFloor = false in RotateSpan. For
    // example, u = 2.25 gives ix = 2, fx = 0.25 and gx = 0.75.
    const int64_t ix = static_cast<int64_t>(u), iy = static_cast<int64_t>(v);
    const double fx = u - static_cast<double>(ix), fy = v - static_cast<double>(iy);
    const double gx = 1.0 - fx, gy = 1.0 - fy;
    // This branch needs all four neighbours inside the plane, so both ix + 1 and iy + 1 must be
    // inside.
    if (ix >= 0 && ix + 1 < w && iy >= 0 && iy + 1 < h) {
        const T* p0 = reinterpret_cast<const T*>(s.pixels + s.stride * static_cast<uint64_t>(iy)) + ix * C;
        const T* p1 = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(p0) + s.stride);
        for (int c = 0; c < C; ++c) {
            const double r = (static_cast<double>(p0[c]) * gx + static_cast<double>(p0[C + c]) * fx) * gy +
                             (static_cast<double>(p1[c]) * gx + static_cast<double>(p1[C + c]) * fx) * fy;
            o[c] = ImgStoreSample<T>(r);
        }
        return;
    }
    // At the border, each neighbour outside the plane is replaced by the outside value before the
    // same blend is applied.
    const T* p[4];
    const int64_t nx[4] = {ix, ix + 1, ix, ix + 1}, ny[4] = {iy, iy, iy + 1, iy + 1};
    for (int q = 0; q < 4; ++q)
        p[q] = nx[q] >= 0 && nx[q] < w && ny[q] >= 0 && ny[q] < h
                   ? reinterpret_cast<const T*>(s.pixels + s.stride * static_cast<uint64_t>(ny[q])) + nx[q] * C
                   : nullptr;
    for (int c = 0; c < C; ++c) {
        double v4[4];
        for (int q = 0; q < 4; ++q) v4[q] = p[q] ? static_cast<double>(p[q][c]) : outside;
        const double r = (v4[0] * gx + v4[1] * fx) * gy + (v4[2] * gx + v4[3] * fx) * fy;
        o[c] = ImgStoreSample<T>(r);
    }
}

// Columns x0 .. x0 + n - 1 of an output row, unmirrored, into out in the
// work format.
template <class T>
struct RotateSpanArgs {
    const RotateScaleJob* job;
    // These are computed once per row, so Map adds only the column's own terms.
    double dys, dyc;  // (y - oy) sin, (y - oy) cos of the row
    int32_t x0, n;
    double outside;
    T* out;
};

template <class T, int C>
struct RotateSpan : ImgMonotoneKernel<T, C, RotateSpanArgs<T>> {
    using Args = RotateSpanArgs<T>;

    static const ImgWorkPlane& Plane(const Args& a) { return *a.job->scratch; }

    // The source position of column `column` of the span.
    template <class X>
    static void Map(const Args& a, const X& column, X* u, X* v) {
        const RotateScaleJob& job = *a.job;
        const X dx = column + static_cast<double>(a.x0 - job.ox);
        *u = (dx * job.cosT - a.dys) * job.invScale + job.cx;
        *v = (dx * job.sinT + a.dyc) * job.invScale + job.cy;
    }
    static constexpr bool kFloor = false;

    static void Pixel(const Args& a, int32_t k, double u, double v) { RotatePixel<T, C>(Plane(a), u, v, a.outside, a.out + k * C); }

    // Blends in exactly the order RotatePixel uses, so the vector and plain paths agree bit for
    // bit.
    template <class V, class D>
    static void Inside(const Args& a, int32_t k, D u, D v, D ix, D iy) {
        const ImgWorkPlane& s = Plane(a);
        const D fx = u - ix, fy = v - iy;
        const D gx = 1.0 - fx, gy = 1.0 - fy;
        ImgNeighbours<T, C> nb;
        ImgLanesNeighbours<V>(s, ix, iy, &nb);
        D r[C];
        for (int c = 0; c < C; ++c) {
            D p00, p10, p01, p11;
            ImgLanesChannel<V, T, C>(nb, c, &p00, &p10, &p01, &p11);
            r[c] = (p00 * gx + p10 * fx) * gy + (p01 * gx + p11 * fx) * fy;
        }
        ImgLanesStore<V, T, C>(a.out + k * C, r);
    }
    // All four neighbours are the outside value, blended as the plain path
    // blends them.
    template <class V, class D>
    static void Outside(const Args& a, int32_t k, D u, D v, D ix, D iy) {
        const D fx = u - ix, fy = v - iy;
        const D gx = 1.0 - fx, gy = 1.0 - fy;
        const double out = a.outside;
        D r[C];
        // out * gx + out * fx is not always exactly out, which is why this keeps the full blend
        // rather than storing out directly.
        for (int c = 0; c < C; ++c) r[c] = (out * gx + out * fx) * gy + (out * gx + out * fx) * fy;
        ImgLanesStore<V, T, C>(a.out + k * C, r);
    }
};

// Each row is produced in chunks of kImgSpanPixels. A chunk is written straight into the image
// when the image already stores the work format and no mirroring is needed. Otherwise it goes
// through out and ImgStoreWorkRow.
template <class T, int C>
void RotateRows(const RotateScaleJob& job, uint64_t first, uint64_t count) {
    const ImgWorkPlane& s = *job.scratch;
    C_ImgBuff& img = *job.image->buffer;
    const int32_t w = img.width;
    const bool mirror = job.mirror != 0;
    // Straight into the image where it is stored as rendered.
    const bool direct = !mirror && img.format == s.format;
    // A nonzero whiteOutside makes pixels outside the source the channel's maximum; otherwise they
    // are 0.
    const double outside = job.whiteOutside > 0 ? ImgChannelMax<T>() : 0.0;
    const int32_t level = ImgSimdLevel();
    constexpr int32_t kChunk = kImgSpanPixels;
    T out[kChunk * C];
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        const double dy = static_cast<double>(y - job.oy);
        for (int32_t x0 = 0; x0 < w; x0 += kChunk) {
            const int32_t n = std::min(kChunk, w - x0);
            T* dst = direct ? reinterpret_cast<T*>(img.PixelAt(x0, y)) : out;
            ImgLanesRun<ImgMonotoneSpan<RotateSpan<T, C>>>(level, {&job, dy * job.sinT, dy * job.cosT, x0, n, outside, dst});
            if (direct) continue;
            // Mirroring reverses each chunk and places it at the mirrored columns. If a chunk
            // covers columns 0..3 of a row of width 10, it lands reversed at 6..9.
            if (mirror)
                for (int32_t a = 0, b = n - 1; a < b; ++a, --b)
                    for (int c = 0; c < C; ++c) std::swap(out[a * C + c], out[b * C + c]);
            ImgStoreWorkRow(img, mirror ? w - x0 - n : x0, y, n, s.format, out);
        }
    }
}

}  // namespace

void ImgRotateScaleGray8Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint8_t, 1>(*static_cast<const RotateScaleJob*>(job), first, count);
}
void ImgRotateScaleGray16Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint16_t, 1>(*static_cast<const RotateScaleJob*>(job), first, count);
}
void ImgRotateScaleGray32Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint32_t, 1>(*static_cast<const RotateScaleJob*>(job), first, count);
}
void ImgRotateScaleRgb8Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint8_t, 3>(*static_cast<const RotateScaleJob*>(job), first, count);
}
void ImgRotateScaleRgb16Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint16_t, 3>(*static_cast<const RotateScaleJob*>(job), first, count);
}
void ImgRotateScaleRgb32Rows(void* job, uint64_t first, uint64_t count) {
    RotateRows<uint32_t, 3>(*static_cast<const RotateScaleJob*>(job), first, count);
}

// Returns 0 for a missing or invalid image, a scale that is not finite and positive, or an angle
// that is not finite. It returns 1 once the rows have been run.
int32_t ImgRotateScale(CImgBuff* image, int32_t cx, int32_t cy, double angle, double scale, int32_t mirror, uint16_t whiteOutside) {
    if (!image || !image->buffer || !ImgFormatValid(image->buffer->format) || !image->buffer->pixels) return 0;
    if (!(scale > 0.0) || !std::isfinite(scale)) return 0;
    // The angle is negated before wrapping, so sinT and cosT describe the inverse rotation that
    // Map applies.
    const double theta = ImgNormalizeAngleRad(-angle);
    if (std::isnan(theta)) return 0;
    C_ImgBuff& b = *image->buffer;
    const int32_t work = ImgResampleFormat(b.format);
    ImgWorkPlane scratch;
    if (!ImgMakeWorkPlane(b, work, &scratch)) return 0;
    // scratch and job live in this frame, so the workers may use them only until this function
    // returns.
    RotateScaleJob job{&scratch, image, cx, cy, ImgRotateCentre(b.width), ImgRotateCentre(b.height), mirror ? 1 : 0, std::sin(theta), std::cos(theta),
                       1.0 / scale, 0, 0, b.width - 1, b.height - 1, whiteOutside};
    // The table is indexed by the work format, with entry 0 unused, so its order must follow the
    // values of kImgGray8 .. kImgRgb32.
    static constexpr PoolWorkerFn kWorkers[7] = {nullptr,
                                                 ImgRotateScaleGray8Rows,
                                                 ImgRotateScaleGray16Rows,
                                                 ImgRotateScaleGray32Rows,
                                                 ImgRotateScaleRgb8Rows,
                                                 ImgRotateScaleRgb16Rows,
                                                 ImgRotateScaleRgb32Rows};
    PoolParallelFor(kWorkers[work], &job, static_cast<uint64_t>(b.height));
    return 1;
}

/*
 * Places a source image into a new output by turning it about its centre, scaling it and shifting
 * it. It also writes an 8-bit mask of how much of each output pixel the source covers.
 * ImgOverlapTransform checks the input, builds the geometry and sizes the output from the placed
 * corners' box. It then runs the row worker for the work format over every output row. Each output
 * pixel is mapped back through the inverse turn and scale, and the source pixels around that point
 * are blended bilinearly. An output or mask that shares the source buffer is filled aside and
 * takes the pixels at the end.
 */
#include "image/kernels/overlap_transform.h"
#include "image/kernels/overlap_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/resample_simd.h"
#include "image/kernels/rotate_scale.h"
#include "image/pool.h"

namespace {

// One output pixel from its source position (u, v): its value and its
// coverage.
template <class T, int C>
void OverlapPixel(const ImgWorkPlane& s, double u, double v, T* o, uint8_t* cover) {
    const int64_t w = s.width, h = s.height;
    // NaN and far-off positions fail this test and count as fully outside, which keeps the int64
    // casts below in range.
    if (!(u > -kImgLanesFar && u < kImgLanesFar && v > -kImgLanesFar && v < kImgLanesFar)) {
        for (int c = 0; c < C; ++c) o[c] = 0;
        *cover = 0;
        return;
    }
    const double fu = std::floor(u), fv = std::floor(v);
    const int64_t ix = static_cast<int64_t>(fu), iy = static_cast<int64_t>(fv);
    // fx and fy lie in [0, 1).
    const double fx = u - fu, fy = v - fv;
    // Neighbours outside the source are left out with weight 0.
    const bool inX0 = ix >= 0 && ix < w, inX1 = ix + 1 >= 0 && ix + 1 < w;
    const bool inY0 = iy >= 0 && iy < h, inY1 = iy + 1 >= 0 && iy + 1 < h;
    // Example: u = -0.25 gives ix = -1 and fx = 0.75. Only the x + 1 column is inside, so with fy
    // = 0 the weight W is 0.75 and the coverage is about 191.
    const double w00 = inX0 && inY0 ? (1.0 - fx) * (1.0 - fy) : 0.0;
    const double w10 = inX1 && inY0 ? fx * (1.0 - fy) : 0.0;
    const double w01 = inX0 && inY1 ? (1.0 - fx) * fy : 0.0;
    const double w11 = inX1 && inY1 ? fx * fy : 0.0;
    const double W = w00 + w10 + w01 + w11;
    *cover = ImgClampToU8(W * 255.0);
    if (W == 0.0) {
        for (int c = 0; c < C; ++c) o[c] = 0;
        return;
    }
    const double inv = 1.0 / W;
    // A row that is absent points at row 0 so the pointer stays inside the plane; its weight is 0
    // and it is never read.
    const T* r0 = reinterpret_cast<const T*>(s.pixels + s.stride * static_cast<uint64_t>(inY0 ? iy : 0));
    const T* r1 = reinterpret_cast<const T*>(s.pixels + s.stride * static_cast<uint64_t>(inY1 ? iy + 1 : 0));
    const int64_t c0 = inX0 ? ix * C : 0, c1 = inX1 ? (ix + 1) * C : 0;
    for (int c = 0; c < C; ++c) {
        double acc = 0.0;
        if (w00 != 0.0) acc += w00 * static_cast<double>(r0[c0 + c]);
        if (w10 != 0.0) acc += w10 * static_cast<double>(r0[c1 + c]);
        if (w01 != 0.0) acc += w01 * static_cast<double>(r1[c0 + c]);
        if (w11 != 0.0) acc += w11 * static_cast<double>(r1[c1 + c]);
        // Dividing by W keeps an edge pixel at the brightness of the source pixels it covers; the
        // lost part shows only in the coverage.
        o[c] = ImgStoreSample<T>(acc * inv);
    }
}

// Columns x0 .. x0 + n - 1 of an output row: values into out in the work
// format, coverage into cover.
template <class T>
struct OverlapSpanArgs {
    const OverlapGeometry* g;
    const ImgWorkPlane* plane;
    // Computed once per row, since every column of a row shares it.
    double ey;  // plane row - dy - cy
    int64_t X0;  // plane column of the first output column
    int32_t n;
    T* out;
    uint8_t* cover;
};

template <class T, int C>
struct OverlapSpan : ImgMonotoneKernel<T, C, OverlapSpanArgs<T>> {
    using Args = OverlapSpanArgs<T>;

    static const ImgWorkPlane& Plane(const Args& a) { return *a.plane; }

    // The source position of column `column` of the span.
    template <class X>
    static void Map(const Args& a, const X& column, X* u, X* v) {
        const OverlapGeometry& g = *a.g;
        // This inverts the placement: take away the offset and the centre, turn by the negated
        // angle, divide by the scale, then add the centre back.
        const X ex = (column + static_cast<double>(a.X0) - g.dx) - g.cx;
        *u = (ex * g.cosNeg - a.ey * g.sinNeg) * g.invS + g.cx;
        *v = (ex * g.sinNeg + a.ey * g.cosNeg) * g.invS + g.cy;
    }
    static constexpr bool kFloor = true;

    // The per-pixel path, which runs the same code as OverlapPixel.
    static void Pixel(const Args& a, int32_t k, double u, double v) { OverlapPixel<T, C>(Plane(a), u, v, a.out + k * C, a.cover + k); }

    // With every neighbour inside, the weights all count and the sums are
    // the plain path's, lane by lane; a weight of 0 that the plain path
    // leaves out adds 0.
    template <class V, class D>
    static void Inside(const Args& a, int32_t k, D u, D v, D ix, D iy) {
        const ImgWorkPlane& s = Plane(a);
        const D fx = u - ix, fy = v - iy;
        const D gx = 1.0 - fx, gy = 1.0 - fy;
        const D w00 = gx * gy, w10 = fx * gy, w01 = gx * fy, w11 = fx * fy;
        // The brackets fix the order of the additions to the plain path's left-to-right order, so
        // both paths round alike.
        const D W = ((w00 + w10) + w01) + w11;
        const D inv = 1.0 / W;
        const D coverage = W * 255.0;
        ImgLanesStore<V, uint8_t, 1>(a.cover + k, &coverage);
        ImgNeighbours<T, C> nb;
        ImgLanesNeighbours<V>(s, ix, iy, &nb);
        D r[C];
        for (int c = 0; c < C; ++c) {
            D p00, p10, p01, p11;
            ImgLanesChannel<V, T, C>(nb, c, &p00, &p10, &p01, &p11);
            r[c] = (((w00 * p00 + w10 * p10) + w01 * p01) + w11 * p11) * inv;
        }
        ImgLanesStore<V, T, C>(a.out + k * C, r);
    }
    // No neighbour inside: weight 0, value 0.
    template <class V, class D>
    static void Outside(const Args& a, int32_t k, D, D, D, D) {
        // Clears a whole lane group of pixels and coverages starting at column k.
        std::memset(a.out + k * C, 0, ImgLanes::kLanes * C * sizeof(T));
        std::memset(a.cover + k, 0, ImgLanes::kLanes);
    }
};

template <class T, int C>
void OverlapRows(const OverlapTransformJob& job, uint64_t first, uint64_t count) {
    const ImgWorkPlane& s = *job.plane;
    const OverlapGeometry g = job.geometry;
    C_ImgBuff& out = *job.output->buffer;
    C_ImgBuff& mask = *job.mask->buffer;
    // Straight into the output where it is stored as rendered.
    const bool direct = out.format == s.format;
    const int32_t level = ImgSimdLevel();
    constexpr int32_t kChunk = kImgSpanPixels;
    T values[kChunk * C];
    for (uint64_t j = first; j < first + count; ++j) {
        const int32_t row = static_cast<int32_t>(j);
        // The output row's vertical position in placed coordinates, with the centre and offset
        // already taken away.
        const double ey = static_cast<double>(job.minY + static_cast<int64_t>(row)) - g.dy - g.cy;
        for (int32_t x0 = 0; x0 < job.width; x0 += kChunk) {
            const int32_t n = std::min(kChunk, job.width - x0);
            T* dst = direct ? reinterpret_cast<T*>(out.PixelAt(x0, row)) : values;
            // The span's first column in placed coordinates is minX + x0.
            ImgLanesRun<ImgMonotoneSpan<OverlapSpan<T, C>>>(level, {&g, &s, ey, job.minX + static_cast<int64_t>(x0), n, dst, mask.PixelAt(x0, row)});
            if (!direct) ImgStoreWorkRow(out, x0, row, n, s.format, values);
        }
    }
}

}  // namespace

// Each entry point casts the pool's untyped job and picks the sample type and channel count.
void ImgOverlapTransformGray8Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint8_t, 1>(*static_cast<const OverlapTransformJob*>(job), first, count);
}
void ImgOverlapTransformGray16Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint16_t, 1>(*static_cast<const OverlapTransformJob*>(job), first, count);
}
void ImgOverlapTransformGray32Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint32_t, 1>(*static_cast<const OverlapTransformJob*>(job), first, count);
}
void ImgOverlapTransformRgb8Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint8_t, 3>(*static_cast<const OverlapTransformJob*>(job), first, count);
}
void ImgOverlapTransformRgb16Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint16_t, 3>(*static_cast<const OverlapTransformJob*>(job), first, count);
}
void ImgOverlapTransformRgb32Rows(void* job, uint64_t first, uint64_t count) {
    OverlapRows<uint32_t, 3>(*static_cast<const OverlapTransformJob*>(job), first, count);
}

namespace {

// Away from zero: a positive non-integer up, a negative one down.
double RoundAway(double v) { return v > 0.0 ? std::ceil(v) : std::floor(v); }

}  // namespace

bool ImgOverlapBounds(const OverlapGeometry& g, int32_t width, int32_t height, int32_t* minX, int32_t* minY, int32_t* maxX,
                      int32_t* maxY) {
    // The corners are the centres of the outer pixels, 0 to width - 1.
    const double px[4] = {0.0, width - 1.0, 0.0, width - 1.0}, py[4] = {0.0, 0.0, height - 1.0, height - 1.0};
    double lx = 0, hx = 0, ly = 0, hy = 0;
    for (int i = 0; i < 4; ++i) {
        const double ex = px[i] - g.cx, ey = py[i] - g.cy;
        // The forward placement: turn about the centre, scale, then shift.
        const double X = (ex * g.cosA - ey * g.sinA) * g.s + g.cx + g.dx;
        const double Y = (ex * g.sinA + ey * g.cosA) * g.s + g.cy + g.dy;
        if (i == 0 || X < lx) lx = X;
        if (i == 0 || X > hx) hx = X;
        if (i == 0 || Y < ly) ly = Y;
        if (i == 0 || Y > hy) hy = Y;
    }
    // Example: -2.3 becomes -3 and 5.2 becomes 6; 4.0 stays 4.
    lx = RoundAway(lx);
    hx = RoundAway(hx);
    ly = RoundAway(ly);
    hy = RoundAway(hy);
    // The box and its size must stay within 32-bit coordinates; NaN fails.
    constexpr double kLimit = 1073741823.0;
    for (double v : {lx, hx, ly, hy})
        if (!(v >= -kLimit && v <= kLimit)) return false;
    *minX = static_cast<int32_t>(lx);
    *maxX = static_cast<int32_t>(hx);
    *minY = static_cast<int32_t>(ly);
    *maxY = static_cast<int32_t>(hy);
    // A box with equal ends fails, as for a source one pixel wide or a scale of 0, which collapses
    // every corner onto one point.
    return *minX < *maxX && *minY < *maxY;
}

int32_t ImgOverlapTransform(const CImgBuff* source, double dx, double dy, double angle, double scale, CImgBuff* output, CImgBuff* mask,
                            int32_t* outX0, int32_t* outY0) {
    if (!source || !source->buffer || !ImgFormatValid(source->buffer->format) || !source->buffer->pixels) return 0;
    if (!output || !output->buffer || !mask || !mask->buffer || output->buffer == mask->buffer) return 0;
    const C_ImgBuff& src = *source->buffer;
    double a, na;
    // Each angle is wrapped separately, so the inverse turn has its own sine and cosine.
    if (!ImgWrapDegrees(angle, &a) || !ImgWrapDegrees(-angle, &na)) return 0;
    if (!std::isfinite(scale) || !std::isfinite(dx) || !std::isfinite(dy)) return 0;
    a = a * 3.141592653589793 / 180.0;
    na = na * 3.141592653589793 / 180.0;
    // The centre lies between pixel centres when a side is even: a width of 4 gives 1.5.
    OverlapGeometry g{(src.width - 1) * 0.5, (src.height - 1) * 0.5, dx, dy, std::sin(a), std::cos(a), scale,
                      std::sin(na),          std::cos(na),           1.0 / scale};
    int32_t minX, minY, maxX, maxY;
    // A scale of 0 is refused here, before its inverse is ever used.
    if (!ImgOverlapBounds(g, src.width, src.height, &minX, &minY, &maxX, &maxY)) return 0;
    // The bounds are inclusive, so the size is the difference plus 1.
    const int32_t w = maxX - minX + 1, h = maxY - minY + 1;

    // The source is read where it lies, in its accessor's rendering (CMYK,
    // HSV and XYZ through a converted copy). An output or mask that is the
    // source itself is made aside and takes the pixels at the end.
    const int32_t work = ImgResampleFormat(src.format);
    ImgWorkPlane plane;
    // A failure here returns before the output or the mask is touched.
    if (!ImgViewWorkPlane(src, work, &plane)) return 0;
    const bool outAside = output->buffer == source->buffer, maskAside = mask->buffer == source->buffer;
    CImgBuff outTemp, maskTemp;
    CImgBuff* out = outAside ? &outTemp : output;
    CImgBuff* msk = maskAside ? &maskTemp : mask;
    // Every pixel of both is written below: a block of the right shape is
    // kept as it is, without clearing.
    const auto shape = [w, h](C_ImgBuff* b, int32_t format) {
        // Create is called only when the buffer's shape or format does not already match.
        return (b->pixels && b->width == w && b->height == h && b->format == format) || b->Create(w, h, format);
    };
    if (!out->buffer || !msk->buffer || !shape(out->buffer, src.format)) return 0;
    // When the mask cannot be shaped, the output's pixels are freed, even when they existed before
    // the call.
    if (!shape(msk->buffer, kImgGray8)) {
        out->FreePixels();
        return 0;
    }
    // The origin is reported only once both buffers are ready.
    if (outX0) *outX0 = minX;
    if (outY0) *outY0 = minY;
    OverlapTransformJob job{source, out, msk, g, minX, minY, w, h, &plane};
    // The table is indexed by the work format from ImgResampleFormat; index 0 has no worker.
    static constexpr PoolWorkerFn kWorkers[7] = {nullptr,
                                                 ImgOverlapTransformGray8Rows,
                                                 ImgOverlapTransformGray16Rows,
                                                 ImgOverlapTransformGray32Rows,
                                                 ImgOverlapTransformRgb8Rows,
                                                 ImgOverlapTransformRgb16Rows,
                                                 ImgOverlapTransformRgb32Rows};
    // One item per output row; each worker writes only its own rows of the output and the mask.
    PoolParallelFor(kWorkers[work], &job, static_cast<uint64_t>(h));
    // The pixels are handed over only after every worker has finished reading the source.
    if (outAside) output->buffer->TakePixels(outTemp.buffer);
    if (maskAside) mask->buffer->TakePixels(maskTemp.buffer);
    return 1;
}

#include "image/kernels/perspective.h"
#include "image/kernels/perspective_rows.h"

#include <algorithm>
#include <cstring>
#include <cmath>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/resample_simd.h"
#include "image/kernels/rotate_scale.h"
#include "image/pool.h"

int32_t ImgCameraMatrixFromSensor(CameraMatrix* out, double focalMm, uint32_t width, uint32_t height, double pixelWidthUm,
                                  double pixelHeightUm) {
    if (!out || !(focalMm > 0.0) || width == 0 || height == 0 || !(pixelWidthUm > 0.0) || !(pixelHeightUm > 0.0)) return 0;
    out->fx = focalMm / (pixelWidthUm / 1000.0);
    out->fy = focalMm / (pixelHeightUm / 1000.0);
    out->cx = width * 0.5;
    out->cy = height * 0.5;
    return 1;
}

int32_t ImgAngleSinCos(double* out, double degrees) {
    double d;
    if (!out || !ImgWrapDegrees(degrees, &d)) return 0;
    const double r = d / 180.0 * 3.141592653589793, rn = -r;
    out[0] = std::sin(r);
    out[1] = std::cos(r);
    out[2] = std::sin(rn);
    out[3] = std::cos(rn);
    return 1;
}

int32_t ImgPerspectiveProject(const PerspectivePlane* plane, const PerspectiveEye* eye, double x, double y, double* u, double* v,
                              double* depth, const double* roll) {
    const PerspectivePlane& p = *plane;
    const PerspectiveEye& e = *eye;
    const double rx = x - e.x, ry = y - e.y, rz = 0.0 - e.z;
    const double denominator = p.nx * rx + p.ny * ry + p.nz * rz;
    if (denominator == 0.0) return 0;
    const double s = -(p.nx * e.x + p.ny * e.y + p.nz * e.z + p.d) / denominator;
    const double px = e.x + s * rx, py = e.y + s * ry, pz = e.z + s * rz;
    // Undo pan, then tilt.
    const double a = p.pan[1] * px + p.pan[0] * pz;
    const double b = -p.pan[0] * px + p.pan[1] * pz;
    const double c = p.tilt[1] * py + p.tilt[0] * b;
    if (depth) *depth = p.tilt[1] * b - p.tilt[0] * py;
    *u = a * roll[1] - c * roll[0];
    *v = a * roll[0] + c * roll[1];
    return 1;
}

namespace {

// The plane's z at image point (x, y).
double PlaneZ(const PerspectivePlane& p, double x, double y) { return -(p.nx * x + p.ny * y + p.d) / p.nz; }

}  // namespace

int32_t ImgPerspectivePlaneInFront(int32_t width, int32_t height, const PerspectivePlane* plane) {
    const double w = width, h = height;
    return PlaneZ(*plane, w, 0.0) >= 0.0 && PlaneZ(*plane, 0.0, h) >= 0.0 && PlaneZ(*plane, w, h) >= 0.0 ? 1 : 0;
}

namespace {

// Source position of output pixel (X, Y): the inverse of the forward map.
inline void SourcePosition(const PerspectiveJob& job, int32_t X, int32_t Y, double* x, double* y) {
    const PerspectivePlane& p = *job.plane;
    const PerspectiveEye& e = *job.eye;
    const double* r = job.roll;
    const double u = job.umin + X * job.du, v = job.vmin + Y * job.dv;
    const double a = u * r[1] + v * r[0];
    const double c = -u * r[0] + v * r[1];
    const double py = c * p.tilt[1] - p.depth * p.tilt[0];
    const double b = c * p.tilt[0] + p.depth * p.tilt[1];
    const double px = a * p.pan[1] - b * p.pan[0];
    const double pz = a * p.pan[0] + b * p.pan[1];
    const double s = -e.z / (pz - e.z);
    *x = (px - e.x) * s + e.x;
    *y = (py - e.y) * s + e.y;
}

// Byte shuffles of a row's loaded pairs of four 8-bit pixels (two in each
// 128-bit block) into 16-bit pairs (left, right) of one channel: channel
// `lo` of each block's two pixels into its dwords 0 and 1, channel `hi`
// into dwords 2 and 3 (-1: zeros there).
template <int C>
struct TenthsPairIndex {
    alignas(32) int8_t index[C + 1][C + 1][32];
    constexpr TenthsPairIndex() : index{} {
        for (int lo = -1; lo < C; ++lo)
            for (int hi = -1; hi < C; ++hi)
                for (int j = 0; j < 32; ++j) {
                    const int dword = (j % 16) / 4, at = j % 4, c = dword < 2 ? lo : hi;
                    // Byte 0 of the dword's pair: left sample; byte 2: right.
                    index[lo + 1][hi + 1][j] = static_cast<int8_t>(c >= 0 && at % 2 == 0 ? 8 * (dword % 2) + c + (at == 0 ? 0 : C) : -1);
                }
    }
};

// The pairs of channel `lo` of each block's two pixels in its lower half
// and of channel `hi` in its upper half, from a row's loads; Deinterleave64
// then gathers them: channel lo of the four pixels in the lower half of the
// vector, channel hi in the upper half.
template <class V, int C>
typename V::I TenthsPairs(const ImgLanes::U& g, int lo, int hi) {
    static constexpr TenthsPairIndex<C> kIndex;
    return V::ShuffleBlockBytes(typename V::I(g), V::Load(kIndex.index[lo + 1][hi + 1]));
}

// Byte shuffles within each 128-bit block: dwords 0 and 2 of the block
// into dwords 0 and 1 and again into 2 and 3; and 16-bit lanes 0-3 and
// 4-7 taken in turn.
constexpr int8_t kTenthsEvenDwords[32] = {0, 1, 2, 3, 8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11,
                                          0, 1, 2, 3, 8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11};
constexpr int8_t kTenthsInTurn[32] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                      0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// (10 - f, f) of each of the four pixels as a pair of 16-bit lanes, in
// both halves (f: whole tenths held in doubles, -9 to 9: a position in
// (-1, 0) has negative tenths).
template <class V>
typename V::I TenthsWeights(const typename V::D& f) {
    const ImgLanes::L whole = ImgLanesWhole<V>(f + 16.0) - 16;
    const ImgLanes::L pairs = (10 - whole) | (whole << 16);
    return V::Deinterleave64(V::ShuffleBlockBytes(typename V::I(pairs), V::Load(kTenthsEvenDwords)));
}

// The column sums of 16-bit pairs (top, bottom) of four pixels in each
// half, weighted by (10 - fy, fy), from the 32-bit top and bottom row sums
// of those pixels (each within signed 16 bits: negative tenths weigh a
// neighbour negatively), then their quotients by 100, truncated (exact in
// floats, Divide24).
template <class V>
typename V::I TenthsColumns(const typename V::I& tops, const typename V::I& bottoms, const typename V::I& wy) {
    const typename V::I rows = V::ShuffleBlockBytes(V::NarrowSigned32To16(tops, bottoms), V::Load(kTenthsInTurn));
    return V::Divide24(V::MulAddPairs16(rows, wy), V::Set32(100));
}

// The tenth-pixel sampler of four 8-bit pixels whose four neighbours all lie
// in the image, in integers as the plain code computes it: the neighbour
// pairs of a row weighted by one multiply-add of 16-bit pairs (row sums stay
// within 16 bits), then the rows the same way, the quotient by 100, and the
// clamp to 0 .. 255 by the saturating packs of the store. Needs a width of
// 256 bits.
template <class V, int C>
void TenthsOfBytes(const ImgNeighbours<uint8_t, C>& nb, const typename V::D& fx, const typename V::D& fy, uint8_t* out) {
    using I = typename V::I;
    static_assert(V::kBytes == 32);
    const I wx = TenthsWeights<V>(fx), wy = TenthsWeights<V>(fy);
    alignas(32) uint8_t bytes[V::kBytes];
    if constexpr (C == 1) {
        // Top row in the lower half, bottom row in the upper half; the
        // lower half of the columns holds the results.
        const I rows =
            V::MulAddPairs16(V::Deinterleave64(V::Or(TenthsPairs<V, C>(nb.top[0], 0, -1), TenthsPairs<V, C>(nb.bottom[0], -1, 0))), wx);
        V::template Store32To<uint8_t>(bytes, TenthsColumns<V>(rows, V::SwapHalves(rows), wy));
        std::memcpy(out, bytes, 4);
    } else {
        // Channels 0 and 1 of a row in its two halves; channel 2 of the top
        // and of the bottom row in the two halves of a third.
        const I top = V::MulAddPairs16(V::Deinterleave64(TenthsPairs<V, C>(nb.top[0], 0, 1)), wx);
        const I bottom = V::MulAddPairs16(V::Deinterleave64(TenthsPairs<V, C>(nb.bottom[0], 0, 1)), wx);
        const I last =
            V::MulAddPairs16(V::Deinterleave64(V::Or(TenthsPairs<V, C>(nb.top[0], 2, -1), TenthsPairs<V, C>(nb.bottom[0], -1, 2))), wx);
        const I q01 = TenthsColumns<V>(top, bottom, wy), q2 = TenthsColumns<V>(last, V::SwapHalves(last), wy);
        // Words of channels 0 and 1 in the lower half, 2 in the upper; then
        // bytes 0-3, 4-7 and 8-11 of the lower half, put in pixel order.
        static constexpr int8_t kPixelOrder[32] = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1,
                                                   0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1};
        const I words = V::Deinterleave64(V::Narrow32To16(q01, q2));
        V::Store(bytes, V::ShuffleBlockBytes(V::Narrow16To8(words, V::SwapHalves(words)), V::Load(kPixelOrder)));
        std::memcpy(out, bytes, 12);
    }
}

// Columns x0 .. x0 + n - 1 of output row Y, into out in the work format.
template <class T>
struct PerspectiveSpanArgs {
    const PerspectiveJob* job;
    int32_t Y, x0, n;
    T* out;
};

template <class T, int C>
struct PerspectiveSpan {
    using Args = PerspectiveSpanArgs<T>;

    static void Plain(const Args& a) {
        const PerspectiveJob& job = *a.job;
        const ImgWorkPlane& s = *job.scratch;
        const int32_t w = job.width, h = job.height, fill = job.fill;
        const auto at = [&](int32_t x, int32_t y, int c) -> int32_t {
            return reinterpret_cast<const T*>(s.pixels + s.stride * static_cast<uint64_t>(y))[static_cast<int64_t>(x) * C + c];
        };
        for (int32_t k = 0; k < a.n; ++k) {
            T* o = a.out + k * C;
            double x, y;
            SourcePosition(job, a.x0 + k, a.Y, &x, &y);
            // Inside when the truncated position lies in the image; NaN
            // and far positions are outside.
            if (!(x > -1.0 && x < static_cast<double>(w) && y > -1.0 && y < static_cast<double>(h))) {
                for (int c = 0; c < C; ++c) o[c] = static_cast<T>(fill);
                continue;
            }
            const int64_t X10 = static_cast<int64_t>(x * 10.0), Y10 = static_cast<int64_t>(y * 10.0);
            const int32_t ix = static_cast<int32_t>(X10 / 10), fx = static_cast<int32_t>(X10 % 10);
            const int32_t iy = static_cast<int32_t>(Y10 / 10), fy = static_cast<int32_t>(Y10 % 10);
            const bool right = ix + 1 < w, below = iy + 1 < h;
            for (int c = 0; c < C; ++c) {
                const int32_t p00 = at(ix, iy, c);
                int32_t r;
                if (fx == 0 && fy == 0) {
                    r = p00;
                } else if (fy == 0) {
                    const int32_t p10 = right ? at(ix + 1, iy, c) : fill;
                    r = ((10 - fx) * p00 + fx * p10) / 10;
                } else if (fx == 0) {
                    const int32_t p01 = below ? at(ix, iy + 1, c) : fill;
                    r = ((10 - fy) * p00 + fy * p01) / 10;
                } else {
                    const int32_t p10 = right ? at(ix + 1, iy, c) : fill;
                    const int32_t p01 = below ? at(ix, iy + 1, c) : fill;
                    const int32_t p11 = right && below ? at(ix + 1, iy + 1, c) : fill;
                    r = ((10 - fy) * ((10 - fx) * p00 + fx * p10) + fy * ((10 - fx) * p01 + fx * p11)) / 100;
                }
                // Positions in (-1, 0) extrapolate: clamped before storing.
                o[c] = static_cast<T>(std::clamp<int32_t>(r, 0, static_cast<int32_t>(ImgChannelMax<T>())));
            }
        }
    }

    // Groups of lanes, every lane in vectors: the inverse map with the
    // plain path's arithmetic, and the tenth-pixel sampler's integer steps
    // on whole numbers held in doubles, where they are exact: the tenth
    // positions (trunc(t x 0.1) is t / 10 for whole t well below 2^40, as
    // 0.1 rounds up), the weighted sums, and their truncated division by
    // 100 (0.01 rounds up as well). One weighted sum serves every case of
    // the plain sampler, as a neighbour weighted 0 adds nothing.
    static constexpr int kMaxBytes = 32;
    template <class V>
    static bool Run(Args a) {
        if constexpr (!ImgLanes::kFits<V>) return false;
        else return Lanes<V>(a);
    }
    template <class V>
    static bool Lanes(const Args& a) {
        using D = typename V::D;
        using L = ImgLanes::L;
        constexpr int N = ImgLanes::kLanes;
        const PerspectiveJob& job = *a.job;
        const ImgWorkPlane& s = *job.scratch;
        // A lane at the last pixel of the last row loads past it.
        if (s.spare < 8 * ImgNeighbours<T, C>::kLoads - C * sizeof(T)) return false;
        const PerspectivePlane& p = *job.plane;
        const PerspectiveEye& e = *job.eye;
        const double* roll = job.roll;
        const double v = job.vmin + a.Y * job.dv;
        const double vr0 = v * roll[0], vr1 = v * roll[1], dt0 = p.depth * p.tilt[0], dt1 = p.depth * p.tilt[1];
        const double fill = job.fill, wd = job.width, hd = job.height;
        const D lanes = ImgLanesIota<V>();
        int32_t k = 0;
        for (; k + N <= a.n; k += N) {
            T* o = a.out + k * C;
            const D X = static_cast<double>(a.x0 + k) + lanes;
            const D u = job.umin + X * job.du;
            const D am = u * roll[1] + vr0;
            const D c = -u * roll[0] + vr1;
            const D py = c * p.tilt[1] - dt0;
            const D b = c * p.tilt[0] + dt1;
            const D px = am * p.pan[1] - b * p.pan[0];
            const D pz = am * p.pan[0] + b * p.pan[1];
            const D sc = -e.z / (pz - e.z);
            const D x = (px - e.x) * sc + e.x;
            const D y = (py - e.y) * sc + e.y;
            const L inside = (x > -1.0) & (x < wd) & (y > -1.0) & (y < hd);
            const uint32_t insideBits = ImgLanesBits<V>(inside);
            D res[C];
            if (insideBits == 0) {
                for (int ch = 0; ch < C; ++ch) res[ch] = fill + D{};
                ImgLanesStore<V, T, C>(o, res);
                continue;
            }
            // Lanes outside sample at 0, so that every step stays defined;
            // their results are the fill.
            const bool whole = insideBits == ImgLanes::kAll;
            const D xs = whole ? x : inside ? x : 0.0, ys = whole ? y : inside ? y : 0.0;
            const D tx = V::TruncD(xs * 10.0), ty = V::TruncD(ys * 10.0);
            const D ixd = V::TruncD(tx * 0.1), iyd = V::TruncD(ty * 0.1);
            const D fx = tx - ixd * 10.0, fy = ty - iyd * 10.0;
            // Neighbours beyond the last column or row are the fill; a lane
            // on the last row reads its own row again in their place.
            const L right = ixd < wd - 1.0, below = iyd < hd - 1.0;
            const bool edge = !whole || ImgLanesBits<V>(right & below) != ImgLanes::kAll;
            const L at = ImgLanesOffsets<V, C * sizeof(T)>(ixd, iyd, s.stride);
            ImgNeighbours<T, C> nb;
            ImgLanesGather<T, C>(s.pixels, at, at + (below & static_cast<int64_t>(s.stride)), &nb);
            if constexpr (sizeof(T) == 1) {
                if (!edge) {
                    TenthsOfBytes<V, C>(nb, fx, fy, o);
                    continue;
                }
            }
            const D gx = 10.0 - fx, gy = 10.0 - fy;
            for (int ch = 0; ch < C; ++ch) {
                D p00, p10, p01, p11;
                ImgLanesChannel<V, T, C>(nb, ch, &p00, &p10, &p01, &p11);
                if (edge) {
                    p10 = right ? p10 : fill;
                    p01 = below ? p01 : fill;
                    p11 = (right & below) ? p11 : fill;
                }
                const D top = gx * p00 + fx * p10;
                const D bottom = gx * p01 + fx * p11;
                const D q = V::TruncD((gy * top + fy * bottom) * 0.01);
                res[ch] = whole ? q : inside ? q : fill;
            }
            ImgLanesStore<V, T, C>(o, res);
        }
        if (k < a.n) Plain({a.job, a.Y, a.x0 + k, a.n - k, a.out + k * C});
        return true;
    }
};

template <class T, int C>
void PerspectiveRows(const PerspectiveJob& job, uint64_t first, uint64_t count) {
    const ImgWorkPlane& s = *job.scratch;
    C_ImgBuff& img = *job.image->buffer;
    const int32_t w = job.width;
    const bool direct = img.format == s.format;
    const int32_t level = ImgSimdLevel();
    constexpr int32_t kChunk = kImgSpanPixels;
    T out[kChunk * C];
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t Y = static_cast<int32_t>(i);
        for (int32_t x0 = 0; x0 < w; x0 += kChunk) {
            const int32_t n = std::min(kChunk, w - x0);
            T* dst = direct ? reinterpret_cast<T*>(img.PixelAt(x0, Y)) : out;
            ImgLanesRun<PerspectiveSpan<T, C>>(level, {&job, Y, x0, n, dst});
            if (!direct) ImgStoreWorkRow(img, x0, Y, n, s.format, out);
        }
    }
}

}  // namespace

void ImgPerspectiveGray8Rows(void* job, uint64_t first, uint64_t count) {
    PerspectiveRows<uint8_t, 1>(*static_cast<const PerspectiveJob*>(job), first, count);
}
void ImgPerspectiveGray16Rows(void* job, uint64_t first, uint64_t count) {
    PerspectiveRows<uint16_t, 1>(*static_cast<const PerspectiveJob*>(job), first, count);
}
void ImgPerspectiveRgb8Rows(void* job, uint64_t first, uint64_t count) {
    PerspectiveRows<uint8_t, 3>(*static_cast<const PerspectiveJob*>(job), first, count);
}
void ImgPerspectiveRgb16Rows(void* job, uint64_t first, uint64_t count) {
    PerspectiveRows<uint16_t, 3>(*static_cast<const PerspectiveJob*>(job), first, count);
}

int32_t ImgPerspectiveTransform(CImgBuff* image, const CameraMatrix* camera, const double* angles, double zoom, uint32_t white) {
    if (!image || !image->buffer || !ImgFormatValid(image->buffer->format) || !image->buffer->pixels || !camera || !angles) return 0;
    C_ImgBuff& b = *image->buffer;
    const int32_t fill = white == 0 ? 0 : ImgFormatIn(ImgFormat8BitMask, b.format) ? 255 : 65535;
    const double pan = angles[0], tilt = angles[1];
    if (!(pan > -90.0 && pan < 90.0) || !(tilt > -90.0 && tilt < 90.0) || !(zoom > 0.0) || !std::isfinite(zoom)) return 0;
    PerspectivePlane plane{};
    double roll[4];
    if (!ImgAngleSinCos(roll, angles[2]) || !ImgAngleSinCos(plane.pan, pan) || !ImgAngleSinCos(plane.tilt, tilt)) return 0;
    const PerspectiveEye eye{camera->cx, camera->cy, -((camera->fx + camera->fy) / 2.0)};
    plane.nx = plane.pan[0] * plane.tilt[1];
    plane.ny = plane.tilt[0];
    plane.nz = -plane.pan[1] * plane.tilt[1];
    const double w = b.width, h = b.height;

    // The plane through the first anchor that puts it in front of the image
    // at all four corners; (0, 0) when none does.
    const double anchors[4][2] = {{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}};
    plane.d = -(plane.nx * 0.0 + plane.ny * 0.0 + plane.nz * 1.0);
    for (const auto& an : anchors) {
        PerspectivePlane trial = plane;
        trial.d = -(plane.nx * an[0] + plane.ny * an[1] + plane.nz * 1.0);
        if (PlaneZ(trial, 0.0, 0.0) >= 0.0 && ImgPerspectivePlaneInFront(b.width, b.height, &trial)) {
            plane.d = trial.d;
            break;
        }
    }
    const double noRoll[4] = {0.0, 1.0, 0.0, 1.0};
    double u0, v0;
    if (!ImgPerspectiveProject(&plane, &eye, 0.0, 0.0, &u0, &v0, &plane.depth, noRoll)) return 0;

    // The window of plane coordinates that the corners span, fitted to the
    // image's aspect and zoomed about its centre.
    const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}};
    double umin = 0, umax = 0, vmin = 0, vmax = 0;
    for (int i = 0; i < 4; ++i) {
        double u, v;
        if (!ImgPerspectiveProject(&plane, &eye, corners[i][0], corners[i][1], &u, &v, nullptr, roll)) return 0;
        umin = i == 0 ? u : std::min(umin, u);
        umax = i == 0 ? u : std::max(umax, u);
        vmin = i == 0 ? v : std::min(vmin, v);
        vmax = i == 0 ? v : std::max(vmax, v);
    }
    const double rw = umax - umin, rh = vmax - vmin, ar = w / h;
    if (ar > rw / rh) {
        const double grow = (rh * ar - rw) / 2.0;
        umin -= grow;
        umax += grow;
    } else if (rw / rh > ar) {
        const double grow = (rw / ar - rh) / 2.0;
        vmin -= grow;
        vmax += grow;
    }
    if (zoom != 1.0) {
        const double uc = (umin + umax) * 0.5, vc = (vmin + vmax) * 0.5;
        umin = (umin - uc) / zoom + uc;
        umax = (umax - uc) / zoom + uc;
        vmin = (vmin - vc) / zoom + vc;
        vmax = (vmax - vc) / zoom + vc;
    }
    const double du = (umax - umin) / w, dv = (vmax - vmin) / h;
    // A camera that gives no sound window (a degenerate or non-finite one)
    // is refused.
    if (!std::isfinite(umin) || !std::isfinite(vmin) || !std::isfinite(du) || !std::isfinite(dv) || !(rw > 0.0) || !(rh > 0.0)) return 0;

    const int32_t work = b.format == kImgGray8 ? kImgGray8 : b.format <= kImgGray32 ? kImgGray16 : ImgFormatIn(ImgFormat8BitMask, b.format) ? kImgRgb8 : kImgRgb16;
    ImgWorkPlane scratch;
    if (!ImgMakeWorkPlane(b, work, &scratch)) return 0;
    PerspectiveJob job{image, &scratch, 0, 0, b.width - 1, b.height - 1, &eye, &plane, roll, umin, vmin, du, dv, b.width, b.height, fill};
    const PoolWorkerFn worker = work == kImgGray8    ? ImgPerspectiveGray8Rows
                                : work == kImgGray16 ? ImgPerspectiveGray16Rows
                                : work == kImgRgb8   ? ImgPerspectiveRgb8Rows
                                                     : ImgPerspectiveRgb16Rows;
    PoolParallelFor(worker, &job, static_cast<uint64_t>(b.height));
    return 1;
}

#include "image/kernels/convolve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/neighbour_rows.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace {

using namespace neighbour;
// ---- 3 x 3 with double weights ----

// Truncated and clamped to the depth; NaN gives 0. Written without
// branches so that the row loops vectorise.
template <class T>
inline T ClampDouble(double v) {
    constexpr double top = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
    v = v > 0.0 ? v : 0.0;
    v = v < top ? v : top;
    return static_cast<T>(static_cast<int64_t>(v));
}

// The interior of a row: every window whole, the sum formed in the fixed
// order of the nine cells. Samples of every channel in one run (stride =
// samples per pixel, all filtered); CMYK, whose K is kept, goes pixel by pixel.
template <class T>
struct Interior3x3Loop {
    static void Loop(const T* up, const T* mid, const T* down, T* out, int32_t count, int stride, const double* w,
                 double d) {
        const int32_t l = -stride, r = stride;
        for (int32_t i = 0; i < count; ++i) {
            double s = up[i + l] * w[0];
            s += up[i] * w[1];
            s += up[i + r] * w[2];
            s += mid[i + l] * w[3];
            s += mid[i] * w[4];
            s += mid[i + r] * w[5];
            s += down[i + l] * w[6];
            s += down[i] * w[7];
            s += down[i + r] * w[8];
            out[i] = ClampDouble<T>(s / d);
        }
    }
};
template <class T>
void Interior3x3(const T* up, const T* mid, const T* down, T* out, int32_t count, int stride, const double* w,
                 double d) { ImgSimdLoop<Interior3x3Loop<T>>(up, mid, down, out, count, stride, w, d); }

// ---- whole windows of integer weights in vector registers ----
//
// Used by the integer convolution and by the 3 x 3 double weights that are
// whole multiples of one power of two. The sums are exact integers (the
// accumulator bound holds), so their order does not matter: each row's sum
// is formed either tap by tap, or, when fewer operations, through column
// sums: the kernel's columns fall into classes of proportional integer
// columns (column i = f_i u_g), each class's vertical sum u_g . x is formed
// once for every sample of the row, and the window's sum is the sum of f_i
// times the vertical sums at the column offsets (a separable kernel has one
// class). The quotient of a sum S >= 0 by the whole divisor D is then the
// plain code's: in double, the truncated S / D of two integers below 2^53
// is floor(S / D). It is taken exactly in integers by a shift, or by the
// high half of a product with a rounded-up reciprocal.

// floor(S / D) for 0 <= S < 2^bits (bits 15 or 31) in lanes of bits + 1:
// S >> shift, or mulhi(S, magic) >> shift with magic = ceil(2^(bits + l) / D)
// for 2^(l - 1) < D < 2^l, exact over that range (magic D - 2^(bits + l) < D <= 2^l).
struct Divider {
    bool multiply = false;
    int shift = 0;
    uint32_t magic = 0;
};

Divider MakeDivider(uint64_t d, int bits) {
    Divider v;
    if (d >= (uint64_t(1) << bits)) {
        v.shift = bits;  // every S < 2^bits gives 0
        return v;
    }
    int l = 0;
    while ((uint64_t(1) << l) < d) ++l;
    if ((uint64_t(1) << l) == d) {
        v.shift = l;
        return v;
    }
    v.multiply = true;
    v.magic = static_cast<uint32_t>(((uint64_t(1) << (bits + l)) + d - 1) / d);
    v.shift = l - 1;
    return v;
}

// The taps of the whole windows of an n x n kernel (n 3 or 5) and how to
// divide their sums.
struct WholeWindows {
    int n = 0;
    // Tap by tap: kernel row, offset in samples from the output's, weight.
    int taps = 0;
    int32_t row[25] = {};
    int64_t offset[25] = {};
    int32_t weight[25] = {};
    int64_t halo = 0;  // (n / 2) x samples a pixel: the farthest offset
    // Through column sums (when `classes` > 0): the vertical weights of
    // each class, and per kernel column its class and factor (0 for a
    // column of zeros).
    int classes = 0;
    int32_t vertical[5][5] = {};
    int32_t columnClass[5] = {};
    int32_t factor[5] = {};
    // 8-bit samples whose sums stay below 2^15 in magnitude: 16-bit lanes;
    // otherwise 32-bit lanes.
    bool narrow = false;
    Divider divider;
};

// Fills `k` from the n x n weights, `channels` samples a pixel, divisor d
// (1 .. any) and the sample width; the sums must fit 32 bits.
void PlanWholeWindows(const int32_t* kernel, int n, int channels, uint64_t d, int sampleBits, WholeWindows* k) {
    const int h = n / 2;
    int64_t magnitude = 0;
    k->n = n;
    k->halo = static_cast<int64_t>(h) * channels;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int32_t w = kernel[j * n + i];
            magnitude += w < 0 ? -int64_t(w) : w;
            if (w == 0) continue;
            k->row[k->taps] = j;
            k->offset[k->taps] = static_cast<int64_t>(i - h) * channels;
            k->weight[k->taps] = w;
            ++k->taps;
        }
    // Column classes: each nonzero column divided by the gcd of its
    // weights (sign of its first nonzero one) is a class's vertical weights.
    int operations = 0;
    for (int i = 0; i < n; ++i) {
        int64_t g = 0, first = 0;
        for (int j = 0; j < n; ++j) {
            const int64_t w = kernel[j * n + i];
            int64_t a = w < 0 ? -w : w;
            for (int64_t b = g; b;) {
                const int64_t t = a % b;
                a = b;
                b = t;
            }
            g = a;
            if (!first) first = w;
        }
        if (g == 0) continue;
        if (first < 0) g = -g;
        int32_t u[5] = {};
        for (int j = 0; j < n; ++j) u[j] = static_cast<int32_t>(kernel[j * n + i] / g);
        int c = 0;
        while (c < k->classes && !std::equal(u, u + n, k->vertical[c])) ++c;
        if (c == k->classes) {
            std::copy(u, u + n, k->vertical[c]);
            ++k->classes;
            for (int j = 0; j < n; ++j) operations += u[j] != 0;
        }
        k->columnClass[i] = c;
        k->factor[i] = static_cast<int32_t>(g);
        ++operations;
    }
    // A vertical sum costs a pass over the row; taps are cheaper unless the
    // classes save more than that.
    if (operations + k->classes >= k->taps) k->classes = 0;
    k->narrow = sampleBits == 8 && magnitude * 255 < 32768;
    k->divider = MakeDivider(d, k->narrow ? 15 : 31);
}

// The rows of a row's windows from rows[0] (kernel row 0) on; results for
// samples s0 .. s1 - 1, whose windows are whole, into out. `columns`: room
// for k.classes rows of lanes as long as the row. False when the span is
// shorter than a vector. Every weight multiplies (1 and 0 too), so that the
// loops over the kernel's rows and columns unroll.
template <class T>
struct WholeWindowRows {
    template <class V>
    static bool Run(const WholeWindows* plan, const T* const* rows, void* columns, T* out, int64_t s0, int64_t s1) {
        if constexpr (sizeof(T) == 1) {
            if (plan->narrow) return Size<V, true>(*plan, rows, static_cast<int16_t*>(columns), out, s0, s1);
        }
        return Size<V, false>(*plan, rows, static_cast<int32_t*>(columns), out, s0, s1);
    }

    template <class V, bool kNarrow, class L>
    static bool Size(const WholeWindows& k, const T* const* rows, L* columns, T* out, int64_t s0, int64_t s1) {
        return k.n == 3 ? Lanes<V, kNarrow, 3>(k, rows, columns, out, s0, s1) : Lanes<V, kNarrow, 5>(k, rows, columns, out, s0, s1);
    }

    // kNarrow: 16-bit lanes (8-bit samples only), else 32-bit lanes.
    template <class V, bool kNarrow, int N, class L>
    static bool Lanes(const WholeWindows& k, const T* const* rows, L* columns, T* out, int64_t s0, int64_t s1) {
        using I = typename V::I;
        constexpr int64_t kStep = V::kBytes / sizeof(L);
        if (s1 - s0 < kStep) return false;
        const auto load = [](const T* p) {
            if constexpr (kNarrow) return V::LoadBytesTo16(reinterpret_cast<const uint8_t*>(p));
            else return V::template LoadTo32<T>(p);
        };
        const auto set = [](int32_t w) {
            if constexpr (kNarrow) return V::Set16(static_cast<int16_t>(w));
            else return V::Set32(w);
        };
        const auto times = [](const I& x, const I& w) {
            if constexpr (kNarrow) return V::Mul16(x, w);
            else return V::Mul32(x, w);
        };
        const auto addTimes = [&](const I& acc, const I& x, const I& w) {
            if constexpr (kNarrow) return V::Add16(acc, times(x, w));
            else return V::Add32(acc, times(x, w));
        };
        // The quotient, clamped to the sample's top.
        const bool multiply = k.divider.multiply;
        const int shift = k.divider.shift;
        const I magic = set(static_cast<int32_t>(k.divider.magic)), top = set(sizeof(T) == 1 ? 255 : 65535);
        const auto finish = [&](const I& total, T* to) {
            I sum = total;
            if constexpr (kNarrow) {
                sum = V::MaxSigned16(sum, V::Zero());
                if (multiply) sum = V::MulHiU16(sum, magic);
                V::Store16ToBytes(reinterpret_cast<uint8_t*>(to), V::MinSigned16(V::ShiftRight16(sum, shift), top));
            } else {
                sum = V::MaxSigned32(sum, V::Zero());
                if (multiply) sum = V::MulHiU32(sum, magic);
                V::template Store32To<T>(to, V::MinSigned32(V::ShiftRight32(sum, shift), top));
            }
        };
        const int64_t halo = k.halo, channels = halo / (N / 2);
        if (k.classes == 0) {
            const int taps = k.taps;
            I w[N * N];
            const T* at[N * N];
            for (int t = 0; t < taps; ++t) {
                w[t] = set(k.weight[t]);
                at[t] = rows[k.row[t]] + k.offset[t];
            }
            ForEachVector(s0, s1, kStep, [&](int64_t s) {
                I sum = times(load(at[0] + s), w[0]);
                for (int t = 1; t < taps; ++t) sum = addTimes(sum, load(at[t] + s), w[t]);
                finish(sum, out + s);
            });
            return true;
        }
        const int classes = k.classes;
        I u[5][N], f[N];
        for (int c = 0; c < classes; ++c)
            for (int j = 0; j < N; ++j) u[c][j] = set(k.vertical[c][j]);
        for (int i = 0; i < N; ++i) f[i] = set(k.factor[i]);
        // Column sums of a block and its halo (class c's at columns + c span),
        // then the block's windows from them.
        const int64_t block = kBlockBytes / sizeof(L), span = std::min(block, s1 - s0) + 2 * halo;
        ForEachBlock(s0, s1, block, kStep, [&](int64_t b0, int64_t b1) {
            L* base = columns - (b0 - halo);
            for (int c = 0; c < classes; ++c)
                ForEachVector(b0 - halo, b1 + halo, kStep, [&](int64_t s) {
                    I sum = times(load(rows[0] + s), u[c][0]);
                    for (int j = 1; j < N; ++j) sum = addTimes(sum, load(rows[j] + s), u[c][j]);
                    V::Store(base + c * span + s, sum);
                });
            const L* from[N];
            for (int i = 0; i < N; ++i) from[i] = base + k.columnClass[i] * span + (i - N / 2) * channels;
            ForEachVector(b0, b1, kStep, [&](int64_t s) {
                I sum = times(V::Load(from[0] + s), f[0]);
                for (int i = 1; i < N; ++i) sum = addTimes(sum, V::Load(from[i] + s), f[i]);
                finish(sum, out + s);
            });
        });
        return true;
    }
};

// ---- 3 x 3 with double weights in vector registers ----

// Weights that are all whole multiples m of one power of two 2^-k, with
// |m| summed times the largest sample below 2^31: every product and
// partial sum of the plain loop is then exact, so its sum is S 2^-k for the
// integer sum S of m times the samples, whatever the order, and d = D 2^-k
// for the integer D = max(sum of m, 2^k). The plain loop's truncated
// quotient (S 2^-k) / d is then floor(S / D) (0 for S <= 0): the integer
// whole windows give it.
struct Exact3x3 {
    bool ok = false;
    int32_t m[9] = {};
    uint64_t divisor = 1;  // D, capped at 2^31 (above every S)
};

Exact3x3 MakeExact3x3(const double* w, double top) {
    Exact3x3 e;
    int k = 0;
    for (int c = 0; c < 9; ++c) {
        if (!std::isfinite(w[c])) return e;
        while (k <= 40 && std::ldexp(w[c], k) != std::trunc(std::ldexp(w[c], k))) ++k;
        if (k > 40) return e;
    }
    double total = 0;
    int64_t sum = 0;
    for (int c = 0; c < 9; ++c) {
        const double m = std::ldexp(w[c], k);
        if (std::fabs(m) >= 2147483648.0) return e;
        e.m[c] = static_cast<int32_t>(m);
        total += std::fabs(m);
        sum += e.m[c];
    }
    if (total * top >= 2147483648.0) return e;
    const int64_t d = std::max<int64_t>(sum, int64_t(1) << k);
    e.divisor = static_cast<uint64_t>(std::min<int64_t>(d, int64_t(1) << 31));
    e.ok = true;
    return e;
}

// d as a factor when its reciprocal is exact (a power of two): x / d and
// x (1 / d) are then the same correctly rounded quotient.
[[maybe_unused]] bool ExactReciprocal(double d) {
    int e = 0;
    return std::frexp(d, &e) == 0.5 && e > -1000 && e < 1000;
}

// The plain loop V::kDoubles samples at a time: the nine products summed in
// the same order in doubles, divided (or multiplied by the exact
// reciprocal), clamped at 0 (NaN too) and the top, truncated. `count`
// samples from out[0] on, their rows' samples at the same indices.
template <class T>
struct Double3x3Rows {
    template <class V>
    static bool Run(const T* up, const T* mid, const T* down, T* out, int64_t count, int64_t stride, const double* weights, double d) {
        using D = typename V::D;
        constexpr int64_t kStep = V::kDoubles;
        constexpr double kTop = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
        if (count < kStep) return false;
        const T* rows[3] = {up, mid, down};
        D w[9];
        for (int c = 0; c < 9; ++c) w[c] = V::SetD(weights[c]);
        const bool reciprocal = ExactReciprocal(d);
        const D dv = V::SetD(reciprocal ? 1.0 / d : d), top = V::SetD(kTop), zero = V::SetD(0.0);
        const auto at = [&](int64_t i) {
            D s = V::MulD(V::LoadDoubles(up + i - stride), w[0]);
            for (int c = 1; c < 9; ++c) s = V::AddD(s, V::MulD(V::LoadDoubles(rows[c / 3] + i + (c % 3 - 1) * stride), w[c]));
            s = reciprocal ? V::MulD(s, dv) : V::DivD(s, dv);
            V::StoreDoubles(out + i, V::MinD(V::MaxD(s, zero), top));
        };
        ForEachVector(0, count, kStep, at);
        return true;
    }
};

// What a worker of either convolution keeps for the vector paths: the
// level in force, the plan of the whole windows (when `ready`) and room
// for their column sums.
struct WindowVectors {
    int32_t level = kImgSimdScalar;
    bool ready = false;
    WholeWindows plan;
    std::vector<int32_t> columns;
};

template <class T>
void Convolve3x3Row(const ImgNeighbourJob& job, const uint32_t* xyz, int32_t y, T* xyzOut, WindowVectors& vec) {
    const C_ImgBuff& src = *job.copy->buffer;
    C_ImgBuff& dst = *job.image->buffer;
    const Layout lay = xyz ? Layout{32, 3, 3} : LayoutOf(src.format);
    const int32_t w = src.width, h = src.height;
    const double* k = job.kernel;
    const T* rows[3] = {y > 0 ? SampleRow<T>(src, xyz, y - 1) : nullptr, SampleRow<T>(src, xyz, y),
                        y + 1 < h ? SampleRow<T>(src, xyz, y + 1) : nullptr};
    T* out = xyz ? xyzOut : DestSamples<T>(dst, 0, y);
    // Pixels whose window is cut by the image's border, in the plain order.
    const auto edge = [&](int32_t x) {
        for (int ch = 0; ch < lay.channels; ++ch) {
            double s = 0, wsum = 0;
            for (int j = 0; j < 3; ++j) {
                if (!rows[j]) continue;
                for (int i = 0; i < 3; ++i) {
                    const int32_t xx = x + i - 1;
                    if (xx < 0 || xx >= w) continue;
                    s += rows[j][xx * lay.stride + ch] * k[3 * j + i];
                    wsum += k[3 * j + i];
                }
            }
            out[x * lay.stride + ch] = ClampDouble<T>(s / (wsum >= 1.0 ? wsum : 1.0));
        }
    };
    if (rows[0] && rows[2] && w >= 3) {
        double wsum = 0;
        for (int c = 0; c < 9; ++c) wsum += k[c];
        const int32_t off = lay.stride;
        const int64_t total = static_cast<int64_t>(w) * lay.stride, count = total - 2 * off;
        const double d = wsum >= 1.0 ? wsum : 1.0;
        bool done = false;
        if (lay.channels == lay.stride) {
            if constexpr (sizeof(T) <= 2) {
                if (vec.ready)
                    done = ImgSimdRun<WholeWindowRows<T>>(vec.level, &vec.plan, static_cast<const T* const*>(rows),
                                                          static_cast<void*>(vec.columns.data()), out, int64_t(off), total - off);
            }
            if (!done)
                done = ImgSimdRun<Double3x3Rows<T>>(vec.level, rows[0] + off, rows[1] + off, rows[2] + off, out + off, count,
                                                    int64_t(lay.stride), k, d);
            if (!done) Interior3x3<T>(rows[0] + off, rows[1] + off, rows[2] + off, out + off, static_cast<int32_t>(count), lay.stride, k, d);
        } else {
            for (int32_t x = 1; x < w - 1; ++x)
                for (int ch = 0; ch < lay.channels; ++ch) {
                    const int32_t i = x * lay.stride + ch;
                    Interior3x3<T>(rows[0] + i, rows[1] + i, rows[2] + i, out + i, 1, lay.stride, k, d);
                }
        }
        edge(0);
        edge(w - 1);
    } else {
        for (int32_t x = 0; x < w; ++x) edge(x);
    }
    if (xyz)
        for (int32_t x = 0; x < w; ++x) dst.SetPixelRgb32(x, y, xyzOut[3 * x], xyzOut[3 * x + 1], xyzOut[3 * x + 2]);
}

// ---- integer convolution ----

// acc[s] += src[s + shift] * w over a range of samples.
template <class Acc, class T>
struct AddWeightedLoop {
    static void Loop(Acc* acc, const T* src, int64_t count, int32_t w) {
        for (int64_t s = 0; s < count; ++s) acc[s] += static_cast<Acc>(src[s]) * static_cast<Acc>(w);
    }
};
template <class Acc, class T>
void AddWeighted(Acc* acc, const T* src, int64_t count, int32_t w) {
    ImgSimdLoop<AddWeightedLoop<Acc, T>>(acc, src, count, w);
}

// Quotients of 32-bit sums: in double the division of two integers below
// 2^31 rounds to a value whose truncation is the exact truncated quotient.
template <class T>
struct DivideRow32Loop {
    static void Loop(const int32_t* acc, const double* divisors, T* out, int64_t count) {
        constexpr double top = sizeof(T) == 1 ? 255.0 : sizeof(T) == 2 ? 65535.0 : 4294967295.0;
        for (int64_t s = 0; s < count; ++s) {
            double q = std::trunc(static_cast<double>(acc[s]) / divisors[s]);
            q = q < 0.0 ? 0.0 : q > top ? top : q;
            out[s] = static_cast<T>(static_cast<int64_t>(q));
        }
    }
};
template <class T>
void DivideRow32(const int32_t* acc, const double* divisors, T* out, int64_t count) {
    ImgSimdLoop<DivideRow32Loop<T>>(acc, divisors, out, count);
}
// Per-row scratch of a worker: sums, and the in-window weight sums, which
// only change with the kernel rows that fall inside the copy.
template <class Acc>
struct RowScratch {
    std::vector<Acc> acc;
    std::vector<Acc> weights;   // per column
    std::vector<double> divisors;  // per sample, for 32-bit sums
    uint64_t jlo = ~uint64_t(0), jhi = 0;
};

template <class T, class Acc>
void ConvolveRow(const ImgConvolveJob& job, const T* plane, int channels, int32_t r, RowScratch<Acc>& scratch,
                 std::vector<T>& outRow, WindowVectors& vec) {
    const C_ImgBuff& src = *job.copy->buffer;
    const int64_t wc = src.width, hc = src.height;
    const uint64_t n = job.n, h = n / 2;
    const int64_t samples = wc * channels;
    Acc* acc = scratch.acc.data();
    // Grey and RGB results go straight into the image's row, the others
    // through the RGB setter below.
    C_ImgBuff& dst = *job.image->buffer;
    const int32_t y = job.y0 + r;
    const bool direct = dst.format <= kImgRgb32;
    T* out = direct ? reinterpret_cast<T*>(dst.PixelAt(job.x0, y)) : outRow.data();
    // Kernel rows j with r - h + j inside the copy; columns likewise per pixel.
    const uint64_t jlo = h > static_cast<uint64_t>(r) ? h - r : 0;
    const uint64_t jhi = std::min<uint64_t>(2 * h, h + static_cast<uint64_t>(hc - 1 - r));
    // Rows whose windows are all whole in height: their whole windows go
    // through the vector path, the columns at the sides below.
    int64_t wholeFrom = samples, wholeTo = samples;
    if constexpr (std::is_same_v<Acc, int32_t> && sizeof(T) <= 2) {
        const int64_t hw = static_cast<int64_t>(h);
        if (vec.ready && jlo == 0 && jhi == 2 * h) {
            const T* rows[5];
            for (int64_t j = 0; j < static_cast<int64_t>(n); ++j) rows[j] = plane + (r - hw + j) * samples;
            if (ImgSimdRun<WholeWindowRows<T>>(vec.level, &vec.plan, static_cast<const T* const*>(rows), static_cast<void*>(vec.columns.data()),
                                               out, hw * channels, (wc - hw) * channels)) {
                wholeFrom = hw * channels;
                wholeTo = (wc - hw) * channels;
            }
        }
    }
    // Sums of the samples left to the plain loops.
    std::fill(acc, acc + wholeFrom, Acc(0));
    std::fill(acc + wholeTo, acc + samples, Acc(0));
    const uint64_t ilo = h > static_cast<uint64_t>(wc - 1) ? h - (wc - 1) : 0;
    const uint64_t ihi = std::min<uint64_t>(2 * h, h + static_cast<uint64_t>(wc - 1));
    const bool newWeights = jlo != scratch.jlo || jhi != scratch.jhi;
    if (newWeights) {
        std::fill(scratch.weights.begin(), scratch.weights.end(), Acc(0));
        scratch.jlo = jlo;
        scratch.jhi = jhi;
    }
    for (uint64_t j = jlo; j <= jhi; ++j) {
        const T* row = plane + (static_cast<int64_t>(r) - static_cast<int64_t>(h) + static_cast<int64_t>(j)) * samples;
        for (uint64_t i = ilo; i <= ihi; ++i) {
            const int32_t w = job.kernel[j * n + i];
            if (w == 0) continue;
            // Columns c with 0 <= c - h + i < wc.
            const int64_t shift = static_cast<int64_t>(i) - static_cast<int64_t>(h);
            const int64_t c0 = std::max<int64_t>(0, -shift), c1 = std::min<int64_t>(wc - 1, wc - 1 - shift);
            if (c0 > c1) continue;
            // Only the columns the vector path left (all when it did not run).
            const int64_t a0 = c0 * channels, a1 = (c1 + 1) * channels;
            if (a0 < wholeFrom) {
                const int64_t e = std::min(a1, wholeFrom);
                AddWeighted<Acc, T>(acc + a0, row + a0 + shift * channels, e - a0, w);
            }
            if (a1 > wholeTo) {
                const int64_t b = std::max(a0, wholeTo);
                AddWeighted<Acc, T>(acc + b, row + b + shift * channels, a1 - b, w);
            }
            if (newWeights)
                for (int64_t c = c0; c <= c1; ++c) scratch.weights[c] += w;
        }
    }
    // A sum of 0 gives 0; normalising divides by a weight sum above 1 only.
    if constexpr (std::is_same_v<Acc, int32_t>) {
        if (newWeights)
            for (int64_t c = 0; c < wc; ++c) {
                const Acc ws = scratch.weights[c];
                const double d = job.normalise ? (ws > 1 ? static_cast<double>(ws) : 1.0) : static_cast<double>(job.divisor);
                for (int ch = 0; ch < channels; ++ch) scratch.divisors[c * channels + ch] = d;
            }
        DivideRow32<T>(acc, scratch.divisors.data(), out, wholeFrom);
        if (wholeTo < samples)
            DivideRow32<T>(acc + wholeTo, scratch.divisors.data() + wholeTo, out + wholeTo, samples - wholeTo);
    } else {
        const uint64_t top = sizeof(T) == 1 ? 255u : sizeof(T) == 2 ? 65535u : 4294967295u;
        for (int64_t s = 0; s < samples; ++s) {
            const Acc sum = acc[s], ws = scratch.weights[s / channels];
            Acc q = 0;
            if (sum != 0) q = job.normalise ? (ws > 1 ? sum / ws : sum) : sum / static_cast<Acc>(job.divisor);
            out[s] = q < 0 ? T(0) : q > static_cast<Acc>(top) ? static_cast<T>(top) : static_cast<T>(q);
        }
    }
    if (direct) return;
    for (int64_t c = 0; c < wc; ++c) {
        const T* p = outRow.data() + c * 3;
        const int32_t x = job.x0 + static_cast<int32_t>(c);
        if constexpr (sizeof(T) == 1) dst.SetPixelRgb8(x, y, p[0], p[1], p[2]);
        if constexpr (sizeof(T) == 2) dst.SetPixelRgb16(x, y, p[0], p[1], p[2]);
        if constexpr (sizeof(T) == 4) dst.SetPixelRgb32(x, y, p[0], p[1], p[2]);
    }
}

// The copy as samples: grey and RGB as stored, CMYK, HSV and XYZ in their
// RGB rendering at the group's depth (into `own`).
bool MakeSamples(const C_ImgBuff& b, ImgConvolveJob* job, std::vector<uint8_t>* own) {
    const int32_t f = b.format;
    job->channels = f <= kImgGray32 ? 1 : 3;
    job->sampleBits = ImgFormatIn(ImgFormat8BitMask, f) ? 8 : ImgFormatIn(ImgFormat16BitMask, f) ? 16 : 32;
    if (f <= kImgRgb32) {
        job->samples = b.pixels;
        return true;
    }
    const size_t count = static_cast<size_t>(b.width) * b.height * 3;
    own->resize(count * static_cast<size_t>(job->sampleBits / 8));
    uint8_t* o = own->data();
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) {
            const size_t i = (static_cast<size_t>(y) * b.width + x) * 3;
            if (job->sampleBits == 8) {
                b.GetPixelRgb8(x, y, &o[i], &o[i + 1], &o[i + 2]);
            } else if (job->sampleBits == 16) {
                uint16_t* q = reinterpret_cast<uint16_t*>(o);
                b.GetPixelRgb16(x, y, &q[i], &q[i + 1], &q[i + 2]);
            } else {
                uint32_t* q = reinterpret_cast<uint32_t*>(o);
                b.GetPixelRgb32(x, y, &q[i], &q[i + 1], &q[i + 2]);
            }
        }
    job->samples = o;
    return true;
}

// The plan of the whole windows, for 3 x 3 and 5 x 5 kernels with 32-bit
// sums of 8- and 16-bit samples when a vector level is in force.
void MakeWholeWindows(const ImgConvolveJob& job, WindowVectors* vec) {
    vec->level = ImgSimdLevel();
    if (vec->level == kImgSimdScalar || job.accumulatorBits != 32 || job.sampleBits > 16 || (job.n != 3 && job.n != 5)) return;
    const int n = static_cast<int>(job.n);
    int64_t sum = 0;
    for (int c = 0; c < n * n; ++c) sum += job.kernel[c];
    const uint64_t d = job.normalise ? (sum > 1 ? static_cast<uint64_t>(sum) : 1) : static_cast<uint64_t>(job.divisor);
    PlanWholeWindows(job.kernel, n, job.channels, d, job.sampleBits, &vec->plan);
    vec->columns.resize(static_cast<size_t>(job.copy->buffer->width) * job.channels * 5);
    vec->ready = true;
}

template <class T, class Acc>
void ConvolveRange(const ImgConvolveJob& job, uint64_t first, uint64_t count) {
    const size_t wc = static_cast<size_t>(job.copy->buffer->width), samples = wc * static_cast<size_t>(job.channels);
    RowScratch<Acc> scratch;
    scratch.acc.resize(samples);
    scratch.weights.resize(wc);
    scratch.divisors.resize(samples);
    std::vector<T> out(samples);
    WindowVectors vec;
    MakeWholeWindows(job, &vec);
    for (uint64_t i = first; i < first + count; ++i)
        ConvolveRow<T, Acc>(job, static_cast<const T*>(job.samples), job.channels, static_cast<int32_t>(i), scratch, out, vec);
}

template <class T>
void ConvolveRangeByAcc(const ImgConvolveJob& job, uint64_t first, uint64_t count) {
    if (job.accumulatorBits == 32) {
        ConvolveRange<T, int32_t>(job, first, count);
    } else if (job.accumulatorBits == 64) {
        ConvolveRange<T, int64_t>(job, first, count);
    } else {
        ConvolveRange<T, __int128>(job, first, count);
    }
}

// Narrowest accumulator that no sum can overflow: the largest sample times
// the absolute weights that can fall inside the copy (and the weight sums).
int AccumulatorBits(const ImgConvolveJob& job, int sampleBits) {
    const int64_t wc = job.copy->buffer->width, hc = job.copy->buffer->height;
    const uint64_t n = job.n, h = n / 2;
    const uint64_t ilo = h > static_cast<uint64_t>(wc - 1) ? h - (wc - 1) : 0, ihi = std::min<uint64_t>(2 * h, h + wc - 1);
    const uint64_t jlo = h > static_cast<uint64_t>(hc - 1) ? h - (hc - 1) : 0, jhi = std::min<uint64_t>(2 * h, h + hc - 1);
    unsigned __int128 total = 0;
    for (uint64_t j = jlo; j <= jhi; ++j)
        for (uint64_t i = ilo; i <= ihi; ++i) {
            const int64_t w = job.kernel[j * n + i];
            total += static_cast<uint64_t>(w < 0 ? -w : w);
        }
    const unsigned __int128 top = sampleBits == 8 ? 255u : sampleBits == 16 ? 65535u : 4294967295u;
    const unsigned __int128 bound = total * top + total;
    if (bound < (static_cast<unsigned __int128>(1) << 31)) return 32;
    if (bound < (static_cast<unsigned __int128>(1) << 63)) return 64;
    return 128;
}

// One-thread costs, measured on 64 to 1024 pixel squares: a tap of an
// integer kernel 0.02-0.19 ns per sample, the 3 x 3 kernel of doubles
// 0.7-1.2 ns per sample. A particle cut's smoothing stays on the calling
// thread.
constexpr double kTapNanos = 0.1;
constexpr double k3x3SampleNanos = 0.9;

double Channels(int32_t format) { return format <= kImgGray32 ? 1.0 : 3.0; }

}  // namespace

void ImgConvolve3x3Rows(void* ctx, uint64_t first, uint64_t count) {
    ImgNeighbourJob& job = *static_cast<ImgNeighbourJob*>(ctx);
    const C_ImgBuff& src = *job.copy->buffer;
    const uint32_t* xyz = src.format == kImgXyz ? job.xyzRgb : nullptr;
    if (src.format == kImgXyz && !xyz) return;
    const Layout lay = LayoutOf(src.format);
    std::vector<uint32_t> xyzOut(xyz ? static_cast<size_t>(src.width) * 3 : 0);
    // Weights that are whole multiples of one power of two: the integer
    // whole windows give the plain results.
    WindowVectors vec;
    vec.level = ImgSimdLevel();
    if (vec.level != kImgSimdScalar && lay.bits <= 16 && lay.channels == lay.stride) {
        const Exact3x3 exact = MakeExact3x3(job.kernel, lay.bits == 8 ? 255.0 : 65535.0);
        if (exact.ok) {
            PlanWholeWindows(exact.m, 3, lay.stride, exact.divisor, lay.bits, &vec.plan);
            vec.columns.resize(static_cast<size_t>(src.width) * lay.stride * 3);
            vec.ready = true;
        }
    }
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        if (lay.bits == 8) {
            Convolve3x3Row<uint8_t>(job, xyz, y, nullptr, vec);
        } else if (lay.bits == 16) {
            Convolve3x3Row<uint16_t>(job, xyz, y, nullptr, vec);
        } else {
            Convolve3x3Row<uint32_t>(job, xyz, y, xyzOut.data(), vec);
        }
    }
}

void ImgConvolveRows(void* ctx, uint64_t first, uint64_t count) {
    const ImgConvolveJob& job = *static_cast<const ImgConvolveJob*>(ctx);
    switch (job.sampleBits) {
        case 8: ConvolveRangeByAcc<uint8_t>(job, first, count); return;
        case 16: ConvolveRangeByAcc<uint16_t>(job, first, count); return;
        default: ConvolveRangeByAcc<uint32_t>(job, first, count); return;
    }
}

int32_t ImgConvolve3x3(CImgBuff* image, uintptr_t reserved, const double* kernel) {
    (void)reserved;
    if (!ValidImage(image)) return 0;
    const C_ImgBuff& b = *image->buffer;
    CImgBuff copy;
    if (!copy.buffer || !copy.CopyFrom(image) || !copy.buffer->pixels) return 0;
    std::vector<uint32_t> xyz;
    if (b.format == kImgXyz) XyzRgb(*copy.buffer, &xyz);
    ImgNeighbourJob job{image, &copy, 3, kernel, 0, 0, b.width - 1, b.height - 1, {1}, xyz.data()};
    PoolParallelForWork(ImgConvolve3x3Rows, &job, static_cast<uint64_t>(b.height),
                        PoolRowsWork(static_cast<uint64_t>(b.height), static_cast<uint64_t>(b.width) * Channels(b.format), k3x3SampleNanos), 1);
    return 1;
}

int32_t ImgConvolve(CImgBuff* image, uint64_t n, const int32_t* kernel, int32_t normalise, int32_t divisor, const ImgRect* region) {
    if (n == 0 || n % 2 == 0) return 0;
    if (!normalise && divisor <= 0) return 0;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    CImgBuff copy;
    if (!copy.buffer || !image->ExtractRect(&copy, r.x0, r.y0, r.x1, r.y1)) return 0;
    ImgConvolveJob job{image, &copy, n, kernel, normalise ? 1 : divisor, normalise, r.x0, r.y0, r.x1, r.y1, nullptr, 0, 0, 0};
    std::vector<uint8_t> own;
    MakeSamples(*copy.buffer, &job, &own);
    job.accumulatorBits = AccumulatorBits(job, job.sampleBits);
    const double sampleNanos = kTapNanos * static_cast<double>(n) * static_cast<double>(n) * Channels(image->buffer->format);
    PoolParallelForWork(ImgConvolveRows, &job, static_cast<uint64_t>(r.y1 - r.y0 + 1), ImgRegionWork(r, sampleNanos), 1);
    return 1;
}

// The FFT of real input rows, the passes of FftForwardRealFilled that
// differ from the complex one (fft_core.cpp runs them, between its
// column pass): real rows two to a complex transform, and the columns past
// the middle mirrored rather than transformed.
//
// Rows of a real input go two to a complex row (z = a + i b), four such
// rows to a group, one per lane; after the transform each row's spectrum
// is unpacked: A(k) = (Z(k) + conj Z(n - k)) / 2, B(k) = (Z(k) - conj
// Z(n - k)) / 2i. A real row's spectrum is Hermitian, so only k = 0 ..
// n/2 are written, and only those columns are transformed; the others
// are mirrored from them at the end: F(k, l) = conj F(n - k, -l).
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "image/kernels/fft_passes.h"
#include "image/pool.h"

namespace {

using namespace fft_passes;

// Rows of a real input go two to a complex row (z = a + i b), four such
// rows to a group, one per lane; after the transform each row's spectrum
// is unpacked: A(k) = (Z(k) + conj Z(n - k)) / 2, B(k) = (Z(k) - conj
// Z(n - k)) / 2i. A real row's spectrum is Hermitian, so only k = 0 ..
// n/2 are written, and only those columns are transformed; the others
// are mirrored from them at the end: F(k, l) = conj F(n - k, -l).

// Row r of the group (0 .. 7): null where the row is zero (at or past the
// filled rows).
FFT_INLINE FftComplex* RealRow(const FftRowsJob* job, uint64_t filled, uint64_t y, int r) {
    return y + r < filled ? job->array + (y + r) * job->stride : nullptr;
}

// Real rows y .. y+7 (each n doubles at the start of its row; missing
// ones zero) into the buffer: lane l takes row y + 2l as its real part and
// row y + 2l + 1 as its imaginary part.
template <class V>
FFT_INLINE void GatherRealRows(Lanes<V>* b, const FftRowsJob* job, uint64_t filled, uint64_t y, const uint32_t* rev) {
    const uint64_t n = job->length;
    const double* r[8];
    for (int k = 0; k < 8; ++k) r[k] = reinterpret_cast<const double*>(RealRow(job, filled, y, k));
    if (n < 4) {
        for (uint64_t j = 0; j < n; ++j)
            for (int l = 0; l < 4; ++l) {
                LaneOf(b[2 * rev[j]], l) = r[2 * l] ? r[2 * l][j] : 0.0;
                LaneOf(b[2 * rev[j] + 1], l) = r[2 * l + 1] ? r[2 * l + 1][j] : 0.0;
            }
        return;
    }
    const Lanes<V> zero = ZeroLanes<V>();
    for (uint64_t j = 0; j < n; j += 4) {
        Lanes<V> a[8];
        for (int k = 0; k < 8; ++k) a[k] = r[k] ? LoadLanes<V>(r[k] + j) : zero;
        // 4 x 4 transposes: elements j .. j+3 of rows 0, 2, 4, 6 (real parts)
        // and 1, 3, 5, 7 (imaginary parts).
        for (int part = 0; part < 2; ++part) {
            Lanes<V> t[4];
            Transpose(a[part], a[part + 2], a[part + 4], a[part + 6], t);
            for (int e = 0; e < 4; ++e) b[2 * rev[j + e] + part] = t[e];
        }
    }
}

// Elements k, k + 1 of four rows from their lanes (re, im of each).
template <class V>
FFT_INLINE void ScatterPair(FftComplex* const r[4], uint64_t k, const Lanes<V>& re0, const Lanes<V>& im0, const Lanes<V>& re1,
                            const Lanes<V>& im1) {
    Lanes<V> out[4];
    Transpose(re0, im0, re1, im1, out);
    for (int l = 0; l < 4; ++l)
        if (r[l]) StoreLanes(r[l] + k, out[l]);
}

// The transformed group unpacked into its rows' spectra, k = 0 .. n/2.
template <class V>
FFT_INLINE void ScatterRealRows(const Lanes<V>* b, const FftRowsJob* job, uint64_t filled, uint64_t y) {
    const uint64_t n = job->length, half = n / 2;
    FftComplex* even[4];
    FftComplex* odd[4];
    for (int l = 0; l < 4; ++l) {
        even[l] = RealRow(job, filled, y, 2 * l);
        odd[l] = RealRow(job, filled, y, 2 * l + 1);
    }
    const auto unpack = [&](uint64_t k, Lanes<V>* ar, Lanes<V>* ai, Lanes<V>* br, Lanes<V>* bi) {
        const uint64_t m = (n - k) & (n - 1);
        const Lanes<V> zr = b[2 * k], zi = b[2 * k + 1], mr = b[2 * m], mi = b[2 * m + 1];
        *ar = (zr + mr) * 0.5;
        *ai = (zi - mi) * 0.5;
        *br = (zi + mi) * 0.5;
        *bi = (mr - zr) * 0.5;
    };
    uint64_t k = 0;
    for (; k + 1 <= half; k += 2) {
        Lanes<V> ar0, ai0, br0, bi0, ar1, ai1, br1, bi1;
        unpack(k, &ar0, &ai0, &br0, &bi0);
        unpack(k + 1, &ar1, &ai1, &br1, &bi1);
        ScatterPair(even, k, ar0, ai0, ar1, ai1);
        ScatterPair(odd, k, br0, bi0, br1, bi1);
    }
    if (k == half) {
        Lanes<V> ar, ai, br, bi;
        unpack(k, &ar, &ai, &br, &bi);
        for (int l = 0; l < 4; ++l) {
            if (even[l]) even[l][k] = FftComplex{LaneOf(ar, l), LaneOf(ai, l)};
            if (odd[l]) odd[l][k] = FftComplex{LaneOf(br, l), LaneOf(bi, l)};
        }
    }
}

// Row groups of eight real rows of the arrays of an FftForwardRealFilled
// call, each filled just before its transforms.

struct RealRowGroupsKernel {
    static constexpr int kMaxBytes = kLanes * sizeof(double);
    template <class V>
    static bool Run(FilledJob* job, uint64_t first, uint64_t count) {
        Lanes<V>* buffer = LaneBuffer<V>(&job->rows[0], 1);
        if (!buffer) return true;
        for (uint64_t g = first; g < first + count; ++g) {
            const uint64_t y = g * kRealGroup;
            job->fill(job->context, y, std::min<uint64_t>(kRealGroup, job->filled - y));
            for (int a = 0; a < job->arrays; ++a) {
                const FftRowsJob* rows = &job->rows[a];
                GatherRealRows(buffer, rows, job->filled, y, rows->reversal);
                Stages(buffer, rows->length, rows->twiddles);
                ScatterRealRows(buffer, rows, job->filled, y);
            }
        }
        return true;
    }
};

struct MirrorJob {
    FftComplex* array;
    uint64_t width, height;
};

// Rows first .. first+count-1: columns n/2 + 1 .. n - 1 from the mirrored
// ones, F(k, l) = conj F(n - k, -l).
// The mirrored half is written past the caches (non-temporal stores,
// fenced at the end), a vector of complex values at a time from where the
// row is aligned to the vector: it is not read again soon, and plain
// stores would first read every line they fill. The conjugate multiplies
// by (1, -1), as every level does.
alignas(64) constexpr double kConjugate[8] = {1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0};

FFT_INLINE FftComplex Conjugate(const FftComplex& z) { return FftComplex{z.re * kConjugate[0], z.im * kConjugate[1]}; }

struct MirrorRowsKernel {
    template <class V>
    static bool Run(const MirrorJob* job, uint64_t first, uint64_t count) {
        const uint64_t w = job->width, h = job->height;
        for (uint64_t l = first; l < first + count; ++l) {
            FftComplex* row = job->array + l * w;
            const FftComplex* from = job->array + ((h - l) & (h - 1)) * w;
            uint64_t k = w / 2 + 1;
            if constexpr (!std::is_same_v<V, FftPlain>) {
                // Complex values a vector, reversed within it.
                constexpr uint64_t kStep = V::kDoubles / 2;
                const typename V::D conj = V::LoadDoubles(kConjugate);
                for (; k < w && reinterpret_cast<uintptr_t>(row + k) % V::kBytes != 0; ++k) row[k] = Conjugate(from[w - k]);
                for (; k + kStep <= w; k += kStep)
                    V::StreamD(&row[k].re, V::MulD(V::ReversePairsD(V::LoadDoubles(&from[w - k - (kStep - 1)].re)), conj));
            }
            for (; k < w; ++k) row[k] = Conjugate(from[w - k]);
        }
        if constexpr (!std::is_same_v<V, FftPlain>) V::StreamFence();
        return true;
    }
};

void MirrorRows(void* ctx, uint64_t first, uint64_t count) { RunAtLevel<MirrorRowsKernel>(static_cast<const MirrorJob*>(ctx), first, count); }

}  // namespace

namespace fft_passes {

void RealRowGroups(void* job, uint64_t first, uint64_t count) { RunAtLevel<RealRowGroupsKernel>(static_cast<FilledJob*>(job), first, count); }

void MirrorColumns(FftComplex* array, uint64_t width, uint64_t height) {
    MirrorJob mirror{array, width, height};
    PoolParallelFor(MirrorRows, &mirror, height);
}

}  // namespace fft_passes
